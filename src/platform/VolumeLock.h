// A volume held for the erase of its drive: the stand-in for a volume handle that has been
// locked and dismounted.
//
// Locking first looks for whatever holds the volume (files open on it, working folders in it,
// programs other than its FUSE daemon holding its block device) and refuses at once, naming
// them, before anything is unmounted; then it unmounts every mount point of the volume and
// checks with an exclusive open of its block device that nobody else holds it. The unmount is never lazy: a lazy one would detach
// the folder but let files that are still open keep writing to the volume during the erase.
// Linux admits one exclusive holder per disk, so the lasting guard is the exclusive open of the
// whole drive that follows (ExclusiveDrive): while it is held no partition can be mounted or
// claimed. Closing (or destroying) the object lets go of the volume; it stays unmounted unless
// mountAgain gives back what it unmounted (an erase that was refused, failed or cancelled).
#pragma once

#include "base/Types.h"
#include "platform/linux/VolumeMount.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

struct MountEntry;

class VolumeLock {
public:
    VolumeLock() = default;
    ~VolumeLock();
    VolumeLock(const VolumeLock&) = delete;
    VolumeLock& operator=(const VolumeLock&) = delete;

    // Opens the volume's block device for reading and writing, shared. False with the last OS
    // error (ERROR_FILE_NOT_FOUND for a missing node).
    //
    // A process in a mount namespace of its own (a service with private mounts) would unmount
    // only its copies of the host's mounts while the host's FUSE daemon keeps the volume: open
    // moves the calling thread into the host's mount namespace (that of process 1) until the
    // object is destroyed, so that every step of the take and the mounts given back are the
    // host's; a volume mounted in the process's own namespace only is taken there. Where the
    // host's namespace cannot be read (the process may not look at process 1) or entered, open
    // fails at once with ERROR_ACCESS_DENIED and holders() says why. The object must then be
    // destroyed on the thread that opened it.
    bool open(const std::string& path);

    // Unmounts every mount point and checks that the device can be opened exclusively. False
    // with the last OS error:
    // ERROR_SHARING_VIOLATION when a mount point is busy or another holder keeps the device
    // (holders() then names them where they could be found). A copy of one of the volume's
    // mounts in another mount namespace that the unmount would not reach is found before
    // anything is unmounted, and refuses the take as a holder does; one found still holding the
    // device after the unmount (a namespace made meanwhile) refuses it within seconds, and
    // mountAgain then gives the volume back from that copy. A volume with a mount hidden under
    // another mount is refused before anything is unmounted, as is one whose mount folder cannot
    // be held by a descriptor (a kernel before 5.8, a file system above it that does not answer),
    // the reason in holders(): every later step at the folder goes through that descriptor.
    bool lock();

    // What kept the last lock from taking the volume, for the user: "name (pid): file f", "name
    // (pid): working folder f", "name (pid): device d", "name (pid): program f", "name (pid):
    // mapped file f", joined by ", "; the processes of other mount namespaces that hold a copy
    // of its mount; or why the host's mounts could not be reached. Empty when nothing was found.
    const std::string& holders() const { return m_holders; }

    // While the volume is away, lock leaves a read-only empty folder mounted over each folder it
    // unmounted, so that a program writing there fails instead of writing into the folder below;
    // mountAgain (or the destructor) takes them off, but for one over a folder the volume could
    // not be given back to (see mountAgain). Where the kernel can mount beneath another
    // mount, the placeholder goes beneath the volume before the unmount and the volume beneath
    // the placeholder before it comes off: the folder never shows the folder below.
    void setPlaceholders(bool on) { m_placeholders = on; }
    struct TakenMount;
    // A folder a process that ended left a volume away from (the mount's folder, with its device
    // and inode where they were noted), held as the sweep opens it: reached without a link on
    // the way and proven by its device and inode. Not held (and said) where it is not that
    // folder. Every step of the sweep at the folder goes through it, never through its path.
    static LinuxMount::HeldFolder holdLeftFolder(const TakenMount& mount);
    // Takes a placeholder left by a process that ended while its volume was away off the held
    // folder; false when there was none.
    static bool removeLeftPlaceholder(const LinuxMount::HeldFolder& folder);
    // The same at a folder whose device and inode are not known, opened at its path.
    static bool removeLeftPlaceholder(const std::string& folder);
    // Whether a placeholder left by a process that ended stands at the held folder.
    static bool leftPlaceholderAt(const LinuxMount::HeldFolder& folder);
    // Mounts made on the top placeholder a process that ended left at the folder (a user's
    // tmpfs), lifted off it so that the volume can come back beneath them: each is kept attached
    // below the runtime folder, beside a record of the folder, so that a kill loses none of them.
    // Answers the kept copies, for putBackLifted (empty when nothing was on the placeholder).
    static std::vector<std::string> liftOffLeftPlaceholder(const LinuxMount::HeldFolder& folder);
    // Every mount at the folder, lifted off it as liftOffLeftPlaceholder lifts them.
    static std::vector<std::string> liftOffFolder(const LinuxMount::HeldFolder& folder);
    // Puts mounts that liftOffLeftPlaceholder or liftOffFolder kept back on top of the folder, the lowest first,
    // and lets go of their kept copies; one that cannot be put back stays kept for the next start.
    static void putBackLifted(const LinuxMount::HeldFolder& folder, const std::vector<std::string>& kept);
    // Puts back on their folders the mounts that processes which have ended left lifted (a kill
    // in the give-back of a volume or in the sweep), on top of whatever is mounted there now;
    // a kept copy whose mount is still on its folder only goes.
    static void putBackLiftedMounts();
    // A volume given back is mounted first at a folder of the give-back's own below the runtime
    // folder and moved onto its folder from there: lets go of those that processes which have
    // ended left (a kill in between), and of the volumes mounted in them, so that those volumes
    // can be mounted back where they belong. Before the sweep mounts anything.
    static void dropLeftStages();



    // Leaves the volume without any mount point (what lock has not unmounted already). False
    // with ERROR_SHARING_VIOLATION when a file system stays mounted because it is in use.
    bool dismount();

    // Closes the handle. The path and the folders it unmounted are kept for mountAgain.
    void close();
    bool locked() const { return m_locked; }
    const std::string& path() const { return m_path; }

    // The folders lock and dismount unmounted, in the order they were unmounted.
    std::vector<std::string> unmountedFolders() const;
    // Mounts the volume again at every folder lock and dismount unmounted it from (those not
    // mounted again already), each with the flags it had (read-only, nosuid, nodev, noexec,
    // atime) and showing the same folder of the file system, and forgets them. A FUSE file
    // system comes back through its daemon's own command line (the user's options: owner,
    // mode, name rules), a kernel one with the options it had; where that fails, with the
    // defaults. The file system is mounted afresh only where none of
    // its mounts is left; every further folder (a second mount made by hand, a folder of the
    // volume mounted elsewhere) is bound to the mount there is, at once: a FUSE file system
    // holds its device as long as one of its mounts stays, so it could not be mounted twice.
    // Works after close, once nobody holds the drive exclusively. False with the last OS error
    // when one of them could not be mounted (ERROR_FILE_NOT_FOUND: the volume's device node is
    // gone, as when the partition table no longer lists it; ERROR_UNRECOGNIZED_VOLUME: the
    // volume holds no file system any more); the others are mounted all the same.
    // Each goes back only onto the folder it left, held since the take: a folder renamed while
    // the volume was away gets it under its new name; one that is no longer there (replaced, or
    // reached through a link now) gets nothing, nor does any other place (ERROR_PATH_NOT_FOUND).
    // Every step at a folder goes through the descriptor held since the take, never through its
    // path; a volume mounted afresh is mounted at a folder of this process's own first and moved
    // onto the held folder. A volume that cannot take its placeholder's place goes back where it
    // was (on top of the folder; where even that fails, kept below the runtime folder for the
    // next start) and counts as not given back (ERROR_GEN_FAILURE), as does one that is gone
    // from its folder; a folder whose file system does not answer within kMountAnswerLimit (a
    // stopped FUSE daemon above it) gets nothing (ERROR_TIMEOUT). A file system mounted afresh
    // that does not answer a look through it within kMountAnswerLimit (its FUSE daemon died or
    // stopped) is taken off, never moved onto the folder (ERROR_GEN_FAILURE). A volume that
    // comes back read-only where it was mounted read and write (the device refuses writes now)
    // stays so, and counts as not given back as it was (ERROR_WRITE_PROTECT). The placeholder
    // over a folder the volume is not back on stays, for the next start's sweep to mount the
    // volume back there; the others go.
    bool mountAgain();
    // Why the last mountAgain did not give every mount back, for the user: "<folder>: why", one
    // for each folder, joined by "; "; empty when it gave them all back.
    const std::string& notGivenBack() const { return m_notGivenBack; }

    // A mount as the take undoes it, and what gives it back as it was: the folder, the folder of
    // the file system it showed ("/" for all of it), its own flags (MS_RDONLY, MS_NOSUID,
    // MS_NOATIME, ...), the file system's type ("fuseblk", "ext4") and options.
    struct TakenMount {
        std::string folder;
        bool readOnly = false;
        std::string root = "/";
        unsigned long flags = 0;
        std::string type;
        std::string superOptions;
        // The folder's own device and inode beneath the mounts (the directory the volume was
        // mounted on): it goes back only onto that folder, wherever the folder is by then. Both
        // 0 where they are not known (a record of an older writer).
        unsigned long long folderDevice = 0;
        unsigned long long folderInode = 0;
    };
    // What a take undoes: the volume's mounts in mount order, and the command line of the FUSE
    // daemon that serves it with the folder that command line names (empty for a kernel file
    // system, or where no daemon was found).
    struct Taking {
        std::vector<TakenMount> mounts;
        std::vector<std::string> daemon;
        std::string daemonFolder;
    };
    // After open, before lock: what lock is about to take out of the mounts, so that it can be
    // recorded before anything is unmounted.
    Taking plannedTake();
    // Mounts the volume at that device node back as a take described it (one left by a process
    // that ended while the volume was away), exactly as mountAgain does; the daemon's command
    // line must be one the caller trusts. False with the last OS error as mountAgain.
    // Folders the caller holds (holdLeftFolder), by the mounts' folders as taken, are given back
    // through those descriptors.
    static bool mountBackAsTaken(const std::string& path, const Taking& taken, const std::string& fileSystem,
                                 const std::map<std::string, LinuxMount::HeldFolder>& held = {});

    // The file system the volume holds (libblkid's name, "ntfs"), for a caller that has just
    // opened it itself: mountAgain then mounts it as that type without probing the device.
    void setFileSystem(std::string type) { m_fileSystem = std::move(type); }

    // Where the volume starts on its drive, in bytes, as the kernel gives it for a partition's
    // device node; false where it cannot be told (a whole disk, a node that is gone).
    bool startOffset(u64& bytes) const;

    // The folders where the block device at that path is mounted, in mount order, from the
    // process's mount table (kernel mounts by device number, FUSE mounts by their source).
    static std::vector<std::string> mountPointsOf(const std::string& path);
    // Why the volume at that path cannot be taken while one of its mounts is hidden under a mount
    // that is not its own (a tmpfs over its folder): "its mount at f is hidden under another mount
    // (type from source)"; empty when none is. lock refuses such a volume with this in holders():
    // an unmount at that folder would take the other mount away instead.
    static std::string hiddenUnderAnotherMount(const std::string& path);

    // Whether the volume mounted at that folder is mounted read-only (a hibernated Windows
    // volume as ntfs-3g mounts it, a file system remounted read-only after errors).
    static bool mountedReadOnly(const std::string& folder);
    // The folder (ending in "/") of a read-write mount of the whole file system on the block
    // device at path that no other mount hides, the first of them by name; empty when every
    // mount of it is read-only (a read-only bind of one of its folders, or of all of it, does not
    // make it read-only while a read-write mount of it is left). Where none of its mounts can be
    // found, fallback when the volume mounted there is writable.
    static std::string writableFolder(const std::string& path, const std::string& fallback);

    // The Windows error of the last call that failed on this object (also left as the last OS
    // error); 0 before any failed.
    i32 error() const { return m_error; }

private:
    bool unmountAll();
    // Whatever holds the volume besides the FUSE daemons that serve its mounts (see holders());
    // false with ERROR_SHARING_VIOLATION when something does. The daemon's command line is kept
    // for mountAgain. With daemonOnly, only that is looked for and nothing is refused. mounts
    // are the volume's mounts as the caller has just read them (mountsOf).
    bool checkHolders(const std::vector<MountEntry>& mounts, bool daemonOnly = false);
    // Whether another mount namespace holds a copy of one of the volume's mounts (mounts, as
    // mountsOf read them) that an unmount here would not reach; false with
    // ERROR_SHARING_VIOLATION, its processes named in holders(), when one does.
    bool checkCopies(const std::vector<MountEntry>& mounts);
    void removePlaceholder(const std::string& folder);
    bool placeheld(const std::string& folder) const;
    // Puts a placeholder beneath the mount of the volume that is about to be unmounted, where it
    // is the last of the volume's mounts on its folder and the top one there.
    void placeBeneath(const MountEntry& mount, const std::vector<MountEntry>& volumeMounts);
    // Keeps the command line of the FUSE daemon with that id, which serves the volume, for
    // mountAgain: with the device and the folder it names made absolute (a user may have typed
    // them relative to a working folder).
    void captureDaemon(const std::string& pid, const std::vector<std::string>& folders);
    // The id of the volume's mount at the folder that sits on the mount with id on (its
    // placeholder), or with on 0 the first of the volume's mounts there; 0 when there is none.
    // Whatever was mounted on top of it meanwhile does not count.
    unsigned volumeMountAt(const std::string& folder, unsigned on) const;
    // How settle left the volume: as it was, on its folder but not quite as it was (a flag, a
    // placeholder left under it), or not given back (gone from the folder, or put back where it
    // was because it could not take the placeholder's place).
    enum class Settled { done, notQuite, failed };
    // Gives the volume's mount just made at the folder (with that id) its flags and, where this
    // take's placeholder is under it, puts it in the placeholder's place; a mount made on it in
    // the meantime stays on top of it.
    Settled settle(const TakenMount& mount, unsigned volume);
    // Holds a copy of the placeholder at the folder, where it is the folder's top mount (see
    // PlaceholderId).
    void pinPlaceholder(const std::string& folder);
    // Moves the thread into the host's mount namespace, unless the volume at path is mounted in
    // this process's own namespace only; false with ERROR_ACCESS_DENIED (holders() says why)
    // where the host's namespace cannot be read or entered.
    bool enterHostMounts(const std::string& path);
    // Milliseconds since lock began, for the log of the take's steps.
    long long sinceTake() const;
    void leaveHostMounts();
    using Unmounted = TakenMount;
    // Mounts the file system at the folder again, bound to one of its mounts when one is left.
    // Where the folder turns out renamed meanwhile, its new name goes into mount.
    bool mountOne(Unmounted& mount);
    // Mounts the whole file system afresh at the folder with that name in the working folder (a
    // staging folder) as it was mounted before at the mount's folder: through its FUSE daemon's
    // own command line (started there, given the name), or by the kernel with the options it
    // had; false when that cannot be done (the caller then mounts it with the defaults).
    bool mountAsBefore(const Unmounted& mount, const std::string& working, const std::string& name);
    // Keeps the error for error() and as the last OS error; answers false.
    bool fail(i32 error);
    // Holds the folder of a mount about to be unmounted by a descriptor of the folder it is in,
    // where the mount with the id volume is what shows there (its device and inode noted in
    // gone where they were not); false with errno where it cannot be held.
    bool holdFolder(Unmounted& gone, unsigned volume);
    // The folder held at that name in the take's notes (a folder not held where none is).
    const LinuxMount::HeldFolder& heldAt(const std::string& folder) const;
    // Where the folder a mount left is now, found through the descriptor held since the take (a
    // folder renamed meanwhile has another path), or held now from its path as a record names it
    // (reached without a link on the way), and proven by its device and inode; empty where it is
    // not the folder left.
    std::string folderNow(const Unmounted& mount);
    // The folder's name in the take's own notes changes to where it is now.
    void folderMoved(const std::string& from, const std::string& to);
    void letGoOfFolders();

    std::string m_path;
    int m_fd = -1;
    bool m_locked = false;
    std::vector<Unmounted> m_unmounted;
    std::string m_fileSystem;
    u64 m_start = 0;
    bool m_startKnown = false;
    i32 m_error = 0;
    std::string m_holders;
    std::string m_notGivenBack;
    std::vector<std::string> m_daemon;  // the command line of the FUSE daemon that served the volume
    std::string m_daemonFolder;         // the folder its command line names
    bool m_placeholders = false;
    bool m_beneath = false;  // a placeholder went beneath the volume: the volume can go beneath it
    std::vector<std::string> m_placeheld;  // folders with a placeholder mounted over them
    // A copy of the volume's mount that outlived the unmount in another namespace: the processes
    // of that namespace, and the folder and root of each of its mounts there (mountAgain binds
    // them).
    std::vector<std::string> m_survivorPids;
    std::vector<TakenMount> m_survivors;
    // Each folder's placeholder, by its id in the table and by the kernel's unique id (0 where the
    // kernel has none): the table's id goes to the next mount made once the placeholder is gone.
    // Where it could be, a detached copy of the placeholder's mount is held (closed with the last
    // copy of this entry): it keeps the placeholder's file system, and with it its device number,
    // which no other file system gets meanwhile; a mount of the folder is the placeholder only
    // where it shows that device (0 where no copy is held).
    struct PlaceholderId {
        unsigned id = 0;
        unsigned long long unique = 0;
        std::shared_ptr<int> held;
        unsigned long long device = 0;
    };
    std::map<std::string, PlaceholderId> m_placeholderIds;
    // The mount each folder's volume sat on (the folder's file system, or a mount at the folder
    // below the volume's), which stays there while the volume is away.
    std::map<std::string, unsigned> m_satOn;
    // Each folder unmounted, held since before its unmount by a descriptor (O_PATH) of the folder
    // it is in, with its name there: what a rename of a folder above it does not change. The
    // parent is held rather than the placeholder, which a descriptor would keep from being
    // unmounted.
    std::map<std::string, LinuxMount::HeldFolder> m_held;
    int m_ownMounts = -1;                  // this thread's own mount namespace, while it is in the host's
    long m_thread = 0;
    std::chrono::steady_clock::time_point m_takeStart = std::chrono::steady_clock::now();
};

namespace VolumeLockSteps {
// The steps of a volume's give-back and of the sweep that change the mount table (a copy kept or
// put back, a mount lifted or detached, a placeholder taken off, the volume mounted), where a test
// stops the process to see what a kill there leaves: called before each where a program defines
// it; only a test binary does, so the programs users run carry no way to stop there.
void mountStepReached(const char* step) __attribute__((weak));
}  // namespace VolumeLockSteps

// A test's hook, defined only in a test program: called when a volume given back has just been
// mounted on its folder, before it takes its placeholder's place and gets its own flags.
void volumeMountedBack(const std::string& folder) __attribute__((weak));

// One run at a time on a drive, in this process or any other: the lock file of the drive in the
// runtime folder, held while the object lives. Two runs that start together wait for each other
// before either takes a volume of the drive out of its mounts.
class DriveRunLock {
public:
    DriveRunLock() = default;
    ~DriveRunLock();
    DriveRunLock(const DriveRunLock&) = delete;
    DriveRunLock& operator=(const DriveRunLock&) = delete;

    // Waits for the drive's lock, asking stop (and the thread's stop) between tries; false when
    // a stop answered true first, or with the last OS error when the lock file cannot be opened
    // (ERROR_OPEN_FAILED or ERROR_CANT_RESOLVE_FILENAME where it is not a regular file) or
    // locked.
    bool acquire(const std::string& drive, const std::function<bool()>& stop);
    // The lock file of the last acquire.
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace Platform
