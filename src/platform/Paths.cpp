/*
 * Works out the folders the programs use (temporary, home, application data, state, runtime) and
 * gives small path helpers. When VELDRIN_ROOT is set, every folder lies below it and is created on
 * demand. Otherwise each folder comes from the environment, the user's account or fixed system
 * places, and the effective root user gets system folders. Most folders pass through created(),
 * which returns the path even when ensureFolder failed. The runtime folder of an ordinary user
 * comes from privateTempFolder instead, which answers empty on failure.
 */
#include "platform/Paths.h"

#include "platform/Errors.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>

namespace Platform {

namespace {

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string stripTrailingSeparators(std::string p)
{
    // A lone "/" is kept, so "/data//" becomes "/data" while "/" stays "/".
    while (p.size() > 1 && p.back() == kPathSeparator)
        p.pop_back();
    return p;
}

std::string created(const std::string& p)
{
    // The result of ensureFolder is ignored, so the path comes back even when it could not be
    // made.
    ensureFolder(p);
    return p;
}

}  // namespace

std::string privateTempFolder(const std::string& path)
{
    // Anyone may create names in /tmp: the folder is only used when it is a real folder (not a
    // link) that this user owns and nobody else may write to, so another user cannot plant the
    // named objects' files or point them elsewhere.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        setLastErrorFromErrno();
        return std::string();
    }
    struct stat st;
    // lstat rather than stat, so a link in the folder's place is seen as a link and refused below.
    if (lstat(path.c_str(), &st) != 0) {
        setLastErrorFromErrno();
        return std::string();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        setLastError(ERROR_ACCESS_DENIED);
        return std::string();
    }
    return path;
}

std::string veldrinRoot() { return stripTrailingSeparators(env("VELDRIN_ROOT")); }

std::string tempFolder()
{
    std::string root = veldrinRoot();
    if (!root.empty())
        return created(root + "/tmp");
    std::string t = env("TMPDIR");
    return t.empty() ? std::string("/tmp") : stripTrailingSeparators(t);
}

std::string homeFolder()
{
    std::string root = veldrinRoot();
    if (!root.empty())
        return created(root + "/home");
    std::string h = env("HOME");
    if (!h.empty())
        return stripTrailingSeparators(h);
    // Without HOME, the account database's home folder is used; the answer is empty when neither
    // gives one.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return std::string();
}

std::string localAppDataFolder()
{
    if (!veldrinRoot().empty())
        return created(homeFolder() + "/.local/share");
    std::string x = env("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, and the folder falls back to the home folder.
    if (!x.empty() && x[0] == '/')
        return created(stripTrailingSeparators(x));
    std::string h = homeFolder();
    return h.empty() ? std::string() : created(h + "/.local/share");
}

std::string stateFolder()
{
    std::string root = veldrinRoot();
    if (!root.empty())
        return created(root + "/state");
    if (geteuid() == 0)
        return created("/var/lib/veldrin");
    return created(homeFolder() + "/.config/veldrin");
}

std::string runtimeFolder()
{
    std::string root = veldrinRoot();
    if (!root.empty())
        return created(root + "/run");
    if (geteuid() == 0)
        return created("/run/veldrin");
    return privateTempFolder("/tmp/veldrin-" + std::to_string(getuid()));
}

std::string modulePath()
{
    char buf[PATH_MAX];
    // readlink writes no terminator, so its count gives the string's length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        setLastErrorFromErrno();
        return std::string();
    }
    return std::string(buf, static_cast<size_t>(n));
}

std::string moduleFolder()
{
    std::string p = modulePath();
    size_t slash = p.rfind(kPathSeparator);
    if (slash == std::string::npos)
        return std::string();
    // A program in the root folder gets "/" rather than an empty string.
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

bool ensureFolder(const std::string& path)
{
    if (path.empty()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        setLastError(ERROR_DIRECTORY);
        return false;
    }
    size_t slash = path.rfind(kPathSeparator);
    // Parents are made first through recursion, which stops at the root. For "/a/b/c", "/a" is
    // made, then "/a/b", then "/a/b/c".
    if (slash != std::string::npos && slash > 0 && !ensureFolder(path.substr(0, slash)))
        return false;
    // EEXIST is accepted because another process may make the folder between the stat and the
    // mkdir.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        setLastErrorFromErrno();
        return false;
    }
    return true;
}

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string resolvedPath(const std::string& path)
{
    char resolved[PATH_MAX];
    // When realpath fails, the path comes back unchanged.
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string firstLineOf(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    // A file that cannot be opened, or that is empty, gives an empty line.
    std::getline(in, line);
    return line;
}

bool pathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isAdministrator() { return geteuid() == 0; }

}  // namespace Platform
