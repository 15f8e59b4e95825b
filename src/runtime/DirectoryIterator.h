// Walks the entries of one folder, "." and ".." included, in the order the file system gives
// them. Use: construct on a folder, then while name() is not empty use the entry and call next().
#pragma once

#include "runtime/Timestamp.h"
#include "runtime/Types.h"

#include <memory>
#include <string>

namespace Files {

class DirectoryIterator {
public:
    // Opens the listing at once; a folder that cannot be listed gives no entry.
    explicit DirectoryIterator(const std::string& directory);
    ~DirectoryIterator();
    DirectoryIterator(const DirectoryIterator&) = delete;
    DirectoryIterator& operator=(const DirectoryIterator&) = delete;

    // Closes the current listing and opens the one of another folder, positioned on its first
    // entry; an empty text or a folder that cannot be listed gives no entry.
    void open(const std::string& directory);

    // Moves to the next entry; after the last one the name turns empty and the listing closes.
    void next();

    // The folder, ending in a separator.
    const std::string& directory() const { return m_directory; }
    // The current entry's name; empty at the end.
    const std::string& name() const { return m_name; }
    // directory() + name().
    std::string path() const { return m_directory + m_name; }
    u64 size() const { return m_size; }
    const Utils::Timestamp& lastWriteTime() const { return m_lastWrite; }
    const Utils::Timestamp& creationTime() const { return m_creation; }
    const Utils::Timestamp& lastAccessTime() const { return m_lastAccess; }
    // A link to a folder is a directory and a reparse point.
    bool isDirectory() const { return m_isDirectory; }
    bool isReparsePoint() const { return m_isReparsePoint; }
    bool isFile() const { return m_isFile; }

private:
    struct FindState;

    void clearEntry();
    void fillEntry(bool found);

    std::unique_ptr<FindState> m_find;
    std::string m_directory;
    std::string m_name;
    u64 m_size = 0;
    Utils::Timestamp m_lastWrite{0};
    Utils::Timestamp m_creation{0};
    Utils::Timestamp m_lastAccess{0};
    bool m_isDirectory = false;
    bool m_isReparsePoint = false;
    bool m_isFile = false;
};

}  // namespace Files
