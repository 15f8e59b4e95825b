// What one TRIM run costs the drive, and how long it takes against a bare discard of the same
// ranges. On emulated SSDs of a few GiB, mostly free (an NTFS volume through both methods, an
// ext4 volume through both), each round runs A: our TRIM job, then B: BLKDISCARD (what
// blkdiscard sends) of exactly the ranges that run's work file held, on the same partition,
// A B A B over several rounds. Before each A and each B the volume's free space is dirtied (a
// 256 MiB file written and deleted), so both have the same work to do. Printed per volume and
// method: the median of the bytes written to the drive during a run (the loop device's own
// write count, after a sync) as "... MiB written", the medians of both times (the job's from its
// start to the end of its worker's work, without the job's 50 ms poll) and their ratio.
// Goals: at most 16 MiB written per volume per run, at most 2x the time of the bare discard.
// Two more rows: an NTFS volume the user mounted through ntfs-3g with options of their own
// (owner, mode, name rules, atime and set-id flags), once with the folder's whole path and once
// with its name typed in the folder above it; each row says whether the mount came back with
// them after every run ("options kept") or not.
//
// Needs root and loop devices (the drives are attached as loop devices and mounted); without
// them it says so and does nothing. Everything lives below a fresh folder that is VELDRIN_ROOT
// for the run; no host disk is touched.
#include "devices/DeviceManagerImpl.h"
#include "drives/DeviceTrimmer.h"
#include "drives/DeviceTrimmerThreadATA.h"
#include "drives/DeviceTrimmerThreadFSCTL.h"
#include "platform/MountInfo.h"
#include "platform/StorageBackend.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/linux/LoopDevice.h"
#include "support/DriveWrites.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
    const char* name;
    const char* driveId;
    const char* drivePath;
    bool dataSetManagement;
    const char* userOptions;  // the ntfs-3g options the volume is mounted with first, or none
    bool relative = false;    // the folder given to ntfs-3g by its name, in the folder above it
};

const Target kTargets[] = {
    {"NTFS, file-level", "PD:IDE\\DISK\\/dev/veldrin/sda", "/dev/veldrin/sda", false, nullptr},
    {"NTFS, DATA SET MANAGEMENT", "PD:IDE\\DISK\\/dev/veldrin/sda", "/dev/veldrin/sda", true, nullptr},
    {"ext4, file-level", "PD:IDE\\DISK\\/dev/veldrin/sdb", "/dev/veldrin/sdb", false, nullptr},
    {"ext4, DATA SET MANAGEMENT", "PD:IDE\\DISK\\/dev/veldrin/sdb", "/dev/veldrin/sdb", true, nullptr},
    {"NTFS user mount, file-level", "PD:IDE\\DISK\\/dev/veldrin/sdc", "/dev/veldrin/sdc", false,
     "uid=1000,gid=1000,umask=027,windows_names,noatime,nosuid,nodev"},
    {"NTFS user mount, relative", "PD:IDE\\DISK\\/dev/veldrin/sdd", "/dev/veldrin/sdd", false,
     "uid=1000,gid=1000,umask=027,windows_names,noatime,nosuid,nodev", true},
};

// The mount table's line of the folder from its mount point on (the mount's id and parent's
// left out); empty when nothing is mounted there.
std::string mountLine(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, at;
        fields >> id >> parent >> numbers >> root >> at;
        if (at != folder)
            continue;
        // A mount made again joins a new peer group: its number ("shared:N") is left out.
        std::string kept, field;
        std::istringstream rest(line.substr(line.find(at)));
        while (rest >> field) {
            const size_t colon = field.find(':');
            if ((field.rfind("shared:", 0) == 0 || field.rfind("master:", 0) == 0 ||
                 field.rfind("propagate_from:", 0) == 0) && colon != std::string::npos)
                field = field.substr(0, colon);
            kept += (kept.empty() ? "" : " ") + field;
        }
        return kept;
    }
    return "";
}

// Mounts the NTFS volume at the folder again through ntfs-3g with the user's options, naming
// the folder by its whole path or (relative) by its name in the folder above it.
bool mountAsUser(const std::string& mount, const char* options, bool relative)
{
    const std::string folder = mount.substr(0, mount.find_last_not_of('/') + 1);
    std::string device;
    for (const Platform::MountEntry& e : Platform::readMountInfo())
        if (e.folder == folder) {
            device = e.source;
            break;
        }
    if (device.empty())
        return false;
    if (::umount2(folder.c_str(), 0) != 0)
        return false;
    for (int i = 0; i < 500; ++i) {
        const int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const size_t slash = folder.rfind('/');
    const std::string command =
        relative ? "cd '" + folder.substr(0, slash) + "' && ntfs-3g -o " + options + " " + device + " '" +
                       folder.substr(slash + 1) + "'"
                 : "ntfs-3g -o " + std::string(options) + " " + device + " " + folder;
    return std::system(command.c_str()) == 0;
}
constexpr int kRounds = 5;

// The ranges of the last run's work file: the partition's node and (offset, length) pairs.
struct Ranges {
    std::mutex lock;
    std::string device;
    std::vector<std::pair<u64, u64>> ranges;
};
Ranges g_ranges;
// When the last run's worker ended its work (before the job's poll, which looks every 50 ms).
std::atomic<Clock::rep> g_ended{0};

template <class Method>
class RecordingWorker : public Method {
public:
    using Method::Method;
    ~RecordingWorker() override
    {
        this->requestStop();
        this->join();
    }

protected:
    Result doTrim() override
    {
        const Result result = Method::doTrim();
        g_ended = Clock::now().time_since_epoch().count();
        return result;
    }
    void reached(const TRIM::DeviceTrimmerThread::VolumeEntry&, const Platform::WorkFile& file,
                 TRIM::DeviceTrimmerThread::WorkPhase phase) override
    {
        if (phase != TRIM::DeviceTrimmerThread::WorkPhase::sized)
            return;
        std::lock_guard<std::mutex> guard(g_ranges.lock);
        g_ranges.device = file.device();
        g_ranges.ranges.clear();
        for (const Platform::FileExtent& e : file.extents())
            g_ranges.ranges.emplace_back(e.physical, e.length);
    }
};

// One TRIM job of the drive; its time, or a negative one when it failed.
double runJob(const Target& target)
{
    const auto begin = Clock::now();
    TRIM::DeviceTrimmer job(target.driveId);
    job.impl().setThreadFactory([&](Devices::PhysicalDevice* drive, i32 parameter) -> TRIM::DeviceTrimmerThread* {
        if (target.dataSetManagement)
            return new RecordingWorker<TRIM::DeviceTrimmerThreadATA>(drive, parameter);
        return new RecordingWorker<TRIM::DeviceTrimmerThreadFSCTL>(drive, parameter);
    });
    job.start();
    while (job.isRunning()) {
        job.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Clock::time_point ended{Clock::duration(g_ended.load())};
    const double seconds = std::chrono::duration<double>(ended - begin).count();
    return job.result() == resOK ? seconds : -1;
}

// BLKDISCARD of the ranges the last run's work file held; its time, negative on failure.
double discardRanges()
{
    std::lock_guard<std::mutex> guard(g_ranges.lock);
    const auto begin = Clock::now();
    const int fd = ::open(g_ranges.device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    bool ok = true;
    for (const auto& [offset, length] : g_ranges.ranges) {
        u64 range[2] = {offset, length};
        ok = ok && ::ioctl(fd, BLKDISCARD, range) == 0;
    }
    ::close(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return ok ? seconds : -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main()
{
    if (!Platform::LoopDevice::available()) {
        std::printf("trim_write_count: needs root and loop devices to attach the emulated drives; nothing measured\n");
        return 0;
    }
    char templ[] = "/tmp/veldrin-bench-trimwrites.XXXXXX";
    if (!::mkdtemp(templ))
        return 1;
    const std::string folder = templ;
    const std::string machine = folder + "/machine.xml";
    std::ofstream(machine) << R"(<?xml version="1.0"?>
<machine name="bench-trim-writes">
  <drive path="/dev/veldrin/sda" size="3G" table="gpt" serial="BENCHTRIMN">
    <partition fs="ntfs" label="NTFS"/>
  </drive>
  <drive path="/dev/veldrin/sdb" size="3G" table="gpt" serial="BENCHTRIME">
    <partition fs="ext4" label="EXT4"/>
  </drive>
  <drive path="/dev/veldrin/sdc" size="3G" table="gpt" serial="BENCHTRIMU">
    <partition fs="ntfs" label="USER"/>
  </drive>
  <drive path="/dev/veldrin/sdd" size="3G" table="gpt" serial="BENCHTRIMR">
    <partition fs="ntfs" label="RELATIVE"/>
  </drive>
</machine>
)";
    ::setenv("VELDRIN_ROOT", (folder + "/root").c_str(), 1);
    ::setenv("VELDRIN_MACHINE", machine.c_str(), 1);
    int status = 0;
    {
        // Held for the whole run, so that the drives are listed once and not in the timed part.
        Devices::DeviceManager* shared = TRIM::acquireSharedDeviceManager();
        std::printf("%-28s %14s %12s %12s %8s\n", "volume, method", "written", "TRIM job", "discard", "ratio");
        for (const Target& target : kTargets) {
            const std::string mount = TestSupport::firstVolumeMount(*shared, target.driveId);
            if (mount.empty()) {
                std::printf("trim_write_count: the volume of %s is not mounted\n", target.drivePath);
                status = 1;
                break;
            }
            if (target.userOptions && !mountAsUser(mount, target.userOptions, target.relative)) {
                std::printf("trim_write_count: %s: could not mount it with the user's options\n", target.name);
                status = 1;
                continue;
            }
            const std::string mountedAs = mountLine(mount);
            bool kept = true;
            std::vector<double> ours, bare, written;
            for (int round = 0; round < kRounds; ++round) {
                TestSupport::dirtyFreeSpace(mount);
                const u64 before = TestSupport::loopBytesWritten(target.drivePath);
                const double a = runJob(target);
                ::sync();
                const u64 after = TestSupport::loopBytesWritten(target.drivePath);
                kept = kept && mountLine(mount) == mountedAs;
                TestSupport::dirtyFreeSpace(mount);
                const double b = discardRanges();
                if (a < 0 || b < 0) {
                    std::printf("trim_write_count: %s: the %s failed\n", target.name, a < 0 ? "TRIM job" : "discard");
                    status = 1;
                    break;
                }
                ours.push_back(a);
                bare.push_back(b);
                written.push_back(static_cast<double>(after - before) / (1 << 20));
            }
            if (ours.empty())
                continue;
            const double a = median(ours), b = median(bare);
            std::printf("%-28s %7.1f MiB written %9.1f ms %9.1f ms %7.2fx%s\n", target.name, median(written),
                        a * 1000, b * 1000, b > 0 ? a / b : 0.0,
                        target.userOptions ? (kept ? "  options kept" : "  options lost") : "");
            if (!kept)
                status = 1;
        }
        TRIM::releaseSharedDeviceManager(shared);
    }
    Platform::EmulatedMachine::release(machine);
    std::filesystem::remove_all(folder);
    return status;
}
