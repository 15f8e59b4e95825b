/*
 * Reads and restores backup streams of a mounted file system's paths. PathTree lists folders with
 * BackupFind and opens each path as a PathFile. A PathFile pairs one BackupFile with the
 * BackupContext that reads its stream records out or writes them in. The tree keeps no change time
 * or short names. Closing a PathFile aborts both contexts before the file itself is closed.
 */
#include "platform/BackupTree.h"

#include "platform/Errors.h"
#include "platform/FileIO.h"

namespace Platform {

namespace {

class PathFile : public BackupTreeFile {
public:
    const std::string& path() const override { return m_file.path(); }

    bool open(const std::string& path, BackupTree::Open how)
    {
        // read opens what exists with write false, restore opens it with write true, and create
        // makes a new file instead.
        return how == BackupTree::Open::create ? m_file.create(path) : m_file.open(path, how == BackupTree::Open::restore);
    }

    bool read(u8* buffer, u32 length, u32& done) override
    {
        // Security is always processed, so the security descriptor is part of what is read and
        // restored.
        return m_context.read(m_file, buffer, length, done, false, true);
    }
    bool write(const u8* buffer, u32 length, u32& done) override
    {
        return m_context.write(m_file, buffer, length, done, false, true);
    }
    bool getFileTime(u64& creation, u64& lastAccess, u64& lastWrite, u64& change) override
    {
        // This tree keeps no change time, so it always reports 0.
        change = 0;
        return m_file.getFileTime(creation, lastAccess, lastWrite);
    }
    bool setFileTime(u64 creation, u64 lastAccess, u64 lastWrite, u64) override
    {
        return m_file.setFileTime(creation, lastAccess, lastWrite);
    }
    bool setAttributes(u32 attributes) override { return setBackupAttributes(m_file.path(), attributes); }
    bool setShortName(const std::string&) override { return true; }
    // Both contexts are aborted before the file closes; their results are not used, and the file's
    // own close decides the result.
    bool close() override
    {
        // A file that never opened has nothing to end; ending its contexts anyway would set the
        // last error to an invalid handle in place of the reason the open failed.
        if (!m_file.isOpen())
            return true;
        u32 ignored = 0;
        m_context.read(m_file, nullptr, 0, ignored, true, true);
        m_context.write(m_file, nullptr, 0, ignored, true, true);
        return m_file.close();
    }
    // The result is discarded here; callers that need it call close first.
    ~PathFile() override { close(); }

private:
    BackupFile m_file;
    BackupContext m_context;
};

class PathTree : public BackupTree {
public:
    bool list(const std::string& directory, std::vector<BackupFindData>& entries) override
    {
        entries.clear();
        BackupFind find;
        BackupFindData data;
        if (!find.findFirst(directory, data))
            return false;
        do {
            // The entries "." and ".." are dropped, as BackupTree::list requires.
            if (data.name != "." && data.name != "..")
                entries.push_back(data);
        } while (find.findNext(data));
        // The listing counts as complete only when findNext stopped with ERROR_NO_MORE_FILES; any
        // other stop fails, leaving the entries read so far in place.
        return lastError() == ERROR_NO_MORE_FILES;
    }
    bool findData(const std::string& path, BackupFindData& data) override { return getBackupFindData(path, data); }
    bool createDirectory(const std::string& path) override { return Platform::createDirectory(path); }
    std::unique_ptr<BackupTreeFile> open(const std::string& path, Open how) override
    {
        auto file = std::make_unique<PathFile>();
        // On failure the PathFile is destroyed here; its close skips the aborts, so the open's
        // error stays the last error.
        if (!file->open(path, how))
            return nullptr;
        return file;
    }
};

}  // namespace

std::unique_ptr<BackupTree> makePathBackupTree() { return std::make_unique<PathTree>(); }

}  // namespace Platform
