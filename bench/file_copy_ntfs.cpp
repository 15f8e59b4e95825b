// File copy between two NTFS volumes: our file copier (all four steps) as the clone runs it,
// between the two volumes opened in this process through libntfs-3g (the source image read-only,
// the target image for writing, closed and so written out inside the timed part), against
// `cp -a --preserve=all` between the same volumes mounted through ntfs-3g, on the same 1 GiB
// mixed tree (large, medium and many small files in nested folders, some with alternate
// streams). The source stays mounted read-only for cp (ntfs-3g and libntfs-3g share a read-only
// device); before every run the target image is formatted afresh (and mounted for cp), outside
// the timed part. After the runs it prints the ratio of the two mean times (ours / cp); the goal
// is 1.0 or less.
//
// Needs root, FUSE, mkntfs and ntfs-3g; without them it says so and does nothing. Everything
// lives in sparse images below a fresh folder; no host disk is touched.
#include "disk/engine/FileCopyManager.h"
#include "platform/linux/NtfsBackupTree.h"

#include "support/NtfsMount.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <vector>

namespace {

struct Setup {
    std::string folder;
    std::string sourceImage, targetImage;
    std::string source, target;
    std::unique_ptr<TestSupport::NtfsMount> sourceMount, targetMount;
};

Setup& setup()
{
    static Setup s;
    return s;
}

double g_ours = 0, g_cp = 0;
int g_oursRuns = 0, g_cpRuns = 0;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool makeVolume(const std::string& image)
{
    return run("truncate -s 0 " + image + " && truncate -s 1600M " + image + " && mkntfs -q -Q -F " + image);
}

// A fresh, empty target, mounted where mount is set.
bool freshTarget(bool mount)
{
    Setup& s = setup();
    s.targetMount.reset();
    if (!makeVolume(s.targetImage))
        return false;
    if (!mount)
        return true;
    s.targetMount = std::make_unique<TestSupport::NtfsMount>(s.targetImage, s.target, "streams_interface=xattr");
    return s.targetMount->mounted();
}

void writeFile(const std::string& path, size_t size, unsigned seed)
{
    std::vector<char> block(1 << 20);
    unsigned x = seed * 2654435761u + 1;
    for (char& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    for (size_t done = 0; f && done < size; done += block.size())
        std::fwrite(block.data(), 1, std::min(block.size(), size - done), f);
    if (f)
        std::fclose(f);
}

// 8 x 64 MiB, 64 x 4 MiB in 8 folders, 4096 x 64 KiB in 64 folders (every 16th with an
// alternate stream): 1 GiB.
bool fillSource()
{
    Setup& s = setup();
    TestSupport::NtfsMount mount(s.sourceImage, s.source, "streams_interface=xattr");
    if (!mount.mounted())
        return false;
    unsigned seed = 1;
    std::filesystem::create_directories(s.source + "/large");
    for (int i = 0; i < 8; ++i)
        writeFile(s.source + "/large/file" + std::to_string(i), 64u << 20, seed++);
    for (int d = 0; d < 8; ++d) {
        const std::string dir = s.source + "/medium/group" + std::to_string(d);
        std::filesystem::create_directories(dir);
        for (int i = 0; i < 8; ++i)
            writeFile(dir + "/file" + std::to_string(i), 4u << 20, seed++);
    }
    for (int d = 0; d < 64; ++d) {
        const std::string dir = s.source + "/small/a" + std::to_string(d % 8) + "/b" + std::to_string(d);
        std::filesystem::create_directories(dir);
        for (int i = 0; i < 64; ++i) {
            const std::string path = dir + "/file" + std::to_string(i) + ".dat";
            writeFile(path, 64u << 10, seed++);
            if (i % 16 == 0)
                setxattr(path.c_str(), "user.Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n", 26, 0);
        }
    }
    return mount.unmount();
}

void BM_OurFileCopy(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        if (!freshTarget(false)) {
            state.SkipWithError("the target could not be formatted");
            break;
        }
        Clone::FileCopyManager copier;
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        std::unique_ptr<Platform::NtfsBackupTree> source = Platform::NtfsBackupTree::open(setup().sourceImage, false);
        std::unique_ptr<Platform::NtfsBackupTree> target = Platform::NtfsBackupTree::open(setup().targetImage, true);
        Result r = source && target ? copier.setup(*source, "/", *target, "/", 1ull << 30) : resUnhandledOSError;
        for (auto step : {&Clone::FileCopyManager::startScan, &Clone::FileCopyManager::startCreateDirectories,
                          &Clone::FileCopyManager::startCopyFiles, &Clone::FileCopyManager::startFinishDirectories}) {
            if (r != resOK)
                break;
            r = (copier.*step)();
            while (r == resOK && copier.isRunning())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (r == resOK)
                r = copier.result();
        }
        // The copy is done once the target volume is written out.
        if (target && !target->close() && r == resOK)
            r = resUnhandledOSError;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (r != resOK)
            state.SkipWithError("the file copy failed");
        state.SetIterationTime(seconds);
        g_ours += seconds;
        ++g_oursRuns;
    }
}

void BM_CpPreserveAll(benchmark::State& state)
{
    const std::string command = "cp -a --preserve=all " + setup().source + "/. " + setup().target + "/";
    for (auto _ : state) {
        state.PauseTiming();
        if (!freshTarget(true)) {
            state.SkipWithError("the target could not be formatted and mounted");
            break;
        }
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        // cp complains that ntfs-3g keeps no owners and modes; the data is copied all the same.
        run(command);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        g_cp += seconds;
        ++g_cpRuns;
    }
}

BENCHMARK(BM_OurFileCopy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpPreserveAll)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

bool prepare()
{
    char templ[] = "/tmp/veldrin-bench-copy.XXXXXX";
    if (!::mkdtemp(templ))
        return false;
    Setup& s = setup();
    s.folder = templ;
    s.sourceImage = s.folder + "/source.img";
    s.targetImage = s.folder + "/target.img";
    s.source = s.folder + "/source";
    s.target = s.folder + "/target";
    std::filesystem::create_directories(s.source);
    std::filesystem::create_directories(s.target);
    if (!makeVolume(s.sourceImage) || !fillSource())
        return false;
    s.sourceMount = std::make_unique<TestSupport::NtfsMount>(s.sourceImage, s.source, "ro,streams_interface=xattr");
    return s.sourceMount->mounted();
}

void cleanUp()
{
    Setup& s = setup();
    s.targetMount.reset();
    s.sourceMount.reset();
    if (!s.folder.empty())
        std::filesystem::remove_all(s.folder);
}

}  // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 || !run("command -v mkntfs ntfs-3g")) {
        std::printf("file_copy_ntfs: needs root, FUSE, mkntfs and ntfs-3g to mount NTFS images; nothing measured\n");
        return 0;
    }
    if (!prepare()) {
        std::printf("file_copy_ntfs: the NTFS images could not be made, filled and mounted\n");
        cleanUp();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_oursRuns > 0 && g_cpRuns > 0 && g_cp > 0) {
        const double ours = g_ours / g_oursRuns, cp = g_cp / g_cpRuns;
        std::printf("file copier %.1f ms, cp -a --preserve=all %.1f ms, ratio (ours / cp) %.2f (goal: 1.00 or less)\n",
                    ours * 1000, cp * 1000, ours / cp);
    }
    cleanUp();
    return 0;
}
