// The worker thread of a TRIM job: the drive's volumes that can be trimmed (chosen in the
// constructor, on the job's thread), the drive's handle for the whole run and a volume's handle
// only while the run works on that volume (the others stay free to be used, unmounted or
// taken), the working and the published status, and the work files that take up a volume's
// free space so that the space they cover can be trimmed without touching any data.
//
// The two methods (DeviceTrimmerThreadATA, DeviceTrimmerThreadFSCTL) share the run frame and
// differ in how they turn the work files into TRIM requests (doTrim).
#pragma once

#include "devices/DeviceModel.h"
#include "drives/TrimReport.h"
#include "drives/TrimState.h"
#include "platform/DeviceIo.h"
#include "platform/VolumeAccess.h"
#include "platform/WorkFile.h"
#include "runtime/Job.h"
#include "runtime/Result.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TRIM {

// File-system types of a volume entry; fsOther is any other file system (its name kept), which
// is trimmed where its mount answers fallocate and FIEMAP.
enum : i32 { fsUnknown = 0, fsNTFS = 1, fsFAT = 2, fsFAT32 = 3, fsExFAT = 4, fsOther = 5 };

// What a TRIM worker publishes besides its result.
struct TrimProgress {
    TrimState state = tsIdle;
    u64 done = 0;
    u64 total = 0;
    std::string text;  // the mount point of the volume being worked on
    // One entry per volume of the drive, published when the run ends (empty before).
    VolumeReports reports;
};

// done / total, at most 1; 0 while total is 0.
float trimProgressFraction(const TrimProgress& progress);

class DeviceTrimmerThread : public Threads::Job<TrimProgress> {
public:
    struct VolumeEntry {
        std::string identifier;
        std::string uniquePath;
        std::string mountPoint;  // the first mount point; ends with the path separator
        // Open only while the run works on the volume (openVolume, closed by its VolumeHold).
        std::shared_ptr<Platform::VolumeHandle> handle;
        i32 fileSystem = fsUnknown;
        std::string fileSystemName;  // as the volume query names it ("NTFS", "ext4", ...)
        size_t report = 0;  // its entry in the run's report
    };

    using WorkFiles = std::vector<std::unique_ptr<Platform::WorkFile>>;

    // Where a volume's work stands, for the hook below.
    enum class WorkPhase {
        sized,     // its work file exists with its clusters; nothing is handed on yet
        handedOn,  // every range of its work file has been discarded or sent; not deleted yet
    };

    // 512 MiB of every volume stay free.
    static constexpr u64 kKeepFree = 0x20000000ull;
    // Less room than this beyond the 512 MiB is not worth a work file.
    static constexpr u64 kMinWorkFile = 1ull << 20;

    DeviceTrimmerThread(Devices::PhysicalDevice* drive, i32 parameter);
    ~DeviceTrimmerThread() override;

    // The published status; progress is done / total (0 while total is 0).
    void getStatus(Result& result, float& progress, TrimState& state, std::string& text);
    // The published report: one entry per volume of the drive, filled in as the run goes and
    // published when it ends (empty before).
    void getReports(VolumeReports& reports);

    const std::vector<VolumeEntry>& volumes() const { return m_volumes; }
    // The verdict of the run's volume choice, made once the run holds its drive (resOK before
    // the run, and when the run may go ahead).
    Result constructorResult() const { return m_constructorResult; }

protected:
    int run() override;
    // The method's body, run by the frame.
    virtual Result doTrim() = 0;
    // Called when a volume's work reaches a phase; nothing by default (tests stop a run there).
    virtual void reached(const VolumeEntry& volume, const Platform::WorkFile& file, WorkPhase phase);

    // Closes a volume's handle when a stretch of work on it ends, however it ends.
    class VolumeHold {
    public:
        explicit VolumeHold(VolumeEntry& volume) : m_volume(volume) {}
        ~VolumeHold() { m_volume.handle.reset(); }
        VolumeHold(const VolumeHold&) = delete;
        VolumeHold& operator=(const VolumeHold&) = delete;

    private:
        VolumeEntry& m_volume;
    };

    virtual Result openHandle(const std::string& path, std::unique_ptr<Platform::Device>& out);
    // The drive's handle, kept for the whole run.
    virtual Result openDrive();
    // Opens the volume's block device into out; the cause is kept on failure.
    virtual Result openVolumeHandle(const VolumeEntry& volume, std::shared_ptr<Platform::VolumeHandle>& out);
    // Opens volume.handle for the work the run is about to do on it (a VolumeHold closes it).
    Result openVolume(VolumeEntry& volume);
    virtual void closeHandles();

    // The common start of both bodies: the constructor's verdict, Initializing, the drive's
    // handle, a check that every volume can be opened (each closed again at once), the work
    // files that ended runs left (their volumes' free space counts again), the stop check.
    Result beginTrim();

    // Copies the working status (state, result, done, total, text) into the published one.
    void publishStatus();
    // Ends a method's body: a run that failed on nothing but went past a volume takes that
    // volume's result (failForLeftOut), one that trimmed no volume the result of its skipped
    // volumes; the report is published.
    Result finishTrim(Result result);
    VolumeReport& reportOf(const VolumeEntry& volume) { return m_reports[volume.report]; }
    // Keeps, as the run's cause, the volumes it went past (leftOut) and why, and answers their
    // result.
    Result failForLeftOut();
    // Marks the volume failed with the result (and the work file that was in the way, if one).
    void reportFailure(const VolumeEntry& volume, Result result);
    // Whether a look at the volume's mount failed because its file system does not answer
    // (code ERROR_TIMEOUT: a FUSE daemon that stopped, or waits on a failing disk): the volume
    // is then reported failed with resTimeout and that cause, and the drive's other volumes go on.
    bool skipUnanswered(const VolumeEntry& volume, i32 code);
    // The volume's work file: sized, never written. resOutOfSpace when the volume has no more
    // than 512 MiB to give; resNotSupported when its mount can give no sized, mapped file;
    // resSharingViolation when files on it are open for writing (m_inUse names them); resTimeout
    // when its file system does not answer (skipUnanswered has reported it).
    Result createWorkFiles(const VolumeEntry& volume, WorkFiles& files, u64* totalBytes);
    // Makes the volume's work file and hands it to step, then deletes it. A stop request is
    // honoured before the step. A volume without room, whose mount gives no sized and mapped
    // file, whose files are open for writing, whose file system does not answer, or of the FAT
    // family (no block map), is skipped before anything is made on it: resOK. The volume's
    // report says which, or that it was trimmed, or why it failed (a volume that went away
    // under the run fails).
    Result forEachWorkFile(const VolumeEntry& volume, u64* totalBytes,
                           const std::function<Result(Platform::WorkFile&)>& step);
    // The bytes the work files of a volume will take: what is free beyond the 512 MiB that stay.
    u64 plannedBytes(const VolumeEntry& volume);
    // Where a volume's work and check files are made: its node, its mount folder (ending with
    // '/') and its file system.
    static Platform::WorkFilePlace workFilePlace(const VolumeEntry& volume);
    // Keeps the cause of a failed step (published with the run's result when the result is the
    // cause's) and answers its result.
    Result fail(Utils::ErrorInfo cause);
    // A failed call of the platform layer: its error, logged with what failed, kept as the cause
    // with the error's own result, or with as where that is given.
    // detail, when given, is the cause in words the page shows for the volume (the OS error
    // alone says "The device does not exist." for a volume unmounted under the run).
    Result failOS(i32 code, const std::string& what, Result as = resOK, const std::string& detail = {});
    // A run that ends with result (a stop, a failed step) whose volume was not given back as it
    // was: the cause keeps the result and says where and why (notGivenBack), after the reason the
    // run had where it had one, for the page, the volume's line and the event log.
    Result failNotGivenBack(Result result, i32 code, const VolumeEntry& volume, const std::string& notGivenBack);

    TrimState m_state = tsIdle;
    Result m_result = resOK;
    Utils::ErrorInfo m_cause;
    u64 m_done = 0;
    u64 m_total = 0;
    std::vector<u8> m_checkData;  // the check file's bytes (DATA SET MANAGEMENT method)
    std::string m_workingText;
    Devices::PhysicalDevice* m_drive;
    std::string m_driveIdentifier;
    std::string m_drivePath;
    i32 m_parameter;
    std::vector<VolumeEntry> m_volumes;
    u32 m_blockSize = 0;
    std::unique_ptr<Platform::Device> m_driveHandle;
    VolumeReports m_reports;
    // Set by createWorkFiles: the programs and files that keep a volume from being taken, or why
    // a volume's free space beyond what stays free gave no work file.
    std::string m_inUse;
    // The work file that was in the way of a check file and the process holding it (-1: a file
    // of no run).
    std::string m_fileInTheWay;
    long m_fileHolder = 0;

private:
    Result chooseVolumes();
    // The folders where the volume is mounted: the listing's, or, once the run holds its drive,
    // those of the mount table now.
    std::vector<std::string> mountPointsOf(Devices::LogicalDevice* volume) const;

    Result m_constructorResult = resOK;
    // Set once the run holds its drive: the volumes are chosen again from the mounts of that
    // moment (another run may have had a volume out of its mounts when the drive was listed).
    bool m_listedUnderLock = false;
};

// Free space not measured yet (when the run chooses its volumes).
constexpr u64 kFreeNotMeasured = ~0ull;
// Whether a TRIM run goes on with a mounted volume, from its file system's name and its free
// bytes: VolumeOutcome::notReached when it does, else why it passes the volume over
// (fileSystemNotHandled, noBlockMap, tooLittleSpace). A file system it does not know by name is
// tried: whether its mount can give a work file is found out by the run. The run asks when it chooses its volumes and again
// once it has measured the free space; the TRIM page asks before Start.
VolumeOutcome volumeSkip(const std::string& fileSystem, u64 freeBytes);

// Why a volume whose file system does not answer is not trimmed, in words that follow "its".
std::string unansweredCause();

// A folder where the mount table lists a volume that the volume listing found at no folder, and
// why it does not reach the volume's file system there.
struct UnreachedMount {
    std::string folder;  // ends with '/'; empty when the table lists none that does not answer
    std::string cause;   // words that follow "its"
    i32 code = 0;        // the look's OS error: ERROR_TIMEOUT where the file system does not answer
};
// The first of the volume's mounts (the block device at volumePath) that cannot be looked at: a
// FUSE mount whose daemon has ended (a stale mount), or one that does not answer within the
// bound.
UnreachedMount unreachedMount(const std::string& volumePath);

// Why a lock of the run could not be taken, in words that follow "its": "<name> <path> is not a
// regular file (a FIFO)" where something else stands at the path, else "<name> <path> could not
// be taken: <the OS error's text>". name says which lock ("work-file lock", "run lock").
std::string lockRefusal(const std::string& name, const std::string& path, i32 error);

}  // namespace TRIM
