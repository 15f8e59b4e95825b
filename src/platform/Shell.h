// Hands a document or an address to the desktop's default handler, as the Windows shell's
// "open" verb does.
#pragma once

#include <string>

namespace Platform {

// Opens target with xdg-open, started from an argument vector. Only two kinds of target are
// passed on: a local file or folder that exists (a relative path is taken below directory when
// that is given, else below the current folder) and an http or https address. Anything else is
// refused: false with ERROR_FILE_NOT_FOUND for a missing file, ERROR_INVALID_PARAMETER for any
// other target. True once the handler has been started; it runs on its own.
bool shellOpen(const std::string& target, const std::string& directory);

// True for an http:// or https:// address (scheme in any case) with a host part and no
// blanks or control characters.
bool isWebAddress(const std::string& target);

}  // namespace Platform
