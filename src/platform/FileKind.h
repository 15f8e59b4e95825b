// What stands at a path, in words for a person: a refusal of a state or lock file says what it
// found there, so that whoever reads the log or the event knows what to take away.
#pragma once

#include <string>

namespace Platform {

// "a regular file", "a folder", "a FIFO", "a socket", "a link", "a block device", "a character
// device"; "nothing" where the path names nothing, "something that cannot be looked at" where
// lstat fails otherwise. A link is never followed.
std::string fileKindText(const std::string& path);

}  // namespace Platform
