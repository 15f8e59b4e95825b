// Mounting a volume on Linux as the programs find them mounted: ext4 and the other kernel file
// systems by the kernel, FAT through fusefat, exFAT through exfat-fuse, NTFS through ntfs-3g.
// The emulated machine mounts its drives' volumes with these, and either backend gives a volume
// it unmounted back with mountVolume.
#pragma once

#include <string>
#include <vector>

namespace Platform {

// Mounts the file system on a device node at a folder that exists, read-only when asked: for a
// volume that was unmounted and is given back. False with the last OS error:
// ERROR_UNRECOGNIZED_VOLUME when the node holds no file system any more, ERROR_GEN_FAILURE when
// the mount fails. fileSystem is the type (libblkid's name) where the caller knows it, so that
// the node's superblocks are not probed again; empty to probe them.
bool mountVolume(const std::string& node, const std::string& folder, bool readOnly,
                 const std::string& fileSystem = std::string());

// The steps of a mount, for the machine attachment's own mounts.
namespace LinuxMount {

// Runs a program with the arguments, feeding input to its standard input; its output is
// dropped. The exit code, or -1 when it could not be started.
int runTool(const std::vector<std::string>& arguments, const std::string& input = std::string());
// Waits (at most 10 seconds) until nothing holds the device exclusively any more.
void waitUntilReleased(const std::string& node);
// The file system of the type fs (as probed) read-only, or read and write, at the folder; false
// for a type that is not one of ext4, vfat, exfat and ntfs, or when the mount fails.
bool mountReadOnly(const std::string& node, const std::string& fs, const std::string& folder);
bool mountFileSystem(const std::string& node, const std::string& fs, const std::string& folder);
// The FUSE file systems first, then any other one the kernel knows by the probed name.
bool mountAny(const std::string& node, const std::string& fs, const std::string& folder, bool readOnly);

// The source a placeholder is mounted from, by which one is known in the mount table.
extern const char* const kPlaceholderSource;
// Mounts a placeholder (an empty, read-only file system) at the folder: over whatever is mounted
// there, or beneath the mount on top of it, so that the folder shows the placeholder the moment
// that mount goes, never the folder below. False with errno (EINVAL where the kernel cannot
// mount beneath another mount). With id, the placeholder's own mount id, by which it is taken
// off again whatever is mounted on it meanwhile (0 where the kernel does not tell); with unique,
// its unique id (uniqueMountIdAt), by which it is told from a mount that got its id after it went.
bool mountPlaceholder(const std::string& folder, bool beneath, unsigned* id = nullptr,
                      unsigned long long* unique = nullptr);
// The id of the mount a descriptor shows (path empty), or of the top mount of a folder (fd
// AT_FDCWD): the same number as the mount table's first field; 0 where it cannot be told.
unsigned mountIdAt(int fd, const std::string& path);
// A detached copy of the mount that shows the folder (as a bind makes one), or -1 with errno.
int cloneMount(const std::string& folder);
// Gives a mount (a detached one's descriptor, or with fd -1 the mount at the path) exactly those
// flags: MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_NODIRATIME, MS_NOSYMFOLLOW, and its atime
// rule (MS_NOATIME, MS_RELATIME, neither: strict). False with errno.
bool setMountFlags(int fd, const std::string& path, unsigned long flags);
// Attaches a detached mount at the folder, over what is mounted there or beneath the mount on
// top of it. The folder is reached without following a symlink on the way (ELOOP): the folders
// mounts are attached to are the mount table's own paths, which have none, and a link put in
// place of one of their components since must not carry the mount elsewhere. False with errno.
bool attachMount(int fd, const std::string& folder, bool beneath);

// The top of the folder as a path lookup reaches it, without following a symlink on the way: an
// O_PATH descriptor, or -1 with errno (ELOOP where a component is a link).
int openFolder(const std::string& folder);
// The folder's own device and inode, beneath whatever is mounted on it (the directory a mount
// was made on), reached without following a symlink on the way; false with errno (ELOOP where a
// component is a link). A folder renamed keeps them; a folder made in its place has others.
bool folderIdentity(const std::string& folder, unsigned long long& device, unsigned long long& inode);
// The path the place a descriptor holds has now (where the folder was renamed since, its new
// name); empty where the place is no longer reachable from the root (a mount detached since).
std::string heldPath(int fd);
// Detaches the mount whose root the descriptor holds (what openFolder gave), through the
// descriptor itself, so that no path is looked up again; false with errno.
bool detachHeld(int fd);

}  // namespace LinuxMount

}  // namespace Platform
