// TRIM of one loop-attached NTFS volume of an emulated SSD: our TRIM job (file-level method)
// against fstrim on the same mounted volume. Before every run the volume's free space is
// dirtied (a 256 MiB file written and deleted), so both have the same work to do. After the
// runs it prints the ratio of the two mean times (ours / fstrim). The ratio is information, not a
// goal: the job takes the volume out of its mounts, sizes a work file in-process and discards
// exactly the clusters it holds, because ntfs-3g's own FITRIM (what fstrim sends) discards live
// clusters at the volume's end. fstrim is the lower bound of a method that is not safe here;
// bench_trim_write_count measures the job against a bare discard of its own ranges.
//
// Needs root and loop devices (the machine's drive is attached as a loop device and mounted
// through ntfs-3g); without them it says so and does nothing. Everything lives below a fresh
// folder that is VELDRIN_ROOT for the run; no host disk is touched.
#include "devices/DeviceManagerImpl.h"
#include "drives/DeviceTrimmer.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/linux/LoopDevice.h"
#include "support/DriveWrites.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const kDrive = "PD:IDE\\DISK\\/dev/veldrin/sda";

struct Setup {
    std::string folder;
    std::string machine;
    std::string mount;
    Devices::DeviceManager* shared = nullptr;
};

Setup& setup()
{
    static Setup s;
    return s;
}

double g_ours = 0, g_fstrim = 0;
int g_oursRuns = 0, g_fstrimRuns = 0;

void BM_OurTrimJob(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        TestSupport::dirtyFreeSpace(setup().mount);
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        TRIM::DeviceTrimmer job(kDrive);
        job.start();
        while (job.isRunning()) {
            job.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (job.result() != resOK)
            state.SkipWithError("the TRIM job failed");
        state.SetIterationTime(seconds);
        g_ours += seconds;
        ++g_oursRuns;
    }
}

void BM_Fstrim(benchmark::State& state)
{
    const std::string command = "fstrim " + setup().mount + " >/dev/null 2>&1";
    for (auto _ : state) {
        state.PauseTiming();
        TestSupport::dirtyFreeSpace(setup().mount);
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        const int rc = std::system(command.c_str());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (rc != 0)
            state.SkipWithError("fstrim failed");
        state.SetIterationTime(seconds);
        g_fstrim += seconds;
        ++g_fstrimRuns;
    }
}

BENCHMARK(BM_OurTrimJob)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fstrim)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

bool prepare()
{
    char templ[] = "/tmp/veldrin-bench-trim.XXXXXX";
    if (!::mkdtemp(templ))
        return false;
    Setup& s = setup();
    s.folder = templ;
    s.machine = s.folder + "/machine.xml";
    std::ofstream(s.machine) << R"(<?xml version="1.0"?>
<machine name="bench-trim">
  <drive path="/dev/veldrin/sda" size="2G" table="gpt" serial="BENCHTRIM1">
    <partition fs="ntfs" label="BENCH"/>
  </drive>
</machine>
)";
    ::setenv("VELDRIN_ROOT", (s.folder + "/root").c_str(), 1);
    ::setenv("VELDRIN_MACHINE", s.machine.c_str(), 1);
    // Held for the whole run, so that the drives are listed once and not in the timed part.
    s.shared = TRIM::acquireSharedDeviceManager();
    s.mount = TestSupport::firstVolumeMount(*s.shared, kDrive);
    return !s.mount.empty();
}

void cleanUp()
{
    Setup& s = setup();
    if (s.shared)
        TRIM::releaseSharedDeviceManager(s.shared);
    if (!s.machine.empty())
        Platform::EmulatedMachine::release(s.machine);
    if (!s.folder.empty())
        std::filesystem::remove_all(s.folder);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!Platform::LoopDevice::available()) {
        std::printf("trim_ntfs: needs root and loop devices to attach the emulated drive; nothing measured\n");
        return 0;
    }
    if (!prepare()) {
        std::printf("trim_ntfs: the emulated NTFS volume could not be attached and mounted\n");
        cleanUp();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_oursRuns > 0 && g_fstrimRuns > 0 && g_fstrim > 0) {
        const double ours = g_ours / g_oursRuns, fstrim = g_fstrim / g_fstrimRuns;
        std::printf("TRIM job %.1f ms, fstrim %.1f ms, ratio (ours / fstrim) %.2f\n",
                    ours * 1000, fstrim * 1000, ours / fstrim);
    }
    cleanUp();
    return 0;
}
