// Little-endian stores into on-disk structures (boot sectors, partition tables, file system
// and image headers), one definition for every writer.
#pragma once

#include "base/Types.h"

inline void putLE16(u8* at, u16 value)
{
    at[0] = static_cast<u8>(value);
    at[1] = static_cast<u8>(value >> 8);
}

inline void putLE32(u8* at, u32 value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<u8>(value >> (8 * i));
}

inline void putLE64(u8* at, u64 value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<u8>(value >> (8 * i));
}
