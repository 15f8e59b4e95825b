/*
 * Hands a block writer the storage backend's write guard for a drive path; an empty path gets
 * none.
 */
#include "platform/BlockWriteGuard.h"

#include "platform/StorageBackend.h"

namespace Platform {

BlockWriteGuard::~BlockWriteGuard() = default;

std::shared_ptr<BlockWriteGuard> machineWriteGuard(const std::string& path)
{
    if (path.empty())
        return nullptr;
    return storageBackend()->writeGuard(path);
}

}  // namespace Platform
