// The one seam between the suite and the machine's storage.
//
// A StorageBackend answers for a whole machine: it opens drives and volumes, lists the storage
// records the device model is built from, and names volumes and mount folders. It also answers
// everything else that differs between the host and an emulated machine, so that no unit above
// it asks which of them it runs on: exclusive opens (what a drive's holder writes to, and the
// drive's injected faults), a drive's loop device and whether a block device is one of its own
// volumes, the volumes that refuse to be unmounted, the system's volumes, the Windows version
// and the running Windows, device changes and restart requests. An opened drive
// or volume is a StorageTarget: a handful of device primitives (an ATA command, a SCSI command
// with its sense data, the identity, the caches, the failure prediction). The Windows request
// blocks that callers send are decoded once, above the targets (DeviceRequests), so every
// backend answers every request the same way.
//
// Two backends stand behind the seam: the host's own disks (LinuxBackend) and the emulated
// drives of a machine file (EmulatedMachine). storageBackend() chooses between them in one
// place; a test puts its own backend in with ScopedStorageBackend. New requests (extent maps,
// TRIM, volume locks, snapshots, volumes) are added here as primitives that both backends
// answer, and decoded in DeviceRequests.
#pragma once

#include "base/Types.h"
#include "platform/BlockWriteGuard.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/OSVersion.h"
#include "platform/RunningWindows.h"
#include "platform/StorageDescriptor.h"
#include "platform/StorageRecords.h"
#include "platform/VolumeRecord.h"
#include "platform/VolumeResizeRequests.h"

#include <memory>
#include <string>
#include <vector>

namespace Platform {

// Task-file registers. Input: features, sector count, LBA low, mid, high, device, command.
// Output: error, sector count, LBA low, mid, high, device, status. previous holds the high
// bytes of a 48-bit command.
struct AtaTaskFile {
    u8 current[7] = {};
    u8 previous[7] = {};
};

// The registers of a SMART command with that subcommand, its signature in LBA mid and high.
AtaTaskFile smartRegisters(u8 feature);

// Which way the data of a SCSI command moves.
enum class ScsiDirection { none, toDevice, fromDevice };

// What a SCSI command came back with: its status (GOOD, CHECK CONDITION, ...), the sense data
// the device gave and the bytes of data moved.
struct ScsiReply {
    u8 status = 0;
    std::vector<u8> sense;
    u32 transferred = 0;
};

// An opened drive or volume of a backend. Every primitive returns 0 or the Windows error it
// failed with (ERROR_INVALID_FUNCTION where the target cannot answer that kind of request).
class StorageTarget {
public:
    StorageTarget() = default;
    virtual ~StorageTarget() = default;
    StorageTarget(const StorageTarget&) = delete;
    StorageTarget& operator=(const StorageTarget&) = delete;

    virtual const std::string& path() const = 0;

    // 0 when the target takes requests with that control code at all; else the error every
    // such request fails with before its blocks are looked at (the transport does not carry
    // it, an injected fault, not a volume).
    virtual i32 admit(u32 code) = 0;

    // One ATA command; data holds dataSize bytes for either direction. out receives the
    // registers the drive returned, its status included.
    virtual i32 ataCommand(const AtaTaskFile& in, bool is48, u8* data, u32 dataSize, AtaTaskFile& out) = 0;

    // One SCSI command of cdbLength bytes with its data buffer and timeout.
    virtual i32 scsiCommand(const u8* cdb, u32 cdbLength, ScsiDirection direction, u8* data, u32 dataSize,
                            u32 timeoutSeconds, ScsiReply& reply) = 0;

    virtual i32 identity(StorageIdentity& out) = 0;
    virtual i32 getCache(DiskCacheInformation& out) = 0;
    virtual i32 setCache(const DiskCacheInformation& in) = 0;
    // The drive's verdict on its own health, and the vendor-specific bytes that go with it.
    virtual i32 predictFailure(StoragePredictFailure& out) = 0;

    // The disk number, partition number and device type of the target (the answer to the
    // storage device-number request).
    virtual i32 deviceNumber(StorageDeviceNumber&) { return ERROR_INVALID_FUNCTION; }
    // Where a volume lies on its disks; a drive has no extents of its own.
    virtual i32 volumeExtents(std::vector<StorageExtent>&) { return ERROR_INVALID_FUNCTION; }

    // The volume-resize requests and their queries (VolumeResizeRequests.h), for a volume or,
    // for the retrieval pointers, a file on one.
    virtual i32 partitionInfo(PartitionInformationEx&) { return ERROR_INVALID_FUNCTION; }
    virtual i32 ntfsVolumeData(NtfsVolumeDataBuffer&) { return ERROR_INVALID_FUNCTION; }
    virtual i32 growPartition(const DiskGrowPartition&) { return ERROR_INVALID_FUNCTION; }
    virtual i32 extendVolume(i64) { return ERROR_INVALID_FUNCTION; }
    virtual i32 shrinkVolume(const ShrinkVolumeInformation&) { return ERROR_INVALID_FUNCTION; }
    // The cluster bitmap from startLcn: the header, and as many bitmap bytes as room holds
    // (written); ERROR_MORE_DATA, with what was written, when the rest did not fit.
    virtual i32 volumeBitmap(i64, VolumeBitmapHeader&, u8*, u32, u32&) { return ERROR_INVALID_FUNCTION; }
    // A file's runs from the one holding startVcn on: firstVcn is that run's first virtual
    // cluster. ERROR_HANDLE_EOF when the file has no cluster there.
    virtual i32 retrievalPointers(i64, i64&, std::vector<RetrievalPointerExtent>&) { return ERROR_INVALID_FUNCTION; }
    // Moves count clusters of an opened file of this volume, from its virtual cluster vcn on,
    // to the volume's clusters from lcn on.
    virtual i32 moveFile(StorageTarget&, i64, i64, u32) { return ERROR_INVALID_FUNCTION; }
};

// A target that carries no drive commands: every drive primitive fails with
// ERROR_INVALID_FUNCTION. The base of targets that answer volume requests only.
class VolumeOnlyTarget : public StorageTarget {
public:
    explicit VolumeOnlyTarget(std::string path) : m_path(std::move(path)) {}

    const std::string& path() const override { return m_path; }
    i32 ataCommand(const AtaTaskFile&, bool, u8*, u32, AtaTaskFile&) override { return ERROR_INVALID_FUNCTION; }
    i32 scsiCommand(const u8*, u32, ScsiDirection, u8*, u32, u32, ScsiReply&) override
    {
        return ERROR_INVALID_FUNCTION;
    }
    i32 identity(StorageIdentity&) override { return ERROR_INVALID_FUNCTION; }
    i32 getCache(DiskCacheInformation&) override { return ERROR_INVALID_FUNCTION; }
    i32 setCache(const DiskCacheInformation&) override { return ERROR_INVALID_FUNCTION; }
    i32 predictFailure(StoragePredictFailure&) override { return ERROR_INVALID_FUNCTION; }

private:
    std::string m_path;
};

// What stands behind a drive for its exclusive holder: the block device or image its data
// handle opens, the block size of an image, and the drive's injected write faults (null where
// nothing injects them).
struct ExclusiveSource {
    std::string dataPath;
    u32 blockSize = 512;
    std::shared_ptr<BlockWriteGuard> guard;
};

// Tells whether storage devices came or went since the last poll, without blocking.
class DeviceChangeWatch {
public:
    DeviceChangeWatch() = default;
    virtual ~DeviceChangeWatch() = default;
    DeviceChangeWatch(const DeviceChangeWatch&) = delete;
    DeviceChangeWatch& operator=(const DeviceChangeWatch&) = delete;

    // True when a disk was added or removed since the last poll; the change is then taken.
    virtual bool poll() = 0;
};

class StorageBackend {
public:
    StorageBackend() = default;
    virtual ~StorageBackend() = default;
    StorageBackend(const StorageBackend&) = delete;
    StorageBackend& operator=(const StorageBackend&) = delete;

    // The machine file whose drives the backend emulates; empty for the host's own disks.
    virtual std::string machineFile() const = 0;
    // Why the machine file could not be read ("file:line: reason"); empty when it was, or
    // when there is none.
    virtual std::string machineFileError() const { return std::string(); }
    // Makes the drives ready where the backend attaches them (an emulated machine's loop
    // devices and mounts). False with the error when they could not be: their volumes are then
    // missing. The host's disks need nothing.
    virtual bool attachDrives(i32& error)
    {
        error = 0;
        return true;
    }

    // Opens a drive or volume with a Windows access mask and share mode. Null with the error in
    // *error (ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION, ...).
    virtual std::unique_ptr<StorageTarget> openTarget(const std::string& path, u32 access, u32 shareMode,
                                                      i32& error) = 0;

    // Every drive and volume, drives first.
    virtual std::vector<StorageRecord> storageRecords() = 0;
    // The stable name of the volume at a device node or mount folder; false with the error.
    virtual bool volumeName(const std::string& path, std::string& name, i32& error) = 0;
    // The folders where the backend's volumes are mounted, each ending with '/'.
    virtual std::vector<std::string> mountFolders() = 0;

    // The volume model: every volume of the backend's disks with its GUID, number, extents,
    // letter and mount folders (VolumeModel). Empty where the backend has none.
    virtual std::vector<VolumeRecord> volumes() { return {}; }
    // The running Windows the backend acts as (letters, system volume, hive list); null when
    // it has none.
    virtual const MachineWindows* runningWindows() const { return nullptr; }
    // Drops a drive letter (for this process) or unmounts a mount folder of one of the
    // backend's volumes. False with the error.
    virtual bool removeMountPoint(const std::string& mountPoint, i32& error)
    {
        (void)mountPoint;
        error = ERROR_INVALID_FUNCTION;
        return false;
    }
    // A folder where the volume's files can be read: its first mount folder, else a private
    // read-only mount that lives as long as the backend. False with the error
    // (ERROR_UNRECOGNIZED_VOLUME for a file system that cannot be mounted).
    virtual bool volumeFolder(const VolumeRecord& volume, std::string& folder, i32& error)
    {
        (void)volume;
        (void)folder;
        error = ERROR_INVALID_FUNCTION;
        return false;
    }
    // A folder where the volume's files can be written: its first mount folder, else a private
    // mount for reading and writing. Backends that write no volumes refuse.
    virtual bool writableVolumeFolder(const VolumeRecord& volume, std::string& folder, i32& error)
    {
        (void)volume;
        (void)folder;
        error = ERROR_ACCESS_DENIED;
        return false;
    }

    // What follows answers for the backend's own drives; the answers given here are those of
    // a backend without drives, which the host's disks and a machine file's drives override.

    // Exclusive opens: what the drive at that path is reached through for its one holder.
    // False with the error (ERROR_FILE_NOT_FOUND for a drive the backend does not list,
    // ERROR_NOT_READY for one without a medium). The backend may attach the drive first.
    virtual bool exclusiveSource(const std::string& drivePath, ExclusiveSource& source, i32& error)
    {
        (void)drivePath;
        (void)source;
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    // The write faults of the drive whose device path, block device or image that is; null for
    // a path of no such drive (always on the host).
    virtual std::shared_ptr<BlockWriteGuard> writeGuard(const std::string& path)
    {
        (void)path;
        return nullptr;
    }

    // The block device a drive path reaches: an emulated drive's loop device (empty while it is
    // a plain image); any other path is itself.
    virtual std::string driveBlockDevice(const std::string& drivePath) { return drivePath; }
    // The loop device an emulated drive is attached as. False with the error:
    // ERROR_NOT_READY for a drive that is not attached (or none of the backend's),
    // ERROR_ACCESS_DENIED where drives are not reached through loop devices (the host's).
    virtual bool driveLoopDevice(const std::string& drivePath, std::string& loop, i32& error)
    {
        (void)drivePath;
        (void)loop;
        error = ERROR_NOT_READY;
        return false;
    }
    // Whether a block device is one of the backend's own volumes: true with the whole disk (the
    // loop device) it belongs to, from the drives this process has attached. False with the
    // error: ERROR_FILE_NOT_FOUND for a device of no drive of the backend, ERROR_ACCESS_DENIED
    // where no volume is the backend's own (the host's are never opened this way).
    virtual bool ownVolumeDisk(const std::string& node, std::string& disk, i32& error)
    {
        (void)node;
        (void)disk;
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    // The loop devices that present the backend's drive images now, whichever process attached
    // them: the only block devices (with their partitions) a snapshot may be taken of. False
    // with the error (ERROR_NOT_SUPPORTED) where the volumes would be the host's own.
    virtual bool attachedLoopDevices(std::vector<std::string>& loops, i32& error)
    {
        (void)error;
        loops.clear();
        return true;
    }
    // Whether the volume at that device node refuses to be unmounted by the programs, as a
    // volume in use would.
    virtual bool refusesUnmount(const std::string& node)
    {
        (void)node;
        return false;
    }

    // The mount folders of the running system's volumes, each ending with '/': the same answer
    // in every process. False with the last OS error set when the mount table cannot be read.
    virtual bool systemMountFolders(std::vector<std::string>& folders)
    {
        folders.clear();
        return true;
    }
    // Whether the drive at that path holds a system volume or an active swap area. False with
    // the last OS error set when it cannot be found out.
    virtual bool driveHoldsSystemVolume(const std::string& drivePath, bool& holds)
    {
        (void)drivePath;
        holds = false;
        return true;
    }
    // The device paths of the active swap areas.
    virtual bool activeSwapDevices(std::vector<std::string>& devices)
    {
        devices.clear();
        return true;
    }

    // The Windows version the programs act as on this backend.
    virtual OSVersion osVersion() { return OSVersion(); }

    // Asks for a power-off (true) or a reboot (false). A machine without the host's disks is
    // never restarted: the request is recorded and refused (recordRestartRequest).
    virtual bool requestRestart(bool powerOff);

    // A watch of the backend's device changes, polled by its owner; null where nothing changes.
    virtual std::unique_ptr<DeviceChangeWatch> watchDeviceChanges() { return nullptr; }

    // Mounts the file system on a device node at a folder again, as the machine's volumes are
    // mounted, read-only when asked: for a volume that an erase unmounted and gives back. False
    // with the last OS error (ERROR_UNRECOGNIZED_VOLUME, ERROR_GEN_FAILURE). fileSystem is the
    // type (libblkid's name) where the caller knows it; empty to probe the node for it.
    virtual bool mountVolume(const std::string& node, const std::string& folder, bool readOnly,
                             const std::string& fileSystem = std::string());

    // A folder listing that the backend answers itself (a folder of an emulated volume model),
    // "." and ".." included: true with the entries, or with the error in error. False when the
    // folder is the file system's own.
    virtual bool listFolder(const std::string& directory, std::vector<FindData>& entries, i32& error)
    {
        (void)directory;
        (void)entries;
        (void)error;
        return false;
    }
};

// The backend of this process: the one a test put in, else the emulated machine when the
// environment names a machine file, else the host's disks.
std::shared_ptr<StorageBackend> storageBackend();

// Whether this process holds a backend's own model of folders (an emulated NTFS volume), so
// that folder listings ask the backend first only while one lives.
bool backendModelsFolders();

// The process backend's machine-file error (see StorageBackend::machineFileError). A program
// that runs on a machine file reports it and ends instead of running on a machine without
// drives.
std::string machineFileError();

struct WorkFilePlace;
class WorkFile;

// TRIM's work files on an NTFS volume that ntfs-3g mounts, sized in this process through
// libntfs-3g (NtfsWorkFile): see WorkFile::create.
std::unique_ptr<WorkFile> createNtfsWorkFile(const WorkFilePlace& place, u64 size, u64 keepFree, std::string& detail);
// Removes a left-over work file from the root of an NTFS volume that is not mounted and gives
// back the recorded clusters (first, count) that no file holds (see NtfsWorkFile::removeFile).
bool removeNtfsFile(const std::string& device, const std::string& name, u64 inode, u64 born,
                    const std::vector<std::pair<u64, u64>>& clusters);
// Takes the NTFS volume at place to give back what ended runs left on it (see
// NtfsWorkFile::finishLeftovers).
bool finishNtfsLeftovers(const WorkFilePlace& place, std::string& detail);

// Puts a backend in for its lifetime, without touching the environment; the one before comes
// back when it ends. For tests.
class ScopedStorageBackend {
public:
    explicit ScopedStorageBackend(std::shared_ptr<StorageBackend> backend);
    ~ScopedStorageBackend();
    ScopedStorageBackend(const ScopedStorageBackend&) = delete;
    ScopedStorageBackend& operator=(const ScopedStorageBackend&) = delete;

private:
    std::shared_ptr<StorageBackend> m_previous;
};

}  // namespace Platform
