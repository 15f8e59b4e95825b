// The Windows version the programs act as. Some of their decisions depend on it (the TRIM
// method, for one). The platform itself is a current system, so it answers 10.0; a machine
// file may name an older version (os-version="6.1") so that a machine behaves as that system
// would.
#pragma once

#include "base/Types.h"

namespace Platform {

struct OSVersion {
    u32 major = 10;
    u32 minor = 0;
};

// The version the storage backend acts as: on a machine file the one its file names (its running
// Windows's version, else its os-version), else 10.0.
// A version text that does not read as "major.minor" is ignored (logged).
// The answer is kept for the machine file and its text; the file is parsed again only when
// another file is named or its text has changed.
OSVersion osVersion();

// Reads "major.minor" (minor optional); false for anything else.
bool parseOSVersion(const char* text, OSVersion& version);

}  // namespace Platform
