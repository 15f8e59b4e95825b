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
// The same at the folder with that name relative to the working folder: a FUSE daemon is started
// there and given the name, so that its command line names the folder the mount is moved to
// afterwards (the name without the leading "/" of the folder's path, and a daemon that works in
// "/" once it runs in the background), as a daemon mounted there directly would.
bool mountVolumeFor(const std::string& node, const std::string& working, const std::string& name, bool readOnly,
                    const std::string& fileSystem = std::string());

// The steps of a mount, for the machine attachment's own mounts.
namespace LinuxMount {

// Runs a program with the arguments, feeding input to its standard input, in the working folder
// where one is given; its output is dropped. The exit code, or -1 when it could not be started.
int runTool(const std::vector<std::string>& arguments, const std::string& input = std::string(),
            const std::string& workingFolder = std::string());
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
class HeldFolder;

// Mounts a placeholder (an empty, read-only file system) at the folder: over whatever is mounted
// there, or beneath the mount on top of it, so that the folder shows the placeholder the moment
// that mount goes, never the folder below. False with errno (EINVAL where the kernel cannot
// mount beneath another mount). With id, the placeholder's own mount id, by which it is taken
// off again whatever is mounted on it meanwhile (0 where the kernel does not tell); with unique,
// its unique id (uniqueMountIdAt), by which it is told from a mount that got its id after it went.
bool mountPlaceholder(const HeldFolder& folder, bool beneath, unsigned* id = nullptr,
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

// A mount folder held without its path: a descriptor (O_PATH) of the folder it is in, its name
// there, and its own device and inode beneath its mounts. A folder above it renamed, or a link
// put in place of one, changes nothing of what it reaches: every step goes through the held
// folder, never through a path looked up again, and a folder put in its place under its name is
// told from it by its device and inode. Every look that reaches the file system the folder is in
// (a FUSE mount whose daemon may have stopped answering) is given up on after
// kMountAnswerLimit (ETIMEDOUT), as lookAtMount gives up on looks at a mount; a stop of the
// calling thread does not cut a look short.
class HeldFolder {
public:
    HeldFolder() = default;
    ~HeldFolder();
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // Holds the folder at that path: the folder it is in reached without a link on the way, and
    // the folder there proven by its device and inode (where both are 0, those of the folder
    // there now, by which it is proven from then on). False with errno: ELOOP where a link is on
    // the path, ESTALE where the folder there is another.
    bool open(const std::string& path, unsigned long long device, unsigned long long inode);
    // The same from a descriptor of the folder it is in (taken over) and the folder's name.
    bool adopt(int parent, const std::string& name, unsigned long long device, unsigned long long inode);
    bool held() const { return m_parent >= 0; }
    // Another hold of the same folder (a descriptor of its own); not held where this is not.
    HeldFolder duplicate() const;
    unsigned long long device() const { return m_device; }
    unsigned long long inode() const { return m_inode; }

    // Where the folder is now (its path after a folder above it was renamed); empty where it
    // cannot be reached from the root any more.
    std::string path() const;
    // Whether the folder under its name in the held folder is still the one proven.
    bool stillThere() const;
    // What shows at the folder, as an O_PATH descriptor: the root of its top mount, or the folder
    // itself; -1 with errno.
    int top() const;
    // The id of the folder's top mount (as mountIdAt); 0 where it cannot be told. Where it is
    // the id of the mount the held folder is in (parentMountId), nothing is mounted on the folder.
    unsigned topId() const;
    unsigned parentMountId() const;
    // A descriptor of what shows at the folder where that is proven to stand on the folder: the
    // folder itself, or a mount on it while the folder under its name is the one proven (a
    // folder that is a mount point cannot be renamed away). -1 with errno (ESTALE) otherwise.
    int provenTop() const;
    // Detaches the folder's top mount where it is the mount with that id (and, with a device
    // number, shows that file system), through a descriptor of that very mount: a link put on
    // the path meanwhile leads nowhere. False with errno (EBUSY where the top is another mount).
    bool detachTop(unsigned id, unsigned long long device = 0) const;
    // Unmounts the folder's top mount, not lazily, where it is the mount with that id: through
    // the held folder's own descriptor and the name (a mount point's name cannot change).
    bool unmountTop(unsigned id) const;
    // A detached copy of the folder's top mount where it is the mount with that id (with the
    // mounts inside it where recursive), or -1 with errno.
    int copyTop(unsigned id, bool recursive) const;
    // Gives the folder's top mount, where it is the mount with that id, those flags (as
    // setMountFlags).
    bool setTopFlags(unsigned id, unsigned long flags) const;
    // Attaches a mount (detached, or attached below a private mount) on top of what shows at the
    // folder, or beneath it, where that is proven to stand on the folder (provenTop).
    bool attach(int mount, bool beneath) const;
    // A path to the folder that the kernel walks from the held folder, for a mount made by path:
    // /proc/self/fd/<folder it is in>/<name>.
    std::string throughHeld() const;

private:
    void close();
    // The device and inode of the folder under its name in the held folder now; false with errno.
    bool identityNow(unsigned long long& device, unsigned long long& inode) const;
    int m_parent = -1;
    std::string m_name;
    unsigned long long m_device = 0;
    unsigned long long m_inode = 0;
};

}  // namespace LinuxMount

}  // namespace Platform
