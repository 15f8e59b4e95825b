// Clone throughput: a 2 GiB MBR system drive (an NTFS system volume about half full, a second
// NTFS volume, a FAT volume) cloned with the clone performer onto a blank loop-attached drive
// twice, side by side: once with the source's volumes mounted (NTFS sources are snapshotted
// first) and once with them unmounted (read in place); against the world's tools on the same
// source: partclone.ntfs / partclone.fat per partition plus dd of the partition table's
// sectors, and dd of the whole source. Each run starts with the page cache dropped; the
// throughput is the source partitions' bytes over the run's time. Goals: at least 0.5 of
// partclone's speed mounted, 0.8 unmounted.
//
// Needs root, loop devices, FUSE and partclone (scripts/setup installs it); without them it
// says so and does nothing. Everything lives in sparse images below the benchmark's own
// VELDRIN_ROOT; no host disk is touched. Not one of CI's tests: run it by hand,
// build/bench/bench_clone_throughput; "--profile" runs only the unmounted clone, with nothing to
// compare it to, for a profiler to watch.
#include "disk/model/CloneDevice.h"
#include "disk/CloneFixture.h"
#include "disk/engine/CloneManager.h"
#include "disk/model/ClonePartition.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/engine/Performer.h"
#include "disk/engine/PerformerImpl.h"
#include "runtime/Log.h"
#include "support/HivexTools.h"
#include "support/TempFolder.h"
#include "support/ToolRunner.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr u64 MiB = 1ull << 20;
constexpr u64 kSystemFill = 950 * MiB;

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
};

struct PerformerRun {
    bool ok = false;
    double seconds = 0;
    std::vector<Placed> placed;
};

// One clone of the fixture's source onto its blank target by the performer, its per-action
// timings printed from the run's log.
PerformerRun clone(TestSupport::CloneFixture& fixture, const char* title)
{
    PerformerRun r;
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
        for (u32 i = 0; i < source->partitionCount(); ++i)
            performer->addSource(source->partition(i));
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
                    r.placed.push_back({p, entry.targetOffset});
        manager.destroyPerformer(performer);
        Log::setDispatcher(nullptr);
    }
    std::printf("clone performer, %s:\n%s", title,
                TestSupport::runTool("grep -o 'Action [0-9]*.*Elapsed [0-9]*ms ([0-9.]*%)' " + logPath).output.c_str());
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool profile = argc > 1 && std::string(argv[1]) == "--profile";
    const u64 sourceSize = 2048 * MiB, targetSize = 2304 * MiB;
    if (geteuid() != 0 || !run("command -v partclone.ntfs partclone.fat dd >/dev/null")) {
        std::printf("clone_throughput: needs root and partclone (scripts/setup installs it); nothing measured\n");
        return 0;
    }
    // The system volume (about 1.95 GiB) about half full; one fixture per run, so that each
    // performer clones onto a blank drive.
    PerformerRun mounted;
    if (!profile) {
        TestSupport::CloneFixture fixture(TestSupport::CloneFixture::Scheme::MBR, targetSize, "", kSystemFill,
                                          sourceSize);
        if (!fixture.skipReason().empty()) {
            std::printf("clone_throughput: %s; nothing measured\n", fixture.skipReason().c_str());
            return 0;
        }
        mounted = clone(fixture, "source volumes mounted");
    }
    TestSupport::CloneFixture fixture(TestSupport::CloneFixture::Scheme::MBR, targetSize, "", kSystemFill, sourceSize);
    if (!fixture.skipReason().empty()) {
        std::printf("clone_throughput: %s; nothing measured\n", fixture.skipReason().c_str());
        return 0;
    }
    u64 bytes = 0;
    for (const auto& p : fixture.partitions())
        bytes += p.size;
    for (const std::string& folder : fixture.sourceMountFolders())
        if (!run("umount " + folder))
            return 1;
    const PerformerRun unmounted = clone(fixture, "source volumes unmounted");
    if (profile) {
        std::printf("  clone performer, unmounted  %8.2f s\n", unmounted.seconds);
        return unmounted.ok ? 0 : 1;
    }
    if (!mounted.ok || !unmounted.ok)
        return 1;
    const std::vector<Placed>& placed = unmounted.placed;
    fixture.release();
    // partclone per partition into the same places of a blank image, and dd of the table's
    // sectors (the MBR, the EBR of the logical partition).
    TestSupport::TempFolder folder;
    const std::string partcloneTarget = folder / "partclone.img", ddTarget = folder / "dd.img";
    if (!blankImage(partcloneTarget, targetSize) || !blankImage(ddTarget, targetSize))
        return 1;
    dropCaches();
    auto start = Clock::now();
    bool ok = run("dd if=" + fixture.sourceImage() + " of=" + partcloneTarget + " bs=1M count=1 conv=notrunc status=none");
    for (const Placed& p : placed) {
        // The FAT volume's status entry, as fusefat leaves it on unmount, reports an I/O error
        // that partclone.fat stops at unless forced.
        const std::string tool = p.source.fs == "ntfs" ? "partclone.ntfs" : "partclone.fat -F";
        TestSupport::RegionLoop from(fixture.sourceImage(), p.source.offset, p.source.size);
        TestSupport::RegionLoop to(partcloneTarget, p.targetOffset, p.source.size, true);
        ok = ok && !from.device().empty() && !to.device().empty() &&
             run(tool + " -q -b -s " + from.device() + " -o " + to.device());
        if (p.source.number >= 5)
            ok = ok && run("dd if=" + fixture.sourceImage() + " of=" + partcloneTarget + " bs=512 count=1 skip=" +
                           std::to_string(p.source.offset / 512 - 2048) + " seek=" +
                           std::to_string(p.source.offset / 512 - 2048) + " conv=notrunc status=none");
    }
    ::sync();
    const double partclone = seconds(start);

    dropCaches();
    start = Clock::now();
    ok = ok && run("dd if=" + fixture.sourceImage() + " of=" + ddTarget + " bs=4M conv=notrunc,fsync status=none");
    const double dd = seconds(start);

    if (!ok)
        return 1;

    auto rate = [&](double s) { return static_cast<double>(bytes) / MiB / s; };
    std::printf("clone_throughput: %llu MiB of partitions\n", static_cast<unsigned long long>(bytes / MiB));
    std::printf("  clone performer, mounted    %8.2f s  %8.1f MiB/s\n", mounted.seconds, rate(mounted.seconds));
    std::printf("  clone performer, unmounted  %8.2f s  %8.1f MiB/s\n", unmounted.seconds, rate(unmounted.seconds));
    std::printf("  partclone + dd              %8.2f s  %8.1f MiB/s\n", partclone, rate(partclone));
    std::printf("  dd of the source            %8.2f s  %8.1f MiB/s\n", dd, rate(dd));
    std::printf("  ratio to partclone: mounted %.2f (goal >= 0.5), unmounted %.2f (goal >= 0.8)\n",
                partclone / mounted.seconds, partclone / unmounted.seconds);
    std::printf("  ratio to dd: mounted %.2f, unmounted %.2f\n", dd / mounted.seconds, dd / unmounted.seconds);
    return 0;
}
