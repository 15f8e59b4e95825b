/*
 * Wraps the layer's calls that report failure only through the last OS error, so that each one
 * hands back its Windows error through an out parameter, read right after the call. Each wrapper
 * calls the same-named overload without the error argument and passes the result through checked
 * or errorOf.
 */
#include "platform/ErrorReturning.h"

#include "platform/Errors.h"
#include "platform/SystemVolumes.h"
#include "platform/VolumeModel.h"

namespace Platform {

// On success the error is 0, whatever the last OS error holds. A failure that recorded nothing
// gives ERROR_GEN_FAILURE instead.
i32 errorOf(bool answered)
{
    if (answered)
        return 0;
    // A failure that left no error would read as success above the layer.
    const i32 error = lastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

bool getVolumeName(const std::string& path, std::string& name, i32& error)
{
    // This calls the two-argument getVolumeName, not itself, because the argument count differs;
    // the same holds for each wrapper below.
    return checked(error, getVolumeName(path, name));
}

bool queryDosDevice(const std::string& deviceName, std::vector<std::string>& targets, i32& error)
{
    return checked(error, queryDosDevice(deviceName, targets));
}

bool getFileAttributes(const std::string& path, FileAttributes& attributes, i32& error)
{
    return checked(error, getFileAttributes(path, attributes));
}

bool queryGeometry(const std::string& path, u32& blockSize, u64& blockCount, i32& error)
{
    return checked(error, queryGeometry(path, blockSize, blockCount));
}

bool getDiskFreeSpace(const std::string& folder, u64& totalFree, u64& availableToCaller, i32& error)
{
    return checked(error, getDiskFreeSpace(folder, totalFree, availableToCaller));
}

bool driveHoldsSystemVolume(const std::string& drivePath, bool& holds, i32& error)
{
    return checked(error, driveHoldsSystemVolume(drivePath, holds));
}

bool readDrivePartitions(const std::string& drivePath, PartitionLayout& layout, i32& error)
{
    return checked(error, readDrivePartitions(drivePath, layout));
}

bool volumeFileSystemName(const std::string& mountFolder, std::string& name, i32& error)
{
    return checked(error, volumeFileSystemName(mountFolder, name));
}

FileHandle createFile(const std::string& path, bool write, FileShare share, FileDisposition disposition, i32& error)
{
    FileHandle handle = createFile(path, write, share, disposition);
    // A handle equal to kInvalidFileHandle counts as failure.
    error = errorOf(handle != kInvalidFileHandle);
    return handle;
}

std::unique_ptr<NamedMutex> createNamedMutex(const std::string& name, bool& alreadyExisted, i32& error)
{
    std::unique_ptr<NamedMutex> mutex = NamedMutex::create(name, alreadyExisted);
    error = errorOf(mutex != nullptr);
    return mutex;
}

NamedMutex::WaitResult waitNamedMutex(NamedMutex& mutex, u32 milliseconds, i32& error)
{
    const NamedMutex::WaitResult result = mutex.wait(milliseconds);
    // Any wait result other than Taken counts as failure here, so error gets whatever the wait
    // left as the last OS error, or ERROR_GEN_FAILURE when it left nothing.
    error = errorOf(result == NamedMutex::WaitResult::Taken);
    return result;
}

std::unique_ptr<VolumeHandle> openVolumeHandle(const std::string& path, i32& error)
{
    std::unique_ptr<VolumeHandle> handle = VolumeHandle::open(path);
    error = errorOf(handle != nullptr);
    return handle;
}

std::unique_ptr<WorkFile> createWorkFile(const WorkFilePlace& place, u64 size, u64 keepFree, std::string& detail,
                                         i32& error, const std::function<bool()>& stop)
{
    std::unique_ptr<WorkFile> file = WorkFile::create(place, size, keepFree, detail, stop);
    error = errorOf(file != nullptr);
    return file;
}

std::unique_ptr<WorkFile> createWrittenFile(const WorkFilePlace& place, const std::string& name,
                                            const std::vector<u8>& data, i32& error)
{
    std::unique_ptr<WorkFile> file = WorkFile::createWritten(place, name, data);
    error = errorOf(file != nullptr);
    return file;
}

}  // namespace Platform
