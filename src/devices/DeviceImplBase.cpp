/*
 * Opens devices and images by path for block reads and writes, and probes what access a path
 * allows. Every open goes through openPath. When an open fails, the OS error is logged and mapped
 * to a Result, and the out-parameter is left untouched. When it succeeds, the handle is passed to
 * a new reader or writer, which is released from its unique_ptr into the out-parameter for the
 * caller to own.
 */
#include "devices/DeviceImplBase.h"

#include "platform/Errors.h"
#include "platform/ErrorReturning.h"
#include "platform/FileIO.h"
#include "runtime/ErrorMap.h"
#include "runtime/HandleBlockReader.h"
#include "runtime/HandleBlockWriter.h"
#include "runtime/Log.h"

#include <memory>

namespace Devices::Win32 {

namespace {

// An empty path sets ERROR_FILE_NOT_FOUND without a system call, so callers see the same failure
// as for a missing file. Any other path is opened only if it already exists, and the open shares
// read, write and delete access.
Platform::FileHandle openPath(const std::string& path, bool write, i32& error)
{
    if (path.empty()) {
        error = Platform::ERROR_FILE_NOT_FOUND;
        return Platform::kInvalidFileHandle;
    }
    return Platform::createFile(path, write, Platform::FileShare::readWriteDelete,
                                Platform::FileDisposition::openExisting, error);
}

}  // namespace

Result openBlockReader(const std::string& path, u32 blockSize, u64 blockCount, u32 optimalBlockCount,
                       Utils::BlockReader*& reader)
{
    i32 error = 0;
    Platform::FileHandle handle = openPath(path, false, error);
    if (handle == Platform::kInvalidFileHandle) {
        LOG_WARNING << "Could not open " << path << " for reading: " << Utils::osErrorLogText(error);
        return Utils::mapOSError(error);
    }
    // make_unique followed by release builds the object under ownership and then hands the caller
    // a raw pointer that it must free.
    reader = std::make_unique<Utils::HandleBlockReader>(handle, blockSize, blockCount, optimalBlockCount).release();
    return resOK;
}

Result openBlockWriter(const std::string& path, u32 blockSize, u64 blockCount, u32 optimalBlockCount,
                       Utils::BlockWriter*& writer)
{
    i32 error = 0;
    Platform::FileHandle handle = openPath(path, true, error);
    if (handle == Platform::kInvalidFileHandle) {
        LOG_WARNING << "Could not open " << path << " for writing: " << Utils::osErrorLogText(error);
        return Utils::mapOSError(error);
    }
    // A machine drive's injected write faults meet these writes as they meet its ATA writes.
    writer = std::make_unique<Utils::HandleBlockWriter>(handle, blockSize, blockCount, optimalBlockCount,
                                                        Platform::machineWriteGuard(path))
                 .release();
    return resOK;
}

// Tries a read-write open first and falls back to read-only only when that fails, so a writable
// path costs one open. Both flags stay false when neither open succeeds, including for an empty
// path. Each handle is closed as soon as it has been tested.
void probeAccess(const std::string& path, bool& readAccess, bool& writeAccess)
{
    readAccess = writeAccess = false;
    i32 error = 0;
    Platform::FileHandle handle = openPath(path, true, error);
    if (handle != Platform::kInvalidFileHandle) {
        readAccess = writeAccess = true;
        Platform::closeHandle(handle);
        return;
    }
    handle = openPath(path, false, error);
    if (handle != Platform::kInvalidFileHandle) {
        readAccess = true;
        Platform::closeHandle(handle);
    }
}

}  // namespace Devices::Win32
