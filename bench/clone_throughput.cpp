// Clone throughput: a 2 GiB MBR system drive (an NTFS system volume, a second NTFS volume, a
// FAT volume) cloned with the clone performer onto its loop-attached target, against the
// world's tools on the same source: partclone.ntfs / partclone.fat per partition (progress
// refresh interval 0, so that it never waits for its progress line) plus dd of the partition
// table's sectors, and dd of the whole source once. Two layouts of the system volume:
//   large    950 MiB in 15 files of 64 MiB (the clone's per-file costs hidden);
//   realistic  tens of thousands of small files of 0-64 KiB (most of them small) in a deep
//            tree, a few large files, a named stream on every 50th file.
// For each layout the source's volumes are first mounted (NTFS sources are snapshotted), then
// unmounted (read in place); in each state the clone and partclone take turns, A B A B, over
// several rounds, each run with the page cache dropped. Printed: each side's median and spread
// (lowest-highest) and the ratio of the medians (partclone's time over the clone's). Goals on
// the realistic layout: at least 0.5 of partclone's speed mounted, 0.8 unmounted.
//
// Needs root, loop devices, FUSE and partclone (scripts/setup installs it); without them it
// says so and does nothing. Everything lives in sparse images below the benchmark's own
// VELDRIN_ROOT; no host disk is touched. Not one of CI's tests: run it by hand,
// build/bench/bench_clone_throughput [--rounds N] [--layout large|realistic]; "--profile"
// runs only one clone of the chosen layout (default realistic), unmounted (or, with
// "--mounted", mounted), with nothing to compare it to, for a profiler to watch; with
// "--minimum" its NTFS volumes shrunk to their minimum sizes, and with "--verify" the copy
// compared afterwards with its source, file by file and stream by stream (names, types, sizes,
// times, modes, content and every extended attribute ntfs-3g shows: streams, security,
// attributes) for NTFS, byte by byte for the volumes copied as they are.
#include "disk/model/CloneDevice.h"
#include "disk/CloneFixture.h"
#include "disk/engine/CloneManager.h"
#include "disk/model/ClonePartition.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolume.h"
#include "disk/engine/Performer.h"
#include "disk/engine/PerformerImpl.h"
#include "disk/layout/LayoutAnalyser.h"
#include "disk/layout/Section.h"
#include "runtime/Log.h"
#include "support/HivexTools.h"
#include "support/NtfsMount.h"
#include "support/TempFolder.h"
#include "support/ToolRunner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/xattr.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr u64 MiB = 1ull << 20;
constexpr u64 kLargeFill = 950 * MiB;
// The realistic layout's large files (in pieces of 64 MiB) and its small ones.
constexpr u64 kRealisticFill = 256 * MiB;
constexpr u32 kSmallFiles = 24000;

bool run(const std::string& command)
{
    const TestSupport::ToolResult result = TestSupport::runTool(command);
    if (result.exitCode != 0)
        std::fprintf(stderr, "%s failed:\n%s\n", command.c_str(), result.output.c_str());
    return result.exitCode == 0;
}

// Written data out of the page cache, and the cache emptied, so that every run reads the
// source from its image.
void dropCaches()
{
    ::sync();
    run("sh -c 'echo 3 > /proc/sys/vm/drop_caches'");
}

bool blankImage(const std::string& path, u64 size)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    const bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Placed {
    TestSupport::CloneSourcePartition source;
    u64 targetOffset = 0;
    u64 targetSize = 0;
};

struct PerformerRun {
    bool ok = false;
    double seconds = 0;
    std::vector<Placed> placed;
};

// One clone of the fixture's source onto its blank target by the performer, its per-action
// timings printed from the run's log.
PerformerRun clone(TestSupport::CloneFixture& fixture, const char* title, bool quiet, bool minimum = false)
{
    PerformerRun r;
    // The target blank again for each run: the regions the clone model reads to call a disk
    // without a table empty (its first and last bytes, the same amounts) zeroed.
    const std::string target = fixture.targetLoop();
    const std::string zero = "dd if=/dev/zero of=" + target + " bs=1M conv=notrunc,fsync status=none";
    run(zero + " count=" + std::to_string(Disk::kEmptinessHeadBytes / MiB));
    run("sh -c '" + zero + " count=" + std::to_string(Disk::kEmptinessTailBytes / MiB) + " seek=$(( $(blockdev --getsize64 " +
        target + ") / 1048576 - " + std::to_string(Disk::kEmptinessTailBytes / MiB) + " ))'");
    TestSupport::TempFolder logFolder;
    const std::string logPath = logFolder / "clone.log";
    {
        Log::LogDispatcherFILE logFile(logPath.c_str());
        Log::setDispatcher(&logFile);
        Clone::Manager manager;
        if (manager.rescan() != resOK) {
            Log::setDispatcher(nullptr);
            return r;
        }
        Clone::Device* source = nullptr;
        Clone::Device* target = nullptr;
        for (u32 i = 0; i < manager.deviceCount(); ++i)
            (manager.device(i)->partitionCount() ? source : target) = manager.device(i);
        Clone::Performer* performer = manager.createPerformer();
        performer->setTarget(target);
        performer->setClearTarget(true);
        performer->setTargetPartitionScheme(source->partitionScheme());
        for (u32 i = 0; i < source->partitionCount(); ++i) {
            Clone::Partition* p = source->partition(i);
            performer->addSource(p);
            if (minimum && p->simpleVolume() && p->simpleVolume()->isResizable())
                performer->setSourceSize(i, (p->simpleVolume()->minimumSize() + 4095) / 4096 * 4096);
        }
        TestSupport::useSnapshotProgram(*performer, VELDRIN_OMBRIX);
        dropCaches();
        const auto start = Clock::now();
        const Clone::ErrorCode result = performer->perform();
        r.seconds = seconds(start);
        r.ok = result == Clone::OK;
        if (!r.ok)
            std::fprintf(stderr, "the clone (%s) failed: %s\n", title, Clone::errorCodeName(result));
        for (const auto& entry : performer->impl()->sources)
            for (const auto& p : fixture.partitions())
                if (p.offset == entry.partition->offset)
                    r.placed.push_back({p, entry.targetOffset, entry.targetSize});
        manager.destroyPerformer(performer);
        Log::setDispatcher(nullptr);
    }
    if (!quiet)
        std::printf(
            "clone performer, %s:\n%s", title,
            TestSupport::runTool("grep -o 'Action [0-9]*.*Elapsed [0-9]*ms ([0-9.]*%)' " + logPath).output.c_str());
    return r;
}

// The realistic layout's small files on the mounted system volume: a deep tree of folders
// (three to eight levels), twelve files in each, sizes from 0 to 64 KiB with most of them small
// (the cube of an even spread), a named stream on every 50th. False when they cannot be written;
// streams that the mount cannot take are left out with a line that says so.
bool writeSmallFiles(const std::string& volume, u32 count)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    u64 state = 0x9E3779B97F4A7C15ull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Each file starts somewhere in the first 4 KiB, so that no two files are alike.
    std::vector<char> bytes(68 * 1024);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(next());
    bool streams = true;
    for (u32 i = 0; i < count; ++i) {
        const u32 folder = i / 12;
        std::string path = volume + "/tree";
        const u32 depth = 3 + folder % 6;
        for (u32 level = 0, k = folder; level < depth; ++level, k /= 5)
            path += "/" + std::string(1, static_cast<char>('a' + level)) + std::to_string(k % 5);
        if (i % 12 == 0)
            fs::create_directories(path, ec);
        const double spread = static_cast<double>(next() % 1000000) / 1000000.0;
        const size_t size = static_cast<size_t>(65536.0 * spread * spread * spread);
        const std::string file = path + "/file" + std::to_string(i) + ".dat";
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data() + next() % 4096, static_cast<std::streamsize>(size));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            return false;
        }
        out.close();
        if (streams && i % 50 == 0 && ::setxattr(file.c_str(), "user.summary", bytes.data(), 300, 0) != 0) {
            std::printf("clone_throughput: the mount takes no named streams; none written\n");
            streams = false;
        }
    }
    return true;
}

// partclone per partition into the clone's places on a blank image, and dd of the table's
// sectors (the MBR, the EBR of the logical partition); the seconds it took, or a negative
// figure when a tool failed.
double partclone(TestSupport::CloneFixture& fixture, const std::vector<Placed>& placed, u64 targetSize)
{
    TestSupport::TempFolder folder;
    const std::string target = folder / "partclone.img";
    if (!blankImage(target, targetSize))
        return -1;
    dropCaches();
    const auto start = Clock::now();
    bool ok = run("dd if=" + fixture.sourceImage() + " of=" + target + " bs=1M count=1 conv=notrunc status=none");
    for (const Placed& p : placed) {
        // The FAT volume's status entry, as fusefat leaves it on unmount, reports an I/O error
        // that partclone.fat stops at unless forced. "-f 0": no waits for the progress line.
        const std::string tool = p.source.fs == "ntfs" ? "partclone.ntfs" : "partclone.fat -F";
        TestSupport::RegionLoop from(fixture.sourceImage(), p.source.offset, p.source.size);
        TestSupport::RegionLoop to(target, p.targetOffset, p.source.size, true);
        ok = ok && !from.device().empty() && !to.device().empty() &&
             run(tool + " -q -f 0 -b -s " + from.device() + " -o " + to.device());
        if (p.source.number >= 5)
            ok = ok && run("dd if=" + fixture.sourceImage() + " of=" + target + " bs=512 count=1 skip=" +
                           std::to_string(p.source.offset / 512 - 2048) + " seek=" +
                           std::to_string(p.source.offset / 512 - 2048) + " conv=notrunc status=none");
    }
    ::sync();
    const double taken = seconds(start);
    return ok ? taken : -1;
}

// Each entry of a mounted tree through command, in name order; the folders the boot fixes
// rewrite (their hives) left out.
std::string perEntry(const std::string& root, const std::string& command)
{
    return TestSupport::runTool("cd " + root + " && find . -path ./Windows -prune -o -path ./Boot -prune -o -print0 | sort -z | xargs -0 " +
                                command)
        .output;
}

// The clone compared with its source once the drives are let go: NTFS volumes mounted
// read-only through ntfs-3g (streams as extended attributes) and compared entry by entry, the
// volumes copied as they are compared byte by byte. True when nothing differs.
bool verify(TestSupport::CloneFixture& fixture, const std::vector<Placed>& placed)
{
    fixture.release();
    bool same = true;
    TestSupport::TempFolder folder;
    for (size_t i = 0; i < placed.size(); ++i) {
        const Placed& p = placed[i];
        const std::string what = "partition " + std::to_string(p.source.number);
        if (p.source.fs != "ntfs") {
            // Byte by byte, but for the sectors before the partition that its boot sector (and a
            // FAT32 volume's backup of it) counts: the new partition's place.
            const std::string differing =
                TestSupport::runTool("cmp -l -n " + std::to_string(p.source.size) + " -i " + std::to_string(p.source.offset) + ":" +
                                     std::to_string(p.targetOffset) + " " + fixture.sourceImage() + " " +
                                     fixture.targetImage() + " | awk '{ print $1 }'")
                    .output;
            // A source read while mounted was copied with the mount's state: the clean-shutdown
            // and error bits of each FAT's second entry, which its unmount has since set again.
            std::vector<u8> boot(512);
            std::ifstream(fixture.sourceImage(), std::ios::binary)
                .seekg(static_cast<std::streamoff>(p.source.offset))
                .read(reinterpret_cast<char*>(boot.data()), 512);
            const u64 sector = Disk::readLE16(&boot[11]), reserved = Disk::readLE16(&boot[14]), fats = boot[16];
            const u64 fat16Sectors = Disk::readLE16(&boot[22]);
            const u64 fatSectors = fat16Sectors ? fat16Sectors : Disk::readLE32(&boot[36]);
            const u64 entry = fat16Sectors ? 2 : 4;
            std::vector<std::pair<u64, u64>> allowed = {{29, 32}, {6 * 512 + 29, 6 * 512 + 32}};
            for (u64 k = 0; k < fats; ++k) {
                const u64 first = (reserved + k * fatSectors) * sector + entry + 1;
                allowed.emplace_back(first, first + entry - 1);
            }
            bool equal = true;
            std::istringstream positions(differing);
            for (u64 at = 0; positions >> at;)
                equal = equal && std::any_of(allowed.begin(), allowed.end(),
                                             [at](const auto& r) { return at >= r.first && at <= r.second; });
            std::printf("  %s (copied as it is): %s\n", what.c_str(),
                        equal ? "identical but for its place and its mounted state" : ("DIFFERS at bytes " + differing.substr(0, 80)).c_str());
            same = same && equal;
            continue;
        }
        const std::string src = folder / ("src" + std::to_string(i)), dst = folder / ("dst" + std::to_string(i));
        std::filesystem::create_directories(src);
        std::filesystem::create_directories(dst);
        TestSupport::RegionLoop sourceLoop(fixture.sourceImage(), p.source.offset, p.source.size);
        TestSupport::RegionLoop targetLoop(fixture.targetImage(), p.targetOffset, p.targetSize);
        const bool fixed = run("ntfsfix -n " + targetLoop.device());
        TestSupport::NtfsMount sourceMount(sourceLoop.device(), src, "ro,streams_interface=xattr");
        TestSupport::NtfsMount targetMount(targetLoop.device(), dst, "ro,streams_interface=xattr");
        if (!sourceMount.mounted() || !targetMount.mounted()) {
            std::printf("  %s: could not be mounted to compare\n", what.c_str());
            return false;
        }
        const std::string fields = "stat --printf='%n|%F|%s|%x|%y|%a\\n'";
        const std::string streams = "getfattr -h -d -m - -e hex";
        const std::string entries = perEntry(src, fields);
        const bool listed = entries == perEntry(dst, fields);
        const bool attributes = perEntry(src, streams) == perEntry(dst, streams);
        const bool content = run("diff -r -q --no-dereference -x Windows -x Boot " + src + " " + dst);
        const size_t count = static_cast<size_t>(std::count(entries.begin(), entries.end(), '\n'));
        std::printf("  %s (NTFS, %zu entries): ntfsfix %s, entries %s, streams and attributes %s, content %s\n",
                    what.c_str(), count, fixed ? "clean" : "FAILED", listed ? "same" : "DIFFER",
                    attributes ? "same" : "DIFFER", content ? "same" : "DIFFERS");
        same = same && fixed && listed && attributes && content;
    }
    return same;
}

struct Spread {
    double median = 0, lowest = 0, highest = 0;
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    Spread s;
    if (values.empty())
        return s;
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.lowest = values.front();
    s.highest = values.back();
    return s;
}

struct Layout {
    const char* name;
    u64 fill;
    u32 smallFiles;
};

// One layout measured; 0 when measured or skipped, 1 when a run failed.
int measure(const Layout& layout, u32 rounds, bool profile, bool profileMounted, bool minimum, bool check)
{
    const u64 sourceSize = 2048 * MiB, targetSize = 2304 * MiB;
    TestSupport::CloneFixture fixture(TestSupport::CloneFixture::Scheme::MBR, targetSize, "", layout.fill, sourceSize);
    if (!fixture.skipReason().empty()) {
        std::printf("clone_throughput: %s; nothing measured\n", fixture.skipReason().c_str());
        return 0;
    }
    if (layout.smallFiles) {
        std::string system;
        for (const std::string& folder : fixture.sourceMountFolders())
            if (std::filesystem::exists(folder + "/Windows"))
                system = folder;
        if (system.empty() || !writeSmallFiles(system, layout.smallFiles))
            return 1;
        ::sync();
    }
    u64 bytes = 0;
    for (const auto& p : fixture.partitions())
        bytes += p.size;
    auto unmount = [&fixture]() {
        for (const std::string& folder : fixture.sourceMountFolders())
            if (!run("umount " + folder))
                return false;
        return true;
    };
    if (profile) {
        if (!profileMounted && !unmount())
            return 1;
        const char* state = profileMounted ? "mounted" : "unmounted";
        const PerformerRun r = clone(fixture, state, false, minimum);
        std::printf("  clone performer, %s layout, %s%s  %8.2f s\n", layout.name, state, minimum ? ", at the minimum sizes" : "",
                    r.seconds);
        if (!r.ok)
            return 1;
        return check && !verify(fixture, r.placed) ? 1 : 0;
    }
    std::vector<double> times[4];  // clone mounted, partclone, clone unmounted, partclone
    for (int state = 0; state < 2; ++state) {
        if (state == 1 && !unmount())
            return 1;
        const char* title = state == 0 ? "source volumes mounted" : "source volumes unmounted";
        for (u32 round = 0; round < rounds; ++round) {
            const PerformerRun r = clone(fixture, title, round > 0);
            if (!r.ok)
                return 1;
            times[2 * state].push_back(r.seconds);
            const double p = partclone(fixture, r.placed, targetSize);
            if (p < 0)
                return 1;
            times[2 * state + 1].push_back(p);
        }
    }
    const std::string source = fixture.sourceImage();
    fixture.release();
    TestSupport::TempFolder folder;
    const std::string ddTarget = folder / "dd.img";
    if (!blankImage(ddTarget, targetSize))
        return 1;
    dropCaches();
    const auto start = Clock::now();
    if (!run("dd if=" + source + " of=" + ddTarget + " bs=4M conv=notrunc,fsync status=none"))
        return 1;
    const double dd = seconds(start);

    auto rate = [&](double s) { return static_cast<double>(bytes) / MiB / s; };
    std::printf("clone_throughput, %s layout: %llu MiB of partitions, %u rounds (A B A B)\n", layout.name,
                static_cast<unsigned long long>(bytes / MiB), rounds);
    const char* names[4] = {"clone performer, mounted", "partclone + dd, mounted", "clone performer, unmounted",
                            "partclone + dd, unmounted"};
    Spread spreads[4];
    for (int i = 0; i < 4; ++i) {
        spreads[i] = spreadOf(times[i]);
        std::printf("  %-28s median %7.2f s (%.2f-%.2f)  %8.1f MiB/s\n", names[i], spreads[i].median, spreads[i].lowest,
                    spreads[i].highest, rate(spreads[i].median));
    }
    std::printf("  %-28s        %7.2f s              %8.1f MiB/s\n", "dd of the source, once", dd, rate(dd));
    std::printf("  ratio to partclone (medians): mounted %.2f (goal >= 0.5), unmounted %.2f (goal >= 0.8)\n",
                spreads[1].median / spreads[0].median, spreads[3].median / spreads[2].median);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    bool profile = false, profileMounted = false, minimum = false, check = false;
    u32 rounds = 3;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--profile")
            profile = true;
        else if (arg == "--mounted")
            profileMounted = true;
        else if (arg == "--minimum")
            minimum = true;
        else if (arg == "--verify")
            check = true;
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = static_cast<u32>(std::max(1, std::atoi(argv[++i])));
        else if (arg == "--layout" && i + 1 < argc)
            only = argv[++i];
    }
    if (geteuid() != 0 || !run("command -v partclone.ntfs partclone.fat dd >/dev/null")) {
        std::printf("clone_throughput: needs root and partclone (scripts/setup installs it); nothing measured\n");
        return 0;
    }
    const Layout layouts[] = {{"large", kLargeFill, 0}, {"realistic", kRealisticFill, kSmallFiles}};
    if (profile && only.empty())
        only = "realistic";
    for (const Layout& layout : layouts) {
        if (!only.empty() && only != layout.name)
            continue;
        if (const int failed = measure(layout, rounds, profile, profileMounted, minimum, check))
            return failed;
    }
    return 0;
}
