/*
 * Reads and writes one file system object as a sequence of stream records in the Windows backup
 * layout, and maps each record onto Linux. The file's bytes are one record, user.* extended
 * attributes are alternate streams, and ntfs-3g's system.ntfs_* attributes carry extended
 * attributes, security, creation time and reparse data. BackupFind lists a folder and BackupFile
 * opens one object; both produce Windows-style find data, times and attribute words. BackupContext
 * runs one transfer on an open BackupFile. Reading uses ReadState, which collects every record
 * except the file data on the first call and then hands out bytes across calls. Writing uses
 * WriteState, which parses incoming bytes as head, name and data and applies each record once it
 * is complete. A context does only one direction until it is aborted, and it stays bound to the
 * BackupFile it started with.
 */
#include "platform/BackupStream.h"

#include "platform/Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Platform {

namespace {

// Names under which ntfs-3g exposes NTFS metadata. If kNtfsAttrib can be read as exactly four
// bytes, the code treats the object as lying on an ntfs-3g volume.
const char* const kNtfsAttrib = "system.ntfs_attrib";
const char* const kNtfsCrtime = "system.ntfs_crtime";
const char* const kNtfsAcl = "system.ntfs_acl";
const char* const kNtfsEa = "system.ntfs_ea";
const char* const kNtfsReparse = "system.ntfs_reparse_data";
// An alternate stream ":name:$DATA" is kept as the extended attribute "user.name", and the
// attribute is turned back into a stream the same way.
const char* const kUserPrefix = "user.";
const char* const kDataSuffix = ":$DATA";

// 1601-01-01 to 1970-01-01 in 100-nanosecond units.
constexpr u64 kUnixEpochFileTime = 116444736000000000ull;
// Basic stats plus birth time. A file system that keeps no birth time leaves STATX_BTIME out of
// stx_mask, and callers check for that before using stx_btime.
constexpr u32 kStatxMask = STATX_BASIC_STATS | STATX_BTIME;
// An alternate stream record is named ":" + name + ":$DATA"; NTFS names have at most 255
// UTF-16 units.
constexpr u32 kMaximumStreamNameSize = 2 * (1 + 255 + 6);

// Little-endian stores and loads, matching the record layout whatever the machine's byte order.
void putU16(u8* p, u16 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void putU32(u8* p, u32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<u8>(v >> (8 * i));
}
// p[3] is widened to u32 before the 24-bit shift, so a byte of 0x80 or more cannot shift into the
// sign bit of int.
u32 getU32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u64 getU64(const u8* p) { return getU32(p) | (static_cast<u64>(getU32(p + 4)) << 32); }

// Sets the last error and returns false, so a failure path reads as a single return fail(...).
bool fail(i32 code)
{
    setLastError(code);
    return false;
}

bool failErrno(int err)
{
    setLastErrorFromErrno(err);
    return false;
}

// Windows tells a missing object (ERROR_FILE_NOT_FOUND) from a missing folder on the way to
// it (ERROR_PATH_NOT_FOUND); Linux says ENOENT for both.
bool failForPath(int err, const std::string& path)
{
    if (err != ENOENT && err != ENOTDIR)
        return failErrno(err);
    // The parent folder of path: "a/b" gives "a", "/b" gives "/", and "b" gives ".". ENOENT with
    // an existing parent folder means only the last component is missing.
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    bool parentIsFolder = stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // ENOTDIR always ends as ERROR_PATH_NOT_FOUND, because a component that should be a folder is
    // not one.
    return fail(parentIsFolder && err == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
}

// Strict UTF-8 to UTF-16 and back, for stream names.
bool utf8ToUtf16(const std::string& in, std::u16string& out)
{
    out.clear();
    size_t i = 0;
    while (i < in.size()) {
        const u8 c = static_cast<u8>(in[i]);
        u32 cp;
        size_t extra;
        // The lead byte fixes how many continuation bytes follow. A stray continuation byte
        // (10xxxxxx) or a byte of 0xF8 and above as lead fails.
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // Written as a subtraction from in.size() - i - 1, which cannot go below zero while i <
        // in.size(), so a truncated sequence at the end is caught without overflow.
        if (extra > in.size() - i - 1)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const u8 t = static_cast<u8>(in[i + k]);
            if ((t & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        // Rejects overlong forms, values past U+10FFFF and surrogate code points. For example, C0
        // 80 decodes to 0 with one extra byte, which is under the minimum of 0x80, so it fails.
        static const u32 kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        // Example: U+1F600 minus 0x10000 is 0xF600. The high unit is 0xD800 + 0x3D = 0xD83D, and
        // the low unit is 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return true;
}

bool utf16ToUtf8(const std::u16string& in, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        u32 cp = in[i];
        // A high surrogate must be followed by a low one, and a lone low surrogate fails, so every
        // accepted input turns into valid UTF-8.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        // Output takes one to four bytes by the code point's range, and the lead byte carries the
        // count.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// Reads one extended attribute whole, through the descriptor or (fd < 0) the path without
// following a link. False with errno set; ENODATA when the object lacks it.
bool readXattr(int fd, const std::string& path, const char* name, std::vector<u8>& value)
{
    // Asks for the size, then reads. ERANGE on the read means the value grew between the two
    // calls, so up to four rounds are tried before giving up with ERANGE.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t n = fd >= 0 ? fgetxattr(fd, name, nullptr, 0) : lgetxattr(path.c_str(), name, nullptr, 0);
        if (n < 0)
            return false;
        value.resize(static_cast<size_t>(n));
        // A zero-length value needs no second call; value has already been resized to empty.
        if (n == 0)
            return true;
        ssize_t m = fd >= 0 ? fgetxattr(fd, name, value.data(), value.size())
                            : lgetxattr(path.c_str(), name, value.data(), value.size());
        if (m >= 0) {
            value.resize(static_cast<size_t>(m));
            return true;
        }
        if (errno != ERANGE)
            return false;  // ERANGE: the value grew in between; ask again
    }
    errno = ERANGE;
    return false;
}

bool readU32Xattr(int fd, const std::string& path, const char* name, u32& value)
{
    std::vector<u8> bytes;
    if (!readXattr(fd, path, name, bytes) || bytes.size() != 4)
        return false;
    std::memcpy(&value, bytes.data(), 4);  // ntfs-3g gives the value in the machine's order
    return true;
}

bool readU64Xattr(int fd, const std::string& path, const char* name, u64& value)
{
    std::vector<u8> bytes;
    if (!readXattr(fd, path, name, bytes) || bytes.size() != 8)
        return false;
    std::memcpy(&value, bytes.data(), 8);
    return true;
}

// Any failure, such as no such attribute, another file system or a missing path, counts as not
// ntfs-3g. The path is looked at without following a link.
bool isNtfsPath(const std::string& path)
{
    u32 attributes;
    return readU32Xattr(-1, path, kNtfsAttrib, attributes);
}

u64 fileTimeOf(const struct statx_timestamp& t) { return fileTimeFromUnix(t.tv_sec, t.tv_nsec); }

// The attributes Windows would report for an object of a file system that keeps none.
u32 derivedAttributes(const struct statx& sx)
{
    // A link reports only FILE_ATTRIBUTE_REPARSE_POINT. Otherwise a folder, and a mode without any
    // write bit, add their flags. A writable regular file gets FILE_ATTRIBUTE_NORMAL, which
    // Windows uses only on its own. Example: a file with mode 0444 gives READONLY.
    if (S_ISLNK(sx.stx_mode))
        return FILE_ATTRIBUTE_REPARSE_POINT;
    u32 a = 0;
    if (S_ISDIR(sx.stx_mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    if ((sx.stx_mode & 0222) == 0)
        a |= FILE_ATTRIBUTE_READONLY;
    return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

// Find data of one object from its statx record; path names it for the ntfs-3g names.
void fillFindData(const struct statx& sx, const std::string& path, bool ntfs, BackupFindData& data)
{
    // Times are converted to FILETIME units. The creation time is 0 when the file system reports
    // no birth time, and an ntfs-3g crtime replaces it when present.
    data.lastAccessTime = fileTimeOf(sx.stx_atime);
    data.lastWriteTime = fileTimeOf(sx.stx_mtime);
    data.creationTime = (sx.stx_mask & STATX_BTIME) ? fileTimeOf(sx.stx_btime) : 0;
    // Only regular files report a size; folders and links report 0.
    data.fileSize = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
    u32 attributes = 0;
    if (ntfs && readU32Xattr(-1, path, kNtfsAttrib, attributes)) {
        u64 crtime;
        if (readU64Xattr(-1, path, kNtfsCrtime, crtime))
            data.creationTime = crtime;
        // An Interix link is a system file to NTFS; to the caller it is a link like any other.
        if (S_ISLNK(sx.stx_mode))
            attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        data.fileAttributes = attributes;
    } else {
        data.fileAttributes = derivedAttributes(sx);
    }
}

std::string joinPath(const std::string& directory, const std::string& name)
{
    // An empty directory yields the bare name, and a trailing slash is not doubled.
    if (directory.empty() || directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

// After ntfs-3g turned an object into a link, the kernel still holds it as a file or folder:
// the first look at the name fails with EIO and drops that stale object; the next finds the
// link.
bool settleTypeChange(const std::string& path)
{
    // Up to three lstat calls, retrying only after EIO. It returns as soon as the name resolves.
    struct stat st;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (lstat(path.c_str(), &st) == 0)
            return true;
        if (errno != EIO)
            break;
    }
    // errno still holds the result of the last lstat here.
    return failErrno(errno);
}

// Positional writes that leave the descriptor's file position alone. A write of zero bytes is
// reported as a full disk, so the loop cannot spin forever.
bool writeAllAt(int fd, const u8* data, size_t length, u64 offset)
{
    while (length > 0) {
        ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failErrno(errno);
        }
        if (n == 0)
            return fail(ERROR_DISK_FULL);
        data += n;
        offset += static_cast<u64>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Fills 20 bytes: stream id, attributes, the 64-bit size as low word then high word, and the name
// size in bytes, all little-endian.
void encodeStreamId(const StreamId& id, u8* out)
{
    putU32(out, id.streamId);
    putU32(out + 4, id.streamAttributes);
    putU32(out + 8, static_cast<u32>(id.size));
    putU32(out + 12, static_cast<u32>(id.size >> 32));
    putU32(out + 16, id.streamNameSize);
}

// The exact inverse of encodeStreamId over the same 20-byte layout.
StreamId decodeStreamId(const u8* in)
{
    StreamId id;
    id.streamId = getU32(in);
    id.streamAttributes = getU32(in + 4);
    id.size = getU64(in + 8);
    id.streamNameSize = getU32(in + 16);
    return id;
}

// Times before 1601 clamp to 0. Example: seconds 0 gives 11644473600 × 10^7, which is
// kUnixEpochFileTime. Nanoseconds below 100 are dropped.
u64 fileTimeFromUnix(i64 seconds, u32 nanoseconds)
{
    const i64 kEpochSeconds = static_cast<i64>(kUnixEpochFileTime / 10000000ull);
    if (seconds < -kEpochSeconds)
        return 0;
    return static_cast<u64>(seconds + kEpochSeconds) * 10000000ull + nanoseconds / 100u;
}

// 0 means "no time", and values above INT64_MAX are refused; a false return tells setFileTime to
// leave that time unchanged. Division truncates toward zero, so a negative remainder is moved up:
// units -1 gives s = -1, rest 9999999, that is 999999900 nanoseconds.
bool unixFromFileTime(u64 fileTime, i64& seconds, u32& nanoseconds)
{
    if (fileTime == 0 || fileTime > static_cast<u64>(INT64_MAX))
        return false;
    const i64 units = static_cast<i64>(fileTime) - static_cast<i64>(kUnixEpochFileTime);
    i64 s = units / 10000000;
    i64 rest = units % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --s;
    }
    seconds = s;
    nanoseconds = static_cast<u32>(rest * 100);
    return true;
}

// Reparse buffer for a link whose target is kept as raw bytes. It holds the tag, a data length of
// 4 + target size, a zero word, the value 2 at offset 8, and then the target with no terminator.
// makeReparsePoint checks the same tag and the same 2.
std::vector<u8> linkReparseData(const std::string& target)
{
    std::vector<u8> data(12 + target.size());
    putU32(data.data(), IO_REPARSE_TAG_LX_SYMLINK);
    putU16(data.data() + 4, static_cast<u16>(4 + target.size()));
    putU16(data.data() + 6, 0);
    putU32(data.data() + 8, 2);
    std::memcpy(data.data() + 12, target.data(), target.size());
    return data;
}

// Looks at the object itself, not at a link's target. The name is the part after the last slash,
// so a path ending in "/" gives an empty name.
bool getBackupFindData(const std::string& path, BackupFindData& data)
{
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) != 0)
        return failForPath(errno, path);
    data = BackupFindData();
    size_t slash = path.find_last_of('/');
    data.name = slash == std::string::npos ? path : path.substr(slash + 1);
    fillFindData(sx, path, isNtfsPath(path), data);
    setLastError(ERROR_SUCCESS);
    return true;
}

// On ntfs-3g the attribute word is stored as given. Elsewhere only FILE_ATTRIBUTE_READONLY has an
// effect, mapped onto the write bits, and a link is left as it is.
bool setBackupAttributes(const std::string& path, u32 attributes)
{
    if (isNtfsPath(path)) {
        if (lsetxattr(path.c_str(), kNtfsAttrib, &attributes, sizeof(attributes), 0) != 0)
            return failForPath(errno, path);
        setLastError(ERROR_SUCCESS);
        return true;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return failForPath(errno, path);
    if (!S_ISLNK(st.st_mode)) {
        mode_t mode = st.st_mode & 07777;
        // Read-only clears every write bit. Clearing read-only adds only the owner's write bit,
        // and only when no write bit is left: 0444 becomes 0644, while 0664 stays as it is.
        if (attributes & FILE_ATTRIBUTE_READONLY)
            mode &= ~static_cast<mode_t>(0222);
        else if ((mode & 0222) == 0)
            mode |= 0200;
        // chmod runs only when the mode actually changes.
        if (mode != (st.st_mode & 07777) && chmod(path.c_str(), mode) != 0)
            return failErrno(errno);
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

// ---------------------------------------------------------------------------------------------

struct BackupFind::State {
    // dir is the open folder stream and directory is the path given to findFirst, used to build
    // child paths. ntfs tells whether the folder itself is on ntfs-3g, and that answer is used for
    // every entry.
    DIR* dir = nullptr;
    std::string directory;
    bool ntfs = false;
};

BackupFind::BackupFind() : m_state(std::make_unique<State>()) {}

BackupFind::~BackupFind() { close(); }

// Closes any earlier search first. A missing folder maps to ERROR_PATH_NOT_FOUND and a non-folder
// to ERROR_DIRECTORY. The first entry comes through findNext.
bool BackupFind::findFirst(const std::string& directory, BackupFindData& data)
{
    close();
    m_state->dir = opendir(directory.c_str());
    if (!m_state->dir) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return fail(err == ENOTDIR ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
        return failErrno(err);
    }
    m_state->directory = directory;
    u32 attributes;
    // The check goes through the folder's descriptor, so the empty path passed beside it is never
    // used.
    m_state->ntfs = readU32Xattr(dirfd(m_state->dir), std::string(), kNtfsAttrib, attributes);
    return findNext(data);
}

bool BackupFind::findNext(BackupFindData& data)
{
    if (!m_state->dir)
        return fail(ERROR_INVALID_HANDLE);
    for (;;) {
        // readdir returns null both at the end and on error; clearing errno first tells the two
        // apart.
        errno = 0;
        struct dirent* entry = readdir(m_state->dir);
        if (!entry)
            return errno != 0 ? failErrno(errno) : fail(ERROR_NO_MORE_FILES);
        struct statx sx;
        // Looks at each entry relative to the folder's descriptor without following links. The "."
        // and ".." entries are returned like any other, since readdir gives them.
        if (statx(dirfd(m_state->dir), entry->d_name, AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) != 0) {
            if (errno == ENOENT)
                continue;  // removed since the folder was read
            return failErrno(errno);
        }
        data = BackupFindData();
        data.name = entry->d_name;
        // The ntfs-3g attributes are read by full path, built from the directory as it was given.
        fillFindData(sx, joinPath(m_state->directory, data.name), m_state->ntfs, data);
        setLastError(ERROR_SUCCESS);
        return true;
    }
}

void BackupFind::close()
{
    // Safe to call repeatedly: a closed search has dir null.
    if (m_state->dir) {
        closedir(m_state->dir);
        m_state->dir = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------

BackupFile::BackupFile() = default;

// A file that was never opened (or is closed already) leaves the last error alone: it still
// holds the reason its open failed.
BackupFile::~BackupFile()
{
    if (m_kind != Kind::none)
        close();
}

bool BackupFile::open(const std::string& path, bool write)
{
    close();
    if (!openObject(path, write))
        return false;
    setLastError(ERROR_SUCCESS);
    return true;
}

bool BackupFile::openObject(const std::string& path, bool write)
{
    // The object is looked at without opening it first, so that a device or a pipe is never
    // opened (with whatever that would set off) and a link is never followed.
    int pathFd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // Failures here are reported through failForPath, so a missing object and a missing folder on
    // the way to it give different errors.
    if (pathFd < 0)
        return failForPath(errno, path);
    struct stat st;
    if (fstat(pathFd, &st) != 0) {
        const int err = errno;
        ::close(pathFd);
        return failErrno(err);
    }
    Kind kind;
    int fd = pathFd;
    // A link is kept as its O_PATH descriptor. Only a folder or a regular file is reopened for
    // real, and anything else (device, FIFO, socket) fails with ERROR_NOT_SUPPORTED.
    if (S_ISLNK(st.st_mode)) {
        kind = Kind::link;
    } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
        kind = S_ISDIR(st.st_mode) ? Kind::directory : Kind::file;
        // O_NONBLOCK keeps the reopen from waiting if the name was swapped for a FIFO or device in
        // between. It is cleared once the object is confirmed to be the same one.
        int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        flags |= kind == Kind::directory ? (O_RDONLY | O_DIRECTORY) : (write ? O_RDWR : O_RDONLY);
        fd = ::open(path.c_str(), flags);
        const int err = errno;
        ::close(pathFd);
        if (fd < 0)
            return failForPath(err, path);
        struct stat again;
        // The reopened object must have the inode and device seen through O_PATH.
        if (fstat(fd, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
            ::close(fd);
            return fail(ERROR_ACCESS_DENIED);  // replaced while it was being opened
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else {
        ::close(pathFd);
        return fail(ERROR_NOT_SUPPORTED);
    }
    m_fd = fd;
    m_path = path;
    m_kind = kind;
    m_write = write;
    u32 attributes;
    // A link is checked by path without following it, as every other attribute access on links is.
    m_ntfs = kind == Kind::link ? isNtfsPath(path) : readU32Xattr(fd, path, kNtfsAttrib, attributes);
    return true;
}

bool BackupFile::create(const std::string& path)
{
    close();
    // Makes a new regular file only. O_EXCL makes any existing name fail with ERROR_FILE_EXISTS,
    // even a dangling link. Permissions are 0666 less the process umask.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            return fail(ERROR_FILE_EXISTS);
        if (errno == ENOENT)
            return fail(ERROR_PATH_NOT_FOUND);
        return failErrno(errno);
    }
    m_fd = fd;
    m_path = path;
    m_kind = Kind::file;
    m_write = true;
    u32 attributes;
    m_ntfs = readU32Xattr(fd, path, kNtfsAttrib, attributes);
    setLastError(ERROR_SUCCESS);
    return true;
}

bool BackupFile::close()
{
    // State is reset before ::close, so the object counts as closed even when close reports an
    // error. EINTR counts as success because Linux releases the descriptor either way.
    if (m_kind == Kind::none)
        return fail(ERROR_INVALID_HANDLE);
    const int fd = m_fd;
    m_fd = -1;
    m_kind = Kind::none;
    m_ntfs = false;
    if (::close(fd) != 0 && errno != EINTR)
        return failErrno(errno);
    setLastError(ERROR_SUCCESS);
    return true;
}

bool BackupFile::getAttribute(const char* name, std::vector<u8>& value)
{
    // Links are read by path with lgetxattr, everything else by descriptor.
    if (readXattr(m_kind == Kind::link ? -1 : m_fd, m_path, name, value))
        return true;
    // A value over what Linux passes through its interface cannot be read whole.
    return errno == E2BIG ? fail(ERROR_NOT_SUPPORTED) : failErrno(errno);
}

bool BackupFile::setAttribute(const char* name, const std::vector<u8>& value)
{
    // Creates or replaces the attribute (flags 0). Success leaves the last error untouched, so
    // callers set it themselves.
    int rc = m_kind == Kind::link ? lsetxattr(m_path.c_str(), name, value.data(), value.size(), 0)
                                  : fsetxattr(m_fd, name, value.data(), value.size(), 0);
    return rc == 0 || failErrno(errno);
}

bool BackupFile::listAttributes(std::vector<std::string>& names)
{
    names.clear();
    std::vector<char> list;
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t n = m_kind == Kind::link ? llistxattr(m_path.c_str(), nullptr, 0) : flistxattr(m_fd, nullptr, 0);
        if (n < 0)
            return errno == ENOTSUP || failErrno(errno);  // no extended attributes at all
        list.resize(static_cast<size_t>(n));
        if (n == 0)
            return true;
        ssize_t m = m_kind == Kind::link ? llistxattr(m_path.c_str(), list.data(), list.size())
                                         : flistxattr(m_fd, list.data(), list.size());
        if (m >= 0) {
            // The kernel returns names as consecutive NUL-terminated strings. strnlen is bounded
            // by what is left, so a list without a final terminator cannot be read past m.
            for (size_t i = 0; i < static_cast<size_t>(m);) {
                const size_t length = strnlen(list.data() + i, static_cast<size_t>(m) - i);
                names.emplace_back(list.data() + i, length);
                i += length + 1;
            }
            return true;
        }
        if (errno != ERANGE)
            return failErrno(errno);
    }
    return failErrno(ERANGE);
}

bool BackupFile::getFileTime(u64& creation, u64& lastAccess, u64& lastWrite)
{
    if (m_kind == Kind::none)
        return fail(ERROR_INVALID_HANDLE);
    struct statx sx;
    // AT_EMPTY_PATH looks at the descriptor itself, including a link's O_PATH descriptor, so the
    // link is never followed.
    if (statx(m_fd, "", AT_EMPTY_PATH, kStatxMask, &sx) != 0)
        return failErrno(errno);
    lastAccess = fileTimeOf(sx.stx_atime);
    lastWrite = fileTimeOf(sx.stx_mtime);
    creation = (sx.stx_mask & STATX_BTIME) ? fileTimeOf(sx.stx_btime) : 0;
    u64 crtime;
    if (m_ntfs && readU64Xattr(m_kind == Kind::link ? -1 : m_fd, m_path, kNtfsCrtime, crtime))
        creation = crtime;
    setLastError(ERROR_SUCCESS);
    return true;
}

bool BackupFile::setFileTime(u64 creation, u64 lastAccess, u64 lastWrite)
{
    if (m_kind == Kind::none)
        return fail(ERROR_INVALID_HANDLE);
    // A time of 0 or out of range becomes UTIME_OMIT and stays as it is. Nothing is called unless
    // at least one time is set.
    struct timespec times[2];
    const u64 wanted[2] = {lastAccess, lastWrite};
    bool any = false;
    for (int i = 0; i < 2; ++i) {
        i64 seconds;
        u32 nanoseconds;
        if (unixFromFileTime(wanted[i], seconds, nanoseconds)) {
            times[i].tv_sec = static_cast<time_t>(seconds);
            times[i].tv_nsec = static_cast<long>(nanoseconds);
            any = true;
        } else {
            times[i].tv_sec = 0;
            times[i].tv_nsec = UTIME_OMIT;
        }
    }
    if (any) {
        // A link is set by path with AT_SYMLINK_NOFOLLOW, so its target is not touched.
        int rc = m_kind == Kind::link ? utimensat(AT_FDCWD, m_path.c_str(), times, AT_SYMLINK_NOFOLLOW)
                                      : futimens(m_fd, times);
        if (rc != 0)
            return failErrno(errno);
    }
    // After the other times: ntfs-3g drops access and write times that are set after the
    // creation time was changed through its attribute.
    if (creation != 0 && m_ntfs) {
        // The creation time goes in as 8 bytes in the machine's order, the same form readU64Xattr
        // reads back.
        std::vector<u8> value(8);
        std::memcpy(value.data(), &creation, 8);
        if (!setAttribute(kNtfsCrtime, value))
            return false;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool BackupFile::makeReparsePoint(const std::vector<u8>& reparse)
{
    // Turns the open placeholder file or folder into the object the reparse data describes. On
    // success the handle is reopened on whatever the name then holds.
    if (m_kind != Kind::file && m_kind != Kind::directory)
        return fail(ERROR_INVALID_PARAMETER);
    if (reparse.size() < 8)
        return fail(ERROR_INVALID_DATA);
    const u32 tag = getU32(reparse.data());
    if (tag == IO_REPARSE_TAG_LX_SYMLINK) {
        // A link without NTFS reparse data: made again as a link, on any file system.
        if (reparse.size() < 13 || getU32(reparse.data() + 8) != 2)
            return fail(ERROR_INVALID_DATA);
        const std::string target(reinterpret_cast<const char*>(reparse.data()) + 12, reparse.size() - 12);
        if (target.find('\0') != std::string::npos)
            return fail(ERROR_INVALID_DATA);
        const Kind placeholder = m_kind;
        const std::string path = m_path;
        // The handle is closed before the placeholder is removed, and it stays closed if removing
        // it or making the link fails.
        close();
        if ((placeholder == Kind::directory ? rmdir(path.c_str()) : unlink(path.c_str())) != 0)
            return failErrno(errno);
        if (symlink(target.c_str(), path.c_str()) != 0)
            return failErrno(errno);
        return openObject(path, true);
    }
    if (!m_ntfs)
        return fail(ERROR_NOT_SUPPORTED);
    if (!setAttribute(kNtfsReparse, reparse))
        return false;
    const std::string path = m_path;
    close();
    // The stale file or folder must be dropped first, or opening the name could reach the old
    // object instead of the link.
    return settleTypeChange(path) && openObject(path, true);
}

// ---------------------------------------------------------------------------------------------

struct BackupContext::ReadState {
    struct Record {
        std::vector<u8> head;  // WIN32_STREAM_ID and name
        std::vector<u8> data;  // unless the data comes from the file
        // Bytes of data the head announces. For the file record this is the size when prepare ran.
        u64 size = 0;
        bool fromFile = false;
    };
    BackupFile* file = nullptr;
    std::vector<Record> records;
    // index is the record being sent; offset counts bytes sent of it, head first and then data.
    size_t index = 0;
    u64 offset = 0;  // within the current record: head, then data

    // The head is the encoded stream id followed by the name as little-endian UTF-16, and the name
    // size is two bytes for each UTF-16 unit.
    void add(u32 id, u32 attributes, const std::u16string& name, std::vector<u8> data, u64 size, bool fromFile)
    {
        Record r;
        StreamId sid;
        sid.streamId = id;
        sid.streamAttributes = attributes;
        sid.size = size;
        sid.streamNameSize = static_cast<u32>(name.size() * 2);
        r.head.resize(kStreamIdSize + sid.streamNameSize);
        encodeStreamId(sid, r.head.data());
        for (size_t i = 0; i < name.size(); ++i)
            putU16(r.head.data() + kStreamIdSize + 2 * i, static_cast<u16>(name[i]));
        r.data = std::move(data);
        r.size = size;
        r.fromFile = fromFile;
        records.push_back(std::move(r));
    }

    // Collects every record but the file's data, which is read as the caller reads.
    bool prepare(BackupFile& f, bool processSecurity)
    {
        file = &f;
        // File data goes first, and its size is fixed now. Bytes added to the file later are not
        // sent.
        if (f.m_kind == BackupFile::Kind::file) {
            struct stat st;
            if (fstat(f.m_fd, &st) != 0)
                return failErrno(errno);
            add(BACKUP_DATA, STREAM_NORMAL_ATTRIBUTE, u"", {}, static_cast<u64>(st.st_size), true);
        }
        std::vector<u8> value;
        if (f.m_kind != BackupFile::Kind::link) {
            std::vector<std::string> names;
            if (!f.listAttributes(names))
                return false;
            for (const std::string& n : names) {
                // Only user.* attributes become alternate streams, so "user.foo" becomes
                // ":foo:$DATA". A name shorter than five bytes compares unequal and is skipped.
                if (n.compare(0, 5, kUserPrefix) != 0)
                    continue;
                std::u16string streamName;
                if (!utf8ToUtf16(":" + n.substr(5) + kDataSuffix, streamName))
                    return fail(ERROR_NO_UNICODE_TRANSLATION);
                if (!f.getAttribute(n.c_str(), value)) {
                    if (lastError() == ERROR_NO_DATA)
                        continue;  // removed since it was listed
                    return false;
                }
                add(BACKUP_ALTERNATE_DATA, STREAM_NORMAL_ATTRIBUTE, streamName, value, value.size(), false);
            }
        }
        if (f.m_ntfs) {
            if (f.getAttribute(kNtfsEa, value))
                add(BACKUP_EA_DATA, STREAM_NORMAL_ATTRIBUTE, u"", value, value.size(), false);
            else if (lastError() != ERROR_NO_DATA)
                return false;
        }
        // For a link, the ntfs-3g reparse data is used when present. Otherwise the target from
        // readlink is wrapped by linkReparseData. A target that fills all 4096 bytes may have been
        // cut, so it fails with ERROR_FILENAME_EXCED_RANGE.
        if (f.m_kind == BackupFile::Kind::link) {
            bool haveReparse = false;
            if (f.m_ntfs) {
                haveReparse = f.getAttribute(kNtfsReparse, value);
                if (!haveReparse && lastError() != ERROR_NO_DATA)
                    return false;
            }
            if (!haveReparse) {
                std::vector<char> target(4096);
                ssize_t n = readlink(f.m_path.c_str(), target.data(), target.size());
                if (n < 0)
                    return failErrno(errno);
                if (static_cast<size_t>(n) >= target.size())
                    return fail(ERROR_FILENAME_EXCED_RANGE);
                value = linkReparseData(std::string(target.data(), static_cast<size_t>(n)));
            }
            add(BACKUP_REPARSE_DATA, STREAM_NORMAL_ATTRIBUTE, u"", value, value.size(), false);
        }
        // Last, so that restoring it cannot stand in the way of the records before it.
        if (processSecurity && f.m_ntfs) {
            if (f.getAttribute(kNtfsAcl, value))
                add(BACKUP_SECURITY_DATA, STREAM_CONTAINS_SECURITY, u"", value, value.size(), false);
            else if (lastError() != ERROR_NO_DATA)
                return false;
        }
        return true;
    }

    // Copies across record boundaries until the buffer is full or every record is sent. A return
    // of true with done below length means the end. Example: with a 20-byte head and an 8-byte
    // buffer, calls return 8 and 8 head bytes, then the last 4 head bytes and 4 data bytes.
    bool read(u8* buffer, u32 length, u32& done)
    {
        while (done < length && index < records.size()) {
            Record& r = records[index];
            const u64 headSize = r.head.size();
            if (offset < headSize) {
                const u32 n = static_cast<u32>(std::min<u64>(headSize - offset, length - done));
                std::memcpy(buffer + done, r.head.data() + offset, n);
                done += n;
                offset += n;
                continue;
            }
            const u64 at = offset - headSize;
            // A record whose data is all sent, or that has none, moves on to the next one.
            if (at >= r.size) {
                ++index;
                offset = 0;
                continue;
            }
            const u32 n = static_cast<u32>(std::min<u64>(r.size - at, length - done));
            // A short pread is fine: offset moves by what was read, and the loop asks for the
            // rest.
            if (r.fromFile) {
                ssize_t got;
                do
                    got = ::pread(file->m_fd, buffer + done, n, static_cast<off_t>(at));
                while (got < 0 && errno == EINTR);
                if (got < 0)
                    return failErrno(errno);
                if (got == 0)
                    return fail(ERROR_HANDLE_EOF);  // the file shrank below the size announced
                done += static_cast<u32>(got);
                offset += static_cast<u64>(got);
            } else {
                std::memcpy(buffer + done, r.data.data() + at, n);
                done += n;
                offset += n;
            }
        }
        return true;
    }
};

// Parses bytes as they arrive through three phases: head gathers the fixed stream id, name the
// stream name, and data the payload. BACKUP_DATA goes straight into the file at its offset. Every
// other record is gathered in value and applied by finishRecord once complete, so a record split
// across calls is applied only when its last byte arrives.
struct BackupContext::WriteState {
    enum class Phase { head, name, data };
    BackupFile* file = nullptr;
    Phase phase = Phase::head;
    u8 head[kStreamIdSize] = {};
    u32 have = 0;  // bytes of the head or name so far
    StreamId id;
    std::vector<u8> name;
    u64 dataHave = 0;
    std::vector<u8> value;
    // Taken from the latest write call, and read when a security record completes.
    bool processSecurity = true;

    bool isMemoryStream() const { return id.streamId != BACKUP_DATA; }

    // Checks the head before buffering anything. File data is allowed only for a regular file and
    // without a name, memory records are capped by kMaximumMemoryStream, and unknown ids fail. A
    // record with no name goes straight to data, and one with no data straight to finishRecord.
    bool startRecord()
    {
        id = decodeStreamId(head);
        switch (id.streamId) {
        case BACKUP_DATA:
            if (id.streamNameSize != 0 || file->m_kind != BackupFile::Kind::file)
                return fail(ERROR_INVALID_DATA);
            break;
        case BACKUP_ALTERNATE_DATA:
            // An alternate stream name must be non-empty and made of whole UTF-16 units, at most
            // ":" + 255 units + ":$DATA". An oversized alternate stream fails with
            // ERROR_NOT_SUPPORTED, while other oversized records fail with ERROR_INVALID_DATA.
            if (id.streamNameSize == 0 || id.streamNameSize % 2 != 0 || id.streamNameSize > kMaximumStreamNameSize)
                return fail(ERROR_INVALID_DATA);
            if (id.size > kMaximumMemoryStream)
                return fail(ERROR_NOT_SUPPORTED);
            break;
        case BACKUP_EA_DATA:
        case BACKUP_SECURITY_DATA:
        case BACKUP_REPARSE_DATA:
            if (id.streamNameSize != 0 || id.size > kMaximumMemoryStream)
                return fail(ERROR_INVALID_DATA);
            break;
        default:
            return fail(ERROR_INVALID_DATA);
        }
        name.clear();
        value.clear();
        dataHave = 0;
        have = 0;
        phase = Phase::name;
        return id.streamNameSize != 0 || startData();
    }

    bool startData()
    {
        phase = Phase::data;
        return id.size != 0 || finishRecord();
    }

    // The extended-attribute name of an alternate stream ":name:$DATA".
    bool alternateName(std::string& out)
    {
        // Example: ":foo:$DATA" gives "user.foo". ":" followed only by ":$DATA" fails as too
        // short, and ":a:b:$DATA" fails because the stream part holds a colon.
        std::u16string wide;
        for (size_t i = 0; i + 1 < name.size(); i += 2)
            wide.push_back(static_cast<char16_t>(name[i] | (name[i + 1] << 8)));
        std::string text;
        if (!utf16ToUtf8(wide, text))
            return fail(ERROR_NO_UNICODE_TRANSLATION);
        const size_t suffix = std::strlen(kDataSuffix);
        if (text.size() <= 1 + suffix || text[0] != ':' || text.compare(text.size() - suffix, suffix, kDataSuffix) != 0)
            return fail(ERROR_INVALID_DATA);
        const std::string stream = text.substr(1, text.size() - 1 - suffix);
        if (stream.find(':') != std::string::npos || stream.find('\0') != std::string::npos)
            return fail(ERROR_INVALID_DATA);
        out = kUserPrefix + stream;
        return true;
    }

    // The phase is reset first, so the parser expects a new head even when applying this record
    // fails. Security records are dropped silently when processSecurity is off, and alternate
    // streams cannot go on a link.
    bool finishRecord()
    {
        phase = Phase::head;
        have = 0;
        switch (id.streamId) {
        case BACKUP_ALTERNATE_DATA: {
            if (file->m_kind == BackupFile::Kind::link)
                return fail(ERROR_NOT_SUPPORTED);
            std::string attribute;
            return alternateName(attribute) && file->setAttribute(attribute.c_str(), value);
        }
        case BACKUP_EA_DATA:
            return file->m_ntfs ? file->setAttribute(kNtfsEa, value) : fail(ERROR_NOT_SUPPORTED);
        case BACKUP_SECURITY_DATA:
            if (!processSecurity)
                return true;
            return file->m_ntfs ? file->setAttribute(kNtfsAcl, value) : fail(ERROR_NOT_SUPPORTED);
        case BACKUP_REPARSE_DATA:
            // After success the BackupFile refers to the new object, so the records that follow go
            // to it.
            return file->makeReparsePoint(value);
        default:
            return true;
        }
    }

    // done counts the bytes taken, including those of a record whose applying failed. A return of
    // true means the whole buffer was taken.
    bool write(const u8* buffer, u32 length, u32& done, bool withSecurity)
    {
        processSecurity = withSecurity;
        while (done < length) {
            const u32 available = length - done;
            if (phase == Phase::head) {
                const u32 n = std::min(kStreamIdSize - have, available);
                std::memcpy(head + have, buffer + done, n);
                have += n;
                done += n;
                if (have == kStreamIdSize && !startRecord())
                    return false;
            } else if (phase == Phase::name) {
                const u32 n = std::min(id.streamNameSize - have, available);
                name.insert(name.end(), buffer + done, buffer + done + n);
                have += n;
                done += n;
                if (have == id.streamNameSize && !startData())
                    return false;
            } else {
                // Data never runs past the record's size, so any bytes after it in the buffer
                // begin the next head.
                const u32 n = static_cast<u32>(std::min<u64>(id.size - dataHave, available));
                if (isMemoryStream())
                    value.insert(value.end(), buffer + done, buffer + done + n);
                else if (!writeAllAt(file->m_fd, buffer + done, n, dataHave))
                    return false;
                dataHave += n;
                done += n;
                if (dataHave == id.size && !finishRecord())
                    return false;
            }
        }
        return true;
    }
};

BackupContext::BackupContext() = default;

BackupContext::~BackupContext() = default;

// True while a read or a write transfer is under way, until it is aborted.
bool BackupContext::isActive() const { return m_read || m_write; }

bool BackupContext::read(BackupFile& file, u8* buffer, u32 length, u32& done, bool abort, bool processSecurity)
{
    done = 0;
    // Abort drops the read state, so the next read prepares the records again from the start.
    if (abort) {
        m_read.reset();
        setLastError(ERROR_SUCCESS);
        return true;
    }
    // Fails if the context is writing, the file is closed, or the file differs from the one being
    // read.
    if (m_write || !file.isOpen() || (m_read && m_read->file != &file))
        return fail(m_write ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    // Records are collected on the first call only, so processSecurity matters only then.
    if (!m_read) {
        auto state = std::make_unique<ReadState>();
        if (!state->prepare(file, processSecurity))
            return false;
        m_read = std::move(state);
    }
    if (!m_read->read(buffer, length, done))
        return false;
    setLastError(ERROR_SUCCESS);
    return true;
}

bool BackupContext::write(BackupFile& file, const u8* buffer, u32 length, u32& done, bool abort,
                          bool processSecurity)
{
    done = 0;
    if (abort) {
        m_write.reset();
        setLastError(ERROR_SUCCESS);
        return true;
    }
    // The same rules as read, and in addition the file must have been opened for writing.
    if (m_read || !file.isOpen() || (m_write && m_write->file != &file))
        return fail(m_read ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    if (!file.m_write)
        return fail(ERROR_ACCESS_DENIED);
    // Once created, the write state stays bound to this file until an abort, even after its last
    // record.
    if (!m_write) {
        m_write = std::make_unique<WriteState>();
        m_write->file = &file;
    }
    if (!m_write->write(buffer, length, done, processSecurity))
        return false;
    setLastError(ERROR_SUCCESS);
    return true;
}

}  // namespace Platform
