// The kernel's table of mounts (/proc/self/mountinfo), read in one place.
//
// Each line: mount id, parent id, major:minor, root, mount folder, optional fields up to a
// lone "-", file-system type, source, super options, one space between two fields. Spaces,
// tabs, newlines and backslashes inside a field are written as a backslash and three octal
// digits; any other character (a vertical tab, a form feed, a carriage return) stands raw.
#pragma once

#include "platform/Errors.h"
#include "platform/StoppableCall.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Platform {

struct MountEntry {
    unsigned id = 0;      // the mount's id: a mount made again gets a new one
    unsigned parent = 0;  // the id of the mount it sits on (of the folder's own file system, or of
                          // a mount below it on the same folder)
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;
    std::string folder;
    std::string type;
    std::string source;
    std::string options;       // the mount's own flags ("rw,nosuid,nodev,noatime")
    std::string superOptions;  // the file system's options ("rw,user_id=0,allow_other")
    // Its propagation: the peer group it shares mount events with ("shared:N") and the one it
    // receives them from ("master:N"); 0 for none.
    unsigned sharedGroup = 0;
    unsigned masterGroup = 0;
};

// The entries of a mountinfo text. Fields are split at a space only; a line that is not whole
// (a field missing, one too many after the "-", numbers that do not read) is skipped.
std::vector<MountEntry> parseMountInfo(const std::string& text);

// The calling thread's mounts (a thread that entered another mount namespace sees that one's).
// False when the table cannot be read.
//
// A FUSE mount whose daemon was killed stays in the table, still naming the loop device it was
// mounted from after the kernel freed it; LoopDevice never hands out a number that a mount
// still names, so such an entry never passes for a mount of a drive attached later.
bool readMountInfo(std::vector<MountEntry>& entries);
// The same, empty when the table cannot be read.
std::vector<MountEntry> readMountInfo();

// Whether the live mount table has a mount at exactly that folder.
bool isMountPoint(const std::string& folder);

// The mount a path lookup of the folder reaches: of the mounts at exactly that folder, the one no
// other sits on. The table lists a mount put beneath another after it, so the last line of the
// folder is not always the top. False when nothing is mounted there.
bool topMountAt(const std::vector<MountEntry>& mounts, const std::string& folder, MountEntry& top);

// The kernel's unique id of the mount a descriptor shows (path empty), or of the top mount of a
// folder (fd AT_FDCWD). The table's ids are handed out again: a mount made right after another
// went usually gets that one's id. A unique id is never given to another mount while the system
// runs. 0 where the kernel does not tell (before Linux 6.8) or the path cannot be looked at.
unsigned long long uniqueMountIdAt(int fd, const std::string& path);
namespace MountIdHooks {
// A test's hook, defined only in a test program: where it answers true, uniqueMountIdAt answers 0
// as a kernel without unique mount ids does, so that what such a kernel does can be tried here.
bool withoutUniqueIds() __attribute__((weak));
}  // namespace MountIdHooks
// The table's id of the mount with that unique id in the calling thread's mount namespace; 0 when
// it is no longer mounted there. Where the kernel cannot tell (no unique id was known, or it has
// no statmount call), fallback: the table's id as it was known.
unsigned tableIdOfUnique(unsigned long long unique, unsigned fallback);

// Whether the mount is one of a FUSE file system ("fuse", "fuse.<name>"; not "fuseblk", whose
// device numbers are those of its block device).
bool isFuseMount(const MountEntry& mount);
// Whether a FUSE mount serves the block device with that number. Its numbers are its own and its
// source is whatever name its daemon gave it, which anyone who can mount a FUSE file system can
// choose: it serves the device only where the source names that device and a FUSE daemon that
// holds the device open names the device and the mount's folder on its command line.
bool fuseMountServes(const MountEntry& mount, dev_t device);
// The places in a FUSE daemon's command line (program first) of the names that stand apart from
// its options ("-o list", "-olist", "--options list", "--options=list", flags; every name after
// "--"): the device and the folder.
std::vector<size_t> commandLineNames(const std::vector<std::string>& args);

// How long a look at a mounted folder may take before its file system counts as not answering.
constexpr auto kMountAnswerLimit = std::chrono::seconds(5);

// Whether a look at the folder was given up on and is still held (see lookAtMount).
bool mountLookHeld(const std::string& folder);
// Notes that a look at the folder was given up on (held true) or that one given up on has come
// back (held false); logs the first of them while the folder does not answer.
void noteMountLookHeld(const std::string& folder, bool held);

// Runs look, a call that reaches the file system mounted at folder (a stat, a statvfs, a path
// resolved through it), on a thread of its own that is given up on after kMountAnswerLimit: the
// daemon of a FUSE mount that stopped answering (stopped, or waiting on a failing disk) holds
// every such call in the kernel until it answers again, and only a fatal signal ends the wait.
// While a look given up on is held, every later look at the folder fails at once, so that no
// call waits on it twice and no thread more is left behind. look holds nothing of its caller's
// (it may outlive the call) and answers its result with its OS error as the thread's last. False
// with ERROR_TIMEOUT where the folder does not answer; else true with out and look's last OS
// error.
template <class T>
bool lookAtMount(const std::string& folder, std::function<T()> look, T& out)
{
    if (mountLookHeld(folder)) {
        setLastError(ERROR_TIMEOUT);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kMountAnswerLimit;
    if (runHearingStop<T>(
            std::move(look), [folder](T&) { noteMountLookHeld(folder, false); },
            [deadline] { return std::chrono::steady_clock::now() >= deadline; }, out, std::chrono::milliseconds(0)))
        return true;
    noteMountLookHeld(folder, true);
    setLastError(ERROR_TIMEOUT);
    return false;
}

// What a statvfs of a mounted folder tells: the fragment size and the whole, free and available
// (to the caller) bytes of its file system.
struct MountedSpace {
    u64 unit = 0;
    u64 total = 0;
    u64 free = 0;
    u64 available = 0;
};

// A statvfs of the folder, looked at as lookAtMount looks: 0 with out, or the call's errno
// (ETIMEDOUT where the file system does not answer within kMountAnswerLimit), with the last OS
// error set to match.
int mountedSpaceWithin(const std::string& folder, MountedSpace& out);

// Undoes the octal escapes of one field ("a\040b" -> "a b"); a backslash not followed by
// three octal digits stays as it is.
std::string unescapeMountField(const std::string& field);

}  // namespace Platform
