// The Linux view of an emulated machine's drives: each drive with a medium is attached as a
// loop device (with its partitions), its image prepared first when missing (the partition table
// the machine file asks for), missing file systems made, and its volumes mounted below the
// state folder: ext4 by the kernel, FAT through fusefat, exFAT through exfat-fuse, NTFS through
// ntfs-3g. Everything is undone by release() or the destructor.
//
// An image that another process has attached already (two programs on one machine) is not
// attached or mounted a second time: its loop device and mounts are used as they are, and left
// alone on release. The borrowed loop device is held open (see LoopDevice::borrow), so that it
// keeps presenting the image after its owner detached it, and is never another image's. When
// the program whose mounts are used (the lender) lets go or ends, the borrower's next attach()
// mounts the volumes as its own (recorded as its own), unless another live program has mounted
// them meanwhile, whose mounts are then used: the borrower's volumes keep their mount points.
//
// Each attachment is written to a record file in the state folder before it is made, naming
// the process that made it; the record is replaced whole at each step, and a step whose record
// cannot be written (a full state folder) is not taken. A process that ends without releasing
// leaves its record; the next attachment in that state folder undoes what such records name
// when their process is gone, and the snapshots such processes left (see
// VolumeSnapshotProvider). A recorded mount is undone only when its folder lies below the
// record's own folder (the mount folder named as the record is, "<pid>-<n>") and the mount
// found there is of the recorded device. The folders of attachments without a record are
// removed once nothing is mounted on them (a placeholder of a volume that was away keeps one
// until it is off).
#pragma once

#include "platform/linux/LoopDevice.h"
#include "platform/emulated/MachineFile.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Platform {

class MachineAttachment {
public:
    explicit MachineAttachment(std::vector<MachineDrive> drives);
    ~MachineAttachment();
    MachineAttachment(const MachineAttachment&) = delete;
    MachineAttachment& operator=(const MachineAttachment&) = delete;

    // Attaches and mounts once; later calls only mount the volumes of borrowed drives whose
    // lender has let them go. False when this process may not attach loop devices, or when the
    // record of the attachment cannot be written (with the last OS error, ERROR_DISK_FULL for a
    // full state folder, and the reason in the log): the drives then stay plain images.
    bool attach();
    // Unmounts and detaches everything this object made; attach() may be called again.
    void release();

    // "/dev/loopN" of the drive with that path; empty when it is not attached.
    std::string loopPath(const std::string& drivePath) const;
    // The folders the drive's volumes are mounted at.
    std::vector<std::string> mountFolders(const std::string& drivePath) const;
    // The folders the volumes the machine file marks as system volumes are mounted at now,
    // from the live mount table: the same answer in every process, whichever attached the
    // drives (another process's loop device counts as well as this one's).
    std::vector<std::string> systemMountFolders() const;
    // Whether the machine file marks a volume of the drive at that path as a system volume,
    // mounted or not.
    bool holdsSystemVolume(const std::string& drivePath) const;
    // Whether the machine file makes the volume at that device node refuse to be unmounted by
    // the programs (its unmount="refuse").
    bool refusesUnmount(const std::string& node) const;

    // Mounts a volume of an attached drive below the mount root, for a volume that no folder
    // shows: read-only, or read and write when writable (a read-only mount of the node is then
    // mounted again); later calls for the same node answer the same folder. False with the
    // error (ERROR_UNRECOGNIZED_VOLUME when no file system can be mounted from it).
    bool mountPrivately(const std::string& node, std::string& folder, i32& error, bool writable = false);

    // Undoes the snapshots and the attachments named by records of processes that have ended.
    static void cleanLeftovers();
    // Whether the folder lies below the folder every attachment's mounts lie below.
    static bool isAttachmentFolder(const std::string& folder);
    // Whether the record of a live attachment names a mount of the device at exactly that
    // folder, below the attachment's own folder: the folder is still where the machine shows
    // that volume.
    static bool liveAttachmentMount(const std::string& folder, const std::string& device);

private:
    struct Attached {
        std::unique_ptr<LoopDevice> loop;  // borrowed when another process attached the image
        std::vector<std::string> mounts;
        // The record of the live attachment whose mounts of a borrowed device are used, and its
        // process; empty when this object mounts the volumes itself.
        std::string lenderRecord;
        long lenderPid = 0;
        std::string path() const { return loop ? loop->path() : std::string(); }
    };

    void attachDrive(const MachineDrive& drive);
    // Mounts the drive's volumes below this attachment's folder, each recorded first.
    void mountVolumes(const MachineDrive& drive, Attached& a, bool afterAnotherProgram);
    // For each borrowed drive whose lender has let go or ended: its mounts are undone (a lender
    // that was killed left them), and the volumes are mounted here, unless another live
    // attachment has mounted them meanwhile. Not while a run holds the drive (it may have a
    // volume away): a later call looks again.
    void takeOverFromEndedLenders();
    // Adds the line to the record and writes the record whole. False with the last OS error
    // (logged) when it cannot be written: the step the line names is then not taken.
    bool note(const std::string& line);

    std::vector<MachineDrive> m_drives;
    mutable std::mutex m_mutex;
    bool m_attached = false;
    std::string m_recordFile;
    std::string m_record;  // the lines written to the record file
    std::string m_mountRoot;
    std::map<std::string, Attached> m_byDrive;
    std::map<std::string, std::string> m_private;  // device node -> its private mount folder
    std::map<std::string, bool> m_privateWritable;  // device node -> mounted read and write
};

// Writes the partition table a drive asks for into its image, creating the image (sparse, at
// the drive's size) when it is missing. Does nothing to an image that exists. False on failure.
bool prepareDriveImage(const MachineDrive& drive);

}  // namespace Platform
