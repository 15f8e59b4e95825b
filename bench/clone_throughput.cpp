// Clone throughput: a 2 GiB MBR system drive (an NTFS system volume about half full, a second
// NTFS volume, a FAT volume) cloned with the clone performer onto a blank loop-attached drive,
// against the world's tools on the same source: partclone.ntfs / partclone.fat per partition
// plus dd of the partition table's sectors, and dd of the whole source. Each run starts with
// the page cache dropped; the throughput is the source partitions' bytes over the run's time.
// Goal: at least partclone's speed, never below dd's.
//
// Needs root, loop devices, FUSE and partclone (scripts/setup installs it); without them it
// says so and does nothing. Everything lives in sparse images below the benchmark's own
// VELDRIN_ROOT; no host disk is touched. Not one of CI's tests: run it by hand,
// build/bench/bench_clone_throughput.
#include "disk/CloneDevice.h"
#include "disk/CloneFixture.h"
#include "disk/CloneManager.h"
#include "disk/ClonePartition.h"
#include "disk/ClonePartitionImpl.h"
#include "disk/Performer.h"
#include "disk/PerformerImpl.h"
#include "runtime/Log.h"
#include "support/HivexTools.h"
#include "support/TempFolder.h"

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
    int status = 0;
    const std::string out = TestSupport::commandOutput("PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH " + command + " 2>&1", status);
    if (status != 0)
        std::fprintf(stderr, "%s failed:\n%s\n", command.c_str(), out.c_str());
    return status == 0;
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

}  // namespace

int main()
{
    const u64 sourceSize = 2048 * MiB, targetSize = 2304 * MiB;
    if (geteuid() != 0 || !run("command -v partclone.ntfs partclone.fat dd >/dev/null")) {
        std::printf("clone_throughput: needs root and partclone (scripts/setup installs it); nothing measured\n");
        return 0;
    }
    // The system volume (about 1.95 GiB) about half full.
    TestSupport::CloneFixture fixture(TestSupport::CloneFixture::Scheme::MBR, targetSize, "", kSystemFill, sourceSize);
    if (!fixture.skipReason().empty()) {
        std::printf("clone_throughput: %s; nothing measured\n", fixture.skipReason().c_str());
        return 0;
    }
    u64 bytes = 0;
    for (const auto& p : fixture.partitions())
        bytes += p.size;

    std::vector<Placed> placed;
    double ours = 0;
    // The run's log, whose per-action timings say where the performer's time goes.
    TestSupport::TempFolder logFolder;
    const std::string logPath = logFolder / "clone.log";
    {
        Log::LogDispatcherFILE logFile(logPath.c_str());
        Log::setDispatcher(&logFile);
        Clone::Manager manager;
        if (manager.rescan() != resOK)
            return 1;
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
        ours = seconds(start);
        if (result != Clone::OK) {
            std::fprintf(stderr, "the clone failed: %s\n", Clone::errorCodeName(result));
            manager.destroyPerformer(performer);
            return 1;
        }
        for (const auto& entry : performer->impl()->sources)
            for (const auto& p : fixture.partitions())
                if (p.offset == entry.partition->offset)
                    placed.push_back({p, entry.targetOffset});
        manager.destroyPerformer(performer);
        Log::setDispatcher(nullptr);
    }
    fixture.release();
    int grepStatus = 0;
    std::printf("%s", TestSupport::commandOutput("grep -o 'Action [0-9]*.*Elapsed [0-9]*ms ([0-9.]*%)' " + logPath,
                                                 grepStatus).c_str());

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

    // The ceiling of any copy made file by file: the same number of bytes as the system
    // volume's fill written into one file of an ntfs-3g mount, the FUSE driver the new volumes
    // are written through.
    const std::string ntfsImage = folder / "ntfs.img", ntfsMount = folder / "ntfs";
    double ntfsWrite = 0;
    ok = ok && blankImage(ntfsImage, sourceSize) && run("mkntfs -F -f -q " + ntfsImage) &&
         run("mkdir -p " + ntfsMount) && run("ntfs-3g " + ntfsImage + " " + ntfsMount);
    if (ok) {
        dropCaches();
        start = Clock::now();
        ok = run("dd if=" + fixture.sourceImage() + " of=" + ntfsMount + "/fill.bin bs=4M count=" +
                 std::to_string(kSystemFill / (4 * MiB)) + " conv=fsync status=none");
        ntfsWrite = seconds(start);
        ok = run("umount " + ntfsMount) && ok;
    }
    if (!ok)
        return 1;

    auto rate = [&](double s) { return static_cast<double>(bytes) / MiB / s; };
    std::printf("clone_throughput: %llu MiB of partitions\n", static_cast<unsigned long long>(bytes / MiB));
    std::printf("  clone performer   %8.2f s  %8.1f MiB/s\n", ours, rate(ours));
    std::printf("  partclone + dd    %8.2f s  %8.1f MiB/s\n", partclone, rate(partclone));
    std::printf("  dd of the source  %8.2f s  %8.1f MiB/s\n", dd, rate(dd));
    std::printf("  ntfs-3g writes %llu MiB in %.2f s: %.1f MiB/s, the bound of the performer's file copy\n",
                static_cast<unsigned long long>(kSystemFill / MiB), ntfsWrite,
                static_cast<double>(kSystemFill) / MiB / ntfsWrite);
    std::printf("  ratio to partclone %.2f (goal >= 1), to dd %.2f (goal >= 1)\n", partclone / ours, dd / ours);
    return 0;
}
