// The kernel's table of mounts (/proc/self/mountinfo), read in one place.
//
// Each line: mount id, parent id, major:minor, root, mount folder, optional fields up to a
// lone "-", file-system type, source, super options. Blanks, tabs, newlines and backslashes
// inside a field are written as a backslash and three octal digits.
#pragma once

#include <string>
#include <vector>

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

// The entries of a mountinfo text; a line without its first five fields, or with device
// numbers that do not read, is skipped.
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

// Undoes the octal escapes of one field ("a\040b" -> "a b"); a backslash not followed by
// three octal digits stays as it is.
std::string unescapeMountField(const std::string& field);

}  // namespace Platform
