/*
 * Chooses a wipe mode from TRIM support and word 69 of the drive's IDENTIFY data.
 */
#include "drives/WipeMode.h"

namespace TrovikApp {

WipeMode chooseWipeMode(bool trimSupported, const u8* identify)
{
    if (!trimSupported)
        return wmOverwrite;
    // Word 69 is stored little-endian in bytes 138 and 139.
    u16 word69 = static_cast<u16>(identify[2 * 69] | (identify[2 * 69 + 1] << 8));
    bool deterministic = (word69 & 0x4000) != 0;
    bool zeroed = (word69 & 0x0020) != 0;
    return deterministic && zeroed ? wmTrim : wmTestTrim;
}

}  // namespace TrovikApp
