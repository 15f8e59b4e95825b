// Copies the contents of a source volume into a freshly formatted target volume file by file,
// through the backup streams of the platform layer, so that security descriptors, alternate
// data streams, extended attributes, reparse data, attributes and times travel with each file
// and folder.
//
// The owner sets it up with both roots and then runs four steps, one after the other, each on
// the manager's own worker thread: scan the source (1), create the target folders (2), copy the
// files (3) and finish the folders (4: their backup streams, times and attributes, deepest
// first). The owner polls isRunning() and progress(), may ask for a stop with requestStop(),
// and reads result() when a step has ended. Nothing already copied is removed.
//
// Reparse points (links) are copied as reparse points and never followed. A file with several
// names (hard links) becomes one separate file per name.
//
// Both sides are backup trees: Linux folders (the first setup) or volumes the owner opened in
// this process (the second, an NTFS volume read and written through libntfs-3g); short names
// and the time a record last changed travel where both trees keep them.
#pragma once

#include "runtime/Job.h"
#include "runtime/Result.h"
#include "runtime/Types.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Platform {
class BackupTree;
class BackupTreeFile;
struct BackupFindData;
}  // namespace Platform

namespace Clone {

// The step that runs or ran last (1-4, 0 before the first) and how far it has got.
struct FileCopyProgress {
    u32 step = 0;
    u64 done = 0;
    u64 total = 0;
};

class FileCopyManager : public Threads::Job<FileCopyProgress> {
public:
    // One folder found by the scan.
    struct DirectoryRecord {
        std::string path;  // full source path, ending in "/"
        u64 bytes = 0;     // sum of the sizes of the files directly in it
        // Its files (reparse points among them) as the scan listed them: the copy lists no
        // folder again.
        std::vector<Platform::BackupFindData> files;
    };

    using Progress = FileCopyProgress;

    static constexpr u32 kCopyBufferSize = 4194304;
    // How many folders ahead of the copy the source is asked to read their files.
    static constexpr size_t kFoldersReadAhead = 4;
    // Attributes that travel: read-only, hidden, system, archive, normal, temporary and
    // not-content-indexed.
    static constexpr u32 kCopiedAttributes = 0x21A7;

    FileCopyManager();
    // Stops and joins a running step.
    ~FileCopyManager() override;

    // Stops a running step and waits for it, then starts over with these roots; a "/" is
    // appended where a root lacks one. expectedBytes is the progress total of the scan.
    Result setup(const std::string& sourceRoot, const std::string& targetRoot, u64 expectedBytes);
    // The same between two trees the owner keeps open until the last step has ended; the roots
    // are paths in them ("/" for a whole volume).
    Result setup(Platform::BackupTree& source, const std::string& sourceRoot, Platform::BackupTree& target,
                 const std::string& targetRoot, u64 expectedBytes);

    // Each starts its step: resBusy while a step runs, resInvalidConfiguration when the step
    // does not follow the last one started, resInternalError when the thread cannot start.
    Result startScan();
    Result startCreateDirectories();
    Result startCopyFiles();
    Result startFinishDirectories();

    // progress() and result() (the job's) give the running step's progress and the result of
    // the step that ran last, both taken under the job's lock; cause() why that step failed
    // where a call of the trees failed (its OS error and what it was applied to).

    // What the scan found; stable between steps.
    const std::vector<DirectoryRecord>& directories() const { return m_directories; }
    u64 fileCount() const { return m_fileCount; }
    u64 totalBytes() const { return m_totalBytes; }

protected:
    int run() override;

private:
    Result startStep(u32 step);

    Result scan();
    Result createDirectories();
    Result copyFiles();
    Result finishDirectories();

    // Calls visit for every entry of the folder but "." and ".."; the first result that is not
    // resOK ends the listing. A folder that cannot be listed is logged as an error.
    Result forEachEntry(const std::string& directory, const std::function<Result(const Platform::BackupFindData&)>& visit);
    Result copyFile(const Platform::BackupFindData& data, const std::string& source, const std::string& target);
    Result finishDirectory(const std::string& source, const std::string& target);
    // Copies every backup stream of source into target; with progress, done follows
    // base + the bytes copied, at most size. A stop request ends it with resCancelled.
    Result transferStreams(Platform::BackupTreeFile& source, Platform::BackupTreeFile& target, bool withProgress,
                           u64 base, u64 size);
    // Short name, times and attributes (when known) of a restored file or folder, then its close.
    Result finishTarget(Platform::BackupTreeFile& target, const Platform::BackupFindData& data, bool withAttributes);

    // A failed call of the trees: its OS error, as the platform gave it back, becomes the
    // step's cause (what failed and on which path); the error's result.
    Result fail(i32 error, const std::string& what);
    // A file or folder that could not be opened, logged; the step's result.
    Result openFailed(i32 error, const std::string& path);
    bool isSkipped(const std::string& name) const;
    std::string targetPathOf(const std::string& sourcePath) const;
    void addDone(u64 bytes);
    void setDone(u64 value);
    u64 done() const;

    std::unique_ptr<Platform::BackupTree> m_pathTree;  // the Linux folders, for the first setup
    Platform::BackupTree* m_source = nullptr;
    Platform::BackupTree* m_target = nullptr;
    std::string m_sourceRoot;
    u64 m_expectedBytes = 0;
    std::string m_targetRoot;
    std::set<std::string> m_skippedNames;
    std::vector<DirectoryRecord> m_directories;
    u64 m_fileCount = 0;
    u64 m_totalBytes = 0;

    std::unique_ptr<u8[]> m_buffer;  // one buffer for every backup read and write
};

}  // namespace Clone
