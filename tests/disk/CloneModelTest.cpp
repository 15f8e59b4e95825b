// The clone model's disks, partitions and volumes: which layouts a disk accepts, the
// partitions' ARC index and boot flag, the volumes' sizes, minimum sizes and roles, and the
// global-name scan, on section trees built by hand and on a backend of the test's making.
#include "disk/model/CloneDevice.h"
#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/CloneGlobalVolumeName.h"
#include "disk/engine/CloneManager.h"
#include "disk/model/CloneManagerImpl.h"
#include "disk/CloneModelFakes.h"
#include "disk/model/ClonePartition.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolume.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/model/CloneUtils.h"
#include "disk/model/NTFSTemplateImage.h"
#include "disk/layout/GPTSections.h"
#include "platform/Registry.h"
#include "support/CaptureLog.h"
#include "support/TempRoot.h"
#include "runtime/UTF.h"

#include <gtest/gtest.h>

#include <cstring>

namespace CloneModelTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using Disk::SectionType;
using TestSupport::blankView;
using TestSupport::mbrEntry;

namespace {

// Exercises the clone model's layout analysis, its partition and volume attributes, the NTFS
// least-size arithmetic and the platform scans for volumes, global names and hive files. Each test
// either builds a Disk::Section tree by hand or installs a TestSupport::FakeVolumeBackend through
// Platform::ScopedStorageBackend. It then feeds that input to DeviceImpl::analyseLayout,
// SimpleVolumeImpl::initFromSection or an enumerate call, and checks the results together with
// lines caught by a CaptureLog. The impl objects take their owner by pointer (manager, then disk,
// then partition), so each owner is built first. Registry values written through Platform serve as
// the hive list that the boot-role and hive-path code reads back. MiB is the byte unit for every
// offset and size below.
constexpr u64 MiB = 1 << 20;

// Parses the GUID text and copies its 16 bytes into the front of an otherwise default-built entry,
// in whatever byte order Guid::parse yields.
Disk::GPTPartitionEntry gptEntry(const char* type)
{
    Disk::GPTPartitionEntry e;
    Utils::Guid guid;
    guid.parse(type);
    std::memcpy(e.bytes.data(), guid.bytes.data(), 16);
    return e;
}

// Partition type GUIDs for the GPT cases: the tests expect a partition of the first kind to be
// bootable and one of the second kind not to be.
const char* kEFIType = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
const char* kBasicDataType = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";

}  // namespace

TEST(CloneDeviceLayout, AcceptsOrDropsDisksByTheirSections)
{
    // Each case gives a tree builder, the result analyseLayout must return, the partition count
    // (checked only when the result is resOK) and a log fragment that must appear in every case.
    struct Case {
        const char* name;
        void (*build)(Disk::Section& root);
        Result result;
        u32 partitions;
        const char* logLine;
    };
    const Case cases[] = {
        {"MBR with unknown space between partitions",
         [](Disk::Section& root) {
             root.addChild<Disk::SectionMasterBootRecord>(512);
             root.addChild<Disk::SectionPrimaryMBRPartition>(MiB, 8 * MiB, mbrEntry(0, 7));
             // The gap starts at 9 MiB, which is block 9 * 1048576 / 512 = 18432, the number the
             // log line reports.
             root.addChild<Disk::SectionUnknown>(9 * MiB, MiB);
             root.addChild<Disk::SectionPrimaryMBRPartition>(10 * MiB, 8 * MiB, mbrEntry(0, 7));
         },
         resOK, 2, ": Skipping unknown section at 18432"},
        {"GPT with unknown space",
         [](Disk::Section& root) {
             root.addChild<Disk::SectionGUIDPTProtectiveMBR>(512);
             root.addChild<Disk::SectionGUIDPartition>(MiB, 8 * MiB, gptEntry(kBasicDataType));
             // The same kind of unknown gap that an MBR disk skips makes a GPT disk unsupported.
             root.addChild<Disk::SectionUnknown>(9 * MiB, MiB);
         },
         resUnsupportedLayout, 0, ": Unexpected section type Unknown at 18432"},
        {"two EBRs in a row",
         [](Disk::Section& root) {
             root.addChild<Disk::SectionMasterBootRecord>(512);
             auto& ext = root.addChild<Disk::SectionExtendedMBRPartition>(MiB, 32 * MiB, mbrEntry(0, 5));
             // EBR offsets are relative to the extended partition, so these two EBRs sit 1 MiB
             // apart with nothing between them.
             ext.addChild<Disk::Section>(SectionType::ExtendedBootRecord, 0, 512);
             ext.addChild<Disk::Section>(SectionType::ExtendedBootRecord, MiB, 512);
         },
         resUnsupportedLayout, 0, ": Multiple consecutive EBRs"},
        {"logical partition without an EBR",
         [](Disk::Section& root) {
             root.addChild<Disk::SectionMasterBootRecord>(512);
             auto& ext = root.addChild<Disk::SectionExtendedMBRPartition>(MiB, 32 * MiB, mbrEntry(0, 5));
             // A logical partition whose extended partition holds no EBR before it is rejected.
             ext.addChild<Disk::SectionLogicalMBRPartition>(MiB, 8 * MiB, mbrEntry(0, 7));
         },
         resUnsupportedLayout, 0, ": No EBR"},
        {"a file system followed by free space keeps its volume",
         [](Disk::Section& root) {
             root.addChild<Disk::SectionMasterBootRecord>(512);
             auto& p = root.addChild<Disk::SectionPrimaryMBRPartition>(MiB, 8 * MiB, mbrEntry(0, 7));
             p.addChild<Disk::Section>(SectionType::NTFSFileSystem, 0, 6 * MiB);
             // Unallocated space after the file system does not count as a second child. The log
             // expects the OS-volume miss because this manager holds no OS volumes.
             p.addChild<Disk::SectionUnallocated>(6 * MiB, 2 * MiB);
         },
         resOK, 1, "could not find OS volume"},
        {"a file system with a second child drops the disk",
         [](Disk::Section& root) {
             root.addChild<Disk::SectionMasterBootRecord>(512);
             auto& p = root.addChild<Disk::SectionPrimaryMBRPartition>(MiB, 8 * MiB, mbrEntry(0, 7));
             p.addChild<Disk::Section>(SectionType::NTFSFileSystem, 0, 6 * MiB);
             // The same layout with Unknown in place of Unallocated drops the disk.
             p.addChild<Disk::SectionUnknown>(6 * MiB, 2 * MiB);
         },
         resUnsupportedLayout, 0, ": More than 1 child section"},
        {"a file system without a partition table, smaller than the disk",
         [](Disk::Section& root) { root.addChild<Disk::Section>(SectionType::FAT16FileSystem, 0, 64 * MiB); },
         resUnsupportedLayout, 0, ": No partition table, but a FAT16 file system from its first byte, smaller than the disk"},
        {"no sections", [](Disk::Section&) {}, resUnsupportedLayout, 0, ": No child sections"},
    };
    // One TempRoot for the whole loop, built before any case runs.
    TestSupport::TempRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::CaptureLog log;
        // A fresh tree, manager and disk per case, so that no partitions or log lines carry over
        // from the case before.
        Disk::SectionDisk tree(blankView());
        c.build(tree);
        // The disk keeps this manager's address, so the manager must be declared first.
        ManagerImpl manager(nullptr);
        DeviceImpl disk(&manager);
        disk.identifier = "PD:test";
        EXPECT_EQ(disk.analyseLayout(tree), c.result);
        if (c.result == resOK) {
            EXPECT_EQ(disk.partitionCount(), c.partitions);
        }
        // The log fragment is checked whatever the result, because accepted disks also log the
        // sections they skip.
        EXPECT_TRUE(log.contains(c.logLine));
    }
}

TEST(CloneDeviceLayout, ABlankDiskIsListedEmptyWithTheUsableArea)
{
    TestSupport::CaptureLog log;
    Disk::SectionDisk tree(blankView());
    // A single Unknown section spanning the whole disk is what analyseLayout treats as an empty
    // disk.
    tree.addChild<Disk::SectionUnknown>(0, tree.size());
    DeviceImpl disk(nullptr);
    disk.identifier = "PD:blank";
    disk.size = tree.size();
    disk.sectorSize = 512;
    // ASSERT stops the test here, so the usable-area checks never run on a layout that failed.
    ASSERT_EQ(disk.analyseLayout(tree), resOK);
    EXPECT_TRUE(log.contains("PD:blank: Empty disk"));
    EXPECT_EQ(disk.partitionScheme, PartitionScheme::None);
    EXPECT_EQ(disk.partitionCount(), 0u);
    // In 512-byte blocks: MBR leaves block 0 free, so the first usable offset is 512. GPT starts
    // at 17408 = 34 blocks and ends 16896 = 33 blocks short of the disk's end. With no scheme the
    // whole disk is usable.
    EXPECT_EQ(disk.firstUsableOffset(PartitionScheme::MBR), 512u);
    EXPECT_EQ(disk.firstUsableOffset(PartitionScheme::GPT), 17408u);
    EXPECT_EQ(disk.firstUsableOffset(PartitionScheme::None), 0u);
    EXPECT_EQ(disk.usableEnd(PartitionScheme::GPT), disk.size - 16896);
    EXPECT_EQ(disk.usableEnd(PartitionScheme::MBR), disk.size);
    // Asking an empty disk for partition 0 yields null.
    EXPECT_EQ(disk.publicObject()->partition(0), nullptr);
}

TEST(ClonePartitions, ArcIndexCountsPrimariesInDiskOrderAndBootFlagsFollowTheScheme)
{
    TestSupport::TempRoot root;
    TestSupport::CaptureLog log;
    Disk::SectionDisk tree(blankView());
    tree.addChild<Disk::SectionMasterBootRecord>(512);
    // A primary at 1 MiB, an extended partition from 9 to 25 MiB holding an EBR and a logical
    // partition 1 MiB into it, then a primary at 25 MiB. Only the one made with 0x80 is expected
    // to be bootable.
    tree.addChild<Disk::SectionPrimaryMBRPartition>(MiB, 8 * MiB, mbrEntry(0x7F, 7));
    auto& ext = tree.addChild<Disk::SectionExtendedMBRPartition>(9 * MiB, 16 * MiB, mbrEntry(0, 5));
    ext.addChild<Disk::Section>(SectionType::ExtendedBootRecord, 0, 512);
    ext.addChild<Disk::SectionLogicalMBRPartition>(MiB, 8 * MiB, mbrEntry(0, 7));
    tree.addChild<Disk::SectionPrimaryMBRPartition>(25 * MiB, 8 * MiB, mbrEntry(0x80, 7));
    DeviceImpl disk(nullptr);
    ASSERT_EQ(disk.analyseLayout(tree), resOK);
    ASSERT_EQ(disk.partitionCount(), 3u);
    struct Expect {
        u32 arc;
        bool primary, logical, bootable;
    };
    // Rows in disk order: the primaries get ARC indexes 1 and 2 in order, and the logical
    // partition between them gets 0.
    const Expect expected[] = {{1, true, false, false}, {0, false, true, false}, {2, true, false, true}};
    for (u32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const PartitionImpl& p = *disk.partitions[i];
        EXPECT_EQ(p.arcPartitionIndex, expected[i].arc);
        EXPECT_EQ(p.publicObject()->isMBRPrimary(), expected[i].primary);
        EXPECT_EQ(p.publicObject()->isMBRLogical(), expected[i].logical);
        EXPECT_EQ(p.publicObject()->isBootable(), expected[i].bootable);
        EXPECT_EQ(p.publicObject()->gptPartitionType(), Disk::GPTPartitionType::Unknown);
    }
    // The logical partition's offset is absolute: 9 MiB for the extended partition plus 1 MiB
    // inside it gives 10485760. The identifier joins the type name, that offset and the size
    // 8388608.
    EXPECT_EQ(disk.partitions[1]->offset, 10 * MiB);
    EXPECT_EQ(disk.partitions[1]->identifier, "LogicalMBRPartition,10485760,8388608");

    Disk::SectionDisk gpt(blankView());
    gpt.addChild<Disk::SectionGUIDPTProtectiveMBR>(512);
    gpt.addChild<Disk::SectionGUIDPartition>(MiB, 8 * MiB, gptEntry(kEFIType));
    gpt.addChild<Disk::SectionGUIDPartition>(9 * MiB, 8 * MiB, gptEntry(kBasicDataType));
    DeviceImpl gptDisk(nullptr);
    ASSERT_EQ(gptDisk.analyseLayout(gpt), resOK);
    EXPECT_TRUE(gptDisk.partitions[0]->isBootable());
    EXPECT_FALSE(gptDisk.partitions[1]->isBootable());
    // On GPT the first partition's ARC index is 0, unlike the MBR primaries above, which start at
    // 1.
    EXPECT_EQ(gptDisk.partitions[0]->arcPartitionIndex, 0u);
}

namespace {

// One NTFS or FAT32 file system of 100 MB at 1 MiB on disk 2, and the OS volumes the case gives.
struct VolumeSetup {
    TestSupport::TempRoot root;
    // Members are built in declaration order, and each impl takes the address of the one before
    // it. Moving the disk or partition above its owner would hand it an unbuilt object.
    ManagerImpl manager{nullptr};
    DeviceImpl disk{&manager};
    PartitionImpl partition{&disk};
    // The tree is not linked to the disk or partition. Their offsets are set by hand to match it.
    Disk::SectionDisk tree{blankView()};
    // Points into the tree, so it stays valid only while this setup lives.
    Disk::Section* fileSystem = nullptr;

    // The default size is 100,000,000 bytes (decimal), not a MiB multiple.
    explicit VolumeSetup(SectionType type = SectionType::NTFSFileSystem, u64 size = 100000000)
    {
        disk.deviceNumber = 2;
        auto& p = tree.addChild<Disk::SectionPrimaryMBRPartition>(MiB, size, mbrEntry(0, 7));
        // The file system starts at the partition's first byte and fills it. initFromSection is
        // later given this section.
        fileSystem = &p.addChild<Disk::Section>(type, 0, size);
        // Must equal the section's 1 MiB start for an OS volume's extent to match.
        partition.offset = MiB;
    }

    // usedSize is derived as total minus free, so callers pass free no larger than total. The
    // returned reference stays valid as the vector grows, because the manager holds each volume
    // through a unique_ptr.
    OSVolume& addOSVolume(FileSystemType type, u64 total, u64 free, std::vector<DiskExtent> extents)
    {
        auto v = std::make_unique<OSVolume>();
        v->fileSystemType = type;
        v->totalSize = total;
        v->freeSize = free;
        v->usedSize = total - free;
        v->extents = std::move(extents);
        v->guid.parse("01234567-89ab-cdef-0123-456789abcdef");
        manager.osVolumes.push_back(std::move(v));
        return *manager.osVolumes.back();
    }
};

}  // namespace

TEST(CloneSimpleVolume, SizesAndResizabilityFollowTheMatchedOSVolume)
{
    const u64 size = 100000000;
    struct Case {
        const char* name;
        SectionType section;
        bool withOSVolume;
        FileSystemType type;
        u64 total, free;
        std::vector<DiskExtent> extents;
        bool resizable;
        u64 minimum;
        FileSystemType result;
        const char* logLine;
    };
    // The rows show that a volume matches only when its first extent lies on disk 2 at the
    // partition's 1 MiB offset. A second extent that fits is not looked at. An unmatched NTFS
    // volume still reports NTFS, taken from the section.
    const Case cases[] = {
        // The disk has no view to walk the volume's MFT through: without a count of what its
        // copy needs, only its own size is offered, however much is free.
        {"40,000,000 bytes free, its MFT not walked", SectionType::NTFSFileSystem, true, FileSystemType::NTFS, size,
         40000000, {{2, MiB, size}}, true, size, FileSystemType::NTFS, ": Its MFT was not walked"},
        {"15,999,999 bytes free", SectionType::NTFSFileSystem, true, FileSystemType::NTFS, size, 15999999,
         {{2, MiB, size}}, true, size, FileSystemType::NTFS, nullptr},
        {"total above the section", SectionType::NTFSFileSystem, true, FileSystemType::NTFS, size + 1, 0,
         {{2, MiB, size}}, false, size, FileSystemType::NTFS, ": OS volume has no size info, cannot resize"},
        // A volume copied as it is needs its own size on the target, mounted or not: the clone
        // page counts that least size when it judges whether a drive can hold the partitions.
        {"FAT32 known to Windows", SectionType::FAT32FileSystem, true, FileSystemType::FAT32, size, 0,
         {{2, MiB, size}}, false, size, FileSystemType::FAT32, "cannot resize"},
        {"FAT32 Windows has not mounted", SectionType::FAT32FileSystem, false, FileSystemType::Unknown, 0, 0, {},
         false, size, FileSystemType::FAT32, " could not find OS volume"},
        {"second extent on this disk does not match", SectionType::NTFSFileSystem, true, FileSystemType::NTFS, size,
         0, {{3, MiB, size}, {2, MiB, size}}, false, size, FileSystemType::NTFS, " could not find OS volume"},
        {"first extent on this disk matches", SectionType::NTFSFileSystem, true, FileSystemType::NTFS, size, 0,
         {{2, MiB, size / 2}, {3, 0, size / 2}}, true, size, FileSystemType::NTFS, nullptr},
        {"extents at another offset", SectionType::NTFSFileSystem, true, FileSystemType::NTFS, size, 0,
         {{2, 2 * MiB, size}}, false, size, FileSystemType::NTFS, " could not find OS volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The OS volume is added before initFromSection so that the match can see it.
        VolumeSetup setup(c.section, size);
        if (c.withOSVolume)
            setup.addOSVolume(c.type, c.total, c.free, c.extents);
        TestSupport::CaptureLog log;
        SimpleVolumeImpl volume(&setup.partition);
        // Initialisation succeeds in every row, matched or not.
        ASSERT_EQ(volume.initFromSection(*setup.fileSystem), resOK);
        SimpleVolume& v = *volume.publicObject();
        EXPECT_EQ(v.isResizable(), c.resizable);
        EXPECT_EQ(v.minimumSize(), c.minimum);
        EXPECT_EQ(v.fileSystemType(), c.result);
        // The size always comes from the section, even when the OS volume's total is larger.
        EXPECT_EQ(v.size(), size);
        // osVolumeGuid is non-null exactly when an OS volume was matched.
        EXPECT_EQ(v.osVolumeGuid() != nullptr, volume.osVolume != nullptr);
        // A null fragment means the row expects no particular warning.
        if (c.logLine) {
            EXPECT_TRUE(log.contains(Log::llWarning, c.logLine));
        }
    }
}

// The least size offered is the smallest whole MiB whose formatted volume holds what the copy
// needs there: the bytes used less the metadata the copy makes afresh and what the files hold
// beyond the copy's clusters, the formatter's own metadata, the records, attribute lists, indexes
// and growth the walk counts, and the slack. Each part raises it by what it adds, the metadata
// made afresh and the files' spare clusters lower it, and it is never below the formatter's
// 16 MiB nor below the need: a full volume, or one whose copy grows, is offered more than its own
// size. Without a walk of the MFT only the own size is offered.
TEST(CloneSimpleVolume, TheLeastSizeIsTheCopysNeedNeverBelowItNorBelowTheFormattersVolume)
{
    const u64 size = 1024 * MiB;
    const u64 used = 200 * MiB;
    // A walked MFT with every count at zero is the baseline the other cases move away from.
    Disk::NTFSCopyGrowth walked;
    walked.walked = true;
    // What a formatted volume of that many bytes holds in clusters.
    const auto holds = [](u64 bytes) { return (bytes / 512 - 1) / 8 * 4096; };
    // The least is the smallest whole MiB that holds the need at that size.
    const auto smallestThatHolds = [&](u64 least, u64 usedBytes, const Disk::NTFSCopyGrowth& growth) {
        EXPECT_EQ(least % MiB, 0u);
        EXPECT_GE(holds(least), SimpleVolumeImpl::ntfsCopyNeed(usedBytes, growth, least));
        // One MiB less must fall short of the need computed at that smaller size, so the least is
        // minimal. Example for holds: 16 MiB = 32768 blocks, (32768 - 1) / 8 = 4095 clusters,
        // 16773120 bytes.
        EXPECT_LT(holds(least - MiB), SimpleVolumeImpl::ntfsCopyNeed(usedBytes, growth, least - MiB));
    };
    const u64 base = SimpleVolumeImpl::leastSizeOfNtfs(size, used, walked);
    const u64 formatter = SimpleVolumeImpl::formatterMetadataBytes();
    EXPECT_GT(formatter, 0u);
    // The formatter's metadata is only part of the built-in template volume, not all of it.
    EXPECT_LT(formatter, Clone::kNTFSTemplateSize) << "the built-in volume reads: its own metadata, not the whole";
    EXPECT_GE(holds(base), used + formatter + MiB) << "the bytes used, the formatter's metadata and the slack";
    smallestThatHolds(base, used, walked);

    // The member pointer lets a single loop set one count at a time on a copy of the baseline.
    struct Part {
        const char* name;
        u64 Disk::NTFSCopyGrowth::*field;
        u64 value;
        u64 adds;  // what the part adds to the need before the slack
    };
    const Part parts[] = {
        {"growth of the files", &Disk::NTFSCopyGrowth::bytes, 100 * MiB, 100 * MiB},
        {"records of files and folders", &Disk::NTFSCopyGrowth::recordBytes, 100 * MiB, 100 * MiB},
        {"folder indexes", &Disk::NTFSCopyGrowth::indexBytes, 100 * MiB, 100 * MiB},
        {"attribute lists of files and folders spread over records", &Disk::NTFSCopyGrowth::listBytes, 100 * MiB,
         100 * MiB},
    };
    for (const Part& p : parts) {
        SCOPED_TRACE(p.name);
        Disk::NTFSCopyGrowth growth = walked;
        growth.*p.field = p.value;
        const u64 least = SimpleVolumeImpl::leastSizeOfNtfs(size, used, growth);
        EXPECT_GE(least, base + p.adds);
        // Leeway above the part is 0.1 % of it plus 2 MiB of rounding. For 100 MiB that is 104857
        // + 2097152 bytes.
        EXPECT_LE(least, base + p.adds + p.adds / 1000 + 2 * MiB);
    }
    for (u64 Disk::NTFSCopyGrowth::*field : {&Disk::NTFSCopyGrowth::freshBytes, &Disk::NTFSCopyGrowth::savedBytes}) {
        SCOPED_TRACE(field == &Disk::NTFSCopyGrowth::freshBytes ? "metadata made afresh comes off, never more than is used"
                                                                : "clusters the files hold beyond the copy's come off");
        Disk::NTFSCopyGrowth growth = walked;
        growth.*field = 50 * MiB;
        const u64 least = SimpleVolumeImpl::leastSizeOfNtfs(size, used, growth);
        // 50 MiB coming off lowers the least by 49 to 51 MiB, the spread allowing for MiB rounding
        // and slack.
        EXPECT_LE(least, base - 49 * MiB);
        EXPECT_GE(least, base - 51 * MiB);
        // Twice the used bytes coming off is capped at what is used, so the least falls to the
        // formatter's floor.
        growth.*field = 2 * used;
        EXPECT_EQ(SimpleVolumeImpl::leastSizeOfNtfs(size, used, growth), Clone::kNTFSTemplateSize);
    }
    {
        SCOPED_TRACE("both come off together, never more than is used");
        Disk::NTFSCopyGrowth growth = walked;
        // Each is 101 MiB, together 202 MiB against 200 MiB used, so the combined cap again leaves
        // only the floor.
        growth.freshBytes = used / 2 + MiB;
        growth.savedBytes = used / 2 + MiB;
        EXPECT_EQ(SimpleVolumeImpl::leastSizeOfNtfs(size, used, growth), Clone::kNTFSTemplateSize);
    }
    EXPECT_EQ(SimpleVolumeImpl::leastSizeOfNtfs(size, 0, walked), Clone::kNTFSTemplateSize)
        << "never below the formatter's smallest volume";
    // A full volume's copy needs its own metadata and slack beyond the bytes used: more than the
    // volume's own size, offered whole rather than cut to it.
    const u64 full = SimpleVolumeImpl::leastSizeOfNtfs(size, size, walked);
    EXPECT_GT(full, size);
    // The ceiling allows the 0.1 % slack, the formatter's metadata and 4 MiB of rounding above the
    // volume's own size.
    EXPECT_LE(full, size + size / 1000 + formatter + 4 * MiB) << "not far above the need";
    smallestThatHolds(full, size, walked);
    {
        SCOPED_TRACE("a copy that grows is offered the growth on top, in whole MiB");
        Disk::NTFSCopyGrowth growth = walked;
        // The extra byte forces rounding up to the next whole MiB, so the result lands between 5
        // and 7 MiB above the full case.
        growth.bytes = 5 * MiB + 1;
        const u64 grown = SimpleVolumeImpl::leastSizeOfNtfs(size, size, growth);
        EXPECT_GE(grown, full + 5 * MiB);
        EXPECT_LE(grown, full + 7 * MiB);
        smallestThatHolds(grown, size, growth);
        // A growth of 2^60 bytes checks that the sum does not wrap around below the volume's size.
        growth.bytes = 1ull << 60;
        const u64 huge = SimpleVolumeImpl::leastSizeOfNtfs(size, size, growth);
        EXPECT_GT(huge, size + (1ull << 60));
        smallestThatHolds(huge, size, growth);
    }
    // A default-built growth record counts as not walked.
    Disk::NTFSCopyGrowth notWalked;
    EXPECT_EQ(SimpleVolumeImpl::leastSizeOfNtfs(size, used, notWalked), size) << "an MFT not walked: its own size";
}

// A volume's lines of the layout dump are the ones the dump has for every volume, whatever its
// copy grows by: that figure is logged on a line of its own when the volume is analysed.
TEST(CloneSimpleVolume, TheDumpListsAVolumesOwnLinesOnly)
{
    // No partition is needed, because dump reads only the fields set below.
    SimpleVolumeImpl volume(nullptr);
    volume.identifier = "NTFSFileSystem,1048576,100000000";
    volume.resizable = true;
    volume.size = 100000000;
    volume.minimumSize = 52428800;
    volume.copyGrowth = 3 * MiB;
    std::vector<std::string> lines;
    volume.dump(lines);
    // Every volume line is indented by six spaces.
    const std::string pad(6, ' ');
    // copyGrowth does not show up in these lines. The last line reports that no OS volume is
    // attached, because none was matched.
    EXPECT_EQ(lines, (std::vector<std::string>{pad + "Identifier NTFSFileSystem,1048576,100000000", pad + "Resizable true",
                                               pad + "Size " + CloneUtils::sizeWithText(100000000),
                                               pad + "Min SimpleVolume Size " + CloneUtils::sizeWithText(52428800),
                                               pad + "No OS SimpleVolume"}));
}

TEST(CloneSimpleVolume, TheBootStoreMustLieOnTheVolumeItself)
{
    struct Case {
        const char* hive;
        const char* device;
        bool on;
    };
    // The device must be followed by a path separator. HarddiskVolume12 is not on HarddiskVolume1,
    // the device itself with no path is not on it, and an empty device matches nothing.
    const Case cases[] = {
        {"\\Device\\HarddiskVolume1\\Boot\\BCD", "\\Device\\HarddiskVolume1", true},
        {"\\Device\\HarddiskVolume12\\Boot\\BCD", "\\Device\\HarddiskVolume1", false},
        {"\\Device\\HarddiskVolume1", "\\Device\\HarddiskVolume1", false},
        {"\\Device\\HarddiskVolume1\\BCD", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SimpleVolumeImpl::hiveOnDevice(c.hive, c.device), c.on) << c.hive << " on " << c.device;
}

namespace {

// Writes the path the boot-store hive is loaded from into the hive list, with the length counting
// the terminating NUL. An ASSERT failing here returns only from this helper, and the calling test
// keeps running.
void writeBootStore(const std::string& file)
{
    Platform::HKEY key = nullptr;
    ASSERT_EQ(Platform::regCreateKeyEx(Platform::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\hivelist",
                                       0, Platform::KEY_ALL_ACCESS, &key, nullptr),
              Platform::ERROR_SUCCESS);
    ASSERT_EQ(Platform::regSetValueEx(key, "\\REGISTRY\\MACHINE\\BCD00000000", Platform::REG_SZ,
                                      reinterpret_cast<const u8*>(file.c_str()), static_cast<u32>(file.size() + 1)),
              Platform::ERROR_SUCCESS);
    Platform::regCloseKey(key);
}

}  // namespace

TEST(CloneSimpleVolume, BootAndSystemRolesFollowTheWindowsVersion)
{
    const char* kGuid = "01234567-89ab-cdef-0123-456789abcdef";
    struct Case {
        const char* name;
        const char* version;
        u8 status;
        bool withOSVolume;
        u32 osVolumeDisk;
        u32 volumeNumber;  // of the matched volume, for QueryDosDevice
        const char* hive;
        bool boot;
    };
    // On 6.1 the volume is the boot volume when the boot-store hive lies on its device and its
    // partition status is 0x80. On 5.1 it is the active partition, provided the OS volume is on
    // this disk 2.
    const Case cases[] = {
        {"6.1: the BCD store on the volume", "6.1", 0x80, true, 2, 1, "\\Device\\HarddiskVolume1\\Boot\\BCD", true},
        {"6.1: HarddiskVolume1 is not HarddiskVolume12", "6.1", 0x80, true, 2, 1,
         "\\Device\\HarddiskVolume12\\Boot\\BCD", false},
        {"6.1: not bootable", "6.1", 0x00, true, 2, 1, "\\Device\\HarddiskVolume1\\Boot\\BCD", false},
        {"6.1: no OS volume, found by global name", "6.1", 0x80, false, 2, 7, "\\Device\\HarddiskVolume7\\Boot\\BCD",
         true},
        {"6.1: no OS volume, global name on another disk", "6.1", 0x80, false, 3, 7,
         "\\Device\\HarddiskVolume7\\Boot\\BCD", false},
        {"5.1: the active partition of the system disk", "5.1", 0x80, true, 2, 1, "", true},
        {"5.1: the system on another disk", "5.1", 0x80, true, 3, 1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeSetup setup;
        // The backend reports the Windows version given by the case.
        auto backend = std::make_shared<TestSupport::FakeVolumeBackend>(c.version);
        Platform::VolumeRecord record;
        record.guid = kGuid;
        // The record's number is what turns into the HarddiskVolumeN device the hive path is
        // compared with.
        record.number = c.volumeNumber;
        record.drivePath = "/d";
        record.partitionNumber = 1;
        record.letter = "C";
        backend->records.push_back(record);
        // The backend stays installed until the end of the iteration, covering initFromSection.
        Platform::ScopedStorageBackend scoped(backend);
        // The 5.1 rows write no boot-store entry, because their role does not depend on one.
        if (*c.hive)
            writeBootStore(c.hive);
        if (c.withOSVolume) {
            // The extent sits at the partition's 1 MiB offset, so the volume matches only when
            // osVolumeDisk is 2.
            OSVolume& os = setup.addOSVolume(FileSystemType::NTFS, 100000000, 0, {{c.osVolumeDisk, MiB, 100000000}});
            os.mountPoints = {"C:\\"};
        } else {
            // With no OS volume, the manager's global name for the volume gives both the device
            // and the disk to compare against.
            GlobalVolumeName name;
            name.name = Utils::fromUTF8("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + std::to_string(c.volumeNumber));
            name.volumeNumber = c.volumeNumber;
            name.diskNumber = c.osVolumeDisk;
            name.offset = MiB;
            setup.manager.globalVolumeNames.push_back(name);
        }
        // The status byte is read from the partition, so the 0x00 row fails even when the hive
        // path fits.
        setup.partition.partitionScheme = PartitionScheme::MBR;
        setup.partition.status = c.status;
        SimpleVolumeImpl volume(&setup.partition);
        ASSERT_EQ(volume.initFromSection(*setup.fileSystem), resOK);
        EXPECT_EQ(volume.windowsBootVolume, c.boot);
        // The system volume: an NTFS volume mounted at the system folder's root, on this disk.
        EXPECT_EQ(volume.publicObject()->isWindowsSystemVolume(), c.withOSVolume && c.osVolumeDisk == 2);
    }
}

TEST(CloneGlobalVolumeNames, ScanStopsAfter1024MissesAndSkipsSplitVolumes)
{
    TestSupport::TempRoot root;
    auto backend = std::make_shared<TestSupport::FakeVolumeBackend>("6.1");
    // Volumes 1 to 5 each have one extent on disk 1, at n MiB.
    for (u32 n = 1; n <= 5; ++n)
        backend->globalExtents[n] = {{1, n * MiB, MiB}};
    // Volume 3 gets a second extent on disk 2, so the scan logs an error and leaves it out.
    backend->globalExtents[3].push_back({2, 0, MiB});
    Platform::ScopedStorageBackend scoped(backend);
    TestSupport::CaptureLog log;
    // The two entries already present are not kept. Only the four volumes found remain.
    std::vector<GlobalVolumeName> names(2);
    GlobalVolumeName::enumerate(names);
    // Opens run from 0 to 1029: the last hit is 5, and then 6 to 1029 make the 1024 misses in a
    // row. The miss at 0 is not counted toward them.
    EXPECT_EQ(backend->globalOpens, 1030u);  // 0 to 1,029
    ASSERT_EQ(names.size(), 4u);
    // With volume 3 left out, index 2 holds volume 4 at 4 MiB.
    EXPECT_EQ(names[2].volumeNumber, 4u);
    EXPECT_EQ(names[2].offset, 4 * MiB);
    EXPECT_EQ(Utils::toUTF8(names[0].name), "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1");
    EXPECT_TRUE(log.contains(Log::llError, "Volume 3 has 2 extents"));
}

TEST(CloneOSVolumes, AVolumeThatCannotBeReadIsLeftOutWithAnErrorLine)
{
    TestSupport::TempRoot root;
    auto backend = std::make_shared<TestSupport::FakeVolumeBackend>("6.1");
    // Two volumes, each with one extent on disk 1 at 1 MiB. Extents are read for both, and reading
    // fails for the first.
    for (const char* guid : {"00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002"}) {
        Platform::VolumeRecord v;
        v.guid = guid;
        v.extents = {{1, MiB, MiB}};
        backend->records.push_back(v);
    }
    // Reading the first volume's extents fails, so only the second one is listed.
    backend->failingExtents.insert("00000000-0000-0000-0000-000000000001");
    Platform::ScopedStorageBackend scoped(backend);
    TestSupport::CaptureLog log;
    std::vector<std::unique_ptr<OSVolume>> volumes;
    ASSERT_EQ(OSVolume::enumerate(volumes), resOK);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->guid.toString(), "00000000-0000-0000-0000-000000000002");
    EXPECT_EQ(volumes[0]->firstExtentOffset(), MiB);
    // A volume without mount points returns an empty string for index 0.
    EXPECT_EQ(volumes[0]->mountPoint(0), "");
    // The failed query is logged as a warning, and the volume being left out is logged as an
    // error.
    EXPECT_TRUE(log.contains(Log::llWarning, "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS of "
                                             "{00000000-0000-0000-0000-000000000001}"));
    EXPECT_TRUE(log.contains(Log::llError, "Volume{00000000-0000-0000-0000-000000000001}"));
}

TEST(CloneManager, AMachineWithoutDisksHasAnEmptyInventory)
{
    TestSupport::TempRoot root;
    TestSupport::CaptureLog log;
    // A real Manager over a backend with no disks. It holds no devices before or after a rescan.
    Manager manager;
    EXPECT_EQ(manager.deviceCount(), 0u);
    ASSERT_EQ(manager.rescan(), resOK);
    EXPECT_EQ(manager.deviceCount(), 0u);
    EXPECT_EQ(manager.device(0), nullptr);
    // Looking up any index or identifier on an empty inventory gives null.
    EXPECT_EQ(manager.deviceByIdentifier("PD:x"), nullptr);
    bool ended = false;
    // The rescan must end with a debug line "0 devices" from the Manager's log source.
    for (const auto& e : log.entries())
        if (e.sourceFile == "Clone::Manager" && e.line == 0 && e.level == Log::llDebug) {
            if (e.text == "0 devices")
                ended = true;
        }
    EXPECT_TRUE(ended);
}

TEST(CloneHiveList, HiveFilesAndTheirPathsInsideTheirVolumes)
{
    struct Case {
        const char* file;  // null: no entry in the hive list
        const char* inVolume;
        bool unhandled;
    };
    const Case cases[] = {
        {"\\Device\\HarddiskVolume2\\Windows\\System32\\config\\SYSTEM", "Windows\\System32\\config\\SYSTEM", false},
        {"C:\\Windows\\System32\\config\\SYSTEM", "", true},
        {"\\Device\\HarddiskVolume2", "", true},
        {nullptr, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no entry");
        // A fresh TempRoot for each case, built before the hive-list key is written.
        TestSupport::TempRoot root;
        Platform::HKEY key = nullptr;
        ASSERT_EQ(Platform::regCreateKeyEx(Platform::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\hivelist",
                                           0, Platform::KEY_ALL_ACCESS, &key, nullptr),
                  Platform::ERROR_SUCCESS);
        // The null case writes no value, so the lookup finds no entry. The length counts the
        // terminating NUL.
        if (c.file)
            Platform::regSetValueEx(key, "\\REGISTRY\\MACHINE\\SYSTEM", Platform::REG_SZ,
                                    reinterpret_cast<const u8*>(c.file), static_cast<u32>(std::strlen(c.file) + 1));
        Platform::regCloseKey(key);
        TestSupport::CaptureLog log;
        // hiveFileOf returns the stored value as it is, or an empty string when there is none.
        EXPECT_EQ(CloneUtils::hiveFileOf("\\REGISTRY\\MACHINE\\SYSTEM"), c.file ? c.file : "");
        // hivePathInVolume drops the device and its separator, so the path starts at Windows.
        EXPECT_EQ(CloneUtils::hivePathInVolume("\\REGISTRY\\MACHINE\\SYSTEM"), c.inVolume);
        EXPECT_EQ(log.contains(Log::llWarning, "Unhandled hive file path "), c.unhandled);
    }
}

}  // namespace CloneModelTestUnit
