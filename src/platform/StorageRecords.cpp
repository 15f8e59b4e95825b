/*
 * Forwards the volume, mount-folder and record queries to the process's storage backend.
 */
#include "platform/StorageRecords.h"

#include "platform/Errors.h"
#include "platform/StorageBackend.h"

namespace Platform {

bool getVolumeName(const std::string& path, std::string& name)
{
    i32 error = 0;
    // The backend reports its failure through the error out-parameter, and that error becomes the
    // last OS error here.
    if (storageBackend()->volumeName(path, name, error))
        return true;
    setLastError(error);
    return false;
}

std::vector<std::string> listMountFolders()
{
    return storageBackend()->mountFolders();
}

std::vector<StorageRecord> listStorageRecords()
{
    return storageBackend()->storageRecords();
}

}  // namespace Platform
