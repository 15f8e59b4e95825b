// The layer's calls in the form that gives the Windows error back with the answer.
//
// The calls of the layer leave a failure's Windows error as the calling thread's last OS error,
// as Windows does. The device and drive services above the layer carry a failure's cause up
// with its result, and a thread-local that the next call may overwrite is no way to hand it
// over: these forms read it inside the layer, right after the call, and give it back (0 on
// success).
#pragma once

#include "base/Types.h"
#include "platform/FileIO.h"
#include "platform/NamedObjects.h"
#include "platform/StorageRecords.h"
#include "platform/VolumeAccess.h"
#include "platform/WorkFile.h"

#include <memory>
#include <string>
#include <vector>

namespace Platform {

bool getVolumeName(const std::string& path, std::string& name, i32& error);
bool queryDosDevice(const std::string& deviceName, std::vector<std::string>& targets, i32& error);
bool getFileAttributes(const std::string& path, FileAttributes& attributes, i32& error);
bool queryGeometry(const std::string& path, u32& blockSize, u64& blockCount, i32& error);
bool getDiskFreeSpace(const std::string& folder, u64& totalFree, u64& availableToCaller, i32& error);
bool driveHoldsSystemVolume(const std::string& drivePath, bool& holds, i32& error);
bool readDrivePartitions(const std::string& drivePath, PartitionLayout& layout, i32& error);
bool volumeFileSystemName(const std::string& mountFolder, std::string& name, i32& error);
FileHandle createFile(const std::string& path, bool write, FileShare share, FileDisposition disposition, i32& error);
std::unique_ptr<NamedMutex> createNamedMutex(const std::string& name, bool& alreadyExisted, i32& error);
NamedMutex::WaitResult waitNamedMutex(NamedMutex& mutex, u32 milliseconds, i32& error);
std::unique_ptr<VolumeHandle> openVolumeHandle(const std::string& path, i32& error);
std::unique_ptr<WorkFile> createWorkFile(const WorkFilePlace& place, u64 size, u64 keepFree, std::string& detail,
                                         i32& error, const std::function<bool()>& stop = {});
std::unique_ptr<WorkFile> createWrittenFile(const WorkFilePlace& place, const std::string& name,
                                            const std::vector<u8>& data, i32& error);

// A handle's or work file's call: the error of a call that answered false (0 when it
// answered true). For the members of VolumeHandle and WorkFile, which answer with a flag and
// leave their error as the last OS error: Platform::checked(error, file->flush()).
i32 errorOf(bool answered);
inline bool checked(i32& error, bool answered)
{
    error = errorOf(answered);
    return answered;
}

}  // namespace Platform
