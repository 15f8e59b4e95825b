// The partition scheme of a clone-model disk or partition.
#pragma once

#include "base/Types.h"

namespace Clone {

enum class PartitionScheme : u32 {
    None = 0,  // no scheme, or not set
    MBR = 1,
    GPT = 2,
};

}  // namespace Clone
