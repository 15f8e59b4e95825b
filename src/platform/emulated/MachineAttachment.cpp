#include "platform/emulated/MachineAttachment.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/linux/LinuxStorage.h"
#include "platform/MountInfo.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/RecordLines.h"
#include "platform/VolumeLock.h"
#include "platform/VolumeModel.h"
#include "platform/linux/VolumeMount.h"
#include "platform/linux/VolumeSnapshotProvider.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Platform {

namespace {

std::string attachmentFolder()
{
    return stateFolder() + "/attachments";
}

// The folder every attachment's mounts lie below.
std::string mountsFolder()
{
    return stateFolder() + "/mounts";
}

// The mount steps are the Linux backend's; the attachment mounts its drives' volumes with them.
using LinuxMount::mountFileSystem;
using LinuxMount::mountReadOnly;
using LinuxMount::runTool;
using LinuxMount::waitUntilReleased;

bool processAlive(long pid)
{
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Unmounts a folder (a FUSE daemon ends when its mount goes) and removes it.
void unmountFolder(const std::string& folder)
{
    if (::umount2(folder.c_str(), 0) != 0 && isMountPoint(folder))
        ::umount2(folder.c_str(), MNT_DETACH);
    ::rmdir(folder.c_str());
}

// Whether the device node is the loop device or one of its partitions ("/dev/loop3p1").
bool ofLoopDevice(const std::string& device, const std::string& loop)
{
    return device == loop || (device.size() > loop.size() + 1 && device.compare(0, loop.size(), loop) == 0 &&
                              device[loop.size()] == 'p');
}

// Whether any mount's source is the loop device or one of its partitions.
bool deviceMounted(const std::string& loop)
{
    for (const MountEntry& m : readMountInfo())
        if (ofLoopDevice(m.source, loop))
            return true;
    return false;
}

// What an attachment record names: the process that made it, its mounts (folder, device) in
// the order they were made, and its loop devices (device, image).
struct AttachmentRecord {
    long pid = 0;
    std::vector<std::pair<std::string, std::string>> mounts;
    std::vector<std::pair<std::string, std::string>> loops;
};

// The lines an attachment writes; any other line is logged and skipped. Fields are escaped.
AttachmentRecord readAttachmentRecord(const std::string& file)
{
    auto attachmentLine = [](const RecordLine& line) {
        if (line.kind == "pid")
            return line.words.size() == 1 && isRecordPid(line.words[0]);
        if (line.kind == "loop")
            return line.words.size() == 2 && isRecordLoopDevice(line.words[0]) &&
                   isRecordPath(recordField(line.words[1]));
        return line.kind == "mount" && line.words.size() == 2 && isRecordPath(recordField(line.words[0])) &&
               isRecordPath(recordField(line.words[1]));
    };
    AttachmentRecord record;
    for (const RecordLine& line : readWholeRecordLines(file, attachmentLine)) {
        if (line.kind == "pid")
            record.pid = std::atol(line.words[0].c_str());
        else if (line.kind == "mount")
            record.mounts.emplace_back(recordField(line.words[0]), recordField(line.words[1]));
        else
            record.loops.emplace_back(line.words[0], recordField(line.words[1]));
    }
    return record;
}

// The attachments' record files ("<pid>-<n>.rec"), by the name of each (its tag) without
// ".rec". With sweepTemporaries, the temporary files of writers killed while they replaced
// their records go.
std::map<std::string, std::string> attachmentRecordFiles(bool sweepTemporaries)
{
    std::map<std::string, std::string> files;
    const std::string folder = attachmentFolder();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return files;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".rec")
            files[name.substr(0, name.size() - 4)] = folder + "/" + name;
        const std::size_t temporary = name.find(".rec.partial-");
        if (sweepTemporaries && temporary != std::string::npos)
            removeLeftoverTemporaries(folder + "/" + name.substr(0, temporary + 4));
    }
    ::closedir(dir);
    return files;
}

// Whether a device node names the same device as another ("/dev/loop3p1" through a link).
bool sameDevice(const std::string& a, const std::string& b)
{
    return a == b || resolvedPath(a) == resolvedPath(b);
}

// The record of a live attachment, other than own, that names a mount of the loop device or
// of one of its partitions, with its process in pid; empty when there is none.
std::string lenderOf(const std::string& loop, const std::string& own, long& pid)
{
    for (const auto& entry : attachmentRecordFiles(false)) {
        if (entry.second == own)
            continue;
        const AttachmentRecord record = readAttachmentRecord(entry.second);
        if (!processAlive(record.pid))
            continue;
        for (const auto& mount : record.mounts)
            if (ofLoopDevice(mount.second, loop)) {
                pid = record.pid;
                return entry.second;
            }
    }
    pid = 0;
    return std::string();
}

// The names in a folder opened as fd (fd stays open), without "." and "..".
std::vector<std::string> namesIn(int fd)
{
    std::vector<std::string> names;
    const int copy = ::dup(fd);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    ::closedir(dir);
    return names;
}

// Removes the mount folders of attachments that have no record any more (their process ended
// and its record was swept, or the placeholder of a volume that was away kept a folder then):
// every empty folder below such an attachment's folder, and that folder once it is empty. A
// folder that is still a mount point or holds anything is not removed (rmdir refuses both),
// and nothing is followed out of the mounts folder through a link.
void removeEndedFolders(const std::map<std::string, std::string>& liveRecords)
{
    const int mounts = ::open(mountsFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mounts < 0)
        return;
    for (const std::string& tag : namesIn(mounts)) {
        if (liveRecords.count(tag))
            continue;
        const int own = ::openat(mounts, tag.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (own < 0)
            continue;
        for (const std::string& name : namesIn(own))
            ::unlinkat(own, name.c_str(), AT_REMOVEDIR);
        ::close(own);
        if (::unlinkat(mounts, tag.c_str(), AT_REMOVEDIR) == 0)
            LOG_DEBUG << "Removed the mount folder of the ended attachment " << tag;
    }
    ::close(mounts);
}

std::string sfdiskSize(u64 bytes, u32 blockSize)
{
    return bytes ? "size=" + std::to_string(bytes / blockSize) + ", " : std::string();
}

std::string gptType(const std::string& fs)
{
    // Linux file system data, or basic data for the file systems Windows reads.
    return fs == "ext4" || fs.empty() ? "0FC63DAF-8483-4772-8E79-3D69D8477DE4" : "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
}

std::string mbrType(const MachinePartition& p)
{
    if (p.kind == MachinePartition::extended)
        return "5";
    if (p.fs == "vfat")
        return "c";
    if (p.fs == "ntfs" || p.fs == "exfat")
        return "7";
    return "83";
}

// The table entries' numbers: primary and extended entries count from 1, logical ones from 5.
std::vector<u32> partitionNumbers(const MachineDrive& drive)
{
    std::vector<u32> numbers;
    u32 primary = 0, logical = 4;
    for (const MachinePartition& p : drive.partitions)
        numbers.push_back(p.kind == MachinePartition::logical ? ++logical : ++primary);
    return numbers;
}

bool makeFileSystem(const std::string& node, const std::string& fs, const std::string& label)
{
    std::vector<std::string> args;
    if (fs == "ext4") {
        args = {"mkfs.ext4", "-q", "-F"};
        if (!label.empty())
            args.insert(args.end(), {"-L", label});
    } else if (fs == "vfat") {
        args = {"mkfs.vfat"};
        if (!label.empty())
            args.insert(args.end(), {"-n", label});
    } else if (fs == "exfat") {
        args = {"mkfs.exfat"};
        if (!label.empty())
            args.insert(args.end(), {"-L", label});
    } else if (fs == "ntfs") {
        args = {"mkfs.ntfs", "-Q", "-F"};
        if (!label.empty())
            args.insert(args.end(), {"-L", label});
    } else {
        return false;
    }
    args.push_back(node);
    return runTool(args) == 0;
}

}  // namespace

bool prepareDriveImage(const MachineDrive& drive)
{
    struct stat st;
    if (::stat(drive.image.c_str(), &st) == 0)
        return true;
    int fd = ::open(drive.image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(drive.sizeBytes)) == 0;
    ::close(fd);
    // The image was made here: one that could not be prepared goes again, so that the next
    // start does not take it for a prepared one.
    if (!ok)
        ::unlink(drive.image.c_str());
    if (!ok || drive.table.empty())
        return ok;
    // sfdisk lays a table out in the blocks of what it writes to: an image file counts in
    // 512-byte sectors, so a drive with larger blocks gets its table through a loop device that
    // has them.
    LoopDevice blocks;
    std::string target = drive.image;
    std::string partitionPrefix = drive.image;
    if (drive.blockSize != 512) {
        if (!blocks.attachBare(drive.image, drive.blockSize)) {
            LOG_WARNING << "The partition table of " << drive.image << " (blocks of " << drive.blockSize
                        << " bytes) needs a loop device: error " << lastError();
            ::unlink(drive.image.c_str());
            return false;
        }
        target = blocks.path();
        partitionPrefix = target + "p";
    }
    std::string script = std::string("label: ") + (drive.table == "gpt" ? "gpt" : "dos") + "\n";
    std::vector<u32> numbers = partitionNumbers(drive);
    for (size_t i = 0; i < drive.partitions.size(); ++i) {
        const MachinePartition& p = drive.partitions[i];
        script += partitionPrefix + std::to_string(numbers[i]) + " : " + sfdiskSize(p.sizeBytes, drive.blockSize) +
                  "type=" + (drive.table == "gpt" ? gptType(p.fs) : mbrType(p)) + "\n";
    }
    bool written = runTool({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", target}, script) == 0;
    if (blocks.attached()) {
        // The kernel lets go of the loop device once its last user (udev's probe, too) closes
        // it; until then it would pass for another process's attachment of the image.
        const std::string loop = blocks.path();
        blocks.detach();
        const std::string image = resolvedPath(drive.image);
        for (int wait = 0; wait < 1000 && LoopDevice::findAttached(image) == loop; ++wait)
            ::usleep(10000);
    }
    if (!written) {
        LOG_WARNING << "Could not write the partition table of " << drive.image;
        ::unlink(drive.image.c_str());
        return false;
    }
    return true;
}

MachineAttachment::MachineAttachment(std::vector<MachineDrive> drives) : m_drives(std::move(drives)) {}

MachineAttachment::~MachineAttachment()
{
    release();
}

bool MachineAttachment::note(const std::string& line)
{
    return appendWholeRecordLine(m_recordFile, m_record, line, "attachment record");
}

bool MachineAttachment::attach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_attached) {
        takeOverFromEndedLenders();
        return true;
    }
    if (!LoopDevice::available())
        return false;
    cleanLeftovers();
    // A stop that came meanwhile (heard at a wait for a left-over's lock, say) attaches no
    // drive: the stopping program would only mount its volumes to let them go again.
    if (threadStopRequested()) {
        LOG_INFO << "The machine's drives are not attached: the program stops";
        setLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    static std::atomic<int> sequence{0};
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(sequence++);
    ensureFolder(attachmentFolder());
    m_recordFile = attachmentFolder() + "/" + tag + ".rec";
    m_mountRoot = mountsFolder() + "/" + tag;
    m_record.clear();
    // Nothing is attached that a record could not name.
    if (!note("pid " + std::to_string(::getpid())))
        return false;
    m_attached = true;
    for (const MachineDrive& drive : m_drives) {
        // A stop ends the attach before the next drive: the stopping program would only mount
        // its volumes to let them go again.
        if (threadStopRequested()) {
            LOG_INFO << "The rest of the machine's drives are not attached: the program stops";
            break;
        }
        if (drive.mediaPresent)
            attachDrive(drive);
    }
    return true;
}

void MachineAttachment::attachDrive(const MachineDrive& drive)
{
    if (!prepareDriveImage(drive))
        return;
    // One attachment at a time per image, across processes: the lock is held until this
    // drive's volumes are mounted.
    // Another program may be halted in the middle of its attach: the wait hears the thread's
    // stop, and a stopped wait attaches nothing. Opened without waiting: a FIFO or socket at the
    // image path is refused rather than waited on.
    int lockFd = openImageOrDevice(drive.image, O_RDONLY);
    if (lockFd < 0) {
        LOG_WARNING << drive.image << " is not attached: it cannot be opened (" << lastError() << ")";
        return;
    }
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lockFd};
    if (!lockExclusiveHearingStop(lockFd, {}, "Waiting for another program's attach of " + drive.image)) {
        LOG_WARNING << drive.image << " is not attached: the wait for another program's attach of it ended ("
                    << lastError() << ")";
        return;
    }
    Attached& a = m_byDrive[drive.path];
    a.loop = std::make_unique<LoopDevice>();
    if (a.loop->borrow(drive.image)) {
        LOG_DEBUG << drive.image << " is attached already as " << a.loop->path();
        // The owner's mounts are used as they are, for as long as the program that made them
        // runs. A device that only another borrower keeps (its owner let it go) has none: its
        // volumes are mounted here, as this process's own.
        if (deviceMounted(a.loop->path())) {
            a.lenderRecord = lenderOf(a.loop->path(), m_recordFile, a.lenderPid);
            return;
        }
    } else if (!a.loop->attach(drive.image, drive.blockSize)) {
        LOG_WARNING << "Could not attach " << drive.image << " as a loop device: error " << lastError();
        m_byDrive.erase(drive.path);
        return;
    } else if (!note("loop " + a.loop->path() + " " + escapeRecordField(resolvedPath(drive.image)))) {
        // Noted once the device is known; a process killed before the note leaves no device,
        // since the kernel detaches it when the process's descriptor closes.
        LOG_WARNING << "Not attaching " << drive.image << ": its record cannot be written";
        m_byDrive.erase(drive.path);
        return;
    } else {
        LOG_DEBUG << "Attached " << drive.image << " as " << a.loop->path();
    }
    mountVolumes(drive, a, false);
}

void MachineAttachment::mountVolumes(const MachineDrive& drive, Attached& a, bool afterAnotherProgram)
{
    struct Volume {
        std::string node, fs, label, name;
        bool system = false;
    };
    std::vector<Volume> volumes;
    if (drive.table.empty()) {
        if (!drive.fs.empty())
            volumes.push_back({a.loop->path(), drive.fs, drive.label, baseName(drive.path)});
    } else {
        std::vector<u32> numbers = partitionNumbers(drive);
        for (size_t i = 0; i < drive.partitions.size(); ++i) {
            const MachinePartition& p = drive.partitions[i];
            if (p.fs.empty() || p.kind == MachinePartition::extended)
                continue;
            std::string node = a.loop->partitionPath(numbers[i]);
            if (!node.empty())
                volumes.push_back({node, p.fs, p.label, baseName(drive.path) + std::to_string(numbers[i]), p.system});
        }
    }
    for (const Volume& v : volumes) {
        if (threadStopRequested()) {
            LOG_INFO << "The rest of the volumes of " << drive.image << " are not mounted: the program stops";
            break;
        }
        FileSystemInfo existing;
        if (!probeFileSystem(v.node, existing)) {
            // A volume another program used is taken as it is: only a fresh attachment makes
            // the file systems its drives lack.
            if (afterAnotherProgram) {
                LOG_WARNING << "No file system found on " << v.node << "; it is not mounted";
                continue;
            }
            if (!makeFileSystem(v.node, v.fs, v.label)) {
                LOG_WARNING << "Could not make the " << v.fs << " file system on " << v.node;
                continue;
            }
        }
        FileSystemInfo fs;
        if (!probeFileSystem(v.node, fs))
            continue;
        // The FUSE daemon of the other program's mount lets go of the device a moment after
        // its mount is gone.
        if (afterAnotherProgram)
            waitUntilReleased(v.node);
        std::string folder = m_mountRoot + "/" + v.name;
        ensureFolder(folder);
        if (!note("mount " + escapeRecordField(folder) + " " + escapeRecordField(v.node))) {
            LOG_WARNING << "Not mounting " << v.node << " at " << folder << ": its record cannot be written";
            ::rmdir(folder.c_str());
            continue;
        }
        if (!mountFileSystem(v.node, fs.type, folder)) {
            LOG_WARNING << "Could not mount " << v.node << " (" << fs.type << ") at " << folder;
            ::rmdir(folder.c_str());
            continue;
        }
        a.mounts.push_back(folder);
    }
}

void MachineAttachment::takeOverFromEndedLenders()
{
    for (const MachineDrive& drive : m_drives) {
        auto it = m_byDrive.find(drive.path);
        if (it == m_byDrive.end() || it->second.lenderRecord.empty())
            continue;
        Attached& a = it->second;
        struct stat st {};
        if (::lstat(a.lenderRecord.c_str(), &st) == 0 && processAlive(a.lenderPid))
            continue;
        // A run on the drive, in this process or another, may have a volume of it away: nothing
        // is mounted while one holds the drive, and a later call looks again.
        DriveRunLock run;
        if (!run.acquire(drive.path, [] { return true; }))
            continue;
        LOG_NOTICE << "The program that mounted the volumes of " << drive.image << " (process " << a.lenderPid
                   << ") has let them go; they are mounted here";
        a.lenderRecord.clear();
        // What a lender that was killed left mounted goes first.
        cleanLeftovers();
        a.lenderRecord = lenderOf(a.path(), m_recordFile, a.lenderPid);
        if (!a.lenderRecord.empty()) {
            LOG_INFO << "Process " << a.lenderPid << " has mounted the volumes of " << drive.image << " meanwhile";
            continue;
        }
        if (!deviceMounted(a.path()))
            mountVolumes(drive, a, true);
    }
}

void MachineAttachment::release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_attached)
        return;
    for (auto& entry : m_byDrive) {
        for (auto it = entry.second.mounts.rbegin(); it != entry.second.mounts.rend(); ++it)
            unmountFolder(*it);
        if (entry.second.loop)
            entry.second.loop->detach();
    }
    for (const auto& entry : m_private)
        unmountFolder(entry.second);
    m_private.clear();
    m_privateWritable.clear();
    m_byDrive.clear();
    ::rmdir(m_mountRoot.c_str());
    ::unlink(m_recordFile.c_str());
    m_record.clear();
    m_attached = false;
    // Folders of ended attachments that a placeholder kept at the last sweep.
    removeEndedFolders(attachmentRecordFiles(false));
}

std::string MachineAttachment::loopPath(const std::string& drivePath) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_byDrive.find(drivePath);
    return it == m_byDrive.end() ? std::string() : it->second.path();
}

std::vector<std::string> MachineAttachment::systemMountFolders() const
{
    std::vector<std::string> nodes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const MachineDrive& drive : m_drives) {
            if (!drive.mediaPresent || drive.table.empty())
                continue;
            bool marked = false;
            for (const MachinePartition& p : drive.partitions)
                marked = marked || p.system;
            if (!marked)
                continue;
            // This process's loop device, or the one another process attached the image as.
            auto it = m_byDrive.find(drive.path);
            std::string loop = it != m_byDrive.end() ? it->second.path() : std::string();
            if (loop.empty())
                loop = LoopDevice::findAttached(resolvedPath(drive.image));
            if (loop.empty())
                continue;
            std::vector<u32> numbers = partitionNumbers(drive);
            for (size_t i = 0; i < drive.partitions.size(); ++i)
                if (drive.partitions[i].system)
                    nodes.push_back(loop + "p" + std::to_string(numbers[i]));
        }
    }
    std::vector<std::string> folders;
    for (const std::string& node : nodes)
        for (const std::string& folder : VolumeLock::mountPointsOf(node))
            folders.push_back(folder);
    return folders;
}

bool MachineAttachment::holdsSystemVolume(const std::string& drivePath) const
{
    for (const MachineDrive& drive : m_drives)
        if (drive.path == drivePath)
            for (const MachinePartition& p : drive.partitions)
                if (p.system)
                    return true;
    return false;
}

bool MachineAttachment::refusesUnmount(const std::string& node) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string device = resolvedPath(node);
    for (const MachineDrive& drive : m_drives) {
        auto it = m_byDrive.find(drive.path);
        if (it == m_byDrive.end() || it->second.path().empty())
            continue;
        const std::string loop = it->second.path();
        if (drive.table.empty()) {
            if (device == loop)
                return drive.refusesUnmount;
            continue;
        }
        std::vector<u32> numbers = partitionNumbers(drive);
        for (size_t i = 0; i < drive.partitions.size(); ++i)
            if (device == loop + "p" + std::to_string(numbers[i]))
                return drive.partitions[i].refusesUnmount;
    }
    return false;
}

std::vector<std::string> MachineAttachment::mountFolders(const std::string& drivePath) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_byDrive.find(drivePath);
    return it == m_byDrive.end() ? std::vector<std::string>() : it->second.mounts;
}

bool MachineAttachment::mountPrivately(const std::string& node, std::string& folder, i32& error, bool writable)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto known = m_private.find(node);
    if (known != m_private.end() && !isMountPoint(known->second)) {
        // Unmounted behind this map's back (its mount point removed, the volume written
        // in-process): the empty folder would show the wrong files and take writes meant for
        // the volume, so it is mounted again.
        ::rmdir(known->second.c_str());
        m_private.erase(known);
        m_privateWritable.erase(node);
        known = m_private.end();
    }
    if (known != m_private.end()) {
        if (!writable || m_privateWritable[node]) {
            folder = known->second + "/";
            return true;
        }
        unmountFolder(known->second);
        ::rmdir(known->second.c_str());
        m_private.erase(known);
        // A FUSE file system's process lets go of the device some time after the unmount; a
        // second mount made before would fail or fall back to reading only.
        waitUntilReleased(node);
    }
    if (!m_attached) {
        error = ERROR_NOT_READY;
        return false;
    }
    FileSystemInfo fs;
    if (!probeFileSystem(node, fs)) {
        error = ERROR_UNRECOGNIZED_VOLUME;
        return false;
    }
    std::string place = m_mountRoot + "/private-" + baseName(node);
    ensureFolder(place);
    if (!note("mount " + escapeRecordField(place) + " " + escapeRecordField(node))) {
        error = lastError();
        ::rmdir(place.c_str());
        return false;
    }
    if (writable ? !mountFileSystem(node, fs.type, place) : !mountReadOnly(node, fs.type, place)) {
        LOG_WARNING << "Could not mount " << node << " (" << fs.type << ") " << (writable ? "read-write" : "read-only")
                    << " at " << place;
        ::rmdir(place.c_str());
        error = ERROR_UNRECOGNIZED_VOLUME;
        return false;
    }
    m_private[node] = place;
    m_privateWritable[node] = writable;
    folder = place + "/";
    return true;
}

void MachineAttachment::cleanLeftovers()
{
    // Snapshots first: a helper that was killed while it held a volume read-only gives it back
    // here, whichever program attaches next.
    VolumeSnapshotProvider::sweepLeftovers();
    const std::string ownMounts = mountsFolder();
    for (const auto& [tag, file] : attachmentRecordFiles(true)) {
        const AttachmentRecord record = readAttachmentRecord(file);
        if (processAlive(record.pid))
            continue;
        LOG_NOTICE << "Undoing the attachments of ended process " << record.pid;
        // An attachment mounts only below its own folder, named as its record is: a line that
        // names another folder (another program's mount, a damaged or planted record) is not
        // undone.
        const std::string root = ownMounts + "/" + tag;
        for (auto it = record.mounts.rbegin(); it != record.mounts.rend(); ++it) {
            const std::string& mountFolder = it->first;
            // Only the mount of the recorded device: the folder may hold another mount by now
            // (the placeholder of a volume that is away; it keeps the folder until it is off).
            if (!isRecordPathBelow(mountFolder, root)) {
                LOG_WARNING << "Not undoing the mount at " << mountFolder << " that " << file
                            << " names: it is not below " << root;
                continue;
            }
            if (isRecordedMount(mountFolder, it->second)) {
                if (::umount2(mountFolder.c_str(), UMOUNT_NOFOLLOW) != 0 && isRecordedMount(mountFolder, it->second))
                    ::umount2(mountFolder.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
            } else if (isMountPoint(mountFolder)) {
                LOG_WARNING << "Not undoing the mount at " << mountFolder << " that " << file << " names: it is not of "
                            << it->second;
                continue;
            }
            ::rmdir(mountFolder.c_str());
        }
        for (const auto& loop : record.loops) {
            LoopDevice::detachLeftover(loop.first, loop.second);
            // A FUSE daemon lets go of the device a moment after its mount is gone; until then
            // the loop device still shows the image.
            for (int wait = 0; wait < 200 && LoopDevice::findAttached(loop.second) == loop.first; ++wait)
                ::usleep(10000);
        }
        ::unlink(file.c_str());
    }
    // The folders of ended attachments, this sweep's and those a placeholder kept before.
    removeEndedFolders(attachmentRecordFiles(false));
}

bool MachineAttachment::isAttachmentFolder(const std::string& folder)
{
    return isRecordPathBelow(folder, mountsFolder());
}

bool MachineAttachment::liveAttachmentMount(const std::string& folder, const std::string& device)
{
    for (const auto& entry : attachmentRecordFiles(false)) {
        const AttachmentRecord record = readAttachmentRecord(entry.second);
        if (!processAlive(record.pid))
            continue;
        const std::string root = mountsFolder() + "/" + entry.first;
        for (const auto& mount : record.mounts)
            if (mount.first == folder && isRecordPathBelow(folder, root) && sameDevice(mount.second, device))
                return true;
    }
    return false;
}

}  // namespace Platform
