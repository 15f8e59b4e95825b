// The edition's OEM configuration block, linked into the programs. The build compiles it from
// the readable source in data/oem with the OEM compiler (library target veldrin_oem_block).
#pragma once

#include "runtime/Types.h"

namespace OEM {

extern const u8 kOEMBlock[];
extern const u32 kOEMBlockSize;

}  // namespace OEM
