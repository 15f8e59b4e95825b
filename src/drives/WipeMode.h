// How a drive is erased, and the choice the erase page makes from what the drive reports.
#pragma once

#include "runtime/Types.h"

namespace TrovikApp {

enum WipeMode : i32 {
    wmTrim = 0,       // TRIM every block
    wmOverwrite = 1,  // write zeros to every block
    wmTestTrim = 2,   // test TRIM on block 0, then TRIM only, or zeros and then TRIM
};

// The mode for a drive: overwrite when it cannot TRIM; TRIM alone when its IDENTIFY data
// (512 bytes) report deterministic, zeroed reads after TRIM (word 69 bits 14 and 5); else the
// test decides.
WipeMode chooseWipeMode(bool trimSupported, const u8* identify);

}  // namespace TrovikApp
