// Files that take up a volume's free space for a while: a TRIM fills free space with them so
// that exactly the space they cover can be trimmed without touching anyone's data.
//
// A work file is created exclusively (an existing file of that name is never opened for
// writing, so a second run cannot truncate the first run's file) and write-through, and its
// name is removed at once: the file lives while it is open and is gone when it is closed. On
// FUSE file systems, which handle an open file without a name badly, the name goes when the
// file is closed, so a run that is killed leaves its file behind.
//
// Every work file therefore starts with a header sector naming its owner (process id, the
// process's start and the boot it ran in), and its owner holds a lock on it while it runs. A
// file of the name left by a run that is no longer alive is removed by the next create; one
// whose owner is alive, or one that is no work file at all, is never touched.
//
// The data a work file is filled with tags every 512-byte sector with the file's own number
// and the sector's place in the file, so that the file's place on the volume (the file system's
// block map: FIEMAP, else FIBMAP) can be proved sector by sector on the volume's block device
// before that place is discarded. Where the file system answers no block map, the map is "not
// supported" - never guessed.
#pragma once

#include "base/Types.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

class VolumeHandle;

// One piece of a file's block map: file offset, byte offset on the volume and length, all in
// bytes. mapped is false where the file system gives no fixed place on the volume (a hole,
// or data that is not yet allocated, encoded, or stored inline).
struct FileExtent {
    u64 logical = 0;
    u64 physical = 0;
    u64 length = 0;
    bool mapped = true;
};

// Told how many bytes are done so far; false stops the work (ERROR_OPERATION_ABORTED).
using WorkFileProgress = std::function<bool(u64 done)>;

class WorkFile {
public:
    static constexpr u32 kSector = 512;
    // The header sector at the start of every work file.
    static constexpr u32 kHeaderSize = kSector;

    // Creates the file (mode 0600), takes its lock, writes its header and removes its name
    // (where the file system allows). A file of that name left by a run that has ended is
    // removed first. Null with the last OS error: ERROR_ALREADY_EXISTS when a live run holds
    // the name (its process id in holder, 0 when it has not written its header yet),
    // ERROR_FILE_EXISTS when the name belongs to a file that is no work file.
    static std::unique_ptr<WorkFile> create(const std::string& path, long* holder = nullptr);
    // Removes the file of that name when it was left by a run that has ended. False when no
    // file has the name; true when one has (removed, or kept because a live run holds it or it
    // is no work file).
    static bool removeLeftover(const std::string& path);
    ~WorkFile();
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    const std::string& path() const { return m_path; }
    // The header's bytes, as they stand at the start of the file.
    const std::vector<u8>& header() const { return m_header; }

    // Gives the file size bytes (the header included; rounded down to whole sectors).
    // needClusters fills it with tagged data so that the file really holds its clusters;
    // otherwise the file is only lengthened where the file system can (it then holds no
    // clusters). False with the last OS error (ERROR_DISK_FULL when the volume runs out).
    // progress, when given, hears the bytes filled so far after each piece written.
    bool reserve(u64 size, bool needClusters, const WorkFileProgress& progress = {});

    // Writes at the current end. False with the last OS error; written tells how much went.
    bool write(const void* data, u32 size, u32& written);
    // Pushes the file's data and the volume's blocks down to the drive.
    bool flush();
    bool size(u64& bytes) const;

    // The file's block map, in file order. False with the last OS error: ERROR_NOT_SUPPORTED
    // where the file system keeps its map to itself.
    bool extents(std::vector<FileExtent>& out) const;
    // True when the file system gives a fixed place on the volume for every byte of the file
    // (a file filled with data whose map is complete). False with ERROR_NOT_SUPPORTED where
    // it gives none, or only holes; another error when the map could not be read.
    bool hasBlockMap(std::vector<FileExtent>* map = nullptr) const;

    // Discards the clusters the file holds, through the block device of the volume it lies in,
    // and nothing else: the file's block map is read, every sector it names is read back from
    // the device and must hold this file's tag for that place, and only then are the pieces
    // discarded. The file keeps its clusters until it is closed. False with the last OS error:
    // ERROR_NOT_SUPPORTED without a block map, ERROR_INVALID_DATA when the device's sectors
    // do not hold the file's data (nothing is discarded then), ERROR_FILE_LEVEL_TRIM_NOT_SUPPORTED
    // when the device does not discard. trimmed tells the bytes discarded.
    bool trimSpace(VolumeHandle& volume, u64& trimmed, const WorkFileProgress& progress = {});

private:
    WorkFile(int fd, std::string path, bool removeOnClose);
    bool writeHeader();
    // The tag of the sector at a file offset.
    void tagSector(u8* sector, u64 offset) const;

    int m_fd;
    std::string m_path;
    bool m_removeOnClose;
    u64 m_nonce = 0;
    std::vector<u8> m_header;
    // Kept here: some FUSE file systems cannot tell the size of a file whose name is gone.
    u64 m_size = 0;
};

}  // namespace Platform
