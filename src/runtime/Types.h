// The fixed-width integer names live in the header-only base that the platform layer and the
// runtime share; this name stays for the code above them.
#pragma once

#include "base/Types.h"
