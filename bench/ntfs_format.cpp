// Formatting a 100 GiB NTFS volume: our formatter (built-in volume stretched and written,
// flushed to the file) against mkntfs -Q with the same 512-byte sectors and 4096-byte clusters,
// each on a fresh sparse image file of that size. After the runs it prints the ratio of the mean
// times (ours / mkntfs); the goal is 1.0 or less. The built-in volume is expanded once per
// process, before the runs, and that time is printed on its own.
//
// Only image files below a fresh temporary folder are written; no device is touched.
#include "disk/engine/FormatterNTFS.h"
#include "disk/model/NTFSTemplateImage.h"
#include "platform/FileIO.h"
#include "runtime/HandleBlockWriter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr u64 kVolumeSize = 100ull << 30;

std::string g_folder;
double g_ours = 0, g_mkntfs = 0;
int g_oursRuns = 0, g_mkntfsRuns = 0;

// A fresh sparse image of the volume's size.
std::string freshImage(const char* name)
{
    const std::string path = g_folder + "/" + name;
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, kVolumeSize);
    return path;
}

void BM_FormatterNTFS(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const std::string image = freshImage("ours.img");
        state.ResumeTiming();
        const Clock::time_point begin = Clock::now();
        Result r = resInternalError;
        {
            const Platform::FileHandle handle = Platform::createFile(image, true, Platform::FileShare::none,
                                                                     Platform::FileDisposition::openExisting);
            if (handle != Platform::kInvalidFileHandle) {
                Utils::HandleBlockWriter writer(handle, 512, kVolumeSize / 512, 0);
                Clone::FormatterNTFS formatter;
                r = formatter.format(writer, 2048, kVolumeSize);
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (r != resOK)
            state.SkipWithError("the formatter failed");
        state.SetIterationTime(seconds);
        g_ours += seconds;
        ++g_oursRuns;
    }
}

void BM_Mkntfs(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const std::string image = freshImage("mkntfs.img");
        const std::string command = "PATH=/usr/sbin:/sbin:$PATH mkntfs -q -F -Q -s 512 -c 4096 '" + image + "' >/dev/null 2>&1";
        state.ResumeTiming();
        const Clock::time_point begin = Clock::now();
        const int rc = std::system(command.c_str());
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (rc != 0)
            state.SkipWithError("mkntfs failed");
        state.SetIterationTime(seconds);
        g_mkntfs += seconds;
        ++g_mkntfsRuns;
    }
}

BENCHMARK(BM_FormatterNTFS)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mkntfs)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (std::system("PATH=/usr/sbin:/sbin:$PATH command -v mkntfs >/dev/null 2>&1") != 0) {
        std::printf("ntfs_format: mkntfs (ntfs-3g) is not installed; nothing measured\n");
        return 0;
    }
    char templ[] = "/tmp/veldrin-bench-ntfs.XXXXXX";
    if (!::mkdtemp(templ)) {
        std::printf("ntfs_format: no temporary folder\n");
        return 1;
    }
    g_folder = templ;

    const Clock::time_point begin = Clock::now();
    std::vector<u8> image;
    Clone::ntfsTemplateImage(image);
    std::printf("built-in volume expanded in %.1f ms (once per process)\n",
                std::chrono::duration<double>(Clock::now() - begin).count() * 1000);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_oursRuns > 0 && g_mkntfsRuns > 0 && g_mkntfs > 0) {
        const double ours = g_ours / g_oursRuns, mkntfs = g_mkntfs / g_mkntfsRuns;
        std::printf("formatter %.1f ms, mkntfs -Q %.1f ms, ratio (ours / mkntfs) %.2f (goal: 1.00 or less)\n",
                    ours * 1000, mkntfs * 1000, ours / mkntfs);
    }
    std::filesystem::remove_all(g_folder);
    return 0;
}
