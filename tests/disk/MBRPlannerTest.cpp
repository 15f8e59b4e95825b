// The MBR layout planner on targets built as sparse images and analysed into section trees:
// placement, refusals (with the records left as they were), the 2^32-block cap, the sector
// images, and a round trip of the written table through the analyser.

#include "disk/ImageBytes.h"
#include "disk/engine/MBRPartitionTable.h"
#include "disk/PlannerImage.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>

using Clone::MBRPartitionTable;
using namespace TestSupport;

namespace Clone {
// Readable records in failure messages.
std::ostream& operator<<(std::ostream& os, const MBRPartitionTable::PrimaryRecord& r)
{
    return os << "{id " << r.id << ", " << r.offset << "+" << r.size << ", type " << int(r.type) << ", status "
              << int(r.status) << "}";
}
std::ostream& operator<<(std::ostream& os, const MBRPartitionTable::LogicalRecord& r)
{
    return os << "{id " << r.id << ", " << r.offset << "+" << r.size << ", EBR " << r.ebrOffset << ", type "
              << int(r.type) << "}";
}
std::ostream& operator<<(std::ostream& os, const MBRPartitionTable::NewRecord& r)
{
    return os << "{id " << r.id << ", " << r.size << ", type " << int(r.type) << (r.bootable ? ", bootable}" : "}");
}
}  // namespace Clone

namespace MBRPlannerTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;
constexpr u64 TiB = 1ull << 40;

using Primary = MBRPartitionTable::PrimaryRecord;
using Logical = MBRPartitionTable::LogicalRecord;
using NewRecord = MBRPartitionTable::NewRecord;

// An MBR entry of a target, in blocks.
struct Entry {
    u8 type;
    u32 first;
    u32 count;
    u8 status = 0;
};

// A logical partition of the target's first extended partition: its EBR and its start, both in
// blocks from the extended partition's start.
struct LogicalEntry {
    u32 ebr;
    u32 first;
    u32 count;
    u8 type = 0x07;
};

u32 le32(const u8* p) { return Disk::readLE32(p); }

class MBRPlanner : public PlannerTest<MBRPartitionTable> {
protected:
    // Writes a target with the entries and the EBR chain, analyses it and loads the planner.
    Clone::ErrorCode load(u64 size, u32 bs, const std::vector<Entry>& entries,
                          const std::vector<LogicalEntry>& logicals = {}, u32 signature = 0x12345678)
    {
        image = std::make_unique<PlannerImage>(folder, "target.img", size, bs);
        std::vector<u8> mbr(512);
        putLE32(mbr, 440, signature);
        u64 extended = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            putMBREntry(mbr, 0, static_cast<int>(i), e.type, e.first, e.count, e.status);
            if ((e.type == 0x05 || e.type == 0x0F) && extended == 0)
                extended = static_cast<u64>(e.first) * bs;
        }
        image->write(0, mbr);
        for (std::size_t k = 0; k < logicals.size(); ++k) {
            std::vector<u8> ebr(512);
            const LogicalEntry& l = logicals[k];
            putMBREntry(ebr, 0, 0, l.type, l.first - l.ebr, l.count);
            if (k + 1 < logicals.size()) {
                const LogicalEntry& next = logicals[k + 1];
                putMBREntry(ebr, 0, 1, 0x05, next.ebr, next.first - next.ebr + next.count);
            }
            image->write(extended + static_cast<u64>(l.ebr) * bs, ebr);
        }
        return analyseAndLoad();
    }

    void add(const std::vector<NewRecord>& records)
    {
        for (const NewRecord& r : records)
            planner.addNewPartition(r.id, r.type, r.bootable, r.size);
    }

};

TEST_F(MBRPlanner, OneNewPartitionOnAnEmptyTarget)
{
    empty(100 * GiB, 512);
    add({{0, false, 40 * GiB, 0x07}});
    ASSERT_EQ(planner.plan(false), Clone::OK);
    EXPECT_EQ(planner.primaries(), (std::vector<Primary>{{0, MiB, 40 * GiB, 0x07, 0}}));
    EXPECT_TRUE(planner.pending().empty());
    const auto mbr = planner.mbrImage(0xCAFEF00D, 512);
    EXPECT_EQ(mbr[446], 0x00);
    EXPECT_EQ(mbr[446 + 4], 0x07);
    EXPECT_EQ(le32(&mbr[446 + 8]), 2048u);
    EXPECT_EQ(le32(&mbr[446 + 12]), 40 * GiB / 512);
}

// Five partitions on an empty target: three primaries, then an extended partition over the
// largest free range holding two logical partitions, each 1 MiB behind its EBR.
TEST_F(MBRPlanner, FivePartitionsGiveThreePrimariesAndAnEBRChain)
{
    empty(10 * GiB, 512);
    add({{0, false, GiB, 0x07}, {1, false, GiB, 0x0B}, {2, false, GiB, 0x0C}, {3, false, GiB, 0x83},
         {4, false, GiB, 0x07}});
    ASSERT_EQ(planner.plan(false), Clone::OK);
    EXPECT_EQ(planner.primaries(), (std::vector<Primary>{{0, MiB, GiB, 0x07, 0},
                                                         {1, GiB + MiB, GiB, 0x0B, 0},
                                                         {2, 2 * GiB + MiB, GiB, 0x0C, 0},
                                                         {-1, 3 * GiB + MiB, 7 * GiB - MiB, 0x0F, 0}}));
    EXPECT_EQ(planner.logicals(), (std::vector<Logical>{{3, 3 * GiB + 2 * MiB, GiB, 3 * GiB + MiB, 0x83, 0},
                                                        {4, 4 * GiB + 3 * MiB, GiB, 4 * GiB + 2 * MiB, 0x07, 0}}));

    const auto ebrs = planner.ebrImages(512);
    ASSERT_EQ(ebrs.size(), 2u);
    const u32 x = static_cast<u32>((3 * GiB + MiB) / 512);
    // First EBR: its logical 1 MiB behind it, then the link to the second EBR, relative to the
    // extended partition, covering the second EBR and its partition.
    const auto& first = ebrs[0].second;
    EXPECT_EQ(ebrs[0].first, 3 * GiB + MiB);
    EXPECT_EQ(std::vector<u8>(first.begin() + 446, first.begin() + 454),
              (std::vector<u8>{0x00, 0xFE, 0xFF, 0xFF, 0x83, 0xFE, 0xFF, 0xFF}));
    EXPECT_EQ(le32(&first[446 + 8]), 2048u);
    EXPECT_EQ(le32(&first[446 + 12]), GiB / 512);
    EXPECT_EQ(first[462 + 4], 0x05);
    EXPECT_EQ(le32(&first[462 + 8]), (4 * GiB + 2 * MiB) / 512 - x);
    EXPECT_EQ(le32(&first[462 + 12]), (GiB + MiB) / 512);
    // The second ends the chain.
    const auto& second = ebrs[1].second;
    EXPECT_EQ(ebrs[1].first, 4 * GiB + 2 * MiB);
    EXPECT_EQ(std::vector<u8>(second.begin() + 462, second.begin() + 478), std::vector<u8>(16, 0));
    EXPECT_EQ(second[510], 0x55);
    EXPECT_EQ(second[511], 0xAA);
}

// Sizes that are not whole MiB leave the largest free range starting off a 1 MiB boundary. The
// extended partition then starts at its first EBR, on the boundary, since readers look for the
// chain at the extended partition's first block.
TEST_F(MBRPlanner, ExtendedPartitionStartsAtItsFirstEBR)
{
    empty(4 * GiB, 4096);
    add({{0, false, 100 * MiB + 4096, 0x07}, {1, false, 100 * MiB + 4096, 0x07}, {2, false, 100 * MiB + 4096, 0x07},
         {3, false, 100 * MiB, 0x07}, {4, false, 100 * MiB, 0x07}});
    ASSERT_EQ(planner.plan(false), Clone::OK);
    ASSERT_EQ(planner.primaries().size(), 4u);
    const Primary& extended = planner.primaries()[3];
    ASSERT_EQ(extended.type, 0x0F);
    ASSERT_EQ(planner.logicals().size(), 2u);
    EXPECT_EQ(extended.offset, planner.logicals()[0].ebrOffset);
    EXPECT_EQ(extended.offset, 304 * MiB);
    EXPECT_EQ(extended.offset + extended.size, 4 * GiB);
}

TEST_F(MBRPlanner, ReplacingTheBootablePartition)
{
    ASSERT_EQ(load(GiB, 512, {{0x07, 2048, 204800, 0x80}}), Clone::OK);
    add({{0, true, 100 * MiB, 0x07}});
    ASSERT_EQ(planner.plan(true), Clone::OK);
    EXPECT_EQ(planner.primaries(), (std::vector<Primary>{{-1, MiB, 100 * MiB, 0x07, 0x00},
                                                         {0, 101 * MiB, 100 * MiB, 0x07, 0x80}}));
}

// Three primaries and an extended partition: a new partition becomes logical, and the extended
// partition first grows over the free range right behind it.
TEST_F(MBRPlanner, ExtendedPartitionGrowsOverTheGapBehindIt)
{
    ASSERT_EQ(load(GiB, 512,
                   {{0x07, 2048, 20480}, {0x07, 22528, 20480}, {0x07, 43008, 20480}, {0x0F, 63488, 204800}},
                   {{0, 2048, 20480}}),
              Clone::OK);
    ASSERT_EQ(planner.logicals().size(), 1u);
    add({{0, false, 300 * MiB, 0x83}});
    ASSERT_EQ(planner.plan(false), Clone::OK);
    const Primary& extended = planner.primaries()[3];
    EXPECT_EQ(extended.offset, 63488ull * 512);
    EXPECT_EQ(extended.offset + extended.size, GiB);
    ASSERT_EQ(planner.logicals().size(), 2u);
    const Logical& added = planner.logicals()[1];
    EXPECT_EQ(added.id, 0);
    EXPECT_EQ(added.ebrOffset % MiB, 0u);
    EXPECT_EQ(added.offset, added.ebrOffset + MiB);
    EXPECT_GE(added.ebrOffset, (63488ull + 2048 + 20480) * 512);
}

// A bootable partition goes first-fit, unless that lands it behind the extended partition: then
// it goes to the end of the last range that holds it.
TEST_F(MBRPlanner, BootablePartitionBehindTheExtendedOneGoesLastFit)
{
    ASSERT_EQ(load(GiB, 512, {{0x07, 2048, 20480}, {0x0F, 22528, 204800}}, {{0, 2048, 20480}}), Clone::OK);
    add({{0, true, 300 * MiB, 0x07}});
    ASSERT_EQ(planner.plan(false), Clone::OK);
    ASSERT_EQ(planner.primaries().size(), 3u);
    EXPECT_EQ(planner.primaries()[2], (Primary{0, GiB - 300 * MiB, 300 * MiB, 0x07, 0x80}));
}

// First fit takes a partition of exactly the room left after alignment; a logical partition
// needs more than its size plus 1 MiB for its EBR.
TEST_F(MBRPlanner, ExactRoomFitsAPrimaryButNoLogical)
{
    // A gap of exactly 10 MiB between two primaries.
    ASSERT_EQ(load(GiB, 512, {{0x07, 2048, 20480}, {0x07, 43008, 20480}}), Clone::OK);
    add({{0, false, 10 * MiB, 0x07}});
    ASSERT_EQ(planner.plan(false), Clone::OK);
    EXPECT_EQ(planner.primaries()[1], (Primary{0, 11 * MiB, 10 * MiB, 0x07, 0}));

    // An empty extended partition of 11 MiB that cannot grow: the partition with its EBR needs
    // more than 11 MiB.
    const std::vector<Entry> full = {
        {0x07, 2048, 20480}, {0x07, 22528, 20480}, {0x0F, 43008, 22528}, {0x07, 65536, 2031616}};
    for (const auto& [size, code] : {std::pair{10 * MiB, Clone::NotEnoughSpaceOnTarget}, {10 * MiB - 512, Clone::OK}}) {
        planner.reset();
        ASSERT_EQ(load(GiB, 512, full), Clone::OK);
        add({{0, false, size, 0x07}});
        EXPECT_EQ(planner.plan(false), code) << size;
    }
}

struct RefusalCase {
    const char* name;
    u64 size;
    std::vector<Entry> entries;
    std::vector<LogicalEntry> logicals;
    std::vector<NewRecord> records;
    bool replaceBootable;
    Clone::ErrorCode code;
    const char* logged;
};

// Every refusal names its reason and leaves primaries, logicals and pending as they were.
TEST_F(MBRPlanner, RefusalsKeepTheRecords)
{
    const std::vector<RefusalCase> cases = {
        {"four primaries and no extended one",
         GiB,
         {{0x07, 2048, 2048}, {0x07, 4096, 2048}, {0x07, 6144, 2048}, {0x07, 8192, 2048}},
         {},
         {{0, false, MiB, 0x07}},
         false,
         Clone::TooManyPartitions,
         "Too many partitions"},
        {"bootable source onto a bootable target",
         GiB,
         {{0x07, 2048, 2048, 0x80}},
         {},
         {{0, true, MiB, 0x07}},
         false,
         Clone::TargetAlreadyHasBootablePartition,
         "Target already has a bootable partition"},
        {"two bootable sources",
         GiB,
         {{0x07, 2048, 2048}},
         {},
         {{0, true, MiB, 0x07}, {1, true, MiB, 0x07}},
         false,
         Clone::TooManyBootablePartitions,
         "More than one bootable source partition"},
        {"two bootable primaries on the target",
         GiB,
         {{0x07, 2048, 2048, 0x80}, {0x07, 4096, 2048, 0x80}},
         {},
         {{0, false, MiB, 0x07}},
         false,
         Clone::TooManyBootablePartitions,
         "Target has multiple bootable partitions"},
        {"no primary slot for the bootable one",
         GiB,
         {{0x07, 2048, 2048}, {0x07, 4096, 2048}, {0x07, 6144, 2048}},
         {},
         {{0, false, MiB, 0x07}, {1, true, MiB, 0x07}},
         false,
         Clone::NoFreePrimarySlot,
         "No slot for bootable primary partition"},
        {"bootable partition larger than the disk",
         GiB,
         {{0x07, 2048, 2048}},
         {},
         {{0, true, 2 * GiB, 0x07}},
         false,
         Clone::NotEnoughSpaceOnTarget,
         "No space for primary partition"},
        {"partition larger than any gap",
         GiB,
         {{0x07, 2048, 2048}},
         {},
         {{0, false, GiB - MiB, 0x07}},
         false,
         Clone::NotEnoughSpaceOnTarget,
         "Could not find space for ID=0"},
        {"no room for an extended partition",
         64 * MiB,
         {{0x07, 2048, 20480}, {0x07, 22528, 20480}, {0x07, 43008, 88064}},
         {},
         {{0, false, MiB, 0x07}, {1, false, MiB, 0x07}},
         false,
         Clone::NotEnoughSpaceOnTarget,
         "Could not find space for extended partition"},
        {"logical partition outside its extended partition",
         GiB,
         {{0x07, 2048, 2048}, {0x0F, 4096, 8192}},
         {{0, 2048, 20480}},
         {{0, false, MiB, 0x07}},
         false,
         Clone::TargetLayoutDamaged,
         "Logical partitions outside extended partition bounds"},
        // 2.5 TiB cannot lie below block 2^32 of 512 bytes.
        {"partition past 2^32 blocks",
         3 * TiB,
         {{0x07, 2048, 2048}},
         {},
         {{0, false, 2 * TiB + TiB / 2, 0x07}},
         false,
         Clone::NotEnoughSpaceOnTarget,
         "Could not find space for ID=0"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        planner.reset();
        ASSERT_EQ(load(c.size, 512, c.entries, c.logicals), Clone::OK);
        add(c.records);
        const auto primaries = planner.primaries();
        const auto logicals = planner.logicals();
        const auto pending = planner.pending();
        CaptureLog log;
        EXPECT_EQ(planner.plan(c.replaceBootable), c.code);
        EXPECT_TRUE(log.contains(Log::llWarning, c.logged) || log.contains(Log::llError, c.logged));
        EXPECT_TRUE(log.contains(Log::llWarning, std::string("Could not produce layout: ") +
                                                     Clone::errorCodeName(c.code)));
        EXPECT_EQ(planner.primaries(), primaries);
        EXPECT_EQ(planner.logicals(), logicals);
        EXPECT_EQ(planner.pending(), pending);
    }
}

struct LoadCase {
    const char* name;
    u64 size;
    // The target's first bytes; the rest reads as zeros.
    std::vector<u8> (*head)();
    Clone::ErrorCode code;
    const char* logged;
};

TEST_F(MBRPlanner, LoadingTargets)
{
    const std::vector<LoadCase> cases = {
        {"GPT disk", 64 * 512,
         [] {
             std::vector<u8> b(64 * 512);
             putProtectiveMBR(b, 512);
             GPTHeaderFields f;
             f.alternateLBA = 63;
             putGPTHeader(b, 512, 1, f);
             f.currentLBA = 63;
             f.alternateLBA = 1;
             f.entryArrayLBA = 31;
             putGPTHeader(b, 512, 63, f);
             return b;
         },
         Clone::OK, "Ignoring existing GPT"},
        // An EBR whose first entry is unused but which links on: two EBRs follow each other.
        {"EBR without a partition before another", 8 * MiB,
         [] {
             std::vector<u8> b(2 * MiB + 512);
             putMBREntry(b, 0, 0, 0x0F, 2048, 8192);
             putMBREntry(b, MiB, 1, 0x05, 2048, 4096);
             putMBREntry(b, 2 * MiB, 0, 0x07, 2048, 2048);
             return b;
         },
         Clone::TargetLayoutDamaged, "Multiple consecutive EBRs"},
        // A logical partition that starts at its own EBR (relative start 0) would hold its own
        // record: the chain is damaged, whether the first EBR says so (else read as an empty
        // extended partition) or a later one (else a partition over its record).
        {"first EBR whose logical partition starts at the EBR", 8 * MiB,
         [] {
             std::vector<u8> b(MiB + 512);
             putMBREntry(b, 0, 0, 0x0F, 2048, 8192);
             putMBREntry(b, MiB, 0, 0x07, 0, 2048);
             return b;
         },
         Clone::TargetLayoutDamaged, "names a logical partition that starts at the EBR itself; chain damaged"},
        {"second EBR whose logical partition starts at the EBR", 8 * MiB,
         [] {
             std::vector<u8> b(3 * MiB + 512);
             putMBREntry(b, 0, 0, 0x0F, 2048, 12288);
             putMBREntry(b, MiB, 0, 0x07, 2048, 2048);
             putMBREntry(b, MiB, 1, 0x05, 4096, 4096);
             putMBREntry(b, 3 * MiB, 0, 0x07, 0, 2048);
             return b;
         },
         Clone::TargetLayoutDamaged, "names a logical partition that starts at the EBR itself; chain damaged"},
        // Nor does the boot signature matter: the chain is followed to any sector a link names,
        // and an unsigned first EBR was read as an empty extended partition.
        {"unsigned first EBR whose logical partition starts at the EBR", 8 * MiB,
         [] {
             std::vector<u8> b(MiB + 512);
             putMBREntry(b, 0, 0, 0x0F, 2048, 8192);
             putMBREntry(b, MiB, 0, 0x07, 0, 2048);
             b[MiB + 510] = b[MiB + 511] = 0;
             return b;
         },
         Clone::TargetLayoutDamaged, "names a logical partition that starts at the EBR itself; chain damaged"},
        {"unsigned second EBR whose logical partition starts at the EBR", 8 * MiB,
         [] {
             std::vector<u8> b(3 * MiB + 512);
             putMBREntry(b, 0, 0, 0x0F, 2048, 12288);
             putMBREntry(b, MiB, 0, 0x07, 2048, 2048);
             putMBREntry(b, MiB, 1, 0x05, 4096, 4096);
             putMBREntry(b, 3 * MiB, 0, 0x07, 0, 2048);
             b[3 * MiB + 510] = b[3 * MiB + 511] = 0;
             return b;
         },
         Clone::TargetLayoutDamaged, "names a logical partition that starts at the EBR itself; chain damaged"},
        {"file system on the whole disk", 64 * MiB,
         [] {
             std::vector<u8> b(512);
             FATFields f;
             f.totalSectors32 = 131072;
             f.sectorsPerFAT32 = 128;
             putFATBootSector(b, 0, f);
             return b;
         },
         Clone::TargetLayoutDamaged, "Unexpected section type FAT32FileSystem at disk level index 0"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        image = std::make_unique<PlannerImage>(folder, "target.img", c.size, 512);
        image->write(0, c.head());
        CaptureLog log;
        analysed = image->analyse();
        EXPECT_EQ(planner.load(analysed->disk()), c.code);
        EXPECT_TRUE(log.contains(c.logged));
        if (c.code == Clone::OK) {
            EXPECT_TRUE(planner.primaries().empty());
            EXPECT_TRUE(planner.logicals().empty());
        }
    }
}

// 32-bit entries reach 2^32 blocks: on a 3 TiB target of 512-byte blocks nothing is planned
// past 2 TiB, and the cap is logged; with 4096-byte blocks the whole target is usable.
TEST_F(MBRPlanner, NothingIsPlannedPastBlock2To32)
{
    CaptureLog log;
    empty(3 * TiB, 512);
    EXPECT_EQ(planner.usableEnd(), 2 * TiB);
    EXPECT_TRUE(log.contains("MBR entries address at most 4294967296 blocks"));
    add({{0, false, 600 * GiB, 0x07}, {1, false, 600 * GiB, 0x07}, {2, false, 600 * GiB, 0x07},
         {3, false, 100 * GiB, 0x07}, {4, false, 100 * GiB, 0x07}});
    ASSERT_EQ(planner.plan(false), Clone::OK);
    for (const Primary& p : planner.primaries())
        EXPECT_LE(p.offset + p.size, 2 * TiB) << p;
    for (const Logical& l : planner.logicals())
        EXPECT_LE(l.offset + l.size, 2 * TiB) << l;
    for (const auto& range : planner.freeDisk())
        EXPECT_LE(range.end, 2 * TiB);

    empty(3 * TiB, 4096);
    EXPECT_EQ(planner.usableEnd(), 3 * TiB);
    add({{0, false, 2 * TiB + TiB / 2, 0x07}});
    ASSERT_EQ(planner.plan(false), Clone::OK);
    const auto mbr = planner.mbrImage(1, 4096);
    EXPECT_EQ(le32(&mbr[446 + 12]), (2 * TiB + TiB / 2) / 4096);
}

TEST_F(MBRPlanner, MBRImageAndSignature)
{
    ASSERT_EQ(load(GiB, 512, {{0x07, 2048, 2048}}, {}, 0x0BADF00D), Clone::OK);
    EXPECT_EQ(planner.diskSignature(), 0x0BADF00Du);
    add({{0, true, MiB, 0x0C}});
    ASSERT_EQ(planner.plan(false), Clone::OK);
    const auto mbr = planner.mbrImage(planner.diskSignature(), 512);
    const auto& program = MBRPartitionTable::bootProgram();
    EXPECT_TRUE(std::equal(program.begin(), program.end(), mbr.begin()));
    EXPECT_EQ(le32(&mbr[440]), 0x0BADF00Du);
    EXPECT_EQ(mbr[444], 0);
    EXPECT_EQ(mbr[445], 0);
    EXPECT_EQ(std::vector<u8>(mbr.begin() + 446, mbr.begin() + 462),
              (std::vector<u8>{0x00, 0xFF, 0xFF, 0xFF, 0x07, 0xFF, 0xFF, 0xFF, 0x00, 0x08, 0, 0, 0x00, 0x08, 0, 0}));
    EXPECT_EQ(std::vector<u8>(mbr.begin() + 462, mbr.begin() + 478),
              (std::vector<u8>{0x80, 0xFF, 0xFF, 0xFF, 0x0C, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0, 0, 0x00, 0x08, 0, 0}));
    EXPECT_EQ(std::vector<u8>(mbr.begin() + 478, mbr.begin() + 510), std::vector<u8>(32, 0));
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);

    // The table update writes zeros at LBA 0 first and the MBR last, each one whole block.
    const auto blocks = planner.tableBlocks(7, 4096);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].lba, 0u);
    EXPECT_EQ(blocks[0].bytes, std::vector<u8>(4096, 0));
    EXPECT_EQ(blocks[1].lba, 0u);
    EXPECT_EQ(blocks[1].bytes.size(), 4096u);
    EXPECT_EQ(blocks[1].bytes[440], 7);

    // A target without partitions gets a random signature, never 0.
    empty(GiB, 512);
    EXPECT_NE(planner.diskSignature(), 0u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_NE(MBRPartitionTable::randomDiskSignature(), 0u);
}

// The signature the clone writes: the target's own where it had an MBR with partitions, unless
// a source disk has it; else a random one that is neither 0 nor a source disk's. The sources
// come in as the clone's validation hands them over.
TEST_F(MBRPlanner, TheDiskSignatureIsTheTargetsOwnUnlessASourceDiskHasIt)
{
    struct Case {
        const char* name;
        bool mbr;  // false: only the signature bytes, no table
        u32 own;
        bool cleared;
        std::vector<u32> sourceSignatures;
        bool kept;
    };
    const Case cases[] = {
        {"an MBR target keeps its own", true, 0xA1B2C3D4, false, {0x11111111, 0}, true},
        {"a cleared MBR target keeps its own too", true, 0xA1B2C3D4, true, {0x11111111}, true},
        {"a source disk's signature is not kept", true, 0xA1B2C3D4, false, {0x11111111, 0xA1B2C3D4}, false},
        {"nor on a cleared target", true, 0xA1B2C3D4, true, {0xA1B2C3D4}, false},
        {"a zero signature is replaced", true, 0, false, {0x11111111}, false},
        {"bytes of a disk without an MBR are not kept", false, 0xA1B2C3D4, false, {0x11111111}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mbr) {
            ASSERT_EQ(load(GiB, 512, {{0x07, 2048, 2048}}, {}, c.own), Clone::OK);
        } else {
            image = std::make_unique<PlannerImage>(folder, "target.img", GiB, 512);
            image->write(440, std::vector<u8>{u8(c.own), u8(c.own >> 8), u8(c.own >> 16), u8(c.own >> 24)});
            ASSERT_EQ(analyseAndLoad(), Clone::OK);
        }
        if (c.cleared) {
            ASSERT_EQ(planner.initEmpty(analysed->disk()), Clone::OK);
        }
        i32 id = 0;
        for (const u32 signature : c.sourceSignatures) {
            Clone::PartitionTablePlanner::NewPartition source;
            source.id = id++;
            source.size = MiB;
            source.sourceScheme = Clone::PartitionScheme::MBR;
            source.mbrType = 0x0C;
            source.sourceDiskSignature = signature;
            ASSERT_EQ(planner.addNewPartition(source), Clone::OK);
        }
        ASSERT_EQ(planner.plan(false), Clone::OK);
        const u32 chosen = planner.diskSignature();
        EXPECT_NE(chosen, 0u);
        for (const u32 signature : c.sourceSignatures) {
            EXPECT_NE(chosen, signature);
        }
        EXPECT_EQ(chosen == c.own, c.kept);
        // The table the clone writes carries it.
        const auto blocks = planner.tableBlocks();
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks.back().lba, 0u);
        EXPECT_EQ(le32(&blocks.back().bytes[440]), chosen);
    }
}

// The written table, analysed again and loaded, gives back the planned records.
TEST_F(MBRPlanner, WrittenTableLoadsBackAsPlanned)
{
    for (const u32 bs : {512u, 4096u}) {
        SCOPED_TRACE(bs);
        empty(8 * GiB, bs);
        add({{0, false, GiB + bs, 0x07}, {1, true, GiB, 0x0C}, {2, false, GiB + 2 * bs, 0x83}, {3, false, 512 * MiB, 0x07},
             {4, false, GiB + 3 * bs, 0x0B}});
        ASSERT_EQ(planner.plan(false), Clone::OK);
        const auto primaries = planner.primaries();
        const auto logicals = planner.logicals();
        image->write(planner.tableBlocks(planner.diskSignature(), bs));
        const u32 signature = planner.diskSignature();

        analysed = image->analyse();
        MBRPartitionTable reloaded;
        ASSERT_EQ(reloaded.load(analysed->disk()), Clone::OK);
        EXPECT_EQ(reloaded.diskSignature(), signature);
        ASSERT_EQ(reloaded.primaries().size(), primaries.size());
        for (std::size_t i = 0; i < primaries.size(); ++i) {
            Primary expected = primaries[i];
            expected.id = -1;
            EXPECT_EQ(reloaded.primaries()[i], expected);
        }
        ASSERT_EQ(reloaded.logicals().size(), logicals.size());
        for (std::size_t i = 0; i < logicals.size(); ++i) {
            Logical expected = logicals[i];
            expected.id = -1;
            EXPECT_EQ(reloaded.logicals()[i], expected);
        }
    }
}

// sfdisk and fdisk read the written table: every primary in its slot, the extended partition
// and the logical partitions of its EBR chain, each with its start, size, type and boot flag.
// sfdisk reads 4096-byte sectors only from a loop device of that sector size.
class MBRPlannerTools : public MBRPlanner {
protected:
    void SetUp() override
    {
        for (const char* tool : {"sfdisk", "fdisk", "python3"})
            if (!haveTools({tool}))
                GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }

    struct Row {
        u64 start;
        u64 size;
        u32 type;
        bool bootable;
        bool operator==(const Row&) const = default;
    };

    // Partition number -> row, as the plan says it must read.
    std::map<int, Row> planned(u32 bs) const
    {
        std::map<int, Row> rows;
        int number = 1;
        for (const Primary& p : planner.primaries())
            rows[number++] = {p.offset / bs, p.size / bs, p.type, (p.status & 0x80) != 0};
        number = 5;
        for (const Logical& l : planner.logicals())
            rows[number++] = {l.offset / bs, l.size / bs, l.type, (l.status & 0x80) != 0};
        return rows;
    }

    // "number start size type bootable" lines, read from sfdisk's JSON by Python's own parser.
    static std::map<int, Row> sfdiskJSON(const std::string& device)
    {
        const std::string lines = toolOutput(
            "sfdisk -J " + TestSupport::quoted(device) +
            " | python3 -c 'import json,re,sys\n"
            "for p in json.load(sys.stdin)[\"partitiontable\"][\"partitions\"]:\n"
            "  print(re.search(r\"(\\d+)$\", p[\"node\"]).group(1), p[\"start\"], p[\"size\"], int(p[\"type\"], 16), "
            "int(p.get(\"bootable\", False)))'");
        std::map<int, Row> rows;
        std::istringstream in(lines);
        int number;
        Row r{};
        int bootable;
        while (in >> number >> r.start >> r.size >> r.type >> bootable) {
            r.bootable = bootable != 0;
            rows[number] = r;
        }
        return rows;
    }

    static std::map<int, Row> sfdiskDump(const std::string& device, u32& signature)
    {
        const std::string dump = toolOutput("sfdisk -d " + TestSupport::quoted(device));
        std::map<int, Row> rows;
        std::smatch m;
        if (std::regex_search(dump, m, std::regex(R"(label-id: 0x([0-9a-f]+))")))
            signature = static_cast<u32>(std::stoul(m[1].str(), nullptr, 16));
        const std::regex line(R"((\d+) : start=\s*(\d+), size=\s*(\d+), type=([0-9a-f]+)(, bootable)?)");
        for (auto it = std::sregex_iterator(dump.begin(), dump.end(), line); it != std::sregex_iterator(); ++it)
            rows[std::stoi((*it)[1].str())] = {std::stoull((*it)[2].str()), std::stoull((*it)[3].str()),
                                               static_cast<u32>(std::stoul((*it)[4].str(), nullptr, 16)),
                                               (*it)[5].matched};
        return rows;
    }

    static std::map<int, Row> fdiskList(const std::string& path, u32 bs)
    {
        const ToolRun run = runTool("fdisk -b " + std::to_string(bs) + " -l -o Device,Boot,Start,Sectors,Id " +
                                            TestSupport::quoted(path), true);
        EXPECT_EQ(run.status, 0) << run.out;
        const std::string& listing = run.out;
        EXPECT_EQ(listing.find("Failed"), std::string::npos) << listing;
        std::map<int, Row> rows;
        std::istringstream lines(listing);
        std::string text;
        while (std::getline(lines, text)) {
            if (text.rfind(path, 0) != 0 || text.size() <= path.size() || !std::isdigit(text[path.size()]))
                continue;
            std::istringstream fields(text.substr(path.size()));
            int number;
            fields >> number;
            std::string boot;
            Row r{};
            std::string type;
            if (text.find('*') != std::string::npos)
                fields >> boot;
            fields >> r.start >> r.size >> type;
            r.type = static_cast<u32>(std::stoul(type, nullptr, 16));
            r.bootable = boot == "*";
            rows[number] = r;
        }
        return rows;
    }

    void planLayout(u64 size, u32 bs)
    {
        empty(size, bs);
        // Sizes off whole MiB, so the extended partition's free range starts off a boundary.
        add({{0, false, GiB + 3 * bs, 0x07}, {1, true, 512 * MiB, 0x0C}, {2, false, GiB + bs, 0x83},
             {3, false, 256 * MiB, 0x07}, {4, false, 256 * MiB + bs, 0x0B}, {5, false, 100 * MiB, 0x82}});
        ASSERT_EQ(planner.plan(false), Clone::OK);
        ASSERT_EQ(planner.primaries().size(), 4u);
        ASSERT_EQ(planner.logicals().size(), 3u);
        image->write(planner.tableBlocks(planner.diskSignature(), bs));
    }
};

TEST_F(MBRPlannerTools, ToolsRead512ByteBlockTables)
{
    planLayout(8 * GiB, 512);
    const auto expected = planned(512);
    u32 signature = 0;
    EXPECT_EQ(sfdiskJSON(image->path()), expected);
    EXPECT_EQ(sfdiskDump(image->path(), signature), expected);
    EXPECT_EQ(signature, planner.diskSignature());
    EXPECT_EQ(fdiskList(image->path(), 512), expected);
}

TEST_F(MBRPlannerTools, ToolsRead4096ByteBlockTables)
{
    planLayout(8 * GiB, 4096);
    const auto expected = planned(4096);
    EXPECT_EQ(fdiskList(image->path(), 4096), expected);
    const LoopDevice loop(image->path(), 4096);
    if (loop.device().empty())
        GTEST_SKIP() << "sfdisk reads 4096-byte sectors from a loop device only; that needs root and loop devices";
    u32 signature = 0;
    EXPECT_EQ(sfdiskJSON(loop.device()), expected);
    EXPECT_EQ(sfdiskDump(loop.device(), signature), expected);
}

// A 3 TiB target of 512-byte blocks: sfdisk finds every partition below block 2^32.
TEST_F(MBRPlannerTools, NothingPastBlock2To32OnA3TiBTarget)
{
    empty(3 * TiB, 512);
    add({{0, false, 900 * GiB, 0x07}, {1, false, 900 * GiB, 0x07}, {2, false, 100 * GiB, 0x07},
         {3, false, 100 * GiB, 0x07}, {4, false, 40 * GiB, 0x07}});
    ASSERT_EQ(planner.plan(false), Clone::OK);
    image->write(planner.tableBlocks(planner.diskSignature(), 512));
    const auto rows = sfdiskJSON(image->path());
    EXPECT_EQ(rows, planned(512));
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& [number, row] : rows)
        EXPECT_LE(row.start + row.size, MBRPartitionTable::kAddressableBlocks) << number;
}

}  // namespace

}  // namespace MBRPlannerTestUnit
