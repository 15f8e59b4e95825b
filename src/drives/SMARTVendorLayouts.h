// The vendor layouts of the SMART READ DATA sector: two controller families keep vendor
// information in the vendor-specific area of that sector. Recognised by their signature, the
// fields become (name, value) text pairs for the drive pages, and the controller they name is
// the controller text of the definition match.
#pragma once

#include "runtime/Types.h"

#include <string>
#include <utility>
#include <vector>

using SMARTVendorInfo = std::vector<std::pair<std::string, std::string>>;

namespace SMARTVendorLayouts {

constexpr size_t kSectorSize = 512;

// Empties vendorInfo, fills it from the 512-byte SMART data sector when a layout applies, and
// answers the controller text ("2242", "2240" or "2232"; empty when no layout applies).
std::string decode(const u8* smartData, const std::string& model, SMARTVendorInfo& vendorInfo);

}  // namespace SMARTVendorLayouts
