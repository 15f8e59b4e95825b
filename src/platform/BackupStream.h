// Files and folders opened for backup and restore, and the backup stream that carries one of
// them whole: the callers read a source as a sequence of stream records (WIN32_STREAM_ID
// headers, each followed by its name and data) and write that sequence into a target, as
// BackupRead and BackupWrite do.
//
// What a stream carries depends on the file system:
// - On an ntfs-3g mount: the data, every alternate data stream (ntfs-3g shows them as "user.*"
//   extended attributes when mounted with streams_interface=xattr), the extended attributes
//   (system.ntfs_ea), the reparse data of a reparse point (system.ntfs_reparse_data) and the
//   security descriptor (system.ntfs_acl). File attributes come from system.ntfs_attrib and
//   the creation time from system.ntfs_crtime.
// - Elsewhere: the data and the "user.*" extended attributes (as alternate data streams).
// A link is a reparse point. ntfs-3g shows every NTFS reparse point as a link, and its raw
// reparse data travels as it is; a link without NTFS reparse data (a Linux symbolic link, or
// an Interix link on NTFS) travels as an IO_REPARSE_TAG_LX_SYMLINK record and is made again as
// a symbolic link. Links are never followed: neither when listed, nor when opened.
//
// Every failure leaves a Windows error number as the thread's last OS error.
#pragma once

#include "base/Types.h"

#include <memory>
#include <string>
#include <vector>

namespace Platform {

// Stream ids of WIN32_STREAM_ID.
enum : u32 {
    BACKUP_INVALID = 0,
    BACKUP_DATA = 1,
    BACKUP_EA_DATA = 2,
    BACKUP_SECURITY_DATA = 3,
    BACKUP_ALTERNATE_DATA = 4,
    BACKUP_LINK = 5,
    BACKUP_PROPERTY_DATA = 6,
    BACKUP_OBJECT_ID = 7,
    BACKUP_REPARSE_DATA = 8,
    BACKUP_SPARSE_BLOCK = 9,
    BACKUP_TXFS_DATA = 10,
};

// Stream attributes of WIN32_STREAM_ID.
enum : u32 {
    STREAM_NORMAL_ATTRIBUTE = 0,
    STREAM_MODIFIED_WHEN_READ = 1,
    STREAM_CONTAINS_SECURITY = 2,
    STREAM_CONTAINS_PROPERTIES = 4,
    STREAM_SPARSE_ATTRIBUTE = 8,
};

// File attributes.
enum : u32 {
    FILE_ATTRIBUTE_READONLY = 0x1,
    FILE_ATTRIBUTE_HIDDEN = 0x2,
    FILE_ATTRIBUTE_SYSTEM = 0x4,
    FILE_ATTRIBUTE_DIRECTORY = 0x10,
    FILE_ATTRIBUTE_ARCHIVE = 0x20,
    FILE_ATTRIBUTE_NORMAL = 0x80,
    FILE_ATTRIBUTE_TEMPORARY = 0x100,
    FILE_ATTRIBUTE_SPARSE_FILE = 0x200,
    FILE_ATTRIBUTE_REPARSE_POINT = 0x400,
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000,
};

// Reparse tags the layer reads.
enum : u32 {
    IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003,
    IO_REPARSE_TAG_SYMLINK = 0xA000000C,
    IO_REPARSE_TAG_LX_SYMLINK = 0xA000001D,
};

// WIN32_STREAM_ID without its name: 20 bytes, little-endian, then streamNameSize bytes of
// UTF-16 name, then size bytes of data. Records follow each other without padding.
struct StreamId {
    u32 streamId = BACKUP_INVALID;
    u32 streamAttributes = STREAM_NORMAL_ATTRIBUTE;
    u64 size = 0;
    u32 streamNameSize = 0;  // bytes
};
constexpr u32 kStreamIdSize = 20;
void encodeStreamId(const StreamId& id, u8* out);
StreamId decodeStreamId(const u8* in);

// The largest stream the layer holds in memory (alternate data, security, EAs, reparse data):
// the largest extended attribute Linux passes.
constexpr u32 kMaximumMemoryStream = 65536;

// Times are FILETIME values: 100-nanosecond units since 1601-01-01 UTC. 0 means "none" (when
// read) and "leave unchanged" (when written).
u64 fileTimeFromUnix(i64 seconds, u32 nanoseconds);
// False when the time lies before 1601 or is 0.
bool unixFromFileTime(u64 fileTime, i64& seconds, u32& nanoseconds);

// WIN32_FIND_DATA: one entry of a folder, as it is (a link is reported, not followed).
struct BackupFindData {
    u32 fileAttributes = 0;
    u64 creationTime = 0;
    u64 lastAccessTime = 0;
    u64 lastWriteTime = 0;
    u64 fileSize = 0;  // 0 for folders and links
    std::string name;
    // Where the file system keeps them: the time its record last changed, and its short (8.3)
    // name (the name itself where the name is its own short name). 0 and empty elsewhere.
    u64 changeTime = 0;
    std::string alternateName;
};

// The find data of what the path names, not following a link (GetFileAttributes and
// GetFileTime). The name is the path's last part.
bool getBackupFindData(const std::string& path, BackupFindData& data);

// Sets the attributes of what the path names, not following a link. On ntfs-3g the bits NTFS
// lets a caller change are written to system.ntfs_attrib; elsewhere only the read-only bit is
// kept, as the absence of write permission.
bool setBackupAttributes(const std::string& path, u32 attributes);

// A running listing of one folder (FindFirstFile / FindNextFile), "." and ".." included, in
// the order the file system gives them. Closed on destruction.
class BackupFind {
public:
    BackupFind();
    ~BackupFind();
    BackupFind(const BackupFind&) = delete;
    BackupFind& operator=(const BackupFind&) = delete;

    // False with the last OS error when the folder cannot be listed.
    bool findFirst(const std::string& directory, BackupFindData& data);
    // False with ERROR_NO_MORE_FILES at the end.
    bool findNext(BackupFindData& data);
    void close();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A file, folder or link opened with backup semantics: links are opened themselves, never
// followed. Closed on destruction.
class BackupFile {
public:
    enum class Kind { none, file, directory, link };

    BackupFile();
    ~BackupFile();
    BackupFile(const BackupFile&) = delete;
    BackupFile& operator=(const BackupFile&) = delete;

    // Opens what exists for reading (write false) or for restoring into it (write true).
    // Anything but a file, folder or link is refused with ERROR_NOT_SUPPORTED.
    bool open(const std::string& path, bool write);
    // Creates a new, empty file to restore into (CREATE_NEW): ERROR_FILE_EXISTS when anything
    // already has the name, a dangling link included.
    bool create(const std::string& path);
    bool close();

    bool isOpen() const { return m_kind != Kind::none; }
    Kind kind() const { return m_kind; }
    const std::string& path() const { return m_path; }
    // Whether the object lies on an ntfs-3g mount (its system.ntfs_* names answer).
    bool isNtfs() const { return m_ntfs; }

    // GetFileTime / SetFileTime. A time of 0 is left as it is; the creation time can only be
    // set on ntfs-3g and is left alone elsewhere.
    bool getFileTime(u64& creation, u64& lastAccess, u64& lastWrite);
    bool setFileTime(u64 creation, u64 lastAccess, u64 lastWrite);

private:
    friend class BackupContext;

    bool openObject(const std::string& path, bool write);
    bool getAttribute(const char* name, std::vector<u8>& value);
    bool setAttribute(const char* name, const std::vector<u8>& value);
    bool listAttributes(std::vector<std::string>& names);
    // Turns the restored placeholder into the link a reparse record describes.
    bool makeReparsePoint(const std::vector<u8>& reparse);

    int m_fd = -1;  // O_PATH for a link
    std::string m_path;
    Kind m_kind = Kind::none;
    bool m_ntfs = false;
    bool m_write = false;
};

// The state of one BackupRead or BackupWrite sequence over one file. It is made by the first
// call, kept between calls, and released by a call with abort set or by destruction.
class BackupContext {
public:
    BackupContext();
    ~BackupContext();
    BackupContext(const BackupContext&) = delete;
    BackupContext& operator=(const BackupContext&) = delete;

    // BackupRead: fills the buffer with the next bytes of the file's stream records; done is 0
    // once everything was read. With processSecurity the security descriptor is included.
    // abort releases the context (done 0, true).
    bool read(BackupFile& file, u8* buffer, u32 length, u32& done, bool abort, bool processSecurity);
    // BackupWrite: takes the next bytes of a stream-record sequence and restores each record
    // into the file as it completes. Records may be split anywhere between calls. Without
    // processSecurity a security record is passed over. A record the target cannot hold is
    // ERROR_NOT_SUPPORTED, a malformed one ERROR_INVALID_DATA. abort releases the context.
    bool write(BackupFile& file, const u8* buffer, u32 length, u32& done, bool abort, bool processSecurity);

    bool isActive() const;

private:
    struct ReadState;
    struct WriteState;
    std::unique_ptr<ReadState> m_read;
    std::unique_ptr<WriteState> m_write;
};

// The Windows call shapes over a context.
inline bool backupRead(BackupFile& file, u8* buffer, u32 length, u32& done, bool abort, bool processSecurity,
                       BackupContext& context)
{
    return context.read(file, buffer, length, done, abort, processSecurity);
}
inline bool backupWrite(BackupFile& file, const u8* buffer, u32 length, u32& done, bool abort,
                        bool processSecurity, BackupContext& context)
{
    return context.write(file, buffer, length, done, abort, processSecurity);
}

// Reparse data of a link without NTFS reparse data: IO_REPARSE_TAG_LX_SYMLINK, version 2,
// the link's target as UTF-8.
std::vector<u8> linkReparseData(const std::string& target);

}  // namespace Platform
