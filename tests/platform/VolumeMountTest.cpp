// A mount folder as the volume take holds it: told by the folder's own device and inode beneath
// whatever is mounted on it, and never reached through a link put in place of a folder on its
// path, whether it is looked at or a mount is attached there. Needs root (a mount namespace of
// the test's own); skipped without.
#include "platform/linux/VolumeMount.h"
#include "platform/MountInfo.h"
#include "support/PrivateMounts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VolumeMountTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

TEST(VolumeMount, AFolderIsToldBeneathItsMountsAndNeverReachedThroughALink)
{
    TestSupport::OwnMountNamespace own;
    if (!own.failure().empty())
        GTEST_SKIP() << own.failure();
    const char* root = std::getenv("VELDRIN_ROOT");
    std::string base = std::string(root && *root ? root : "/tmp") + "/held-folder.XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    // <base>/m/um, a user's folder in a folder of theirs, and <base>/elsewhere/um.
    const std::string parent = base + "/m", folder = parent + "/um", renamed = base + "/m.old",
                      moved = renamed + "/um", elsewhere = base + "/elsewhere", target = elsewhere + "/um";
    for (const std::string& f : {parent, folder, elsewhere, target})
        ASSERT_EQ(::mkdir(f.c_str(), 0755), 0) << f;
    struct stat bare {};
    ASSERT_EQ(::stat(folder.c_str(), &bare), 0);

    unsigned long long device = 0, inode = 0;
    ASSERT_TRUE(LinuxMount::folderIdentity(folder, device, inode)) << std::strerror(errno);
    EXPECT_EQ(device, bare.st_dev);
    EXPECT_EQ(inode, bare.st_ino);
    {
        // With a mount on it, the folder is still told by what it is itself.
        ASSERT_EQ(::mount("veldrin-test-tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
        struct stat shown {};
        ASSERT_EQ(::stat(folder.c_str(), &shown), 0);
        ASSERT_NE(shown.st_dev, bare.st_dev);
        ASSERT_TRUE(LinuxMount::folderIdentity(folder + "/", device, inode));
        EXPECT_EQ(device, bare.st_dev);
        EXPECT_EQ(inode, bare.st_ino);

        // The parent renamed and a link put in its place: the path reaches nothing, the new name
        // the same folder.
        ASSERT_EQ(::rename(parent.c_str(), renamed.c_str()), 0);
        ASSERT_EQ(::symlink(elsewhere.c_str(), parent.c_str()), 0);
        EXPECT_FALSE(LinuxMount::folderIdentity(folder, device, inode));
        EXPECT_EQ(errno, ELOOP);
        EXPECT_EQ(LinuxMount::openFolder(folder), -1);
        EXPECT_EQ(errno, ELOOP);
        ASSERT_TRUE(LinuxMount::folderIdentity(moved, device, inode));
        EXPECT_EQ(device, bare.st_dev);
        EXPECT_EQ(inode, bare.st_ino);

        // A mount attached at the path goes nowhere; at the new name it goes onto the folder.
        const int copy = LinuxMount::cloneMount(moved);
        ASSERT_GE(copy, 0) << std::strerror(errno);
        EXPECT_FALSE(LinuxMount::attachMount(copy, folder, false));
        EXPECT_EQ(errno, ELOOP);
        EXPECT_FALSE(isMountPoint(target));
        EXPECT_TRUE(LinuxMount::attachMount(copy, moved, false)) << std::strerror(errno);
        ::close(copy);
        int onFolder = 0;
        for (const MountEntry& e : readMountInfo())
            onFolder += e.folder == moved;
        EXPECT_EQ(onFolder, 2);
        while (isMountPoint(moved) && ::umount2(moved.c_str(), MNT_DETACH) == 0) {
        }
    }
    ::unlink(parent.c_str());
    for (const std::string& f : {moved, renamed, target, elsewhere, base})
        ::rmdir(f.c_str());
}

// A folder held from before a folder above it is renamed and a link put in its place, where the
// link leads to another folder of the same name holding a mount of root's: every check and step
// through the held folder (the top mount's id, a copy of it, its detach, an attach, an unmount)
// reaches the folder it holds under its new name, and root's mount is never looked at, taken
// off or covered. A folder put in its place under its name is not the one held: nothing is
// attached there.
TEST(VolumeMount, AHeldFolderActsOnlyOnTheFolderItHolds)
{
    TestSupport::OwnMountNamespace own;
    if (!own.failure().empty())
        GTEST_SKIP() << own.failure();
    const char* root = std::getenv("VELDRIN_ROOT");
    std::string base = std::string(root && *root ? root : "/tmp") + "/held-steps.XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    const std::string parent = base + "/m", folder = parent + "/um", renamed = base + "/m.old",
                      moved = renamed + "/um", elsewhere = base + "/elsewhere", target = elsewhere + "/um";
    for (const std::string& f : {parent, folder, elsewhere, target})
        ASSERT_EQ(::mkdir(f.c_str(), 0755), 0) << f;
    const auto topOf = [](const std::string& at) {
        MountEntry top;
        return topMountAt(readMountInfo(), at, top) ? top : MountEntry();
    };
    ASSERT_EQ(::mount("roots", target.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    ASSERT_EQ(::close(::open((target + "/roots.txt").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    const unsigned roots = topOf(target).id;
    const auto rootsIntact = [&] {
        struct stat st {};
        return topOf(target).id == roots && topOf(target).source == "roots" && ::stat((target + "/roots.txt").c_str(), &st) == 0;
    };
    ASSERT_EQ(::mount("mine", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    const unsigned mine = topOf(folder).id;
    unsigned long long device = 0, inode = 0;
    ASSERT_TRUE(LinuxMount::folderIdentity(folder, device, inode));

    LinuxMount::HeldFolder held;
    ASSERT_TRUE(held.open(folder, device, inode)) << std::strerror(errno);
    ASSERT_EQ(::rename(parent.c_str(), renamed.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), parent.c_str()), 0);

    EXPECT_EQ(held.path(), moved);
    EXPECT_TRUE(held.stillThere());
    EXPECT_EQ(held.topId(), mine);
    // Root's mount by its id: not what the held folder shows, so nothing happens to it.
    EXPECT_FALSE(held.detachTop(roots));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_FALSE(held.unmountTop(roots));
    EXPECT_EQ(held.copyTop(roots, false), -1);
    EXPECT_FALSE(held.setTopFlags(roots, MS_RDONLY));
    // The held folder's own mount: copied, detached, attached again and unmounted there.
    const int copy = held.copyTop(mine, false);
    ASSERT_GE(copy, 0) << std::strerror(errno);
    EXPECT_TRUE(held.detachTop(mine)) << std::strerror(errno);
    EXPECT_EQ(topOf(moved).folder, "");
    EXPECT_TRUE(held.attach(copy, false)) << std::strerror(errno);
    ::close(copy);
    const MountEntry again = topOf(moved);
    EXPECT_EQ(again.source, "mine");
    EXPECT_TRUE(held.setTopFlags(again.id, MS_RDONLY)) << std::strerror(errno);
    EXPECT_TRUE(held.unmountTop(again.id)) << std::strerror(errno);
    EXPECT_EQ(topOf(moved).folder, "");
    EXPECT_TRUE(rootsIntact());

    // Opened through the link: nothing is held.
    LinuxMount::HeldFolder throughLink;
    EXPECT_FALSE(throughLink.open(folder, device, inode));
    EXPECT_EQ(errno, ELOOP);

    // Another folder put in the held one's place under its name.
    ASSERT_EQ(::rename(moved.c_str(), (moved + ".x").c_str()), 0);
    ASSERT_EQ(::mkdir(moved.c_str(), 0755), 0);
    EXPECT_FALSE(held.stillThere());
    const int other = ::open_tree(AT_FDCWD, target.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(held.attach(other, false));
    EXPECT_EQ(errno, ESTALE);
    ::close(other);
    EXPECT_EQ(topOf(moved).folder, "");
    EXPECT_TRUE(rootsIntact());

    ::umount2(target.c_str(), MNT_DETACH);
    ::unlink((target + "/roots.txt").c_str());
    ::unlink(parent.c_str());
    for (const std::string& f : {moved, moved + ".x", renamed, target, elsewhere, base})
        ::rmdir(f.c_str());
}

}  // namespace VolumeMountTestUnit
