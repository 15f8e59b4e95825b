// The FAT16 builder and the loader patch, checked with fsck.fat, mtools and blkid.
#include "firmware/FATBuilder.h"
#include "firmware/LdlinuxPatch.h"

#include "firmware/ToolRun.h"
#include "runtime/File.h"
#include "support/TempFolder.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <cstring>

namespace FATBuilderTestUnit {  // the unit's own names: test binaries are unity builds

using Disk::FATBuilder;
using TestSupport::memoryStream;
using TestSupport::patternText;
using TestSupport::readWholeFile;
using TestSupport::runTool;

namespace {

// Little-endian readers; le32 and le64 are built from le16.
u32 le16(const std::string& s, size_t at) { return static_cast<u8>(s[at]) | (static_cast<u8>(s[at + 1]) << 8); }
u32 le32(const std::string& s, size_t at) { return le16(s, at) | (le16(s, at + 2) << 16); }
u64 le64(const std::string& s, size_t at) { return le32(s, at) | (static_cast<u64>(le32(s, at + 4)) << 32); }
// Silently skips a write that would run past the end of s, so a layout pointing outside the loader
// leaves those bytes as they are, and the patcher meets the bad offset itself.
void put16(std::string& s, size_t at, u32 v)
{
    if (at + 2 > s.size())
        return;
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, size_t at, u32 v)
{
    put16(s, at, v);
    put16(s, at + 2, v >> 16);
}

// The layout of a small synthetic loader's patch areas.
struct LoaderLayout {
    // The defaults describe a well-formed 16384-byte loader; each malformed case below moves one
    // field. The magic at magicAt leads to the table at epa, whose entries give the other offsets.
    size_t size = 16384;
    size_t magicAt = 16;
    u32 epa = 64;
    u32 advPointers = 200;
    u32 secPtrOffset = 300;
    u32 secPtrCount = 34;
    // sec1Ptr0 and sec1Ptr1 are offsets into the 512-byte boot sector, not into the loader: the
    // layout test finds the first data sector at 508 and zero at 100.
    u32 sec1Ptr0 = 508;
    u32 sec1Ptr1 = 100;
};

std::string makeLoader(const LoaderLayout& l)
{
    std::string s = patternText(l.size, 7);
    // No stray magic anywhere else.
    for (size_t i = 0; i + 4 <= s.size(); i += 4)
        if (le32(s, i) == Disk::kLdlinuxMagic)
            s[i] = 0;
    put32(s, l.magicAt, Disk::kLdlinuxMagic);
    // Offset 22 past the magic holds the table offset; the table fields at +0, +10, +12, +14 and
    // +16 follow from it.
    put16(s, l.magicAt + 22, l.epa);
    put16(s, l.epa + 0, l.advPointers);
    put16(s, l.epa + 10, l.secPtrOffset);
    put16(s, l.epa + 12, l.secPtrCount);
    put16(s, l.epa + 14, l.sec1Ptr0);
    put16(s, l.epa + 16, l.sec1Ptr1);
    return s;
}

std::string bootTemplate()
{
    // 512 pattern bytes ending in the 0x55 0xAA boot signature.
    std::string t = patternText(512, 9);
    t[510] = 0x55;
    t[511] = static_cast<char>(0xAA);
    return t;
}

class Progress : public Disk::FATBuilderProgressCallback {
public:
    explicit Progress(int refuseAt = -1) : m_refuseAt(refuseAt) {}
    bool reportProgress(u64 done, u64 total) override
    {
        last = done;
        lastTotal = total;
        // count goes up before the compare, so a refuseAt of 2 refuses the second call; -1 never
        // matches.
        return ++count != m_refuseAt;
    }
    int count = 0;
    u64 last = 0;
    u64 lastTotal = 0;

private:
    int m_refuseAt;
};

class FATBuilderTest : public ::testing::Test {
protected:
    void SetUp() override { m_image = m_folder / "image.img"; }

    Result build(FATBuilder& builder)
    {
        // t is kept alive until write has returned, because setBootSector is handed only a raw
        // pointer.
        std::unique_ptr<Utils::MemoryRandomAccessStream> t(memoryStream(bootTemplate()));
        builder.setBootSector(t.get());
        Files::File file(m_image);
        EXPECT_TRUE(file.create(true));
        return builder.write(&file);
    }

    void expectClean()
    {
        // -n checks without changing the image; exit code 0 means fsck.fat found no errors.
        const auto fsck = runTool("fsck.fat -n -v '" + m_image + "'");
        EXPECT_EQ(0, fsck.exitCode) << fsck.output;
    }

    std::string extract(const std::string& path)
    {
        const std::string out = m_folder / "extracted";
        // Removing the last extract first stops a failed mcopy from handing back an earlier file's
        // bytes.
        std::remove(out.c_str());
        const auto r = runTool("mcopy -n -o -i '" + m_image + "' '::" + path + "' '" + out + "'");
        EXPECT_EQ(0, r.exitCode) << path << ": " << r.output;
        return readWholeFile(out);
    }

    TestSupport::TempFolder m_folder;
    std::string m_image;
};

// The update medium's files: cluster order, the loader's patch, and the image as fsck.fat,
// mtools and blkid read it.
TEST_F(FATBuilderTest, UpdateMediumLayoutPatchAndReadBack)
{
    const LoaderLayout layout;
    const std::string loader = makeLoader(layout);
    const std::string kernel = patternText(3000, 1);
    const std::string ramdisk = patternText(1024, 2);  // exactly one cluster
    const std::string config = "SAY hello\n";

    FATBuilder builder;
    Progress progress;
    builder.progressCallback = &progress;
    ASSERT_NE(nullptr, builder.setBootLoader("LDLINUX.SYS", memoryStream(loader)));
    ASSERT_NE(nullptr, builder.addFile("BZIMAGE", memoryStream(kernel)));
    ASSERT_NE(nullptr, builder.addFile("RAMDISK.GZ", memoryStream(ramdisk)));
    ASSERT_NE(nullptr, builder.addFile("BOOT/SYSLINUX/SYSLINUX.CFG", memoryStream(config)));
    TestSupport::CaptureLog log;
    ASSERT_EQ(resOK, build(builder)) << (log.entries().empty() ? "" : log.entries().back().text);
    // These few small files give 1024-byte clusters.
    EXPECT_EQ(1024u, builder.clusterSize());

    const std::string img = readWholeFile(m_image);
    EXPECT_EQ(img.size(), progress.last);
    EXPECT_EQ(img.size(), progress.lastTotal);
    // Offset 22 of the boot sector holds the sectors per FAT and offset 32 the 32-bit total sector
    // count; data starts after 34 sectors plus both FAT copies.
    const u32 fatSectors = le16(img, 22);
    EXPECT_EQ((34 + 2 * fatSectors) * 512u, builder.dataOffset());
    // Data sectors divided by the two 512-byte sectors of each cluster.
    EXPECT_GE((le32(img, 32) - 34 - 2 * fatSectors) / 2, 4094u);

    // Clusters: loader (16 KiB + 2 settings sectors = 17), BOOT, BZIMAGE (3), RAMDISK.GZ (1),
    // SYSLINUX, SYSLINUX.CFG.
    const FATBuilder* b = &builder;
    const auto& root = b->root()->children;
    // Traced: the loader's 16384 + 1024 bytes fill 17 clusters, 2 to 18; BOOT's directory takes
    // 19; BZIMAGE's 3000 bytes take 20 to 22; RAMDISK.GZ takes 23; then come the SYSLINUX
    // directory and its file.
    EXPECT_EQ(2u, root.at("LDLINUX.SYS")->firstCluster);
    EXPECT_EQ(19u, root.at("BOOT")->firstCluster);
    EXPECT_EQ(20u, root.at("BZIMAGE")->firstCluster);
    EXPECT_EQ(23u, root.at("RAMDISK.GZ")->firstCluster);
    const auto& boot = static_cast<const Disk::FATBuilderDirEntry&>(*root.at("BOOT")).children;
    EXPECT_EQ(24u, boot.at("SYSLINUX")->firstCluster);
    EXPECT_EQ(25u, static_cast<const Disk::FATBuilderDirEntry&>(*boot.at("SYSLINUX")).children.at("SYSLINUX.CFG")->firstCluster);

    // Boot sector and loader patch: L is the first data sector.
    const u32 l = builder.dataOffset() / 512;
    // The first data sector goes into the boot sector at sec1Ptr0 (508) and zero at sec1Ptr1
    // (100), while bytes 62 to 99 of the template stay as they were.
    EXPECT_EQ(l, le32(img, 508));
    EXPECT_EQ(0u, le32(img, 100));
    EXPECT_EQ(0, std::memcmp(img.data() + 62, bootTemplate().data() + 62, 100 - 62));
    const std::string patched = img.substr(builder.dataOffset(), 16384);
    // Patched fields: 32 = 16384 / 512 loader sectors, 2 settings sectors, 4096 = 16384 / 4 words,
    // and 64, the table offset.
    EXPECT_EQ(32u, le16(patched, layout.magicAt + 8));
    EXPECT_EQ(2u, le16(patched, layout.magicAt + 10));
    EXPECT_EQ(4096u, le32(patched, layout.magicAt + 12));
    EXPECT_EQ(64u, le16(patched, layout.magicAt + 20));
    // The sector list starts at l + 1 and its 31 entries cover the rest of the 32 loader sectors;
    // sector l itself is named in the boot sector.
    EXPECT_EQ(l + 1, le64(patched, layout.secPtrOffset));
    EXPECT_EQ(31u, le16(patched, layout.secPtrOffset + 8));
    // The two settings sectors follow the loader at l + 32 and l + 33.
    EXPECT_EQ(l + 32, le64(patched, layout.advPointers));
    EXPECT_EQ(l + 33, le64(patched, layout.advPointers + 8));
    // With the checksum in place, the patched loader's 32-bit words sum modulo 2^32 to the magic.
    u32 sum = 0;
    for (size_t i = 0; i < 16384; i += 4)
        sum += le32(patched, i);
    EXPECT_EQ(Disk::kLdlinuxMagic, sum);

    expectClean();
    const auto dir = runTool("mdir -a -/ -i '" + m_image + "' ::/");
    EXPECT_NE(std::string::npos, dir.output.find("Volume in drive : is HWKFIRMWARE")) << dir.output;
    EXPECT_NE(std::string::npos, dir.output.find("Volume Serial Number is EEEE-EEEE")) << dir.output;
    const auto sub = runTool("mdir -i '" + m_image + "' ::/BOOT/SYSLINUX");
    EXPECT_NE(std::string::npos, sub.output.find("SYSLINUX CFG")) << sub.output;
    EXPECT_EQ(kernel, extract("/BZIMAGE"));
    EXPECT_EQ(ramdisk, extract("/RAMDISK.GZ"));
    EXPECT_EQ(config, extract("/BOOT/SYSLINUX/SYSLINUX.CFG"));
    // The loader file holds the patched loader and its two settings sectors.
    const std::string stored = extract("/LDLINUX.SYS");
    // 16384 loader bytes plus two 512-byte settings sectors.
    EXPECT_EQ(16384u + 1024u, stored.size());
    EXPECT_EQ(patched, stored.substr(0, 16384));

    // -p probes the image directly, and the reported type must be FAT16.
    const auto id = runTool("blkid -p -o export '" + m_image + "'");
    EXPECT_NE(std::string::npos, id.output.find("LABEL=HWKFIRMWARE")) << id.output;
    EXPECT_NE(std::string::npos, id.output.find("UUID=EEEE-EEEE")) << id.output;
    EXPECT_NE(std::string::npos, id.output.find("VERSION=FAT16")) << id.output;
}

TEST_F(FATBuilderTest, TreeWithEmptyFilesAndLargeDirectoriesReadsBack)
{
    FATBuilder builder;
    std::map<std::string, std::string> files;
    // Sizes of i * 37 run from 0 to 3663 bytes, so F0.BIN is empty as well, and DATA holds 100
    // entries.
    for (int i = 0; i < 100; ++i)
        files["/DATA/F" + std::to_string(i) + ".BIN"] = patternText(static_cast<size_t>(i * 37), i);
    files["/EMPTY.TXT"] = "";
    files["/A/B/C/DEEP.TXT"] = "deep";
    for (const auto& [path, content] : files)
        ASSERT_NE(nullptr, builder.addFile(path, memoryStream(content))) << path;
    // A backslash separator and lower case are accepted and stored as /BOOT/X.TXT, the path the
    // read-back uses.
    ASSERT_NE(nullptr, builder.addFile("boot\\x.txt", memoryStream("lower")));
    files["/BOOT/X.TXT"] = "lower";
    ASSERT_EQ(resOK, build(builder));
    // An empty file gets cluster 0 and no chain.
    EXPECT_EQ(0u, builder.root()->children.at("EMPTY.TXT")->firstCluster);

    expectClean();
    const std::string tree = m_folder / "tree";
    // -s copies the whole tree recursively into the folder tree.
    const auto copy = runTool("mkdir '" + tree + "' && mcopy -s -n -i '" + m_image + "' '::/*' '" + tree + "'");
    ASSERT_EQ(0, copy.exitCode) << copy.output;
    for (const auto& [path, content] : files)
        EXPECT_EQ(content, readWholeFile(tree + path)) << path;
}

TEST_F(FATBuilderTest, PathsAndNamesAreChecked)
{
    struct Case {
        const char* path;
        bool accepted;
    };
    // Accepted: up to 8 characters, one optional dot and up to 3 more, lower case included, with _
    // $ ~ ! and - allowed. Refused: too long a base or extension, a second dot, a leading or
    // trailing dot, .. or empty parts, space, plus, an empty path, the root alone, and bytes above
    // 0x7F.
    const Case cases[] = {
        {"SYSLINUX.CFG", true},   {"/a/b.c", true},       {"12345678.123", true}, {"NAME_$~!.X-Y", true},
        {"123456789", false},     {"NAME.1234", false},   {"A.B.C", false},       {"TRAIL.", false},
        {".HIDDEN", false},       {"A/../B", false},      {"A//B", false},        {"SPACE NAME", false},
        {"PLUS+", false},         {"", false},            {"/", false},           {"\xC3\xA9T\xC3\xA9", false},
    };
    for (const Case& c : cases) {
        FATBuilder builder;
        TestSupport::CaptureLog log;
        // A fresh builder for each case, so no case becomes a duplicate of an earlier one.
        EXPECT_EQ(c.accepted, builder.addFile(c.path, memoryStream("x")) != nullptr) << c.path;
    }
}

// A refused path (duplicate, through a file, invalid) makes the whole write fail rather than
// leave a file out silently.
TEST_F(FATBuilderTest, RefusedPathFailsTheWrite)
{
    // The second path is refused as a duplicate once upper-cased, as a path through the file
    // A.TXT, or for the space in its name.
    for (const char* second : {"a.txt", "A.TXT/B", "BAD NAME"}) {
        FATBuilder builder;
        TestSupport::CaptureLog log;
        ASSERT_NE(nullptr, builder.addFile("A.TXT", memoryStream("first")));
        EXPECT_EQ(nullptr, builder.addFile(second, memoryStream("second"))) << second;
        Utils::MemoryRandomAccessStream out;
        std::unique_ptr<Utils::MemoryRandomAccessStream> t(memoryStream(bootTemplate()));
        builder.setBootSector(t.get());
        // The refusal is remembered: write fails and writes nothing, although A.TXT alone would
        // fit.
        EXPECT_EQ(resInvalidConfiguration, builder.write(&out)) << second;
        EXPECT_EQ(0u, out.size());
    }
}

TEST_F(FATBuilderTest, RootWithMoreEntriesThanItHoldsIsRefused)
{
    FATBuilder builder;
    // 512 empty files; that many root entries exceed what the root directory holds, and write
    // refuses before writing.
    for (int i = 0; i < 512; ++i)
        ASSERT_NE(nullptr, builder.addFile("F" + std::to_string(i), memoryStream("")));
    Utils::MemoryRandomAccessStream out;
    std::unique_ptr<Utils::MemoryRandomAccessStream> t(memoryStream(bootTemplate()));
    builder.setBootSector(t.get());
    TestSupport::CaptureLog log;
    EXPECT_EQ(resOutOfSpace, builder.write(&out));
    EXPECT_EQ(0u, out.size());
}

// 2 KiB clusters: the data area then starts in the middle of a cluster-sized step, and every
// file still lands at its cluster.
TEST_F(FATBuilderTest, LargerClustersKeepTheDataAtItsClusters)
{
    // 33000 * 2048 - 100 bytes, just over 64 MiB, is large enough to move the cluster size up to
    // 2048.
    const std::string big = patternText(33000u * 2048u - 100u, 3);
    FATBuilder builder;
    ASSERT_NE(nullptr, builder.addFile("BIG.BIN", memoryStream(big)));
    ASSERT_NE(nullptr, builder.addFile("SMALL.TXT", memoryStream("small")));
    ASSERT_NE(nullptr, builder.addFile("SUB/AFTER.TXT", memoryStream("after")));
    ASSERT_EQ(resOK, build(builder));
    EXPECT_EQ(2048u, builder.clusterSize());
    // The data area starts off a 2048-byte boundary, so cluster positions have to be counted from
    // the data start, not from the image start.
    EXPECT_NE(0u, builder.dataOffset() % 2048);
    expectClean();
    EXPECT_EQ(big, extract("/BIG.BIN"));
    EXPECT_EQ("small", extract("/SMALL.TXT"));
    EXPECT_EQ("after", extract("/SUB/AFTER.TXT"));
}

TEST_F(FATBuilderTest, ClusterSizeGrowsWithTheFilesAndStopsAt32KiB)
{
    struct Case {
        u64 fileSize;
        u32 clusterSize;
        Result result;
    };
    // The claimed files cannot be read, so a layout that fits ends in resIOError at the copy.
    const Case cases[] = {
        {60ull << 20, 1024, resIOError},
        {70ull << 20, 2048, resIOError},
        {1ull << 30, 32768, resIOError},
        {3ull << 30, 0, resOutOfSpace},
    };
    // 1024-byte clusters still serve 60 MiB, 70 MiB needs 2048 and 1 GiB needs 32768; for 3 GiB
    // even 32 KiB clusters are too few, so write fails before writing anything.
    for (const Case& c : cases) {
        FATBuilder builder;
        builder.addFile("BIG", new TestSupport::ClaimedSizeStream(c.fileSize));
        std::unique_ptr<Utils::MemoryRandomAccessStream> t(memoryStream(bootTemplate()));
        builder.setBootSector(t.get());
        TestSupport::CaptureLog log;
        Files::File out(m_image);
        ASSERT_TRUE(out.create(true));
        EXPECT_EQ(c.result, builder.write(&out)) << c.fileSize;
        if (c.clusterSize)
            EXPECT_EQ(c.clusterSize, builder.clusterSize()) << c.fileSize;
        else
            EXPECT_EQ(0u, out.size());
    }
}

TEST_F(FATBuilderTest, WritesWithoutFilesOrTemplateAreRefused)
{
    Utils::MemoryRandomAccessStream out;
    TestSupport::CaptureLog log;
    FATBuilder empty;
    EXPECT_EQ(resInvalidConfiguration, empty.write(&out));
    FATBuilder noTemplate;
    noTemplate.addFile("A", memoryStream("a"));
    std::unique_ptr<Utils::MemoryRandomAccessStream> shortTemplate(memoryStream("too short"));
    // A 9-byte template is refused and logged, and with no template set write is refused too.
    EXPECT_FALSE(noTemplate.setBootSector(shortTemplate.get()));
    EXPECT_TRUE(log.contains(Log::llError, "Boot Sector data size != 512"));
    EXPECT_EQ(resInvalidConfiguration, noTemplate.write(&out));
}

TEST_F(FATBuilderTest, ShortWriteAndRefusedProgressEndTheWrite)
{
    // Limits within the boot sector, within the first 34 sectors, and partway into the data of the
    // 300000-byte file.
    for (u64 limit : {100ull, 5000ull, 200000ull}) {
        FATBuilder builder;
        builder.addFile("A", memoryStream(patternText(300000, 1)));
        std::unique_ptr<Utils::MemoryRandomAccessStream> t(memoryStream(bootTemplate()));
        builder.setBootSector(t.get());
        TestSupport::CaptureLog log;
        TestSupport::FullDiskStream out(limit);
        EXPECT_EQ(resIOError, builder.write(&out)) << limit;
    }
    FATBuilder builder;
    // Refuses the second report; a count of 2 shows that no report came after it.
    Progress progress(2);
    builder.progressCallback = &progress;
    builder.addFile("A", memoryStream("a"));
    builder.addFile("B", memoryStream("b"));
    EXPECT_EQ(resCancelled, build(builder));
    EXPECT_EQ(2, progress.count);
}

// Every malformed loader is refused before the image is written.
TEST_F(FATBuilderTest, MalformedLoadersAreRefused)
{
    struct Case {
        const char* message;
        LoaderLayout layout;
    };
    // Builds the default layout with one field changed by the lambda.
    auto with = [](auto change) {
        LoaderLayout l;
        change(l);
        return l;
    };
    // magicAt 18 is not a multiple of 4; epa 16380 leaves the table fields past the loader's end,
    // where put16 writes nothing; advPointers 16370 leaves fewer than the 16 bytes two 8-byte
    // pointers need.
    const Case cases[] = {
        {"Could not find ldlinux patch area", with([](LoaderLayout& l) { l.magicAt = 18; })},
        {"Invalid EPAOffset", with([](LoaderLayout& l) { l.epa = 16380; })},
        {"Invalid Sec1Ptr0 509", with([](LoaderLayout& l) { l.sec1Ptr0 = 509; })},
        {"Invalid Sec1Ptr0 40", with([](LoaderLayout& l) { l.sec1Ptr0 = 40; })},
        {"Invalid Sec1Ptr1 510", with([](LoaderLayout& l) { l.sec1Ptr1 = 510; })},
        {"SecPtrCount=33, SectorCount=32", with([](LoaderLayout& l) { l.secPtrCount = 33; })},
        {"Invalid SecPtrOffset 16100", with([](LoaderLayout& l) { l.secPtrOffset = 16100; })},
        {"Invalid ADVPointers 16370", with([](LoaderLayout& l) { l.advPointers = 16370; })},
    };
    for (const Case& c : cases) {
        FATBuilder builder;
        builder.setBootLoader("LDLINUX.SYS", memoryStream(makeLoader(c.layout)));
        std::unique_ptr<Utils::MemoryRandomAccessStream> t(memoryStream(bootTemplate()));
        builder.setBootSector(t.get());
        TestSupport::CaptureLog log;
        Utils::MemoryRandomAccessStream out;
        // Each case is refused before the first byte reaches out, and its message is logged as an
        // error.
        EXPECT_EQ(resInvalidConfiguration, builder.write(&out)) << c.message;
        EXPECT_TRUE(log.contains(Log::llError, c.message)) << c.message;
        EXPECT_EQ(0u, out.size()) << c.message;
    }
}

TEST_F(FATBuilderTest, PatchingTwiceGivesTheSameBytes)
{
    std::vector<u8> loader;
    const std::string text = makeLoader(LoaderLayout());
    loader.assign(text.begin(), text.end());
    const std::string tmpl = bootTemplate();
    u8 first[512] = {};
    u8 second[512] = {};
    // The loader is patched in place, with 100 as the first data sector.
    ASSERT_EQ(resOK, Disk::patchLdlinuxImage(first, reinterpret_cast<const u8*>(tmpl.data()), loader, 100));
    const std::vector<u8> once = loader;
    // The second pass starts from the already patched loader, yet must leave it byte for byte
    // unchanged and produce the same boot sector.
    ASSERT_EQ(resOK, Disk::patchLdlinuxImage(second, reinterpret_cast<const u8*>(tmpl.data()), loader, 100));
    EXPECT_EQ(once, loader);
    EXPECT_EQ(0, std::memcmp(first, second, 512));
}

}  // namespace

}  // namespace FATBuilderTestUnit
