// Files that take up a volume's free space for a while: a TRIM gives a work file the volume's
// free clusters and discards exactly the ranges the file system's own map says the file holds.
//
// A work file is only sized, never written: its clusters are allocated and nothing is written
// into them (beyond the file system's own metadata), so filling a volume costs no data
// transfer. The file system's allocation is the guarantee that the ranges hold nothing live.
// How the clusters are allocated depends on what the volume's mount answers:
// - a mount that answers fallocate and FIEMAP (ext4, xfs, a kernel NTFS driver): the file is
//   made on the mounted volume, fallocate gives it unwritten extents and FIEMAP maps them;
// - NTFS through ntfs-3g (sparse extension, no fallocate): the volume is taken out of its
//   mounts for the few seconds the work needs, when nothing on it is open for writing, and the
//   file is sized in this process through libntfs-3g (clusters allocated, initialized size 0)
//   and mapped from its run list (NtfsWorkFile); the volume is mounted back as it was when the
//   file is closed.
// Any other mount gets no work file: "not supported", never a guessed map.
//
// Every work file has a record in the program's state folder (WorkFileRecord), written before
// the file is created and removed after it is deleted: a file left by a run that was killed,
// or whose volume went away under it, is known by that record and removed by a later sweep;
// a file that no record names is never touched. Work files are named "trovik.<n>.bin" in the
// volume's root, with the first number that no file has.
#pragma once

#include "base/Types.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

class WorkFileRecord;

// One piece of a file's block map: file offset, byte offset on the volume and length, all in
// bytes. mapped is false where the file system gives no fixed place on the volume (a hole,
// or data that is not yet allocated, encoded, or stored inline).
struct FileExtent {
    u64 logical = 0;
    u64 physical = 0;
    u64 length = 0;
    bool mapped = true;
};

// The volume a work file is made on: its block device, the folder it is mounted at (ending
// with '/') and its file system as the volume query names it ("NTFS", "ext4", ...).
struct WorkFilePlace {
    std::string device;
    std::string folder;
    std::string fileSystem;
};

class WorkFile {
public:
    // Makes a work file of at most size bytes on the volume, leaving keepFree bytes of it free,
    // its clusters allocated and nothing written. Null with the last OS error:
    // ERROR_NOT_SUPPORTED where the mount can give no sized, mapped file;
    // ERROR_SHARING_VIOLATION where the volume cannot be taken (detail then names the programs
    // and files that hold it, "name (pid): file" joined by ", "); ERROR_DISK_FULL when no
    // cluster is free beyond keepFree, or none of those free could be given to the file (detail
    // then says why); ERROR_DEV_NOT_EXIST when the folder no longer holds the volume.
    //
    // Where stop is given, a file made on the mounted volume is created, sized and later deleted
    // on a thread of its own: a file system frozen meanwhile holds those calls in the kernel for
    // as long as the freeze lasts, and a stop heard while one is held ends the wait about half a
    // second later (null, or close() false, with ERROR_OPERATION_ABORTED). The held call then
    // finishes on its thread, which deletes the file it made and removes its record; where the
    // process ends first, the record stays for a later sweep. stop is never called once the
    // wait has ended.
    static std::unique_ptr<WorkFile> create(const WorkFilePlace& place, u64 size, u64 keepFree, std::string& detail,
                                            const std::function<bool()>& stop = {});
    // Makes a small file holding data on the mounted volume, written through to its blocks
    // and mapped: the proof of a volume's mapping. name is its name in the volume's root; where
    // a file has that name, the work files' names are tried after it (ERROR_FILE_EXISTS when
    // every one is taken).
    static std::unique_ptr<WorkFile> createWritten(const WorkFilePlace& place, const std::string& name,
                                                   const std::vector<u8>& data);
    // Gives back the space that work files of ended runs still hold on an NTFS volume that was
    // mounted again before a sweep could reach them (a file record a killed deletion left
    // without its name, clusters a killed sizing marked in use; see WorkFileRecord): where a
    // record waits for the volume, it is taken out of its mounts as for a work file, they are
    // removed in this process, and it is mounted back. True when nothing waits or all of it was
    // given back; false with the last OS error (ERROR_SHARING_VIOLATION where the volume cannot
    // be taken now, detail then names what holds it), the records then wait for the next run.
    static bool finishLeftovers(const WorkFilePlace& place, std::string& detail);

    // Closes the file and deletes it if close() was not called; a failure is only logged.
    virtual ~WorkFile();
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    // The file's path as the volume's mount shows it.
    const std::string& path() const { return m_path; }
    // The block device of the volume the file was made on.
    const std::string& device() const { return m_device; }
    u64 size() const { return m_size; }
    // Where the file lies on its volume (byte offsets from the volume's start), in file order.
    const std::vector<FileExtent>& extents() const { return m_extents; }
    // Whether the volume the file was made on is still there as it was: the ranges may be
    // handed on only while it is. False with ERROR_DEV_NOT_EXIST.
    virtual bool onVolume() const = 0;
    // Deletes the file and gives the volume back as it was. False with the last OS error
    // (ERROR_DEV_NOT_EXIST when the volume went away under the run: its record then stays, so
    // that a later sweep removes the file).
    bool close();
    // Why a close that failed did not give the volume back as it was, for the user ("<folder>:
    // why"); empty where it did, or where the file itself could not be deleted.
    const std::string& notGivenBack() const { return m_notGivenBack; }
    // Why a close that failed because the file's record could not be written did (see
    // unwrittenRecordCause: a full state folder); empty otherwise.
    const std::string& unwrittenRecord() const { return m_unwrittenRecord; }

protected:
    WorkFile(std::string path, std::string device, std::unique_ptr<WorkFileRecord> record);
    // Deletes the file; false with the last OS error.
    virtual bool remove() = 0;

    std::string m_path;
    std::string m_device;
    u64 m_size = 0;
    std::vector<FileExtent> m_extents;
    std::unique_ptr<WorkFileRecord> m_record;
    bool m_closed = false;
    std::string m_notGivenBack;
    std::string m_unwrittenRecord;
};

// "trovik.<n>.bin".
std::string workFileName(int number);
// How many names (numbers 0 to this less one) a run tries before it gives up: files of the
// user's may carry the first ones.
constexpr int kWorkFileNames = 64;
// Adds a piece to a map in file order, joined to the piece before where it goes on from it on
// the volume.
void appendExtent(std::vector<FileExtent>& map, const FileExtent& piece);
// Whether two paths name the same block device.
bool sameBlockDevice(const std::string& a, const std::string& b);
// Work files of one volume are made one at a time, across processes: the lock of a volume
// (by its device node), held while it lives. Waits until it is free or stop answers true (then
// stopped() says so and the lock is not held). A lock that cannot be taken (its file is a
// folder, FIFO, socket or link, or the lock call fails) is not held either: nothing may be
// done on the volume then, since another process could be making its work file there.
class WorkFileVolumeLock {
public:
    WorkFileVolumeLock(const std::string& device, const std::function<bool()>& stop);
    bool stopped() const { return m_stopped; }
    bool held() const { return m_held; }
    // The lock file, and the OS error that kept the lock from being taken (0 while it is held):
    // ERROR_OPEN_FAILED or ERROR_CANT_RESOLVE_FILENAME where the file is not a regular one.
    const std::string& path() const { return m_path; }
    i32 error() const { return m_error; }
    ~WorkFileVolumeLock();
    WorkFileVolumeLock(const WorkFileVolumeLock&) = delete;
    WorkFileVolumeLock& operator=(const WorkFileVolumeLock&) = delete;

private:
    int m_fd = -1;
    bool m_stopped = false;
    bool m_held = false;
    i32 m_error = 0;
    std::string m_path;
};

}  // namespace Platform
