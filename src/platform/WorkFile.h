// Files that take up a volume's free space for a while: a TRIM fills free space with them so
// that exactly the space they cover can be trimmed without touching anyone's data.
//
// A work file is created exclusively (an existing file of that name is never opened, so a
// second run cannot truncate the first run's file) and write-through, and its name is removed
// at once: the file lives while it is open, is gone when it is closed, and a crash leaves
// nothing behind on the volume. On FUSE file systems, which handle an open file without a name
// badly, the name goes when the file is closed.
//
// The file's place on the volume comes from the file system's block map (FIEMAP, else FIBMAP).
// Where the file system answers neither, the map is "not supported" - never guessed.
#pragma once

#include "runtime/Types.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

// One piece of a file's block map: file offset, byte offset on the volume and length, all in
// bytes. mapped is false where the file system gives no fixed place on the volume (a hole,
// or data that is not yet allocated, encoded, or stored inline).
struct FileExtent {
    u64 logical = 0;
    u64 physical = 0;
    u64 length = 0;
    bool mapped = true;
};

class WorkFile {
public:
    // Creates the file (mode 0600) and removes its name. Null with the last OS error
    // (ERROR_FILE_EXISTS when the name is taken).
    static std::unique_ptr<WorkFile> create(const std::string& path);
    ~WorkFile();
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    const std::string& path() const { return m_path; }

    // Gives the file size bytes. The space is allocated (fallocate) where the file system can;
    // where it cannot, needClusters writes zeros so that the file really holds its clusters,
    // otherwise the file is only lengthened where the file system can (it then holds no
    // clusters, which suits callers that let the file system trim its own free space). False
    // with the last OS error (ERROR_DISK_FULL when the volume runs out).
    // stopped, when given, is asked between the zeros written: true ends the filling with
    // ERROR_OPERATION_ABORTED.
    bool reserve(u64 size, bool needClusters, const std::function<bool()>& stopped = {});

    // Writes at the current end. False with the last OS error; written tells how much went.
    bool write(const void* data, u32 size, u32& written);
    // Pushes the file's data and the volume's blocks down to the drive.
    bool flush();
    bool size(u64& bytes) const;

    // The file's block map, in file order. False with the last OS error: ERROR_NOT_SUPPORTED
    // where the file system keeps its map to itself.
    bool extents(std::vector<FileExtent>& out) const;

    // Releases the file's space and asks the file system mounted at mountFolder to trim it
    // (FITRIM limited to the file's former place where the file system takes a range, else over
    // the whole volume: the file system trims only what is free). The file is empty afterwards.
    // False with the last OS error: ERROR_FILE_LEVEL_TRIM_NOT_SUPPORTED where the file system
    // does not trim.
    bool trimSpace(const std::string& mountFolder);

private:
    WorkFile(int fd, std::string path, bool removeOnClose);

    int m_fd;
    std::string m_path;
    bool m_removeOnClose;
    // Kept here: some FUSE file systems cannot tell the size of a file whose name is gone.
    u64 m_size = 0;
};

}  // namespace Platform
