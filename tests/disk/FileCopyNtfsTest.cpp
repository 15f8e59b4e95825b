// The file copier between two NTFS volumes mounted through ntfs-3g: a source filled with
// alternate streams, security descriptors, extended attributes, attributes, times, links and a
// junction is copied into a freshly made volume, and the world's tools must find every entry
// alike on both sides (stat, getfattr for the listed and the unlisted system.ntfs_* names,
// diff -r), and the target's file system sound (ntfsfix -n).
//
// Needs root, FUSE and the NTFS tools (scripts/setup installs them); skips with the reason
// otherwise. Everything lives in images below the test's own folder.
#include "disk/engine/FileCopyManager.h"

#include "disk/FileCopyRun.h"
#include "disk/NtfsAttributes.h"
#include "disk/ToolCommands.h"
#include "support/CaptureLog.h"
#include "support/NtfsMount.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace FileCopyNtfsTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::extendedAttribute;
using TestSupport::NtfsMount;
using TestSupport::patterned;
using TestSupport::reparseData;
using TestSupport::runTool;

namespace {

bool makeVolume(const std::string& image)
{
    {
        std::ofstream create(image);
    }
    if (truncate(image.c_str(), 64 << 20) != 0)
        return false;
    return runTool("mkntfs -q -Q -F " + image, true).status == 0;
}

void setSystem(const std::string& path, const char* name, const void* value, size_t size)
{
    const std::string error = TestSupport::setSystemAttribute(path, name, value, size);
    ASSERT_TRUE(error.empty()) << error;
}

void setAttributes(const std::string& path, u32 attributes)
{
    const std::string error = TestSupport::setNtfsAttributes(path, attributes);
    ASSERT_TRUE(error.empty()) << error;
}

void setTimes(const std::string& path, time_t access, time_t write, long nanoseconds, u64 creation)
{
    const std::string error = TestSupport::setNtfsTimes(path, access, write, nanoseconds, creation);
    ASSERT_TRUE(error.empty()) << error;
}

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Runs a listing command for every entry of the tree (the root included, the paging file left
// out), in name order, from inside the tree so that the paths match.
std::string perEntry(const std::string& root, const std::string& command)
{
    return runTool("cd " + root + " && find . -path ./pagefile.sys -prune -o -print0 | sort -z | xargs -0 " + command, true)
        .out;
}

class FileCopyNtfsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs root and /dev/fuse to mount NTFS images through ntfs-3g";
        if (runTool("command -v mkntfs ntfs-3g ntfsfix getfattr setfattr stat diff", true).status != 0)
            GTEST_SKIP() << "needs mkntfs, ntfs-3g, ntfsfix and getfattr/setfattr (scripts/setup installs them)";
    }

    TestSupport::TempRoot root{"file-copy-ntfs"};
    TestSupport::TempFolder folder;
    TestSupport::CaptureLog log;
};

TEST_F(FileCopyNtfsTest, CopiedVolumeAgreesWithItsSourceEntryByEntry)
{
    const std::string sourceImage = folder / "source.img", targetImage = folder / "target.img";
    // Mount folders of the same length, so that link texts that name them have equal sizes.
    const std::string src = folder / "src-mnt", dst = folder / "dst-mnt";
    ASSERT_TRUE(makeVolume(sourceImage));
    ASSERT_TRUE(makeVolume(targetImage));
    ASSERT_EQ(0, mkdir(src.c_str(), 0755));
    ASSERT_EQ(0, mkdir(dst.c_str(), 0755));

    {
        NtfsMount mount(sourceImage, src, "streams_interface=xattr");
        ASSERT_TRUE(mount.mounted()) << "ntfs-3g could not mount the source image";
        for (const char* d : {"/dir", "/dir/sub", "/empty", "/secured"})
            ASSERT_EQ(0, mkdir((src + d).c_str(), 0755));
        writeFile(src + "/plain.txt", "plain text\n");
        writeFile(src + "/dir/data.bin", patterned(2 * Clone::FileCopyManager::kCopyBufferSize + 777));
        writeFile(src + "/dir/sub/streams.txt", "main stream");
        writeFile(src + "/secured/owned.txt", "owned");
        writeFile(src + "/pagefile.sys", std::string(4096, 'p'));
        writeFile(src + "/dir/sub/pagefile.sys", "an ordinary file below the root");
        ASSERT_EQ(0, link((src + "/plain.txt").c_str(), (src + "/hard-link.txt").c_str()));

        // Alternate data streams, on a file and on a folder.
        for (const char* command : {"setfattr -n user.Zone.Identifier -v '[ZoneTransfer] ZoneId=3' dir/sub/streams.txt",
                                           "setfattr -n user.second -v 0x00010203fffe dir/sub/streams.txt",
                                           "setfattr -n user.folder-stream -v 'on the folder' dir"}) {
            const auto r = runTool("cd " + src + " && " + std::string(command), true);
            ASSERT_EQ(r.status, 0) << command << ": " << r.out;
        }
        const std::vector<u8> sd = TestSupport::ntfsSecurityDescriptor();
        setSystem(src + "/secured", "system.ntfs_acl", sd.data(), sd.size());
        setSystem(src + "/secured/owned.txt", "system.ntfs_acl", sd.data(), sd.size());
        const std::vector<u8> ea = extendedAttribute("VELDRIN.EA", "extended value");
        setSystem(src + "/dir/data.bin", "system.ntfs_ea", ea.data(), ea.size());

        // A symbolic link (a reparse point of NTFS's own), a junction, and a link made the
        // Linux way (which ntfs-3g keeps as an Interix link).
        writeFile(src + "/symlink", "");
        const std::vector<u8> link = reparseData(0xA000000C, "plain.txt", "plain.txt", true);
        setSystem(src + "/symlink", "system.ntfs_reparse_data", link.data(), link.size());
        ASSERT_EQ(0, mkdir((src + "/junction").c_str(), 0755));
        const std::vector<u8> junction = reparseData(0xA0000003, "\\??\\C:\\Windows", "C:\\Windows", false);
        setSystem(src + "/junction", "system.ntfs_reparse_data", junction.data(), junction.size());
        ASSERT_EQ(0, symlink("dir/data.bin", (src + "/interix-link").c_str()));

        setAttributes(src + "/plain.txt", 0x21);         // read-only, archive
        setAttributes(src + "/dir/data.bin", 0x2026);    // hidden, system, archive, not content-indexed
        setAttributes(src + "/dir/sub/streams.txt", 0x120);  // archive, temporary
        setAttributes(src + "/dir", 0x12);               // hidden folder
        // Times, the folders' after their entries; the kernel may still hold a link as the
        // file it was made from, so look at each once first.
        struct stat ignored;
        for (const char* e : {"/symlink", "/junction"})
            if (lstat((src + e).c_str(), &ignored) != 0)
                lstat((src + e).c_str(), &ignored);
        u64 creation = 130000000000000000ull;
        for (const char* e : {"/plain.txt", "/dir/data.bin", "/dir/sub/streams.txt", "/secured/owned.txt", "/symlink",
                              "/interix-link", "/junction", "/dir/sub/pagefile.sys"})
            setTimes(src + e, 1500000000, 1400000000, 1234500, creation += 1234567);
        for (const char* d : {"/dir/sub", "/dir", "/empty", "/secured", ""})
            setTimes(src + d, 1500000000, 1300000000, 7654300, creation += 7654321);
        setAttributes(src, 0x2016);
        ASSERT_TRUE(mount.unmount());
    }

    const std::string fields = "stat --printf='%n|%F|%s|%x|%y|%a|%U\\n'";
    const std::vector<std::string> systemNames = {"system.ntfs_attrib", "system.ntfs_crtime", "system.ntfs_acl",
                                                  "system.ntfs_ea", "system.ntfs_reparse_data"};
    {
        // The source is read-only from here on, as a snapshot is: reading it changes no time.
        NtfsMount source(sourceImage, src, "ro,streams_interface=xattr");
        NtfsMount target(targetImage, dst, "streams_interface=xattr");
        ASSERT_TRUE(source.mounted() && target.mounted());
        Clone::FileCopyManager copier;
        ASSERT_EQ(TestSupport::copyTree(copier, src, dst, 1 << 20), resOK);
        EXPECT_EQ(copier.fileCount(), 9u);
        EXPECT_FALSE(log.contains(Log::llWarning, "")) << "no warning while copying";
        ASSERT_TRUE(target.unmount());

        const auto check = runTool("ntfsfix -n " + targetImage, true);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_NE(check.out.find("processed successfully"), std::string::npos) << check.out;

        NtfsMount copy(targetImage, dst, "ro,streams_interface=xattr");
        ASSERT_TRUE(copy.mounted());
        EXPECT_EQ(perEntry(dst, fields), perEntry(src, fields));
        const std::string listed = "getfattr -h -d -m - -e hex";
        EXPECT_EQ(perEntry(dst, listed), perEntry(src, listed));
        EXPECT_NE(perEntry(src, listed).find("user.Zone.Identifier"), std::string::npos) << "the fixture has streams";
        for (const std::string& name : systemNames) {
            const std::string command = "getfattr -h -e hex -n " + name + " 2>&1";
            EXPECT_EQ(perEntry(dst, command), perEntry(src, command)) << name;
        }
        // The junction's link text names the mount folder, which differs; its reparse data
        // was compared above.
        const auto diff = runTool("diff -r --no-dereference -x pagefile.sys -x junction " + src + " " + dst, true);
        EXPECT_EQ(diff.status, 0) << diff.out;
        EXPECT_EQ(TestSupport::fileText(dst + "/dir/sub/pagefile.sys"), "an ordinary file below the root");
        EXPECT_NE(access((dst + "/pagefile.sys").c_str(), F_OK), 0);
        struct stat plain, hard;
        ASSERT_EQ(0, stat((dst + "/plain.txt").c_str(), &plain));
        ASSERT_EQ(0, stat((dst + "/hard-link.txt").c_str(), &hard));
        EXPECT_NE(plain.st_ino, hard.st_ino) << "hard links become separate files";
    }
}

}  // namespace

}  // namespace FileCopyNtfsTestUnit
