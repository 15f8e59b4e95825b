#include "platform/linux/NtfsWorkFile.h"

#include "platform/Errors.h"
#include "platform/PlatformLog.h"
#include "platform/VolumeLock.h"
#include "platform/VolumeModel.h"
#include "platform/WorkFileRecord.h"
#include "platform/linux/OpenFiles.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

// libntfs-3g's headers are C and define max/min as macros.
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/bitmap.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/index.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/mft.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace Platform {

namespace {

// The work file is sized in steps: libntfs-3g cannot allocate a few hundred MiB in one call
// once folders' index blocks cut the free space, while steps of this size fit.
constexpr s64 kNtfsStep = 64ll << 20;
// While the file is sized its record is written after every step; the device is flushed at
// most this often, so that a power cut loses the records of a second's steps at most.
constexpr auto kFlushEvery = std::chrono::seconds(1);
// Tests stop a run at a chosen step: this environment variable names the step (0: the file is
// made, before its first cluster) at which the process kills itself.
constexpr const char* kKillAtStepVariable = "VELDRIN_TEST_KILL_SIZING_AT";

i32 ntfsError(int err)
{
    if (err == EBUSY)
        return ERROR_SHARING_VIOLATION;
    if (err == 0 || err == EINVAL || err == EIO)
        return ERROR_UNRECOGNIZED_VOLUME;
    return errorFromErrno(err);
}

// The name in libntfs-3g's UTF-16; empty when it cannot be converted.
std::u16string ntfsText(const std::string& text)
{
    ntfschar* name = nullptr;
    const int length = ntfs_mbstoucs(text.c_str(), &name);
    if (length < 0)
        return std::u16string();
    std::u16string out(reinterpret_cast<const char16_t*>(name), static_cast<size_t>(length));
    std::free(name);
    return out;
}

// Deletes the file of that name in the volume's root; ni is closed in every case.
bool deleteInRoot(ntfs_volume* vol, ntfs_inode* ni, const std::string& name)
{
    std::u16string uname = ntfsText(name);
    ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
    if (!root) {
        const int err = errno;
        ntfs_inode_close(ni);
        setLastError(ntfsError(err));
        return false;
    }
    const std::string path = "/" + name;
    const bool deleted = ntfs_delete(vol, path.c_str(), ni, root, reinterpret_cast<ntfschar*>(uname.data()),
                                     static_cast<u8>(uname.size())) == 0;
    const int err = errno;
    ntfs_inode_close(root);
    if (!deleted) {
        setLastError(ntfsError(err));
        return false;
    }
    return true;
}

// Takes the entry of that name out of the root's index when it names the MFT record mref and
// that record does not open (it never reached the disk): the entry names nothing, and the
// record's slot, when not in use, is given back. False with the last OS error.
bool removeDanglingEntry(ntfs_volume* vol, ntfs_inode* root, const std::string& device, const std::string& name,
                         u64 mref)
{
    std::u16string uname = ntfsText(name);
    std::vector<u8> key(sizeof(FILE_NAME_ATTR) + uname.size() * sizeof(ntfschar), 0);
    auto* fn = reinterpret_cast<FILE_NAME_ATTR*>(key.data());
    fn->parent_directory = MK_LE_MREF(FILE_root, FILE_root);
    fn->file_name_length = static_cast<u8>(uname.size());
    fn->file_name_type = FILE_NAME_POSIX;
    std::memcpy(fn->file_name, uname.data(), uname.size() * sizeof(ntfschar));
    if (ntfs_index_remove(root, nullptr, key.data(), static_cast<int>(key.size())) != 0) {
        const int err = errno;
        LOG_ERROR << "Could not take the entry /" << name << " out of the root of " << device << ": "
                  << std::strerror(err);
        setLastError(ntfsError(err));
        return false;
    }
    std::vector<u8> record(vol->mft_record_size);
    auto* m = reinterpret_cast<MFT_RECORD*>(record.data());
    if (ntfs_mft_record_read(vol, MREF(mref), m) == 0 && !(m->flags & MFT_RECORD_IN_USE) &&
        ntfs_bitmap_clear_bit(vol->mftbmp_na, static_cast<s64>(MREF(mref))) != 0)
        LOG_WARNING << "Could not free MFT record " << MREF(mref) << " of " << device << ": " << std::strerror(errno);
    LOG_NOTICE << "Took the entry /" << name << " out of the root of " << device
               << ": its file record, left by an ended process, never reached the disk";
    return true;
}

// Removes the work file of that name from the root of the open volume when it is the one the
// record names (see removeFile).
bool removeFromRoot(ntfs_volume* vol, const std::string& device, const std::string& name, u64 inode, u64 born)
{
    ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
    if (!root) {
        setLastError(ntfsError(errno));
        return false;
    }
    std::u16string uname = ntfsText(name);
    errno = 0;
    const u64 mref = ntfs_inode_lookup_by_name(root, reinterpret_cast<ntfschar*>(uname.data()),
                                               static_cast<int>(uname.size()));
    if (mref == static_cast<u64>(-1)) {
        const int err = errno;
        ntfs_inode_close(root);
        if (err == ENOENT)
            return true;
        setLastError(ntfsError(err));
        return false;
    }
    const std::string path = "/" + name;
    if (MREF(mref) != inode) {
        ntfs_inode_close(root);
        LOG_WARNING << path << " on " << device << " is not the work file its record names; it is left alone";
        return true;
    }
    ntfs_inode* ni = ntfs_inode_open(vol, mref);
    if (!ni) {
        const bool removed = removeDanglingEntry(vol, root, device, name, mref);
        const i32 error = removed ? 0 : lastError();
        if (ntfs_inode_close(root) != 0 && removed)
            return setLastError(ntfsError(errno)), false;
        if (!removed)
            setLastError(error);
        return removed;
    }
    ntfs_inode_close(root);
    if (static_cast<u64>(sle64_to_cpu(ni->creation_time)) != born || (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY)) {
        LOG_WARNING << path << " on " << device << " is not the work file its record names (made at another time); "
                    << "it is left alone";
        ntfs_inode_close(ni);
        return true;
    }
    if (!deleteInRoot(vol, ni, name))
        return false;
    LOG_NOTICE << "Removed " << path << " from " << device << ", left by an ended process";
    return true;
}

// The files that processes hold open on the volume's mounts (see openFilesOn), joined by ", ".
std::string openFilesOnAll(const std::vector<std::string>& folders, bool writersOnly)
{
    std::string found;
    for (const std::string& folder : folders) {
        const std::string open = openFilesOn(folder, writersOnly);
        if (!open.empty())
            found += (found.empty() ? "" : ", ") + open;
    }
    return found;
}

class InProcessWorkFile : public WorkFile {
public:
    InProcessWorkFile(std::string path, std::unique_ptr<WorkFileRecord> record, std::unique_ptr<VolumeLock> lock,
                      std::string device)
        : WorkFile(std::move(path), std::move(device), std::move(record)), m_lock(std::move(lock))
    {
        struct stat st {};
        if (::stat(m_device.c_str(), &st) == 0)
            m_rdev = st.st_rdev;
    }
    ~InProcessWorkFile() override { close(); }

    // Fills the file from the volume taken; false with the last OS error.
    bool make(u64 size, u64 keepFree);

    bool onVolume() const override
    {
        struct stat st {};
        if (m_vol && ::stat(m_device.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == m_rdev)
            return true;
        setLastError(ERROR_DEV_NOT_EXIST);
        return false;
    }

protected:
    bool remove() override
    {
        bool ok = true;
        i32 error = 0;
        if (m_attr) {
            ntfs_attr_close(m_attr);
            m_attr = nullptr;
        }
        if (m_inode) {
            ok = deleteInRoot(m_vol, m_inode, m_name);
            m_inode = nullptr;
            if (!ok) {
                error = lastError();
                LOG_ERROR << "Could not delete " << m_name << " from " << m_device << ": " << error;
            }
        }
        if (m_vol) {
            if (ntfs_umount(m_vol, FALSE) != 0 && ok) {
                ok = false;
                error = ntfsError(errno);
            }
            m_vol = nullptr;
        }
        // Mounted back where and as it was, even when the file could not be deleted.
        if (m_lock && !m_lock->mountAgain() && ok) {
            ok = false;
            error = m_lock->error();
            LOG_ERROR << "Could not mount " << m_device << " back: " << error;
        }
        m_lock.reset();
        if (!ok)
            setLastError(error);
        return ok;
    }

private:
    std::unique_ptr<VolumeLock> m_lock;
    dev_t m_rdev = 0;
    ntfs_volume* m_vol = nullptr;
    ntfs_inode* m_inode = nullptr;
    ntfs_attr* m_attr = nullptr;
    std::string m_name;
};

bool InProcessWorkFile::make(u64 size, u64 keepFree)
{
    errno = 0;
    m_vol = ntfs_mount(m_device.c_str(), NTFS_MNT_EXCLUSIVE);
    if (!m_vol) {
        const int err = errno;
        LOG_ERROR << "Could not open the NTFS volume " << m_device << ": " << std::strerror(err == 0 ? EIO : err);
        setLastError(ntfsError(err));
        return false;
    }
    // libntfs-3g has just read the volume as NTFS: it is mounted back as that without a probe.
    m_lock->setFileSystem("ntfs");
    if (ntfs_volume_get_free_space(m_vol) != 0) {
        setLastError(ntfsError(errno));
        return false;
    }
    const u64 cluster = m_vol->cluster_size;
    const u64 available = static_cast<u64>(std::max<s64>(m_vol->free_clusters, 0)) * cluster;
    u64 target = std::min(size, available > keepFree ? available - keepFree : 0);
    target -= target % cluster;
    if (target == 0) {
        setLastError(ERROR_DISK_FULL);
        return false;
    }
    ntfs_inode* root = ntfs_inode_open(m_vol, FILE_root);
    if (!root) {
        setLastError(ntfsError(errno));
        return false;
    }
    for (int n = 0; n < kWorkFileNames && !m_inode; ++n) {
        const std::string name = workFileName(n);
        if (!m_record->setFile(name))
            break;
        std::u16string uname = ntfsText(name);
        m_inode = ntfs_create(root, const_cpu_to_le32(0), reinterpret_cast<ntfschar*>(uname.data()),
                              static_cast<u8>(uname.size()), S_IFREG);
        if (m_inode) {
            m_name = name;
            m_path = m_path + name;
        } else if (errno == EEXIST) {
            LOG_INFO << name << " exists on " << m_device << " and is no work file of this run; it is left alone";
        } else {
            break;
        }
    }
    const int createError = errno;
    // The root's index (closing the root writes it) and the new file's record go to the device
    // before anything else: libntfs-3g writes the index entry at once and the record only when
    // it is synced, and a kill between the two leaves an entry that no longer opens.
    const bool rootWritten = ntfs_inode_close(root) == 0;
    if (!m_inode) {
        setLastError(createError == EEXIST ? ERROR_FILE_EXISTS : ntfsError(createError));
        return false;
    }
    if (!rootWritten || ntfs_inode_sync(m_inode) != 0 || ntfs_device_sync(m_vol->dev) != 0) {
        setLastError(ntfsError(errno));
        return false;
    }
    m_record->setInode(m_inode->mft_no, static_cast<u64>(sle64_to_cpu(m_inode->creation_time)));
    m_attr = ntfs_attr_open(m_inode, AT_DATA, AT_UNNAMED, 0);
    if (!m_attr) {
        setLastError(ntfsError(errno));
        return false;
    }
    const char* killAt = std::getenv(kKillAtStepVariable);
    // Clusters allocated step by step, initialized size left at 0: nothing is written into them.
    // After each step the file's record (its run list and size) goes to the device, so that the
    // clusters the step marked in use belong to the file whenever the run is killed: a kill
    // leaves a whole file of the size reached, which the next sweep removes.
    s64 reached = 0;
    auto flushed = std::chrono::steady_clock::now();
    for (long step = 0; static_cast<u64>(reached) < target; ++step) {
        if (killAt && *killAt && std::strtol(killAt, nullptr, 10) == step)
            ::raise(SIGKILL);
        const s64 next = std::min<s64>(static_cast<s64>(target), reached + kNtfsStep);
        if (ntfs_attr_truncate_solid(m_attr, next) != 0) {
            if (errno == ENOSPC)
                break;
            setLastError(ntfsError(errno));
            return false;
        }
        reached = next;
        if (ntfs_inode_sync(m_inode) != 0) {
            setLastError(ntfsError(errno));
            return false;
        }
        if (std::chrono::steady_clock::now() - flushed >= kFlushEvery) {
            if (ntfs_device_sync(m_vol->dev) != 0) {
                setLastError(ntfsError(errno));
                return false;
            }
            flushed = std::chrono::steady_clock::now();
        }
    }
    if (reached == 0) {
        setLastError(ERROR_DISK_FULL);
        return false;
    }
    m_size = static_cast<u64>(reached);
    if (ntfs_inode_sync(m_inode) != 0 || ntfs_device_sync(m_vol->dev) != 0) {
        setLastError(ntfsError(errno));
        return false;
    }
    if (ntfs_attr_map_whole_runlist(m_attr) != 0) {
        setLastError(ntfsError(errno));
        return false;
    }
    u64 covered = 0;
    for (const runlist_element* rl = m_attr->rl; rl && rl->length; ++rl) {
        if (rl->lcn < 0) {
            // A hole, or a run the list does not place: no range of this file may be guessed.
            if (static_cast<u64>(rl->vcn) * cluster >= m_size)
                break;
            LOG_ERROR << "The work file on " << m_device << " has a run without clusters at cluster " << rl->vcn;
            setLastError(ERROR_NOT_SUPPORTED);
            return false;
        }
        FileExtent e;
        e.logical = static_cast<u64>(rl->vcn) * cluster;
        e.physical = static_cast<u64>(rl->lcn) * cluster;
        e.length = static_cast<u64>(rl->length) * cluster;
        covered += e.length;
        appendExtent(m_extents, e);
    }
    if (covered < m_size) {
        setLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    LOG_INFO << "Work file " << m_name << " on " << m_device << ": " << m_size << " bytes allocated in "
             << m_extents.size() << " runs, nothing written";
    return true;
}

}  // namespace

namespace NtfsWorkFile {

std::unique_ptr<WorkFile> create(const WorkFilePlace& place, u64 size, u64 keepFree, std::string& detail)
{
    // Only a volume whose files nobody writes is taken: a writer's data must not be cut off by
    // the unmount.
    const std::vector<std::string> folders = VolumeLock::mountPointsOf(place.device);
    detail = openFilesOnAll(folders, true);
    if (!detail.empty()) {
        LOG_WARNING << place.device << " is not taken for its work file: files on it are open for writing: " << detail;
        setLastError(ERROR_SHARING_VIOLATION);
        return nullptr;
    }
    auto lock = std::make_unique<VolumeLock>();
    lock->setPlaceholders(true);
    // The mounts are recorded before they are undone, in the record's first write, with what
    // gives them back as they were: a run killed while the volume is away leaves a record from
    // which the next sweep mounts it back exactly as the run itself would have.
    std::unique_ptr<WorkFileRecord> record;
    if (lock->open(place.device)) {
        const VolumeLock::Taking taking = lock->plannedTake();
        record = WorkFileRecord::begin(place.device, place.folder, place.fileSystem, std::string(), taking.mounts,
                                       taking.daemon, taking.daemonFolder);
        if (!record) {
            const i32 error = lastError();
            lock.reset();
            setLastError(error);
            return nullptr;
        }
    }
    if (!record || !lock->lock()) {
        // What holds it is named (or why the host's mounts are out of reach): the volume is
        // skipped for that, not the run failed.
        const i32 error = lock->holders().empty() ? lock->error() : ERROR_SHARING_VIOLATION;
        detail = lock->holders();
        if (detail.empty())
            detail = openFilesOnAll(VolumeLock::mountPointsOf(place.device), false);
        if (detail.empty())
            detail = "it could not be taken out of its mounts";
        LOG_WARNING << place.device << " could not be taken for its work file: " << error << ", " << detail;
        lock->close();
        lock->mountAgain();
        setLastError(error == 0 ? ERROR_SHARING_VIOLATION : error);
        return nullptr;
    }
    // The handle's claim goes: libntfs-3g opens the device exclusively itself.
    lock->close();
    LOG_INFO << "Took " << place.device << " out of its mounts to size a work file in-process";
    auto file = std::make_unique<InProcessWorkFile>(place.folder, std::move(record), std::move(lock), place.device);
    if (!file->make(size, keepFree)) {
        const i32 error = lastError();
        file->close();
        setLastError(error);
        return nullptr;
    }
    return file;
}

bool removeFile(const std::string& device, const std::string& name, u64 inode, u64 born)
{
    errno = 0;
    ntfs_volume* vol = ntfs_mount(device.c_str(), NTFS_MNT_EXCLUSIVE);
    if (!vol) {
        setLastError(ntfsError(errno));
        return false;
    }
    const bool ok = removeFromRoot(vol, device, name, inode, born);
    const i32 error = ok ? 0 : lastError();
    if (ntfs_umount(vol, FALSE) != 0 && ok)
        return setLastError(ntfsError(errno)), false;
    if (!ok)
        setLastError(error);
    return ok;
}

}  // namespace NtfsWorkFile

}  // namespace Platform
