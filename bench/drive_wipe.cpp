// Drive erase speed against the system's own tools, on loop-attached images of an emulated
// machine in a temporary state folder (never a host disk): TRIM of a whole 8 GiB drive by the
// wiper against blkdiscard on the same loop device (goal: within 1.1x), and the overwrite of a
// 512 MiB drive against dd if=/dev/zero oflag=direct with the same 64 KiB writes (goal: no
// slower). Prints both ratios. Needs root and loop devices; says so and ends otherwise.
#include "devices/DeviceManagerImpl.h"
#include "devices/DeviceModel.h"
#include "drives/DeviceWiper.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/linux/LoopDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds from `since` to now, as a fraction. The steady clock cannot jump with system
// time changes, so a measured interval is never negative or inflated.
double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The loop device must present this very image before a tool is let at it.
bool presents(const std::string& loop, const std::string& image)
{
    // Takes the last component of the loop path (for example "/dev/loop3" gives "loop3") and reads
    // that device's backing file from sysfs. If the entry cannot be read, `backing` stays empty.
    std::ifstream in("/sys/block/" + loop.substr(loop.rfind('/') + 1) + "/loop/backing_file");
    std::string backing;
    std::getline(in, backing);
    // An empty backing path counts as not presented. equivalent compares file identity, not
    // spelling, so another path to the same image still matches.
    return !backing.empty() && std::filesystem::equivalent(backing, image);
}

// Times one erase from start until isActive turns false, polling once per millisecond. The result
// can therefore run up to about 1 ms past the real end. The time is returned whether or not the
// wipe succeeded; a failure only prints its result code.
double timeWipe(Devices::PhysicalDevice* drive, TrovikApp::WipeMode mode)
{
    TrovikApp::DeviceWiper wiper(drive, mode);
    Clock::time_point start = Clock::now();
    wiper.start(false);
    while (wiper.isActive()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        wiper.poll();
    }
    double took = seconds(start);
    if (wiper.result() != resOK)
        std::printf("wiper failed: %d\n", static_cast<int>(wiper.result()));
    return took;
}

// Runs the command through the shell with all output discarded, so the timing includes the shell's
// own start-up. A nonzero exit status is printed, and the time is still returned.
double timeCommand(const std::string& command)
{
    Clock::time_point start = Clock::now();
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        std::printf("failed: %s\n", command.c_str());
    return seconds(start);
}

}  // namespace

int main()
{
    if (!Platform::LoopDevice::available()) {
        std::printf("drive_wipe: needs root and loop devices to attach the emulated drives; skipped\n");
        return 0;
    }
    // mkdtemp fills in the XXXXXX in place, so on success the array holds the created folder's
    // path. On failure nothing has been made yet, so it returns at once.
    char folderTemplate[] = "/tmp/veldrin-bench-wipe.XXXXXX";
    if (!::mkdtemp(folderTemplate))
        return 1;
    std::string folder = folderTemplate;
    ::setenv("VELDRIN_ROOT", (folder + "/root").c_str(), 1);
    std::string machineFile = folder + "/machine.xml";
    {
        std::ofstream out(machineFile);
        // Two drives, each sized for its test. The image names are later checked as files inside
        // the temporary folder.
        out << "<?xml version=\"1.0\"?>\n<machine name=\"bench\">\n"
               "<drive path=\"/dev/veldrin/sda\" image=\"trim.img\" size=\"8G\" serial=\"BENCHTRIM\"/>\n"
               "<drive path=\"/dev/veldrin/sdb\" image=\"zero.img\" size=\"512M\" serial=\"BENCHZERO\"/>\n"
               "</machine>\n";
    }
    ::setenv("VELDRIN_MACHINE", machineFile.c_str(), 1);
    // Stays 1 unless both drives are listed and each loop device presents its expected image.
    int status = 1;
    {
        std::unique_ptr<Devices::DeviceManager> manager(Devices::Win32::createDeviceManager());
        manager->refresh();
        Devices::PhysicalDevice* trimDrive = nullptr;
        Devices::PhysicalDevice* zeroDrive = nullptr;
        for (u32 i = 0; i < manager->getPhysicalDeviceCount(); ++i) {
            Devices::PhysicalDevice* d = manager->getPhysicalDevice(i);
            // A null unique path becomes an empty string, so a drive without a path matches
            // neither name instead of being dereferenced.
            std::string path = d->getUniquePath() ? d->getUniquePath() : "";
            if (path == "/dev/veldrin/sda")
                trimDrive = d;
            else if (path == "/dev/veldrin/sdb")
                zeroDrive = d;
        }
        auto machine = Platform::EmulatedMachine::forFile(machineFile);
        std::string trimLoop = machine->attachment().loopPath("/dev/veldrin/sda");
        std::string zeroLoop = machine->attachment().loopPath("/dev/veldrin/sdb");
        // Neither blkdiscard nor dd runs until both loop devices are confirmed to be backed by
        // this run's own images. Otherwise they could be pointed at some other loop device.
        if (trimDrive && zeroDrive && presents(trimLoop, folder + "/trim.img") &&
            presents(zeroLoop, folder + "/zero.img")) {
            // The starting minimum is so large that the first round's time always replaces it.
            double wiperTrim = 1e9, toolTrim = 1e9, wiperZero = 1e9, toolZero = 1e9;
            // Three rounds, each keeping the best time. The tool and the wiper take turns on the
            // same device within a round.
            for (int round = 0; round < 3; ++round) {
                toolTrim = std::min(toolTrim, timeCommand("blkdiscard " + trimLoop));
                wiperTrim = std::min(wiperTrim, timeWipe(trimDrive, TrovikApp::wmTrim));
                // 64 KiB × 8192 = 512 MiB, exactly the size of sdb. oflag=direct bypasses the page
                // cache, and conv=fsync flushes before dd exits, so the time covers the writes
                // reaching the image.
                toolZero = std::min(toolZero, timeCommand("dd if=/dev/zero of=" + zeroLoop +
                                                          " bs=64K count=8192 oflag=direct conv=fsync"));
                wiperZero = std::min(wiperZero, timeWipe(zeroDrive, TrovikApp::wmOverwrite));
            }
            // Ratio as wiper over tool: for example, 1.2 s against 1.0 s prints 1.20, which is
            // above the 1.10 goal.
            std::printf("TRIM 8 GiB:       wiper %.3f s, blkdiscard %.3f s, ratio %.2f (goal <= 1.10)\n", wiperTrim,
                        toolTrim, wiperTrim / toolTrim);
            std::printf("overwrite 512 MiB: wiper %.3f s, dd %.3f s, ratio %.2f (goal <= 1.00)\n", wiperZero, toolZero,
                        wiperZero / toolZero);
            status = 0;
        } else {
            std::printf("drive_wipe: the machine's drives were not attached as expected\n");
        }
        // Runs in both branches: the manager is destroyed first, then the machine is released, and
        // only after that is the folder removed.
        manager.reset();
        Platform::EmulatedMachine::release(machineFile);
    }
    // The error_code overload keeps remove_all from throwing. A failed removal is ignored, and the
    // exit status reflects only the benchmark.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return status;
}
