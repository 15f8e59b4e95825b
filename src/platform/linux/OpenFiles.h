// The processes that hold files of a mounted volume open, read from /proc: what keeps a volume
// from being remounted read-only or taken out of its mounts, named for the user.
#pragma once

#include <string>

namespace Platform {

// The files of the volume mounted at folder that processes hold open (only those open for
// writing when writersOnly), as "name (pid): file" joined by ", "; empty when none.
std::string openFilesOn(const std::string& folder, bool writersOnly);

}  // namespace Platform
