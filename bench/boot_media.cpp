// Building the boot media from a file tree against the world's tools on the same tree:
// a 256 MiB ISO 9660 image against `xorriso -as mkisofs`, and a 240 MiB FAT16 image against
// `mkfs.fat` followed by `mcopy`. Prints the ratio of the times (tool / ours; 1 or more means
// ours is no slower). The trees and images live in a folder below the temporary folder.
#include "firmware/CDROMBuilder.h"
#include "firmware/FATBuilder.h"
#include "platform/Paths.h"
#include "runtime/File.h"
#include "runtime/FileSystem.h"
#include "runtime/Log.h"
#include "runtime/MemoryRandomAccessStream.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr u64 kMiB = 1024 * 1024;

std::string g_root;

// Error lines of the builders go to standard error.
class ErrorPrinter : public Log::LogDispatcher {
protected:
    void dispatch(const Log::LogRecord& record) override
    {
        if (record.level() >= Log::llError)
            Log::printRecordToStderr(record);
    }
};

// Fills folder with files of the given total size: four folders, 8.3 names, sizes of 1 to
// 8 MiB, random bytes.
void makeTree(const std::string& folder, u64 total)
{
    std::filesystem::create_directories(folder);
    // The fixed seed gives the same tree on every run, so each builder and each tool gets
    // identical input.
    std::mt19937_64 rng(42);
    std::vector<u64> block(kMiB / 8);
    u64 written = 0;
    for (int i = 0; written < total; ++i) {
        // Files go round robin into DIR0 to DIR3 by their index.
        const std::string dir = folder + "/DIR" + std::to_string(i % 4);
        std::filesystem::create_directories(dir);
        // The size is 1 to 8 MiB less up to 4095 bytes, so most files do not end on a 4 KiB
        // boundary. The last file is clipped so the sizes add up to total exactly. For example,
        // with total 10 MiB, written 9 MiB and a draw of 3 MiB - 100, the minimum gives 1 MiB.
        const u64 size = std::min<u64>(total - written, (1 + rng() % 8) * kMiB - rng() % 4096);
        std::FILE* f = std::fopen((dir + "/FILE" + std::to_string(i) + ".BIN").c_str(), "wb");
        for (u64 left = size; left > 0;) {
            // The block is refilled before each write, so no file repeats its content.
            for (u64& v : block)
                v = rng();
            const size_t n = static_cast<size_t>(std::min<u64>(left, kMiB));
            std::fwrite(block.data(), 1, n, f);
            left -= n;
        }
        std::fclose(f);
        written += size;
    }
}

std::vector<std::string> listTree(const std::string& folder)
{
    std::vector<std::string> files;
    // Callers join each returned name to folder with "/" to open it and hand the same name to
    // addFile as its place in the image.
    Files::listDirectory(folder, files);
    return files;
}

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double oursIso(const std::string& tree, const std::string& image)
{
    // Timing starts before the listing and the opens, so gathering the input counts against ours
    // as it does against the tool.
    const auto start = std::chrono::steady_clock::now();
    Disk::CDROMBuilder builder;
    for (const std::string& path : listTree(tree)) {
        auto* file = new Files::File(tree + "/" + path);
        file->open(false);
        builder.addFile(path, file);
    }
    Files::File out(image);
    out.create(true);
    if (builder.write(&out) != resOK)
        std::fprintf(stderr, "ISO build failed\n");
    return seconds(start);
}

double toolIso(const std::string& tree, const std::string& image)
{
    const auto start = std::chrono::steady_clock::now();
    // The tool's output is thrown away and only its exit status is checked. The time includes
    // starting the shell.
    const std::string command = "xorriso -as mkisofs -quiet -o '" + image + "' '" + tree + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "xorriso failed\n");
    return seconds(start);
}

double oursFat(const std::string& tree, const std::string& image)
{
    const auto start = std::chrono::steady_clock::now();
    Disk::FATBuilder builder;
    for (const std::string& path : listTree(tree)) {
        auto* file = new Files::File(tree + "/" + path);
        file->open(false);
        builder.addFile(path, file);
    }
    // This is a 512-byte sector of zeros carrying only the 0x55 0xAA boot signature at offsets 510
    // and 511, kept in memory and handed to the builder.
    Utils::MemoryRandomAccessStream bootSector;
    std::vector<u8> sector(512, 0);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    bootSector.write(sector.data(), 512);
    builder.setBootSector(&bootSector);
    Files::File out(image);
    out.create(true);
    const Result r = builder.write(&out);
    if (r != resOK)
        std::fprintf(stderr, "FAT build failed: %s\n", Utils::resultName(r));
    return seconds(start);
}

double toolFat(const std::string& tree, const std::string& image, u64 imageBytes)
{
    const auto start = std::chrono::steady_clock::now();
    // mkfs.fat with -C creates the image file itself, so an image left from the previous round is
    // removed first.
    std::filesystem::remove(image);
    // mkfs.fat takes the size in KiB blocks. For example, 251658240 bytes gives 245760. mcopy -s
    // then copies the tree's folders recursively into the image's root.
    const std::string command = "mkfs.fat -C -F 16 '" + image + "' " + std::to_string(imageBytes / 1024) +
                                " >/dev/null && mcopy -s -i '" + image + "' '" + tree + "'/* ::/";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "mkfs.fat/mcopy failed\n");
    return seconds(start);
}

void BM_OursIso(benchmark::State& state)
{
    // With Iterations(1) this is a single run inside the framework. The comparison printed at the
    // end comes from main's own loop.
    for (auto _ : state)
        oursIso(g_root + "/iso-tree", g_root + "/ours.iso");
}
BENCHMARK(BM_OursIso)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_XorrisoIso(benchmark::State& state)
{
    for (auto _ : state)
        toolIso(g_root + "/iso-tree", g_root + "/tool.iso");
}
BENCHMARK(BM_XorrisoIso)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ErrorPrinter printer;
    Log::setDispatcher(&printer);
    // Leftovers from an earlier run are cleared before the two trees are written. The ISO tree
    // holds 256 MiB less 64 KiB, that is 268369920 bytes.
    g_root = Platform::tempFolder() + "/veldrin-bench-boot-media";
    std::filesystem::remove_all(g_root);
    makeTree(g_root + "/iso-tree", 256 * kMiB - 64 * 1024);
    makeTree(g_root + "/fat-tree", 239 * kMiB);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The best of three runs of each, alternating so that neither gets a warmer machine.
    double ours = 1e9;
    double tool = 1e9;
    for (int i = 0; i < 3; ++i) {
        // Each round overwrites ours.iso and tool.iso, so the sizes printed below are those of the
        // last round's images.
        ours = std::min(ours, oursIso(g_root + "/iso-tree", g_root + "/ours.iso"));
        tool = std::min(tool, toolIso(g_root + "/iso-tree", g_root + "/tool.iso"));
    }
    std::printf("ISO image of %.0f MiB: ours %.2f s, xorriso -as mkisofs %.2f s (%.0f MiB), ratio (tool / ours) %.2f\n",
                std::filesystem::file_size(g_root + "/ours.iso") / double(kMiB), ours, tool,
                std::filesystem::file_size(g_root + "/tool.iso") / double(kMiB), tool / ours);

    ours = 1e9;
    tool = 1e9;
    for (int i = 0; i < 3; ++i) {
        ours = std::min(ours, oursFat(g_root + "/fat-tree", g_root + "/ours.img"));
        // ours.img is measured only after oursFat has finished this round, so the tool's image is
        // made exactly as large as ours.
        tool = std::min(tool, toolFat(g_root + "/fat-tree", g_root + "/tool.img",
                                      std::filesystem::file_size(g_root + "/ours.img")));
    }
    std::printf("FAT16 image of %.0f MiB: ours %.2f s, mkfs.fat + mcopy %.2f s, ratio (tool / ours) %.2f\n",
                std::filesystem::file_size(g_root + "/ours.img") / double(kMiB), ours, tool, tool / ours);

    // The dispatcher is reset before printer, a local, goes out of scope, so no log record reaches
    // a destroyed object.
    std::filesystem::remove_all(g_root);
    Log::setDispatcher(nullptr);
    return 0;
}
