#include "platform/WorkFile.h"

#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/MountInfo.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/StorageBackend.h"
#include "platform/StoppableCall.h"
#include "platform/WorkFileRecord.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Platform {

namespace {

// Work files are sized in steps: a file system whose free space is cut by its own metadata
// (folders' index blocks, extent trees) then fits as much as it can.
constexpr u64 kStep = 64ull << 20;
// A step that was halved to fit doubles again after this many steps that fit.
constexpr int kFitsToGrow = 4;

// A block-map request that fails for any reason but a device error means the file system
// cannot give the map (FUSE file systems answer with all kinds of codes, ENOENT among them).
bool mapUnavailable(int err)
{
    return err != EIO && err != ENOMEM;
}

std::string withoutSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    char buffer[PATH_MAX];
    if (::realpath(folder.c_str(), buffer))
        return buffer;
    return folder;
}

// Whether the open file lies on the volume at device, as mounted at folder: the folder's mount
// (the last one made there) is the device's, and the file is on that mount. A folder whose
// volume went away may show the file system below it, where nothing may be discarded.
bool onMount(const std::string& folder, const std::string& device, int fd)
{
    struct stat dev {};
    const bool block = ::stat(device.c_str(), &dev) == 0 && S_ISBLK(dev.st_mode);
    const std::string want = withoutSlash(folder);
    const MountEntry* found = nullptr;
    const std::vector<MountEntry> mounts = readMountInfo();
    for (const MountEntry& m : mounts)
        if (m.folder == want)
            found = &m;
    if (!found)
        return false;
    const bool sameDevice = block && found->major == ::major(dev.st_rdev) && found->minor == ::minor(dev.st_rdev);
    const bool sameSource = !found->source.empty() && withoutSlash(found->source) == withoutSlash(device);
    if (!sameDevice && !sameSource)
        return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && ::major(st.st_dev) == found->major && ::minor(st.st_dev) == found->minor;
}

// The block map through FIEMAP. False with errno when the file system does not answer it.
bool fiemapExtents(int fd, std::vector<FileExtent>& out)
{
    constexpr u32 kBatch = 256;
    std::vector<u8> buffer(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
    u64 start = 0;
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), 0);
        auto* map = reinterpret_cast<fiemap*>(buffer.data());
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kBatch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
            return false;
        if (map->fm_mapped_extents == 0)
            return true;
        bool last = false;
        for (u32 i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            FileExtent x;
            x.logical = e.fe_logical;
            x.physical = e.fe_physical;
            x.length = e.fe_length;
            // Unwritten extents (fallocate's) have their fixed place: they are mapped.
            const u32 unfixed = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                                FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_NOT_ALIGNED |
                                FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;
            x.mapped = (e.fe_flags & unfixed) == 0;
            out.push_back(x);
            start = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST)
                last = true;
        }
        if (last)
            return true;
    }
}

// The block map through FIBMAP, one file-system block at a time; block 0 is a hole.
bool fibmapExtents(int fd, u64 fileSize, std::vector<FileExtent>& out)
{
    int blockSize = 0;
    if (::ioctl(fd, FIGETBSZ, &blockSize) != 0 || blockSize <= 0)
        return false;
    const u64 bs = static_cast<u64>(blockSize);
    const u64 blocks = (fileSize + bs - 1) / bs;
    for (u64 i = 0; i < blocks; ++i) {
        if (i > 0x7FFFFFFF) {
            errno = EFBIG;
            return false;
        }
        int block = static_cast<int>(i);
        if (::ioctl(fd, FIBMAP, &block) != 0)
            return false;
        const bool mapped = block != 0;
        const u64 physical = mapped ? static_cast<u64>(static_cast<u32>(block)) * bs : 0;
        if (!out.empty()) {
            FileExtent& prev = out.back();
            if (prev.mapped == mapped && (!mapped || prev.physical + prev.length == physical)) {
                prev.length += bs;
                continue;
            }
        }
        out.push_back({i * bs, physical, bs, mapped});
    }
    return true;
}

// The file's map: every byte up to size at a fixed place, neighbouring pieces joined. False
// with the last OS error (ERROR_NOT_SUPPORTED where the file system gives no such map).
bool completeMap(int fd, u64 size, bool fibmapToo, std::vector<FileExtent>& out)
{
    std::vector<FileExtent> map;
    bool ok = fiemapExtents(fd, map);
    if (!ok && mapUnavailable(errno) && fibmapToo) {
        map.clear();
        ok = fibmapExtents(fd, size, map);
    }
    if (!ok) {
        if (mapUnavailable(errno))
            setLastError(ERROR_NOT_SUPPORTED);
        else
            setLastErrorFromErrno();
        return false;
    }
    out.clear();
    u64 covered = 0;
    for (const FileExtent& e : map) {
        if (!e.mapped || e.logical != covered) {
            setLastError(ERROR_NOT_SUPPORTED);
            return false;
        }
        covered += e.length;
        appendExtent(out, e);
    }
    if (covered < size || size == 0) {
        setLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    return true;
}

// A work file on a mounted volume, reached through the mount.
class MountedWorkFile : public WorkFile {
public:
    static std::unique_ptr<WorkFile> make(const WorkFilePlace& place, u64 size, u64 keepFree);
    static std::unique_ptr<WorkFile> makeWritten(const WorkFilePlace& place, const std::string& name,
                                                 const std::vector<u8>& data);
    ~MountedWorkFile() override
    {
        close();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool onVolume() const override
    {
        struct stat open {}, named {};
        if (m_fd >= 0 && ::fstat(m_fd, &open) == 0 && ::lstat(m_path.c_str(), &named) == 0 &&
            open.st_dev == named.st_dev && open.st_ino == named.st_ino && onMount(m_folder, m_device, m_fd))
            return true;
        setLastError(ERROR_DEV_NOT_EXIST);
        return false;
    }

    // The stop that a deletion hears (see WorkFile::create); none: the file is deleted here.
    void setStop(const std::function<bool()>& stop) { m_stop = stop; }

protected:
    bool remove() override
    {
        if (m_fd < 0)
            return true;
        if (!m_stop) {
            if (!unlinkOnVolume(m_fd, m_path, m_folder, m_device))
                return false;
            ::close(m_fd);
            m_fd = -1;
            return true;
        }
        // On a thread of its own: a frozen file system holds the unlink until the thaw. Where
        // the stop ends the wait, that thread deletes the file and removes its record then.
        const int fd = m_fd;
        const std::shared_ptr<WorkFileRecord> record(std::move(m_record));
        const std::string path = m_path, folder = m_folder, device = m_device;
        bool removed = false;
        const bool answered = runHearingStop<bool>(
            [fd, path, folder, device] { return unlinkOnVolume(fd, path, folder, device); },
            [fd, path, record](bool& done) {
                ::close(fd);
                if (!done)
                    record->keep();
                LOG_NOTICE << "The held deletion of the work file " << path << " has ended: "
                           << (done ? "deleted" : "left for a later sweep");
            },
            m_stop, removed);
        m_stop = nullptr;
        if (!answered) {
            m_fd = -1;
            LOG_WARNING << "The deletion of the work file " << path << " does not come back; it goes on on its own";
            return false;
        }
        const i32 error = lastError();
        if (!removed) {
            if (record)
                record->keep();
            setLastError(error);
            return false;
        }
        ::close(m_fd);
        m_fd = -1;
        return true;
    }

private:
    // Deletes the file open at fd by its path, while the folder still holds the volume; false
    // with the last OS error.
    static bool unlinkOnVolume(int fd, const std::string& path, const std::string& folder, const std::string& device)
    {
        struct stat open {}, named {};
        if (!(::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
              open.st_ino == named.st_ino && onMount(folder, device, fd))) {
            LOG_ERROR << device << " is no longer mounted at " << folder << "; " << path << " is left for later";
            setLastError(ERROR_DEV_NOT_EXIST);
            return false;
        }
        if (::unlink(path.c_str()) != 0) {
            setLastErrorFromErrno();
            return false;
        }
        return true;
    }

    MountedWorkFile(std::string path, std::unique_ptr<WorkFileRecord> record, int fd, const WorkFilePlace& place)
        : WorkFile(std::move(path), place.device, std::move(record)), m_fd(fd), m_folder(place.folder)
    {
    }
    // Creates the file under the first free name from the list; the record names each name
    // before it is tried.
    static std::unique_ptr<MountedWorkFile> open(const WorkFilePlace& place, const std::vector<std::string>& names);
    // Gives up on a file that could not be made: removed, with the error kept.
    static std::unique_ptr<WorkFile> drop(std::unique_ptr<MountedWorkFile> file, i32 error)
    {
        file->remove();
        file->m_closed = true;
        file.reset();
        setLastError(error);
        return nullptr;
    }

    int m_fd;
    std::string m_folder;
    std::function<bool()> m_stop;
};

std::unique_ptr<MountedWorkFile> MountedWorkFile::open(const WorkFilePlace& place,
                                                       const std::vector<std::string>& names)
{
    std::unique_ptr<WorkFileRecord> record =
        WorkFileRecord::begin(place.device, place.folder, place.fileSystem, names.empty() ? std::string() : names[0]);
    if (!record)
        return nullptr;
    for (const std::string& name : names) {
        // The first name went with the record's first write.
        if (name != names[0] && !record->setFile(name))
            return nullptr;
        const std::string path = place.folder + name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            LOG_INFO << path << " exists and is no work file of this run; it is left alone";
            continue;
        }
        // An entry of that name the file system cannot read (one whose file record never
        // reached the disk) is stepped over: the next name is as good.
        if (fd < 0 && errno == EIO) {
            LOG_WARNING << path << " cannot be read (input/output error); the next name is tried";
            continue;
        }
        if (fd < 0) {
            setLastErrorFromErrno();
            return nullptr;
        }
        struct stat st {};
        ::fstat(fd, &st);
        // A file its record cannot name by its inode is not used: the record says why.
        if (!record->setInode(st.st_ino, workFileBirth(fd))) {
            const i32 error = lastError();
            ::unlink(path.c_str());
            ::close(fd);
            setLastError(error);
            return nullptr;
        }
        std::unique_ptr<MountedWorkFile> file(new MountedWorkFile(path, std::move(record), fd, place));
        if (!onMount(place.folder, place.device, fd)) {
            // The folder does not hold the volume (it went away): nothing here is the volume's.
            LOG_ERROR << place.device << " is not mounted at " << place.folder;
            ::unlink(path.c_str());
            ::close(file->m_fd);
            file->m_fd = -1;
            file->m_closed = true;
            setLastError(ERROR_DEV_NOT_EXIST);
            return nullptr;
        }
        return file;
    }
    setLastError(ERROR_FILE_EXISTS);
    return nullptr;
}

std::unique_ptr<WorkFile> MountedWorkFile::make(const WorkFilePlace& place, u64 size, u64 keepFree)
{
    std::vector<std::string> names;
    for (int n = 0; n < kWorkFileNames; ++n)
        names.push_back(workFileName(n));
    std::unique_ptr<MountedWorkFile> file = open(place, names);
    if (!file)
        return nullptr;
    struct statvfs vs {};
    if (::fstatvfs(file->m_fd, &vs) != 0)
        return drop(std::move(file), errorFromErrno(errno));
    const u64 available = static_cast<u64>(vs.f_bavail) * vs.f_frsize;
    u64 target = std::min(size, available > keepFree ? available - keepFree : 0);
    target -= target % std::max<u64>(vs.f_frsize, 512);
    if (target == 0)
        return drop(std::move(file), ERROR_DISK_FULL);
    // A step that does not fit is tried again at half its size, down to one block, and doubles
    // again after kFitsToGrow steps that fit: free space in small pieces is used as far as it goes.
    const u64 block = std::max<u64>(vs.f_frsize, 512);
    u64 allocated = 0, step = kStep;
    int fits = 0;
    while (allocated < target) {
        const u64 next = std::min(target, allocated + step);
        if (::fallocate(file->m_fd, 0, 0, static_cast<off_t>(next)) == 0) {
            allocated = next;
            if (++fits >= kFitsToGrow && step < kStep) {
                step *= 2;
                fits = 0;
            }
            continue;
        }
        const int err = errno;
        if (err == EOPNOTSUPP || err == ENOSYS)
            return drop(std::move(file), ERROR_NOT_SUPPORTED);
        if (err == EINTR)
            continue;
        if (err != ENOSPC)
            return drop(std::move(file), errorFromErrno(err));
        if (step <= block)
            break;
        step = std::max(block, step / 2 / block * block);
        fits = 0;
    }
    if (allocated == 0)
        return drop(std::move(file), ERROR_DISK_FULL);
    file->m_size = allocated;
    if (!completeMap(file->m_fd, allocated, false, file->m_extents))
        return drop(std::move(file), lastError());
    LOG_INFO << "Work file " << file->m_path << ": " << allocated << " bytes allocated in " << file->m_extents.size()
             << " extents, nothing written";
    return file;
}

std::unique_ptr<WorkFile> MountedWorkFile::makeWritten(const WorkFilePlace& place, const std::string& name,
                                                       const std::vector<u8>& data)
{
    // A file of the user's may carry the name: the work files' names follow it.
    std::vector<std::string> names{name};
    for (int n = 0; n < kWorkFileNames; ++n)
        names.push_back(workFileName(n));
    std::unique_ptr<MountedWorkFile> file = open(place, names);
    if (!file)
        return nullptr;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(file->m_fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return drop(std::move(file), n < 0 ? errorFromErrno(errno) : ERROR_DISK_FULL);
        done += static_cast<size_t>(n);
    }
    // Down to the volume's blocks: FUSE file systems write to their device through its cache.
    if (::fsync(file->m_fd) != 0)
        return drop(std::move(file), errorFromErrno(errno));
    ::syncfs(file->m_fd);
    file->m_size = data.size();
    if (!completeMap(file->m_fd, data.size(), true, file->m_extents))
        return drop(std::move(file), lastError());
    return file;
}

}  // namespace

std::string workFileName(int number)
{
    return "trovik." + std::to_string(number) + ".bin";
}

void appendExtent(std::vector<FileExtent>& map, const FileExtent& piece)
{
    if (!map.empty() && map.back().physical + map.back().length == piece.physical)
        map.back().length += piece.length;
    else
        map.push_back(piece);
}

WorkFileVolumeLock::WorkFileVolumeLock(const std::string& device, const std::function<bool()>& stop)
{
    const std::string folder = runtimeFolder();
    ::mkdir(folder.c_str(), 0755);
    std::string name = device;
    std::replace(name.begin(), name.end(), '/', '_');
    m_path = folder + "/workfile" + name + ".lock";
    // Not through a link, and a FIFO or folder in its place is refused without waiting.
    m_fd = openRegularFile(m_path, O_RDWR | O_CREAT, 0600);
    if (m_fd >= 0) {
        const auto hear = [&] { return m_stopped = stop && stop(); };
        m_held = lockExclusiveHearingStop(m_fd, hear, "Waiting for another work file of " + device);
    }
    if (m_held)
        return;
    m_error = lastError();
    // The thread's own stop ends the wait as the given one does.
    if (m_error == ERROR_OPERATION_ABORTED)
        m_stopped = true;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_stopped)
        LOG_ERROR << "The work-file lock " << m_path << " of " << device << " could not be taken (error " << m_error
                  << "); nothing is done on the volume without it";
    setLastError(m_error);
}

WorkFileVolumeLock::~WorkFileVolumeLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

WorkFile::WorkFile(std::string path, std::string device, std::unique_ptr<WorkFileRecord> record)
    : m_path(std::move(path)), m_device(std::move(device)), m_record(std::move(record))
{
}

bool sameBlockDevice(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode) &&
           sa.st_rdev == sb.st_rdev;
}

WorkFile::~WorkFile() = default;

bool WorkFile::close()
{
    if (m_closed)
        return true;
    m_closed = true;
    const u64 mark = recordWritesMark();
    const bool removed = remove();
    i32 error = removed ? 0 : lastError();
    if (!removed) {
        const UnwrittenRecord unwritten = unwrittenRecordSince(m_device, mark);
        if (!unwritten.path.empty()) {
            m_unwrittenRecord = unwrittenRecordCause(unwritten);
            error = unwritten.error;
        }
    }
    if (!removed && m_record)
        m_record->keep();
    m_record.reset();
    if (!removed) {
        LOG_ERROR << "Could not delete the work file " << m_path << ": " << error;
        setLastError(error);
    }
    return removed;
}

std::unique_ptr<WorkFile> WorkFile::create(const WorkFilePlace& place, u64 size, u64 keepFree, std::string& detail,
                                           const std::function<bool()>& stop)
{
    detail.clear();
    const u64 mark = recordWritesMark();
    // Through the mount where it answers; NTFS through ntfs-3g does not, and is sized in-process.
    std::unique_ptr<WorkFile> file;
    if (!stop) {
        file = MountedWorkFile::make(place, size, keepFree);
    } else {
        // On a thread of its own, which deletes the file it made where the stop ended the wait.
        if (!runHearingStop<std::unique_ptr<WorkFile>>(
                [place, size, keepFree] { return MountedWorkFile::make(place, size, keepFree); },
                [folder = place.folder](std::unique_ptr<WorkFile>& made) {
                    LOG_NOTICE << "The held creation of a work file on " << folder << " has ended"
                               << (made ? "; the file it made is deleted" : "");
                    made.reset();
                },
                stop, file)) {
            LOG_WARNING << "The creation of a work file on " << place.folder
                        << " does not come back; it goes on on its own and deletes what it makes";
            return nullptr;
        }
        if (file)
            static_cast<MountedWorkFile*>(file.get())->setStop(stop);
    }
    if (!file && lastError() == ERROR_NOT_SUPPORTED && place.fileSystem == "NTFS")
        file = createNtfsWorkFile(place, size, keepFree, detail);
    // A record that could not say what the work was about to do stopped it: that is the cause
    // (a full state folder), whatever the step made of it.
    if (!file && lastError() != ERROR_OPERATION_ABORTED) {
        const UnwrittenRecord unwritten = unwrittenRecordSince(place.device, mark);
        if (!unwritten.path.empty()) {
            detail = unwrittenRecordCause(unwritten);
            LOG_WARNING << "No work file on " << place.folder << ": " << detail;
            setLastError(unwritten.error);
        }
    }
    return file;
}

bool WorkFile::finishLeftovers(const WorkFilePlace& place, std::string& detail)
{
    detail.clear();
    if (place.fileSystem != "NTFS" || !workFileLeftoversWaitFor(place.device))
        return true;
    LOG_INFO << "Work files of ended runs wait on " << place.device << "; the volume is taken to give their space back";
    return finishNtfsLeftovers(place, detail);
}

std::unique_ptr<WorkFile> WorkFile::createWritten(const WorkFilePlace& place, const std::string& name,
                                                  const std::vector<u8>& data)
{
    return MountedWorkFile::makeWritten(place, name, data);
}

}  // namespace Platform
