// Random numbers drawn from the C library's generator, which every worker thread seeds as it
// starts. Not for secrets: disk signatures and volume serial numbers only need to differ.
#pragma once

#include "runtime/Types.h"

namespace Utils {

// Eight bytes, most significant first, each bits 8 to 15 of one call of rand().
u64 random64();

}  // namespace Utils
