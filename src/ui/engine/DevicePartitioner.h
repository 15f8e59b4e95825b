// The over-provisioning page's handle on one resize: starts the partitioner's worker, hands
// its progress to the page's timer and stops it. GUI thread only.
//
// It owns the worker as a job: each look at the progress refreshes the copy of the worker's
// status (the page's timer paces them, so every look takes a fresh copy), and the worker is
// joined and deleted once a refresh found it ended; its last status stays readable until the
// next start or cancelAndDelete.
#pragma once

#include "runtime/Job.h"
#include "ui/engine/DevicePartitionerThread.h"

#include <memory>

namespace TrovikApp {

class DevicePartitioner {
public:
    DevicePartitioner() = default;
    ~DevicePartitioner() { cancelAndDelete(); }
    DevicePartitioner(const DevicePartitioner&) = delete;
    DevicePartitioner& operator=(const DevicePartitioner&) = delete;

    // Creates the worker for the volume and the target size in bytes and starts it. False when
    // the thread could not be started (its progress then says so).
    bool start(Devices::LogicalDevice* volume, u64 targetBytes);
    // The worker's published progress; out stays as it is without a run since the last start.
    void getProgress(PartitionerProgress& out);
    // Why the last run failed (the request and its OS error); a record without failure
    // otherwise.
    Utils::ErrorInfo cause();
    // True without a worker or once it has ended.
    bool isFinished();
    // Asks the worker to stop and waits for it; its last progress can still be read.
    void stopAndWait();
    // The same, then the worker and its progress are forgotten.
    void cancelAndDelete();

private:
    // Every refresh goes through: the page's timer is the throttle.
    static constexpr u64 kPollIntervalMs = 0;

    Threads::JobOwner<DevicePartitionerThread> m_job{kPollIntervalMs};
    // A run was started since the last cancelAndDelete: its status copy is the progress.
    bool m_hasRun = false;
};

}  // namespace TrovikApp
