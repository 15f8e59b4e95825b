// What a block writer asks before each write to a drive: the machine file's injected write
// faults of the drive (and a test's write gate). A writer without a guard writes unchecked.
#pragma once

#include "base/Types.h"

#include <memory>
#include <string>

namespace Platform {

class BlockWriteGuard {
public:
    BlockWriteGuard() = default;
    virtual ~BlockWriteGuard();
    BlockWriteGuard(const BlockWriteGuard&) = delete;
    BlockWriteGuard& operator=(const BlockWriteGuard&) = delete;

    // Before length bytes are written at the byte offset: 0 when the write may go ahead;
    // otherwise the Windows error it fails with, and writable is how many bytes at its front
    // (the blocks before the first failing one) are written before it fails.
    virtual i32 beforeWrite(u64 offset, u64 length, u64& writable) = 0;
};

// The guard of the machine drive whose loop device, image or own path that is (the storage
// backend's answer); null on the host or for a path of no machine drive.
std::shared_ptr<BlockWriteGuard> machineWriteGuard(const std::string& path);

}  // namespace Platform
