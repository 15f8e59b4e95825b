/*
 * Builds a 64-bit value from eight rand() calls, one byte from each.
 */
#include "runtime/Random.h"

#include <cstdlib>

namespace Utils {

u64 random64()
{
    u64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<u64>((std::rand() >> 8) & 0xFF);
    return value;
}

}  // namespace Utils
