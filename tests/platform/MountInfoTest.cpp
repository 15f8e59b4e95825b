#include "platform/MountInfo.h"
#include "support/PrivateMounts.h"
#include "support/TmpfsMount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace MountInfoTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

// Lines as the kernel writes them, some spoilt: each case says what the line holds and which
// entry (if any) must come out of it.
TEST(MountInfo, ParsesLinesAndUndoesOctalEscapes)
{
    struct Case {
        const char* what;
        std::string line;
        bool kept;
        unsigned major, minor;
        std::string folder, type, source;
    };
    const Case cases[] = {
        {"plain ext4 mount", "36 35 8:1 / /mnt/data rw,noatime shared:1 - ext4 /dev/sda1 rw", true, 8, 1, "/mnt/data",
         "ext4", "/dev/sda1"},
        {"no optional fields", "36 35 7:3 / /media rw - vfat /dev/loop3p1 rw", true, 7, 3, "/media", "vfat",
         "/dev/loop3p1"},
        {"several optional fields", "36 35 0:52 / /f rw shared:2 master:1 - fuse.fusefat /dev/loop0p2 rw", true, 0,
         52, "/f", "fuse.fusefat", "/dev/loop0p2"},
        {"blank, tab and backslash escaped", R"(36 35 8:2 / /mnt/my\040disk\011x\134y rw - ext4 /dev/my\040src rw)",
         true, 8, 2, "/mnt/my disk\tx\\y", "ext4", "/dev/my src"},
        {"escape at the very end", R"(36 35 8:2 / /end\040 rw - ext4 /dev/sdb rw)", true, 8, 2, "/end ", "ext4",
         "/dev/sdb"},
        {"backslash without three octal digits stays", R"(36 35 8:2 / /a\09b rw - ext4 s rw)", true, 8, 2,
         R"(/a\09b)", "ext4", "s"},
        {"newline escaped", R"(36 35 8:2 / /a\012b rw - ext4 /dev/sdb rw)", true, 8, 2, "/a\nb", "ext4", "/dev/sdb"},
        // The kernel writes these raw in a folder's name: they are part of the folder, never a
        // field's end, so a planted name cannot read as a FUSE mount of another device.
        {"vertical tab, form feed, carriage return in the folder",
         "36 35 0:61 / /home/u/a\v/media/usb\vrw\v-\vfuseblk\v/dev/sdb1\vrw rw,nosuid - fuse.sshfs u@h: rw",
         true, 0, 61, "/home/u/a\v/media/usb\vrw\v-\vfuseblk\v/dev/sdb1\vrw", "fuse.sshfs", "u@h:"},
        {"form feed and carriage return", "37 35 0:62 / /m/a\fb\rc rw - fuse.x src rw", true, 0, 62, "/m/a\fb\rc",
         "fuse.x", "src"},
        {"empty source", "38 35 0:63 / /m rw - tmpfs  rw", true, 0, 63, "/m", "tmpfs", ""},
        {"line cut before the folder", "36 35 8:2 /", false, 0, 0, "", "", ""},
        {"line cut after the separator", "36 35 8:2 / /m rw - ext4", false, 0, 0, "", "", ""},
        {"no separator", "36 35 8:2 / /m rw shared:1 ext4 /dev/sda rw", false, 0, 0, "", "", ""},
        {"a field too many after the separator", "36 35 8:2 / /m rw - ext4 /dev/sda rw extra", false, 0, 0, "", "",
         ""},
        {"blanks other than a space between fields", "36\t35\t8:2\t/\t/m\trw\t-\text4\t/dev/sda\trw", false, 0, 0,
         "", "", ""},
        {"device numbers that do not read", "36 35 x:y / /m rw - ext4 /dev/sda rw", false, 0, 0, "", "", ""},
        {"device numbers with trailing text", "36 35 8:1z / /m rw - ext4 /dev/sda rw", false, 0, 0, "", "", ""},
        {"empty line", "", false, 0, 0, "", "", ""},
    };
    for (const Case& c : cases) {
        std::vector<MountEntry> entries = parseMountInfo(c.line + "\n");
        ASSERT_EQ(entries.size(), c.kept ? 1u : 0u) << c.what;
        if (!c.kept)
            continue;
        EXPECT_EQ(entries[0].major, c.major) << c.what;
        EXPECT_EQ(entries[0].minor, c.minor) << c.what;
        EXPECT_EQ(entries[0].folder, c.folder) << c.what;
        EXPECT_EQ(entries[0].type, c.type) << c.what;
        EXPECT_EQ(entries[0].source, c.source) << c.what;
    }
}

// A mount is given back with its own flags (field 6) and its file system's options (the last
// field): both are kept whole, whatever optional fields stand between them.
TEST(MountInfo, KeepsTheMountsFlagsAndTheFileSystemsOptions)
{
    const std::vector<MountEntry> entries = parseMountInfo(
        "46 28 7:0 / /media/u rw,nosuid,nodev,noatime shared:7 master:2 - fuseblk /dev/loop0 "
        "rw,user_id=0,group_id=0,default_permissions,allow_other,blksize=4096\n"
        "47 28 8:1 / /mnt/d\\040x ro,relatime - ext4 /dev/sda1 ro,errors=remount-ro\n");
    ASSERT_EQ(entries.size(), 2u);
    // The id tells a mount made again from the one that stayed.
    EXPECT_EQ(entries[0].id, 46u);
    EXPECT_EQ(entries[1].id, 47u);
    EXPECT_EQ(entries[0].options, "rw,nosuid,nodev,noatime");
    EXPECT_EQ(entries[0].superOptions, "rw,user_id=0,group_id=0,default_permissions,allow_other,blksize=4096");
    EXPECT_EQ(entries[1].folder, "/mnt/d x");
    EXPECT_EQ(entries[1].options, "ro,relatime");
    EXPECT_EQ(entries[1].superOptions, "ro,errors=remount-ro");
    // Its propagation tells whether an unmount elsewhere reaches it.
    EXPECT_EQ(entries[0].sharedGroup, 7u);
    EXPECT_EQ(entries[0].masterGroup, 2u);
    EXPECT_EQ(entries[1].sharedGroup, 0u);
    EXPECT_EQ(entries[1].masterGroup, 0u);
}

// The mount a lookup of a folder reaches is the one no other mount of that folder sits on, not
// the folder's last line: a mount put beneath another is listed after it.
TEST(MountInfo, TheTopMountOfAFolderIsTheOneNothingSitsOn)
{
    const std::vector<MountEntry> mounts = parseMountInfo(
        "66 46 0:40 / /w rw - tmpfs top rw\n"
        "67 91 7:1 / /w/f rw,nosuid - fuseblk /dev/loop0p1 rw\n"
        "91 66 0:42 / /w/f ro - tmpfs trovik-placeholder rw\n"
        "92 66 0:43 / /w/g rw - tmpfs g rw\n"
        "93 92 0:44 / /w/g rw - tmpfs g2 rw\n");
    ASSERT_EQ(mounts.size(), 5u);
    EXPECT_EQ(mounts[1].parent, 91u);
    struct Case {
        const char* folder;
        unsigned top;  // 0: nothing mounted there
    } cases[] = {{"/w/f", 67}, {"/w/g", 93}, {"/w", 66}, {"/w/h", 0}};
    for (const Case& c : cases) {
        MountEntry top;
        EXPECT_EQ(topMountAt(mounts, c.folder, top), c.top != 0) << c.folder;
        if (c.top != 0) {
            EXPECT_EQ(top.id, c.top) << c.folder;
        }
    }
}

TEST(MountInfo, ReadsThisProcessesMounts)
{
    std::vector<MountEntry> mounts;
    ASSERT_TRUE(readMountInfo(mounts));
    bool root = false;
    for (const MountEntry& m : mounts)
        root = root || m.folder == "/";
    EXPECT_TRUE(root);
}

// The table's id of a mount that went is handed to the next mount made (the kernel takes the
// lowest free one); its unique id is not: asked for by it, the mount that went is gone while the
// new one answers with its own. Needs root (a mount namespace of the test's own); skipped where
// the kernel has no unique mount ids.
TEST(MountInfo, AMountThatWentIsToldFromOneMadeAfterItByItsUniqueId)
{
    TestSupport::OwnMountNamespace own;
    if (!own.failure().empty())
        GTEST_SKIP() << own.failure();
    const char* root = std::getenv("VELDRIN_ROOT");
    std::string folder = std::string(root && *root ? root : "/tmp") + "/mount-id.XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    unsigned firstId = 0;
    unsigned long long firstUnique = 0;
    {
        TestSupport::TmpfsMount first(folder, "size=64k");
        ASSERT_TRUE(first.mounted());
        firstUnique = uniqueMountIdAt(AT_FDCWD, folder);
        if (firstUnique == 0) {
            ::rmdir(folder.c_str());
            GTEST_SKIP() << "this kernel has no unique mount ids";
        }
        MountEntry top;
        ASSERT_TRUE(topMountAt(readMountInfo(), folder, top));
        firstId = top.id;
        EXPECT_EQ(tableIdOfUnique(firstUnique, 0), firstId);
    }
    {
        TestSupport::TmpfsMount second(folder, "size=64k");
        ASSERT_TRUE(second.mounted());
        const unsigned long long secondUnique = uniqueMountIdAt(AT_FDCWD, folder);
        EXPECT_NE(secondUnique, firstUnique);
        MountEntry top;
        ASSERT_TRUE(topMountAt(readMountInfo(), folder, top));
        EXPECT_EQ(tableIdOfUnique(secondUnique, 0), top.id);
        // Gone, whether or not the new mount got its table id.
        EXPECT_EQ(tableIdOfUnique(firstUnique, firstId), 0u) << "table ids " << firstId << " and " << top.id;
    }
    // Where no unique id was known, the table's id is all there is.
    EXPECT_EQ(tableIdOfUnique(0, 42), 42u);
    ::rmdir(folder.c_str());
}

// A look at a folder that does not come back (a stopped FUSE daemon holds it in the kernel; here
// it waits for the test) is given up on after the limit with ERROR_TIMEOUT; while it is held,
// the next look at that folder fails at once and another folder's answers; once the held look
// comes back, the folder answers again.
TEST(MountInfo, ALookThatDoesNotComeBackIsGivenUpOnAndHeldLooksFailAtOnce)
{
    const std::string folder = "/mnt/not-answering-" + std::to_string(::getpid());
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    int answer = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lookAtMount<int>(
        folder,
        [release, ended] {
            while (!*release)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            *ended = true;
            return 1;
        },
        answer));
    EXPECT_EQ(lastError(), ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kMountAnswerLimit);
    EXPECT_TRUE(mountLookHeld(folder + "/"));

    // Held: no second call waits, and nothing runs.
    bool ran = false;
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(lookAtMount<int>(folder, [&ran] { ran = true; return 2; }, answer));
    EXPECT_EQ(lastError(), ERROR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(lookAtMount<int>(folder + "-other", [] { setLastError(ERROR_FILE_NOT_FOUND); return 3; }, answer));
    EXPECT_EQ(answer, 3);
    EXPECT_EQ(lastError(), ERROR_FILE_NOT_FOUND);

    *release = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mountLookHeld(folder) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*ended);
    EXPECT_FALSE(mountLookHeld(folder));
    EXPECT_TRUE(lookAtMount<int>(folder, [] { return 4; }, answer));
    EXPECT_EQ(answer, 4);
}

}  // namespace MountInfoTestUnit
