// The OEM block a program carries inside itself, in place of the Windows "OEM" resource. A
// program carries it when it links the block library (veldrin_oem_block) whole; one that does
// not (the service's tests, the start-up test programs) finds its OEM file instead.
#pragma once

#include "runtime/Types.h"

namespace OEM {

// The linked block's bytes; false when the program carries none.
bool linkedBlock(const u8*& data, u32& size);

}  // namespace OEM
