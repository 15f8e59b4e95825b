/*
 * Walks the descriptor table of every process under /proc and keeps each descriptor whose target
 * is a regular file on the same device as folder, optionally only those opened for writing. Each
 * hit becomes "comm (pid): path", duplicates are dropped, and the rest are joined in the order
 * found.
 */
#include "platform/linux/OpenFiles.h"

#include "platform/Paths.h"
#include "platform/Privileges.h"
#include "platform/Process.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform {

std::string openFilesOn(const std::string& folder, bool writersOnly)
{
    const ProcessLookRight look;
    struct stat volume {};
    // A folder that cannot be examined gives an empty result, the same as a volume with no open
    // files.
    if (::stat(folder.c_str(), &volume) != 0)
        return std::string();
    std::vector<std::string> found;
    for (const std::string& pid : processIds()) {
        const std::string fdFolder = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdFolder.c_str());
        // A process that has ended or whose descriptors cannot be read is skipped.
        if (!fds)
            continue;
        std::string name = firstLineOf("/proc/" + pid + "/comm");
        while (dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.')
                continue;
            const std::string link = fdFolder + "/" + fd->d_name;
            struct stat st {};
            // stat follows the fd link to the opened file; matching st_dev selects any file on
            // that file system, not only those below folder.
            if (::stat(link.c_str(), &st) != 0 || st.st_dev != volume.st_dev || !S_ISREG(st.st_mode))
                continue;
            if (writersOnly) {
                // "flags:" in fdinfo is the open flags in octal.
                std::ifstream info("/proc/" + pid + "/fdinfo/" + fd->d_name);
                std::string key, flags;
                while (info >> key >> flags && key != "flags:") {
                }
                // A missing flags line counts as not writing; for example flags 0100002 gives
                // access mode 2 (O_RDWR), which is kept.
                if (key != "flags:" || (std::strtoul(flags.c_str(), nullptr, 8) & O_ACCMODE) == O_RDONLY)
                    continue;
            }
            char target[PATH_MAX];
            ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
            std::string file = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
            std::string text = name + " (" + pid + "): " + file;
            // One process holding the same file through several descriptors is listed once.
            if (std::find(found.begin(), found.end(), text) == found.end())
                found.push_back(text);
        }
        ::closedir(fds);
    }
    std::string joined;
    for (const std::string& text : found)
        joined += (joined.empty() ? "" : ", ") + text;
    return joined;
}

}  // namespace Platform
