// What writing a whole removable drive needs of the system: its volumes unmounted and held
// open (so that nothing mounts them again while the drive is written, yet without an exclusive
// claim that would keep the whole-disk writer out), and the drive's layout read again once its
// content has changed.
#pragma once

#include "platform/FileIO.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform {

class StickVolumes {
public:
    StickVolumes() = default;
    // Closes every held volume.
    ~StickVolumes();
    StickVolumes(const StickVolumes&) = delete;
    StickVolumes& operator=(const StickVolumes&) = delete;

    // Opens the volume's device node for reading, shared and not exclusive, and keeps it until
    // release. False with the last OS error set.
    bool hold(const std::string& deviceNode);
    // Unmounts the file system mounted at the folder. False with the last OS error set.
    static bool dismount(const std::string& mountPoint);
    // Waits until no other process has a held volume open any more, at most the given time. A
    // file system served by a user-space daemon (FUSE) is unmounted before its daemon has
    // written back what it caches and closed the volume: whatever it writes then lands on the
    // drive's new content. False with ERROR_SHARING_VIOLATION when one is still open then.
    bool waitUntilUnused(int milliseconds);
    // Closes the held volumes.
    void release();
    size_t heldCount() const { return m_handles.size(); }

    // Asks the kernel to read the drive's partition table again. False with the last OS error
    // set (a drive that is no block device, such as an image file, answers
    // ERROR_NOT_SUPPORTED).
    static bool rereadLayout(const std::string& devicePath);

private:
    std::vector<FileHandle> m_handles;
    // The device numbers of the held volumes that are block devices.
    std::vector<dev_t> m_devices;
};

}  // namespace Platform
