#include "platform/DeviceIo.h"

#include "platform/DeviceRequests.h"
#include "platform/Errors.h"
#include "platform/StorageBackend.h"

namespace Platform {

std::string machineFilePath()
{
    return storageBackend()->machineFile();
}

std::unique_ptr<Device> openDevice(const std::string& path, u32 access, u32 shareMode)
{
    i32 error = 0;
    std::unique_ptr<StorageTarget> target = storageBackend()->openTarget(path, access, shareMode, error);
    if (!target) {
        setLastError(error ? error : ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return std::make_unique<DeviceRequests>(std::move(target));
}

bool deviceIoControl(DeviceHandle device, u32 code, const void* in, u32 inSize, void* out, u32 outSize,
                     u32* returned, DirectData direct)
{
    if (returned)
        *returned = 0;
    if (device == kInvalidDeviceHandle) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    u32 count = 0;
    bool ok = device->control(code, in, inSize, out, outSize, &count, direct);
    // A partial answer (ERROR_MORE_DATA) tells how much of it was written, as on Windows.
    if (returned)
        *returned = (ok || lastError() == ERROR_MORE_DATA) ? count : 0;
    return ok;
}

}  // namespace Platform
