// Validation of a clone job: each rule's refusal with its warning line, the limits of the MBR
// boot-partition slot, and what a passing validation writes into the source entries and the
// context, on clone models built by hand.
#include "disk/engine/GPTPartitionTable.h"
#include "disk/engine/MBRPartitionTable.h"
#include "disk/engine/PerformContext.h"
#include "disk/engine/PerformerImpl.h"
#include "disk/PerformerTestModel.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <functional>

namespace PerformerValidationTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using Disk::SectionType;
using TestSupport::kMiB;

namespace {

// Sources: an MBR disk (NTFS Windows volume of 64 MiB, 40 MiB free; FAT32 of 32 MiB Windows does
// not know), three more small FAT32 partitions on a second MBR disk, and a GPT disk (EFI System,
// Microsoft Reserved, basic data). Targets: a blank disk of 1 GiB and an MBR disk of 1 GiB with
// one bootable partition.
struct ValidationFixture {
    // Member order matters here: `model` is declared first, so it exists before each disk
    // reference is bound from it and before the performer is given its manager.
    ValidationFixture()
        : mbr(model.mbrDisk({64 * kMiB, 32 * kMiB})),
          small(model.mbrDisk({8 * kMiB, 8 * kMiB, 8 * kMiB}, SectionType::FAT32FileSystem, 512, 0)),
          gpt(model.gptDisk({{TestSupport::kEFISystemType, 16 * kMiB},
                             {TestSupport::kMicrosoftReservedType, 16 * kMiB},
                             {TestSupport::kBasicDataType, 64 * kMiB}})),
          blank(model.addDisk(1024 * kMiB, 512)),
          used(model.addDisk(1024 * kMiB, 512,
                             [](Disk::Section& root) {
                                 // The kept target's layout is a boot record, a 100 MiB primary
                                 // partition at 1 MiB holding NTFS, and unallocated space from 101
                                 // MiB for 923 MiB. 1 + 100 + 923 fills the 1024 MiB disk exactly.
                                 root.addChild<Disk::SectionMasterBootRecord>(512);
                                 auto& p = root.addChild<Disk::SectionPrimaryMBRPartition>(
                                     kMiB, 100 * kMiB, TestSupport::mbrEntry(0x80, 7));
                                 p.addChild<Disk::Section>(SectionType::NTFSFileSystem, 0, 100 * kMiB);
                                 root.addChild<Disk::SectionUnallocated>(101 * kMiB, 923 * kMiB);
                             })),
          performer(&model.manager)
    {
        // Only this partition gets a Windows volume: 64 MiB with 40 MiB free. The FAT32 partition
        // has none, which is why the resize cases below treat it as not resizable.
        model.windowsVolume(windows(), FileSystemType::NTFS, 40 * kMiB);
        // Both roles are set so that the cross-scheme refusal and the boot-slot rule apply to this
        // partition unless a case clears them.
        windows().simpleVolume->windowsBootVolume = true;
        windows().simpleVolume->windowsSystemVolume = true;
    }

    // Indices follow the order the sizes were passed to each disk builder. On the GPT disk that
    // order is EFI, reserved, then data.
    PartitionImpl& windows() { return *mbr.partitions[0]; }
    PartitionImpl& fat() { return *mbr.partitions[1]; }
    PartitionImpl& smallFat(u32 i) { return *small.partitions[i]; }
    PartitionImpl& efi() { return *gpt.partitions[0]; }
    PartitionImpl& reserved() { return *gpt.partitions[1]; }
    PartitionImpl& data() { return *gpt.partitions[2]; }

    // Sources are added in the order given, so a source's index here is the one the `setSource*`
    // calls and `sources[...]` use in the cases.
    void job(DeviceImpl& target, PartitionScheme scheme, bool clear, const std::vector<PartitionImpl*>& partitions)
    {
        TestSupport::setUpJob(performer, target, scheme, clear, partitions);
    }

    TestSupport::PerformerModel model;
    DeviceImpl& mbr;
    DeviceImpl& small;
    DeviceImpl& gpt;
    DeviceImpl& blank;
    DeviceImpl& used;
    PerformerImpl performer;
};

}  // namespace

// Each case builds a fresh fixture and log, so a setting made by one case never reaches the next.
TEST(PerformerValidation, EachRuleRefusesWithItsLineAndCode)
{
    struct Case {
        const char* name;
        std::function<void(ValidationFixture&)> setUp;
        ErrorCode expected;
        // When this is null, only the error code is checked.
        const char* warning;  // null: no refusal line expected
    };
    using F = ValidationFixture;
    // The case with the kept partition and GPT refuses to change the scheme. Only `clear = true`
    // lets the scheme differ from the one on the target.
    const Case cases[] = {
        {"no target", [](F& f) { f.performer.addSource(&f.fat()); }, NoTarget, "No target set"},
        {"no source", [](F& f) { f.performer.setTarget(&f.blank); }, NoSource, "No sources added"},
        {"no scheme", [](F& f) { f.job(f.blank, PartitionScheme::None, true, {&f.fat()}); }, NoTargetPartitionScheme,
         "Target partition scheme not set"},
        {"another scheme on a target with partitions",
         [](F& f) { f.job(f.used, PartitionScheme::GPT, false, {&f.fat()}); }, CannotChangePartitionScheme,
         "Target has existing partition scheme 1 but 2 is selected"},
        {"another scheme on a target that is cleared", [](F& f) { f.job(f.used, PartitionScheme::GPT, true, {&f.fat()}); },
         OK, nullptr},
        {"a scheme nobody knows", [](F& f) { f.job(f.blank, static_cast<PartitionScheme>(3), true, {&f.fat()}); },
         InternalError, "Target partition scheme not recognized"},
        {"Microsoft Reserved onto MBR, without any flag",
         [](F& f) { f.job(f.blank, PartitionScheme::MBR, true, {&f.data(), &f.reserved()}); }, CannotCopyMSReservedToMBR,
         "Cannot copy Microsoft Reserved partition to MBR disk"},
        {"GPT basic data onto MBR", [](F& f) { f.job(f.blank, PartitionScheme::MBR, true, {&f.data()}); }, OK, nullptr},
        {"the Windows partition of an MBR disk onto GPT",
         [](F& f) { f.job(f.blank, PartitionScheme::GPT, true, {&f.windows()}); },
         CannotCloneWindowsToDifferentPartitionScheme,
         "Cannot clone windows system or boot between differing partition schemes"},
        {"the same partition without its roles onto GPT",
         [](F& f) {
             // The partition stays the Windows one; only the job's copy of its roles is cleared.
             // That alone turns the cross-scheme refusal into OK.
             f.job(f.blank, PartitionScheme::GPT, true, {&f.windows()});
             f.performer.setSourceBootVolume(0, false);
             f.performer.setSourceSystemVolume(0, false);
         },
         OK, nullptr},
        {"four sources, the Windows boot volume fourth",
         [](F& f) { f.job(f.blank, PartitionScheme::MBR, true, {&f.fat(), &f.smallFat(0), &f.smallFat(1), &f.windows()}); },
         OK, nullptr},
        {"five sources, the Windows boot volume fourth",
         [](F& f) {
             // The cases show where the boot volume may sit on a blank MBR target. With four
             // sources all four fit, but with five sources only the first three places are
             // accepted for the boot volume, so fourth is refused and third passes.
             f.job(f.blank, PartitionScheme::MBR, true,
                   {&f.fat(), &f.smallFat(0), &f.smallFat(1), &f.windows(), &f.smallFat(2)});
         },
         NoFreePrimarySlot, "Cloned windows boot partition would become a logical partition, must be primary"},
        {"five sources, the Windows boot volume third",
         [](F& f) {
             f.job(f.blank, PartitionScheme::MBR, true,
                   {&f.fat(), &f.smallFat(0), &f.windows(), &f.smallFat(1), &f.smallFat(2)});
         },
         OK, nullptr},
        {"a target partition kept, four sources, the boot volume third",
         [](F& f) {
             // The partition kept on the target uses up a place of its own. With four sources, the
             // third source already falls past the accepted places, which three sources do not.
             f.job(f.used, PartitionScheme::MBR, false, {&f.fat(), &f.smallFat(0), &f.windows(), &f.smallFat(1)});
             // The Windows source is made inactive so that the check against the target's existing
             // bootable partition does not refuse first.
             f.performer.setSourceActive(2, false);
         },
         NoFreePrimarySlot, "must be primary"},
        {"a target partition kept, three sources, the boot volume third",
         [](F& f) {
             f.job(f.used, PartitionScheme::MBR, false, {&f.fat(), &f.smallFat(0), &f.windows()});
             f.performer.setSourceActive(2, false);
         },
         OK, nullptr},
        {"two active sources",
         [](F& f) {
             f.job(f.blank, PartitionScheme::MBR, true, {&f.windows(), &f.fat()});
             // The flag is written straight into the entry, so two sources are active at once and
             // validation must count them.
             f.performer.sources[1].active = true;
         },
         TooManyBootablePartitions, nullptr},
        {"an active source onto a target with a bootable partition",
         [](F& f) { f.job(f.used, PartitionScheme::MBR, false, {&f.windows()}); }, TargetAlreadyHasBootablePartition,
         nullptr},
        {"the same with replace-active", [](F& f) {
             f.job(f.used, PartitionScheme::MBR, false, {&f.windows()});
             // With replace-active, an active source may go onto a target that already has a
             // bootable partition.
             f.performer.setReplaceActive(true);
         },
         OK, nullptr},
        {"a new size for a partition without a volume",
         [](F& f) {
             f.job(f.blank, PartitionScheme::GPT, true, {&f.reserved()});
             // The warning names the source by type, offset and size in bytes. The reserved
             // partition follows the 16 MiB EFI partition at 1 MiB, so its offset is 17 MiB, which
             // is 17825792.
             f.performer.sources[0].newSize = 8 * kMiB;
         },
         NotResizable, "Source 0: GUIDPartition,17825792,16777216 has no associated volume, and cannot be resized"},
        {"a new size for a volume that is not resizable",
         [](F& f) {
             f.job(f.blank, PartitionScheme::MBR, true, {&f.fat()});
             // This source has no Windows volume, so it is reported as not resizable. Its offset
             // of 68157440 is 65 MiB: 1 MiB plus the 64 MiB Windows partition before it.
             f.performer.sources[0].newSize = 16 * kMiB;
         },
         NotResizable, "Source 0: PrimaryMBRPartition,68157440,33554432 is not resizable"},
        {"a new size below the volume's minimum",
         [](F& f) {
             f.job(f.blank, PartitionScheme::MBR, true, {&f.windows()});
             // 16 MiB is below the minimum size the model's volume reports, so this is a too-low
             // refusal rather than a not-resizable one.
             f.performer.sources[0].newSize = 16 * kMiB;
         },
         SizeTooLow, "Source 0: PrimaryMBRPartition,1048576,67108864 new size is too low"},
        {"a full volume at its own size, whose copy needs more without growing",
         [](F& f) {
             f.job(f.blank, PartitionScheme::MBR, true, {&f.windows()});
             // Raising the minimum to 66 MiB (69206016 bytes) above the partition's own 64 MiB
             // (67108864 bytes) means that even the unchanged size is refused, and the message
             // gives both numbers.
             f.windows().simpleVolume->minimumSize = 66 * kMiB;
             f.performer.sources[0].newSize = 64 * kMiB;
         },
         SizeTooLow,
         "Source 0: PrimaryMBRPartition,1048576,67108864 new size 67108864 is below the 69206016 bytes its copy "
         "needs (its own size is 67108864 bytes)"},
        {"a sector copy whose new size is below its volume's",
         [](F& f) {
             f.job(f.blank, PartitionScheme::MBR, true, {&f.fat()});
             // The volume is made resizable with no minimum, so only the sector-copy rule is left
             // to refuse a size under the volume's 32 MiB.
             f.fat().simpleVolume->resizable = true;  // but Windows does not know it: copied by sectors
             f.fat().simpleVolume->minimumSize = 0;
             f.performer.sources[0].newSize = 16 * kMiB;
         },
         SizeTooLow, "is copied sector by sector and its new size 16777216 is below its volume's size"},
        {"a new size that is not a whole number of sectors",
         [](F& f) {
             f.job(f.blank, PartitionScheme::MBR, true, {&f.windows()});
             // 48 MiB plus 100 is not a multiple of 512, so the partition's end falls inside a
             // sector.
             f.performer.sources[0].newSize = 48 * kMiB + 100;
         },
         NotSupported, "Source 0: PrimaryMBRPartition,1048576,67108864 does not lie on whole sectors of both disks"},
    };
    // `SCOPED_TRACE` tags any failure with the case name, since all cases share these lines.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::CaptureLog log;
        ValidationFixture f;
        c.setUp(f);
        EXPECT_EQ(f.performer.validate(), c.expected);
        if (c.warning) {
            EXPECT_TRUE(log.contains(Log::llWarning, c.warning));
        }
    }
}

TEST(PerformerValidation, TargetsWithLogicalBlocksOver512BytesAreRefused)
{
    // The new file systems and the copied boot sectors are laid out in 512-byte sectors; a
    // source sector copy of either size is refused on a larger-block target all the same.
    struct Case {
        const char* name;
        u32 targetBlock;
        u64 offset, size;
        ErrorCode expected;
    };
    // Only the 512-byte target passes. The 4096-byte cases show that the refusal does not depend
    // on whether the source lines up with the target's blocks.
    const Case cases[] = {
        {"512-byte target", 512, kMiB, 8 * kMiB, OK},
        {"1,024-byte target", 1024, kMiB, 8 * kMiB, NotSupported},
        {"4,096-byte target, aligned source", 4096, kMiB, 8 * kMiB, NotSupported},
        {"4,096-byte target, source ending inside one of its blocks", 4096, kMiB, 8 * kMiB + 512, NotSupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::CaptureLog log;
        TestSupport::PerformerModel model;
        // A 64 MiB source disk with one FAT32 partition, placed by the case.
        DeviceImpl& source = model.addDisk(64 * kMiB, 512, [&](Disk::Section& root) {
            root.addChild<Disk::SectionMasterBootRecord>(512);
            auto& p = root.addChild<Disk::SectionPrimaryMBRPartition>(c.offset, c.size, TestSupport::mbrEntry(0, 0x0C));
            p.addChild<Disk::Section>(SectionType::FAT32FileSystem, 0, c.size);
        });
        DeviceImpl& target = model.addDisk(256 * kMiB, c.targetBlock);
        PerformerImpl performer(&model.manager);
        // `ASSERT` stops the case if job setup is refused, so a later code comes from `validate`
        // alone.
        ASSERT_EQ(performer.setTarget(&target), OK);
        ASSERT_EQ(performer.setTargetPartitionScheme(PartitionScheme::MBR), OK);
        performer.setClearTarget(true);
        ASSERT_EQ(performer.addSource(source.partitions[0].get()), OK);
        EXPECT_EQ(performer.validate(), c.expected);
        // The warning names the target's block size, and it appears exactly when validation
        // refuses.
        EXPECT_EQ(log.contains(Log::llWarning, std::to_string(c.targetBlock) + "-byte logical blocks"),
                  c.expected != OK);
    }
}

TEST(PerformerValidation, APassingValidationPlacesEverySourceAndKeepsThePlanInTheContext)
{
    TestSupport::CaptureLog log;
    ValidationFixture f;
    // The Windows partition comes first and FAT32 second, so their indices are 0 and 1.
    f.job(f.blank, PartitionScheme::MBR, true, {&f.windows(), &f.fat()});
    // The Windows source is shrunk from 64 MiB to 48 MiB, which is within its volume's limits.
    ASSERT_EQ(f.performer.setSourceSize(0, 48 * kMiB), OK);
    {
        // The context lives only for this block. `validate(context)` leaves the layout plan in it
        // for the checks below.
        PerformContext context(&f.performer);
        ASSERT_EQ(f.performer.validate(context), OK);
        // An MBR job yields only an MBR plan.
        ASSERT_TRUE(context.mbrPlan());
        EXPECT_FALSE(context.gptPlan());
        const auto& primaries = context.mbrPlan()->primaries();
        ASSERT_EQ(primaries.size(), 2u);
        // Each record's `id` is a source index. Validation copies the record's offset and size
        // into that source's entry.
        for (const auto& record : primaries) {
            const auto& entry = f.performer.sources[static_cast<size_t>(record.id)];
            EXPECT_EQ(entry.targetOffset, record.offset);
            EXPECT_EQ(entry.targetSize, record.size);
        }
        // The resized source takes its new size, and the FAT32 source keeps its own 32 MiB.
        EXPECT_EQ(f.performer.sources[0].targetSize, 48 * kMiB);
        EXPECT_EQ(f.performer.sources[1].targetSize, 32 * kMiB);
        // The first target partition starts on a MiB boundary.
        EXPECT_EQ(f.performer.sources[0].targetOffset % kMiB, 0u);
        // An MBR job gives its sources no partition GUID.
        EXPECT_TRUE(f.performer.sources[0].partitionGuid.isNull());
    }

    // A GPT job gets a new partition GUID per source at every validation.
    ValidationFixture g;
    // A GPT job onto a blank target: EFI first, then basic data.
    g.job(g.blank, PartitionScheme::GPT, true, {&g.efi(), &g.data()});
    ASSERT_EQ(g.performer.validate(), OK);
    // The GUID is kept so the second `validate` can be shown to replace it.
    const Utils::Guid first = g.performer.sources[1].partitionGuid;
    EXPECT_FALSE(first.isNull());
    EXPECT_FALSE(g.performer.sources[0].partitionGuid == first);
    // Basic data is copied at its own 64 MiB when no new size is set.
    EXPECT_EQ(g.performer.sources[1].targetSize, 64 * kMiB);
    ASSERT_EQ(g.performer.validate(), OK);
    EXPECT_FALSE(g.performer.sources[1].partitionGuid == first);
}

// An NTFS volume whose $MFT claims more than the volume (the copy-growth walk refused it) is
// not resizable: copied sector by sector at its own size, and refused at any other with the
// damage named, not only "not resizable".
TEST(PerformerValidation, ADamagedVolumeIsCopiedOnlyAtItsOwnSizeAndTheRefusalSaysWhy)
{
    ValidationFixture f;
    f.job(f.blank, PartitionScheme::MBR, true, {&f.windows()});
    SimpleVolumeImpl& volume = *f.windows().simpleVolume;
    // The volume is marked as the damaged one would be: not resizable, minimum equal to its size,
    // and a damage text that the refusal must quote.
    volume.resizable = false;
    volume.minimumSize = volume.size;
    volume.damage = "$MFT's runs name cluster 0 more than once";
    // 48 MiB differs from the volume's own size, so the damaged volume cannot take it.
    f.performer.sources[0].newSize = 48 * kMiB;
    {
        TestSupport::CaptureLog log;
        PerformContext context(&f.performer);
        // The reason is read from the context's cause, not from the log.
        EXPECT_EQ(f.performer.validate(context), NotResizable);
        EXPECT_NE(Utils::errorReason(context.cause).find("Its NTFS volume is damaged ($MFT's runs name cluster 0 more "
                                                         "than once); it can be copied only at its own size"),
                  std::string::npos)
            << Utils::errorReason(context.cause);
    }
    // At its own size the damaged volume is copied sector by sector and passes.
    f.performer.sources[0].newSize = volume.size;
    EXPECT_EQ(f.performer.validate(), OK);
    // Another size set through the job (as the clone page's choices reach it) is refused with
    // the same words, for the caller to show.
    EXPECT_EQ(f.performer.setSourceSize(0, 48 * kMiB), NotResizable);
    // The failure cause holds the same damage text followed by "Check the volume.", so the caller
    // can show it as it stands.
    EXPECT_NE(Utils::errorReason(f.performer.failureCause()).find("Its NTFS volume is damaged ($MFT's runs name "
                                                                  "cluster 0 more than once); it can be copied only "
                                                                  "at its own size. Check the volume."),
              std::string::npos)
        << f.performer.failureCause();
}

}  // namespace PerformerValidationTestUnit
