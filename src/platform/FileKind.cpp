/*
 * Describes what lstat finds at a path, without following a link, in the words a log message
 * needs; each type in the mode's type bits maps to one phrase.
 */
#include "platform/FileKind.h"

#include <cerrno>
#include <sys/stat.h>

namespace Platform {

std::string fileKindText(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? "nothing" : "something that cannot be looked at";
    switch (st.st_mode & S_IFMT) {
        case S_IFREG:
            return "a regular file";
        case S_IFDIR:
            return "a folder";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFLNK:
            return "a link";
        case S_IFBLK:
            return "a block device";
        case S_IFCHR:
            return "a character device";
        default:
            return "a file of an unknown kind";
    }
}

}  // namespace Platform
