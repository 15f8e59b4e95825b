/*
 * Holds the mebibyte constant, 2^20 bytes, for the test sources.
 */
#pragma once

#include "base/Types.h"

namespace TestSupport {

inline constexpr u64 kMiB = 1ull << 20;

}  // namespace TestSupport
