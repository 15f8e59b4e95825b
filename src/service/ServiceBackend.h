// What the service's scan loop asks of the machine: the clock and the sleep between wake-ups,
// the drive list, TRIM jobs and a drive's SMART status. The program uses the real ones; the
// tests run the loop against stand-ins (a clock that jumps, jobs that end when told).
#pragma once

#include "runtime/Result.h"
#include "runtime/Types.h"

#include <memory>
#include <string>
#include <vector>

namespace Devices {
class DeviceManager;
class PhysicalDevice;
}  // namespace Devices

namespace Service {

// The loop's view of one TRIM job of a drive.
class TrimJob {
public:
    virtual ~TrimJob() = default;
    // resOK when the worker started.
    virtual Result start() = 0;
    // Refreshes the job's copy of its worker's status.
    virtual void poll() = 0;
    // A worker is still held (not yet found ended by a poll).
    virtual bool isRunning() = 0;
    virtual Result result() = 0;
    // Stops the worker and waits for it; the result is then resCancelled unless the run had
    // ended with another result.
    virtual Result cancel() = 0;
    virtual std::string identifier() = 0;
    // Why a run that ended without success did so, in words (what kept its volumes, the cause
    // of its failure); empty when it does not say.
    virtual std::string cause() { return std::string(); }
};

// What a drive's SMART status check found.
enum SmartCheck {
    scHealthy,
    scThresholdExceeded,
    // The drive could not be opened or did not answer.
    scUnknown,
};

// A volume whose writes the snapshot of an ended process held until the service gave them back:
// its mount folder and that process.
struct HeldVolume {
    std::string folder;
    long pid = 0;
};

class ServiceBackend {
public:
    virtual ~ServiceBackend() = default;

    // Microseconds since 1970 UTC.
    virtual u64 nowMicroseconds();
    // Microseconds on a clock that only goes forward, whatever is done to the wall clock (its
    // start is arbitrary): the waits between scans, polls and mail tries count on it.
    virtual u64 steadyMicroseconds();
    virtual void sleepMilliseconds(u32 milliseconds);

    // A new drive list, refreshed.
    virtual std::unique_ptr<Devices::DeviceManager> createDeviceManager();
    // A TRIM job for the drive with that identifier (not started); null when TRIM jobs cannot
    // be made here.
    virtual std::unique_ptr<TrimJob> createTrimJob(const std::string& identifier);
    // Makes the drives ready for a TRIM where the storage backend attaches them (an emulated
    // machine); false with the Windows error when they could not be.
    virtual bool attachDrives(i32& error);
    // Undoes the snapshots that ended processes left, without waiting for the snapshot store's
    // lock (held elsewhere, they wait for the next call); the volumes given back.
    virtual std::vector<HeldVolume> giveBackHeldVolumes();
    // Opens the drive, reads its SMART state and asks for SMART RETURN STATUS.
    virtual SmartCheck checkDeviceSMART(Devices::PhysicalDevice& drive);
};

}  // namespace Service
