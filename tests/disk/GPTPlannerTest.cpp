// The GPT layout planner on targets built as sparse images and analysed into section trees:
// table geometry for 512- and 4096-byte blocks, placement, refusals (with the records left as
// they were), loading damaged tables, names and slots of the written array, and the written
// table read back by the analyser and by sgdisk.

#include "disk/engine/GPTPartitionTable.h"
#include "disk/ImageBytes.h"
#include "disk/PlannerImage.h"
#include "runtime/UTF.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <regex>

using Clone::GPTPartitionTable;
using namespace TestSupport;

namespace Clone {
// Readable records in failure messages.
std::ostream& operator<<(std::ostream& os, const GPTPartitionTable::EntryRecord& r)
{
    return os << "{id " << r.id << ", " << r.offset << "+" << r.size << ", " << r.typeGUID.toString() << ", "
              << r.partitionGUID.toString() << ", '" << Utils::toUTF8(r.name) << "'}";
}
std::ostream& operator<<(std::ostream& os, const GPTPartitionTable::NewEntryRecord& r)
{
    return os << "{id " << r.id << ", " << r.size << ", " << r.typeGUID.toString() << ", '" << Utils::toUTF8(r.name)
              << "'}";
}
}  // namespace Clone

namespace GPTPlannerTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

const char* const kEFISystem = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char* const kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char* const kReserved = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
const char* const kLinux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// An entry of a target's table, in blocks.
struct Entry {
    u32 slot;
    const char* type;
    u64 first;
    u64 last;
    u64 attributes = 0;
    std::u16string name = u"";
};

// A pending entry; the partition GUID is made from the id.
struct New {
    i32 id;
    const char* type;
    u64 size;
    u64 attributes = 0;
    std::u16string name = u"";
};

Utils::Guid uniqueGuid(u32 n)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-0000000000AB", n + 1);
    return guidOf(text);
}

u64 le64(const u8* p) { return Disk::readLE64(p); }
u32 le32(const u8* p) { return Disk::readLE32(p); }

// Where a target's table is put.
struct TableShape {
    u32 entrySize = 128;
    // Blocks between the backup header and the end of the device.
    u64 backupGap = 0;
    // The backup header and array are left unwritten (blank), as on a disk the table was not
    // made for.
    bool blankBackup = false;
};

class GPTPlanner : public PlannerTest<GPTPartitionTable> {
protected:
    // Writes a target with a protective MBR, both headers and both arrays holding the entries,
    // analyses it and loads the planner.
    Clone::ErrorCode load(u64 size, u32 bs, const std::vector<Entry>& entries, const TableShape& shape = {})
    {
        image = std::make_unique<PlannerImage>(folder, "target.img", size, bs);
        const u64 blocks = size / bs;
        const u64 arrayBlocks = (16384 + bs - 1) / bs;
        const u64 backupLBA = blocks - 1 - shape.backupGap;
        std::vector<u8> head((2 + arrayBlocks) * bs);
        putMBREntry(head, 0, 0, 0xEE, 1, static_cast<u32>(std::min<u64>(blocks - 1, 0xFFFFFFFFu)));
        putLE32(head, 440, 0x600DD15C);
        for (const Entry& e : entries)
            putGPTEntry(head, 2 * bs + e.slot * shape.entrySize, guidOf(e.type), uniqueGuid(e.slot), e.first, e.last,
                        e.attributes, e.name);
        GPTHeaderFields f;
        f.alternateLBA = backupLBA;
        f.entrySize = shape.entrySize;
        f.entryCount = 16384 / shape.entrySize;
        putGPTHeader(head, bs, 1, f);
        image->write(0, head);

        std::vector<u8> tail((arrayBlocks + 1) * bs);
        std::copy(head.begin() + 2 * bs, head.end(), tail.begin());
        f.currentLBA = backupLBA;
        f.alternateLBA = 1;
        f.entryArrayLBA = backupLBA - arrayBlocks;
        f.arrayAt = 0;
        putGPTHeader(tail, bs, arrayBlocks, f);
        if (!shape.blankBackup)
            image->write((backupLBA - arrayBlocks) * bs, tail);

        return analyseAndLoad();
    }

    void add(const std::vector<New>& records)
    {
        for (const New& r : records)
            planner.addNewPartition(r.id, guidOf(r.type), uniqueGuid(1000 + r.id), r.attributes, r.name, r.size);
    }

};

// A new table: the array 16 KiB at LBA 2, the backup array right before the backup header in
// the last block; the first partition at 1 MiB.
TEST_F(GPTPlanner, NewTableGeometry)
{
    struct Case {
        u32 bs;
        u64 blocks;
        u64 arrayBlocks;
    };
    for (const Case& c : {Case{512, 2097152, 32}, Case{4096, 262144, 4}}) {
        SCOPED_TRACE(c.bs);
        empty(c.blocks * c.bs, c.bs);
        add({{0, kBasicData, 100 * MiB}});
        ASSERT_EQ(planner.plan(), Clone::OK);
        ASSERT_EQ(planner.entries().size(), 1u);
        EXPECT_EQ(planner.entries()[0].offset, MiB);
        EXPECT_FALSE(planner.diskGUID().isNull());

        const auto primary = planner.primaryHeaderBlock();
        const auto backup = planner.secondaryHeaderBlock();
        ASSERT_EQ(primary.size(), c.bs);
        EXPECT_EQ(std::string(primary.begin(), primary.begin() + 8), "EFI PART");
        EXPECT_EQ(le64(&primary[24]), 1u);
        EXPECT_EQ(le64(&primary[32]), c.blocks - 1);
        EXPECT_EQ(le64(&primary[40]), 2 + c.arrayBlocks);
        EXPECT_EQ(le64(&primary[48]), c.blocks - 2 - c.arrayBlocks);
        EXPECT_EQ(le64(&primary[72]), 2u);
        EXPECT_EQ(le32(&primary[80]), 128u);
        EXPECT_EQ(le32(&primary[84]), 128u);
        EXPECT_EQ(le64(&backup[24]), c.blocks - 1);
        EXPECT_EQ(le64(&backup[32]), 1u);
        EXPECT_EQ(le64(&backup[72]), c.blocks - 1 - c.arrayBlocks);
        EXPECT_EQ(std::vector<u8>(primary.begin() + 40, primary.begin() + 72),
                  std::vector<u8>(backup.begin() + 40, backup.begin() + 72));
        EXPECT_EQ(le32(&primary[88]), le32(&backup[88]));
        EXPECT_EQ(planner.entryArray().size(), 16384u);

        // Protective MBR: the boot program, type 0xEE from LBA 1 over the rest of the disk.
        const auto mbr = planner.protectiveMBRBlock();
        const auto& program = Clone::MBRPartitionTable::bootProgram();
        EXPECT_TRUE(std::equal(program.begin(), program.end(), mbr.begin()));
        EXPECT_EQ(std::vector<u8>(mbr.begin() + 446, mbr.begin() + 454),
                  (std::vector<u8>{0x00, 0xFF, 0xFF, 0xFF, 0xEE, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(le32(&mbr[454]), 1u);
        EXPECT_EQ(le32(&mbr[458]), c.blocks - 1);
        EXPECT_EQ(std::vector<u8>(mbr.begin() + 462, mbr.begin() + 510), std::vector<u8>(48, 0));
    }
}

TEST_F(GPTPlanner, ProtectiveEntryCountStopsAt32Bits)
{
    empty(3ull << 40, 512);
    const auto mbr = planner.protectiveMBRBlock();
    EXPECT_EQ(le32(&mbr[458]), 0xFFFFFFFFu);
}

TEST_F(GPTPlanner, AnMBRTargetCountsAsEmpty)
{
    image = std::make_unique<PlannerImage>(folder, "target.img", GiB, 512);
    std::vector<u8> mbr(512);
    putMBREntry(mbr, 0, 0, 0x07, 2048, 204800, 0x80);
    image->write(0, mbr);
    analysed = image->analyse();
    ASSERT_EQ(planner.load(analysed->disk()), Clone::OK);
    EXPECT_TRUE(planner.entries().empty());
    EXPECT_EQ(planner.primaryArrayOffset(), 1024u);
    add({{0, kBasicData, 100 * MiB}});
    ASSERT_EQ(planner.plan(), Clone::OK);
    EXPECT_EQ(planner.entries()[0].offset, MiB);
}

// New entries go to the first free 1 MiB boundary that holds them, after the existing ones;
// the existing ones are written back into the first slots without gaps.
TEST_F(GPTPlanner, NewEntriesFillGapsAndTheArrayIsCompacted)
{
    ASSERT_EQ(load(GiB, 512,
                   {{0, kEFISystem, 2048, 206847, 0, u"EFI"},
                    {5, kBasicData, 411648, 616447, 0x8000000000000000ull, u"Windows"},
                    {9, kLinux, 821248, 1026047}}),
              Clone::OK);
    EXPECT_EQ(planner.protectiveSignature(), 0x600DD15Cu);
    ASSERT_EQ(planner.entries().size(), 3u);
    add({{0, kBasicData, 100 * MiB}, {1, kBasicData, 200 * MiB}});
    ASSERT_EQ(planner.plan(), Clone::OK);
    ASSERT_EQ(planner.entries().size(), 5u);
    EXPECT_EQ(planner.entries()[3].offset, 101 * MiB);
    EXPECT_EQ(planner.entries()[4].offset, 501 * MiB);

    const auto array = planner.entryArray();
    const std::vector<u64> firstLBAs = {2048, 411648, 821248, 206848, 1026048};
    for (std::size_t slot = 0; slot < 5; ++slot)
        EXPECT_EQ(le64(&array[slot * 128 + 32]), firstLBAs[slot]) << slot;
    EXPECT_EQ(le64(&array[1 * 128 + 48]), 0x8000000000000000ull);
    EXPECT_EQ(std::vector<u8>(array.begin() + 5 * 128, array.end()), std::vector<u8>(array.size() - 5 * 128, 0));
}

// Names fill 36 UTF-16 units: longer ones are cut, shorter ones padded with blanks.
TEST_F(GPTPlanner, NamesAreCutAndPaddedWithBlanks)
{
    empty(GiB, 512);
    const std::u16string forty = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
    add({{0, kBasicData, MiB, 0, forty}, {1, kBasicData, MiB, 0, u"Data"}, {2, kBasicData, MiB, 0, u"Zoë"}});
    ASSERT_EQ(planner.plan(), Clone::OK);
    const auto array = planner.entryArray();
    const auto name = [&](std::size_t slot) {
        std::u16string units;
        for (std::size_t u = 0; u < 36; ++u)
            units.push_back(static_cast<char16_t>(Disk::readLE16(&array[slot * 128 + 56 + 2 * u])));
        return units;
    };
    EXPECT_EQ(name(0), forty.substr(0, 36));
    EXPECT_EQ(name(1), u"Data" + std::u16string(32, u' '));
    EXPECT_EQ(name(2), u"Zoë" + std::u16string(33, u' '));
}

struct RefusalCase {
    const char* name;
    std::vector<Entry> entries;
    std::vector<New> records;
    Clone::ErrorCode code;
    const char* logged;
};

// Every refusal names its reason and leaves entries and pending as they were.
TEST_F(GPTPlanner, RefusalsKeepTheRecords)
{
    std::vector<New> many;
    for (i32 i = 0; i < 127; ++i)
        many.push_back({i, kBasicData, MiB});
    const std::vector<RefusalCase> cases = {
        {"an EFI System partition on the target and one more",
         {{0, kEFISystem, 2048, 4095}},
         {{0, kEFISystem, MiB}},
         Clone::TooManyBootablePartitions,
         "More than one EFI System partition"},
        {"two EFI System partitions already on the target",
         {{0, kEFISystem, 2048, 4095}, {1, kEFISystem, 4096, 6143}},
         {{0, kBasicData, MiB}},
         Clone::TooManyBootablePartitions,
         "More than one EFI System partition"},
        {"129 partitions for 128 slots",
         {{0, kBasicData, 2048, 4095}, {1, kReserved, 4096, 6143}},
         many,
         Clone::TooManyPartitions,
         "Cannot fit 129 partitions, max slots 128"},
        {"no gap large enough",
         {{0, kBasicData, 2048, 1026047}},
         {{0, kBasicData, 600 * MiB}},
         Clone::NotEnoughSpaceOnTarget,
         "Could not find free space for ID=0"},
        {"existing partitions overlap",
         {{0, kBasicData, 2048, 8191}, {1, kBasicData, 4096, 10239}},
         {{0, kBasicData, MiB}},
         Clone::TargetLayoutDamaged,
         "Overlapping partitions on target"},
        // The performer's GUID could not be generated: the plan fails instead of writing zeros.
        {"no partition GUID", {}, {}, Clone::InternalError, "No partition GUID for ID=7"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(load(GiB, 512, c.entries), Clone::OK);
        add(c.records);
        if (c.code == Clone::InternalError)
            planner.addNewPartition(7, guidOf(kBasicData), Utils::Guid(), 0, u"", MiB);
        const auto entries = planner.entries();
        const auto pending = planner.pending();
        CaptureLog log;
        EXPECT_EQ(planner.plan(), c.code);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_TRUE(log.contains(Log::llWarning, std::string("Could not produce layout: ") +
                                                     Clone::errorCodeName(c.code)));
        EXPECT_EQ(planner.entries(), entries);
        EXPECT_EQ(planner.pending(), pending);
    }
}

TEST_F(GPTPlanner, DamagedTablesAreRefused)
{
    struct Case {
        const char* name;
        TableShape shape;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"backup header before the end", {128, 8}, "Secondary GUIDPT not at end of disk"},
        // The section tree shows no entries of such a table; planning over it could overwrite
        // partitions it cannot see.
        {"entries of 256 bytes", {256, 0}, "has entries of 256 bytes, not 128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        EXPECT_EQ(load(GiB, 512, {{0, kBasicData, 2048, 4095}}, c.shape), Clone::TargetLayoutDamaged);
        EXPECT_TRUE(log.contains(Log::llError, c.logged));
    }
}

// A table made for a smaller disk (its backup header recorded mid-disk, that slot blank) is
// planned over the whole disk: the backup goes to the last block, the space past the old end is
// used, and the written table loads back.
TEST_F(GPTPlanner, StaleBackupPlaceMovesToTheDiskEnd)
{
    for (const u32 bs : {512u, 4096u}) {
        SCOPED_TRACE(bs);
        CaptureLog log;
        const u64 blocks = GiB / bs;
        ASSERT_EQ(load(GiB, bs, {{0, kBasicData, MiB / bs, 101 * MiB / bs - 1}}, {128, blocks / 2, true}), Clone::OK);
        EXPECT_EQ(planner.secondaryHeaderLBA(), blocks - 1);
        EXPECT_EQ(planner.secondaryArrayOffset(), GiB - bs - planner.arraySize());
        EXPECT_TRUE(log.contains(Log::llNotice, "the backup is placed at the end of the disk"));
        // Beyond the old end of 512 MiB.
        add({{1, kBasicData, 800 * MiB, 0, u"Data"}});
        ASSERT_EQ(planner.plan(), Clone::OK);
        image->write(planner.tableBlocks());
        analysed = image->analyse();
        GPTPartitionTable reloaded;
        ASSERT_EQ(reloaded.load(analysed->disk()), Clone::OK);
        EXPECT_EQ(reloaded.entries().size(), 2u);
        EXPECT_EQ(reloaded.secondaryArrayOffset(), planner.secondaryArrayOffset());
    }
}

// The written table, analysed again and loaded, gives back the planned entries and disk GUID.
TEST_F(GPTPlanner, WrittenTableLoadsBackAsPlanned)
{
    for (const u32 bs : {512u, 4096u}) {
        SCOPED_TRACE(bs);
        ASSERT_EQ(load(4 * GiB, bs, {{3, kEFISystem, 2 * MiB / bs, 102 * MiB / bs - 1, 1, u"ESP"}}), Clone::OK);
        add({{0, kReserved, 16 * MiB, 0, u"Microsoft reserved partition"}, {1, kBasicData, GiB + bs, 0, u"Data"}});
        ASSERT_EQ(planner.plan(), Clone::OK);
        image->write(planner.tableBlocks());

        analysed = image->analyse();
        GPTPartitionTable reloaded;
        ASSERT_EQ(reloaded.load(analysed->disk()), Clone::OK);
        EXPECT_EQ(reloaded.diskGUID(), planner.diskGUID());
        ASSERT_EQ(reloaded.entries().size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            auto expected = planner.entries()[i];
            expected.id = -1;
            // Names come back with their padding up to the first zero unit.
            expected.name.resize(36, u' ');
            EXPECT_EQ(reloaded.entries()[i], expected);
        }
        // Both headers and their arrays agree with what the planner wrote.
        EXPECT_EQ(reloaded.primaryArrayOffset(), planner.primaryArrayOffset());
        EXPECT_EQ(reloaded.secondaryArrayOffset(), planner.secondaryArrayOffset());
        EXPECT_EQ(reloaded.arraySize(), planner.arraySize());
    }
}

// sgdisk reads the written table: no problems, and each partition with its place, type, unique
// GUID, attributes and name as planned. With 4096-byte blocks sgdisk needs a loop device of
// that sector size.
class GPTPlannerTools : public GPTPlanner {
protected:
    void SetUp() override
    {
        if (!haveTools({"sgdisk"}))
            GTEST_SKIP() << "sgdisk is not installed (scripts/setup installs gdisk)";
    }

    void planAndWrite(u32 bs)
    {
        empty(GiB, bs);
        add({{0, kEFISystem, 100 * MiB, 0, u"EFI system partition"},
             {1, kReserved, 16 * MiB, 0, u"Microsoft reserved partition"},
             {2, kBasicData, 300 * MiB, 0x8000000000000001ull, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd"},
             {3, kLinux, 200 * MiB, 0x4, u"Data"}});
        ASSERT_EQ(planner.plan(), Clone::OK);
        image->write(planner.tableBlocks());
    }

    void expectSgdiskAgrees(const std::string& device, u32 bs)
    {
        const ToolRun check = runTool("sgdisk -v " + TestSupport::quoted(device), true);
        EXPECT_EQ(check.status, 0) << check.out;
        const std::string& verify = check.out;
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
        EXPECT_EQ(verify.find("Warning"), std::string::npos) << verify;
        const std::string listing = toolOutput("sgdisk -p " + TestSupport::quoted(device));
        EXPECT_NE(listing.find("Disk identifier (GUID): " + upper(planner.diskGUID().toString())), std::string::npos)
            << listing;
        std::smatch sector;
        ASSERT_TRUE(std::regex_search(listing, sector, std::regex(R"(Sector size \(logical[^)]*\): (\d+))"))) << listing;
        EXPECT_EQ(sector[1].str(), std::to_string(bs));
        for (std::size_t i = 0; i < planner.entries().size(); ++i) {
            const auto& e = planner.entries()[i];
            SCOPED_TRACE(i);
            const std::string info = toolOutput("sgdisk -i " + std::to_string(i + 1) + " " + TestSupport::quoted(device));
            EXPECT_NE(info.find("Partition GUID code: " + upper(e.typeGUID.toString())), std::string::npos) << info;
            EXPECT_NE(info.find("Partition unique GUID: " + upper(e.partitionGUID.toString())), std::string::npos)
                << info;
            EXPECT_NE(info.find("First sector: " + std::to_string(e.offset / bs) + " "), std::string::npos) << info;
            EXPECT_NE(info.find("Last sector: " + std::to_string((e.offset + e.size) / bs - 1) + " "),
                      std::string::npos)
                << info;
            char flags[32];
            std::snprintf(flags, sizeof flags, "%016llX", static_cast<unsigned long long>(e.attributes));
            EXPECT_NE(info.find(std::string("Attribute flags: ") + flags), std::string::npos) << info;
            std::u16string padded = e.name.substr(0, 36);
            padded.resize(36, u' ');
            EXPECT_NE(info.find("Partition name: '" + Utils::toUTF8(padded) + "'"), std::string::npos) << info;
        }
    }

    static std::string upper(std::string s)
    {
        for (char& c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
};

TEST_F(GPTPlannerTools, SgdiskReads512ByteBlockTables)
{
    planAndWrite(512);
    expectSgdiskAgrees(image->path(), 512);
}

TEST_F(GPTPlannerTools, SgdiskReads4096ByteBlockTables)
{
    planAndWrite(4096);
    const LoopDevice loop(image->path(), 4096);
    if (loop.device().empty())
        GTEST_SKIP() << "sgdisk reads 4096-byte sectors from a loop device only; that needs root and loop devices";
    expectSgdiskAgrees(loop.device(), 4096);
}

}  // namespace

}  // namespace GPTPlannerTestUnit
