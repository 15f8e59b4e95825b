/*
 * Lists one folder through the platform's find-first and find-next calls and copies each record
 * into the iterator's own fields, so the accessors never touch the platform record. open replaces
 * the find state and loads the first entry. next moves on and closes the find handle when no entry
 * follows. The empty name marks the end and stops next from calling the platform again.
 */
#include "runtime/DirectoryIterator.h"

#include "platform/FileIO.h"
#include "platform/Paths.h"

namespace Files {

struct DirectoryIterator::FindState {
    std::string directory;
    Platform::FindData record;
    Platform::FindFile find;
};

DirectoryIterator::DirectoryIterator(const std::string& directory) { open(directory); }

void DirectoryIterator::open(const std::string& directory)
{
    clearEntry();
    m_directory = directory;
    // Ensures path() can simply join directory() and name(); an empty text becomes the separator
    // alone.
    if (m_directory.empty() || m_directory.back() != Platform::kPathSeparator)
        m_directory += Platform::kPathSeparator;
    // A fresh find state: the previous listing, if any, is closed with the old one.
    m_find = std::make_unique<FindState>();
    m_find->directory = directory;
    // An empty text makes no platform call; the cleared entry leaves name() empty.
    if (directory.empty())
        return;
    fillEntry(m_find->find.findFirst(directory, m_find->record));
}

DirectoryIterator::~DirectoryIterator() = default;

void DirectoryIterator::next()
{
    if (m_name.empty())
        return;
    bool found = m_find->find.findNext(m_find->record);
    if (!found)
        m_find->find.close();
    fillEntry(found);
}

void DirectoryIterator::clearEntry()
{
    m_name.clear();
    m_size = 0;
    m_lastWrite = m_creation = m_lastAccess = Utils::Timestamp(0);
    m_isDirectory = m_isReparsePoint = m_isFile = false;
}

void DirectoryIterator::fillEntry(bool found)
{
    clearEntry();
    // A found record with an empty name counts as the end, because an empty name is what stops
    // both callers and next.
    if (!found || m_find->record.name.empty())
        return;
    const Platform::FileAttributes& a = m_find->record.attributes;
    m_name = m_find->record.name;
    m_size = a.size;
    m_lastWrite = Utils::Timestamp(a.lastWriteTime);
    m_creation = Utils::Timestamp(a.creationTime);
    m_lastAccess = Utils::Timestamp(a.lastAccessTime);
    m_isDirectory = a.isDirectory;
    m_isReparsePoint = a.isReparsePoint;
    // Anything that is not a directory counts as a file, reparse points included.
    m_isFile = !a.isDirectory;
}

}  // namespace Files
