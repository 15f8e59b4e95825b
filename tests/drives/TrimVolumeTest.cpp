// TRIM jobs on emulated SSDs whose images are loop-attached with mounted volumes (needs root
// and loop devices; skipped without them). Both methods run for real: the file-level one
// through the file system's own trim, the DATA SET MANAGEMENT one through commands the
// emulated drive records and punches out of its image. Checked: data files unchanged, the
// file system clean, trimmed blocks free in the file system's own map, the image's allocated
// size smaller, no work file left, and the refusals (unprovable or remapped layouts, nothing
// mounted, file systems that cannot answer).
#include "devices/DeviceManagerImpl.h"
#include "devices/MachineFixture.h"
#include "drives/DeviceTrimmer.h"
#include "drives/DeviceTrimmerThreadATA.h"
#include "platform/LoopDevice.h"
#include "platform/PartitionTable.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace TRIM;

namespace {

const char* const kNTFSDrive = "PD:IDE\\DISK\\/dev/veldrin/sda";

std::string ntfsMachine(const std::string& attributes)
{
    return "<machine-attributes " + attributes + "/>" R"(
  <drive path="/dev/veldrin/sda" size="800M" table="gpt" serial="TRIMNTFS1">
    <partition size="700M" fs="ntfs" label="DATA"/>
    <partition fs="ext4" label="LINUX"/>
  </drive>)";
}

std::string run(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    int rc = ::pclose(pipe);
    if (status)
        *status = rc;
    return output;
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

std::string logText(const TestSupport::CaptureLog& log)
{
    std::string text;
    for (const auto& e : log.entries())
        text += e.text + "\n";
    return text;
}

// Polls a job with the real clock until its worker has been reaped.
Result runToEnd(DeviceTrimmer& job)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (job.isRunning() && std::chrono::steady_clock::now() < deadline) {
        job.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(job.isRunning());
    return job.result();
}

// A machine written from a body whose first line may carry the <machine> element's attributes.
class TrimMachine : public ::testing::Test {
protected:
    void attach(const std::string& body)
    {
        if (!Platform::LoopDevice::available())
            GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
        std::string attributes, drives = body;
        const std::string tag = "<machine-attributes ";
        if (body.rfind(tag, 0) == 0) {
            size_t end = body.find("/>");
            attributes = body.substr(tag.size(), end - tag.size());
            drives = body.substr(end + 2);
        }
        m_folder = std::make_unique<TestSupport::TempFolder>();
        m_file = m_folder->write("machine.xml", "<?xml version=\"1.0\"?>\n<machine name=\"trim\" " + attributes + ">\n" +
                                                    drives + "\n</machine>\n");
        const char* previous = std::getenv("VELDRIN_MACHINE");
        m_previous = previous ? previous : "";
        ::setenv("VELDRIN_MACHINE", m_file.c_str(), 1);
        m_manager.reset(Devices::Win32::createDeviceManager());
        ASSERT_EQ(m_manager->refresh(), resOK);
    }

    void TearDown() override
    {
        m_manager.reset();
        if (!m_file.empty()) {
            Platform::EmulatedMachine::release(m_file);
            ::setenv("VELDRIN_MACHINE", m_previous.c_str(), 1);
        }
    }

    // The mount folder of the drive's first volume with that label.
    std::string mountOf(const char* driveId, const std::string& label)
    {
        Devices::PhysicalDevice* drive = m_manager->findPhysicalDevice(driveId);
        if (!drive)
            return {};
        for (u32 i = 0; i < drive->getLogicalDeviceCount(); ++i) {
            Devices::LogicalDevice* v = m_manager->findLogicalDevice(drive->getLogicalDeviceIdentifier(i));
            if (v && v->getVolumeLabel() == label && v->getMountPointCount() > 0)
                return v->getMountPoint(0);
        }
        return {};
    }

    std::shared_ptr<Platform::EmulatedDrive> emulated(const std::string& path)
    {
        return Platform::EmulatedMachine::forFile(m_file)->drive(path);
    }

    std::string image(const std::string& name) const { return m_folder->path() + "/" + name; }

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

    TestSupport::TempRoot m_root;
    std::unique_ptr<TestSupport::TempFolder> m_folder;
    std::string m_file;
    std::string m_previous;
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
        m_path = run("losetup -r -f --show -o " + std::to_string(p.offset) + " --sizelimit " +
                     std::to_string(p.length) + " " + image);
        while (!m_path.empty() && (m_path.back() == '\n' || m_path.back() == ' '))
            m_path.pop_back();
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
    EXPECT_TRUE(log.contains("FileSystem ext4 not supported"));

    EXPECT_LT(allocatedBytes(image("sda.img")) + (64ull << 20), before);
    EXPECT_EQ(readFile(mount + "keep.bin"), m_kept);
    EXPECT_TRUE(workFilesIn(mount).empty());
    EXPECT_TRUE(emulated("/dev/veldrin/sda")->trimmedRanges().empty());  // the file system trimmed, not us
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
    Platform::EmulatedMachine::release(m_file);
    PartitionLoop partition(image("sda.img"));
    ASSERT_FALSE(partition.path().empty());
    int status = -1;
    std::string fix = run("ntfsfix -n " + partition.path(), &status);
    EXPECT_EQ(status, 0) << fix;
    std::string bitmap = run("ntfscat -i 6 " + partition.path() + " 2>/dev/null");
    std::string clusterText = run("ntfsinfo -m " + partition.path() + " | grep -i 'Cluster Size' | head -1");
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

TEST_F(TrimMachine, CancelDuringARunStopsItAndLeavesNoWorkFile)
{
    attach(ntfsMachine("os-version=\"6.1\""));
    const std::string mount = mountOf(kNTFSDrive, "DATA");
    ASSERT_FALSE(mount.empty());
    DeviceTrimmer job(kNTFSDrive);
    ASSERT_EQ(job.start(), resOK);
    // The published state stays ValidatingLayout while the work file is filled (seconds): the
    // cancel lands there, before the first command.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (job.isRunning() && job.state() != tsValidatingLayout && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(job.state(), tsValidatingLayout);
    EXPECT_EQ(job.cancel(), resOK);
    EXPECT_FALSE(job.isRunning());
    EXPECT_EQ(job.result(), resCancelled);
    EXPECT_EQ(job.state(), tsIdle);
    EXPECT_TRUE(workFilesIn(mount).empty());
    // The stop came before the first command: nothing was trimmed.
    EXPECT_TRUE(emulated("/dev/veldrin/sda")->trimmedRanges().empty());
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
    };
    const Case cases[] = {
        {"PD:IDE\\DISK\\/dev/veldrin/sdb", resNotMounted},  // nothing mounted
        {"PD:IDE\\DISK\\/dev/veldrin/sdc", resNotMounted},  // only a file system we do not trim
        // FAT through FUSE keeps its block map to itself: the check file's place cannot be
        // proved, so nothing is trimmed.
        {"PD:IDE\\DISK\\/dev/veldrin/sdd", resLayoutValidationFailed},
    };
    for (const Case& c : cases) {
        TestSupport::CaptureLog log;
        DeviceTrimmer job(c.drive);
        ASSERT_EQ(job.start(), resOK) << c.drive;
        EXPECT_EQ(runToEnd(job), c.expected) << c.drive << "\n" << logText(log);
    }
    EXPECT_TRUE(emulated("/dev/veldrin/sdd")->trimmedRanges().empty());
    const std::string fatMount = mountOf("PD:IDE\\DISK\\/dev/veldrin/sdd", "FATVOL");
    EXPECT_TRUE(workFilesIn(fatMount).empty()) << run("ls -la " + fatMount);
}

TEST_F(TrimMachine, FileLevelTrimOnAFileSystemThatCannotTrimIsNotSupported)
{
    attach(R"(<drive path="/dev/veldrin/sde" size="640M" table="gpt" serial="TRIMFAT02">
    <partition fs="vfat" label="BIGFAT"/>
  </drive>)");
    const std::string mount = mountOf("PD:IDE\\DISK\\/dev/veldrin/sde", "BIGFAT");
    ASSERT_FALSE(mount.empty());
    TestSupport::CaptureLog log;
    DeviceTrimmer job("PD:IDE\\DISK\\/dev/veldrin/sde");
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resNotSupported) << logText(log);
    EXPECT_TRUE(workFilesIn(mount).empty()) << run("ls -la " + mount);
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
    EXPECT_EQ(runToEnd(first), resOK);
    // The second run either finds the first one's work file and stops (its name is taken; the
    // first run's file is never opened), or runs after it.
    const Result late = runToEnd(second);
    EXPECT_TRUE(late == resOK || late == resAlreadyExists) << late << "\n" << logText(log);
    EXPECT_TRUE(workFilesIn(mount).empty());
}
