// The clone performer's set-up: the public object and the manager that makes it, the refusals
// of every set-up call (each leaving the performer as it was), and what a new source entry and
// the flag setters do to the other entries.
#include "disk/model/CloneDevice.h"
#include "disk/engine/CloneManager.h"
#include "disk/model/ClonePartition.h"
#include "disk/engine/Performer.h"
#include "disk/engine/PerformerImpl.h"
#include "disk/PerformerTestModel.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <functional>

namespace PerformerSetupTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using TestSupport::kMiB;

namespace {

// A source MBR disk (a resizable NTFS volume that holds the running Windows at 1 MiB, then a
// FAT32 volume Windows does not know), a GPT disk, a blank target, and a disk of another model.
struct SetupFixture {
    // The member initializers run in declaration order, so model and other, declared above the
    // device references, exist before source and the other devices are made from them. The
    // performer is built on model's manager, which makes foreign, taken from the separate model
    // other, a disk of another model.
    SetupFixture()
        : source(model.mbrDisk({64 * kMiB, 32 * kMiB}, Disk::SectionType::NTFSFileSystem)),
          gpt(model.gptDisk({{TestSupport::kEFISystemType, 16 * kMiB}, {TestSupport::kBasicDataType, 64 * kMiB}})),
          target(model.addDisk(1024 * kMiB, 512)),
          foreign(other.addDisk(256 * kMiB, 512)),
          performer(&model.manager)
    {
        // The NTFS partition, index 0, gets the volume Windows knows, which makes it the resizable
        // source. The later cases accept 24 MiB as its lowest size and refuse one byte less.
        model.windowsVolume(ntfs(), FileSystemType::NTFS, 40 * kMiB);
        // Both roles are set on the volume because addSource copies them into the new entry, as
        // the second test checks on entry 0.
        ntfs().simpleVolume->windowsBootVolume = true;
        ntfs().simpleVolume->windowsSystemVolume = true;
        // FAT32 without a Windows volume is what makes entry 1 refuse a new size and refuse the
        // boot and system flags in the refusal cases.
        fat().simpleVolume->fileSystemType = FileSystemType::FAT32;
    }

    // Partition accessors dereference the device's partition list by index: ntfs and fat lie on
    // the MBR source, and efi is the first partition of the GPT disk.
    PartitionImpl& ntfs() { return *source.partitions[0]; }
    PartitionImpl& fat() { return *source.partitions[1]; }
    PartitionImpl& efi() { return *gpt.partitions[0]; }

    TestSupport::PerformerModel model;
    TestSupport::PerformerModel other;
    DeviceImpl& source;
    DeviceImpl& gpt;
    DeviceImpl& target;
    DeviceImpl& foreign;
    PerformerImpl performer;
};

// What a refused call must leave alone.
struct Snapshot {
    DeviceImpl* target;
    PartitionScheme scheme;
    bool clear, replace;
    // One tuple per source entry, in entry order, so a reorder, an added entry or a removed entry
    // also counts as a change.
    std::vector<std::tuple<PartitionImpl*, u64, bool, bool, bool>> sources;

    static Snapshot of(const PerformerImpl& p)
    {
        // The braces fill the fields in declaration order, and the sources list starts empty
        // before the loop fills it.
        Snapshot s{p.target, p.targetScheme, p.clearTargetFlag, p.replaceActiveFlag, {}};
        for (const auto& e : p.sources)
            s.sources.emplace_back(e.partition, e.newSize, e.active, e.bootVolume, e.systemVolume);
        return s;
    }
    // The defaulted comparison checks every member in turn, including each tuple, so any single
    // field that a refused call touched makes the snapshots differ.
    bool operator==(const Snapshot&) const = default;
};

}  // namespace

// Each case starts from a new fixture with the blank target set and the NTFS partition as source
// 0, runs its optional prepare step, and then checks both the returned code and that the snapshot
// is unchanged.
TEST(PerformerSetup, RefusedCallsAnswerTheirCodeAndChangeNothing)
{
    using Step = std::function<ErrorCode(SetupFixture&)>;
    struct Case {
        const char* name;
        Step prepare;  // null: target and the NTFS source only
        Step call;
        ErrorCode expected;
    };
    const auto withFat = [](SetupFixture& f) { return f.performer.addSource(&f.fat()); };
    const auto withEfi = [](SetupFixture& f) { return f.performer.addSource(&f.efi()); };
    // Only the flag is raised, and no run starts. The loop lowers it again after the call.
    const auto performing = [](SetupFixture& f) {
        f.performer.performing = true;
        return OK;
    };
    // Without a prepare step only index 0 exists, so index 1 or 3 is past the end. The withFat and
    // withEfi steps add index 1. The size 24 MiB minus one is one byte under the lowest size the
    // NTFS source accepts.
    const Case cases[] = {
        {"target of another model", nullptr, [](SetupFixture& f) { return f.performer.setTarget(&f.foreign); },
         InstanceNotFromSameManager},
        {"target that holds a source", nullptr, [](SetupFixture& f) { return f.performer.setTarget(&f.source); },
         CannotCloneToSameDevice},
        {"null source", nullptr, [](SetupFixture& f) { return f.performer.addSource(nullptr); }, InvalidParameter},
        {"source on the target",
         [](SetupFixture& f) {
             // The target is assigned directly rather than through setTarget, so the EFI partition
             // lies on the target when addSource is called.
             f.performer.target = &f.gpt;
             return OK;
         },
         [](SetupFixture& f) { return f.performer.addSource(&f.efi()); }, CannotCloneToSameDevice},
        {"source of another model", nullptr,
         [](SetupFixture& f) {
             // The stray partition lives only for this call. Its device belongs to the other
             // model, so the manager check refuses it.
             PartitionImpl stray(&f.foreign);
             return f.performer.addSource(&stray);
         },
         InstanceNotFromSameManager},
        {"source added twice", nullptr, [](SetupFixture& f) { return f.performer.addSource(&f.ntfs()); },
         InvalidParameter},
        {"size past the sources", nullptr, [](SetupFixture& f) { return f.performer.setSourceSize(1, 80 * kMiB); },
         InvalidSourceIndex},
        {"size of a volume Windows does not know", withFat,
         [](SetupFixture& f) { return f.performer.setSourceSize(1, 48 * kMiB); }, NotResizable},
        {"size of a partition without a volume", withEfi,
         [](SetupFixture& f) {
             // The volume is dropped after the entry was made, so the entry exists but its
             // partition has no volume to resize.
             f.efi().simpleVolume.reset();
             return f.performer.setSourceSize(1, 48 * kMiB);
         },
         NotResizable},
        {"size below the used bytes", nullptr,
         [](SetupFixture& f) { return f.performer.setSourceSize(0, 24 * kMiB - 1); }, SizeTooLow},
        {"active flag of a GPT source", withEfi, [](SetupFixture& f) { return f.performer.setSourceActive(1, false); },
         CannotChangeBootableForGPTPartition},
        {"active flag past the sources", nullptr, [](SetupFixture& f) { return f.performer.setSourceActive(3, true); },
         InvalidSourceIndex},
        {"boot flag on a volume without the boot store", withFat,
         [](SetupFixture& f) { return f.performer.setSourceBootVolume(1, true); }, SourceIsNotWindowsBootVolume},
        {"system flag on a volume without the system folder", withFat,
         [](SetupFixture& f) { return f.performer.setSourceSystemVolume(1, true); }, SourceIsNotWindowsSystemVolume},
        {"boot flag past the sources", nullptr,
         [](SetupFixture& f) { return f.performer.setSourceBootVolume(1, false); }, InvalidSourceIndex},
        {"reset while performing", performing, [](SetupFixture& f) { return f.performer.reset(); }, Busy},
        {"target while performing", performing, [](SetupFixture& f) { return f.performer.setTarget(nullptr); }, Busy},
        {"scheme while performing", performing,
         [](SetupFixture& f) { return f.performer.setTargetPartitionScheme(PartitionScheme::GPT); }, Busy},
        {"replace-active while performing", performing,
         [](SetupFixture& f) { return f.performer.setReplaceActive(true); }, Busy},
        {"source while performing", performing, [](SetupFixture& f) { return f.performer.addSource(&f.fat()); }, Busy},
        {"size while performing", performing,
         [](SetupFixture& f) { return f.performer.setSourceSize(0, 48 * kMiB); }, Busy},
        {"flags while performing", performing,
         [](SetupFixture& f) {
             const ErrorCode a = f.performer.setSourceActive(0, false);
             const ErrorCode b = f.performer.setSourceBootVolume(0, false);
             const ErrorCode s = f.performer.setSourceSystemVolume(0, false);
             // This returns Busy only when all three setters answered the same code. Any
             // disagreement becomes InternalError, which fails the expectation.
             return a == b && b == s ? a : InternalError;
         },
         Busy},
        {"a second run", performing, [](SetupFixture& f) { return f.performer.perform(); }, Busy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::CaptureLog log;
        SetupFixture f;
        // An ASSERT failure here returns from the whole test, so the remaining cases are skipped.
        ASSERT_EQ(f.performer.setTarget(&f.target), OK);
        ASSERT_EQ(f.performer.addSource(&f.ntfs()), OK);
        if (c.prepare) {
            ASSERT_EQ(c.prepare(f), OK);
        }
        // The snapshot is taken after the prepare step, so only the call under test is judged.
        const Snapshot before = Snapshot::of(f.performer);
        EXPECT_EQ(c.call(f), c.expected);
        EXPECT_TRUE(Snapshot::of(f.performer) == before);
        f.performer.performing = false;
    }
}

TEST(PerformerSetup, SourceEntriesAndFlagsFollowTheModelAndEachOther)
{
    TestSupport::CaptureLog log;
    SetupFixture f;
    PerformerImpl& p = f.performer;

    // A new entry takes the volume's size and roles and the partition's boot flag.
    ASSERT_EQ(p.addSource(&f.ntfs()), OK);
    ASSERT_EQ(p.addSource(&f.fat()), OK);
    ASSERT_EQ(p.addSource(&f.efi()), OK);
    // Removing the volume after addSource leaves entry 2 in place, so its later size and flag
    // calls run on a partition without a volume.
    f.efi().simpleVolume.reset();
    // The entry's new size starts at the present 64 MiB, the size of the first MBR partition.
    EXPECT_EQ(p.sources[0].newSize, 64 * kMiB);
    EXPECT_TRUE(p.sources[0].active && p.sources[0].bootVolume && p.sources[0].systemVolume);
    EXPECT_FALSE(p.sources[1].active || p.sources[1].bootVolume || p.sources[1].systemVolume);
    EXPECT_TRUE(p.sources[2].active);  // an EFI System partition is the GPT disk's bootable one
    // The unsigned sum is zero only if both values are zero, which shows that nothing is planned
    // on the target before validate.
    EXPECT_EQ(p.sources[0].targetOffset + p.sources[0].targetSize, 0u);
    EXPECT_TRUE(p.sources[0].partitionGuid.isNull());
    EXPECT_EQ(p.findSource(&f.fat()), 1);
    EXPECT_EQ(p.findSource(nullptr), -1);

    // The present size is accepted even where no other would be; a new size above the minimum.
    EXPECT_EQ(p.setSourceSize(1, 32 * kMiB), OK);
    EXPECT_EQ(p.setSourceSize(2, 16 * kMiB), OK);
    // The value 24 MiB is exactly the lowest size accepted, since one byte less answers SizeTooLow
    // in the first test.
    EXPECT_EQ(p.setSourceSize(0, 24 * kMiB), OK);
    EXPECT_EQ(p.sourceSize(0), 24 * kMiB);

    // Setting a flag clears it on every other entry; clearing one touches nobody else.
    EXPECT_EQ(p.setSourceActive(1, true), OK);
    EXPECT_FALSE(p.sourceActive(0));
    EXPECT_FALSE(p.sourceActive(2));
    EXPECT_EQ(p.setSourceActive(2, false), OK);  // already the requested value: no GPT refusal
    EXPECT_EQ(p.setSourceBootVolume(1, false), OK);
    EXPECT_TRUE(p.sourceBootVolume(0));
    EXPECT_EQ(p.setSourceBootVolume(2, false), OK);  // no volume, and nothing asked of it
    // The flag is written directly because the setter would refuse it on FAT. This lets the next
    // call show that setting the flag on entry 0 clears it here.
    p.sources[1].systemVolume = true;
    EXPECT_EQ(p.setSourceSystemVolume(0, true), OK);
    EXPECT_FALSE(p.sourceSystemVolume(1));

    // The target's scheme is taken only while none is chosen; the clear flag keeps what it was
    // given until the next target.
    EXPECT_EQ(p.setTarget(&f.gpt), CannotCloneToSameDevice);
    EXPECT_EQ(p.setTarget(&f.target), OK);
    EXPECT_EQ(p.targetPartitionScheme(), PartitionScheme::None);  // a blank disk has none
    // Dropping the target and the EFI entry directly leaves the scheme at None and frees the GPT
    // disk to become the target.
    p.target = nullptr;
    p.sources.pop_back();
    EXPECT_EQ(p.setTarget(&f.gpt), OK);
    EXPECT_EQ(p.targetPartitionScheme(), PartitionScheme::GPT);
    // Once a scheme is chosen, switching to the blank target keeps MBR instead of taking that
    // disk's None.
    EXPECT_EQ(p.setTargetPartitionScheme(PartitionScheme::MBR), OK);
    EXPECT_EQ(p.setTarget(&f.target), OK);
    EXPECT_EQ(p.targetPartitionScheme(), PartitionScheme::MBR);
    p.setClearTarget(true);
    EXPECT_TRUE(p.clearTarget());
    p.setClearTarget(false);
    EXPECT_FALSE(p.clearTarget());
    p.setClearTarget(true);
    // Setting the same target again still lowers the clear flag.
    EXPECT_EQ(p.setTarget(&f.target), OK);
    EXPECT_FALSE(p.clearTarget());

    // Reset forgets the job, including what the run left in the entries.
    p.sources[0].newVolume = std::make_unique<OSVolume>();
    p.savedAreas[0] = std::vector<u8>(512);
    EXPECT_EQ(p.setReplaceActive(true), OK);
    EXPECT_EQ(p.reset(), OK);
    EXPECT_EQ(p.target, nullptr);
    EXPECT_EQ(p.sourceCount(), 0u);
    EXPECT_TRUE(p.savedAreas.empty());
    EXPECT_EQ(p.targetPartitionScheme(), PartitionScheme::None);
    EXPECT_FALSE(p.replaceActive());
    // After reset, out-of-range getters answer null, zero and false rather than failing.
    EXPECT_EQ(p.sourcePartition(0), nullptr);
    EXPECT_EQ(p.sourceSize(0), 0u);
    EXPECT_FALSE(p.sourceActive(0) || p.sourceBootVolume(0) || p.sourceSystemVolume(0));
}

TEST(PerformerSetup, AVolumeSmallerThanItsPartitionKeepsEitherSizeWithoutAResize)
{
    // The FAT volume ends 12 KiB before its 32 MiB partition (FAT slack): the page hands over
    // the partition's size, which is no change; any other size is one, and FAT cannot resize.
    struct Case {
        const char* name;
        u64 size;
        ErrorCode setResult;
        u64 plannedSize;  // 0: not validated
    };
    // The volume is 33554432 minus 12288, which is 33542144 bytes, or 8189 blocks of 4 KiB.
    const u64 partition = 32 * kMiB, volume = partition - 12 * 1024;
    // Rounding up changes nothing here, because (33542144 + 4095) / 4096 * 4096 is 33542144, so
    // the third case asks for the volume's size again.
    const Case cases[] = {
        {"the partition's size", partition, OK, partition},
        {"the volume's size", volume, OK, volume},
        {"the volume's size rounded up to 4 KiB", (volume + 4095) / 4096 * 4096, OK, 0},
        {"anything else", partition - kMiB, NotResizable, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupFixture f;
        // Setting the minimum equal to the size leaves no room to shrink, so only the sizes that
        // are no change pass.
        f.fat().simpleVolume->size = volume;
        f.fat().simpleVolume->minimumSize = volume;
        PerformerImpl& p = f.performer;
        ASSERT_EQ(p.setTarget(&f.target), OK);
        ASSERT_EQ(p.setTargetPartitionScheme(PartitionScheme::MBR), OK);
        p.setClearTarget(true);
        ASSERT_EQ(p.addSource(&f.fat()), OK);
        EXPECT_EQ(p.setSourceSize(0, c.size), c.setResult);
        // A planned size of 0 means the case is not validated.
        if (!c.plannedSize)
            continue;
        EXPECT_EQ(p.validate(), OK);
        // The plan keeps whichever of the two sizes was handed over, without a resize.
        EXPECT_EQ(p.sources[0].targetSize, c.plannedSize);
    }
}

TEST(PerformerSetup, ThePublicObjectForwardsAndTheManagerMakesAndDisposesOfIt)
{
    TestSupport::CaptureLog log;
    SetupFixture f;
    // The handle is the public wrapper the implementation holds, and each call below must reach
    // the same PerformerImpl.
    Performer& p = *f.performer.handle;
    EXPECT_EQ(p.impl(), &f.performer);
    // The public device object is mapped back to its implementation, as the next line checks.
    EXPECT_EQ(p.setTarget(f.target.publicObject()), OK);
    EXPECT_EQ(f.performer.target, &f.target);
    EXPECT_EQ(p.addSource(f.source.publicObject()->partition(0)), OK);
    EXPECT_EQ(p.addSource(nullptr), InvalidParameter);
    EXPECT_EQ(p.sourceCount(), 1u);
    EXPECT_EQ(p.sourcePartition(0), f.ntfs().publicObject());
    // An index past the last entry gives null rather than an error.
    EXPECT_EQ(p.sourcePartition(1), nullptr);
    // The value 40 MiB lies between the 24 MiB minimum and the present 64 MiB.
    EXPECT_EQ(p.setSourceSize(0, 40 * kMiB), OK);
    EXPECT_EQ(p.sourceSize(0), 40 * kMiB);
    EXPECT_TRUE(p.sourceActive(0) && p.sourceBootVolume(0) && p.sourceSystemVolume(0));
    EXPECT_EQ(p.setSourceActive(0, false), OK);
    EXPECT_EQ(p.setSourceBootVolume(0, false), OK);
    EXPECT_EQ(p.setSourceSystemVolume(0, false), OK);
    EXPECT_FALSE(p.sourceActive(0) || p.sourceBootVolume(0) || p.sourceSystemVolume(0));
    EXPECT_EQ(p.setTargetPartitionScheme(PartitionScheme::GPT), OK);
    EXPECT_EQ(p.targetPartitionScheme(), PartitionScheme::GPT);
    p.setClearTarget(true);
    EXPECT_TRUE(p.clearTarget());
    EXPECT_EQ(p.setReplaceActive(true), OK);
    EXPECT_TRUE(p.replaceActive());
    EXPECT_FALSE(p.isPerforming());
    // A null target is accepted and clears the target, so validate then answers NoTarget.
    EXPECT_EQ(p.setTarget(nullptr), OK);
    EXPECT_EQ(p.validate(), NoTarget);
    EXPECT_EQ(p.reset(), OK);
    EXPECT_EQ(p.sourceCount(), 0u);

    Manager manager;
    // The performer is made by a separate Manager, which must link back both to that manager's
    // implementation and to its own handle.
    Performer* made = manager.createPerformer();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->impl()->manager, manager.impl());
    EXPECT_EQ(made->impl()->handle.get(), made);
    EXPECT_EQ(made->validate(), NoTarget);
    manager.destroyPerformer(made);
    // Passing null to destroyPerformer is accepted as well.
    manager.destroyPerformer(nullptr);
}

}  // namespace PerformerSetupTestUnit
