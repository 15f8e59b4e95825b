// The clone performer on used targets and ordinary layouts, end to end on loop-attached drives
// (needs root, loop devices and FUSE; skips with the reason otherwise): a second clone onto the
// first clone's target, also after a cancelled run, with a file written to the mounted EFI
// System partition just before the last run; a 100 MiB NTFS volume cloned at its minimum; a target with 4 KiB logical blocks and a source volume
// marked for a check, both refused with the target untouched. The world's tools (sgdisk,
// ntfsfix, fsck.fat, mtools, diff) judge the targets once the machine has let go of them.
#include "disk/engine/ActionType.h"
#include "disk/model/CloneDevice.h"
#include "disk/model/CloneDeviceImpl.h"
#include "disk/CloneFixture.h"
#include "disk/engine/CloneManager.h"
#include "disk/model/ClonePartition.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolume.h"
#include "disk/NtfsRawWriter.h"
#include "disk/NtfsVolumeFlags.h"
#include "disk/engine/Performer.h"
#include "disk/engine/PerformerEventHandler.h"
#include "disk/engine/PerformerImpl.h"
#include "disk/ToolCommands.h"
#include "platform/MountInfo.h"
#include "support/CaptureLog.h"
#include "support/NtfsMount.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/mount.h>
#include <unistd.h>

namespace PerformerTargetsE2ETestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using TestSupport::CloneFixture;
using TestSupport::RegionLoop;
using TestSupport::runTool;

namespace {

constexpr u64 MiB = 1ull << 20;

class Recorder : public PerformerEventHandler {
public:
    void progress(ActionType action, u64, u64, bool& cancel) override
    {
        last = action;
        if (hook)
            hook(action, cancel);
    }
    ActionType last = ActionType::Idle;
    std::function<void(ActionType, bool&)> hook;
};

// A clone job onto the fixture's target, whatever it holds, set up as the clone page sets one
// up: every source partition, at its own size unless newSizes (by drive letter) says otherwise.
class Job {
public:
    explicit Job(const CloneFixture& fixture) : m_fixture(fixture)
    {
        EXPECT_EQ(m_manager.rescan(), resOK);
        for (u32 i = 0; i < m_manager.deviceCount(); ++i) {
            Device* d = m_manager.device(i);
            if (d->impl()->path == CloneFixture::kSource)
                m_source = d;
            else if (d->impl()->path == CloneFixture::kTarget)
                m_target = d;
        }
        m_performer = m_manager.createPerformer();
    }
    ~Job() { m_manager.destroyPerformer(m_performer); }

    ErrorCode setUp(const std::map<char, u64>& newSizes = {})
    {
        if (!m_source || !m_target)
            return InternalError;
        ErrorCode r = m_performer->setTarget(m_target);
        m_performer->setClearTarget(true);
        if (r == OK)
            r = m_performer->setTargetPartitionScheme(m_source->partitionScheme());
        for (u32 i = 0; r == OK && i < m_source->partitionCount(); ++i) {
            Partition* p = m_source->partition(i);
            r = m_performer->addSource(p);
            u64 size = p->size();
            for (const auto& [letter, bytes] : newSizes)
                if (const auto* fixed = m_fixture.partitionWithLetter(letter); fixed && fixed->offset == p->offset())
                    size = bytes;
            if (r == OK)
                r = m_performer->setSourceSize(i, size);
        }
        m_performer->setEventHandler(&recorder);
        TestSupport::useSnapshotProgram(*m_performer, VELDRIN_OMBRIX);
        return r;
    }

    Partition* sourceWithLetter(char letter) const
    {
        const auto* fixed = m_fixture.partitionWithLetter(letter);
        for (u32 i = 0; m_source && fixed && i < m_source->partitionCount(); ++i)
            if (m_source->partition(i)->offset() == fixed->offset)
                return m_source->partition(i);
        return nullptr;
    }
    // Where validation put the source partition at that offset (after validate or perform).
    u64 targetOffsetOf(u64 sourceOffset) const
    {
        for (const auto& entry : m_performer->impl()->sources)
            if (entry.partition->offset == sourceOffset)
                return entry.targetOffset;
        return 0;
    }

    Performer* performer() const { return m_performer; }
    Device* target() const { return m_target; }
    Recorder recorder;

private:
    const CloneFixture& m_fixture;
    Manager m_manager;
    Device* m_source = nullptr;
    Device* m_target = nullptr;
    Performer* m_performer = nullptr;
};

// The folders where a partition of the target's loop device is mounted.
std::vector<std::string> targetMounts(const std::string& loop)
{
    std::vector<std::string> folders;
    for (const Platform::MountEntry& m : Platform::readMountInfo())
        if (m.source.rfind(loop + "p", 0) == 0)
            folders.push_back(m.folder + " (" + m.source + ")");
    return folders;
}

void expectBlank(const std::string& image)
{
    const auto size = std::filesystem::file_size(image);
    const auto cmp = runTool("cmp -n " + std::to_string(size) + " " + image + " /dev/zero", true);
    EXPECT_EQ(cmp.status, 0) << cmp.out;
}

// The new partition's NTFS volume is clean to ntfsfix.
void expectCleanNtfs(const std::string& image, u64 offset, u64 size)
{
    RegionLoop region(image, offset, size);
    ASSERT_FALSE(region.device().empty());
    const auto check = runTool("ntfsfix -n " + region.device(), true);
    EXPECT_EQ(check.status, 0) << check.out;
}

// Unmounts the source volume with the drive letter; its device node, empty where it was not
// mounted or stays so.
std::string unmountSource(const CloneFixture& fixture, char letter)
{
    const TestSupport::CloneSourcePartition& p = *fixture.partitionWithLetter(letter);
    std::string node, folder;
    for (const Platform::MountEntry& m : Platform::readMountInfo())
        for (const std::string& f : fixture.sourceMountFolders())
            if (m.folder + "/" == f || m.folder == f) {
                const std::string number = m.source.substr(m.source.rfind('p') + 1);
                if (number == std::to_string(p.number))
                    node = m.source, folder = m.folder;
            }
    if (node.empty() || ::umount2(folder.c_str(), 0) != 0)
        return std::string();
    return node;
}

class PerformerTargets : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::haveTools({"sgdisk", "ntfsfix", "fsck.fat", "mcopy", "cmp", "diff"}))
            GTEST_SKIP() << "needs sgdisk, ntfs-3g's tools, dosfstools and mtools (scripts/setup installs them)";
    }

    void TearDown() override
    {
        if (!HasFailure())
            return;
        for (const auto& e : m_log.entries())
            if (e.level >= Log::llInfo || e.text.rfind("End ", 0) == 0)
                std::fprintf(stderr, "log %d %s:%u %s\n", static_cast<int>(e.level), e.sourceFile.c_str(), e.line,
                             e.text.c_str());
    }

    TestSupport::TempFolder m_folder;
    TestSupport::CaptureLog m_log;
};

TEST_F(PerformerTargets, ASecondCloneOntoTheFirstClonesTargetAlsoAfterACancelCarriesALateEfiFile)
{
    CloneFixture fixture(CloneFixture::Scheme::GPT, 256 * MiB);
    if (!fixture.skipReason().empty())
        GTEST_SKIP() << fixture.skipReason();
    const std::string loop = fixture.targetLoop();
    {
        SCOPED_TRACE("the first clone onto the blank target");
        Job job(fixture);
        ASSERT_EQ(job.setUp(), OK);
        const ErrorCode result = job.performer()->perform();
        ASSERT_EQ(result, OK) << errorCodeName(result);
        EXPECT_EQ(targetMounts(loop), std::vector<std::string>()) << "the run leaves nothing of the target mounted";
    }
    {
        SCOPED_TRACE("a second clone onto the used target, cancelled once the new table is written");
        Job job(fixture);
        ASSERT_NE(job.target(), nullptr);
        ASSERT_EQ(job.target()->partitionCount(), 4u) << "the target holds the first clone";
        EXPECT_EQ(targetMounts(loop), std::vector<std::string>()) << "the rescan leaves nothing of the target mounted";
        // The used target's NTFS volumes have their figures without a mount.
        Partition* c = job.target()->partition(2);
        ASSERT_NE(c->simpleVolume(), nullptr);
        EXPECT_TRUE(c->simpleVolume()->isResizable());
        EXPECT_LT(c->simpleVolume()->minimumSize(), c->simpleVolume()->size());
        ASSERT_EQ(job.setUp(), OK);
        job.recorder.hook = [](ActionType action, bool& cancel) { cancel |= action == ActionType::FindNewGlobalName; };
        const ErrorCode result = job.performer()->perform();
        EXPECT_EQ(result, Canceled) << errorCodeName(result);
        EXPECT_EQ(targetMounts(loop), std::vector<std::string>());
    }
    // Written through the mounted EFI System partition (fusefat) just before the last run.
    std::string efiFolder;
    for (const std::string& folder : fixture.sourceMountFolders())
        if (std::filesystem::exists(folder + "/" + CloneFixture::kGPTBCDPath))
            efiFolder = folder;
    ASSERT_FALSE(efiFolder.empty());
    const std::string late = "written just before the clone\r\n";
    {
        std::ofstream out(efiFolder + "/LATE.TXT", std::ios::binary);
        out << late;
    }
    {
        SCOPED_TRACE("the retry after the cancel");
        Job job(fixture);
        ASSERT_EQ(job.setUp(), OK);
        const ErrorCode result = job.performer()->perform();
        ASSERT_EQ(result, OK) << errorCodeName(result);
    }
    EXPECT_EQ(targetMounts(loop), std::vector<std::string>());

    fixture.release();
    const std::string image = fixture.targetImage();
    const auto verify = runTool("sgdisk -v " + image, true);
    EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
    for (u32 number : {3u, 4u}) {
        const std::string info = runTool("sgdisk -i " + std::to_string(number) + " " + image, false).out;
        const u64 first = TestSupport::matchedNumber(info, R"(First sector: (\d+))");
        const u64 last = TestSupport::matchedNumber(info, R"(Last sector: (\d+))");
        expectCleanNtfs(image, first * 512, (last - first + 1) * 512);
    }
    const std::string info = runTool("sgdisk -i 1 " + image, false).out;
    const u64 first = TestSupport::matchedNumber(info, R"(First sector: (\d+))");
    const u64 last = TestSupport::matchedNumber(info, R"(Last sector: (\d+))");
    RegionLoop efi(image, first * 512, (last - first + 1) * 512);
    ASSERT_FALSE(efi.device().empty());
    const auto fsck = runTool("fsck.fat -n " + efi.device(), true);
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    const auto copied = runTool("MTOOLS_SKIP_CHECK=1 mtype -i " + efi.device() + " ::/LATE.TXT", false);
    EXPECT_EQ(copied.out, late) << "the file written just before the run is on the target";
}

TEST_F(PerformerTargets, A100MiBNtfsVolumeIsClonedAtItsMinimumWhichTheFormatterAccepts)
{
    // C: grown to 100 MiB holds a few MiB: its minimum is small, and never below the 16 MiB the
    // NTFS formatter accepts, whatever its free space alone would allow (the model's loop test
    // checks the rule itself on every volume).
    CloneFixture fixture(CloneFixture::Scheme::GPT, 256 * MiB, "", 0, 212 * MiB);
    if (!fixture.skipReason().empty())
        GTEST_SKIP() << fixture.skipReason();
    const TestSupport::CloneSourcePartition& c = *fixture.partitionWithLetter('C');
    ASSERT_EQ(c.size, 100 * MiB);
    u64 targetOffset = 0, minimum = 0;
    {
        Job job(fixture);
        Partition* source = job.sourceWithLetter('C');
        ASSERT_NE(source, nullptr);
        ASSERT_NE(source->simpleVolume(), nullptr);
        minimum = source->simpleVolume()->minimumSize();
        EXPECT_GE(minimum, 16 * MiB);
        EXPECT_LT(minimum, c.size / 2);
        ASSERT_EQ(job.setUp({{'C', minimum}}), OK);
        const ErrorCode result = job.performer()->perform();
        ASSERT_EQ(result, OK) << errorCodeName(result);
        targetOffset = job.targetOffsetOf(c.offset);
    }
    fixture.release();
    expectCleanNtfs(fixture.targetImage(), targetOffset, minimum);
    // Every file arrived (the hives are rewritten by the boot fixes).
    RegionLoop source(fixture.sourceImage(), c.offset, c.size), target(fixture.targetImage(), targetOffset, minimum);
    ASSERT_FALSE(source.device().empty() || target.device().empty());
    const std::string src = m_folder / "src", dst = m_folder / "dst";
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(dst);
    TestSupport::NtfsMount a(source.device(), src, "ro"), b(target.device(), dst, "ro");
    ASSERT_TRUE(a.mounted() && b.mounted());
    const auto diff = runTool("diff -r --no-dereference -x SYSTEM -x BCD " + src + " " + dst, true);
    EXPECT_EQ(diff.status, 0) << diff.out;
}

// D: (40 MiB) holds a 4 MiB file with twelve names: the copy writes it once per name, 44 MiB
// more than the volume holds, so its own size is too small. The run is refused as the check
// refuses it, saying why, with the target untouched; at the minimum the model gives, it runs.
TEST_F(PerformerTargets, ASourceWhoseCopyGrowsPastItsSizeIsRefusedBeforeAnythingIsWritten)
{
    const std::vector<u8> data = TestSupport::ntfsPattern(4 * MiB, 5);
    const auto names = [&](TestSupport::NtfsRawWriter& w, const TestSupport::CloneSourcePartition& p) {
        if (p.letter != 'D')
            return true;
        ntfs_inode* ni = w.create("many.bin");
        bool ok = ni && TestSupport::NtfsRawWriter::write(ni, nullptr, 0, data);
        if (ni)
            ntfs_inode_close(ni);
        for (int i = 1; ok && i < 12; ++i)
            ok = w.link("/many.bin", "name" + std::to_string(i) + ".bin");
        return ok;
    };
    CloneFixture fixture(CloneFixture::Scheme::MBR, 256 * MiB, "", 0, 0, 0, names);
    if (!fixture.skipReason().empty())
        GTEST_SKIP() << fixture.skipReason();
    const TestSupport::CloneSourcePartition& d = *fixture.partitionWithLetter('D');
    ASSERT_EQ(d.size, 40 * MiB);
    u64 minimum = 0;
    {
        Job job(fixture);
        const Partition* source = job.sourceWithLetter('D');
        ASSERT_NE(source, nullptr);
        ASSERT_NE(source->simpleVolume(), nullptr);
        minimum = source->simpleVolume()->minimumSize();
        EXPECT_GT(minimum, d.size + 4 * MiB) << "the minimum counts the further names";
        ASSERT_EQ(job.setUp(), OK);
        EXPECT_EQ(job.performer()->validate(), SizeTooLow);
        const std::string why = Utils::errorReason(job.performer()->failureCause());
        EXPECT_NE(why.find("files with several names are copied once per name"), std::string::npos) << why;
        const ErrorCode result = job.performer()->perform();
        EXPECT_EQ(result, SizeTooLow) << errorCodeName(result);
        EXPECT_EQ(job.recorder.last, ActionType::ValidateSetup);
        EXPECT_TRUE(m_log.contains(Log::llWarning, "bytes its copy needs"));
    }
    expectBlank(fixture.targetImage());
    u64 targetOffset = 0;
    {
        Job job(fixture);
        ASSERT_EQ(job.setUp({{'D', minimum}}), OK);
        const ErrorCode result = job.performer()->perform();
        ASSERT_EQ(result, OK) << errorCodeName(result);
        targetOffset = job.targetOffsetOf(d.offset);
    }
    fixture.release();
    expectCleanNtfs(fixture.targetImage(), targetOffset, minimum);
}

// D: (40 MiB) has its free space in single clusters, so that its $MFT, grown through them,
// continues behind an attribute list, and four files of 200 names each in records past record
// 0's runs: their further names make the copy 26 MB larger than the volume holds. The least
// size the model offers counts them, and the clone at it runs, its copy clean.
TEST_F(PerformerTargets, ASourceIsClonedAtTheLeastSizeOfferedWhenItsMFTContinuesBehindAnAttributeList)
{
    constexpr u64 kFile = 32768;
    constexpr u32 kNames = 200;
    bool listed = false;
    const auto edit = [&](TestSupport::NtfsRawWriter& w, const TestSupport::CloneSourcePartition& p) {
        if (p.letter != 'D')
            return true;
        bool ok = w.fragmentFreeSpace(1500) && w.spillMFTRuns(64);
        listed = ok;
        for (int f = 0; ok && f < 4; ++f)
            ok = w.manyNamedFile("many" + std::to_string(f), kFile, kNames);
        return ok;
    };
    CloneFixture fixture(CloneFixture::Scheme::MBR, 256 * MiB, "", 0, 0, 0, edit);
    if (!fixture.skipReason().empty())
        GTEST_SKIP() << fixture.skipReason();
    ASSERT_TRUE(listed) << "$MFT's runs continue behind an attribute list";
    const TestSupport::CloneSourcePartition& d = *fixture.partitionWithLetter('D');
    ASSERT_EQ(d.size, 40 * MiB);
    u64 minimum = 0, targetOffset = 0;
    {
        Job job(fixture);
        const Partition* source = job.sourceWithLetter('D');
        ASSERT_NE(source, nullptr);
        ASSERT_NE(source->simpleVolume(), nullptr);
        EXPECT_TRUE(source->simpleVolume()->isResizable());
        minimum = source->simpleVolume()->minimumSize();
        EXPECT_GT(minimum, d.size + 4 * (kNames - 1) * kFile) << "the least size counts the further names";
        ASSERT_EQ(job.setUp({{'D', minimum}}), OK);
        const ErrorCode result = job.performer()->perform();
        ASSERT_EQ(result, OK) << errorCodeName(result);
        targetOffset = job.targetOffsetOf(d.offset);
    }
    fixture.release();
    expectCleanNtfs(fixture.targetImage(), targetOffset, minimum);
}

// D: is mounted while the clone runs, so its files are read from a snapshot, and its bitmap
// marks the first run of a file free (ntfsfix still calls it clean): the snapshot takes the
// file's clusters all the same, and the clone's file is the source's, not zeros. The helper's
// finding reaches the clone's log and the run's account of sources that need a check.
TEST_F(PerformerTargets, AMountedSourceWhoseBitmapMarksAFilesRunFreeIsClonedWhole)
{
    const std::vector<u8> data = TestSupport::ntfsPattern(3 * MiB + 77, 21);
    const auto unmark = [&](TestSupport::NtfsRawWriter& w, const TestSupport::CloneSourcePartition& p) {
        if (p.letter != 'D')
            return true;
        ntfs_inode* ni = w.create("unmarked.bin");
        const bool written = ni && TestSupport::NtfsRawWriter::write(ni, nullptr, 0, data);
        if (ni)
            ntfs_inode_close(ni);
        s64 lcn = 0, length = 0;
        return written && w.unmarkFirstRun("unmarked.bin", lcn, length);
    };
    CloneFixture fixture(CloneFixture::Scheme::GPT, 256 * MiB, "", 0, 0, 0, unmark);
    if (!fixture.skipReason().empty())
        GTEST_SKIP() << fixture.skipReason();
    const TestSupport::CloneSourcePartition& d = *fixture.partitionWithLetter('D');
    u64 targetOffset = 0;
    {
        Job job(fixture);
        ASSERT_EQ(job.setUp(), OK);
        const ErrorCode result = job.performer()->perform();
        ASSERT_EQ(result, OK) << errorCodeName(result);
        targetOffset = job.targetOffsetOf(d.offset);
        const std::vector<std::string> checks = job.performer()->sourcesNeedingCheck();
        ASSERT_EQ(checks.size(), 1u);
        // By its mount point, as the user knows it.
        EXPECT_EQ(checks[0], "D:\\");
        EXPECT_TRUE(m_log.contains(Log::llWarning, "The source volume " + checks[0] + " ("));
        EXPECT_TRUE(m_log.contains(Log::llWarning, "needs a check: its cluster bitmap marks"));
    }
    fixture.release();
    RegionLoop source(fixture.sourceImage(), d.offset, d.size), target(fixture.targetImage(), targetOffset, d.size);
    ASSERT_FALSE(source.device().empty() || target.device().empty());
    const auto sourceCheck = runTool("ntfsfix -n " + source.device(), true);
    EXPECT_EQ(sourceCheck.status, 0) << "ntfsfix finds no fault in the source: " << sourceCheck.out;
    const auto check = runTool("ntfsfix -n " + target.device(), true);
    EXPECT_EQ(check.status, 0) << check.out;
    const std::string cloned = runTool("ntfscat " + target.device() + " /unmarked.bin", false).out;
    EXPECT_EQ(cloned.size(), data.size());
    EXPECT_TRUE(cloned == std::string(data.begin(), data.end())) << "the clone's file is not the source's";
}

// D: is unmounted, so it is read in place, and its $MFTMirr's first record is blank (libntfs-3g
// refuses such a volume): the run stops before the target's table is written, saying why.
TEST_F(PerformerTargets, AnUnmountedSourceThatCannotBeReadIsRefusedWithTheTargetUntouched)
{
    CloneFixture fixture(CloneFixture::Scheme::MBR, 256 * MiB);
    if (!fixture.skipReason().empty())
        GTEST_SKIP() << fixture.skipReason();
    const std::string node = unmountSource(fixture, 'D');
    ASSERT_FALSE(node.empty());
    const auto blank = [&] {
        const std::string boot = runTool("dd if=" + node + " bs=512 count=1 status=none | od -An -tu8 -j56 -N8", false).out;
        const u64 mirror = std::stoull(boot) * 4096;
        return runTool("dd if=/dev/zero of=" + node + " bs=1024 count=1 seek=" + std::to_string(mirror / 1024) +
                           " conv=notrunc status=none",
                       true)
                   .status == 0;
    };
    // ntfs-3g lets go of the device a moment after the unmount.
    bool released = false;
    for (int i = 0; i < 200 && !released; ++i) {
        const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        released = fd >= 0;
        if (released)
            ::close(fd);
        else
            ::usleep(50000);
    }
    ASSERT_TRUE(released);
    ASSERT_TRUE(blank());
    ASSERT_NE(runTool("ntfsinfo -m " + node, true).status, 0) << "the volume does not open";
    {
        Job job(fixture);
        ASSERT_EQ(job.setUp(), OK);
        const ErrorCode result = job.performer()->perform();
        EXPECT_EQ(result, CouldNotCreateVolumeSnapshot) << errorCodeName(result);
        EXPECT_EQ(job.recorder.last, ActionType::CreateSnapshot);
        const Utils::ErrorInfo cause = job.performer()->failureCause();
        EXPECT_NE(cause.detail.find("is damaged and cannot be read"), std::string::npos) << cause;
        // The volume as a user knows it, not by the model's identity of its section; and the
        // OS error in words.
        EXPECT_EQ(cause.detail.find("MBRPartition"), std::string::npos) << cause;
        EXPECT_NE(cause.detail.find("partition " + std::to_string(fixture.partitionWithLetter('D')->number)),
                  std::string::npos)
            << cause;
        EXPECT_EQ(Utils::describeError(cause).find("()"), std::string::npos) << cause;
    }
    fixture.release();
    expectBlank(fixture.targetImage());
}

TEST_F(PerformerTargets, A4KTargetAndADirtySourceAreRefusedWithTheTargetUntouched)
{
    {
        SCOPED_TRACE("a target with 4,096-byte logical blocks");
        CloneFixture fixture(CloneFixture::Scheme::GPT, 256 * MiB, "block-size=\"4096\"");
        if (!fixture.skipReason().empty())
            GTEST_SKIP() << fixture.skipReason();
        {
            Job job(fixture);
            ASSERT_NE(job.target(), nullptr);
            ASSERT_EQ(job.target()->sectorSize(), 4096u);
            ASSERT_EQ(job.setUp(), OK);
            EXPECT_EQ(job.performer()->validate(), NotSupported);
            // The refusal says why, for the clone page's status line.
            const std::string why = Utils::errorReason(job.performer()->failureCause());
            EXPECT_NE(why.find("4096-byte logical blocks"), std::string::npos) << why;
            EXPECT_NE(why.find("512-byte"), std::string::npos) << why;
            const ErrorCode result = job.performer()->perform();
            EXPECT_EQ(result, NotSupported) << errorCodeName(result);
            EXPECT_EQ(job.recorder.last, ActionType::ValidateSetup);
            EXPECT_TRUE(m_log.contains(Log::llWarning, "4096-byte logical blocks"));
        }
        fixture.release();
        expectBlank(fixture.targetImage());
    }
    {
        SCOPED_TRACE("a source volume marked for a check");
        CloneFixture fixture(CloneFixture::Scheme::MBR, 256 * MiB);
        if (!fixture.skipReason().empty())
            GTEST_SKIP() << fixture.skipReason();
        // D: is unmounted and marked dirty, as an unclean shutdown leaves it.
        const TestSupport::CloneSourcePartition& d = *fixture.partitionWithLetter('D');
        const std::string node = unmountSource(fixture, 'D');
        ASSERT_FALSE(node.empty());
        // ntfs-3g lets go of the device a moment after the unmount.
        for (int i = 0; i < 200 && !TestSupport::setNtfsDirtyFlag(node, 0, true); ++i)
            ::usleep(50000);
        ASSERT_NE(runTool("ntfsinfo -m " + node, true).out.find("Volume is scheduled for check"), std::string::npos);
        {
            Job job(fixture);
            ASSERT_EQ(job.setUp(), OK);
            const ErrorCode result = job.performer()->perform();
            EXPECT_EQ(result, CouldNotCreateVolumeSnapshot) << errorCodeName(result);
            EXPECT_EQ(job.recorder.last, ActionType::CreateSnapshot);
            EXPECT_TRUE(m_log.contains(Log::llError, "is marked for a check"));
            // The cause goes up beside the code, for the clone page to show.
            const Utils::ErrorInfo cause = job.performer()->failureCause();
            EXPECT_TRUE(cause.failed());
            EXPECT_NE(cause.detail.find("is marked for a check"), std::string::npos) << cause;
            // The volume as a user knows it (its label or its partition's number), not by the
            // model's identity of its section.
            EXPECT_EQ(cause.detail.find("MBRPartition"), std::string::npos) << cause;
            EXPECT_NE(cause.detail.find("partition " + std::to_string(d.number)), std::string::npos) << cause;
            EXPECT_TRUE(m_log.contains(Log::llError, "The clone failed with CouldNotCreateVolumeSnapshot"));
        }
        fixture.release();
        expectBlank(fixture.targetImage());
    }
}

}  // namespace

}  // namespace PerformerTargetsE2ETestUnit
