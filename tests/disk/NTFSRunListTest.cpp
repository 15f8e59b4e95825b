// NTFS run lists: the byte forms of known lists, hostile byte lists, signed fields, round trips,
// and the run lists of the metadata files of volumes made by mkntfs, against ntfsinfo's reading.

#include "disk/layout/NTFSRunList.h"
#include "disk/layout/Section.h"
#include "disk/ToolCommands.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

namespace NTFSRunListTestUnit {  // the unit's own names: test binaries are unity builds

using Clone::NTFSRunList;
using Extent = NTFSRunList::Extent;
using Bytes = std::vector<u8>;

namespace {

// Builds the list by appending each extent in the given order, then encodes into an empty vector,
// so the result holds only the run bytes, the terminator and the padding.
Bytes encoded(const std::vector<Extent>& extents)
{
    NTFSRunList list;
    for (const Extent& e : extents)
        list.append(e);
    Bytes out;
    list.encode(out);
    return out;
}

// Result of one decode: the status, the extents the list holds afterwards (including those decoded
// before a fault), and how far into the bytes decoding stopped.
struct Decoded {
    Result result;
    std::vector<Extent> extents;
    ptrdiff_t stoppedAt;
};

// stoppedAt is measured from the first input byte. In the well-formed cases it is the terminator's
// offset, or the input's size when the runs fill every byte.
Decoded decoded(const Bytes& bytes)
{
    NTFSRunList list;
    const u8* stopped = nullptr;
    const Result r = list.decode(bytes.data(), bytes.data() + bytes.size(), &stopped);
    return {r, list.extents(), stopped - bytes.data()};
}

TEST(NTFSRunList, EncodesKnownListsToTheirBytes)
{
    // One cluster at 1362: header 0x21, length 1, offset 0x0552; terminator and padding to 8.
    EXPECT_EQ(encoded({Extent(1362, 1)}), (Bytes{0x21, 0x01, 0x52, 0x05, 0x00, 0x00, 0x00, 0x00}));
    // Then 200 clusters at 64: length 0x00C8 takes two bytes (its top bit would read as a sign),
    // offset -1298 = 0xFAEE two bytes.
    EXPECT_EQ(encoded({Extent(1362, 1), Extent(64, 200)}),
              (Bytes{0x21, 0x01, 0x52, 0x05, 0x22, 0xC8, 0x00, 0xEE, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}));
    // No extents: the terminator alone, padded.
    EXPECT_EQ(encoded({}), Bytes(8, 0));
}

TEST(NTFSRunList, EncodingPadsTheWholeVectorToEightBytes)
{
    NTFSRunList list;
    list.append(Extent(1362, 1));
    // The three bytes already in the vector must survive because encode appends. Padding counts
    // them too: 3 run-list bytes plus 4 run bytes plus the terminator make 8, so no zero follows
    // the terminator.
    Bytes out{0xAA, 0xBB, 0xCC};
    list.encode(out);
    EXPECT_EQ(out, (Bytes{0xAA, 0xBB, 0xCC, 0x21, 0x01, 0x52, 0x05, 0x00}));
}

TEST(NTFSRunList, DecodesWellFormedLists)
{
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<Extent> extents;
        ptrdiff_t stoppedAt;
    };
    // Each offset is relative to the previous run's LCN, so in the fourth case 10 + (-1) gives 9.
    // In the 8-byte case, header 0x88 means an 8-byte length (0x01 in its top byte) followed by an
    // 8-byte offset (0x40 in its top byte), which stops at 1 + 8 + 8 = 17.
    const Case cases[] = {
        {"nothing to decode", {}, {}, 0},
        {"terminator only", {0x00, 0x21}, {}, 0},
        {"the formatter's two runs", {0x21, 0x01, 0x52, 0x05, 0x22, 0xC8, 0x00, 0xEE, 0xFA, 0x00}, {Extent(1362, 1), Extent(64, 200)}, 9},
        {"offset 0xFF after LCN 10 steps back one", {0x11, 0x01, 0x0A, 0x11, 0x01, 0xFF, 0x00}, {Extent(10, 1), Extent(9, 1)}, 6},
        {"runs filling the bytes without a terminator", {0x11, 0x04, 0x20, 0x11, 0x02, 0x10}, {Extent(32, 4), Extent(48, 2)}, 6},
        {"8-byte fields", {0x88, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x00}, {Extent(0x4000000000000000ull, 0x0100000000000000ull)}, 17},
        {"bytes after the terminator are left alone", {0x11, 0x01, 0x05, 0x00, 0xFF, 0xFF}, {Extent(5, 1)}, 3},
    };
    for (const Case& c : cases) {
        const Decoded d = decoded(c.bytes);
        EXPECT_EQ(d.result, resOK) << c.what;
        EXPECT_EQ(d.extents, c.extents) << c.what;
        EXPECT_EQ(d.stoppedAt, c.stoppedAt) << c.what;
    }
}

TEST(NTFSRunList, RefusesHostileListsKeepingTheRunsBeforeTheFault)
{
    struct Case {
        const char* what;
        Bytes bytes;
        Result result;
        std::vector<Extent> kept;
        const char* logged;
    };
    // The single run that the prefix 0x11, 0x01, 0x05 decodes to, which every case starting with
    // it must keep after the fault.
    const std::vector<Extent> first{Extent(5, 1)};
    // In the last case, header 0x18 gives an 8-byte length of 0x7FFFFFFFFFFFFFFF and a 1-byte
    // offset of 16. The start is valid, but start plus length passes the largest LCN. In "LCN past
    // 63 bits", 5 plus the largest positive offset overflows.
    const Case cases[] = {
        {"offset field cut off by the end", {0x11, 0x01, 0x05, 0x21, 0x01, 0x52}, resCorruptedFileSystem, first, "extends past end of available data"},
        {"header alone at the end", {0x21}, resCorruptedFileSystem, {}, "extends past end of available data"},
        {"length field of 0 bytes", {0x11, 0x01, 0x05, 0x10, 0x05}, resCorruptedFileSystem, first, "Length field size is 0"},
        {"length 0x80 reads as -128", {0x11, 0x01, 0x05, 0x11, 0x80, 0x05}, resCorruptedFileSystem, first, "length is -128"},
        {"length 0", {0x11, 0x00, 0x05}, resCorruptedFileSystem, {}, "length is 0"},
        {"sparse run (no offset field)", {0x11, 0x01, 0x05, 0x01, 0x05}, resInternalError, first, "Sparse run list entries not supported"},
        {"length field of 9 bytes", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}, resCorruptedFileSystem, {}, "more than 8 bytes"},
        {"offset field of 9 bytes", {0x91, 0x01, 5, 0, 0, 0, 0, 0, 0, 0, 0}, resCorruptedFileSystem, {}, "more than 8 bytes"},
        {"first LCN below 0", {0x11, 0x01, 0xFF}, resCorruptedFileSystem, {}, "LCN out of range"},
        {"later LCN below 0", {0x11, 0x01, 0x05, 0x11, 0x01, 0xFA}, resCorruptedFileSystem, first, "LCN out of range"},
        {"LCN past 63 bits", {0x11, 0x01, 0x05, 0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, resCorruptedFileSystem, first, "LCN out of range"},
        {"run ending past the largest LCN", {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x10}, resCorruptedFileSystem, {}, "ends past the largest LCN"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so each message is looked for only in that case's own
        // log.
        TestSupport::CaptureLog log;
        const Decoded d = decoded(c.bytes);
        EXPECT_EQ(d.result, c.result) << c.what;
        EXPECT_EQ(d.extents, c.kept) << c.what;
        EXPECT_TRUE(log.contains(c.logged)) << c.what;
    }
}

TEST(NTFSRunList, SignedFieldsTakeTheFewestBytesThatHoldTheirSign)
{
    struct Case {
        i64 value;
        Bytes bytes;
    };
    // A value takes the fewest bytes whose top bit still carries its sign. For example, 128 needs
    // 0x80 0x00 because 0x80 alone reads as -128, and -129 needs 0x7F 0xFF because 0x7F alone
    // reads as +127.
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x00}},
        {-1, {0xFF}},
        {-128, {0x80}},
        {-129, {0x7F, 0xFF}},
        {200, {0xC8, 0x00}},
        {-1298, {0xEE, 0xFA}},
        {32767, {0xFF, 0x7F}},
        {32768, {0x00, 0x80, 0x00}},
        {-32768, {0x00, 0x80}},
        {0x7FFFFFFFFFll, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {std::numeric_limits<i64>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {std::numeric_limits<i64>::min(), {0, 0, 0, 0, 0, 0, 0, 0x80}},
    };
    for (const Case& c : cases) {
        // The leading 0xEE checks that writeSigned appends rather than overwriting, and the return
        // value must equal the count of bytes added.
        Bytes out{0xEE};
        EXPECT_EQ(NTFSRunList::writeSigned(c.value, out), c.bytes.size()) << c.value;
        EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.bytes) << c.value;
        EXPECT_EQ(NTFSRunList::readSigned(c.bytes.data(), static_cast<u32>(c.bytes.size())), c.value) << c.value;
    }
    const u8 any = 0x80;
    // Reading a field of zero bytes yields 0, whatever byte the pointer addresses.
    EXPECT_EQ(NTFSRunList::readSigned(&any, 0), 0);
}

TEST(NTFSRunList, ListsSurviveEncodingAndDecoding)
{
    // The lists include a step back of one cluster, fields of 1 to 8 bytes, and adjacent runs that
    // stay as separate extents.
    const std::vector<std::vector<Extent>> lists = {
        {Extent(0, 1)},
        {Extent(1362, 1), Extent(624, 799)},
        {Extent(100, 8), Extent(99, 1), Extent(0x10000000000ull, 3), Extent(7, 0x123456789ull)},
        {Extent(0x7FFFFFFF00000000ull, 255), Extent(1, 0x7FFFFFFFull)},
        {Extent(4096, 128), Extent(4224, 128), Extent(4352, 128)},
    };
    for (const auto& list : lists) {
        const Bytes bytes = encoded(list);
        EXPECT_EQ(bytes.size() % 8, 0u);
        const Decoded d = decoded(bytes);
        EXPECT_EQ(d.result, resOK);
        EXPECT_EQ(d.extents, list);
        // Decoding must stop on a zero terminator inside the encoded bytes, so the padding lies
        // after it.
        ASSERT_LT(static_cast<size_t>(d.stoppedAt), bytes.size());
        EXPECT_EQ(bytes[d.stoppedAt], 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Run lists written by mkntfs.

using TestSupport::toolOutput;

// One non-resident attribute as ntfsinfo reads it: its runs, or no list for a sparse one.
struct ToolRuns {
    // Set when ntfsinfo printed <HOLE> for a run. Hole rows add no extent, but other rows of the
    // same list still do.
    bool hole = false;
    std::vector<Extent> extents;
};

// The run lists of one MFT record, in attribute order, from `ntfsinfo -i N -v`.
std::vector<ToolRuns> toolRunLists(const std::string& image, u32 record)
{
    std::vector<ToolRuns> lists;
    std::istringstream lines(toolOutput("ntfsinfo -v -i " + std::to_string(record) + " '" + image + "'"));
    // Matches a run row of VCN, then LCN or <HOLE>, then length. Group 1 keeps its 0x prefix and
    // group 2 does not; stoull in base 16 accepts both forms.
    const std::regex run(R"(^\s+0x[0-9a-f]+\s+(0x[0-9a-f]+|<HOLE>)\s+0x([0-9a-f]+)\s*$)");
    std::string line;
    bool inList = false;
    while (std::getline(lines, line)) {
        if (line.find("Runlist:") != std::string::npos) {
            lists.emplace_back();
            inList = true;
            continue;
        }
        std::smatch m;
        // A row counts only while a list is open, and any other line closes the list. As a result,
        // matching rows elsewhere in the output are never attributed to the last list.
        if (inList && std::regex_match(line, m, run)) {
            if (m[1] == "<HOLE>") {
                lists.back().hole = true;
                continue;
            }
            // The LCN comes first and the length second, in the same order as Extent(1362, 1).
            lists.back().extents.emplace_back(std::stoull(m[1].str(), nullptr, 16), std::stoull(m[2].str(), nullptr, 16));
        } else {
            inList = false;
        }
    }
    return lists;
}

// File record N of the volume with its update sequence undone.
Bytes mftRecord(const std::string& image, u32 number)
{
    std::ifstream in(image, std::ios::binary);
    Bytes boot(512);
    in.read(reinterpret_cast<char*>(boot.data()), 512);
    // Bytes per sector at 11 times sectors per cluster at 13 give the cluster size.
    const u64 clusterSize = Disk::readLE16(boot.data() + 11) * u64(boot[13]);
    const i8 perRecord = static_cast<i8>(boot[64]);
    // A negative byte at 64 gives the record size as a power of two in bytes; for example, -10
    // gives 1024. A positive value counts clusters instead.
    const u64 recordSize = perRecord < 0 ? (u64(1) << -perRecord) : perRecord * clusterSize;
    Bytes record(recordSize);
    // The MFT's starting cluster is the 64-bit value at 48.
    in.seekg(static_cast<std::streamoff>(Disk::readLE64(boot.data() + 48) * clusterSize + number * recordSize));
    in.read(reinterpret_cast<char*>(record.data()), static_cast<std::streamsize>(recordSize));
    const u32 usa = Disk::readLE16(record.data() + 4);
    const u32 count = Disk::readLE16(record.data() + 6);
    // The update sequence count at 6 includes the sequence number itself, so restoring starts at
    // 1. Each sector's last two bytes come from array entry i. The size bound keeps a bad count
    // from writing past the record.
    for (u32 i = 1; i < count && i * 512 <= recordSize; ++i) {
        record[i * 512 - 2] = record[usa + 2 * i];
        record[i * 512 - 1] = record[usa + 2 * i + 1];
    }
    return record;
}

TEST(NTFSRunList, ReadsTheMetadataRunListsOfMkntfsVolumes)
{
    if (!TestSupport::haveTools({"mkntfs", "ntfsinfo"}))
        GTEST_SKIP() << "needs mkntfs and ntfsinfo (ntfs-3g)";
    TestSupport::TempFolder folder;
    // The formatter's template geometry, and a larger volume whose runs need wider fields.
    const std::vector<std::pair<std::string, std::string>> volumes = {{"16M", "-c 4096"}, {"2G", "-c 1024"}};
    for (const auto& [size, clusters] : volumes) {
        const std::string image = folder / ("v" + size);
        toolOutput("truncate -s " + size + " '" + image + "' && mkntfs -q -F -Q -s 512 " + clusters + " '" + image + "'");
        size_t lists = 0, holes = 0;
        // The first twelve records are checked, each against ntfsinfo's lists for the same record.
        for (u32 number = 0; number < 12; ++number) {
            const Bytes record = mftRecord(image, number);
            const std::vector<ToolRuns> expected = toolRunLists(image, number);
            size_t next = 0;
            // The first attribute's offset is at 20 and the bytes in use are at 24. The walk ends
            // at the 0xFFFFFFFF end marker or where a 16-byte header would pass the used bytes.
            u32 at = Disk::readLE16(record.data() + 20);
            const u32 used = Disk::readLE32(record.data() + 24);
            while (at + 16 <= used && Disk::readLE32(record.data() + at) != 0xFFFFFFFF) {
                const u8* attribute = record.data() + at;
                const u32 length = Disk::readLE32(attribute + 4);
                // A length below 16 would fail to advance the walk past the header.
                ASSERT_GE(length, 16u);
                // A non-zero byte 8 marks a non-resident attribute. Such attributes take
                // ntfsinfo's lists strictly in order, so both sides must list them in the same
                // attribute order.
                if (attribute[8] != 0) {
                    ASSERT_LT(next, expected.size()) << size << " record " << number;
                    const ToolRuns& tool = expected[next++];
                    // The mapping pairs start at the 16-bit offset held at 32, and decoding is
                    // bounded by the attribute's end.
                    const u8* pairs = attribute + Disk::readLE16(attribute + 32);
                    NTFSRunList list;
                    const u8* stopped = nullptr;
                    TestSupport::CaptureLog log;
                    const Result r = list.decode(pairs, attribute + length, &stopped);
                    if (tool.hole) {
                        // A sparse run is refused with resInternalError rather than being decoded.
                        EXPECT_EQ(r, resInternalError) << size << " record " << number;
                        ++holes;
                    } else {
                        EXPECT_EQ(r, resOK) << size << " record " << number;
                        EXPECT_EQ(list.extents(), tool.extents) << size << " record " << number;
                        // mkntfs writes the shortest fields too: the same bytes up to the terminator.
                        Bytes again;
                        list.encode(again);
                        // The original bytes run from the first pair through the terminator, which
                        // is the byte decode stopped at.
                        const Bytes original(pairs, stopped + 1);
                        EXPECT_EQ(Bytes(again.begin(), again.begin() + static_cast<ptrdiff_t>(original.size())), original)
                            << size << " record " << number;
                        ++lists;
                    }
                }
                at += length;
            }
            // Every non-resident attribute ntfsinfo listed must have been met in the record.
            EXPECT_EQ(next, expected.size()) << size << " record " << number;
        }
        // $MFT (data and bitmap), $MFTMirr, $LogFile, $Bitmap, $Boot, $UpCase and more carry runs;
        // $BadClus:$Bad is one sparse run.
        EXPECT_GE(lists, 7u) << size;
        // Exactly one sparse list must appear on each volume.
        EXPECT_EQ(holes, 1u) << size;
    }
}

}  // namespace

}  // namespace NTFSRunListTestUnit
