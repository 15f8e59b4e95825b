// TRIM jobs on emulated SSDs whose images are loop-attached with mounted volumes (needs root
// and loop devices; skipped without them). Both methods run for real: the file-level one
// through discards of its work files' ranges on the volume's block device, the DATA SET
// MANAGEMENT one through commands the emulated drive records and punches out of its image.
// Checked: data files unchanged (a file on the volume's last clusters among them), the file
// system clean, trimmed blocks free in the file system's own map, the image's allocated size
// smaller, next to nothing written to the drive, no work file or record left, leftovers of
// killed runs (also at any step of an NTFS work file's sizing or deletion) and of volumes gone under a run
// removed by the next start, an entry whose file record never reached the disk removed, work-file
// records cut short or planted undoing nothing of the user's, a user's file of a work file's
// name never touched, an NTFS volume whose free space is in small pieces trimmed and swept to
// the byte, each volume reported, cancels in each phase, and the
// refusals (unprovable or remapped layouts, files that do not lie on the volume's device,
// nothing mounted, file systems that cannot answer, a volume with a writer).
#include "devices/DeviceManagerImpl.h"
#include "support/MachineFixture.h"
#include "drives/DeviceTrimmer.h"
#include "drives/DeviceTrimmerThreadATA.h"
#include "drives/DeviceTrimmerThreadFSCTL.h"
#include "drives/TrimReport.h"
#include "framework/TranslationManager.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/StorageBackend.h"
#include "platform/VolumeLock.h"
#include "platform/WorkFileRecord.h"
#include "platform/linux/LoopDevice.h"
#include "platform/PartitionTable.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "support/BoundedStop.h"
#include "support/CaptureLog.h"
#include "TrimTestSupport.h"
#include "disk/NtfsRawWriter.h"
#include "support/DriveWrites.h"
#include "support/LoopSetup.h"
#include "support/PrivateMounts.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"
#include "support/Unmount.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <map>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// libntfs-3g's headers are C and define min and max as macros.
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/mft.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

// The sizing's hook: the process kills itself where the test set it to (sizingKill).
void Platform::NtfsWorkFile::sizingPointReached(SizingPoint point, long step)
{
    const std::optional<TrimTestSupport::SizingKill>& kill = TrimTestSupport::sizingKill();
    if (!kill || kill->point != point)
        return;
    if ((point == SizingPoint::step || point == SizingPoint::clustersTaken) && kill->step != step)
        return;
    ::raise(SIGKILL);
}

// The deletion's hook: likewise.
void Platform::NtfsWorkFile::deletionPointReached(DeletionPoint point, long step)
{
    const std::optional<TrimTestSupport::DeletionKill>& kill = TrimTestSupport::deletionKill();
    if (kill && kill->point == point && (point != DeletionPoint::clustersFreed || kill->step == step))
        ::raise(SIGKILL);
}

namespace TrimVolumeTestUnit {

// Which write of a work file's record the record hook fails as a full disk does (0: none), and
// how many writes it has seen.
std::atomic<int>& fullDiskAtRecordWrite()
{
    static std::atomic<int> at{0};
    return at;
}
std::atomic<int>& recordWritesSeen()
{
    static std::atomic<int> seen{0};
    return seen;
}
// Whether the record hook fails the write that notes a deletion's clusters free (the one after a
// write of "deleting <bytes>"), as a kill just before it would leave the record.
std::atomic<bool>& failClustersFreedWrite()
{
    static std::atomic<bool> fail{false};
    return fail;
}

}  // namespace TrimVolumeTestUnit

int Platform::WorkFileRecordWrites::recordWriteReached(const std::string& record)
{
    if (TrimVolumeTestUnit::failClustersFreedWrite()) {
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("deleting ", 0) == 0 && line != "deleting 0")
                return ENOSPC;
    }
    const int at = TrimVolumeTestUnit::fullDiskAtRecordWrite();
    return at != 0 && ++TrimVolumeTestUnit::recordWritesSeen() == at ? ENOSPC : 0;
}

namespace TrimVolumeTestUnit {

// What the discard hook answers: refused pages are chosen in the first range discarded, at
// `refused` places spread over it; each refuses the first `times` discards that reach it (-1:
// every one). The ranges let go to the kernel are kept.
struct DiscardRefusals {
    std::mutex lock;
    bool armed = false;
    int refused = 0;
    int times = 0;
    std::map<u64, int> pages;  // page offset on the device: refusals left
    std::vector<std::pair<u64, u64>> letGo;
};

DiscardRefusals& discardRefusals()
{
    static DiscardRefusals refusals;
    return refusals;
}

constexpr u64 kPage = 4096;

}  // namespace TrimVolumeTestUnit

int Platform::discardRefusal(const std::string&, u64 offset, u64 length)
{
    TrimVolumeTestUnit::DiscardRefusals& r = TrimVolumeTestUnit::discardRefusals();
    std::lock_guard<std::mutex> hold(r.lock);
    if (!r.armed)
        return 0;
    if (r.pages.empty() && r.refused > 0) {
        const u64 pages = length / TrimVolumeTestUnit::kPage;
        for (int i = 0; i < r.refused; ++i)
            r.pages[(offset + TrimVolumeTestUnit::kPage - 1) / TrimVolumeTestUnit::kPage * TrimVolumeTestUnit::kPage +
                    pages * static_cast<u64>(i) / static_cast<u64>(r.refused + 1) * TrimVolumeTestUnit::kPage] =
                r.times;
    }
    int answer = 0;
    for (auto& [page, left] : r.pages)
        if (page < offset + length && page + TrimVolumeTestUnit::kPage > offset && left != 0) {
            if (left > 0)
                --left;
            answer = EBUSY;
        }
    if (answer == 0)
        r.letGo.emplace_back(offset, length);
    return answer;
}

namespace TrimVolumeTestUnit {  // the unit's own names: test binaries are unity builds

using namespace TRIM;
using namespace TrimTestSupport;

namespace {

const char* const kNTFSDrive = "PD:IDE\\DISK\\/dev/veldrin/sda";

// A GPT drive at /dev/veldrin/<name> with an NTFS volume of ntfsSize and an ext4 volume in the
// rest, in a machine of those attributes.
std::string ntfsAndExt4Machine(const std::string& attributes, const std::string& name, const std::string& size,
                               const std::string& serial, const std::string& ntfsSize)
{
    return "<machine-attributes " + attributes + "/>\n  <drive path=\"/dev/veldrin/" + name + "\" size=\"" + size +
           "\" table=\"gpt\" serial=\"" + serial + "\">\n    <partition size=\"" + ntfsSize +
           "\" fs=\"ntfs\" label=\"DATA\"/>\n    <partition fs=\"ext4\" label=\"LINUX\"/>\n  </drive>";
}

std::string ntfsMachine(const std::string& attributes)
{
    return ntfsAndExt4Machine(attributes, "sda", "800M", "TRIMNTFS1", "700M");
}

// A tool's output with its error stream joined; its exit status in status when asked.
std::string run(const std::string& command, int* status = nullptr)
{
    TestSupport::ToolResult result = TestSupport::runTool(command);
    if (status)
        *status = result.exitCode;
    return std::move(result.output);
}

u64 allocatedBytes(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<u64>(st.st_blocks) * 512;
}

std::vector<u8> randomBytes(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<u8> data(size);
    for (u8& b : data)
        b = static_cast<u8>(gen());
    return data;
}

void writeFile(const std::string& path, const std::vector<u8>& data)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::fsync(fd);
    ::close(fd);
}

std::vector<u8> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> workFilesIn(const std::string& folder)
{
    std::vector<std::string> found;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            // A FUSE file system keeps an open file whose name is gone as ".fuse_hidden...".
            if (std::string(e->d_name).rfind("trovik", 0) == 0 || std::string(e->d_name).rfind(".fuse_hidden", 0) == 0)
                found.push_back(e->d_name);
        ::closedir(d);
    }
    return found;
}

bool isMounted(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + folder + " ") != std::string::npos)
            return true;
    return false;
}

// A machine written from a body whose first line may carry the <machine> element's attributes.
class TrimMachine : public ::testing::Test {
protected:
    void attach(const std::string& body)
    {
        install(body);
        if (!m_machine)
            return;
        m_manager.reset(Devices::Win32::createDeviceManager());
        ASSERT_EQ(m_manager->refresh(), resOK);
    }

    // The machine in place, with nothing attached in this process (another program attaches it).
    void install(const std::string& body)
    {
        if (!Platform::LoopDevice::available())
            GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
        // The volumes must be held by nobody: their mounts are made where no other namespace
        // gets a copy of them.
        m_namespace = std::make_unique<TestSupport::OwnMountNamespace>();
        if (!m_namespace->failure().empty())
            GTEST_SKIP() << m_namespace->failure();
        std::string attributes, drives = body;
        const std::string tag = "<machine-attributes ";
        if (body.rfind(tag, 0) == 0) {
            size_t end = body.find("/>");
            attributes = body.substr(tag.size(), end - tag.size());
            drives = body.substr(end + 2);
        }
        m_machine = std::make_unique<TestSupport::MachineFixture>(drives, "trim", attributes);
    }

    void TearDown() override
    {
        m_manager.reset();
        if (m_machine) {
            m_machine->release();
            m_machine.reset();
        }
        m_namespace.reset();
    }

    // The mount folder of the drive's first volume with that label.
    std::string mountOf(const char* driveId, const std::string& label)
    {
        return mountOfLabel(*m_manager, driveId, label);
    }

    std::shared_ptr<Platform::EmulatedDrive> emulated(const std::string& path)
    {
        return m_machine->drive(path);
    }

    std::string image(const std::string& name) const { return m_machine->path(name); }

    // Fills the volume with a kept file and with the data of a deleted one, so that its free
    // space holds blocks the image really stores.
    void prepareData(const std::string& mount)
    {
        m_kept = randomBytes(3 << 20, 7);
        writeFile(mount + "keep.bin", m_kept);
        writeFile(mount + "gone.bin", randomBytes(96 << 20, 9));
        ASSERT_EQ(::unlink((mount + "gone.bin").c_str()), 0);
        ::sync();
    }

    // Lets the machine's drives go and checks the NTFS volume of sda with ntfsfix -n.
    void releaseAndCheckNtfs();

    TestSupport::TempRoot m_root;
    std::unique_ptr<TestSupport::OwnMountNamespace> m_namespace;
    std::unique_ptr<TestSupport::MachineFixture> m_machine;
    std::unique_ptr<Devices::DeviceManager> m_manager;
    std::vector<u8> m_kept;
};

// The first partition of an image, attached on its own (read only) for the file-system tools.
class PartitionLoop {
public:
    explicit PartitionLoop(const std::string& image)
    {
        Platform::PartitionLayout layout;
        if (!Platform::readPartitionLayout(image, layout) || layout.entries.empty())
            return;
        const Platform::PartitionEntry& p = layout.entries[0];
        m_offset = p.offset;
        m_path = TestSupport::attachWithLosetup(
            "-r -o " + std::to_string(p.offset) + " --sizelimit " + std::to_string(p.length), image);
    }
    ~PartitionLoop()
    {
        if (!m_path.empty())
            run("losetup -d " + m_path);
    }
    const std::string& path() const { return m_path; }
    u64 offset() const { return m_offset; }

private:
    std::string m_path;
    u64 m_offset = 0;
};

void TrimMachine::releaseAndCheckNtfs()
{
    m_manager.reset();
    m_machine->release();
    PartitionLoop partition(image("sda.img"));
    ASSERT_FALSE(partition.path().empty());
    int status = -1;
    const std::string fix = run("ntfsfix -n " + partition.path(), &status);
    EXPECT_EQ(status, 0) << fix;
}

// A DATA SET MANAGEMENT worker that places the partition one cluster off from where the drive
// has it: what a remapped volume looks like to it.
class RemappedWorker : public DeviceTrimmerThreadATA {
public:
    using DeviceTrimmerThreadATA::DeviceTrimmerThreadATA;
    ~RemappedWorker() override
    {
        requestStop();
        join();
    }

protected:
    Result analyzeDrive() override
    {
        Result result = DeviceTrimmerThreadATA::analyzeDrive();
        for (VolumeLayout& layout : m_layouts) {
            layout.partitionOffset += layout.clusterSize;
            layout.dataOffset += layout.clusterSize;
        }
        return result;
    }
};

}  // namespace

TEST_F(TrimMachine, FileLevelTrimShrinksTheImageAndKeepsTheFiles)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    prepareData(mount);
    const u64 before = allocatedBytes(image("sda.img"));

    TestSupport::CaptureLog log;
    DeviceTrimmer job(kNTFSDrive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK);
    EXPECT_EQ(job.state(), tsIdle);
    EXPECT_GT(job.progress(), 0.0f);

    EXPECT_LT(allocatedBytes(image("sda.img")) + (64ull << 20), before);
    EXPECT_EQ(readFile(mount + "keep.bin"), m_kept);
    EXPECT_TRUE(workFilesIn(mount).empty());
    // Discarded through the volume's block device, not by DATA SET MANAGEMENT commands.
    EXPECT_TRUE(emulated("/dev/veldrin/sda")->trimmedRanges().empty());
}

TEST_F(TrimMachine, DataSetManagementTrimsOnlyFreeClustersOfAProvedLayout)
{
    attach(ntfsMachine("os-version=\"6.1\""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    prepareData(mount);
    const u64 before = allocatedBytes(image("sda.img"));

    DeviceTrimmer job(kNTFSDrive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK);
    EXPECT_EQ(readFile(mount + "keep.bin"), m_kept);
    EXPECT_TRUE(workFilesIn(mount).empty());
    const auto ranges = emulated("/dev/veldrin/sda")->trimmedRanges();
    ASSERT_FALSE(ranges.empty());
    // Only the work file's clusters are trimmed, and 512 MiB stay free, so part of the deleted
    // file's blocks stay in the image.
    EXPECT_LT(allocatedBytes(image("sda.img")) + (32ull << 20), before);

    // Now with the volume unmounted: the file system is clean, and every trimmed block lies in
    // a cluster its own bitmap ($Bitmap, inode 6) calls free.
    m_manager.reset();
    m_machine->release();
    PartitionLoop partition(image("sda.img"));
    ASSERT_FALSE(partition.path().empty());
    int status = -1;
    std::string fix = run("ntfsfix -n " + partition.path(), &status);
    EXPECT_EQ(status, 0) << fix;
    std::string bitmap = run("ntfscat -i 6 " + partition.path() + " 2>/dev/null");
    std::string clusterText =
        TestSupport::runTool("ntfsinfo -m " + partition.path() + " | grep -i 'Cluster Size' | head -1",
                             TestSupport::ToolErrors::Apart)
            .output;
    u64 clusterSize = 4096;
    if (size_t colon = clusterText.find(':'); colon != std::string::npos)
        clusterSize = std::stoull(clusterText.substr(colon + 1));
    ASSERT_FALSE(bitmap.empty());
    u64 blocks = 0;
    for (const auto& r : ranges) {
        for (u64 lba = r.lba; lba < r.lba + r.count; lba += clusterSize / 512) {
            ASSERT_GE(lba * 512, partition.offset());
            const u64 cluster = (lba * 512 - partition.offset()) / clusterSize;
            ASSERT_LT(cluster / 8, bitmap.size());
            ASSERT_EQ((static_cast<u8>(bitmap[cluster / 8]) >> (cluster % 8)) & 1, 0) << "cluster " << cluster;
        }
        blocks += r.count;
    }
    EXPECT_GT(blocks * 512, 128ull << 20);
}

TEST_F(TrimMachine, ARemappedLayoutFailsValidationBeforeAnyTrim)
{
    attach(ntfsMachine("os-version=\"6.1\""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    DeviceTrimmer job(kNTFSDrive);
    job.impl().setThreadFactory(
        [](Devices::PhysicalDevice* drive, i32 parameter) { return new RemappedWorker(drive, parameter); });
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resLayoutValidationFailed);
    EXPECT_TRUE(emulated("/dev/veldrin/sda")->trimmedRanges().empty());
    EXPECT_TRUE(workFilesIn(mount).empty());
}

TEST_F(TrimMachine, VolumesThatCannotBeTrimmed)
{
    attach(R"(<machine-attributes os-version="6.1"/>
  <drive path="/dev/veldrin/sdb" size="64M" table="gpt" serial="TRIMNONE1">
    <partition fs="none"/>
  </drive>
  <drive path="/dev/veldrin/sdc" size="64M" table="gpt" serial="TRIMEXT41">
    <partition fs="ext4" label="LINUX"/>
  </drive>
  <drive path="/dev/veldrin/sdd" size="64M" table="gpt" serial="TRIMFAT01">
    <partition fs="vfat" label="FATVOL"/>
  </drive>)");
    struct Case {
        const char* drive;
        Result expected;
        VolumeOutcome outcome;
    };
    const Case cases[] = {
        {"PD:IDE\\DISK\\/dev/veldrin/sdb", resNotMounted, VolumeOutcome::notMounted},  // nothing mounted
        // ext4 is handled; this one has no more than the 512 MiB that stay free.
        {"PD:IDE\\DISK\\/dev/veldrin/sdc", resOutOfSpace, VolumeOutcome::tooLittleSpace},
        // FAT through FUSE keeps its block map to itself: the check file's place cannot be
        // proved, the volume is not filled, and the run says why.
        {"PD:IDE\\DISK\\/dev/veldrin/sdd", resNotSupported, VolumeOutcome::noBlockMap},
    };
    for (const Case& c : cases) {
        TestSupport::CaptureLog log;
        DeviceTrimmer job(c.drive);
        ASSERT_EQ(job.start(), resOK) << c.drive;
        EXPECT_EQ(runToEnd(job), c.expected) << c.drive << "\n" << logText(log);
        ASSERT_EQ(job.volumeReports().size(), 1u) << c.drive;
        EXPECT_EQ(job.volumeReports()[0].outcome, c.outcome) << c.drive;
    }
    EXPECT_TRUE(emulated("/dev/veldrin/sdd")->trimmedRanges().empty());
    const std::string fatMount = mountOf("PD:IDE\\DISK\\/dev/veldrin/sdd", "FATVOL");
    EXPECT_TRUE(workFilesIn(fatMount).empty()) << run("ls -la " + fatMount);
}

TEST_F(TrimMachine, FileLevelTrimOnAFileSystemWithoutBlockMapIsNotSupportedBeforeItIsFilled)
{
    attach(R"(<drive path="/dev/veldrin/sde" size="640M" table="gpt" serial="TRIMFAT02">
    <partition fs="vfat" label="BIGFAT"/>
  </drive>)");
    const std::string mount = mountOf("PD:IDE\\DISK\\/dev/veldrin/sde", "BIGFAT");
    ASSERT_FALSE(mount.empty());
    const u64 before = allocatedBytes(image("sde.img"));
    TestSupport::CaptureLog log;
    DeviceTrimmer job("PD:IDE\\DISK\\/dev/veldrin/sde");
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resNotSupported) << logText(log);
    ASSERT_EQ(job.volumeReports().size(), 1u);
    EXPECT_EQ(job.volumeReports()[0].outcome, VolumeOutcome::noBlockMap);
    EXPECT_TRUE(workFilesIn(mount).empty()) << run("ls -la " + mount);
    // Found out on the first 64 KiB: the free space was never filled.
    EXPECT_LT(allocatedBytes(image("sde.img")), before + (8ull << 20));
}

TEST_F(TrimMachine, TwoConcurrentRunsEachGiveTheirResult)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    TestSupport::CaptureLog log;
    DeviceTrimmer first(kNTFSDrive), second(kNTFSDrive);
    ASSERT_EQ(first.start(), resOK);
    ASSERT_EQ(second.start(), resOK);
    // The runs make their work files on the volume one after the other: both trim.
    DeviceTrimmer* jobs[] = {&first, &second};
    int trimmed = 0;
    for (DeviceTrimmer* job : jobs) {
        EXPECT_EQ(runToEnd(*job), resOK) << logText(log);
        if (reportFor(job->volumeReports(), mount).outcome == VolumeOutcome::trimmed)
            ++trimmed;
    }
    EXPECT_EQ(trimmed, 2);
    EXPECT_TRUE(workFilesIn(mount).empty());
}

namespace {

// The bytes of filler file i: 1 MiB of random data.
std::vector<u8> fillerBytes(int i)
{
    std::mt19937_64 gen(1000 + static_cast<u64>(i));
    std::vector<u8> data(1 << 20);
    for (size_t at = 0; at < data.size(); at += 8) {
        const u64 v = gen();
        std::memcpy(data.data() + at, &v, 8);
    }
    return data;
}

// The number of the filler file ("/f<n>.bin") holding a cluster, as ntfscluster reads it from
// the partition; -1 when none does.
int fillerAt(const std::string& partition, u64 cluster)
{
    const std::string out = run("ntfscluster -c " + std::to_string(cluster) + " " + partition);
    size_t at = out.find("/f");
    if (at == std::string::npos)
        return -1;
    return std::atoi(out.c_str() + at + 2);
}

// The device node mounted at the folder (given with its trailing slash); empty when none is.
std::string deviceAt(const std::string& mount)
{
    std::string node;
    for (const Platform::MountEntry& e : Platform::readMountInfo())
        if (e.folder + "/" == mount)
            node = e.source;
    return node;
}

u64 availableBytes(const std::string& mount)
{
    struct statvfs vs {};
    ::statvfs(mount.c_str(), &vs);
    return static_cast<u64>(vs.f_bavail) * vs.f_frsize;
}

// A file-level worker that gives each volume the block device of the other one: the work
// file's map then points at sectors that do not hold its data.
class SwappedVolumesWorker : public DeviceTrimmerThreadFSCTL {
public:
    using DeviceTrimmerThreadFSCTL::DeviceTrimmerThreadFSCTL;
    ~SwappedVolumesWorker() override
    {
        requestStop();
        join();
    }

protected:
    Result openVolumeHandle(const VolumeEntry& volume, std::shared_ptr<Platform::VolumeHandle>& out) override
    {
        if (m_volumes.size() != 2)
            return DeviceTrimmerThreadFSCTL::openVolumeHandle(volume, out);
        return DeviceTrimmerThreadFSCTL::openVolumeHandle(
            volume.identifier == m_volumes[0].identifier ? m_volumes[1] : m_volumes[0], out);
    }
};

}  // namespace

// The volume's last clusters belong to a kept file and the clusters one bitmap block before
// them are free: the file system's own trim of its free space discards the kept file's last
// clusters there. The run discards only what its work file holds.
TEST_F(TrimMachine, FileLevelTrimKeepsTheFileOnTheVolumesLastClusters)
{
    attach(R"(<drive path="/dev/veldrin/sdf" size="1100M" table="gpt" serial="TRIMEND01">
    <partition size="1000M" fs="ntfs" label="END"/>
  </drive>)");
    const char* const drive = "PD:IDE\\DISK\\/dev/veldrin/sdf";
    const std::string mount = mountOf(drive, "END");
    ASSERT_FALSE(mount.empty());
    int files = 0;
    for (;; ++files) {
        const std::string name = mount + "f" + std::to_string(files) + ".bin";
        const std::vector<u8> data = fillerBytes(files);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << name;
        const bool whole = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        ::close(fd);
        if (!whole) {
            ::unlink(name.c_str());
            break;
        }
    }
    ASSERT_GT(files, 900);
    ::sync();
    struct statvfs vs {};
    ASSERT_EQ(::statvfs(mount.c_str(), &vs), 0);
    const u64 last = vs.f_blocks - 1;
    int kept = -1, before = -1;
    {
        PartitionLoop partition(image("sdf.img"));
        ASSERT_FALSE(partition.path().empty());
        kept = fillerAt(partition.path(), last);
        before = fillerAt(partition.path(), last - 8 * 4096);
    }
    ASSERT_GE(kept, 0);
    ASSERT_GE(before, 0);
    ASSERT_NE(kept, before);
    // The file a bitmap block before the end goes, and enough others for a work file.
    ASSERT_EQ(::unlink((mount + "f" + std::to_string(before) + ".bin").c_str()), 0);
    for (int i = 0; i < files && availableBytes(mount) < (600ull << 20); ++i)
        if (i != kept && i != before)
            ::unlink((mount + "f" + std::to_string(i) + ".bin").c_str());
    ::sync();
    const u64 allocated = allocatedBytes(image("sdf.img"));

    TestSupport::CaptureLog log;
    DeviceTrimmer job(drive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    ASSERT_EQ(job.volumeReports().size(), 1u);
    EXPECT_TRUE(wasTrimmed(job.volumeReports()[0]));
    EXPECT_GT(job.volumeReports()[0].bytes, 64ull << 20);
    EXPECT_LT(allocatedBytes(image("sdf.img")) + (64ull << 20), allocated);

    // Read from the partition with the volume unmounted: nothing of the kept file is cached.
    m_manager.reset();
    m_machine->release();
    PartitionLoop partition(image("sdf.img"));
    ASSERT_FALSE(partition.path().empty());
    int status = -1;
    const std::string fix = run("ntfsfix -n " + partition.path(), &status);
    EXPECT_EQ(status, 0) << fix;
    const std::string keptText = run("ntfscat " + partition.path() + " /f" + std::to_string(kept) + ".bin 2>/dev/null");
    const std::vector<u8> expected = fillerBytes(kept);
    ASSERT_EQ(keptText.size(), expected.size());
    EXPECT_TRUE(std::memcmp(keptText.data(), expected.data(), expected.size()) == 0)
        << "the file on the volume's last clusters changed";
}

TEST_F(TrimMachine, AWorkFileWhoseSectorsAreNotOnTheDeviceIsNeverDiscarded)
{
    attach(R"(<drive path="/dev/veldrin/sdi" size="1300M" table="gpt" serial="TRIMSWAP1">
    <partition size="600M" fs="ntfs" label="ONE"/>
    <partition size="600M" fs="ntfs" label="TWO"/>
  </drive>)");
    const char* const drive = "PD:IDE\\DISK\\/dev/veldrin/sdi";
    const std::string one = mountOf(drive, "ONE"), two = mountOf(drive, "TWO");
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    prepareData(two);
    const u64 allocated = allocatedBytes(image("sdi.img"));
    DeviceTrimmer job(drive);
    job.impl().setThreadFactory(
        [](Devices::PhysicalDevice* d, i32 parameter) { return new SwappedVolumesWorker(d, parameter); });
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resLayoutValidationFailed);
    ASSERT_EQ(job.volumeReports().size(), 2u);
    EXPECT_EQ(job.volumeReports()[0].outcome, VolumeOutcome::failed);
    EXPECT_EQ(job.volumeReports()[1].outcome, VolumeOutcome::notReached);
    // Nothing was discarded: the image lost no blocks, and the other volume's data is whole.
    EXPECT_GE(allocatedBytes(image("sdi.img")), allocated);
    EXPECT_EQ(readFile(two + "keep.bin"), m_kept);
    EXPECT_TRUE(workFilesIn(one).empty());
    // A failed run leaves every volume mounted where it was.
    EXPECT_TRUE(isMounted(one));
    EXPECT_TRUE(isMounted(two));
}

namespace {

// A drive with room for work files on an NTFS and an ext4 volume.
std::string roomyMachine(const std::string& attributes)
{
    return ntfsAndExt4Machine(attributes, "sdj", "1600M", "TRIMROOMY", "760M");
}

const char* const kRoomyDrive = "PD:IDE\\DISK\\/dev/veldrin/sdj";

using Phase = DeviceTrimmerThread::WorkPhase;
using VolumeAction = std::function<void(const DeviceTrimmerThread::VolumeEntry&)>;

// A worker of either method that acts when a volume's work reaches a phase: the action runs
// there, and then, when asked, the worker waits for the job's cancel.
template <class Method>
class PhaseWorker : public Method {
public:
    PhaseWorker(Devices::PhysicalDevice* drive, i32 parameter, Phase phase, VolumeAction action, bool waitForStop)
        : Method(drive, parameter), m_phase(phase), m_action(std::move(action)), m_waitForStop(waitForStop)
    {
    }
    ~PhaseWorker() override
    {
        this->requestStop();
        this->join();
    }

protected:
    void reached(const DeviceTrimmerThread::VolumeEntry& volume, const Platform::WorkFile&, Phase phase) override
    {
        if (phase != m_phase)
            return;
        if (m_action)
            m_action(volume);
        while (m_waitForStop && !this->stopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

private:
    Phase m_phase;
    VolumeAction m_action;
    bool m_waitForStop;
};

void usePhaseWorker(DeviceTrimmer& job, bool dataSetManagement, Phase phase, VolumeAction action, bool waitForStop)
{
    job.impl().setThreadFactory([=](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
        if (dataSetManagement)
            return new PhaseWorker<DeviceTrimmerThreadATA>(drive, parameter, phase, action, waitForStop);
        return new PhaseWorker<DeviceTrimmerThreadFSCTL>(drive, parameter, phase, action, waitForStop);
    });
}

// Runs a TRIM job of the drive to its end, except that when the work of the volume mounted at
// mount reaches the phase, "K" (with namedMount, the mount and a line end after it) is written to
// out and the process waits there to be killed.
void runPausingAt(const char* drive, const std::string& mount, bool dataSetManagement, Phase phase, int out,
                  bool namedMount)
{
    DeviceTrimmer job(drive);
    usePhaseWorker(job, dataSetManagement, phase,
                   [out, mount, namedMount](const DeviceTrimmerThread::VolumeEntry& v) {
                       if (v.mountPoint != mount)
                           return;
                       (void)!::write(out, "K", 1);
                       if (namedMount) {
                           (void)!::write(out, mount.data(), mount.size());
                           (void)!::write(out, "\n", 1);
                       }
                       for (;;)
                           ::pause();
                   },
                   false);
    job.start();
    while (job.isRunning()) {
        job.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs a TRIM job of the drive in a child process and kills it when the work of the volume
// mounted at mount reaches the phase. False when the run ended without reaching it.
bool killRunAt(const char* drive, const std::string& mount, bool dataSetManagement, Phase phase)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::close(ready[0]);
        runPausingAt(drive, mount, dataSetManagement, phase, ready[1], false);
        ::_exit(0);
    }
    ::close(ready[1]);
    char k = 0;
    (void)!::read(ready[0], &k, 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return k == 'K';
}

std::vector<std::string> recordsLeft()
{
    std::vector<std::string> found;
    if (DIR* d = ::opendir(Platform::workFileRecordFolder().c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                found.push_back(e->d_name);
        ::closedir(d);
    }
    return found;
}

}  // namespace

// One run on each kind of volume writes next to nothing to the drive: the work file is sized,
// never written, and its ranges are discarded.
TEST_F(TrimMachine, ARunWritesNextToNothingToTheDrive)
{
    attach(roomyMachine("os-version=\"6.1\""));
    struct Case {
        const char* label;
        bool dataSetManagement;
    };
    const Case cases[] = {{"DATA", false}, {"DATA", true}, {"LINUX", false}, {"LINUX", true}};
    for (const Case& c : cases) {
        const std::string mount = mountOf(kRoomyDrive, c.label);
        ASSERT_FALSE(mount.empty()) << c.label;
        prepareData(mount);
        const u64 allocated = allocatedBytes(image("sdj.img"));
        const u64 before = TestSupport::loopBytesWritten("/dev/veldrin/sdj");
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kRoomyDrive);
        // Both methods on one machine: the worker is chosen here, not by the Windows version.
        usePhaseWorker(job, c.dataSetManagement, Phase::sized, {}, false);
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << c.label << "\n" << logText(log);
        ::sync();
        const u64 written = TestSupport::loopBytesWritten("/dev/veldrin/sdj") - before;
        const VolumeReport report = reportFor(job.volumeReports(), mount);
        EXPECT_TRUE(wasTrimmed(report)) << c.label << " " << c.dataSetManagement;
        EXPECT_GT(report.bytes, 64ull << 20) << c.label;
        EXPECT_LE(written, 16ull << 20) << c.label << " " << c.dataSetManagement;
        // ext4 gives a work file blocks the volume never wrote as readily as freed ones: only
        // the NTFS work file is sure to cover the deleted file's blocks.
        if (c.label == std::string("DATA")) {
            EXPECT_LT(allocatedBytes(image("sdj.img")) + (64ull << 20), allocated) << c.label;
        }
        EXPECT_EQ(readFile(mount + "keep.bin"), m_kept) << c.label;
        EXPECT_TRUE(workFilesIn(mount).empty()) << c.label;
        EXPECT_TRUE(isMounted(mount)) << c.label;
        EXPECT_GT(job.progress(), 0.5f) << c.label;
        ::unlink((mount + "keep.bin").c_str());
    }
    EXPECT_TRUE(recordsLeft().empty());
}

// A run killed while its work file exists (sized, or with its ranges handed on) leaves the file
// and its record, and an NTFS volume out of its mounts; the next start's sweep removes the file
// and mounts the volume back, and the next TRIM works. A volume that goes away under a run
// fails that volume, and its file is removed once the volume is back.
TEST_F(TrimMachine, ALeftoverOfAKilledRunOrOfAVolumeGoneIsRemovedByTheNextStart)
{
    attach(roomyMachine(""));
    struct Case {
        const char* label;
        bool dataSetManagement;
        Phase phase;
        bool kill;  // else the volume's mount goes away under the run
    };
    const Case cases[] = {
        {"DATA", false, Phase::handedOn, true},  {"DATA", true, Phase::handedOn, true},
        {"DATA", false, Phase::sized, true},     {"LINUX", false, Phase::handedOn, true},
        {"LINUX", true, Phase::sized, true},     {"LINUX", false, Phase::sized, false},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.label) + (c.dataSetManagement ? " ATA" : " FSCTL") +
                                 (c.phase == Phase::sized ? " sized" : " handed on") + (c.kill ? " kill" : " gone");
        const std::string mount = mountOf(kRoomyDrive, c.label);
        ASSERT_FALSE(mount.empty()) << what;
        const std::string node = deviceAt(mount);
        ASSERT_FALSE(node.empty()) << what;
        if (c.kill) {
            ASSERT_TRUE(killRunAt(kRoomyDrive, mount, c.dataSetManagement, c.phase)) << what;
        } else {
            TestSupport::CaptureLog log;
            DeviceTrimmer job(kRoomyDrive);
            usePhaseWorker(job, c.dataSetManagement, c.phase,
                           [mount](const DeviceTrimmerThread::VolumeEntry& v) {
                               if (v.mountPoint == mount)
                                   ::umount2(mount.c_str(), MNT_DETACH);
                           },
                           false);
            ASSERT_EQ(job.start(), resOK);
            EXPECT_NE(runToEnd(job), resOK) << what;
            const VolumeReport report = reportFor(job.volumeReports(), mount);
            EXPECT_EQ(report.outcome, VolumeOutcome::failed) << what;
            // The page shows the volume's cause: it says the volume went away, not the OS error's
            // "The device does not exist.".
            EXPECT_NE(report.cause.find("went away during the run"), std::string::npos) << what << ": " << report.cause;
            EXPECT_TRUE(log.contains("went away during the run")) << logText(log);
            ASSERT_TRUE(Platform::storageBackend()->mountVolume(node, mount, false)) << what;
        }
        EXPECT_FALSE(recordsLeft().empty()) << what;
        if (c.label == std::string("LINUX")) {
            EXPECT_FALSE(workFilesIn(mount).empty()) << what;
        } else {
            EXPECT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty())
                << what << ": the killed run had taken the volume";
            // Its folder still refuses what a program would write there while the volume is away.
            EXPECT_NE(::mkdir((mount + "lost").c_str(), 0755), 0) << what;
        }

        EXPECT_GE(Platform::removeWorkFileLeftovers(), 1) << what;
        EXPECT_TRUE(isMounted(mount)) << what;
        EXPECT_TRUE(workFilesIn(mount).empty()) << what << "\n" << run("ls -la " + mount);
        EXPECT_TRUE(recordsLeft().empty()) << what;

        TestSupport::CaptureLog log;
        DeviceTrimmer job(kRoomyDrive);
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << what << "\n" << logText(log);
        EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << what;
        EXPECT_TRUE(workFilesIn(mount).empty()) << what;
    }
}

namespace {

// The device node mounted at a folder ("" when none is).
std::string sourceOf(const std::string& mount)
{
    for (const Platform::MountEntry& m : Platform::readMountInfo())
        if (m.folder + "/" == mount || m.folder == mount)
            return m.source;
    return {};
}

// The process id of a process that has ended, for a record whose owner is gone.
pid_t endedProcess()
{
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    return gone;
}

// Puts a work-file record of an ended process in place: the head of the record (volume,
// device, folder, file system, owner) and then the lines given, as they are.
void plantRecord(const std::string& device, const std::string& folder, const std::string& fileSystem,
                 const std::string& lines)
{
    ::mkdir(Platform::stateFolder().c_str(), 0755);
    ::mkdir(Platform::workFileRecordFolder().c_str(), 0700);
    const pid_t gone = endedProcess();
    std::ofstream(Platform::workFileRecordFolder() + "/" + std::to_string(gone) + "-0.record", std::ios::binary)
        << "volume \ndevice " << device << "\nfolder " << folder << "\nfilesystem " << fileSystem << "\npid " << gone
        << "\nstart 1\nboot x\n" << lines;
}

}  // namespace

namespace {

// Runs a TRIM job of the drive in a child process that kills itself with SIGKILL at that point
// of an NTFS work file's sizing. False when the run ended without being killed; the child then
// prints its run's log.
bool killSizingAt(const char* drive, bool dataSetManagement, SizingKill at)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        TestSupport::CaptureLog log;
        sizingKill() = at;
        DeviceTrimmer job(drive);
        usePhaseWorker(job, dataSetManagement, Phase::sized, {}, false);
        job.start();
        while (job.isRunning()) {
            job.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::fprintf(stderr, "The run ended without being killed:\n%s\n", logText(log).c_str());
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Makes an entry /name in the root of the unmounted NTFS volume at device whose file record
// never reaches the disk, with bytes of clusters allocated to it, as a run killed during the
// sizing of an earlier build left it: the file is created and sized through libntfs-3g, and the
// device closed under libntfs-3g before it writes the file's record (the volume is left open
// in memory, as a killed process leaves it). The work is done in a child process that ends
// without cleaning up, as a killed run does, so nothing of the open volume stays in this one.
// Answers the file's MFT record number (0 on failure).
u64 brokenEntryInThisProcess(const std::string& device, const std::string& name, s64 bytes)
{
    // The FUSE daemon of the mount undone a moment ago may still hold the device.
    ntfs_volume* vol = nullptr;
    for (int i = 0; i < 500 && !vol; ++i) {
        vol = ntfs_mount(device.c_str(), NTFS_MNT_EXCLUSIVE);
        if (!vol)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ntfs_inode* root = vol ? ntfs_inode_open(vol, FILE_root) : nullptr;
    ntfschar* uname = nullptr;
    const int length = ntfs_mbstoucs(name.c_str(), &uname);
    ntfs_inode* ni =
        root && length > 0 ? ntfs_create(root, const_cpu_to_le32(0), uname, static_cast<u8>(length), S_IFREG) : nullptr;
    ntfs_attr* na = ni ? ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0) : nullptr;
    const u64 number = na && ntfs_attr_truncate_solid(na, bytes) == 0 ? ni->mft_no : 0;
    if (vol)
        vol->dev->d_ops->close(vol->dev);
    std::free(uname);
    return number;
}

u64 brokenEntry(const std::string& device, const std::string& name, s64 bytes)
{
    int answer[2];
    if (::pipe(answer) != 0)
        return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        const u64 number = brokenEntryInThisProcess(device, name, bytes);
        (void)!::write(answer[1], &number, sizeof number);
        ::_exit(0);
    }
    ::close(answer[1]);
    u64 number = 0;
    if (child < 0 || ::read(answer[0], &number, sizeof number) != static_cast<ssize_t>(sizeof number))
        number = 0;
    ::close(answer[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return number;
}

}  // namespace

// A run killed while it sizes an NTFS work file, by either method, at any instant: right after
// the file's entry is made (its record not yet on the disk), right after the file's record first
// reaches the disk (its number not yet recorded), between steps, inside a step (its clusters
// marked in use, the file's record not yet holding them) or once it is sized. The next start's
// sweep removes what the run made (the file, or the entry that no longer opens) and gives every
// cluster back, mounts the volume back, and the next TRIM works; the user's files are intact and
// the volume clean.
TEST_F(TrimMachine, AKillWhileTheNtfsWorkFileIsSizedLeavesAFileTheNextStartRemoves)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    const std::string node = deviceAt(mount);
    ASSERT_FALSE(node.empty());
    prepareData(mount);
    using Point = Platform::NtfsWorkFile::SizingPoint;
    struct Case {
        bool dataSetManagement;
        std::optional<SizingKill> at;  // none: killed once the file is sized
    };
    const Case cases[] = {
        {false, SizingKill{Point::created}},          {true, SizingKill{Point::created}},
        {false, SizingKill{Point::synced}},           {true, SizingKill{Point::synced}},
        {false, SizingKill{Point::step, 0}},          {true, SizingKill{Point::step, 1}},
        {false, SizingKill{Point::clustersTaken, 1}}, {true, SizingKill{Point::clustersTaken, 0}},
        {false, std::nullopt},                        {true, std::nullopt},
    };
    const char* const names[] = {"created", "synced", "step", "clusters taken"};
    for (const Case& c : cases) {
        const std::string what = std::string(c.dataSetManagement ? "ATA" : "FSCTL") + " " +
                                 (c.at ? names[static_cast<int>(c.at->point)] + (" " + std::to_string(c.at->step))
                                       : std::string("sized"));
        ::sync();
        const u64 free = availableBytes(mount);
        if (!c.at) {
            ASSERT_TRUE(killRunAt(kNTFSDrive, mount, c.dataSetManagement, Phase::sized)) << what;
        } else {
            ASSERT_TRUE(killSizingAt(kNTFSDrive, c.dataSetManagement, *c.at)) << what;
        }
        // The volume is away; only the read-only placeholder stands over its folder.
        ASSERT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty()) << what << ": the killed run had taken the volume";
        EXPECT_FALSE(recordsLeft().empty()) << what;

        TestSupport::CaptureLog sweep;
        EXPECT_EQ(Platform::removeWorkFileLeftovers(), 1) << what << "\n" << logText(sweep);
        EXPECT_TRUE(isMounted(mount)) << what;
        EXPECT_TRUE(workFilesIn(mount).empty()) << what << "\n" << run("ls -la " + mount) << logText(sweep);
        EXPECT_TRUE(recordsLeft().empty()) << what;
        EXPECT_GE(availableBytes(mount) + (1ull << 20), free)
            << what << ": clusters of the killed run stay in use\n" << logText(sweep);
        EXPECT_EQ(readFile(mount + "keep.bin"), m_kept) << what;

        TestSupport::CaptureLog log;
        DeviceTrimmer job(kNTFSDrive);
        usePhaseWorker(job, c.dataSetManagement, Phase::sized, {}, false);
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << what << "\n" << logText(log);
        EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << what;
        EXPECT_TRUE(workFilesIn(mount).empty()) << what;
        EXPECT_EQ(readFile(mount + "keep.bin"), m_kept) << what;
    }
    releaseAndCheckNtfs();
}

namespace {

// Runs fork's work in a child process that has set deletionKill to at, and answers whether the
// child was killed (SIGKILL) rather than ending.
bool killedInChildAt(DeletionKill at, const std::function<void()>& work)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        TestSupport::CaptureLog log;
        deletionKill() = at;
        work();
        std::fprintf(stderr, "The child ended without being killed:\n%s\n", logText(log).c_str());
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs a TRIM job of the drive to its end (by either method) in this process.
void runJob(const char* drive, bool dataSetManagement)
{
    DeviceTrimmer job(drive);
    usePhaseWorker(job, dataSetManagement, Phase::sized, {}, false);
    job.start();
    while (job.isRunning()) {
        job.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The MFT record number the only work-file record left names for its file (0: none).
u64 recordedInode()
{
    for (const std::string& name : recordsLeft()) {
        std::ifstream in(Platform::workFileRecordFolder() + "/" + name);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("inode ", 0) == 0)
                return std::stoull(line.substr(6));
    }
    return 0;
}

// Damages the MFT record number of the unmounted NTFS volume at device as a torn write does: the
// check bytes at the end of its first sector no longer match the record's update sequence
// number, so that it no longer reads.
bool damageFileRecord(const std::string& device, u64 number)
{
    ntfs_volume* vol = ntfs_mount(device.c_str(), NTFS_MNT_RDONLY);
    if (!vol)
        return false;
    const s64 offset = static_cast<s64>(number) * vol->mft_record_size;
    const LCN lcn = ntfs_attr_vcn_to_lcn(vol->mft_na, offset >> vol->cluster_size_bits);
    const s64 at = lcn * vol->cluster_size + (offset & (vol->cluster_size - 1)) + 510;
    ntfs_umount(vol, FALSE);
    if (lcn < 0)
        return false;
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    u8 check[2] = {};
    bool damaged = fd >= 0 && ::pread(fd, check, 2, at) == 2;
    check[0] ^= 0xff;
    check[1] ^= 0xff;
    damaged = damaged && ::pwrite(fd, check, 2, at) == 2 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return damaged;
}

// Works on the unmounted NTFS volume at device through libntfs-3g in this process, once the FUSE
// daemon of a mount undone a moment ago has let the device go (five seconds at most).
bool withVolume(const std::string& device, const std::function<bool(ntfs_volume*)>& work)
{
    ntfs_volume* vol = nullptr;
    for (int i = 0; i < 500 && !vol; ++i) {
        vol = ntfs_mount(device.c_str(), NTFS_MNT_EXCLUSIVE);
        if (!vol)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!vol)
        return false;
    const bool done = work(vol);
    return ntfs_umount(vol, FALSE) == 0 && done;
}

// Gives the file record number a second name, /name in the root (a link to the file, as ln
// makes one), or takes that name away again. The name is taken away by hand, its entry and
// its $FILE_NAME, since libntfs-3g's unlink updates every name's entry, and the file's own
// name has none after a deletion killed that far.
bool secondName(const std::string& device, u64 number, const std::string& name, bool add)
{
    return withVolume(device, [&](ntfs_volume* vol) {
        ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
        ntfs_inode* ni = ntfs_inode_open(vol, static_cast<MFT_REF>(number));
        ntfschar* uname = nullptr;
        const int length = ntfs_mbstoucs(name.c_str(), &uname);
        bool done = root && ni && length > 0;
        if (done && add) {
            done = ntfs_link(ni, root, uname, static_cast<u8>(length)) == 0;
        } else if (done) {
            std::vector<u8> key(sizeof(FILE_NAME_ATTR) + static_cast<size_t>(length) * sizeof(ntfschar), 0);
            auto* fn = reinterpret_cast<FILE_NAME_ATTR*>(key.data());
            fn->parent_directory = MK_LE_MREF(FILE_root, FILE_root);
            fn->file_name_length = static_cast<u8>(length);
            fn->file_name_type = FILE_NAME_POSIX;
            std::memcpy(fn->file_name, uname, static_cast<size_t>(length) * sizeof(ntfschar));
            done = ntfs_index_remove(root, ni, key.data(), static_cast<int>(key.size())) == 0;
            ntfs_attr_search_ctx* ctx = done ? ntfs_attr_get_search_ctx(ni, nullptr) : nullptr;
            bool removed = false;
            while (ctx && !removed && ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0) {
                const auto* named = reinterpret_cast<const FILE_NAME_ATTR*>(
                    reinterpret_cast<const u8*>(ctx->attr) + le16_to_cpu(ctx->attr->value_offset));
                if (named->file_name_length == length &&
                    std::memcmp(named->file_name, uname, static_cast<size_t>(length) * sizeof(ntfschar)) == 0)
                    removed = ntfs_attr_record_rm(ctx) == 0;
            }
            if (ctx)
                ntfs_attr_put_search_ctx(ctx);
            done = done && removed;
            if (done) {
                ni->mrec->link_count = cpu_to_le16(static_cast<u16>(le16_to_cpu(ni->mrec->link_count) - 1));
                ntfs_inode_mark_dirty(ni);
            }
        }
        if (ni)
            done = ntfs_inode_close(ni) == 0 && done;
        if (root)
            done = ntfs_inode_close(root) == 0 && done;
        std::free(uname);
        return done;
    });
}

// Moves the sequence number that the work-file record at path names for its file on by one.
bool recordSequenceMovedOn(const std::string& path)
{
    std::ifstream in(path);
    std::string text, line;
    bool moved = false;
    while (std::getline(in, line)) {
        if (line.rfind("sequence ", 0) == 0) {
            line = "sequence " + std::to_string(std::stoull(line.substr(9)) + 1);
            moved = true;
        }
        text += line + "\n";
    }
    in.close();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return moved;
}

// Sets the link count kept in the file record number.
bool setLinkCount(const std::string& device, u64 number, u16 links)
{
    return withVolume(device, [&](ntfs_volume* vol) {
        ntfs_inode* ni = ntfs_inode_open(vol, static_cast<MFT_REF>(number));
        if (!ni)
            return false;
        ni->mrec->link_count = cpu_to_le16(links);
        ntfs_inode_mark_dirty(ni);
        return ntfs_inode_close(ni) == 0;
    });
}

}  // namespace

// A run killed while it deletes its NTFS work file, by either method: once the file's entry is
// out of the root's index, once a part of its clusters is free, once all are but its record is
// still in use; and a next start's sweep killed likewise while it removes a whole leftover or
// the record a killed deletion left. The start after gives the space back to the byte, removes
// every record, mounts the volume back; the user's files are intact, the volume clean, and the
// next TRIM trims.
TEST_F(TrimMachine, AKillWhileTheNtfsWorkFileIsDeletedLosesNoSpace)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    std::string node = deviceAt(mount);
    ASSERT_FALSE(node.empty());
    prepareData(mount);
    // A first run grows the root's index to hold a work file's entry, as it stays.
    runJob(kNTFSDrive, false);
    ASSERT_TRUE(recordsLeft().empty());
    using Point = Platform::NtfsWorkFile::DeletionPoint;
    struct Case {
        bool dataSetManagement;
        std::optional<DeletionKill> run;    // none: the run is killed once its file is sized
        std::optional<DeletionKill> sweep;  // where the next start's sweep is killed, if it is
    };
    const Case cases[] = {
        {false, DeletionKill{Point::entryRemoved}, std::nullopt},
        {true, DeletionKill{Point::entryRemoved}, std::nullopt},
        {true, DeletionKill{Point::clustersFreed, 0}, std::nullopt},
        {false, DeletionKill{Point::recordLeft}, std::nullopt},
        {false, std::nullopt, DeletionKill{Point::entryRemoved}},
        {true, std::nullopt, DeletionKill{Point::clustersFreed, 1}},
        {true, DeletionKill{Point::entryRemoved}, DeletionKill{Point::clustersFreed, 0}},
        {false, DeletionKill{Point::clustersFreed, 2}, DeletionKill{Point::recordLeft}},
    };
    const char* const names[] = {"entry removed", "clusters freed", "record left"};
    const auto text = [&](const std::optional<DeletionKill>& at) {
        return at ? names[static_cast<int>(at->point)] + (at->step < 0 ? std::string() : " " + std::to_string(at->step))
                  : std::string("sized");
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.dataSetManagement ? "ATA" : "FSCTL") + ", run killed at " +
                                 text(c.run) + (c.sweep ? ", sweep killed at " + text(c.sweep) : std::string());
        ::sync();
        const u64 free = availableBytes(mount);
        if (c.run) {
            ASSERT_TRUE(killedInChildAt(*c.run, [&] { runJob(kNTFSDrive, c.dataSetManagement); })) << what;
        } else {
            ASSERT_TRUE(killRunAt(kNTFSDrive, mount, c.dataSetManagement, Phase::sized)) << what;
        }
        ASSERT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty()) << what << ": the killed run had taken the volume";
        ASSERT_FALSE(recordsLeft().empty()) << what;
        if (c.sweep) {
            ASSERT_TRUE(killedInChildAt(*c.sweep, [] { Platform::removeWorkFileLeftovers(); })) << what;
            ASSERT_FALSE(recordsLeft().empty()) << what;
        }

        TestSupport::CaptureLog sweep;
        EXPECT_EQ(Platform::removeWorkFileLeftovers(), 1) << what << "\n" << logText(sweep);
        // Every kill here came after the file's entry went: its record is found by its number.
        EXPECT_TRUE(sweep.contains("Freed the file record")) << what << "\n" << logText(sweep);
        EXPECT_TRUE(isMounted(mount)) << what;
        EXPECT_TRUE(recordsLeft().empty()) << what;
        EXPECT_TRUE(workFilesIn(mount).empty()) << what << "\n" << run("ls -la " + mount) << logText(sweep);
        EXPECT_EQ(availableBytes(mount), free) << what << ": the killed deletion's space is lost\n" << logText(sweep);
        EXPECT_EQ(readFile(mount + "keep.bin"), m_kept) << what;
    }

    TestSupport::CaptureLog log;
    DeviceTrimmer job(kNTFSDrive);
    usePhaseWorker(job, false, Phase::sized, {}, false);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount)));
    releaseAndCheckNtfs();
}

namespace {

// Mounts the NTFS volume at node on mount (with its trailing slash) as the system does at boot
// after a crash: whatever a killed run left over the folder is gone, and the volume is mounted
// there afresh, before any sweep runs.
bool mountAgainAsAtBoot(const std::string& mount, const std::string& node)
{
    const std::string folder = mount.substr(0, mount.size() - 1);
    while (::umount2(folder.c_str(), 0) == 0) {
    }
    return Platform::storageBackend()->mountVolume(node, folder, false);
}

}  // namespace

// The state folder's disk fills up at one of the writes of the run's records (each in turn: the
// file named, its record number, the mounts taken, the clusters a sizing step takes, the
// deletion begun): a run that does not trim the NTFS volume for it says that the state folder's
// disk is full, naming the record, never that the volume has no file system it knows; the volume
// is mounted where it was, and what is left behind (a work file whose deletion could not be
// recorded) goes with the next sweep.
TEST_F(TrimMachine, AFullStateDiskAtARecordWriteIsSaidAsSuch)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    const std::string folder = Platform::workFileRecordFolder() + "/";
    struct Reset {
        ~Reset() { fullDiskAtRecordWrite() = 0; }
    } reset;
    int refused = 0;
    for (int at = 1; at <= 40; ++at) {
        SCOPED_TRACE("record write " + std::to_string(at));
        recordWritesSeen() = 0;
        fullDiskAtRecordWrite() = at;
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kNTFSDrive);
        usePhaseWorker(job, false, Phase::sized, {}, false);
        ASSERT_EQ(job.start(), resOK);
        runToEnd(job);
        fullDiskAtRecordWrite() = 0;
        if (recordWritesSeen() < at)
            break;  // the run writes fewer records than that
        const VolumeReport report = reportFor(job.volumeReports(), mount);
        if (!wasTrimmed(report)) {
            ++refused;
            EXPECT_EQ(report.cause.rfind("the disk of the state folder is full: the work file's record " + folder, 0),
                      0u)
                << report.cause << "\n" << logText(log);
            EXPECT_NE(report.cause.find(" could not be written (There is not enough space on the disk.)"),
                      std::string::npos)
                << report.cause;
        }
        EXPECT_FALSE(log.contains("recognized file system")) << logText(log);
        EXPECT_TRUE(isMounted(mount));
        Platform::removeWorkFileLeftovers();
        EXPECT_TRUE(recordsLeft().empty()) << testing::PrintToString(recordsLeft());
        EXPECT_TRUE(workFilesIn(mount).empty()) << run("ls -la " + mount);
    }
    EXPECT_GE(refused, 5);
    DeviceTrimmer job(kNTFSDrive);
    usePhaseWorker(job, false, Phase::sized, {}, false);
    ASSERT_EQ(job.start(), resOK);
    runToEnd(job);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount)));
}

// A killed run's record whose volume is not here stays only while the volume may still come
// back. Records as a killed run leaves them (of an ended process, naming a work file whose
// deletion had begun) are put in the state folder, each naming the DATA volume's drive and
// place as a record written now does, with one thing changed: the sweep removes, with a notice,
// those of a volume reformatted since (and tells no space waiting on it), of a partition that
// holds another volume now, and of a partition the drive no longer has; it keeps those whose
// drive is not attached, and an older writer's that names no drive.
TEST_F(TrimMachine, ARecordOfAVolumeGoneOrReplacedGoesAndOneThatMayComeBackStays)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    const std::string node = deviceAt(mount);
    ASSERT_FALSE(node.empty());
    // What a record written now says of the volume.
    std::string written;
    {
        auto record = Platform::WorkFileRecord::begin(node, mount, "NTFS", "trovik.0.bin");
        ASSERT_TRUE(record);
        std::ifstream in(record->path());
        written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto lineOf = [&](const std::string& kind) {
        const size_t at = written.find("\n" + kind + " ");
        return at == std::string::npos ? std::string()
                                       : written.substr(at + 1, written.find('\n', at + 1) - at - 1);
    };
    const std::string volume = lineOf("volume"), identity = lineOf("identity"), partition = lineOf("partition");
    ASSERT_EQ(identity.rfind("identity ntfs ", 0), 0u) << written;
    ASSERT_EQ(partition.rfind("partition ", 0), 0u) << written;
    const std::string drive = partition.substr(10, partition.rfind(' ') - 10);
    const std::string offset = partition.substr(partition.rfind(' ') + 1);
    struct Case {
        const char* what;
        std::string volume, identity, partition;
        bool goes;
    };
    const Case cases[] = {
        {"reformatted since", volume, "identity ntfs 0123456789ABCDEF", partition, true},
        {"another volume at its partition", "volume Volume{gone}", identity, partition, true},
        {"its partition removed", "volume Volume{gone}", identity, "partition " + drive + " 1048576000", true},
        {"its drive not attached", "volume Volume{gone}", identity, "partition SCSI\\134DISK\\134gone " + offset, false},
        {"an older writer's, naming no drive", "volume Volume{gone}", "", "", false},
    };
    const std::string folder = Platform::workFileRecordFolder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder + "/1-0.record";
        std::ofstream(path) << c.volume << "\ndevice " << node << "\nfolder " << mount
                            << "\nfilesystem NTFS\npid 1\nstart 1\nboot gone\n"
                            << (c.identity.empty() ? "" : c.identity + "\n")
                            << (c.partition.empty() ? "" : c.partition + "\n")
                            << "file trovik.0.bin\ninode 70\nborn 1\nsequence 3\ndeleting 104857600\n";
        TestSupport::CaptureLog sweep;
        std::vector<u64> told;
        Platform::SweepNotices notices;
        notices.spaceWaiting = [&](const std::string&, const std::string&, u64 bytes) { told.push_back(bytes); };
        Platform::removeWorkFileLeftovers(std::string(), nullptr, notices);
        EXPECT_EQ(std::filesystem::exists(path), !c.goes) << logText(sweep);
        EXPECT_EQ(sweep.contains("1-0.record of the ended process 1 for " + node + " is removed"), c.goes)
            << logText(sweep);
        EXPECT_TRUE(told.empty()) << told.front() << "\n" << logText(sweep);
        EXPECT_TRUE(isMounted(mount));
        std::filesystem::remove(path);
    }
}

// A run killed while it deletes its NTFS work file (once the entry went, while its clusters are
// freed, once all are but its record is still in use, whether or not its record could say so
// before the kill), and the volume then mounted again before the next start's sweep, as the
// system mounts it at boot. The sweep keeps the record, mounts nothing, and tells how much space
// waits, as the file's record on the disk holds it: what is missing (within a MiB of the
// volume's own bookkeeping) while any cluster is still held, and nothing once all are free (the
// file record left holds no space). The next
// TRIM, which takes the volume, gives the space back to the byte; the sweep after it removes the
// record. The user's file is intact.
TEST_F(TrimMachine, AKilledDeletionOnAVolumeMountedAgainIsFinishedAtTheNextTake)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    std::string node = deviceAt(mount);
    ASSERT_FALSE(node.empty());
    prepareData(mount);
    // A first run grows the root's index to hold a work file's entry, as it stays.
    runJob(kNTFSDrive, false);
    ASSERT_TRUE(recordsLeft().empty());
    using Deletion = Platform::NtfsWorkFile::DeletionPoint;
    struct Case {
        const char* what;
        bool dataSetManagement;
        DeletionKill deletion;
        bool freedUnsaid;  // the record's write that says every cluster is free fails
    };
    const Case cases[] = {
        {"entry removed", false, DeletionKill{Deletion::entryRemoved}, false},
        {"first clusters freed", true, DeletionKill{Deletion::clustersFreed, 0}, false},
        {"record left", false, DeletionKill{Deletion::recordLeft}, false},
        {"record left, its clusters' freeing unsaid", false, DeletionKill{Deletion::recordLeft}, true},
    };
    struct Reset {
        ~Reset() { failClustersFreedWrite() = false; }
    } reset;
    for (const Case& c : cases) {
        ::sync();
        const u64 free = availableBytes(mount);
        failClustersFreedWrite() = c.freedUnsaid;
        ASSERT_TRUE(killedInChildAt(c.deletion, [&] { runJob(kNTFSDrive, c.dataSetManagement); })) << c.what;
        failClustersFreedWrite() = false;
        ASSERT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty()) << c.what << ": the killed run had taken the volume";
        ASSERT_EQ(recordsLeft().size(), 1u) << c.what;
        ASSERT_TRUE(mountAgainAsAtBoot(mount, node)) << c.what;

        {
            TestSupport::CaptureLog sweep;
            std::vector<std::pair<std::string, u64>> told;
            Platform::SweepNotices notices;
            notices.spaceWaiting = [&](const std::string& device, const std::string& folder, u64 bytes) {
                EXPECT_EQ(device, node) << c.what;
                EXPECT_EQ(folder + "/", mount) << c.what;
                told.emplace_back(device, bytes);
            };
            Platform::removeWorkFileLeftovers(std::string(), nullptr, notices);
            EXPECT_EQ(recordsLeft().size(), 1u) << c.what << ": the record went with its space\n" << logText(sweep);
            const u64 missing = free - std::min(free, availableBytes(mount));
            if (c.deletion.point == Deletion::recordLeft) {
                EXPECT_TRUE(told.empty()) << c.what << ": " << told.front().second << " bytes told, " << missing
                                          << " missing\n" << logText(sweep);
            } else {
                ASSERT_EQ(told.size(), 1u) << c.what << "\n" << logText(sweep);
                EXPECT_GE(told[0].second, missing) << c.what << ": more is missing than told";
                EXPECT_LE(told[0].second, missing + (1ull << 20)) << c.what << ": more is told than is missing";
            }
            EXPECT_TRUE(workFilesIn(mount).empty()) << c.what << "\n" << run("ls -la " + mount);
            EXPECT_EQ(readFile(mount + "keep.bin"), m_kept) << c.what;
        }
        // Once every cluster is free, only the file record stays in use.
        if (c.deletion.point != Deletion::recordLeft) {
            EXPECT_LT(availableBytes(mount), free) << c.what << ": the kill left nothing to finish";
        }

        TestSupport::CaptureLog take;
        runJob(kNTFSDrive, false);
        EXPECT_TRUE(take.contains("Finished what the ended process")) << c.what << "\n" << logText(take);
        EXPECT_TRUE(isMounted(mount)) << c.what;
        EXPECT_EQ(availableBytes(mount), free) << c.what << ": the killed run's space is lost\n" << logText(take);
        Platform::removeWorkFileLeftovers();
        EXPECT_TRUE(recordsLeft().empty()) << c.what << testing::PrintToString(recordsLeft());
        EXPECT_TRUE(workFilesIn(mount).empty()) << c.what << "\n" << run("ls -la " + mount);
        EXPECT_EQ(readFile(mount + "keep.bin"), m_kept) << c.what;
    }
    releaseAndCheckNtfs();
}

// A killed deletion's record on a volume mounted again before the sweep, once the next TRIM has
// given the space back: it names only where the volume was taken from, and nothing waits there
// any more, whether that folder went with the attachment that made it (the next start's
// attachment mounted the volume at its own folder) or was made anew with the volume mounted on
// it (as a boot makes a mount folder in a memory file system). The next sweep removes it and
// says nothing of a folder the volume did not leave; a sweep after that finds no record.
TEST_F(TrimMachine, AKilledRunsRecordGoesOnceNothingWaitsInIt)
{
    attach(ntfsMachine(""));
    std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    std::string node = deviceAt(mount);
    ASSERT_FALSE(node.empty());
    prepareData(mount);
    // A first run grows the root's index to hold a work file's entry, as it stays.
    runJob(kNTFSDrive, false);
    ASSERT_TRUE(recordsLeft().empty());
    // The program ends and starts again: its attachment ends, and the next one mounts the volume
    // at a folder of its own; the ended attachment's folders go.
    const auto restart = [&] {
        m_manager.reset();
        m_machine->release();
        m_manager.reset(Devices::Win32::createDeviceManager());
        ASSERT_EQ(m_manager->refresh(), resOK);
        mount = mountOf(kNTFSDrive, "DATA");
        ASSERT_FALSE(mount.empty());
        // The drive may be on another loop device now, and its old one another test's.
        node = deviceAt(mount);
        ASSERT_FALSE(node.empty());
    };
    for (const bool nextStart : {true, false}) {
        const std::string what = nextStart ? "mounted by the next start" : "mounted on a folder made anew";
        ::sync();
        const u64 free = availableBytes(mount);
        const std::string left = mount.substr(0, mount.size() - 1);
        ASSERT_TRUE(killedInChildAt(DeletionKill{Platform::NtfsWorkFile::DeletionPoint::entryRemoved},
                                    [] { runJob(kNTFSDrive, false); }))
            << what;
        ASSERT_EQ(recordsLeft().size(), 1u) << what;
        if (nextStart) {
            ASSERT_NO_FATAL_FAILURE(restart());
            ASSERT_NE(mount, left + "/") << what;
        } else {
            // The new folder is made before the old one goes, so that it cannot get its inode.
            ASSERT_TRUE(Platform::VolumeLock::removeLeftPlaceholder(left)) << what;
            ASSERT_EQ(::rename(left.c_str(), (left + ".old").c_str()), 0) << what;
            ASSERT_EQ(::mkdir(left.c_str(), 0755), 0) << what;
            ASSERT_EQ(::rmdir((left + ".old").c_str()), 0) << what;
            ASSERT_TRUE(Platform::storageBackend()->mountVolume(node, left, false)) << what;
        }
        {
            TestSupport::CaptureLog sweep;
            std::vector<u64> told;
            Platform::SweepNotices notices;
            notices.spaceWaiting = [&](const std::string&, const std::string&, u64 bytes) { told.push_back(bytes); };
            Platform::removeWorkFileLeftovers(std::string(), nullptr, notices);
            EXPECT_EQ(recordsLeft().size(), 1u) << what << ": the record went with its space\n" << logText(sweep);
            EXPECT_EQ(told.size(), 1u) << what << "\n" << logText(sweep);
        }
        runJob(kNTFSDrive, false);
        EXPECT_EQ(availableBytes(mount), free) << what << ": the killed run's space is lost";
        ASSERT_EQ(recordsLeft().size(), 1u) << what << ": the mounts to give back stay for the sweep";
        if (nextStart) {
            ASSERT_NO_FATAL_FAILURE(restart());
            ASSERT_FALSE(std::filesystem::exists(left)) << what << ": the ended attachment's folder stays";
        }
        {
            TestSupport::CaptureLog sweep;
            Platform::removeWorkFileLeftovers();
            EXPECT_TRUE(recordsLeft().empty()) << what << ": a record in which nothing waits stays\n" << logText(sweep);
            EXPECT_FALSE(sweep.contains("Not mounting")) << what << "\n" << logText(sweep);
        }
        {
            TestSupport::CaptureLog sweep;
            Platform::removeWorkFileLeftovers();
            EXPECT_FALSE(sweep.contains("ended process")) << what << "\n" << logText(sweep);
        }
        EXPECT_TRUE(isMounted(mount)) << what;
        EXPECT_TRUE(workFilesIn(mount).empty()) << what << "\n" << run("ls -la " + mount);
        EXPECT_EQ(readFile(mount + "keep.bin"), m_kept) << what;
    }
    releaseAndCheckNtfs();
}

namespace {

// Cuts the free space of the NTFS volume mounted at mount (from device) into pieces of
// pieceClusters, as a long-used volume's is (NtfsRawWriter::cutFreeSpace): the volume is
// unmounted, cut in this process and mounted back. The number of pieces (0 on failure).
u64 cutFreeSpaceOf(const std::string& mount, const std::string& device, s64 pieceClusters)
{
    if (::umount2(mount.c_str(), 0) != 0)
        return 0;
    // The FUSE daemon of the mount may hold the device a moment longer.
    bool free = false;
    for (int i = 0; i < 1000 && !free; ++i) {
        const int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        free = fd >= 0;
        if (free)
            ::close(fd);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    u64 pieces = 0;
    if (free) {
        TestSupport::NtfsRawWriter w(device);
        pieces = w.ok() ? w.cutFreeSpace(pieceClusters) : 0;
    }
    const std::string folder = mount.substr(0, mount.size() - 1);
    return Platform::storageBackend()->mountVolume(device, folder, false) ? pieces : 0;
}

// Makes the NTFS volume mounted at mount (from device) anew, labelled DATA, with clusters of
// clusterSize bytes: unmounted, formatted and mounted back. False on failure.
bool formatNtfsAnew(const std::string& mount, const std::string& device, unsigned clusterSize)
{
    const std::string folder = mount.substr(0, mount.size() - 1);
    if (::umount2(folder.c_str(), 0) != 0)
        return false;
    // The FUSE daemon of the mount may hold the device a moment longer.
    int status = -1;
    for (int i = 0; i < 100 && status != 0; ++i) {
        run("mkntfs -q -F -Q -L DATA -c " + std::to_string(clusterSize) + " '" + device + "'", &status);
        if (status != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Platform::storageBackend()->mountVolume(device, folder, false) && status == 0;
}

// Writes one extension record of the file record number free on the unmounted NTFS volume at
// device, as ntfs_mft_record_free does first (not in use, its sequence number moved on), and
// leaves its bit in $MFT's bitmap set: what a deletion killed between the two writes that free
// the record leaves. False when the file has no extension record in use.
bool extensionRecordWrittenFree(const std::string& device, u64 number)
{
    return withVolume(device, [&](ntfs_volume* vol) {
        std::vector<u8> record(vol->mft_record_size);
        auto* m = reinterpret_cast<MFT_RECORD*>(record.data());
        const s64 records = vol->mft_na->initialized_size / vol->mft_record_size;
        for (s64 n = FILE_first_user; n < records; ++n) {
            if (ntfs_mft_record_read(vol, static_cast<MFT_REF>(n), m) != 0 || !(m->flags & MFT_RECORD_IN_USE) ||
                MREF_LE(m->base_mft_record) != number)
                continue;
            m->flags = static_cast<MFT_RECORD_FLAGS>(m->flags & ~MFT_RECORD_IN_USE);
            m->sequence_number = cpu_to_le16(static_cast<u16>(le16_to_cpu(m->sequence_number) + 1));
            return ntfs_mft_record_write(vol, static_cast<MFT_REF>(n), m) == 0;
        }
        return false;
    });
}

// The MFT records of the NTFS volume at device (read only) that $MFT's bitmap marks in use though
// they are written free, each followed by a space; "unreadable" when the volume cannot be read.
std::string freedRecordsStillMarked(const std::string& device)
{
    ntfs_volume* vol = ntfs_mount(device.c_str(), NTFS_MNT_RDONLY);
    if (!vol)
        return "unreadable";
    std::string found;
    std::vector<u8> record(vol->mft_record_size);
    auto* m = reinterpret_cast<MFT_RECORD*>(record.data());
    const s64 records = vol->mft_na->initialized_size / vol->mft_record_size;
    for (s64 n = 0; n < records; ++n) {
        u8 bits = 0;
        if (ntfs_attr_pread(vol->mftbmp_na, n / 8, 1, &bits) != 1 ||
            ntfs_attr_pread(vol->mft_na, n * vol->mft_record_size, vol->mft_record_size, m) != vol->mft_record_size) {
            found = "unreadable";
            break;
        }
        if ((bits >> (n % 8)) & 1 && !(ntfs_is_file_record(m->magic) && (m->flags & MFT_RECORD_IN_USE)))
            found += std::to_string(n) + " ";
    }
    ntfs_umount(vol, FALSE);
    return found;
}

}  // namespace

// An NTFS volume whose free space is in thousands of pieces of 64 KiB, each after a cluster in
// use (a long-used volume's): libntfs-3g takes one piece of every 32,768 clusters in a call, so a
// sizing step of 64 MiB cannot fit. The run trims all that lies past the 512 MiB kept free, in
// smaller steps whose runs go on in extension records, and gives the space back to the byte; a
// run killed while it sizes (deep into its steps) or while it frees the file (after its entry
// went: its name is then read from an extension record; or while it frees an extension record,
// written free with its slot still marked in use) is swept back to the byte, and no slot of $MFT
// stays taken by a record written free. With the volume mounted again before the sweep, the sweep
// tells at least what is missing (the attribute list's clusters with the data's) and the next
// TRIM gives it back. The user's file stays intact and the volume clean.
TEST_F(TrimMachine, AnNtfsVolumeWhoseFreeSpaceIsInSmallPiecesIsTrimmed)
{
    // About 40 MiB lie past the space kept free: some 600 pieces for the work file.
    attach(ntfsAndExt4Machine("", "sda", "700M", "TRIMCUT1", "600M"));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    const std::string node = deviceAt(mount);
    ASSERT_FALSE(node.empty());
    m_kept = randomBytes(3 << 20, 7);
    writeFile(mount + "keep.bin", m_kept);
    const u64 pieces = cutFreeSpaceOf(mount, node, 16);
    ASSERT_GT(pieces, 8000u);
    ASSERT_TRUE(isMounted(mount));
    ::sync();
    const u64 cut = availableBytes(mount);
    ASSERT_GT(cut, DeviceTrimmerThread::kKeepFree + (32ull << 20));
    {
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kNTFSDrive);
        usePhaseWorker(job, false, Phase::sized, {}, false);
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << logText(log);
        const VolumeReport report = reportFor(job.volumeReports(), mount);
        ASSERT_TRUE(wasTrimmed(report)) << logText(log);
        // All that lies past the space kept free, less what the file's records take.
        EXPECT_GE(report.bytes + (1ull << 20), cut - DeviceTrimmerThread::kKeepFree) << logText(log);
        EXPECT_LE(report.bytes, cut - DeviceTrimmerThread::kKeepFree);
        EXPECT_TRUE(log.contains("allocated in")) << logText(log);
        EXPECT_TRUE(workFilesIn(mount).empty()) << run("ls -la " + mount);
        EXPECT_TRUE(recordsLeft().empty());
    }
    // The MFT keeps the records the file's runs took (it never shrinks); all else comes back.
    ::sync();
    const u64 free = availableBytes(mount);
    EXPECT_LE(free, cut);
    EXPECT_LE(cut - free, 64u << 10);

    using Sizing = Platform::NtfsWorkFile::SizingPoint;
    using Deletion = Platform::NtfsWorkFile::DeletionPoint;
    struct Case {
        const char* what;
        std::optional<SizingKill> sizing;      // where the run is killed while it sizes
        std::optional<DeletionKill> deletion;  // or while it deletes its file
        // The deletion was killed between the two writes that free an extension record: the
        // record written free, its bit in $MFT's bitmap still set. The first in the MFT is taken,
        // which here carries the file's name: the runs filled the file's own record.
        bool extensionWrittenFree;
        // The volume is mounted again before the sweep, as at boot: the sweep tells what waits
        // (the attribute list's clusters too) and the next TRIM's take of the volume finishes.
        bool mountedAgain = false;
    };
    const Case cases[] = {
        {"killed while a late step's clusters are taken", SizingKill{Sizing::clustersTaken, 60}, std::nullopt, false},
        {"killed once the entry went", std::nullopt, DeletionKill{Deletion::entryRemoved}, false},
        {"killed while the clusters are freed", std::nullopt, DeletionKill{Deletion::clustersFreed, 1}, false},
        {"killed while an extension record is freed", std::nullopt, DeletionKill{Deletion::recordLeft}, true},
        {"killed once the entry went, mounted again", std::nullopt, DeletionKill{Deletion::entryRemoved}, false, true},
    };
    for (const Case& c : cases) {
        if (c.sizing) {
            ASSERT_TRUE(killSizingAt(kNTFSDrive, false, *c.sizing)) << c.what;
        } else {
            ASSERT_TRUE(killedInChildAt(*c.deletion, [] { runJob(kNTFSDrive, false); })) << c.what;
        }
        ASSERT_FALSE(recordsLeft().empty()) << c.what;
        if (c.extensionWrittenFree) {
            ASSERT_TRUE(extensionRecordWrittenFree(node, recordedInode())) << c.what;
        }
        TestSupport::CaptureLog sweep;
        if (c.mountedAgain) {
            ASSERT_TRUE(mountAgainAsAtBoot(mount, node)) << c.what;
            std::vector<u64> told;
            Platform::SweepNotices notices;
            notices.spaceWaiting = [&](const std::string&, const std::string&, u64 bytes) { told.push_back(bytes); };
            Platform::removeWorkFileLeftovers(std::string(), nullptr, notices);
            EXPECT_EQ(recordsLeft().size(), 1u) << c.what << ": the record went with its space\n" << logText(sweep);
            ASSERT_EQ(told.size(), 1u) << c.what << "\n" << logText(sweep);
            EXPECT_GE(told[0] + availableBytes(mount), free) << c.what << ": more is missing than told";
            runJob(kNTFSDrive, false);
            EXPECT_TRUE(sweep.contains("Finished what the ended process")) << c.what << "\n" << logText(sweep);
            Platform::removeWorkFileLeftovers();
        } else {
            EXPECT_EQ(Platform::removeWorkFileLeftovers(), 1) << c.what << "\n" << logText(sweep);
        }
        if (c.deletion && !c.mountedAgain) {
            EXPECT_TRUE(sweep.contains("Freed the file record")) << c.what << "\n" << logText(sweep);
        }
        EXPECT_TRUE(isMounted(mount)) << c.what;
        EXPECT_TRUE(recordsLeft().empty()) << c.what;
        EXPECT_TRUE(workFilesIn(mount).empty()) << c.what << "\n" << run("ls -la " + mount);
        EXPECT_EQ(availableBytes(mount), free) << c.what << ": space is lost\n" << logText(sweep);
        EXPECT_EQ(readFile(mount + "keep.bin"), m_kept) << c.what;
    }
    releaseAndCheckNtfs();
    // ntfsfix does not look at $MFT's bitmap.
    PartitionLoop partition(image("sda.img"));
    ASSERT_FALSE(partition.path().empty());
    EXPECT_EQ(freedRecordsStillMarked(partition.path()), "") << "MFT slots stay taken by records written free";
}

// Free space in small pieces, each after a cluster in use: pieces of 16 KiB on clusters of 4 KiB
// (as the volume is made), and of 8 KiB on clusters of 512 bytes, whose bitmap is eight times as
// large. Every sizing step takes a few pieces only, thousands of steps in all. The run still
// writes next to nothing to the drive (at most 16 MiB: a flush of the file's records and the
// volume's bitmap after each step wrote about 28 MiB at 4 KiB, and flushes as often at 512 bytes
// about 30 MiB), and the space comes back to the byte but for the records the file's runs took
// in the MFT (which never shrinks).
TEST_F(TrimMachine, FreeSpaceInSmallPiecesIsTrimmedWithinTheWriteBound)
{
    // A fifth of the free space goes in the cut at 4 KiB: about 85 MiB lie past the space kept
    // free; at 512 bytes a seventeenth, about 190 MiB.
    attach(ntfsAndExt4Machine("", "sda", "800M", "TRIMCUT16K", "750M"));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    const std::string node = deviceAt(mount);
    ASSERT_FALSE(node.empty());
    struct Row {
        const char* clusters;
        unsigned clusterSize;  // 0: as the volume was made (4 KiB)
        s64 pieceClusters;
        u64 leastPieces;
        u64 mftGrowth;  // what the records of the file's runs may take in the MFT
    };
    const Row rows[] = {
        {"4 KiB clusters", 0, 4, 30000, 64u << 10},
        {"512-byte clusters", 512, 16, 60000, 192u << 10},
    };
    for (const Row& r : rows) {
        if (r.clusterSize != 0) {
            ASSERT_TRUE(formatNtfsAnew(mount, node, r.clusterSize)) << r.clusters;
        }
        ASSERT_GT(cutFreeSpaceOf(mount, node, r.pieceClusters), r.leastPieces) << r.clusters;
        ::sync();
        const u64 cut = availableBytes(mount);
        ASSERT_GT(cut, DeviceTrimmerThread::kKeepFree + (64ull << 20)) << r.clusters;
        const u64 before = TestSupport::loopBytesWritten("/dev/veldrin/sda");
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kNTFSDrive);
        usePhaseWorker(job, false, Phase::sized, {}, false);
        ASSERT_EQ(job.start(), resOK) << r.clusters;
        // Sizing 512-byte clusters in small pieces under the sanitizers took over three minutes
        // on two busy cores.
        EXPECT_EQ(runToEnd(job, std::chrono::minutes(8)), resOK) << r.clusters << "\n" << logText(log);
        ::sync();
        const u64 written = TestSupport::loopBytesWritten("/dev/veldrin/sda") - before;
        const VolumeReport report = reportFor(job.volumeReports(), mount);
        ASSERT_TRUE(wasTrimmed(report)) << r.clusters << "\n" << logText(log);
        EXPECT_GE(report.bytes + (1ull << 20), cut - DeviceTrimmerThread::kKeepFree) << r.clusters << "\n" << logText(log);
        EXPECT_LE(written, 16ull << 20) << r.clusters << ": written while " << report.bytes << " bytes were trimmed";
        EXPECT_TRUE(recordsLeft().empty()) << r.clusters;
        EXPECT_TRUE(workFilesIn(mount).empty()) << r.clusters << "\n" << run("ls -la " + mount);
        EXPECT_LE(cut - availableBytes(mount), r.mftGrowth) << r.clusters;
    }
    releaseAndCheckNtfs();
}

// The record a deletion killed after the entry went leaves is freed only where it and every
// other file record read whole, where it has its one name in the root and one link, and where
// its sequence number is the one the run recorded: with
// its record damaged, or another record damaged (one that might hold the same clusters), the
// sweep frees nothing and says to check the file system; with a second name (a link made to it)
// or a link count of 2 it frees nothing and says that another name may reach it. Either way it
// mounts the volume back with the user's files intact. Once mended, the same record of the run
// frees the space to the byte.
TEST_F(TrimMachine, AKilledDeletionsRecordFreesNothingWhereAFileRecordIsDamaged)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    const std::string node = deviceAt(mount);
    ASSERT_FALSE(node.empty());
    prepareData(mount);
    writeFile(mount + "other.bin", randomBytes(1 << 20, 3));
    struct stat other {};
    ASSERT_EQ(::stat((mount + "other.bin").c_str(), &other), 0);
    ::sync();
    const u64 free = availableBytes(mount);
    using Point = Platform::NtfsWorkFile::DeletionPoint;
    ASSERT_TRUE(killedInChildAt(DeletionKill{Point::entryRemoved}, [] { runJob(kNTFSDrive, false); }));
    ASSERT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty());
    const u64 inode = recordedInode();
    ASSERT_NE(inode, 0u);
    ASSERT_EQ(recordsLeft().size(), 1u);
    const std::string recordPath = Platform::workFileRecordFolder() + "/" + recordsLeft().front();
    std::string record;
    {
        std::ifstream in(recordPath, std::ios::binary);
        record.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Damaging a record twice mends it; a name or link added is taken away again.
    struct Case {
        const char* what;
        std::function<bool()> spoil;  // null: nothing is spoilt
        std::function<bool()> mend;
        const char* said;  // what the sweep logs as it frees nothing; null: it frees the record
    };
    const char* const check = "Check the file system";
    const char* const leftAlone = "another name may reach it, so it is left alone";
    const Case cases[] = {
        {"its own record damaged", [&] { return damageFileRecord(node, inode); },
         [&] { return damageFileRecord(node, inode); }, check},
        {"another record damaged", [&] { return damageFileRecord(node, static_cast<u64>(other.st_ino)); },
         [&] { return damageFileRecord(node, static_cast<u64>(other.st_ino)); }, check},
        {"a second name in the root", [&] { return secondName(node, inode, "second.bin", true); },
         [&] { return secondName(node, inode, "second.bin", false); }, leftAlone},
        {"a link count of 2", [&] { return setLinkCount(node, inode, 2); }, [&] { return setLinkCount(node, inode, 1); },
         leftAlone},
        // The file record used again since (by the run's record, another sequence number).
        {"another sequence number", [&] { return recordSequenceMovedOn(recordPath); }, [] { return true; },
         "is another file's now"},
        {"nothing damaged", nullptr, nullptr, nullptr},
    };
    std::function<bool()> mend;
    for (const Case& c : cases) {
        if (Platform::VolumeLock::mountPointsOf(node).size() != 0) {
            ASSERT_EQ(TestSupport::unmountWhenNotBusy(mount), 0) << c.what;
            std::ofstream(recordPath, std::ios::binary) << record;
        }
        if (mend) {
            ASSERT_TRUE(mend()) << c.what;
        }
        if (c.spoil) {
            ASSERT_TRUE(c.spoil()) << c.what;
        }
        mend = c.mend;

        TestSupport::CaptureLog sweep;
        Platform::removeWorkFileLeftovers();
        EXPECT_TRUE(recordsLeft().empty()) << c.what;
        ASSERT_TRUE(isMounted(mount)) << c.what << "\n" << logText(sweep);
        EXPECT_EQ(readFile(mount + "keep.bin"), m_kept) << c.what;
        if (c.said) {
            EXPECT_TRUE(sweep.contains(c.said)) << c.what << "\n" << logText(sweep);
            EXPECT_FALSE(sweep.contains("Freed the file record")) << c.what << "\n" << logText(sweep);
            EXPECT_LT(availableBytes(mount) + (100ull << 20), free) << c.what << ": clusters were freed";
        } else {
            EXPECT_TRUE(sweep.contains("Freed the file record")) << c.what << "\n" << logText(sweep);
            EXPECT_EQ(availableBytes(mount), free) << c.what;
        }
    }
    // The second name was taken away again with its file's record in use.
    EXPECT_FALSE(std::filesystem::exists(mount + "second.bin"));
}

// A run killed while it sizes its NTFS work file leaves the file under its name; a link made to
// it since gives its file record a second name. The next start's sweep deletes neither name
// nor frees the record (the link would name nothing): it says why, drops the run's record and
// mounts the volume back, the file under both names; the volume stays clean.
TEST_F(TrimMachine, TheSweepLeavesAKilledSizingsFileWithASecondNameAlone)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    const std::string node = deviceAt(mount);
    ASSERT_FALSE(node.empty());
    prepareData(mount);
    using Point = Platform::NtfsWorkFile::SizingPoint;
    ASSERT_TRUE(killSizingAt(kNTFSDrive, false, SizingKill{Point::step, 1}));
    ASSERT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty()) << "the killed run had taken the volume";
    const u64 inode = recordedInode();
    ASSERT_NE(inode, 0u);
    ASSERT_TRUE(secondName(node, inode, "second.bin", true));

    TestSupport::CaptureLog sweep;
    Platform::removeWorkFileLeftovers();
    EXPECT_TRUE(sweep.contains("another name may reach it, so it is left alone")) << logText(sweep);
    EXPECT_FALSE(sweep.contains("Removed /trovik.")) << logText(sweep);
    EXPECT_TRUE(recordsLeft().empty());
    ASSERT_TRUE(isMounted(mount)) << logText(sweep);
    const std::vector<std::string> left = workFilesIn(mount);
    ASSERT_EQ(left.size(), 1u) << run("ls -la " + mount);
    struct stat work {}, second {};
    ASSERT_EQ(::stat((mount + left[0]).c_str(), &work), 0);
    ASSERT_EQ(::stat((mount + "second.bin").c_str(), &second), 0);
    EXPECT_EQ(work.st_ino, second.st_ino);
    EXPECT_EQ(work.st_nlink, 2u);
    EXPECT_EQ(readFile(mount + "keep.bin"), m_kept);
    releaseAndCheckNtfs();
}

// A volume that was mounted again before the next start (a boot that mounts it after a power
// cut) has its left-over work file removed through the mount: the empty file of a run killed
// before it recorded the file's number is known by its birth. The clusters a step had marked
// that no file holds cannot be looked for through the mount: the sweep keeps the record and tells
// how much space waits (at least what is missing), and the next TRIM, which takes the volume,
// gives them back to the byte.
TEST_F(TrimMachine, TheLeftoverOfAKilledSizingOnAVolumeMountedAgainIsRemovedThroughTheMount)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    const std::string node = deviceAt(mount);
    ASSERT_FALSE(node.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    using Point = Platform::NtfsWorkFile::SizingPoint;
    for (const SizingKill at : {SizingKill{Point::synced}, SizingKill{Point::clustersTaken, 1}}) {
        const std::string what = at.point == Point::synced ? "synced" : "clusters taken";
        ::sync();
        const u64 free = availableBytes(mount);
        ASSERT_TRUE(killSizingAt(kNTFSDrive, false, at)) << what;
        ASSERT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty()) << what;
        ASSERT_TRUE(Platform::VolumeLock::removeLeftPlaceholder(folder)) << what;
        ASSERT_TRUE(Platform::storageBackend()->mountVolume(node, folder, false)) << what;
        ASSERT_FALSE(workFilesIn(mount).empty()) << what;

        TestSupport::CaptureLog sweep;
        std::vector<u64> told;
        Platform::SweepNotices notices;
        notices.spaceWaiting = [&](const std::string&, const std::string&, u64 bytes) { told.push_back(bytes); };
        EXPECT_EQ(Platform::removeWorkFileLeftovers(std::string(), nullptr, notices), 1) << what << "\n" << logText(sweep);
        EXPECT_TRUE(workFilesIn(mount).empty()) << what << "\n" << run("ls -la " + mount) << logText(sweep);
        if (at.point == Point::synced) {
            EXPECT_TRUE(recordsLeft().empty()) << what;
            EXPECT_TRUE(told.empty()) << what << "\n" << logText(sweep);
            EXPECT_GE(availableBytes(mount) + (1ull << 20), free) << what;
        } else {
            EXPECT_EQ(recordsLeft().size(), 1u) << what << ": the record went with its clusters";
            ASSERT_EQ(told.size(), 1u) << what << "\n" << logText(sweep);
            EXPECT_LT(availableBytes(mount), free) << what;
            EXPECT_GE(told[0] + availableBytes(mount), free) << what << ": more is missing than told";
            TestSupport::CaptureLog take;
            runJob(kNTFSDrive, false);
            EXPECT_EQ(availableBytes(mount), free) << what << ": the clusters stay taken\n" << logText(take);
            Platform::removeWorkFileLeftovers();
            EXPECT_TRUE(recordsLeft().empty()) << what;
        }
    }
}

// The sweep frees only recorded clusters that no file holds: a record (damaged, planted, or
// of a run whose file holds them) that names every cluster of a clean volume frees none of
// them. Every cluster in use is found in some file's runs: the user's files, the folders'
// index blocks and the volume's own files; the volume stays clean.
TEST_F(TrimMachine, TheSweepFreesOnlyRecordedClustersThatNoFileHolds)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    const std::string device = deviceAt(mount);
    ASSERT_FALSE(device.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    prepareData(mount);
    for (int i = 0; i < 300; ++i)  // enough names that the root's index leaves its record
        writeFile(mount + "name-" + std::to_string(i) + ".txt", randomBytes(i * 97, i));
    ::sync();
    const u64 free = availableBytes(mount);
    ASSERT_EQ(::umount2(mount.c_str(), 0), 0);
    plantRecord(device, mount, "NTFS", "clusters 0 1000000000\nmount rw " + folder + "\n");
    TestSupport::CaptureLog sweep;
    Platform::removeWorkFileLeftovers();
    EXPECT_FALSE(sweep.contains("Gave back")) << logText(sweep);
    EXPECT_TRUE(recordsLeft().empty());
    ASSERT_TRUE(isMounted(mount));
    EXPECT_EQ(availableBytes(mount), free);
    EXPECT_EQ(readFile(mount + "keep.bin"), m_kept);
    releaseAndCheckNtfs();
}

// An entry whose file record never reached the disk (what a run killed during the sizing of an
// earlier build left) no longer opens: the sweep takes it out of the root's index through
// libntfs-3g, as its record names it, and the next TRIM works. A record whose volume holds such
// an entry under another record number leaves it alone; a TRIM by either method then steps over
// the name that cannot be read and takes the next one.
TEST_F(TrimMachine, TheSweepRemovesAWorkFileEntryWhoseRecordNeverReachedTheDisk)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    const std::string device = deviceAt(mount);
    ASSERT_FALSE(device.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    for (bool ours : {true, false}) {
        ASSERT_EQ(::umount2(mount.c_str(), 0), 0);
        // The clusters of an entry no record names stay in use: the second one takes few.
        const u64 number = brokenEntry(device, "trovik.0.bin", ours ? 128ll << 20 : 8ll << 20);
        ASSERT_NE(number, 0u);
        ASSERT_TRUE(Platform::storageBackend()->mountVolume(device, folder, false));
        struct stat st {};
        ASSERT_NE(::stat((mount + "trovik.0.bin").c_str(), &st), 0) << "the entry opens";
        ASSERT_EQ(::umount2(mount.c_str(), 0), 0);
        plantRecord(device, mount, "NTFS",
                    "file trovik.0.bin\ninode " + std::to_string(ours ? number : number + 1) + "\nmount rw " + folder + "\n");
        TestSupport::CaptureLog sweep;
        Platform::removeWorkFileLeftovers();
        EXPECT_TRUE(isMounted(mount)) << ours;
        EXPECT_TRUE(recordsLeft().empty()) << ours;
        EXPECT_EQ(workFilesIn(mount), ours ? std::vector<std::string>{} : std::vector<std::string>{"trovik.0.bin"})
            << logText(sweep) << run("ls -la " + mount);
        for (bool dataSetManagement : {false, true}) {
            TestSupport::CaptureLog log;
            DeviceTrimmer job(kNTFSDrive);
            usePhaseWorker(job, dataSetManagement, Phase::sized, {}, false);
            ASSERT_EQ(job.start(), resOK);
            EXPECT_EQ(runToEnd(job), resOK) << ours << dataSetManagement << logText(log);
            EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << ours << dataSetManagement;
        }
    }
}

// A leftover that holds most of the volume's free space is removed by the next run itself before
// it measures the space: the volume is trimmed, and the run's progress moves.
TEST_F(TrimMachine, ARunRemovesALeftoverFirstAndShowsItsProgress)
{
    attach(roomyMachine(""));
    const std::string mount = mountOf(kRoomyDrive, "LINUX");
    ASSERT_FALSE(mount.empty());
    ASSERT_TRUE(killRunAt(kRoomyDrive, mount, false, Phase::sized));
    ASSERT_FALSE(workFilesIn(mount).empty());
    ASSERT_LT(availableBytes(mount), 513ull << 20);

    TestSupport::CaptureLog log;
    DeviceTrimmer job(kRoomyDrive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount)));
    EXPECT_GT(job.progress(), 0.5f);
    EXPECT_TRUE(workFilesIn(mount).empty());
    EXPECT_TRUE(recordsLeft().empty());
}

// A cancel while a volume's work file exists, before or after its ranges are handed on, ends the
// run as cancelled: nothing trimmed before the ranges went, no work file or record left, and the
// volume (taken out of its mounts for an NTFS work file) mounted where it was.
TEST_F(TrimMachine, CancelWhileAWorkFileExistsStopsTheRunAndLeavesNothing)
{
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    struct Case {
        bool dataSetManagement;
        Phase phase;
    };
    const Case cases[] = {{true, Phase::sized}, {false, Phase::sized}, {true, Phase::handedOn}, {false, Phase::handedOn}};
    for (const Case& c : cases) {
        const std::string what = std::string(c.dataSetManagement ? "ATA" : "FSCTL") +
                                 (c.phase == Phase::sized ? " sized" : " handed on");
        const u64 allocated = allocatedBytes(image("sda.img"));
        const size_t trimmedBefore = emulated("/dev/veldrin/sda")->trimmedRanges().size();
        std::atomic<bool> reached{false};
        DeviceTrimmer job(kNTFSDrive);
        usePhaseWorker(job, c.dataSetManagement, c.phase,
                       [&reached](const DeviceTrimmerThread::VolumeEntry&) { reached = true; }, true);
        ASSERT_EQ(job.start(), resOK);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reached && job.isRunning() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(reached) << what;
        EXPECT_EQ(job.cancel(), resOK);
        EXPECT_FALSE(job.isRunning());
        EXPECT_EQ(job.result(), resCancelled) << what;
        EXPECT_EQ(job.state(), tsIdle);
        EXPECT_TRUE(workFilesIn(mount).empty()) << what;
        EXPECT_TRUE(recordsLeft().empty()) << what;
        EXPECT_TRUE(isMounted(mount)) << what;
        if (c.phase == Phase::sized) {
            EXPECT_EQ(emulated("/dev/veldrin/sda")->trimmedRanges().size(), trimmedBefore) << what;
            EXPECT_GE(allocatedBytes(image("sda.img")) + (4ull << 20), allocated) << what;
            EXPECT_EQ(reportFor(job.volumeReports(), mount).outcome, VolumeOutcome::failed) << what;
            EXPECT_EQ(reportFor(job.volumeReports(), mount).result, resCancelled) << what;
        }
    }
}

// A file of the user's that carries a work file's name, empty or not, is never touched, by a
// run or by the sweep of leftovers; the run takes the next name.
TEST_F(TrimMachine, AUsersFileWithAWorkFilesNameIsNeverTouched)
{
    attach(roomyMachine(""));
    for (const char* label : {"DATA", "LINUX"}) {
        for (size_t size : {size_t(0), size_t(4096)}) {
            const std::string mount = mountOf(kRoomyDrive, label);
            ASSERT_FALSE(mount.empty());
            const std::string name = mount + "trovik.0.bin";
            const std::vector<u8> mine = randomBytes(size, 5);
            writeFile(name, mine);
            TestSupport::CaptureLog log;
            DeviceTrimmer job(kRoomyDrive);
            ASSERT_EQ(job.start(), resOK);
            EXPECT_EQ(runToEnd(job), resOK) << label << " " << size << "\n" << logText(log);
            EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << label << " " << size;
            Platform::removeWorkFileLeftovers();
            ASSERT_EQ(::access(name.c_str(), F_OK), 0) << label << " " << size;
            EXPECT_EQ(readFile(name), mine) << label << " " << size;
            EXPECT_EQ(workFilesIn(mount), std::vector<std::string>{"trovik.0.bin"}) << label << " " << size;
            // A run killed after it recorded the name and found it taken leaves a record of
            // that name without a file identity: the sweep leaves the user's file alone.
            std::string device;
            for (const Platform::MountEntry& m : Platform::readMountInfo())
                if (m.folder + "/" == mount)
                    device = m.source;
            ASSERT_FALSE(device.empty()) << mount;
            plantRecord(device, mount, label, "file trovik.0.bin\n");
            EXPECT_EQ(Platform::removeWorkFileLeftovers(), 0) << label << " " << size;
            ASSERT_EQ(::access(name.c_str(), F_OK), 0) << label << " " << size;
            EXPECT_EQ(readFile(name), mine) << label << " " << size;
            ::unlink(name.c_str());
        }
    }
}

// A file of the user's called like the proof of a volume's mapping does not stop a DATA SET
// MANAGEMENT run: the proof takes a work file's name, each volume is trimmed, and the user's
// file is untouched.
TEST_F(TrimMachine, AUsersFileWithTheCheckFilesNameDoesNotStopTheRun)
{
    attach(roomyMachine(""));
    std::vector<u8> mine = randomBytes(4096, 11);
    for (const char* label : {"DATA", "LINUX"})
        writeFile(mountOf(kRoomyDrive, label) + "trovik.bin", mine);
    TestSupport::CaptureLog log;
    DeviceTrimmer job(kRoomyDrive);
    usePhaseWorker(job, true, Phase::sized, {}, false);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    for (const char* label : {"DATA", "LINUX"}) {
        const std::string mount = mountOf(kRoomyDrive, label);
        EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << label;
        EXPECT_EQ(readFile(mount + "trovik.bin"), mine) << label;
        EXPECT_EQ(workFilesIn(mount), std::vector<std::string>{"trovik.bin"}) << label;
    }
    EXPECT_TRUE(recordsLeft().empty());
}

// A record cut anywhere in its last line (a power cut, a full disk) undoes only what its whole
// lines prove: the work file a killed run left stays while its identity is cut (its name, inode
// or birth), and a volume is mounted at no folder a cut mount line names; the whole record
// removes the file, and mounts the volume back where the run's placeholder stands (a planted
// whole line into an empty folder mounts nothing).
TEST_F(TrimMachine, AWorkFileRecordCutInItsLastLineUndoesOnlyWhatItsWholeLinesProve)
{
    attach(roomyMachine(""));
    const std::string linux = mountOf(kRoomyDrive, "LINUX");
    ASSERT_FALSE(linux.empty());
    ASSERT_TRUE(killRunAt(kRoomyDrive, linux, false, Phase::sized));
    std::vector<std::string> records = recordsLeft();
    ASSERT_EQ(records.size(), 1u);
    const std::string recordPath = Platform::workFileRecordFolder() + "/" + records[0];
    const std::string whole = run("cat " + recordPath);
    ASSERT_NE(whole.find("\nborn "), std::string::npos) << whole;
    // Each of the lines that make the file known, as the record's last line.
    for (const char* kind : {"file ", "inode ", "born "}) {
        const size_t at = whole.find(std::string("\n") + kind) + 1;
        const std::string line = whole.substr(at, whole.find('\n', at) - at);
        for (size_t cut = 0; cut <= line.size(); ++cut) {
            std::ofstream(recordPath, std::ios::binary) << whole.substr(0, at) + line.substr(0, cut);
            Platform::removeWorkFileLeftovers();
            ASSERT_EQ(workFilesIn(linux), std::vector<std::string>{"trovik.0.bin"}) << kind << cut;
        }
    }
    std::ofstream(recordPath, std::ios::binary) << whole;
    EXPECT_EQ(Platform::removeWorkFileLeftovers(), 1);
    EXPECT_TRUE(workFilesIn(linux).empty());

    // A mount line cut anywhere past the test's own folder: a cut one names the user's folder
    // (holding a file) or a folder that is not there.
    const std::string data = mountOf(kRoomyDrive, "DATA");
    const std::string device = sourceOf(data);
    ASSERT_FALSE(device.empty());
    TestSupport::TempFolder temp;
    const std::string user = temp.path() + "/user", place = user + "/place";
    ASSERT_EQ(::mkdir(user.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
    writeFile(user + "/mine.txt", {'m', 'i', 'n', 'e'});
    ASSERT_EQ(::umount2(data.c_str(), 0), 0);
    for (size_t cut = temp.path().size() + 1; cut <= place.size(); ++cut) {
        plantRecord(device, place + "/", "NTFS", "mount rw " + place.substr(0, cut));
        Platform::removeWorkFileLeftovers();
        EXPECT_TRUE(recordsLeft().empty()) << cut;
        const bool mounted = isMounted(user) || isMounted(place) || isMounted(place.substr(0, cut));
        if (mounted) {
            ::umount2(place.substr(0, cut).c_str(), 0);
            ::umount2(user.c_str(), 0);
        }
        EXPECT_FALSE(mounted) << place.substr(0, cut);
        EXPECT_EQ(readFile(user + "/mine.txt"), std::vector<u8>({'m', 'i', 'n', 'e'})) << cut;
    }
    // The whole line, planted: the volume was not taken from that empty folder (no placeholder
    // of a run stands there), so nothing is mounted. Where the run's placeholder stands over it,
    // as a run killed while the volume is away leaves it, the volume comes back there. A tmpfs
    // that only bears the placeholders' name, and holds a file, is no placeholder: it stays with
    // its file, nothing is mounted, and the record stays.
    enum class Over { nothing, placeholder, namedTmpfs };
    for (Over over : {Over::nothing, Over::placeholder, Over::namedTmpfs}) {
        const bool placeheld = over == Over::placeholder;
        if (placeheld) {
            ASSERT_EQ(::mount("trovik-placeholder", place.c_str(), "tmpfs", MS_RDONLY, "size=4k,nr_inodes=1,mode=0555"), 0);
        } else if (over == Over::namedTmpfs) {
            ASSERT_EQ(::mount("trovik-placeholder", place.c_str(), "tmpfs", 0, "size=1m"), 0);
            writeFile(place + "/theirs.txt", {'t'});
        }
        plantRecord(device, place + "/", "NTFS", "mount rw " + place + "\n");
        Platform::removeWorkFileLeftovers();
        EXPECT_EQ(sourceOf(place + "/"), placeheld ? device : over == Over::namedTmpfs ? "trovik-placeholder" : std::string());
        if (over == Over::namedTmpfs) {
            EXPECT_EQ(readFile(place + "/theirs.txt"), std::vector<u8>({'t'}));
            EXPECT_EQ(recordsLeft().size(), 1u);
            for (const std::string& r : recordsLeft())
                ::unlink((Platform::workFileRecordFolder() + "/" + r).c_str());
        } else {
            EXPECT_EQ(isMounted(place), placeheld);
        }
        while (Platform::isMountPoint(place))
            ::umount2(place.c_str(), 0);
        EXPECT_TRUE(recordsLeft().empty());
    }
    ASSERT_TRUE(Platform::storageBackend()->mountVolume(device, data.substr(0, data.size() - 1), false));
}

// Records that a user could not have been given by a run (planted, or damaged into another
// meaning) touch nothing of the user's: a mount line of an ext4 record, a mount line into a
// folder of the user's, a user's file named by its real inode under another name than a work
// file's, or under a work file's name with another birth.
TEST_F(TrimMachine, PlantedWorkFileRecordsTouchNothingOfTheUsers)
{
    attach(roomyMachine(""));
    const std::string linux = mountOf(kRoomyDrive, "LINUX"), data = mountOf(kRoomyDrive, "DATA");
    ASSERT_FALSE(linux.empty());
    ASSERT_FALSE(data.empty());
    const std::string ext4 = sourceOf(linux), ntfs = sourceOf(data);
    TestSupport::TempFolder temp;
    const std::string empty = temp.path() + "/empty", full = temp.path() + "/full";
    ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
    const std::vector<u8> mine = randomBytes(4096, 3);
    writeFile(full + "/mine.txt", mine);

    // Mount lines: the ext4 volume is unmounted for the sweep, the NTFS one too.
    struct MountCase {
        const char* what;
        std::string device, fileSystem, folder;
        std::string mounted;  // where the volume goes back afterwards
    };
    const MountCase mounts[] = {
        {"an ext4 record's mount line", ext4, "ext4", empty, linux},
        {"a mount line into a folder of the user's", ntfs, "NTFS", full, data},
    };
    for (const MountCase& c : mounts) {
        ASSERT_EQ(::umount2(c.mounted.c_str(), 0), 0) << c.what;
        plantRecord(c.device, c.folder + "/", c.fileSystem, "mount rw " + c.folder + "\n");
        TestSupport::CaptureLog log;
        Platform::removeWorkFileLeftovers();
        const bool mounted = isMounted(c.folder);
        if (mounted)
            ::umount2(c.folder.c_str(), 0);
        EXPECT_FALSE(mounted) << c.what << "\n" << logText(log);
        EXPECT_TRUE(recordsLeft().empty()) << c.what;
        EXPECT_EQ(readFile(full + "/mine.txt"), mine) << c.what;
        ASSERT_TRUE(Platform::storageBackend()->mountVolume(c.device, c.mounted.substr(0, c.mounted.size() - 1), false))
            << c.what;
    }

    // Files: a user's file in the volume's root, named by its real inode.
    struct FileCase {
        const char* what;
        const char* name;
        bool sameBirth;
    };
    const FileCase files[] = {
        {"another name than a work file's", "keep.bin", true},
        {"a work file's name, another birth", "trovik.5.bin", false},
    };
    for (const std::string& mount : {linux, data}) {
        for (const FileCase& c : files) {
            const std::string path = mount + c.name;
            writeFile(path, mine);
            const int fd = ::open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            struct stat st {};
            ::fstat(fd, &st);
            const u64 born = Platform::workFileBirth(fd);
            ::close(fd);
            ASSERT_NE(born, 0u) << mount << " " << c.what;
            plantRecord(sourceOf(mount), mount, mount == data ? "NTFS" : "ext4",
                        std::string("file ") + c.name + "\ninode " + std::to_string(st.st_ino) + "\nborn " +
                            std::to_string(c.sameBirth ? born : born + 1) + "\n");
            Platform::removeWorkFileLeftovers();
            EXPECT_EQ(readFile(path), mine) << mount << " " << c.what;
            EXPECT_TRUE(recordsLeft().empty()) << mount << " " << c.what;
            ::unlink(path.c_str());
        }
    }
}

// An NTFS volume with a file open for writing is not taken out of its mounts: it is skipped,
// and the cause names the program and the file; the writer's file is untouched.
TEST_F(TrimMachine, AVolumeWithAFileOpenForWritingIsSkippedWithTheCauseNamingIt)
{
    attach(roomyMachine(""));
    const std::string mount = mountOf(kRoomyDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    const std::string busy = mount + "busy.txt";
    const int fd = ::open(busy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "held", 4), 4);
    TestSupport::CaptureLog log;
    DeviceTrimmer job(kRoomyDrive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);  // the ext4 volume is trimmed
    const VolumeReport report = reportFor(job.volumeReports(), mount);
    EXPECT_EQ(report.outcome, VolumeOutcome::inUse);
    EXPECT_NE(report.cause.find(busy), std::string::npos) << report.cause;
    EXPECT_NE(report.cause.find("(" + std::to_string(::getpid()) + ")"), std::string::npos) << report.cause;
    const auto lines = reportLines({report});
    EXPECT_STREQ(lines[0].first, "PanelOptimize.VolumeInUse");
    EXPECT_TRUE(isMounted(mount));
    EXPECT_EQ(::write(fd, "!", 1), 1);
    ::close(fd);
    EXPECT_EQ(readFile(busy), std::vector<u8>({'h', 'e', 'l', 'd', '!'}));
    EXPECT_TRUE(workFilesIn(mount).empty());
}

namespace {

// The ntfs-3g daemons serving the folder (given with its trailing slash): the processes whose
// program is ntfs-3g and whose arguments name it (a name relative to "/", where a daemon works
// once it runs in the background, as a TRIM's give-back names it).
std::vector<std::string> ntfsDaemonsAt(const std::string& mount)
{
    const std::string folder = mount.substr(0, mount.size() - 1);
    std::vector<std::string> found;
    for (const std::string& pid : Platform::processIds()) {
        std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');)
            args.push_back(arg);
        if (!args.empty() && std::filesystem::path(args[0]).filename() == "ntfs-3g" &&
            std::any_of(args.begin() + 1, args.end(), [&folder](const std::string& a) {
                return a == folder || (!a.empty() && a[0] != '/' && "/" + a == folder);
            }))
            found.push_back(pid);
    }
    return found;
}

// Whether the right to look at other processes (CAP_SYS_PTRACE) is in the set ("CapBnd",
// "CapPrm", "CapEff") that the status of the process gives; nullopt when it cannot be read.
std::optional<bool> holdsLookRight(const std::string& pid, const std::string& set)
{
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(set + ":", 0) == 0)
            return ((std::stoull(line.substr(set.size() + 1), nullptr, 16) >> CAP_SYS_PTRACE) & 1) != 0;
    return std::nullopt;
}

}  // namespace

// The FUSE daemons that parse an NTFS volume run as root: the one that mounts it when the
// machine is attached, and the one a TRIM starts to mount it back, hold the right to look at
// other processes (which opens their memory) in none of their sets, while this process keeps it.
TEST_F(TrimMachine, TheVolumesDaemonsGoWithoutTheRightToLookAtOtherProcesses)
{
    if (::prctl(PR_CAPBSET_READ, CAP_SYS_PTRACE, 0, 0, 0) != 1 || ::prctl(PR_CAPBSET_READ, CAP_SETPCAP, 0, 0, 0) != 1)
        GTEST_SKIP() << "needs CAP_SYS_PTRACE and CAP_SETPCAP";
    attach(ntfsMachine(""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    const auto checkDaemons = [&](const char* when) {
        const std::vector<std::string> daemons = ntfsDaemonsAt(mount);
        EXPECT_EQ(daemons.size(), 1u) << when;
        if (daemons.size() != 1)
            return std::string();
        for (const char* set : {"CapBnd", "CapPrm", "CapEff"})
            EXPECT_EQ(holdsLookRight(daemons[0], set), std::optional<bool>(false)) << when << ", " << set;
        return daemons[0];
    };
    const std::string attached = checkDaemons("attached");
    ASSERT_FALSE(attached.empty());
    // The run takes the volume out of its mounts and mounts it back through a daemon of its own.
    TestSupport::CaptureLog log;
    DeviceTrimmer job(kNTFSDrive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount)));
    EXPECT_NE(checkDaemons("mounted back"), attached) << "the volume was not mounted back by a daemon of the run's";
    EXPECT_EQ(::prctl(PR_CAPBSET_READ, CAP_SYS_PTRACE, 0, 0, 0), 1) << "this process lost the right";
}

// A volume whose work-file lock cannot be taken (a folder, a FIFO or a link in its file's place)
// is not worked on: another process could be making its work file there. Either method skips
// it as in use, naming the lock file and what stands there, leaves it mounted with its free
// space as it was, and trims the drive's other volume.
TEST_F(TrimMachine, ARefusedWorkFileLockSkipsTheVolumeWithItsCause)
{
    attach(roomyMachine("os-version=\"6.1\""));
    const std::string ntfs = mountOf(kRoomyDrive, "DATA");
    const std::string ext4 = mountOf(kRoomyDrive, "LINUX");
    ASSERT_FALSE(ntfs.empty());
    ASSERT_FALSE(ext4.empty());
    std::string name = deviceAt(ntfs);
    ASSERT_FALSE(name.empty());
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string lock = Platform::runtimeFolder() + "/workfile" + name + ".lock";
    const struct {
        const char* kind;
        std::function<bool(const std::string&)> plant;
    } kinds[] = {
        {"a folder", [](const std::string& path) { return std::filesystem::create_directory(path); }},
        {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"a link", [](const std::string& path) { return ::symlink((path + ".target").c_str(), path.c_str()) == 0; }},
    };
    for (const bool dataSetManagement : {false, true}) {
        for (const auto& kind : kinds) {
            const std::string what = std::string(dataSetManagement ? "ATA, " : "FSCTL, ") + kind.kind;
            std::filesystem::create_directories(Platform::runtimeFolder());
            std::filesystem::remove_all(lock);
            ASSERT_TRUE(kind.plant(lock)) << what;
            ::sync();
            const u64 free = availableBytes(ntfs);
            TestSupport::CaptureLog log;
            DeviceTrimmer job(kRoomyDrive);
            usePhaseWorker(job, dataSetManagement, Phase::sized, {}, false);
            ASSERT_EQ(job.start(), resOK) << what;
            EXPECT_EQ(runToEnd(job), resOK) << what << "\n" << logText(log);
            const VolumeReport skipped = reportFor(job.volumeReports(), ntfs);
            EXPECT_EQ(skipped.outcome, VolumeOutcome::inUse) << what << "\n" << logText(log);
            const std::string cause = "its work-file lock " + lock + " is not a regular file (" + kind.kind + ")";
            EXPECT_EQ(skipped.cause, cause) << what;
            const auto lines = reportLines({skipped});
            ASSERT_EQ(lines.size(), 1u) << what;
            EXPECT_STREQ(lines[0].first, "PanelOptimize.VolumeInUse") << what;
            EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), ext4))) << what;
            EXPECT_TRUE(isMounted(ntfs)) << what;
            EXPECT_TRUE(workFilesIn(ntfs).empty()) << what;
            EXPECT_EQ(availableBytes(ntfs), free) << what;
            EXPECT_FALSE(std::filesystem::exists(lock + ".target")) << what << ": the lock was made through the link";
            EXPECT_TRUE(recordsLeft().empty()) << what;
            std::filesystem::remove_all(lock);
        }
    }
}

// Each volume of a drive is reported: trimmed, or skipped with its reason and nothing written
// to it; the fill shows progress. A run that trimmed no volume does not succeed.
TEST_F(TrimMachine, EachVolumeIsReportedAndARunThatTrimmedNothingFails)
{
    attach(R"(<drive path="/dev/veldrin/sdg" size="1800M" table="gpt" serial="TRIMMIX01">
    <partition size="700M" fs="ntfs" label="ROOMY"/>
    <partition size="300M" fs="ntfs" label="TIGHT"/>
    <partition size="64M" fs="ext4" label="LINUX"/>
    <partition size="600M" fs="exfat" label="EXF"/>
  </drive>
  <drive path="/dev/veldrin/sdh" size="400M" table="gpt" serial="TRIMTIGHT">
    <partition size="300M" fs="ntfs" label="ONLY"/>
  </drive>)");
    const char* const mixed = "PD:IDE\\DISK\\/dev/veldrin/sdg";
    const std::string exfat = mountOf(mixed, "EXF");
    ASSERT_FALSE(exfat.empty());
    const u64 exfatFree = availableBytes(exfat);
    {
        TestSupport::CaptureLog log;
        DeviceTrimmer job(mixed);
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << logText(log);
        EXPECT_GT(job.progress(), 0.0f);
        const VolumeReports& reports = job.volumeReports();
        ASSERT_EQ(reports.size(), 4u) << logText(log);
        const std::pair<const char*, VolumeOutcome> expected[] = {{"ROOMY", VolumeOutcome::trimmed},
                                                                  {"TIGHT", VolumeOutcome::tooLittleSpace},
                                                                  {"LINUX", VolumeOutcome::tooLittleSpace},
                                                                  {"EXF", VolumeOutcome::noBlockMap}};
        for (const auto& [label, outcome] : expected)
            EXPECT_EQ(reportFor(reports, mountOf(mixed, label)).outcome, outcome) << label;
        EXPECT_GT(reportFor(reports, mountOf(mixed, "ROOMY")).bytes, 64ull << 20);
        EXPECT_EQ(reportFor(reports, mountOf(mixed, "LINUX")).fileSystem, "ext4");
        EXPECT_EQ(reportFor(reports, mountOf(mixed, "EXF")).fileSystem, "exFAT");
        EXPECT_STREQ(messageKeys(job.result(), reports).message, "PanelOptimize.MessageCompletedPartly");
        for (const char* label : {"ROOMY", "TIGHT", "EXF"})
            EXPECT_TRUE(workFilesIn(mountOf(mixed, label)).empty()) << label;
        // The exFAT volume was found out before it was filled.
        EXPECT_EQ(availableBytes(exfat), exfatFree);
    }
    {
        DeviceTrimmer job("PD:IDE\\DISK\\/dev/veldrin/sdh");
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOutOfSpace);
        ASSERT_EQ(job.volumeReports().size(), 1u);
        EXPECT_EQ(job.volumeReports()[0].outcome, VolumeOutcome::tooLittleSpace);
        EXPECT_STREQ(messageKeys(job.result(), job.volumeReports()).message, "PanelOptimize.MessageNothingTrimmed");
    }
}

// With a file system mounted the kernel refuses (EBUSY) to discard a range while some of its
// cached pages are in use; the refusals here are injected. A refusal for a moment is tried
// again and the volume trimmed whole; a few pages refused for good are left out; more fail the
// volume as busy, in words.
TEST_F(TrimMachine, ADiscardTheKernelRefusesForAMomentIsTriedAgain)
{
    attach(R"(<drive path="/dev/veldrin/sdk" size="800M" table="gpt" serial="TRIMBUSY1">
    <partition fs="ext4" label="BUSY"/>
  </drive>)");
    const char* const drive = "PD:IDE\\DISK\\/dev/veldrin/sdk";
    const std::string mount = mountOf(drive, "BUSY");
    ASSERT_FALSE(mount.empty());
    const std::vector<u8> kept = randomBytes(1 << 20, 11);
    writeFile(mount + "keep.bin", kept);
    struct Case {
        const char* what;
        int pages;
        int times;
        Result expected;
        VolumeOutcome outcome;
    };
    const Case cases[] = {
        {"refused three times", 3, 3, resOK, VolumeOutcome::trimmed},
        {"a few refused for good", 3, -1, resOK, VolumeOutcome::trimmed},
        {"more than may be left out", static_cast<int>(Platform::kDiscardPagesLeftOut) + 1, -1, resBusy,
         VolumeOutcome::failed},
    };
    for (const Case& c : cases) {
        DiscardRefusals& r = discardRefusals();
        {
            std::lock_guard<std::mutex> hold(r.lock);
            r.pages.clear();
            r.letGo.clear();
            r.refused = c.pages;
            r.times = c.times;
            r.armed = true;
        }
        TestSupport::CaptureLog log;
        DeviceTrimmer job(drive);
        ASSERT_EQ(job.start(), resOK) << c.what;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(runToEnd(job), c.expected) << c.what << "\n" << logText(log);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << c.what;
        std::lock_guard<std::mutex> hold(r.lock);
        r.armed = false;
        ASSERT_EQ(job.volumeReports().size(), 1u) << c.what;
        const VolumeReport& report = job.volumeReports()[0];
        EXPECT_EQ(report.outcome, c.outcome) << c.what << "\n" << logText(log);
        ASSERT_EQ(r.pages.size(), static_cast<size_t>(c.pages)) << c.what;
        u64 letGo = 0;
        for (const auto& [offset, length] : r.letGo) {
            letGo += length;
            // No refused page is ever let go to the kernel.
            for (const auto& [page, left] : r.pages) {
                if (left < 0) {
                    EXPECT_FALSE(page < offset + length && page + kPage > offset) << c.what << ": page " << page;
                }
            }
        }
        if (c.outcome == VolumeOutcome::trimmed) {
            // Every byte let go is counted, and all but the pages refused for good was let go.
            EXPECT_GT(report.bytes, 64ull << 20) << c.what;
            EXPECT_EQ(report.bytes, letGo) << c.what;
            const size_t leftOut = c.times < 0 ? static_cast<size_t>(c.pages) : 0;
            EXPECT_EQ(static_cast<size_t>(std::count_if(log.entries().begin(), log.entries().end(),
                                                        [](const TestSupport::CaptureLog::Entry& e) {
                                                            return e.text.find("Left out of the discard") !=
                                                                   std::string::npos;
                                                        })),
                      leftOut)
                << c.what << "\n" << logText(log);
        } else {
            EXPECT_EQ(report.result, resBusy) << c.what;
            EXPECT_NE(report.cause.find(std::to_string(c.pages) + " pages"), std::string::npos) << report.cause;
            EXPECT_NE(report.cause.find("in use"), std::string::npos) << report.cause;
        }
        EXPECT_TRUE(workFilesIn(mount).empty()) << c.what;
        EXPECT_EQ(readFile(mount + "keep.bin"), kept) << c.what;
    }
}

}  // namespace TrimVolumeTestUnit

namespace TrimVolumeTestUnit {

namespace {

// Whether a file descriptor of this process refers to the volume: its block device (by device
// number) or anything below its mount folder.
bool processHolds(const std::string& device, std::string mount)
{
    struct stat volume {};
    if (::stat(device.c_str(), &volume) != 0 || !S_ISBLK(volume.st_mode)) {
        ADD_FAILURE() << device << " is not a block device";
        return true;
    }
    while (mount.size() > 1 && mount.back() == '/')
        mount.pop_back();
    bool held = false;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            char target[4096];
            const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
            if (n <= 0)
                continue;
            const std::string path(target, static_cast<size_t>(n));
            struct stat st {};
            if (::stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == volume.st_rdev)
                held = true;
            if (path == mount || path.rfind(mount + "/", 0) == 0)
                held = true;
        }
        ::closedir(d);
    }
    return held;
}

}  // namespace

// A run holds a volume only while it works on it: while one volume's work file exists, no file
// descriptor of the process refers to the drive's other volume, neither the one already trimmed
// nor the one still to come.
TEST_F(TrimMachine, ARunHoldsOnlyTheVolumeItWorksOn)
{
    attach(roomyMachine(""));
    struct Volume {
        std::string mount;
        std::string device;
    };
    std::vector<Volume> volumes;
    for (const char* label : {"DATA", "LINUX"}) {
        Volume v;
        v.mount = mountOf(kRoomyDrive, label);
        ASSERT_FALSE(v.mount.empty()) << label;
        Devices::PhysicalDevice* drive = m_manager->findPhysicalDevice(kRoomyDrive);
        ASSERT_NE(drive, nullptr);
        for (u32 i = 0; i < drive->getLogicalDeviceCount(); ++i) {
            Devices::LogicalDevice* l = m_manager->findLogicalDevice(drive->getLogicalDeviceIdentifier(i));
            if (l && l->getMountPointCount() > 0 && l->getMountPoint(0) == v.mount)
                v.device = l->getUniquePath();
        }
        ASSERT_FALSE(v.device.empty()) << label;
        ASSERT_FALSE(processHolds(v.device, v.mount)) << label << " is held before any run";
        volumes.push_back(v);
    }
    for (bool dataSetManagement : {false, true}) {
        const std::string method = dataSetManagement ? "ATA" : "FSCTL";
        std::mutex lock;
        std::vector<std::string> reachedMounts, heldOthers;
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kRoomyDrive);
        usePhaseWorker(job, dataSetManagement, Phase::sized,
                       [&](const DeviceTrimmerThread::VolumeEntry& working) {
                           std::lock_guard<std::mutex> guard(lock);
                           reachedMounts.push_back(working.mountPoint);
                           for (const Volume& v : volumes)
                               if (v.mount != working.mountPoint && processHolds(v.device, v.mount))
                                   heldOthers.push_back(v.mount + " while " + working.mountPoint + " is worked on");
                       },
                       false);
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << method << "\n" << logText(log);
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(reachedMounts.size(), 2u) << method;
        for (const std::string& held : heldOthers)
            ADD_FAILURE() << method << ": " << held;
        for (const Volume& v : volumes) {
            EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), v.mount))) << method;
            EXPECT_FALSE(processHolds(v.device, v.mount)) << method << ": " << v.mount << " is held after the run";
        }
    }
}

namespace {

// Waits (at most ten seconds) until the condition holds; whether it did.
bool within10s(const std::function<bool()>& condition)
{
    for (int wait = 0; wait < 1000; ++wait) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The mounts below the folder.
std::vector<std::string> mountsBelow(const std::string& folder)
{
    std::vector<std::string> found;
    for (const Platform::MountEntry& m : Platform::readMountInfo())
        if (m.folder.rfind(folder + "/", 0) == 0)
            found.push_back(m.folder + " (" + m.source + ")");
    return found;
}

// The processes (other than this one) whose command line names something below the folder:
// FUSE daemons of mounts there.
std::vector<std::string> processesNaming(const std::string& folder)
{
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid()))
            continue;
        std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(folder + "/") != std::string::npos)
            found.push_back(pid + ": " + line);
    }
    if (proc)
        ::closedir(proc);
    return found;
}

// Another program on the machine, in a child process that attaches the machine itself: it
// answers 'A' once attached and then does what it is told: 'E' releases the machine and ends,
// 'T' runs a TRIM of the drive that stops for good (the parent kills it) once the volume at the
// mount is taken away for its work file, answering 'K'.
class OtherProgram {
public:
    explicit OtherProgram(const std::string& machineFile) : m_machineFile(machineFile)
    {
        if (::pipe2(m_answers, O_CLOEXEC) != 0 || ::pipe2(m_orders, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0)
            ::_exit(serve());
        ::close(m_answers[1]);
        ::close(m_orders[0]);
    }
    ~OtherProgram()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_answers[0]);
        ::close(m_orders[1]);
    }
    pid_t pid() const { return m_pid; }
    // The answer to an order ('\0' when the child ended without one), and the line that
    // comes with it.
    char order(char what, const std::string& line = std::string())
    {
        const std::string text = std::string(1, what) + line + "\n";
        if (::write(m_orders[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return '\0';
        return answer();
    }
    char answer()
    {
        char c = '\0';
        (void)!::read(m_answers[0], &c, 1);
        return c;
    }
    void kill()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    bool endsCleanly()
    {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    int serve()
    {
        ::close(m_answers[0]);
        ::close(m_orders[1]);
        std::unique_ptr<Devices::DeviceManager> manager(Devices::Win32::createDeviceManager());
        if (manager->refresh() != resOK)
            return 1;
        (void)!::write(m_answers[1], "A", 1);
        for (;;) {
            std::string line;
            char c = '\0';
            while (::read(m_orders[0], &c, 1) == 1 && c != '\n')
                line += c;
            if (line.empty())
                return 1;
            if (line[0] == 'E') {
                manager.reset();
                Platform::EmulatedMachine::release(m_machineFile);
                (void)!::write(m_answers[1], "E", 1);
                return 0;
            }
            const std::string mount = mountOfLabel(*manager, kNTFSDrive, line.substr(1));
            runPausingAt(kNTFSDrive, mount, false, Phase::sized, m_answers[1], true);
            (void)!::write(m_answers[1], "F", 1);
        }
    }

public:
    // The line after an answer.
    std::string answerLine()
    {
        std::string line;
        char c = '\0';
        while (::read(m_answers[0], &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

private:
    std::string m_machineFile;
    int m_answers[2] = {-1, -1};
    int m_orders[2] = {-1, -1};
    pid_t m_pid = -1;
};

}  // namespace

// A TRIM killed while the NTFS volume is away, in a program that had attached the machine
// itself: the next start mounts the volume at its own attachment's folder only, not back at the
// ended attachment's folder, and a whole line planted into the killed run's record mounts
// nothing at an empty folder outside; once that start stops, no mount, FUSE daemon or loop
// device is left that no record names, nor the ended attachment's folders.
TEST_F(TrimMachine, AKilledRunsVolumeComesBackOnlyWhereItBelongs)
{
    install(ntfsMachine(""));
    if (!m_machine)
        return;
    std::string dead;
    {
        OtherProgram killed(m_machine->file());
        ASSERT_EQ(killed.answer(), 'A');
        ASSERT_EQ(killed.order('T', "DATA"), 'K');
        dead = killed.answerLine();
        killed.kill();
    }
    ASSERT_FALSE(dead.empty());
    const std::string deadFolder = dead.substr(0, dead.size() - 1);
    ASSERT_TRUE(Platform::isMountPoint(deadFolder)) << "the killed run's placeholder stands there";
    const std::vector<std::string> records = recordsLeft();
    ASSERT_EQ(records.size(), 1u);
    TestSupport::TempFolder temp;
    const std::string empty = temp.path() + "/empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
    std::ofstream(Platform::workFileRecordFolder() + "/" + records[0], std::ios::app) << "mount rw " << empty << "\n";

    {
        // The start: the machine is attached, and the leftovers swept.
        TestSupport::CaptureLog log;
        m_manager.reset(Devices::Win32::createDeviceManager());
        ASSERT_EQ(m_manager->refresh(), resOK);
        EXPECT_EQ(Platform::removeWorkFileLeftovers(), 1) << logText(log);
        const std::string mount = mountOf(kNTFSDrive, "DATA");
        ASSERT_FALSE(mount.empty());
        EXPECT_NE(mount, dead);
        EXPECT_TRUE(isMounted(mount));
        EXPECT_EQ(Platform::VolumeLock::mountPointsOf(sourceOf(mount)), std::vector<std::string>{mount.substr(0, mount.size() - 1)})
            << logText(log);
        EXPECT_FALSE(Platform::isMountPoint(deadFolder)) << logText(log);
        EXPECT_FALSE(Platform::isMountPoint(empty)) << logText(log);
        EXPECT_TRUE(recordsLeft().empty());
    }
    // The stop.
    m_manager.reset();
    m_machine->release();
    const std::string image = Platform::resolvedPath(this->image("sda.img"));
    EXPECT_TRUE(within10s([&] { return mountsBelow(m_root.path()).empty(); }))
        << testing::PrintToString(mountsBelow(m_root.path()));
    EXPECT_TRUE(within10s([&] { return processesNaming(m_root.path()).empty(); }))
        << testing::PrintToString(processesNaming(m_root.path()));
    EXPECT_TRUE(within10s([&] { return Platform::LoopDevice::findAttached(image).empty(); }));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(deadFolder).parent_path()));
}

// Two programs on one machine: the one that attached it first (the lender) ends while this one
// (the borrower, as the service is) uses its loop device and mounts, whether it lets go or is
// killed. The borrower's next TRIM still finds the volumes mounted, now as its own, and trims
// them; its stop leaves nothing.
TEST_F(TrimMachine, ABorrowersTrimWorksOnceItsLenderHasEnded)
{
    install(ntfsMachine(""));
    if (!m_machine)
        return;
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the lender is killed" : "the lender lets go");
        std::string lent;
        {
            OtherProgram lender(m_machine->file());
            ASSERT_EQ(lender.answer(), 'A');
            m_manager.reset(Devices::Win32::createDeviceManager());
            ASSERT_EQ(m_manager->refresh(), resOK);
            lent = mountOf(kNTFSDrive, "DATA");
            ASSERT_FALSE(lent.empty());
            ASSERT_NE(lent.find("/" + std::to_string(lender.pid()) + "-"), std::string::npos)
                << lent << ": the borrower uses the lender's mount";
            if (killed) {
                lender.kill();
            } else {
                ASSERT_EQ(lender.order('E'), 'E');
                ASSERT_TRUE(lender.endsCleanly());
            }
        }
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kNTFSDrive);
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << logText(log);
        ASSERT_EQ(m_manager->refresh(), resOK);
        const std::string own = mountOf(kNTFSDrive, "DATA");
        ASSERT_FALSE(own.empty()) << logText(log);
        EXPECT_NE(own, lent);
        EXPECT_EQ(reportFor(job.volumeReports(), own).outcome, VolumeOutcome::trimmed) << logText(log);
        m_manager.reset();
        m_machine->release();
        EXPECT_TRUE(within10s([&] { return mountsBelow(m_root.path()).empty(); }))
            << testing::PrintToString(mountsBelow(m_root.path()));
        EXPECT_TRUE(within10s([&] {
            return Platform::LoopDevice::findAttached(Platform::resolvedPath(image("sda.img"))).empty();
        }));
    }
}

namespace {

// A file system frozen for a while, never for longer than a bound: a process of its own session
// (started before the freeze, holding a folder of the file system open, its output on /dev/null)
// thaws it when the bound is over, whatever becomes of the test meanwhile (a failed assertion,
// a kill, a hang: a write to a frozen file system waits in the kernel where no signal reaches
// it). The guard thaws at once when it goes, and ends that process.
class BoundedFreeze {
public:
    BoundedFreeze(const std::string& folder, int seconds)
    {
        m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) {
            m_failure = "cannot open " + folder + ": " + std::strerror(errno);
            return;
        }
        m_thawer = ::fork();
        if (m_thawer == 0) {
            // Only system calls between the fork and the end: the test process has threads.
            ::setsid();
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd : {0, 1, 2})
                ::dup2(null, fd);
            struct timespec left {seconds, 0};
            while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
            ::ioctl(m_fd, FITHAW, 0);
            ::_exit(0);
        }
        if (m_thawer < 0) {
            m_failure = std::string("cannot start the thawing process: ") + std::strerror(errno);
            return;
        }
        if (::ioctl(m_fd, FIFREEZE, 0) != 0)
            m_failure = "cannot freeze " + folder + ": " + std::strerror(errno);
        else
            m_frozen = true;
    }
    ~BoundedFreeze()
    {
        thaw();
        if (m_thawer > 0) {
            ::kill(m_thawer, SIGKILL);
            ::waitpid(m_thawer, nullptr, 0);
        }
        if (m_fd >= 0)
            ::close(m_fd);
    }
    BoundedFreeze(const BoundedFreeze&) = delete;
    BoundedFreeze& operator=(const BoundedFreeze&) = delete;

    void thaw()
    {
        if (m_frozen)
            ::ioctl(m_fd, FITHAW, 0);
        m_frozen = false;
    }
    // Empty once the file system is frozen; else why it is not.
    const std::string& failure() const { return m_failure; }

private:
    int m_fd = -1;
    pid_t m_thawer = -1;
    bool m_frozen = false;
    std::string m_failure;
};

// Whether the condition holds within 30 s, asked every 20 ms.
bool within30s(const std::function<bool()>& condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// A stop while a frozen file system holds the work file's creation or its deletion in the
// kernel ends the run within about half a second, not at the thaw: the run is cancelled. The
// held call finishes once the volume thaws, on its own thread, which deletes the file it made
// and its record.
TEST_F(TrimMachine, AStopWhileTheVolumeIsFrozenEndsTheRunAtOnce)
{
    attach(R"(<drive path="/dev/veldrin/sdf" size="700M" table="gpt" serial="TRIMFROZEN1">
    <partition fs="ext4" label="COLD"/>
  </drive>)");
    const char* const drive = "PD:IDE\\DISK\\/dev/veldrin/sdf";
    const std::string mount = mountOf(drive, "COLD");
    ASSERT_FALSE(mount.empty());
    for (const bool deletion : {false, true}) {
        const std::string what = deletion ? "deletion held" : "creation held";
        TestSupport::CaptureLog log;
        {
            std::optional<BoundedFreeze> freeze;
            std::atomic<bool> frozen{false};
            DeviceTrimmer job(drive);
            if (deletion) {
                // Frozen once the file's ranges are handed on, before it is deleted.
                usePhaseWorker(job, false, Phase::handedOn,
                               [&](const DeviceTrimmerThread::VolumeEntry&) {
                                   freeze.emplace(mount, 20);
                                   frozen = true;
                               },
                               true);
            } else {
                freeze.emplace(mount, 20);
                frozen = true;
            }
            ASSERT_EQ(job.start(), resOK) << what;
            ASSERT_TRUE(within30s([&] { return frozen.load(); })) << what << logText(log);
            ASSERT_EQ(freeze->failure(), "") << what;
            // The record is written in the state folder just before the file is created on
            // the frozen volume.
            ASSERT_TRUE(within30s([] { return !recordsLeft().empty(); })) << what << logText(log);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_TRUE(job.isRunning()) << what << logText(log);
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_EQ(job.cancel(), resOK) << what;
            const auto took = std::chrono::steady_clock::now() - asked;
            EXPECT_LT(took, std::chrono::seconds(4)) << what << logText(log);
            EXPECT_FALSE(job.isRunning()) << what;
            EXPECT_EQ(job.result(), resCancelled) << what << logText(log);
            EXPECT_EQ(workFilesIn(mount).size(), deletion ? 1u : 0u) << what << ": the freeze holds the call";
            freeze->thaw();
        }
        EXPECT_TRUE(within30s([&] { return recordsLeft().empty() && workFilesIn(mount).empty(); }))
            << what << testing::PrintToString(recordsLeft()) << testing::PrintToString(workFilesIn(mount))
            << logText(log);
        const std::string held = deletion ? "The held deletion of the work file " : "The held creation of a work file on ";
        EXPECT_TRUE(within30s([&] { return log.contains(held); })) << what << logText(log);
    }
}

namespace {

// The state letter of the thread tid of process pid ('Z' once it has ended while threads of its
// process go on); 0 when it cannot be read.
char threadState(pid_t pid, pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

}  // namespace

// A program that ends while a frozen ext4 volume holds its work file's creation in the kernel:
// the creation finishes at the thaw, after the program's last thread but that one has gone, so
// the file's inode is never recorded and an empty file of the recorded name stays. The next
// start's sweep removes it (empty, this user's, made after its name was recorded). An empty file
// of a work file's name that a user made before the run named it (the held creation then finds
// it there) stays.
TEST_F(TrimMachine, AnEmptyWorkFileMadeAtTheThawAfterItsProgramEndedIsSwept)
{
    attach(R"(<drive path="/dev/veldrin/sdf" size="700M" table="gpt" serial="TRIMFROZEN2">
    <partition fs="ext4" label="COLD"/>
  </drive>)");
    const char* const drive = "PD:IDE\\DISK\\/dev/veldrin/sdf";
    const std::string mount = mountOf(drive, "COLD");
    ASSERT_FALSE(mount.empty());
    const std::string users = mount + "trovik.0.bin";
    struct Case {
        const char* what;
        bool usersFile;  // an empty trovik.0.bin of the user's is there before the run
    };
    const Case cases[] = {{"no file of a work file's name", false}, {"a user's empty file of a work file's name", true}};
    for (const Case& c : cases) {
        if (c.usersFile) {
            writeFile(users, {});
            // Born a clock tick or more before the run records its name.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        BoundedFreeze freeze(mount, 20);
        ASSERT_EQ(freeze.failure(), "") << c.what;
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            DeviceTrimmer job(drive);
            usePhaseWorker(job, false, Phase::sized, {}, false);
            job.start();
            // The record names the file whose creation the freeze holds.
            const bool named = within30s([] { return !recordsLeft().empty(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            job.cancel();
            (void)!::write(ready[1], named && !job.isRunning() ? "C" : "F", 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        char answer = 0;
        (void)!::read(ready[0], &answer, 1);
        ::close(ready[0]);
        EXPECT_EQ(answer, 'C') << c.what << ": the run did not end on its stop while the creation was held";
        // The program's main thread has ended; the held creation's thread ends the process once
        // it comes back at the thaw.
        EXPECT_TRUE(within30s([&] { return threadState(child, child) == 'Z'; })) << c.what;
        freeze.thaw();
        int status = 0;
        ASSERT_TRUE(within30s([&] { return ::waitpid(child, &status, WNOHANG) == child; })) << c.what;
        // With the user's file there the held creation ends in "file exists", but the record
        // still names that file.
        ASSERT_EQ(workFilesIn(mount), std::vector<std::string>{"trovik.0.bin"}) << c.what << "\n" << run("ls -la " + mount);
        ASSERT_EQ(recordsLeft().size(), 1u) << c.what;

        TestSupport::CaptureLog sweep;
        Platform::removeWorkFileLeftovers();
        EXPECT_TRUE(recordsLeft().empty()) << c.what;
        const std::vector<std::string> left = workFilesIn(mount);
        EXPECT_EQ(left, c.usersFile ? std::vector<std::string>{"trovik.0.bin"} : std::vector<std::string>{})
            << c.what << "\n" << logText(sweep);
        EXPECT_TRUE(sweep.contains(c.usersFile ? "is not the work file its record names"
                                               : "while the file system held its creation"))
            << c.what << "\n" << logText(sweep);
        if (c.usersFile) {
            EXPECT_EQ(::unlink(users.c_str()), 0) << c.what;
        }
    }
}


namespace {

// The id of the ntfs-3g daemon that serves the device node; 0 when none does.
pid_t ntfsDaemonOf(const std::string& node)
{
    return static_cast<pid_t>(std::atol(run("pgrep -f '^ntfs-3g .*" + node + "( |$)' | head -n 1").c_str()));
}

using TestSupport::BoundedStop;

// Runs work on a thread of its own; true when it ended within the bound. Where it did not, the
// stopped process goes on first, so that the work can end and its thread be joined.
bool endsWithin(std::chrono::seconds bound, BoundedStop& stopped, const std::function<void()>& work)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread thread([&] {
        work();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ended.notify_all();
    });
    bool inTime = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        inTime = ended.wait_for(lock, bound, [&] { return done; });
    }
    if (!inTime)
        stopped.resume();
    thread.join();
    return inTime;
}

// The TRIM page's end message for a run, in English: the headline, then one line per volume named
// by its folder.
std::string endMessage(Result result, const VolumeReports& reports)
{
    Translation::TranslationManager manager;
    if (!manager.load(VELDRIN_SOURCE_DIR "/data/lng", false) || !manager.setLanguage("en"))
        return "(no language file)";
    Utils::TextVariables variables;
    variables.set("Result", result);
    std::string message = manager.translate(messageKeys(result, reports).message, variables);
    for (const auto& [key, line] : reportLines(reports))
        message += "\n" + manager.translate(key, line);
    return message;
}

}  // namespace

// The ntfs-3g daemon of one volume stops answering (stopped here; a failing disk does it): the
// drive list is read again, and a TRIM of the drive trims its other volume and reports that one
// as not answering, each within a bound, while the daemon is still stopped.
TEST_F(TrimMachine, AVolumeWhoseFuseDaemonStopsAnsweringHoldsUpNothingElse)
{
    attach(roomyMachine(""));
    const std::string ntfs = mountOf(kRoomyDrive, "DATA");
    const std::string ext4 = mountOf(kRoomyDrive, "LINUX");
    ASSERT_FALSE(ntfs.empty());
    ASSERT_FALSE(ext4.empty());
    prepareData(ext4);
    BoundedStop stop(ntfsDaemonOf(deviceAt(ntfs)), 240);
    ASSERT_EQ(stop.failure(), "");
    TestSupport::CaptureLog log;
    EXPECT_TRUE(endsWithin(std::chrono::seconds(60), stop, [&] {
        EXPECT_EQ(m_manager->refresh(), resOK);
        EXPECT_EQ(mountOf(kRoomyDrive, "LINUX"), ext4);
    })) << "the drive list waits on the stopped daemon\n" << logText(log);
    // Either method: the file-level one looks at each volume's free space before it starts,
    // the DATA SET MANAGEMENT one when it proves each volume's layout.
    // The run trims the other volume but did not trim every one: it ends resTimeout, its cause
    // names the volume left out, and its end message says "only part", each line what happened.
    for (const bool dataSetManagement : {false, true}) {
        EXPECT_TRUE(endsWithin(std::chrono::seconds(120), stop, [&] {
            DeviceTrimmer job(kRoomyDrive);
            usePhaseWorker(job, dataSetManagement, Phase::sized, {}, false);
            ASSERT_EQ(job.start(), resOK);
            const Result result = runToEnd(job);
            EXPECT_EQ(result, resTimeout) << logText(log);
            const VolumeReports reports = job.volumeReports();
            EXPECT_TRUE(wasTrimmed(reportFor(reports, ext4))) << dataSetManagement << "\n" << logText(log);
            const VolumeReport stuck = reportFor(reports, ntfs);
            EXPECT_EQ(stuck.outcome, VolumeOutcome::failed) << dataSetManagement << "\n" << logText(log);
            EXPECT_EQ(stuck.result, resTimeout) << dataSetManagement;
            EXPECT_NE(stuck.cause.find("does not answer"), std::string::npos) << stuck.cause;
            const std::string cause = Utils::errorReason(job.cause());
            EXPECT_EQ(cause, ntfs + ": " + stuck.cause) << dataSetManagement;
            EXPECT_STREQ(messageKeys(result, reports).message, "PanelOptimize.MessageCompletedPartly");
            const std::string message = endMessage(result, reports);
            EXPECT_NE(message.find(ext4 + ": trimmed"), std::string::npos) << message;
            EXPECT_NE(message.find(ntfs + ": not trimmed. The operation timed out. Cause: " + stuck.cause),
                      std::string::npos)
                << message;
            EXPECT_EQ(message.find("every volume"), std::string::npos) << message;
        })) << "the TRIM waits on the stopped daemon (" << dataSetManagement << ")\n" << logText(log);
    }
    EXPECT_TRUE(log.contains("has not answered")) << logText(log);
    stop.resume();
    // Once it answers again, so does its volume.
    EXPECT_EQ(readFile(ext4 + "keep.bin"), m_kept);
    EXPECT_TRUE(isMounted(ntfs));
    EXPECT_TRUE(recordsLeft().empty());
    EXPECT_TRUE(workFilesIn(ext4).empty());
}

// A drive whose one volume is not reached: its ntfs-3g daemon stopped (it does not answer), and
// then killed (its mount stays in the table, a stale mount). Neither is called "not mounted"
// without a word: the first ends resTimeout and says that it does not answer, the second names
// the folder and says that the mount no longer reaches its file system.
TEST_F(TrimMachine, ADrivesOnlyVolumeThatIsNotReachedSaysWhy)
{
    attach("<drive path=\"/dev/veldrin/sdk\" size=\"96M\" table=\"gpt\" serial=\"TRIMALONE\">\n"
           "    <partition fs=\"ntfs\" label=\"ALONE\"/>\n  </drive>");
    const char* const drive = "PD:IDE\\DISK\\/dev/veldrin/sdk";
    const std::string mount = mountOf(drive, "ALONE");
    ASSERT_FALSE(mount.empty());
    const std::string node = deviceAt(mount);
    const pid_t daemon = ntfsDaemonOf(node);
    TestSupport::CaptureLog log;
    {
        BoundedStop stop(daemon, 240);
        ASSERT_EQ(stop.failure(), "");
        for (const bool dataSetManagement : {false, true}) {
            EXPECT_TRUE(endsWithin(std::chrono::seconds(120), stop, [&] {
                DeviceTrimmer job(drive);
                usePhaseWorker(job, dataSetManagement, Phase::sized, {}, false);
                ASSERT_EQ(job.start(), resOK);
                const Result result = runToEnd(job);
                EXPECT_EQ(result, resTimeout) << dataSetManagement << "\n" << logText(log);
                const VolumeReports reports = job.volumeReports();
                ASSERT_EQ(reports.size(), 1u);
                EXPECT_EQ(reports[0].outcome, VolumeOutcome::failed);
                EXPECT_EQ(reports[0].mountPoint, mount);
                EXPECT_EQ(Utils::errorReason(job.cause()), mount + ": " + reports[0].cause);
                const std::string message = endMessage(result, reports);
                EXPECT_EQ(message, "No volume of the drive was trimmed:\n" + mount +
                                       ": not trimmed. The operation timed out. Cause: its file system does not "
                                       "answer: nothing came back within 5 s.")
                    << dataSetManagement;
            })) << "the TRIM waits on the stopped daemon (" << dataSetManagement << ")\n" << logText(log);
        }
    }
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    // Ended once it is gone or a zombie: whoever adopted it may never reap it.
    ASSERT_TRUE(within30s([&] {
        std::ifstream in("/proc/" + std::to_string(daemon) + "/stat");
        std::string line;
        std::getline(in, line);
        const size_t end = line.rfind(") ");
        return !in || end == std::string::npos || end + 2 >= line.size() || line[end + 2] == 'Z';
    }));
    // The look given up on while the daemon was stopped comes back once it has ended: until then
    // the folder still counts as not answering.
    ASSERT_TRUE(within30s([&] { return !Platform::mountLookHeld(mount); }));
    ASSERT_TRUE(isMounted(mount));
    const std::string stale = "its mount at " + mount +
                              " no longer reaches its file system: the program that served it has ended; unmount it "
                              "and mount the volume again";
    const UnreachedMount unreached = unreachedMount(node);
    EXPECT_EQ(unreached.folder, mount);
    EXPECT_EQ(unreached.cause, stale);
    DeviceTrimmer job(drive);
    usePhaseWorker(job, false, Phase::sized, {}, false);
    ASSERT_EQ(job.start(), resOK);
    const Result result = runToEnd(job);
    EXPECT_EQ(result, resNotMounted) << logText(log);
    const VolumeReports reports = job.volumeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, VolumeOutcome::notMounted);
    EXPECT_EQ(reports[0].mountPoint, mount);
    EXPECT_EQ(skippedCause(reports, result), stale);
    EXPECT_EQ(endMessage(result, reports), "No volume of the drive was trimmed:\n" + mount + ": skipped, " + stale + ".");
    // What the killed daemon left goes before the machine is let go.
    run("umount -l " + mount);
}

}  // namespace TrimVolumeTestUnit
