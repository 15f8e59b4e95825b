#include "disk/engine/FileCopyManager.h"

#include "platform/BackupStream.h"
#include "platform/BackupTree.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <algorithm>
#include <deque>

namespace Clone {

namespace {

const char* const kPageFile = "pagefile.sys";
const char* const kHibernationFile = "hiberfil.sys";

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

// The last OS error as a log text and as the step's result.
Result lastErrorResult(std::string& text)
{
    const i32 code = Platform::lastError();
    text = Utils::osErrorDescription(code);
    return Utils::mapOSError(code);
}

// A file or folder that could not be opened, logged; the step's result.
Result openFailed(const std::string& path)
{
    std::string text;
    const Result r = lastErrorResult(text);
    LOG_WARNING << "CreateFileW " << path << " : " << text;
    return r;
}

std::string withSeparator(const std::string& root)
{
    if (root.empty() || root.back() != '/')
        return root + "/";
    return root;
}

}  // namespace

FileCopyManager::FileCopyManager()
    : m_pathTree(Platform::makePathBackupTree()), m_buffer(std::make_unique<u8[]>(kCopyBufferSize))
{
    setName("FileCopyManager");
}

FileCopyManager::~FileCopyManager() { cancelAndJoin(); }

Result FileCopyManager::setup(const std::string& sourceRoot, const std::string& targetRoot, u64 expectedBytes)
{
    return setup(*m_pathTree, sourceRoot, *m_pathTree, targetRoot, expectedBytes);
}

Result FileCopyManager::setup(Platform::BackupTree& source, const std::string& sourceRoot,
                              Platform::BackupTree& target, const std::string& targetRoot, u64 expectedBytes)
{
    cancelAndJoin();
    m_source = &source;
    m_target = &target;
    m_sourceRoot = withSeparator(sourceRoot);
    m_targetRoot = withSeparator(targetRoot);
    m_expectedBytes = expectedBytes;
    m_directories.clear();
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
        return true;
    });
    if (!follows)
        return resInvalidConfiguration;
    return start() ? resOK : resInternalError;
}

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
        const Result listed = forEachEntry(directory, [&](const Platform::BackupFindData& data) {
            if (root) {
                // What the fresh target already holds at its root (the file system's own
                // folders) is left as it is.
                Platform::BackupFindData existing;
                if (m_target->findData(m_targetRoot + data.name, existing) ||
                    Platform::lastError() != Platform::ERROR_FILE_NOT_FOUND)
                    m_skippedNames.insert(data.name);
                if (isSkipped(data.name))
                    return resOK;
            }
            if (isDirectory(data) && !isReparsePoint(data)) {
                work.push_back(directory + data.name + "/");
            } else {
                // A reparse point is copied as what it is, never entered.
                ++m_fileCount;
                m_totalBytes += data.fileSize;
                directoryBytes += data.fileSize;
            }
            return stopRequested() ? resCancelled : resOK;
        });
        if (listed != resOK)
            return listed;
        m_directories.push_back({directory, directoryBytes});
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
        if (i == 0)
            continue;  // the target root exists
        const std::string target = targetPathOf(m_directories[i].path);
        if (!m_target->createDirectory(target)) {
            std::string text;
            const Result r = lastErrorResult(text);
            LOG_ERROR << "CreateDirectoryW " << target << ": " << text;
            return r;
        }
    }
    return resOK;
}

Result FileCopyManager::copyFiles()
{
    for (size_t i = 0; i < m_directories.size(); ++i) {
        const std::string& directory = m_directories[i].path;
        const std::string targetDirectory = targetPathOf(directory);
        const Result r = forEachEntry(directory, [&](const Platform::BackupFindData& data) {
            if (stopRequested())
                return resCancelled;
            if (i == 0 && isSkipped(data.name))
                return resOK;
            if (isDirectory(data) && !isReparsePoint(data))
                return resOK;
            return copyFile(data, directory + data.name, targetDirectory + data.name);
        });
        if (r != resOK)
            return r;
    }
    return resOK;
}

Result FileCopyManager::forEachEntry(const std::string& directory,
                                     const std::function<Result(const Platform::BackupFindData&)>& visit)
{
    std::vector<Platform::BackupFindData> entries;
    if (!m_source->list(directory, entries)) {
        std::string text;
        const Result r = lastErrorResult(text);
        LOG_ERROR << "FindFirstFile " << directory << ": " << text;
        return r;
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

Result FileCopyManager::copyFile(const Platform::BackupFindData& data, const std::string& source,
                                 const std::string& target)
{
    std::string text;
    std::unique_ptr<Platform::BackupTreeFile> targetFile;
    if (isReparsePoint(data) && isDirectory(data)) {
        // A folder reparse point (a junction, a folder link) is restored into a new folder.
        if (!m_target->createDirectory(target)) {
            const Result r = lastErrorResult(text);
            LOG_WARNING << "CreateDirectoryW " << target << " : " << text;
            return r;
        }
        targetFile = m_target->open(target, Platform::BackupTree::Open::restore);
    } else {
        targetFile = m_target->open(target, Platform::BackupTree::Open::create);
    }
    if (!targetFile)
        return openFailed(target);
    std::unique_ptr<Platform::BackupTreeFile> sourceFile = m_source->open(source, Platform::BackupTree::Open::read);
    if (!sourceFile)
        return openFailed(source);
    const u64 base = done();
    if (stopRequested())
        return resCancelled;
    const Result r = transferStreams(*sourceFile, *targetFile, true, base, data.fileSize);
    if (r != resOK)
        return r;
    sourceFile->close();
    const Result finished = finishTarget(*targetFile, data, true);
    if (finished != resOK)
        return finished;
    setDone(base + data.fileSize);
    return resOK;
}

Result FileCopyManager::finishTarget(Platform::BackupTreeFile& target, const Platform::BackupFindData& data,
                                     bool withAttributes)
{
    std::string text;
    if (!data.alternateName.empty() && !target.setShortName(data.alternateName)) {
        lastErrorResult(text);
        LOG_WARNING << "SetFileShortName " << target.path() << " : " << text;
    }
    if (!target.setFileTime(data.creationTime, data.lastAccessTime, data.lastWriteTime, data.changeTime)) {
        lastErrorResult(text);
        LOG_WARNING << "SetFileTime " << target.path() << " : " << text;
    }
    if (withAttributes && !target.setAttributes(data.fileAttributes & kCopiedAttributes)) {
        lastErrorResult(text);
        LOG_WARNING << "SetFileAttributes " << target.path() << " : " << text;
    }
    // What the tree kept until the close is written then: a failure there is the copy's.
    if (!target.close()) {
        const Result r = lastErrorResult(text);
        LOG_ERROR << "CloseHandle " << target.path() << " : " << text;
        return r;
    }
    return resOK;
}

Result FileCopyManager::transferStreams(Platform::BackupTreeFile& source, Platform::BackupTreeFile& target,
                                        bool withProgress, u64 base, u64 size)
{
    u64 copied = 0;
    std::string text;
    for (;;) {
        u32 n = 0;
        if (!source.read(m_buffer.get(), kCopyBufferSize, n)) {
            const Result r = lastErrorResult(text);
            LOG_WARNING << "BackupRead " << source.path() << ": " << text;
            return r;
        }
        if (n == 0)
            return resOK;
        u32 written = 0;
        if (!target.write(m_buffer.get(), n, written)) {
            const Result r = lastErrorResult(text);
            LOG_WARNING << "BackupWrite " << target.path() << ": " << text;
            return r;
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
    std::string text;
    std::unique_ptr<Platform::BackupTreeFile> targetFile = m_target->open(target, Platform::BackupTree::Open::restore);
    if (!targetFile)
        return openFailed(target);
    std::unique_ptr<Platform::BackupTreeFile> sourceFile = m_source->open(source, Platform::BackupTree::Open::read);
    if (!sourceFile)
        return openFailed(source);
    // A stop inside a folder's streams leaves it unfinished, so the step must not report
    // success for it (the root is finished last, with no later check to catch the stop).
    const Result r = transferStreams(*sourceFile, *targetFile, false, 0, 0);
    if (r != resOK)
        return r;
    Platform::BackupFindData data;
    const bool found = m_source->findData(source, data);
    if (!found) {
        lastErrorResult(text);
        LOG_WARNING << "GetFileAttributes " << source << " : " << text;
        data = Platform::BackupFindData();
        if (!sourceFile->getFileTime(data.creationTime, data.lastAccessTime, data.lastWriteTime, data.changeTime)) {
            lastErrorResult(text);
            LOG_WARNING << "GetFileTime " << source << " : " << text;
        }
    }
    sourceFile->close();
    return finishTarget(*targetFile, data, found);
}

bool FileCopyManager::isSkipped(const std::string& name) const
{
    // Names found on the target match exactly; the paging and hibernation files in any case.
    return m_skippedNames.count(name) != 0 || equalsIgnoringCase(name, kPageFile) ||
           equalsIgnoringCase(name, kHibernationFile);
}

std::string FileCopyManager::targetPathOf(const std::string& sourcePath) const
{
    return m_targetRoot + sourcePath.substr(m_sourceRoot.size());
}

void FileCopyManager::addDone(u64 bytes)
{
    update([bytes](Status& s) { s.progress.done += bytes; });
}

void FileCopyManager::setDone(u64 value)
{
    update([value](Status& s) { s.progress.done = value; });
}

u64 FileCopyManager::done() const { return progress().done; }

}  // namespace Clone
