// The over-provisioning page's handle on one resize: starts the partitioner's worker, hands
// its progress to the page's timer and stops it. GUI thread only.
#pragma once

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
    // The worker's published progress; out stays as it is without a worker.
    void getProgress(PartitionerProgress& out);
    // True without a worker or once it has ended.
    bool isFinished();
    // Asks the worker to stop and waits for it; its last progress can still be read.
    void stopAndWait();
    // The same, then the worker is deleted.
    void cancelAndDelete();

private:
    std::unique_ptr<DevicePartitionerThread> m_thread;
};

}  // namespace TrovikApp
