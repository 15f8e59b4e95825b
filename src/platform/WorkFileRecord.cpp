#include "platform/WorkFileRecord.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/RecordLines.h"
#include "platform/StorageBackend.h"
#include "platform/StorageRecords.h"
#include "platform/VolumeLock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr const char* kSuffix = ".record";

std::string bootId()
{
    return firstLineOf("/proc/sys/kernel/random/boot_id");
}

// A process's start in clock ticks after boot (field 22 of its stat line); empty when the
// process does not exist.
std::string processStart(long pid)
{
    const std::string line = firstLineOf("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::string();
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // After the command come the state (field 3) and the fields that follow it.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field))
            return std::string();
    return field;
}

// The records that live work files of this process hold.
std::mutex& activeRecordsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::set<std::string>& activeRecords()
{
    static std::set<std::string> paths;
    return paths;
}

bool recordActive(const std::string& path)
{
    std::lock_guard<std::mutex> lock(activeRecordsMutex());
    return activeRecords().count(path) != 0;
}

// A work file's name as recorded: one name in the mount folder, never a path out of it.
bool isWorkFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The record's fields. A line a kill, a full disk or damage left unreadable is logged and
// skipped; a record without its owner's process id names nothing that can be undone.
bool parseRecord(const std::string& path, WorkFileRecord::Fields& f)
{
    auto accept = [](const RecordLine& line) {
        const std::string& k = line.kind;
        if (k == "volume" || k == "filesystem" || k == "boot")
            return line.rest.find('/') == std::string::npos;
        if (k == "device" || k == "folder")
            return isRecordPath(line.rest);
        if (k == "file")
            return isWorkFileName(line.rest);
        if (k == "inode" || k == "pid" || k == "start")
            return isRecordNumber(line.rest);
        if (k == "mount")
            return !line.words.empty() && (line.words[0] == "ro" || line.words[0] == "rw") &&
                   isRecordPath(afterFirstWord(line.rest));
        return false;
    };
    for (const RecordLine& line : readRecordLines(path, accept)) {
        const std::string& k = line.kind;
        if (k == "volume")
            f.volume = line.rest;
        else if (k == "device")
            f.device = line.rest;
        else if (k == "folder")
            f.folder = line.rest;
        else if (k == "filesystem")
            f.fileSystem = line.rest;
        else if (k == "file")
            f.file = line.rest;
        else if (k == "inode")
            f.inode = std::strtoull(line.rest.c_str(), nullptr, 10);
        else if (k == "pid")
            f.pid = std::strtol(line.rest.c_str(), nullptr, 10);
        else if (k == "start")
            f.start = line.rest;
        else if (k == "boot")
            f.boot = line.rest;
        else if (k == "mount")
            f.mounts.push_back({afterFirstWord(line.rest), line.words[0] == "ro"});
    }
    return f.pid > 0;
}

// Whether the process that wrote a record still runs it: the same boot, a process of that id
// that started when the record says, and (for this process) a live work file that holds it.
bool ownerRuns(const std::string& path, const WorkFileRecord::Fields& f)
{
    if (f.boot != bootId() || processStart(f.pid) != f.start)
        return false;
    if (f.pid == static_cast<long>(::getpid()))
        return recordActive(path);
    return true;
}

// The device node that holds the recorded volume now: the recorded node while it still holds
// it, else the machine's volume of that stable name; empty when none does.
std::string currentDevice(const WorkFileRecord::Fields& f)
{
    std::string name;
    if (f.volume.empty() || (getVolumeName(f.device, name) && name == f.volume))
        return f.device;
    for (const StorageRecord& r : listStorageRecords()) {
        if (r.storageClass != StorageClass::volume || r.deviceObjectName.empty())
            continue;
        if (getVolumeName(r.deviceObjectName, name) && name == f.volume)
            return r.deviceObjectName;
    }
    return std::string();
}

std::string joined(const std::string& folder, const std::string& name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Removes the work file a record names from the volume at device, mounted or not. False when
// it cannot be reached now.
bool removeFile(const WorkFileRecord::Fields& f, const std::string& device)
{
    if (f.file.empty())
        return true;
    // The name is recorded before the file is made, the file's identity once it exists. A
    // record without it was left before a file of the run had that name: a file there now may
    // be a user's (the run found the name taken and was stopped before it went on to the
    // next), so it is left alone. At worst an empty work file stays behind, which no later run
    // mistakes for its own.
    if (f.inode == 0) {
        LOG_NOTICE << f.file << " on " << device << " was named by the ended process " << f.pid
                   << " before it made a file of that name; whatever has the name now is left alone";
        return true;
    }
    const std::vector<std::string> folders = VolumeLock::mountPointsOf(device);
    if (folders.empty()) {
        // A volume taken out of its mounts for the work (NTFS) is reached in this process.
        if (f.fileSystem != "NTFS")
            return false;
        return removeNtfsFile(device, f.file, f.inode);
    }
    const std::string path = joined(folders.front(), f.file);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISREG(st.st_mode) || (f.inode != 0 && st.st_ino != f.inode)) {
        LOG_WARNING << path << " is not the work file its record names; it is left alone";
        return true;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG_WARNING << "Could not remove the left-over work file " << path << ": errno " << errno;
        return false;
    }
    LOG_NOTICE << "Removed " << path << ", left by the ended process " << f.pid;
    return true;
}

// Mounts the volume back at the folders it was taken out of and is not mounted at now.
void mountBack(const WorkFileRecord::Fields& f, const std::string& device)
{
    const std::vector<std::string> now = VolumeLock::mountPointsOf(device);
    for (const RecordedMount& m : f.mounts) {
        // The read-only placeholder the ended process left over the folder goes first.
        VolumeLock::removeLeftPlaceholder(m.folder);
        if (std::find(now.begin(), now.end(), m.folder) != now.end() || isMountPoint(m.folder))
            continue;
        if (storageBackend()->mountVolume(device, m.folder, m.readOnly))
            LOG_NOTICE << "Mounted " << device << " back at " << m.folder << ", left unmounted by the ended process "
                       << f.pid;
        else
            LOG_WARNING << "Could not mount " << device << " back at " << m.folder << ": " << lastError();
    }
}

}  // namespace

std::string workFileRecordFolder()
{
    return stateFolder() + "/workfiles";
}

WorkFileRecord::WorkFileRecord(std::string path) : m_path(std::move(path))
{
    std::lock_guard<std::mutex> lock(activeRecordsMutex());
    activeRecords().insert(m_path);
}

WorkFileRecord::~WorkFileRecord()
{
    {
        std::lock_guard<std::mutex> lock(activeRecordsMutex());
        activeRecords().erase(m_path);
    }
    if (!m_keep)
        ::unlink(m_path.c_str());
}

std::unique_ptr<WorkFileRecord> WorkFileRecord::begin(const std::string& device, const std::string& folder,
                                                      const std::string& fileSystem, const std::string& file,
                                                      const std::vector<RecordedMount>& mounts)
{
    static std::atomic<unsigned> counter{0};
    const std::string store = workFileRecordFolder();
    ::mkdir(stateFolder().c_str(), 0755);
    if (::mkdir(store.c_str(), 0700) != 0 && errno != EEXIST) {
        setLastErrorFromErrno();
        return nullptr;
    }
    const long pid = static_cast<long>(::getpid());
    std::unique_ptr<WorkFileRecord> record(
        new WorkFileRecord(store + "/" + std::to_string(pid) + "-" + std::to_string(counter++) + kSuffix));
    Fields& f = record->m_fields;
    getVolumeName(device, f.volume);
    f.device = device;
    f.folder = folder;
    f.fileSystem = fileSystem;
    f.pid = pid;
    f.start = processStart(pid);
    f.boot = bootId();
    f.file = file;
    f.mounts = mounts;
    if (!record->save())
        return nullptr;
    return record;
}

bool WorkFileRecord::setFile(const std::string& name)
{
    m_fields.file = name;
    m_fields.inode = 0;
    return save();
}

bool WorkFileRecord::setInode(u64 inode)
{
    m_fields.inode = inode;
    return save();
}

bool WorkFileRecord::save()
{
    std::ostringstream text;
    const Fields& f = m_fields;
    text << "volume " << f.volume << "\ndevice " << f.device << "\nfolder " << f.folder << "\nfilesystem "
         << f.fileSystem << "\npid " << f.pid << "\nstart " << f.start << "\nboot " << f.boot << "\n";
    if (!f.file.empty())
        text << "file " << f.file << "\n";
    if (f.inode != 0)
        text << "inode " << f.inode << "\n";
    for (const RecordedMount& m : f.mounts)
        text << "mount " << (m.readOnly ? "ro " : "rw ") << m.folder << "\n";
    // Replaced whole, so that a kill never leaves half a record.
    return writeFileAtomically(m_path, text.str(), 0600);
}

int removeWorkFileLeftovers(const std::string& device)
{
    const std::string store = workFileRecordFolder();
    DIR* dir = ::opendir(store.c_str());
    if (!dir)
        return 0;
    // Held while records are swept, so that two sweeps do not take the same leftover.
    FileLock lock(store + "/.lock", FileLock::Exclusive);
    std::vector<std::string> records;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > std::string(kSuffix).size() && name.rfind(kSuffix) == name.size() - std::string(kSuffix).size())
            records.push_back(store + "/" + name);
    }
    ::closedir(dir);
    std::string wantedName;
    if (!device.empty())
        getVolumeName(device, wantedName);
    int removed = 0;
    for (const std::string& path : records) {
        WorkFileRecord::Fields f;
        if (!parseRecord(path, f)) {
            // A record cut short before its first save names nothing.
            ::unlink(path.c_str());
            continue;
        }
        if (ownerRuns(path, f))
            continue;
        if (!device.empty() && f.device != device && (wantedName.empty() || f.volume != wantedName))
            continue;
        const std::string node = currentDevice(f);
        if (node.empty()) {
            LOG_INFO << "The volume of the left-over work file " << f.file << " (" << f.volume
                     << ") is not here; its record is kept";
            continue;
        }
        if (!removeFile(f, node))
            continue;
        mountBack(f, node);
        ::unlink(path.c_str());
        if (!f.file.empty() && f.inode != 0)
            ++removed;
    }
    return removed;
}

}  // namespace Platform
