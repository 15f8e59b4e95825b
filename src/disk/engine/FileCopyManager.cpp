/*
 * Copies a directory tree between two backup trees in four steps, each run on a worker through
 * run(): scan, create folders, copy files and finish folders. startStep admits a step only
 * directly after the one recorded before it, so the order is scan, folders, files, folder finish.
 * Scan fills m_directories, where each folder lists its files and their byte total and appears
 * after its parent. The later steps walk that list and measure progress against m_totalBytes. A
 * failure stores its cause in the shared status through fail() and ends the step.
 */
#include "disk/engine/FileCopyManager.h"

#include "platform/BackupStream.h"
#include "platform/BackupTree.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <algorithm>
#include <deque>

namespace Clone {

namespace {

// These two names are skipped at the source root in any letter case, and setup seeds
// m_skippedNames with them.
const char* const kPageFile = "pagefile.sys";
const char* const kHibernationFile = "hiberfil.sys";

// Folds ASCII letters only, and is equal only when both strings end at the same index.
// "PageFile.sys" matches "pagefile.sys", while "pagefile.sys.bak" does not, because the loop stops
// at b's end with i short of a.size().
bool equalsIgnoringCase(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

bool isDotName(const std::string& name) { return name == "." || name == ".."; }

bool isReparsePoint(const Platform::BackupFindData& data)
{
    return (data.fileAttributes & Platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool isDirectory(const Platform::BackupFindData& data)
{
    return (data.fileAttributes & Platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Paths are built by plain concatenation (directory + name), so every root must end in '/'. "/src"
// becomes "/src/", "" becomes "/", and "/src/" stays as it is.
std::string withSeparator(const std::string& root)
{
    if (root.empty() || root.back() != '/')
        return root + "/";
    return root;
}

}  // namespace

// One copy buffer of kCopyBufferSize is allocated here and reused by every transferStreams call.
FileCopyManager::FileCopyManager()
    : m_pathTree(Platform::makePathBackupTree()), m_buffer(std::make_unique<u8[]>(kCopyBufferSize))
{
    setName("FileCopyManager");
}

// Called before the members go, since a running step uses m_directories, m_buffer and the trees.
FileCopyManager::~FileCopyManager() { cancelAndJoin(); }

Result FileCopyManager::setup(const std::string& sourceRoot, const std::string& targetRoot, u64 expectedBytes)
{
    // Source and target both resolve through the same path tree.
    return setup(*m_pathTree, sourceRoot, *m_pathTree, targetRoot, expectedBytes);
}

Result FileCopyManager::setup(Platform::BackupTree& source, const std::string& sourceRoot,
                              Platform::BackupTree& target, const std::string& targetRoot, u64 expectedBytes)
{
    // Runs before any field is reset, as a running step reads them. The trees are kept as
    // pointers, not owned, and must stay valid while steps run.
    cancelAndJoin();
    m_source = &source;
    m_target = &target;
    m_sourceRoot = withSeparator(sourceRoot);
    m_targetRoot = withSeparator(targetRoot);
    m_expectedBytes = expectedBytes;
    m_directories.clear();
    // Each setup starts again from the two fixed names, and scan adds the root names it finds on
    // the target.
    m_skippedNames = {kPageFile, kHibernationFile};
    m_fileCount = 0;
    m_totalBytes = 0;
    resetStatus();
    return resOK;
}

Result FileCopyManager::startScan() { return startStep(1); }
Result FileCopyManager::startCreateDirectories() { return startStep(2); }
Result FileCopyManager::startCopyFiles() { return startStep(3); }
Result FileCopyManager::startFinishDirectories() { return startStep(4); }

// Returns resBusy while a step runs. The new step must be the recorded one plus one, or the call
// gives resInvalidConfiguration; after scan (1), startCopyFiles (3) fails because 1 + 1 != 3, and
// no step can be repeated. Only scan measures against the caller's estimate, while later steps use
// the scanned m_totalBytes. The previous cause is cleared.
Result FileCopyManager::startStep(u32 step)
{
    if (isRunning())
        return resBusy;
    const bool follows = update([&](Status& s) {
        if (s.progress.step + 1 != step) {
            LOG_WARNING << "File copy step " << step << " cannot follow step " << s.progress.step;
            return false;
        }
        s.progress.total = step == 1 ? m_expectedBytes : m_totalBytes;
        s.progress.done = 0;
        s.progress.step = step;
        s.cause = {};
        return true;
    });
    if (!follows)
        return resInvalidConfiguration;
    return start() ? resOK : resInternalError;
}

// Dispatches on the step number that startStep recorded. The step's Result goes to setResult, and
// the thread's return value is always 0.
int FileCopyManager::run()
{
    Result r;
    switch (progress().step) {
    case 1:
        r = scan();
        break;
    case 2:
        r = createDirectories();
        break;
    case 3:
        r = copyFiles();
        break;
    case 4:
        r = finishDirectories();
        break;
    default:
        r = resInternalError;
        break;
    }
    setResult(r);
    return 0;
}

// A breadth-first walk from the source root, so each folder is appended to m_directories after its
// parent, with the root at index 0. Progress grows by each folder's file bytes, and total is
// raised when the estimate proves short: an estimate of 100 with 150 bytes found ends with total
// 150.
Result FileCopyManager::scan()
{
    std::deque<std::string> work{m_sourceRoot};
    m_fileCount = 0;
    m_totalBytes = 0;
    setDone(0);
    bool root = true;
    while (!work.empty()) {
        if (stopRequested())
            return resCancelled;
        const std::string directory = work.front();
        work.pop_front();
        u64 directoryBytes = 0;
        std::vector<Platform::BackupFindData> files;
        const Result listed = forEachEntry(directory, [&](const Platform::BackupFindData& data) {
            // Only the root's entries are filtered. A name the target root already has, or whose
            // lookup fails with anything but not-found, joins the skip set. Below the root nothing
            // is skipped, not even a nested pagefile.sys.
            if (root) {
                // What the fresh target already holds at its root (the file system's own
                // folders) is left as it is.
                Platform::BackupFindData existing;
                i32 error = Platform::ERROR_SUCCESS;
                if (Platform::checked(error, m_target->findData(m_targetRoot + data.name, existing)) ||
                    error != Platform::ERROR_FILE_NOT_FOUND)
                    m_skippedNames.insert(data.name);
                if (isSkipped(data.name))
                    return resOK;
            }
            // A real folder is queued with a trailing '/', so its entries concatenate straight
            // onto it.
            if (isDirectory(data) && !isReparsePoint(data)) {
                work.push_back(directory + data.name + "/");
            } else {
                // A reparse point is copied as what it is, never entered.
                ++m_fileCount;
                m_totalBytes += data.fileSize;
                directoryBytes += data.fileSize;
                files.push_back(data);
            }
            // A stop is also checked after every entry, so a large folder ends the scan promptly.
            return stopRequested() ? resCancelled : resOK;
        });
        // A listing failure or a stop ends the scan with m_directories left partial.
        if (listed != resOK)
            return listed;
        m_directories.push_back({directory, directoryBytes, std::move(files)});
        root = false;
        update([directoryBytes](Status& s) {
            s.progress.done += directoryBytes;
            s.progress.total = std::max(s.progress.total, s.progress.done);
        });
    }
    return resOK;
}

Result FileCopyManager::createDirectories()
{
    for (size_t i = 0; i < m_directories.size(); ++i) {
        if (stopRequested())
            return resCancelled;
        addDone(m_directories[i].bytes);
        // The root's bytes are still counted, so done reaches m_totalBytes. Parents come before
        // children in the list, so each parent folder already exists when a child is created.
        if (i == 0)
            continue;  // the target root exists
        const std::string target = targetPathOf(m_directories[i].path);
        i32 error = Platform::ERROR_SUCCESS;
        if (!Platform::checked(error, m_target->createDirectory(target))) {
            LOG_ERROR << "CreateDirectoryW " << target << ": " << Utils::osErrorDescription(error);
            return fail(error, "create folder " + target);
        }
    }
    return resOK;
}

// Before folder i is copied, every folder up to index i + kFoldersReadAhead has been announced
// once. readAhead only grows, so each folder is announced a single time.
Result FileCopyManager::copyFiles()
{
    // The source is asked for the next few folders' files ahead of their reads.
    size_t readAhead = 0;
    for (size_t i = 0; i < m_directories.size(); ++i) {
        for (; readAhead < m_directories.size() && readAhead <= i + kFoldersReadAhead; ++readAhead)
            m_source->readAhead(m_directories[readAhead].path);
        const std::string& directory = m_directories[i].path;
        const std::string targetDirectory = targetPathOf(directory);
        for (const Platform::BackupFindData& data : m_directories[i].files) {
            if (stopRequested())
                return resCancelled;
            // The first failing file ends the whole step; nothing is skipped and retried.
            const Result r = copyFile(data, directory + data.name, targetDirectory + data.name);
            if (r != resOK)
                return r;
        }
    }
    return resOK;
}

// Lists the folder in one call, drops "." and "..", and stops at the first non-OK result from
// visit, returning it.
Result FileCopyManager::forEachEntry(const std::string& directory,
                                     const std::function<Result(const Platform::BackupFindData&)>& visit)
{
    std::vector<Platform::BackupFindData> entries;
    i32 error = Platform::ERROR_SUCCESS;
    if (!Platform::checked(error, m_source->list(directory, entries))) {
        LOG_ERROR << "FindFirstFile " << directory << ": " << Utils::osErrorDescription(error);
        return fail(error, "list of folder " + directory);
    }
    for (const Platform::BackupFindData& data : entries) {
        if (isDotName(data.name))
            continue;
        const Result r = visit(data);
        if (r != resOK)
            return r;
    }
    return resOK;
}

// A folder reparse point gets a new folder opened for restore, and anything else a new file. The
// streams can hold more bytes than fileSize, so progress is clamped during the transfer and then
// set to exactly base + fileSize.
Result FileCopyManager::copyFile(const Platform::BackupFindData& data, const std::string& source,
                                 const std::string& target)
{
    i32 error = Platform::ERROR_SUCCESS;
    std::unique_ptr<Platform::BackupTreeFile> targetFile;
    if (isReparsePoint(data) && isDirectory(data)) {
        // A folder reparse point (a junction, a folder link) is restored into a new folder.
        if (!Platform::checked(error, m_target->createDirectory(target))) {
            LOG_WARNING << "CreateDirectoryW " << target << " : " << Utils::osErrorDescription(error);
            return fail(error, "create folder " + target);
        }
        targetFile = m_target->open(target, Platform::BackupTree::Open::restore);
    } else {
        targetFile = m_target->open(target, Platform::BackupTree::Open::create);
    }
    if (!Platform::checked(error, targetFile != nullptr))
        return openFailed(error, target);
    std::unique_ptr<Platform::BackupTreeFile> sourceFile = m_source->open(source, Platform::BackupTree::Open::read);
    if (!Platform::checked(error, sourceFile != nullptr))
        return openFailed(error, source);
    const u64 base = done();
    if (stopRequested())
        return resCancelled;
    const Result r = transferStreams(*sourceFile, *targetFile, true, base, data.fileSize);
    if (r != resOK)
        return r;
    // The source is closed before the target is finished, and the target's close inside
    // finishTarget decides the outcome.
    sourceFile->close();
    const Result finished = finishTarget(*targetFile, data, true);
    if (finished != resOK)
        return finished;
    setDone(base + data.fileSize);
    return resOK;
}

// A failure to set the short name, times or attributes is only logged. Attributes are masked by
// kCopiedAttributes and skipped when withAttributes is false.
Result FileCopyManager::finishTarget(Platform::BackupTreeFile& target, const Platform::BackupFindData& data,
                                     bool withAttributes)
{
    i32 error = Platform::ERROR_SUCCESS;
    if (!data.alternateName.empty() && !Platform::checked(error, target.setShortName(data.alternateName)))
        LOG_WARNING << "SetFileShortName " << target.path() << " : " << Utils::osErrorDescription(error);
    if (!Platform::checked(error, target.setFileTime(data.creationTime, data.lastAccessTime, data.lastWriteTime,
                                                     data.changeTime)))
        LOG_WARNING << "SetFileTime " << target.path() << " : " << Utils::osErrorDescription(error);
    if (withAttributes && !Platform::checked(error, target.setAttributes(data.fileAttributes & kCopiedAttributes)))
        LOG_WARNING << "SetFileAttributes " << target.path() << " : " << Utils::osErrorDescription(error);
    // What the tree kept until the close is written then: a failure there is the copy's.
    if (!Platform::checked(error, target.close())) {
        LOG_ERROR << "CloseHandle " << target.path() << " : " << Utils::osErrorDescription(error);
        return fail(error, "close of " + target.path());
    }
    return resOK;
}

// Reads and writes buffer-sized chunks until a read returns 0 bytes. With progress on, done stays
// within base + size, and folders pass false. A stop after any chunk returns resCancelled, even
// when that chunk was the last.
Result FileCopyManager::transferStreams(Platform::BackupTreeFile& source, Platform::BackupTreeFile& target,
                                        bool withProgress, u64 base, u64 size)
{
    u64 copied = 0;
    i32 error = Platform::ERROR_SUCCESS;
    for (;;) {
        u32 n = 0;
        if (!Platform::checked(error, source.read(m_buffer.get(), kCopyBufferSize, n))) {
            LOG_WARNING << "BackupRead " << source.path() << ": " << Utils::osErrorDescription(error);
            return fail(error, "read of " + source.path());
        }
        if (n == 0)
            return resOK;
        u32 written = 0;
        if (!Platform::checked(error, target.write(m_buffer.get(), n, written))) {
            LOG_WARNING << "BackupWrite " << target.path() << ": " << Utils::osErrorDescription(error);
            return fail(error, "write of " + target.path());
        }
        copied += n;
        if (withProgress)
            setDone(base + std::min(copied, size));
        if (stopRequested())
            return resCancelled;
    }
}

Result FileCopyManager::finishDirectories()
{
    // Walks the list backwards. Because each folder appears after its parent, every folder is
    // finished after all folders below it, and the root comes last.
    for (size_t i = m_directories.size(); i-- > 0;) {
        if (stopRequested())
            return resCancelled;
        const Result r = finishDirectory(m_directories[i].path, targetPathOf(m_directories[i].path));
        if (r != resOK)
            return r;
        addDone(m_directories[i].bytes);
    }
    return resOK;
}

Result FileCopyManager::finishDirectory(const std::string& source, const std::string& target)
{
    i32 error = Platform::ERROR_SUCCESS;
    // The target folder is opened for restore, and its streams come from the source folder read
    // through the backup stream.
    std::unique_ptr<Platform::BackupTreeFile> targetFile = m_target->open(target, Platform::BackupTree::Open::restore);
    if (!Platform::checked(error, targetFile != nullptr))
        return openFailed(error, target);
    std::unique_ptr<Platform::BackupTreeFile> sourceFile = m_source->open(source, Platform::BackupTree::Open::read);
    if (!Platform::checked(error, sourceFile != nullptr))
        return openFailed(error, source);
    // A stop inside a folder's streams leaves it unfinished, so the step must not report
    // success for it (the root is finished last, with no later check to catch the stop).
    const Result r = transferStreams(*sourceFile, *targetFile, false, 0, 0);
    if (r != resOK)
        return r;
    Platform::BackupFindData data;
    const bool found = Platform::checked(error, m_source->findData(source, data));
    if (!found) {
        LOG_WARNING << "GetFileAttributes " << source << " : " << Utils::osErrorDescription(error);
        // When the attribute lookup fails, data is cleared and only the times come from the open
        // handle. found stays false, so finishTarget leaves the attributes alone.
        data = Platform::BackupFindData();
        if (!Platform::checked(error, sourceFile->getFileTime(data.creationTime, data.lastAccessTime,
                                                              data.lastWriteTime, data.changeTime)))
            LOG_WARNING << "GetFileTime " << source << " : " << Utils::osErrorDescription(error);
    }
    sourceFile->close();
    return finishTarget(*targetFile, data, found);
}

// Turns the OS error into an ErrorInfo described by what, publishes it as the status cause and
// returns its Result. startStep clears the cause again.
Result FileCopyManager::fail(i32 error, const std::string& what)
{
    const Utils::ErrorInfo cause = Utils::ErrorInfo::fromOSError(error, what);
    // Published with the step's result: run() keeps it when the step ends with its result.
    update([&cause](Status& s) { s.cause = cause; });
    return cause.result;
}

Result FileCopyManager::openFailed(i32 error, const std::string& path)
{
    LOG_WARNING << "CreateFileW " << path << " : " << Utils::osErrorDescription(error);
    return fail(error, "open " + path);
}

bool FileCopyManager::isSkipped(const std::string& name) const
{
    // Names found on the target match exactly; the paging and hibernation files in any case.
    return m_skippedNames.count(name) != 0 || equalsIgnoringCase(name, kPageFile) ||
           equalsIgnoringCase(name, kHibernationFile);
}

std::string FileCopyManager::targetPathOf(const std::string& sourcePath) const
{
    // Swaps the source root prefix for the target root: with roots "/mnt/src/" and "/mnt/dst/",
    // "/mnt/src/a/b/" becomes "/mnt/dst/a/b/". Every scanned path begins with m_sourceRoot.
    return m_targetRoot + sourcePath.substr(m_sourceRoot.size());
}

void FileCopyManager::addDone(u64 bytes)
{
    // addDone adds to the shared done count, while setDone below sets an absolute value.
    update([bytes](Status& s) { s.progress.done += bytes; });
}

void FileCopyManager::setDone(u64 value)
{
    update([value](Status& s) { s.progress.done = value; });
}

u64 FileCopyManager::done() const { return progress().done; }

}  // namespace Clone
