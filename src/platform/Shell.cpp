#include "platform/Shell.h"

#include "platform/Errors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

extern char** environ;

namespace Platform {

namespace {

bool startsWithNoCase(const std::string& text, const char* prefix)
{
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size())
            return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// The full path of an existing file or folder, so that the handler can never read the target
// as one of its own options; empty with the last OS error set otherwise.
std::string existingLocalPath(const std::string& target, const std::string& directory)
{
    if (target.empty()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return std::string();
    }
    std::string path = target;
    if (path[0] != '/' && !directory.empty())
        path = directory + "/" + path;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        setLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errorFromErrno(errno));
        return std::string();
    }
    struct stat st;
    if (stat(resolved, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        setLastError(ERROR_INVALID_PARAMETER);
        return std::string();
    }
    return resolved;
}

}  // namespace

bool isWebAddress(const std::string& target)
{
    size_t schemeLength;
    if (startsWithNoCase(target, "https://"))
        schemeLength = 8;
    else if (startsWithNoCase(target, "http://"))
        schemeLength = 7;
    else
        return false;
    if (target.size() <= schemeLength || target[schemeLength] == '/')
        return false;
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7F)
            return false;
    return true;
}

bool shellOpen(const std::string& target, const std::string& directory)
{
    std::string argument;
    if (isWebAddress(target)) {
        argument = target;
    } else {
        argument = existingLocalPath(target, directory);
        if (argument.empty())
            return false;
    }

    // The handler gets no terminal streams of ours: its input and output go to /dev/null.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::string program = "xdg-open";
    std::vector<char*> argv = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        setLastErrorFromErrno(rc);
        return false;
    }
    // The handler runs on its own; a thread collects its exit so that it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    setLastError(ERROR_SUCCESS);
    return true;
}

}  // namespace Platform
