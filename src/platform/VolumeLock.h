// A volume held for the erase of its drive: the stand-in for a volume handle that has been
// locked and dismounted.
//
// Locking unmounts every mount point of the volume and then checks with an exclusive open of its
// block device that nobody else holds it. The unmount is never lazy: a lazy one would detach
// the folder but let files that are still open keep writing to the volume during the erase.
// Linux admits one exclusive holder per disk, so the lasting guard is the exclusive open of the
// whole drive that follows (ExclusiveDrive): while it is held no partition can be mounted or
// claimed. Closing (or destroying) the object lets go of the volume; it stays unmounted unless
// mountAgain gives back what it unmounted (an erase that was refused, failed or cancelled).
#pragma once

#include "base/Types.h"

#include <string>
#include <vector>

namespace Platform {

class VolumeLock {
public:
    VolumeLock() = default;
    ~VolumeLock();
    VolumeLock(const VolumeLock&) = delete;
    VolumeLock& operator=(const VolumeLock&) = delete;

    // Opens the volume's block device for reading and writing, shared. False with the last OS
    // error (ERROR_FILE_NOT_FOUND for a missing node).
    bool open(const std::string& path);

    // Unmounts every mount point and checks that the device can be opened exclusively. False
    // with the last OS error:
    // ERROR_SHARING_VIOLATION when a mount point is busy or another holder keeps the device.
    bool lock();

    // Leaves the volume without any mount point (what lock has not unmounted already). False
    // with ERROR_SHARING_VIOLATION when a file system stays mounted because it is in use.
    bool dismount();

    // Closes the handle. The path and the folders it unmounted are kept for mountAgain.
    void close();
    bool locked() const { return m_locked; }
    const std::string& path() const { return m_path; }

    // The folders lock and dismount unmounted, in the order they were unmounted.
    std::vector<std::string> unmountedFolders() const;
    // Mounts the volume again at every folder lock and dismount unmounted it from (those not
    // mounted again already), each read-only or not as it was and showing the same folder of
    // the file system, and forgets them. The file system is mounted afresh only where none of
    // its mounts is left; every further folder (a second mount made by hand, a folder of the
    // volume mounted elsewhere) is bound to the mount there is, at once: a FUSE file system
    // holds its device as long as one of its mounts stays, so it could not be mounted twice.
    // Works after close, once nobody holds the drive exclusively. False with the last OS error
    // when one of them could not be mounted (ERROR_FILE_NOT_FOUND: the volume's device node is
    // gone, as when the partition table no longer lists it; ERROR_UNRECOGNIZED_VOLUME: the
    // volume holds no file system any more); the others are mounted all the same.
    bool mountAgain();

    // The file system the volume holds (libblkid's name, "ntfs"), for a caller that has just
    // opened it itself: mountAgain then mounts it as that type without probing the device.
    void setFileSystem(std::string type) { m_fileSystem = std::move(type); }

    // Where the volume starts on its drive, in bytes, as the kernel gives it for a partition's
    // device node; false where it cannot be told (a whole disk, a node that is gone).
    bool startOffset(u64& bytes) const;

    // The folders where the block device at that path is mounted, in mount order, from the
    // process's mount table (kernel mounts by device number, FUSE mounts by their source).
    static std::vector<std::string> mountPointsOf(const std::string& path);

    // The Windows error of the last call that failed on this object (also left as the last OS
    // error); 0 before any failed.
    i32 error() const { return m_error; }

private:
    bool unmountAll();
    // Mounts the file system at the folder again, bound to one of its mounts when one is left.
    bool mountOne(const std::string& folder, const std::string& root, bool readOnly);
    // Keeps the error for error() and as the last OS error; answers false.
    bool fail(i32 error);

    struct Unmounted {
        std::string folder;
        std::string root;  // the folder of the file system the mount showed ("/" for all of it)
        bool readOnly = false;
    };

    std::string m_path;
    int m_fd = -1;
    bool m_locked = false;
    std::vector<Unmounted> m_unmounted;
    std::string m_fileSystem;
    u64 m_start = 0;
    bool m_startKnown = false;
    i32 m_error = 0;
};

}  // namespace Platform
