// The partition-table update of a clone run on a machine drive: a write that fails puts every
// saved area back byte for byte, the MBR signature of the plan, the written tables
// read back by sfdisk and sgdisk, and (root, loop devices) a reload that fails keeps the new
// table.
#include "disk/engine/GPTPartitionTable.h"
#include "disk/engine/MBRPartitionTable.h"
#include "disk/PerformerActionsSupport.h"
#include "disk/PlannerImage.h"
#include "disk/ToolCommands.h"
#include "platform/Errors.h"
#include "platform/linux/LoopDevice.h"
#include "platform/VolumeModel.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace PerformerActionsTableTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using TestSupport::ActionBench;
using TestSupport::kMiB;

namespace {

constexpr u64 kTargetSize = 16 * kMiB;

// A plan for a blank target of the bench's size: five new partitions of 2 MiB (three primaries,
// then two logicals with an EBR each), or two GPT entries.
struct PlannedTarget {
    explicit PlannedTarget(PartitionScheme scheme, u32 sources = 5)
    {
        const std::string image = folder.path() + "/blank.img";
        TestSupport::makeImage(image, kTargetSize);
        TestSupport::AnalysedImage blank(image, 512);
        if (scheme == PartitionScheme::MBR) {
            mbr = std::make_unique<MBRPartitionTable>();
            mbr->initEmpty(blank.disk());
            for (u32 i = 0; i < sources; ++i)
                mbr->addNewPartition(static_cast<i32>(i), 0x0C, false, 2 * kMiB);
            EXPECT_EQ(mbr->plan(false), OK);
        } else {
            gpt = std::make_unique<GPTPartitionTable>();
            gpt->initEmpty(blank.disk());
            for (u32 i = 0; i < sources; ++i)
                gpt->addNewPartition(static_cast<i32>(i), Utils::Guid::generate(), Utils::Guid::generate(), 0, u"",
                                     2 * kMiB);
            EXPECT_EQ(gpt->plan(), OK);
        }
    }
    // The plan, for the context.
    std::unique_ptr<PartitionTablePlanner> take()
    {
        if (mbr)
            return std::move(mbr);
        return std::move(gpt);
    }

    TestSupport::TempFolder folder;
    std::unique_ptr<MBRPartitionTable> mbr;
    std::unique_ptr<GPTPartitionTable> gpt;
};

// Every byte of the image set to a pattern, so that a restored area is told from a cleared one.
void fillWithPattern(const std::string& image)
{
    std::vector<u8> bytes(kTargetSize);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<u8>(i * 7 % 251 + 1);
    TestSupport::writeBytes(image, 0, bytes);
}

}  // namespace

TEST(PerformerTableUpdate, AFailedWritePutsEverySavedAreaBack)
{
    struct Case {
        const char* name;
        PartitionScheme scheme;
        u32 failingPart;  // index into the plan's table blocks, in the order they are written
        const char* logLine;
    };
    const Case cases[] = {
        {"MBR: the second EBR", PartitionScheme::MBR, 2, "Could not write new EBR 1: "},
        {"MBR: LBA 0, cleared first", PartitionScheme::MBR, 0, "Could not clear MBR: "},
        {"GPT: the primary entry array", PartitionScheme::GPT, 2, "Could not write primary table to LBA "},
        {"GPT: the secondary header", PartitionScheme::GPT, 3, "Could not write secondary header to LBA "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempRoot root;
        PlannedTarget planned(c.scheme);
        const std::vector<MBRPartitionTable::Block> blocks =
            planned.mbr ? planned.mbr->tableBlocks(0x12345678, 512) : planned.gpt->tableBlocks();
        if (planned.mbr) {
            ASSERT_EQ(planned.mbr->logicals().size(), 2u);
        }
        ActionBench bench;
        bench.target.size = kTargetSize;
        bench.performer.targetScheme = c.scheme;
        const u64 failingLBA = blocks.at(c.failingPart).lba;
        bench.machineDrives("", "<fail-writes lba=\"" + std::to_string(failingLBA) + "\" count=\"1\" error=\"1117\"/>");
        fillWithPattern(bench.targetImage());
        const std::vector<u8> before = TestSupport::fileBytes(bench.targetImage(), 0, kTargetSize);
        bench.context.tablePlan = planned.take();
        ASSERT_EQ(bench.performer.createWriter(bench.context), OK);

        TestSupport::CaptureLog log;
        EXPECT_EQ(bench.performer.updatePartitionTable(bench.context), CouldNotWriteTarget);
        EXPECT_TRUE(log.contains(Log::llWarning, c.logLine));
        // The cause is the failed write's, not one of the restore's calls after it.
        EXPECT_EQ(bench.context.cause.osError, Platform::ERROR_IO_DEVICE) << bench.context.cause;
        EXPECT_EQ(bench.context.cause.what, "write of /dev/veldrin/sdb at LBA " + std::to_string(failingLBA));
        EXPECT_TRUE(bench.performer.savedAreas.empty());
        bench.context.targetWriter.reset();
        // Every area the update touched is as it was; so is everything else.
        EXPECT_TRUE(TestSupport::fileBytes(bench.targetImage(), 0, kTargetSize) == before);
    }
}

// The signature rule is the planner's: the update writes the plan's signature, whatever LBA 0
// holds now, and keeps it for the boot fixes.
TEST(PerformerTableUpdate, TheNewMBRCarriesThePlansSignature)
{
    if (!TestSupport::haveTools({"sfdisk"}))
        GTEST_SKIP() << "needs sfdisk";
    TestSupport::TempRoot root;
    PlannedTarget planned(PartitionScheme::MBR, 1);
    const u32 planSignature = planned.mbr->diskSignature();
    const u32 onDisk = ~planSignature;
    ActionBench bench;
    bench.target.size = kTargetSize;
    bench.performer.targetScheme = PartitionScheme::MBR;
    PartitionImpl& partition = bench.addPartition(bench.source, kMiB, 2 * kMiB);
    const u64 planned0 = planned.mbr->primaries().at(0).offset;
    bench.addSource(partition, planned0, 2 * kMiB);
    bench.machineDrives();
    TestSupport::writeBytes(bench.targetImage(), 440, {u8(onDisk), u8(onDisk >> 8), u8(onDisk >> 16), u8(onDisk >> 24)});
    bench.context.tablePlan = planned.take();
    ASSERT_EQ(bench.performer.createWriter(bench.context), OK);
    ASSERT_EQ(bench.performer.updatePartitionTable(bench.context), OK);
    bench.context.targetWriter.reset();

    EXPECT_EQ(bench.context.diskSignature, planSignature);
    // The world's reader sees the planned table under that signature.
    const std::string dump = TestSupport::toolOutput("sfdisk -d " + TestSupport::quoted(bench.targetImage()));
    char id[32];
    std::snprintf(id, sizeof id, "label-id: 0x%08x", planSignature);
    EXPECT_NE(dump.find(id), std::string::npos) << dump;
    EXPECT_EQ(TestSupport::matchedNumber(dump, "start= *([0-9]+)"), planned0 / 512) << dump;
}

TEST(PerformerTableUpdate, APlanOfTheOtherSchemeIsRefused)
{
    TestSupport::TempRoot root;
    PlannedTarget planned(PartitionScheme::GPT, 1);
    ActionBench bench;
    bench.target.size = kTargetSize;
    bench.performer.targetScheme = PartitionScheme::MBR;
    bench.machineDrives();
    bench.context.tablePlan = planned.take();
    ASSERT_EQ(bench.performer.createWriter(bench.context), OK);
    TestSupport::CaptureLog log;
    EXPECT_EQ(bench.performer.updatePartitionTable(bench.context), InternalError);
    EXPECT_TRUE(log.contains(Log::llError, "Missing MBRPartitionTable instance"));
    EXPECT_TRUE(bench.performer.savedAreas.empty());
}

TEST(PerformerTableUpdate, AGPTTableIsWrittenWholeAndCheckedBySgdisk)
{
    if (!TestSupport::haveTools({"sgdisk"}))
        GTEST_SKIP() << "needs sgdisk";
    TestSupport::TempRoot root;
    PlannedTarget planned(PartitionScheme::GPT, 2);
    const GPTPartitionTable::EntryRecord second = planned.gpt->entries().at(1);
    ActionBench bench;
    bench.target.size = kTargetSize;
    bench.performer.targetScheme = PartitionScheme::GPT;
    bench.machineDrives();
    bench.context.tablePlan = planned.take();
    ASSERT_EQ(bench.performer.createWriter(bench.context), OK);
    ASSERT_EQ(bench.performer.updatePartitionTable(bench.context), OK);
    EXPECT_TRUE(bench.performer.savedAreas.empty());
    bench.context.targetWriter.reset();

    const std::string image = TestSupport::quoted(bench.targetImage());
    const std::string verify = TestSupport::toolOutput("sgdisk -v " + image);
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    const std::string info = TestSupport::toolOutput("sgdisk -i 2 " + image);
    EXPECT_EQ(TestSupport::matchedNumber(info, "First sector: ([0-9]+)"), second.offset / 512) << info;
}

TEST(PerformerTableUpdate, AReloadThatFailsKeepsTheNewTable)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices";
    if (!TestSupport::haveTools({"sfdisk"}))
        GTEST_SKIP() << "needs sfdisk";
    TestSupport::TempRoot root;
    PlannedTarget planned(PartitionScheme::MBR, 1);
    ActionBench bench;
    bench.target.size = kTargetSize;
    // The target comes with an old partition that the test keeps open: the kernel will not
    // re-read a table while a partition is in use.
    TestSupport::MachineFixture& fixture =
        bench.machineDrives("", "<partition size=\"4M\" fs=\"none\"/>", "", "table=\"mbr\"");
    std::filesystem::remove(bench.targetImage());  // the machine makes it with its table
    auto machine = fixture.machine();
    ASSERT_TRUE(machine->attachment().attach());
    const std::string node = Platform::partitionNode(machine->attachment().loopPath(ActionBench::kTargetPath), 1);
    ASSERT_FALSE(node.empty());
    const int busy = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);

    const u64 planned0 = planned.mbr->primaries().at(0).offset;
    bench.context.tablePlan = planned.take();
    ASSERT_EQ(bench.performer.createWriter(bench.context), OK);
    TestSupport::CaptureLog log;
    EXPECT_EQ(bench.performer.updatePartitionTable(bench.context), CouldNotReloadTargetLayout);
    EXPECT_TRUE(log.contains(Log::llError, "IOCTL_DISK_UPDATE_PROPERTIES: "));
    EXPECT_NE(bench.context.cause.osError, 0) << bench.context.cause;
    EXPECT_EQ(bench.context.cause.what, "reload of the partition table of /dev/veldrin/sdb");
    bench.context.targetWriter.reset();
    ::close(busy);
    const std::string dump = TestSupport::toolOutput("sfdisk -d " + TestSupport::quoted(bench.targetImage()));
    EXPECT_EQ(TestSupport::matchedNumber(dump, "start= *([0-9]+)"), planned0 / 512) << dump;
}

}  // namespace PerformerActionsTableTestUnit
