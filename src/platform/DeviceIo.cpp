/*
 * Routes the platform's device calls to the process's storage backend and turns the Windows error
 * numbers from a device's request into a return value, the thread's last OS error, or both.
 * openDevice asks the backend for a target and wraps it in DeviceRequests; deviceRequest and
 * deviceIoControl then forward to the device's request.
 */
#include "platform/DeviceIo.h"

#include "platform/DeviceRequests.h"
#include "platform/Errors.h"
#include "platform/StorageBackend.h"

namespace Platform {

std::string machineFilePath()
{
    return storageBackend()->machineFile();
}

bool Device::control(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned, DirectData direct)
{
    const i32 error = request(code, in, inSize, out, outSize, returned, direct);
    if (error != 0)
        setLastError(error);
    return error == 0;
}

std::unique_ptr<Device> openDevice(const std::string& path, u32 access, u32 shareMode, i32& error)
{
    error = 0;
    std::unique_ptr<StorageTarget> target = storageBackend()->openTarget(path, access, shareMode, error);
    if (!target) {
        // A backend that finds no target but sets no error is reported as an unknown path.
        if (error == 0)
            error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // Cleared again, so a backend that set an error but still returned a target counts as success.
    error = 0;
    return std::make_unique<DeviceRequests>(std::move(target));
}

std::unique_ptr<Device> openDevice(const std::string& path, u32 access, u32 shareMode)
{
    i32 error = 0;
    std::unique_ptr<Device> device = openDevice(path, access, shareMode, error);
    if (!device)
        setLastError(error);
    return device;
}

i32 deviceRequest(DeviceHandle device, u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned,
                  DirectData direct)
{
    // Zeroed first so that even the invalid-handle failure below leaves no stale count.
    if (returned)
        *returned = 0;
    if (device == kInvalidDeviceHandle)
        return ERROR_INVALID_HANDLE;
    u32 count = 0;
    const i32 error = device->request(code, in, inSize, out, outSize, &count, direct);
    // A partial answer (ERROR_MORE_DATA) tells how much of it was written, as on Windows.
    if (returned)
        *returned = (error == 0 || error == ERROR_MORE_DATA) ? count : 0;
    return error;
}

bool deviceIoControl(DeviceHandle device, u32 code, const void* in, u32 inSize, void* out, u32 outSize,
                     u32* returned, DirectData direct)
{
    const i32 error = deviceRequest(device, code, in, inSize, out, outSize, returned, direct);
    if (error != 0)
        setLastError(error);
    return error == 0;
}

}  // namespace Platform
