// The four-part versions a firmware offer's rules name (the range of versions of this program
// an offer applies to), and this program's own. A unit of its own so that the rules and the
// offers that hold them both use it without depending on each other.
#pragma once

#include "runtime/Types.h"

#include <string>

namespace OfferVersion {

// Packs a four-part version a.b.c.d (parts 0 to 255, blanks around them allowed) into
// ((a*256 + b)*256 + c)*256 + d. False after a warning "Invalid version: " + text.
bool parse(const std::string& text, u32& version);
// This program's own four-part version.
std::string application();

}  // namespace OfferVersion
