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
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;
    std::string folder;
    std::string type;
    std::string source;
};

// The entries of a mountinfo text; a line without its first five fields, or with device
// numbers that do not read, is skipped.
std::vector<MountEntry> parseMountInfo(const std::string& text);

// The current process's live mounts. False when the table cannot be read.
//
// A FUSE mount whose daemon has gone stays in the table until someone unmounts it, still
// naming the device it was mounted from; that device (a loop device above all) may by now hold
// something else. Such dead mounts are left out here, so no caller takes one for a mount of
// whatever the device holds now.
bool readMountInfo(std::vector<MountEntry>& entries);
// The same, empty when the table cannot be read.
std::vector<MountEntry> readMountInfo();
// Every mount, dead FUSE mounts too: for code that unmounts what it left behind.
std::vector<MountEntry> readAllMounts();

// True for a FUSE mount whose daemon no longer answers (the kernel says "not connected").
bool isDeadFuseMount(const MountEntry& entry);

// Undoes the octal escapes of one field ("a\040b" -> "a b"); a backslash not followed by
// three octal digits stays as it is.
std::string unescapeMountField(const std::string& field);

}  // namespace Platform
