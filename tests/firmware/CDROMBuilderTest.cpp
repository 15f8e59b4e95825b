// The ISO 9660 builder, checked by reading its images back with xorriso and isoinfo.
#include "firmware/CDROMBuilder.h"

#include "firmware/ToolRun.h"
#include "runtime/File.h"
#include "support/TempFolder.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>

namespace CDROMBuilderTestUnit {  // the unit's own names: test binaries are unity builds

using Disk::CDROMBuilder;
using TestSupport::memoryStream;
using TestSupport::patternText;
using TestSupport::readWholeFile;
using TestSupport::runTool;

namespace {

// Reads a little-endian 32-bit value at byte at. The top byte is widened to u32 before the 24-bit
// shift, so a byte of 0x80 or more there does not land in the sign bit of an int.
u32 le32(const std::string& s, size_t at)
{
    return static_cast<u8>(s[at]) | (static_cast<u8>(s[at + 1]) << 8) | (static_cast<u8>(s[at + 2]) << 16) |
           (static_cast<u32>(static_cast<u8>(s[at + 3])) << 24);
}

// One file's extent as xorriso reports it: start is its first 2048-byte block, blocks the count of
// such blocks, size the length in bytes.
struct Lba {
    u32 start;
    u32 blocks;
    u64 size;
};

// "File data lba" lines of xorriso: path -> start, blocks, size.
std::map<std::string, Lba> reportLba(const std::string& image)
{
    // The output is parsed whatever the exit code, so a failed xorriso run yields an empty map and
    // the count checks of the callers fail.
    const auto r = runTool("xorriso -indev '" + image + "' -find / -exec report_lba --");
    std::map<std::string, Lba> out;
    // Captures the second to fourth numbers and the quoted path; the first number of each line is
    // skipped. Paths come back upper-cased with a leading slash, the form the lookups in the tests
    // use.
    std::regex line(R"(File data lba:\s+\d+\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*'([^']+)')");
    // A later line for the same path replaces an earlier one.
    for (std::sregex_iterator it(r.output.begin(), r.output.end(), line), end; it != end; ++it)
        out[(*it)[4]] = {static_cast<u32>(std::stoul((*it)[1])), static_cast<u32>(std::stoul((*it)[2])),
                         std::stoull((*it)[3])};
    return out;
}

// Keeps every progress call in order and refuses the call whose 1-based position equals
// m_refuseAt. The default of -1 never matches, so it never refuses.
class RecordingProgress : public Disk::CDROMBuilderProgressCallback {
public:
    explicit RecordingProgress(int refuseAt = -1) : m_refuseAt(refuseAt) {}
    bool reportProgress(u64 done, u64 total) override
    {
        reports.emplace_back(done, total);
        // reports.size() already counts this call, so a refuseAt of 3 returns false on the third
        // report.
        return static_cast<int>(reports.size()) != m_refuseAt;
    }
    std::vector<std::pair<u64, u64>> reports;

private:
    int m_refuseAt;
};

class CDROMBuilderTest : public ::testing::Test {
protected:
    Result build(CDROMBuilder& builder, const std::string& name = "image.iso")
    {
        // Stored so the tests can hand the same path to the external tools after the write.
        m_image = m_folder / name;
        Files::File file(m_image);
        // EXPECT rather than ASSERT: a failed create still reaches write, whose result the caller
        // checks.
        EXPECT_TRUE(file.create(true));
        return builder.write(&file);
    }

    TestSupport::TempFolder m_folder;
    std::string m_image;
};

// The files of the update medium: layout, El Torito catalogue, boot information table and
// contents, as xorriso reads them.
TEST_F(CDROMBuilderTest, UpdateMediumLayoutBootsAndReadsBack)
{
    const std::string kernel = patternText(5000, 1);
    const std::string ramdisk = patternText(2048, 2);
    const std::string config = "SAY hello\n";
    const std::string loader = patternText(2000, 3);

    CDROMBuilder builder;
    RecordingProgress progress;
    builder.progressCallback = &progress;
    builder.setVolumeID("FIRMWARE");
    builder.setPublisherID("Publisher");
    builder.setApplicationID("Application");
    builder.addFile("BZIMAGE", memoryStream(kernel));
    builder.addFile("ramdisk.gz", memoryStream(ramdisk));
    builder.addFile("BOOT/ISOLINUX/isolinux.cfg", memoryStream(config));
    builder.setBootImage("BOOT/ISOLINUX/isolinux.bin", memoryStream(loader));
    ASSERT_EQ(resOK, build(builder));

    const std::string iso = readWholeFile(m_image);
    // Path table at sector 19, 38 bytes: root, BOOT, BOOT/ISOLINUX at sectors 20, 21, 22.
    EXPECT_EQ(38u, le32(iso, 16 * 2048 + 132));
    EXPECT_EQ(19u, le32(iso, 16 * 2048 + 140));
    const size_t pt = 19 * 2048;
    // The extent sits 2 bytes into each record; the second and third records start at 10 and 22,
    // the sums of the record lengths before them.
    EXPECT_EQ(20u, le32(iso, pt + 2));
    EXPECT_EQ(21u, le32(iso, pt + 10 + 2));
    EXPECT_EQ(22u, le32(iso, pt + 22 + 2));
    // Boot record points at the catalogue in sector 23.
    EXPECT_EQ(0, std::memcmp(iso.data() + 17 * 2048 + 7, Disk::kBootRecordSystemId, 23));
    // From byte 7 of sector 17 comes the El Torito boot system identifier, and at byte 71 the
    // sector of the boot catalogue.
    EXPECT_EQ(23u, le32(iso, 17 * 2048 + 71));

    const auto lba = reportLba(m_image);
    ASSERT_EQ(4u, lba.size());
    // Data sectors traced: BZIMAGE's 5000 bytes need three 2048-byte blocks, 24 to 26; RAMDISK.GZ
    // takes 27, the loader 28 and the configuration 29, so the image ends after 30 sectors.
    EXPECT_EQ(24u, lba.at("/BZIMAGE").start);
    EXPECT_EQ(3u, lba.at("/BZIMAGE").blocks);
    EXPECT_EQ(27u, lba.at("/RAMDISK.GZ").start);
    EXPECT_EQ(1u, lba.at("/RAMDISK.GZ").blocks);  // exactly one sector, no padding
    EXPECT_EQ(28u, lba.at("/BOOT/ISOLINUX/ISOLINUX.BIN").start);
    EXPECT_EQ(29u, lba.at("/BOOT/ISOLINUX/ISOLINUX.CFG").start);
    EXPECT_EQ(iso.size(), 30u * 2048);

    const auto torito = runTool("xorriso -indev '" + m_image + "' -report_el_torito plain");
    EXPECT_TRUE(std::regex_search(torito.output, std::regex(R"(El Torito catalog\s+:\s+23\s+1)"))) << torito.output;
    // One bootable BIOS entry without emulation, loading four 512-byte virtual sectors from sector
    // 28.
    std::regex bootLine(R"(El Torito boot img :\s+1\s+BIOS\s+y\s+none\s+0x0000\s+0x00\s+4\s+28)");
    EXPECT_TRUE(std::regex_search(torito.output, bootLine)) << torito.output;

    // Boot information table: PVD sector, own extent, padded length, checksum of bytes 64...
    const std::string boot = iso.substr(28 * 2048, 2048);
    // The loader's 2000 bytes are padded to a full sector, so the stored length is 2048 and the
    // checksum runs to the sector end.
    EXPECT_EQ(16u, le32(boot, 8));
    EXPECT_EQ(28u, le32(boot, 12));
    EXPECT_EQ(2048u, le32(boot, 16));
    // Sum of the 32-bit words from byte 64 on, wrapping modulo 2^32 as u32 does.
    u32 sum = 0;
    for (size_t i = 64; i < 2048; i += 4)
        sum += le32(boot, i);
    EXPECT_EQ(sum, le32(boot, 20));
    // Only bytes 8 to 23 may differ from the loader; every other byte stays as given.
    EXPECT_EQ(loader.substr(24), boot.substr(24, 2000 - 24));
    EXPECT_EQ(loader.substr(0, 8), boot.substr(0, 8));

    // Contents through isoinfo.
    EXPECT_EQ(kernel, runTool("isoinfo -i '" + m_image + "' -x '/BZIMAGE;1'").output);
    EXPECT_EQ(ramdisk, runTool("isoinfo -i '" + m_image + "' -x '/RAMDISK.GZ;1'").output);
    EXPECT_EQ(config, runTool("isoinfo -i '" + m_image + "' -x '/BOOT/ISOLINUX/ISOLINUX.CFG;1'").output);

    const auto pvd = runTool("xorriso -indev '" + m_image + "' -pvd_info");
    EXPECT_NE(std::string::npos, pvd.output.find("Volume Id    : FIRMWARE")) << pvd.output;
    EXPECT_NE(std::string::npos, pvd.output.find("Publisher Id : Publisher")) << pvd.output;
    EXPECT_NE(std::string::npos, pvd.output.find("App Id       : Application")) << pvd.output;

    // Progress ends at the full image and never goes back.
    ASSERT_FALSE(progress.reports.empty());
    // The last report equals the image size in bytes.
    EXPECT_EQ(iso.size(), progress.reports.back().first);
    for (size_t i = 1; i < progress.reports.size(); ++i)
        EXPECT_LE(progress.reports[i - 1].first, progress.reports[i].first);
}

TEST_F(CDROMBuilderTest, WithoutBootImageTwoDescriptorsAndNoCatalogue)
{
    // Without setBootImage there is no boot record, so sector 17 is the set terminator of type 255
    // and the path table moves up to sector 18.
    CDROMBuilder builder;
    builder.addFile("a/b", memoryStream("first"));
    // "a/b" and "A/B" map to one ISO path; the later file's content wins and only the upper-case
    // entry exists.
    builder.addFile("A/B", memoryStream("second"));
    // An empty file still gets a directory entry, checked in the listing below.
    builder.addFile("X", memoryStream(""));
    ASSERT_EQ(resOK, build(builder));
    const std::string iso = readWholeFile(m_image);
    EXPECT_EQ(255, static_cast<u8>(iso[17 * 2048]));
    EXPECT_EQ(18u, le32(iso, 16 * 2048 + 140));
    const auto torito = runTool("xorriso -indev '" + m_image + "' -report_el_torito plain");
    EXPECT_EQ(std::string::npos, torito.output.find("El Torito catalog")) << torito.output;
    EXPECT_EQ("second", runTool("isoinfo -i '" + m_image + "' -x '/A/B;1'").output);
    const auto lba = reportLba(m_image);
    EXPECT_EQ(1u, lba.count("/A/B"));
    EXPECT_EQ(0u, lba.count("/a/b"));
    const auto listing = runTool("isoinfo -i '" + m_image + "' -l");
    EXPECT_NE(std::string::npos, listing.output.find("X;1")) << listing.output;
}

// A directory with more records than one sector holds: no record crosses a sector boundary,
// and every file reads back; a deeper tree gets its directories numbered level by level.
TEST_F(CDROMBuilderTest, LargeDirectoriesAndDeepTreesReadBack)
{
    // 150 files of 100 to 249 bytes, named long enough that MANY's directory needs more than one
    // sector, plus a tree four levels deep counting the root.
    CDROMBuilder builder;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 150; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "MANY/FILE_WITH_A_LONG_NAME_%03d.DAT", i);
        files[name] = patternText(100 + i, i);
    }
    files["A/Z/Q/DEEP.TXT"] = "deep";
    files["A/B/MID.TXT"] = "mid";
    files["B/TOP.TXT"] = "top";
    files["A-B/DASH.TXT"] = "dash";
    // Added in sorted path order, which differs from the path table order checked below.
    for (const auto& [path, content] : files)
        builder.addFile(path, memoryStream(content));
    ASSERT_EQ(resOK, build(builder));

    const std::string iso = readWholeFile(m_image);
    // Walk MANY's records: none may run over the end of its sector.
    const auto lba = reportLba(m_image);
    ASSERT_EQ(files.size(), lba.size());
    for (const auto& [path, content] : files) {
        ASSERT_EQ(1u, lba.count("/" + path)) << path;
        const Lba& l = lba.at("/" + path);
        // Each file's bytes are read straight from its reported extent.
        EXPECT_EQ(content, iso.substr(static_cast<size_t>(l.start) * 2048, l.size)) << path;
    }

    // Path table: each directory's parent comes before it, levels never go down, and the
    // records of one level are ordered by parent number, then name.
    const u32 ptSector = le32(iso, 16 * 2048 + 140);
    const u32 ptSize = le32(iso, 16 * 2048 + 132);
    struct Rec {
        std::string name;
        u32 extent;
        u32 parent;
    };
    std::vector<Rec> recs;
    // Walks type-L records: name length at byte 0, extent at 2, 16-bit parent number at 6, name at
    // 8, padded to even length.
    for (size_t at = ptSector * 2048ull; at < ptSector * 2048ull + ptSize;) {
        const u8 n = static_cast<u8>(iso[at]);
        recs.push_back({iso.substr(at + 8, n), le32(iso, at + 2),
                        static_cast<u32>(static_cast<u8>(iso[at + 6]) | (static_cast<u8>(iso[at + 7]) << 8))});
        at += 8 + n + n % 2;
    }
    std::vector<std::string> names;
    for (const Rec& r : recs)
        names.push_back(r.name);
    // Level 1 is the root, named by one zero byte; level 2 is A, A-B, B and MANY by name; level 3
    // is A/B and A/Z; level 4 is Z/Q. Parent numbers are 1-based record positions, so A is 2 and Z
    // is 7.
    const std::vector<std::string> expected = {std::string(1, '\0'), "A", "A-B", "B", "MANY", "B", "Z", "Q"};
    EXPECT_EQ(expected, names);
    EXPECT_EQ(2u, recs[5].parent);
    EXPECT_EQ(2u, recs[6].parent);
    EXPECT_EQ(7u, recs[7].parent);

    // MANY's directory spans several sectors and no record crosses a boundary.
    const u32 manyExtent = recs[4].extent;
    // MANY's first record is ".", whose data length at byte 10 gives the whole directory's size.
    const u32 manyLength = le32(iso, manyExtent * 2048ull + 10);
    EXPECT_GT(manyLength, 2048u);
    size_t records = 0;
    for (size_t sector = 0; sector < manyLength / 2048; ++sector) {
        size_t at = (manyExtent + sector) * 2048ull;
        const size_t end = at + 2048;
        // A zero length byte ends the records of a sector; the rest is padding and the next record
        // starts in the next sector.
        while (at < end && iso[at] != 0) {
            const u8 len = static_cast<u8>(iso[at]);
            EXPECT_LE(at + len, end);
            at += len;
            ++records;
        }
    }
    EXPECT_EQ(152u, records);  // ".", ".." and 150 files

    const auto check = runTool("xorriso -indev '" + m_image + "' -check_media --");
    EXPECT_EQ(0, check.exitCode) << check.output;
}

TEST_F(CDROMBuilderTest, IdentifiersAreCutToTheirField)
{
    CDROMBuilder builder;
    // 40 characters for a 32-byte field.
    builder.setVolumeID(std::string(32, 'V') + "EXTRA123");
    builder.setSystemID("SYS");
    const u8* d = builder.primaryVolumeDescriptor();
    // The volume ID at PVD offset 40 keeps its first 32 characters, the system ID at offset 8 is
    // padded with spaces, and byte 72, just past the volume ID field, stays zero.
    EXPECT_EQ(std::string(32, 'V'), std::string(reinterpret_cast<const char*>(d + 40), 32));
    EXPECT_EQ("SYS" + std::string(29, ' '), std::string(reinterpret_cast<const char*>(d + 8), 32));
    EXPECT_EQ(0, d[72]);
}

TEST_F(CDROMBuilderTest, RefusedProgressStopsTheWrite)
{
    CDROMBuilder builder;
    RecordingProgress progress(3);
    builder.progressCallback = &progress;
    builder.addFile("FILE", memoryStream("x"));
    EXPECT_EQ(resCancelled, build(builder));
    // No report follows the refusal.
    EXPECT_EQ(3u, progress.reports.size());
}

// A full disk ends the build with an error instead of a truncated image reported as done.
TEST_F(CDROMBuilderTest, ShortWriteFailsTheBuild)
{
    // Limits that run out within the first 16 sectors, 10 bytes into sector 16, and at sector 25,
    // so the short write strikes at different stages.
    for (u64 limit : {100ull, 16 * 2048ull + 10, 25 * 2048ull}) {
        CDROMBuilder builder;
        builder.addFile("KERNEL", memoryStream(patternText(20000, 1)));
        TestSupport::CaptureLog log;
        TestSupport::FullDiskStream out(limit);
        EXPECT_EQ(resIOError, builder.write(&out)) << limit;
        EXPECT_TRUE(log.contains(Log::llError, "Short write")) << limit;
    }
}

TEST_F(CDROMBuilderTest, FilesTheImageCannotHoldAreRefusedBeforeWriting)
{
    TestSupport::CaptureLog log;
    CDROMBuilder huge;
    // Claims a size of 2^32 bytes, one more than a 32-bit length can hold.
    huge.addFile("HUGE", new TestSupport::ClaimedSizeStream(0x100000000ull));
    Utils::MemoryRandomAccessStream out;
    EXPECT_EQ(resInvalidParameter, huge.write(&out));
    // The refusal comes before any byte reaches out.
    EXPECT_EQ(0u, out.size());

    CDROMBuilder both;
    both.addFile("A", memoryStream("file"));
    // A is a file, so it cannot also be the directory holding A/B.
    both.addFile("A/B", memoryStream("below"));
    EXPECT_EQ(resInvalidParameter, both.write(&out));
    EXPECT_EQ(0u, out.size());
}

TEST_F(CDROMBuilderTest, PathTableBeyondOneSectorIsRefused)
{
    CDROMBuilder builder;
    // Each name is 23 or 24 characters, so each path table record takes 32 bytes; 100 of them plus
    // the 10-byte root record make 3210 bytes, more than one 2048-byte sector.
    for (int i = 0; i < 100; ++i)
        builder.addFile("DIRECTORY_NAME_NUMBER_" + std::to_string(i) + "/F", memoryStream("x"));
    Utils::MemoryRandomAccessStream out;
    EXPECT_EQ(resInternalError, builder.write(&out));
}

}  // namespace

}  // namespace CDROMBuilderTestUnit
