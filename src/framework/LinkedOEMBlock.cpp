#include "framework/LinkedOEMBlock.h"

// Weak references: they resolve to the block when the program links it and to null otherwise,
// so linking the block is what gives a program its built-in OEM.
namespace OEM {
extern const u8 kOEMBlock[] __attribute__((weak));
extern const u32 kOEMBlockSize __attribute__((weak));

bool linkedBlock(const u8*& data, u32& size)
{
    const u8* block = kOEMBlock;
    const u32* blockSize = &kOEMBlockSize;
    if (block == nullptr || blockSize == nullptr || *blockSize == 0)
        return false;
    data = block;
    size = *blockSize;
    return true;
}

}  // namespace OEM
