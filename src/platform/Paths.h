// Where things live on this machine: the folders the Windows shell and kernel would name
// (temporary folder, user home, local application data, the running module), and the two
// folders that hold all state the platform layer keeps for the suite.
//
// VELDRIN_ROOT, when set, moves every one of these below that folder, so that a test or the
// demo touches nothing outside its own tree.
#pragma once

#include <string>

namespace Platform {

// The path separator of this system.
constexpr char kPathSeparator = '/';

// VELDRIN_ROOT when set and not empty, else an empty text.
std::string veldrinRoot();

// Folders, without a trailing separator. Each is created when missing (except home).
std::string tempFolder();          // $VELDRIN_ROOT/tmp, else $TMPDIR, else /tmp
std::string homeFolder();          // $VELDRIN_ROOT/home, else $HOME, else the password entry
std::string localAppDataFolder();  // $VELDRIN_ROOT/home/.local/share, else $XDG_DATA_HOME, else ~/.local/share
std::string stateFolder();         // $VELDRIN_ROOT/state, else /var/lib/veldrin (root), else ~/.config/veldrin
std::string runtimeFolder();       // $VELDRIN_ROOT/run, else /run/veldrin (root), else /tmp/veldrin-<uid>
                                   // (a private folder; empty when the name is taken by someone else)

// The running executable's full path and its folder; empty when they cannot be read.
std::string modulePath();
std::string moduleFolder();

// A folder below a shared, world-writable folder such as /tmp, created 0700 when missing. Empty
// (last OS error ERROR_ACCESS_DENIED) when the name is taken by a link, a file, another user's
// folder or a folder others may write to.
std::string privateTempFolder(const std::string& path);

// Creates a folder and its missing parents. False (with the last OS error set) on failure.
bool ensureFolder(const std::string& path);

// The last component of a path ("loop3" of "/dev/loop3"); the whole text without a slash.
std::string baseName(const std::string& path);

// The path with links and dots resolved; the path itself when it cannot be resolved.
std::string resolvedPath(const std::string& path);

// The first line of a file without its line end; empty when it cannot be read.
std::string firstLineOf(const std::string& file);

// True when something (a file, folder, device or link target) exists at the path.
bool pathExists(const std::string& path);

// True when the process runs with administrator rights (root).
bool isAdministrator();

}  // namespace Platform
