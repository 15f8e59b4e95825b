// A loop device that presents an image file as a block device, with the partitions of its
// table as block devices of their own. Detached when the object is destroyed; the kernel also
// detaches it on its own once nothing holds it any more, so a process that dies leaves no loop
// device behind that outlives its mounts.
#pragma once

#include "platform/PartitionTable.h"

#include <string>

namespace Platform {

class LoopDevice {
public:
    LoopDevice() = default;
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // True when this process may attach loop devices (root and the loop control device).
    static bool available();

    // Attaches the image with partition scanning, with logical blocks of blockSize bytes (512,
    // 1024, 2048 or 4096). False with the last OS error set.
    bool attach(const std::string& image, u32 blockSize = 512);
    // Attaches the image read and write without partition scanning (to write a partition table
    // in the device's own block size). False with the last OS error set.
    bool attachBare(const std::string& image, u32 blockSize);
    // Attaches the image read-only and without partition scanning (a volume image: a
    // snapshot). False with the last OS error set.
    bool attachReadOnly(const std::string& image);
    // Takes the loop device that already presents the image (another process attached it)
    // without attaching anything: the device is held open once its backing file, read from the
    // open device, is found to be the image's own file (device and inode). Held open, it keeps
    // that image until this object lets go, even when its owner detaches it meanwhile: the
    // kernel defers the detach of a device attached with autoclear to its last close, so its
    // number cannot be given to another image under the borrower. False when no loop device
    // presents the image.
    bool borrow(const std::string& image);
    // Detaches the device, or lets go of a borrowed one.
    void detach();
    bool attached() const { return m_fd >= 0; }

    // "/dev/loopN"; empty when not attached.
    const std::string& path() const { return m_path; }
    // The device node of a partition of this loop device ("/dev/loopNpM"), once the kernel
    // has it; empty otherwise.
    std::string partitionPath(u32 number) const;

    // Detaches the loop device at that path when it still shows that image as its backing
    // file (a leftover of a process that ended without releasing it).
    static void detachLeftover(const std::string& path, const std::string& image);
    // A loop device ("/dev/loopN") that is free now and that no mount names, made when the
    // kernel has none such yet; empty when none can be had. Nothing holds it for the caller:
    // another process may take it first, and an attach on it then fails as busy.
    static std::string freeDevice();
    // The loop device ("/dev/loopN") that already presents the image (its full path, links
    // resolved); empty when none does.
    static std::string findAttached(const std::string& image);

private:
    bool attachWith(const std::string& image, bool readOnly, bool scan, u32 blockSize);
    // Adds the table's partitions that the kernel's own scan did not (some kernels are built
    // without the partition-table parsers).
    void addMissingPartitions();

    int m_fd = -1;
    bool m_borrowed = false;
    std::string m_path;
};

}  // namespace Platform
