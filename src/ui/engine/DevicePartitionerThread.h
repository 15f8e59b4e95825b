// The volume partitioner's worker: changes the size of one mounted NTFS volume and of the
// partition that holds it while the volume stays in use, so that the unallocated space behind
// the partition (the drive's extra over-provisioning) shrinks or grows.
//
// Growing extends the partition, then the file system. Shrinking asks the file system to
// prepare a shrink, moves every cluster that lies in the region to be given up below the new
// end (metadata streams first, then the files of a breadth-first walk), commits the shrink and
// reduces the partition. Everything goes through the platform's device-control seam on one
// handle to the volume; nothing is written to the disk directly. It is a job: the progress (with
// the result in it) and the cause of a failure are its status, published under the job's one
// lock; the GUI thread reads them through getStatus or the page's DevicePartitioner, and a stop
// request is the job's cancel token.
#pragma once

#include "runtime/Job.h"
#include "runtime/Result.h"

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Devices {
class LogicalDevice;
}
namespace Platform {
class Device;
struct NtfsVolumeDataBuffer;
struct PartitionInformationEx;
}

namespace TrovikApp {

enum PartitionerState : i32 {
    psInitializing = 0,
    psScanningDrive = 1,
    psMovingFiles = 2,
    psResizingFileSystem = 3,
    psResizingPartition = 4,
    psFinished = 6,
};

struct PartitionerProgress {
    i32 state = psInitializing;
    std::string text;  // the folder being scanned or the file being moved
    Result result = resOK;
    u64 bytesToMove = 0;
    u64 bytesMoved = 0;
    i32 percent = 0;
};

class DevicePartitionerThread : public Threads::Job<PartitionerProgress> {
public:
    // The volume is borrowed: it must outlive the thread.
    DevicePartitionerThread(Devices::LogicalDevice* volume, u64 targetBytes);
    ~DevicePartitionerThread() override;

    void getStatus(PartitionerProgress& out);
    // Why the run failed (the request, its OS error); a record without failure otherwise.
    Utils::ErrorInfo failureCause() const { return cause(); }
    // A thread that could not be started ends as a failed run (resInternalError).
    void failToStart();

    // 0 when the platform answers, for that volume, the queries every resize starts with (its
    // partition and its NTFS geometry); else the Windows error a resize would fail with at
    // once (ERROR_INVALID_FUNCTION where the system has no live NTFS resize). It only reads.
    static i32 liveResizeRefusal(Devices::LogicalDevice* volume);

    // The metadata streams examined before the walk, below the volume's root.
    static const std::vector<std::string>& metadataStreams();

protected:
    int run() override;

private:
    using Range = std::pair<u64, u64>;  // start cluster, cluster count

    void publish();
    Result measure();
    Result grow();
    Result shrink();
    Result scan();
    void check(const std::string& path);
    Result readExtents(Platform::Device* file);
    Result moveFile(const std::string& path);
    Result findFreeRanges();
    void abortShrink();
    // Logs a failed request with its OS error, keeps both as the run's cause and answers the
    // error's result (or as, where given).
    Result failure(const char* what, i32 error, Result as = resOK);
    // The volume's partition and NTFS geometry: 0, or the Windows error with the request that
    // failed in what.
    static i32 readGeometry(Platform::Device* handle, Platform::PartitionInformationEx& partition,
                            Platform::NtfsVolumeDataBuffer& data, const char*& what);
    // One request on the volume's handle: 0 or its Windows error.
    i32 control(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32& returned);

    Devices::LogicalDevice* m_volume;
    std::string m_identifier;
    u64 m_targetBytes;
    PartitionerProgress m_working;
    Utils::ErrorInfo m_cause;
    std::unique_ptr<Platform::Device> m_handle;
    u64 m_clusters = 0;        // C
    u64 m_targetClusters = 0;  // T
    u64 m_targetSectors = 0;   // S
    u64 m_boundary = 0;        // B = T - 1
    u32 m_bytesPerCluster = 0;
    u32 m_bytesPerSector = 0;
    u32 m_partitionNumber = 0;
    std::vector<u8> m_buffer;
    std::deque<Range> m_freeRanges;
    std::deque<Range> m_extents;
    std::deque<std::string> m_moveList;
};

}  // namespace TrovikApp
