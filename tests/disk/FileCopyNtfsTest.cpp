// The file copier between two NTFS volumes mounted through ntfs-3g: a source filled with
// alternate streams, security descriptors, extended attributes, attributes, times, links and a
// junction is copied into a freshly made volume, and the world's tools must find every entry
// alike on both sides (stat, getfattr for the listed and the unlisted system.ntfs_* names,
// diff -r), and the target's file system sound (ntfsfix -n).
//
// Needs root, FUSE and the NTFS tools (scripts/setup installs them); skips with the reason
// otherwise. Everything lives in images below the test's own folder.
#include "disk/FileCopyManager.h"

#include "disk/FileCopyRun.h"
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

using TestSupport::NtfsMount;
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

std::vector<u8> utf16(const std::string& ascii)
{
    std::vector<u8> out;
    for (char c : ascii) {
        out.push_back(static_cast<u8>(c));
        out.push_back(0);
    }
    return out;
}

void put16(std::vector<u8>& v, u16 x)
{
    v.push_back(static_cast<u8>(x));
    v.push_back(static_cast<u8>(x >> 8));
}
void put32(std::vector<u8>& v, u32 x)
{
    put16(v, static_cast<u16>(x));
    put16(v, static_cast<u16>(x >> 16));
}

// REPARSE_DATA_BUFFER of a symbolic link or a mount point (junction).
std::vector<u8> reparseData(u32 tag, const std::string& substitute, const std::string& print, bool relative)
{
    const std::vector<u8> s = utf16(substitute), p = utf16(print);
    const bool link = tag == 0xA000000C;
    std::vector<u8> body;
    put16(body, 0);
    put16(body, static_cast<u16>(s.size()));
    put16(body, static_cast<u16>(s.size() + (link ? 0 : 2)));
    put16(body, static_cast<u16>(p.size()));
    if (link)
        put32(body, relative ? 1 : 0);
    body.insert(body.end(), s.begin(), s.end());
    if (!link)
        put16(body, 0);
    body.insert(body.end(), p.begin(), p.end());
    if (!link)
        put16(body, 0);
    std::vector<u8> out;
    put32(out, tag);
    put16(out, static_cast<u16>(body.size()));
    put16(out, 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A self-relative security descriptor: owner Administrators, group SYSTEM, a DACL that lets
// Everyone read.
std::vector<u8> securityDescriptor()
{
    const std::vector<u8> owner = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    const std::vector<u8> group = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    const std::vector<u8> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    std::vector<u8> sd;
    put16(sd, 0x0001);  // revision 1, no Sbz1
    put16(sd, 0x8004);  // self-relative, DACL present
    put32(sd, 20);
    put32(sd, static_cast<u32>(20 + owner.size()));
    put32(sd, 0);
    put32(sd, static_cast<u32>(20 + owner.size() + group.size()));
    sd.insert(sd.end(), owner.begin(), owner.end());
    sd.insert(sd.end(), group.begin(), group.end());
    sd.push_back(2);
    sd.push_back(0);
    put16(sd, static_cast<u16>(8 + 8 + everyone.size()));
    put16(sd, 1);
    put16(sd, 0);
    sd.push_back(0);  // access allowed
    sd.push_back(0);
    put16(sd, static_cast<u16>(8 + everyone.size()));
    put32(sd, 0x120089);
    sd.insert(sd.end(), everyone.begin(), everyone.end());
    return sd;
}

// One extended attribute as NTFS keeps it: offset of the next entry, flags, name and value.
std::vector<u8> extendedAttribute(const std::string& name, const std::string& value)
{
    std::vector<u8> body;
    body.push_back(0);
    body.push_back(static_cast<u8>(name.size()));
    put16(body, static_cast<u16>(value.size()));
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    body.insert(body.end(), value.begin(), value.end());
    u32 size = static_cast<u32>(4 + body.size());
    size += (4 - size % 4) % 4;
    std::vector<u8> out;
    put32(out, size);
    out.insert(out.end(), body.begin(), body.end());
    out.resize(size, 0);
    return out;
}

void setSystem(const std::string& path, const char* name, const void* value, size_t size)
{
    ASSERT_EQ(0, lsetxattr(path.c_str(), name, value, size, 0)) << name << " on " << path << ": " << strerror(errno);
}

void setAttributes(const std::string& path, u32 attributes)
{
    setSystem(path, "system.ntfs_attrib", &attributes, sizeof(attributes));
}

void setTimes(const std::string& path, time_t access, time_t write, long nanoseconds, u64 creation)
{
    struct timespec times[2] = {{access, nanoseconds}, {write, nanoseconds + 2000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
    // After the other times, which ntfs-3g would otherwise not keep.
    setSystem(path, "system.ntfs_crtime", &creation, sizeof(creation));
}

// Data that differs from byte to byte and from buffer to buffer.
std::string patterned(size_t size)
{
    std::string s(size, '\0');
    u32 x = 7;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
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
        const std::vector<u8> sd = securityDescriptor();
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
