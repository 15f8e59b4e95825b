// The worker of one drive erase. It locks and dismounts every volume of the drive, opens the
// drive for exclusive use and then TRIMs every block, overwrites every block with zeros, or
// first tests on block 0 whether TRIM changes the data and erases accordingly. Afterwards the
// volumes are released and the kernel reads the (now empty) layout again.
//
// A drive that holds the system volume is refused before anything is touched (resAccessDenied,
// with the reason in words), whoever asks. An erase that is refused, fails or is cancelled mounts again every volume it
// unmounted that still holds its file system (the erase writes from block 0 on, so a volume it
// reached has lost its start), at every folder it was mounted at; the log tells a volume the
// erase reached from one that is lost only with the partition table at the drive's start.
//
// result, current and total are published as the job's status, under its one lock; the
// controller (DeviceWiper) reads them with getStatus. A stop request is honoured between steps,
// after each write and after each TRIM command, and ends the run with resCancelled.
#pragma once

#include "drives/WipeMode.h"
#include "platform/ExclusiveDrive.h"
#include "platform/VolumeLock.h"
#include "runtime/Job.h"
#include "runtime/Result.h"

#include <memory>
#include <string>
#include <vector>

namespace Devices {
class PhysicalDevice;
}
namespace DevOp {
class ATACommandDataSetManagement;
class DeviceOperationManager;
}  // namespace DevOp

namespace TrovikApp {

// How far an erase has got, in blocks.
struct WipeProgress {
    // The next block to be written, or the first block of the next range handed to a command.
    u64 current = 0;
    // The drive's block count, once a pass has begun.
    u64 total = 0;
    // Bytes from the drive's start that the erase may have changed (written, or handed to a
    // TRIM command): what a run that stopped part-way has already erased.
    u64 reachedBytes = 0;
    // Once a run that did not complete has ended: the volumes (unique paths) whose blocks it
    // reached, and those it did not reach, which lie beyond and are lost only with the
    // partition table when anything was reached.
    std::vector<std::string> reachedVolumes;
    std::vector<std::string> untouchedVolumes;
    // The volume (unique path) that could not be locked, when that ended the run; the run's
    // cause then names the programs and files that hold it, where any were found.
    std::string unlockedVolume;
};

namespace WipeHooks {
// A test's hook, defined only in a test program: the overwrite calls it after each write with the
// bytes written from the drive's start and the run's stop token, so that a test can hold the
// erase at a point it chose until it has cancelled it there.
void afterWrite(u64 writtenBytes, const Threads::CancelToken& stop) __attribute__((weak));
}  // namespace WipeHooks

class DeviceWiperThread : public Threads::Job<WipeProgress> {
public:
    // Ranges of one TRIM entry never exceed this many blocks.
    static constexpr u64 kMaxTrimRange = 65534;
    // Blocks per overwrite write.
    static constexpr u64 kOverwriteBlocks = 128;

    DeviceWiperThread(Devices::PhysicalDevice* drive, bool strictLock, WipeMode mode);
    ~DeviceWiperThread() override;

    void getStatus(Result& result, u64& current, u64& total);

    // The unique paths of the drive's volumes, as collected at construction.
    const std::vector<std::string>& volumePaths() const { return m_volumePaths; }

protected:
    int run() override;

private:
    bool lockVolumes();
    void closeHandles();
    // Mounts again what the volume locks (and the one being locked, when given) unmounted; the
    // drive must not be held any more.
    void giveBackVolumes(Platform::VolumeLock* current = nullptr);
    // Publishes which of the held volumes the erase reached; for a run that did not complete.
    void publishReachedVolumes();
    Result testTrimReadback(bool& changed);
    Result trimAll();
    Result overwriteAll();
    // Sends the TRIM command that holds ranges, with current at the first block not yet in it.
    Result sendTrim(DevOp::DeviceOperationManager& manager, DevOp::ATACommandDataSetManagement& command, u64 lba);
    // The erase may have changed the drive's bytes below this offset: what a write wrote, and
    // every range of a TRIM command once it is sent (one that fails may have acted on some).
    void reach(u64 bytes);
    void setCurrent(u64 current);
    void setTotal(u64 total);
    // Keeps the cause of a failed step for the run's result and answers its result.
    Result fail(Utils::ErrorInfo cause);
    // Publishes the run's result, with the kept cause when the result is that cause's.
    void finish(Result result);

    WipeMode m_mode;
    bool m_strictLock;
    Devices::PhysicalDevice* m_drive;
    std::string m_drivePath;
    std::vector<std::string> m_volumePaths;
    // The handles the erase keeps: the drive, then the locked volumes in volume order.
    std::unique_ptr<Platform::ExclusiveDrive> m_driveHandle;
    std::vector<std::unique_ptr<Platform::VolumeLock>> m_volumeHandles;
    Utils::ErrorInfo m_cause;
    u64 m_reachedBytes = 0;
};

}  // namespace TrovikApp
