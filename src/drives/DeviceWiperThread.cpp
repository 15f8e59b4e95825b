#include "drives/DeviceWiperThread.h"

#include "devices/ATACommand.h"
#include "devices/DeviceModel.h"
#include "devices/DeviceOperationManager.h"
#include "devices/WinDev.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/linux/OpenFiles.h"
#include "platform/linux/PartitionReload.h"
#include "platform/SystemVolumes.h"
#include "platform/VolumeModel.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TrovikApp {

namespace {

// A zero-filled buffer aligned for writes that bypass the page cache.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t bytes)
        : size(bytes),
          data(static_cast<u8*>(std::aligned_alloc(Platform::ExclusiveDrive::kBufferAlignment,
                                                   (bytes + Platform::ExclusiveDrive::kBufferAlignment - 1) /
                                                       Platform::ExclusiveDrive::kBufferAlignment *
                                                       Platform::ExclusiveDrive::kBufferAlignment)))
    {
        if (data)
            std::memset(data, 0, size);
    }
    ~AlignedBuffer() { std::free(data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    size_t size;
    u8* data;
};

std::string osError(i32 code)
{
    return std::to_string(code) + " (" + Utils::osErrorText(code) + ")";
}

// How long a TRIMmed block is given before it is read back.
constexpr auto kTrimSettle = std::chrono::milliseconds(1000);

}  // namespace

DeviceWiperThread::DeviceWiperThread(Devices::PhysicalDevice* drive, bool strictLock, WipeMode mode)
    : m_mode(mode), m_strictLock(strictLock), m_drive(drive)
{
    if (!m_drive)
        return;
    if (const char* path = m_drive->getUniquePath())
        m_drivePath = path;
    Devices::DeviceManager* manager = m_drive->getDeviceManager();
    for (u32 i = 0; manager && i < m_drive->getLogicalDeviceCount(); ++i) {
        const char* id = m_drive->getLogicalDeviceIdentifier(i);
        Devices::LogicalDevice* volume = id ? manager->findLogicalDevice(id) : nullptr;
        const char* path = volume ? volume->getUniquePath() : nullptr;
        if (path && *path)
            m_volumePaths.push_back(path);
    }
}

DeviceWiperThread::~DeviceWiperThread()
{
    cancelAndJoin();
    closeHandles();
}

void DeviceWiperThread::getStatus(Result& result, u64& current, u64& total)
{
    const Status s = status();
    result = s.result;
    current = s.progress.current;
    total = s.progress.total;
}

Result DeviceWiperThread::fail(Utils::ErrorInfo cause)
{
    m_cause = std::move(cause);
    return m_cause.result;
}

void DeviceWiperThread::finish(Result result)
{
    if (result != resOK && m_cause.failed() && m_cause.result == result)
        setFailure(m_cause);
    else
        setResult(result);
}

void DeviceWiperThread::reach(u64 bytes)
{
    if (bytes <= m_reachedBytes)
        return;
    m_reachedBytes = bytes;
    update([bytes](Status& s) { s.progress.reachedBytes = bytes; });
}

void DeviceWiperThread::publishReachedVolumes()
{
    std::vector<std::string> reached, untouched;
    for (const auto& volume : m_volumeHandles) {
        u64 start = 0;
        // A volume whose start cannot be told counts as reached once anything was: its data
        // cannot be promised.
        const bool known = volume->startOffset(start);
        if (m_reachedBytes > 0 && (!known || m_reachedBytes > start))
            reached.push_back(volume->path());
        else
            untouched.push_back(volume->path());
    }
    update([&](Status& s) {
        s.progress.reachedVolumes = std::move(reached);
        s.progress.untouchedVolumes = std::move(untouched);
    });
}

void DeviceWiperThread::setCurrent(u64 current)
{
    update([current](Status& s) { s.progress.current = current; });
}

void DeviceWiperThread::setTotal(u64 total)
{
    update([total](Status& s) { s.progress.total = total; });
}

int DeviceWiperThread::run()
{
    setName("DeviceWiper");
    if (!m_drive || m_drivePath.empty()) {
        LOG_ERROR << "The drive to erase has no device path";
        setResult(resInvalidParameter);
        return 0;
    }
    {
        bool holdsSystem = true;
        i32 code = 0;
        if (!Platform::driveHoldsSystemVolume(m_drivePath, holdsSystem, code)) {
            LOG_ERROR << "Could not find out whether " << m_drivePath
                      << " holds the system volume: " << osError(code) << "; it is not erased";
            Utils::ErrorInfo cause = Utils::ErrorInfo::fromOSError(code, "system volume check of " + m_drivePath);
            cause.result = resAccessDenied;
            setFailure(cause);
            return 0;
        }
        if (holdsSystem) {
            LOG_ERROR << "The drive " << m_drivePath << " holds the system volume: it is not erased";
            // The words a user is shown under "Access was denied.": the refusal is this
            // program's, not the system's.
            Utils::ErrorInfo cause = Utils::ErrorInfo::fromResult(resAccessDenied, "erase of " + m_drivePath);
            cause.detail = "The drive holds the running system: it cannot be erased while the system runs from it.";
            setFailure(cause);
            return 0;
        }
    }
    {
        u8 identify[512] = {};
        WinDev::WinDev query(m_drivePath);
        Result r = query.identify(identify);
        if (r != resOK) {
            LOG_ERROR << "Could not read IDENTIFY data of " << m_drivePath << ": " << query.lastCause();
            Utils::ErrorInfo cause = query.lastCause();
            cause.result = r;
            setFailure(cause);
            closeHandles();
            return 0;
        }
    }
    if (!lockVolumes())
        return 0;
    if (stopRequested()) {
        m_driveHandle.reset();
        giveBackVolumes();
        closeHandles();
        return 0;
    }

    Result r = resOK;
    switch (m_mode) {
    case wmOverwrite:
        r = overwriteAll();
        break;
    case wmTrim:
        r = trimAll();
        break;
    case wmTestTrim:
    default: {
        bool changed = false;
        r = testTrimReadback(changed);
        if (r == resOK && !changed) {
            LOG_INFO << "TRIM left block 0 of " << m_drivePath << " unchanged: overwriting with zeros";
            r = overwriteAll();
            if (r == resOK)
                r = trimAll();
        } else if (r == resOK) {
            r = trimAll();
        }
        break;
    }
    }

    // Release the volumes first: the kernel re-reads the layout only while no partition is held.
    std::unique_ptr<Platform::ExclusiveDrive> drive = std::move(m_driveHandle);
    for (auto& volume : m_volumeHandles)
        volume->close();
    std::string dataPath;
    if (drive) {
        dataPath = drive->dataPath();
        if (!drive->updateLayout()) {
            i32 code = drive->error();
            LOG_WARNING << "Could not update the layout of " << m_drivePath << ": " << osError(code);
            if (r == resOK)
                r = fail(Utils::ErrorInfo::fromOSError(code, "layout update of " + m_drivePath));
        }
        drive->close();
    }
    if (r != resOK) {
        // The re-read dropped the partitions that a kernel without the table's parser had been
        // given by hand: those the table still holds are added again, so that what the erase did
        // not reach can be mounted again.
        if (!dataPath.empty()) {
            int fd = ::open(dataPath.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode))
                Platform::addMissingPartitions(fd, dataPath);
            if (fd >= 0)
                ::close(fd);
        }
        publishReachedVolumes();
        giveBackVolumes();
    }
    m_volumeHandles.clear();
    finish(r);
    return 0;
}

void DeviceWiperThread::giveBackVolumes(Platform::VolumeLock* current)
{
    std::vector<Platform::VolumeLock*> volumes;
    for (auto& volume : m_volumeHandles)
        volumes.push_back(volume.get());
    if (current)
        volumes.push_back(current);
    for (Platform::VolumeLock* volume : volumes) {
        const std::vector<std::string> folders = volume->unmountedFolders();
        if (folders.empty())
            continue;
        volume->close();
        if (volume->mountAgain()) {
            for (const std::string& folder : folders)
                LOG_INFO << "Mounted " << volume->path() << " at " << folder << " again";
            continue;
        }
        i32 code = volume->error();
        if (code != Platform::ERROR_UNRECOGNIZED_VOLUME && code != Platform::ERROR_FILE_NOT_FOUND) {
            LOG_ERROR << "Could not mount " << volume->path() << " again: " << osError(code);
            continue;
        }
        // Only a volume whose blocks the erase wrote or TRIMmed has lost its file system; one
        // it did not reach is lost with the partition table at the drive's start.
        u64 start = 0;
        const bool startKnown = volume->startOffset(start);
        const bool reached = startKnown && m_reachedBytes > start;
        if (reached)
            LOG_WARNING << "The erase reached " << volume->path() << ": it holds no file system to mount again";
        else if (startKnown)
            LOG_WARNING << "The erase did not reach " << volume->path()
                        << ", but it overwrote the partition table at the start of the drive: the volume is no "
                           "longer listed and is not mounted again";
        else
            LOG_WARNING << "The erase overwrote the partition table at the start of the drive or the start of "
                        << volume->path() << ": the volume is not mounted again";
    }
}

void DeviceWiperThread::closeHandles()
{
    m_driveHandle.reset();
    m_volumeHandles.clear();
}

bool DeviceWiperThread::lockVolumes()
{
    closeHandles();
    for (const std::string& path : m_volumePaths) {
        auto volume = std::make_unique<Platform::VolumeLock>();
        if (!volume->open(path)) {
            i32 code = volume->error();
            LOG_ERROR << "Could not open " << path << ": " << osError(code)
                      << (volume->holders().empty() ? std::string() : ": " + volume->holders());
            // Why the volume is out of reach where that is known (the host's mounts the process
            // may not read or enter, the capability it lacks): no erase, locked or not, gets past
            // this, so it is the failure's cause, not a question.
            Utils::ErrorInfo cause = Utils::ErrorInfo::fromOSError(code, "open " + path);
            cause.detail = volume->holders();
            setFailure(cause);
            giveBackVolumes();
            closeHandles();
            return false;
        }
        if (!volume->lock()) {
            i32 code = volume->error();
            if (m_strictLock) {
                // The question that follows names what keeps the volume as the lock found it:
                // the programs and what they hold of it, a copy of its mount held in another
                // mount namespace, a mount over it; else the programs that keep files open on
                // its mounts.
                std::string holders = volume->holders();
                giveBackVolumes(volume.get());
                volume.reset();
                if (holders.empty())
                    for (const std::string& folder : Platform::VolumeLock::mountPointsOf(path)) {
                        const std::string open = Platform::openFilesOn(folder, false);
                        if (!open.empty())
                            holders += (holders.empty() ? "" : ", ") + open;
                    }
                LOG_ERROR << "Could not lock " << path << " for exclusive access: " << osError(code)
                          << (holders.empty() ? std::string() : "; held by " + holders);
                Utils::ErrorInfo cause = Utils::ErrorInfo::fromOSError(code, "lock " + path);
                cause.result = resLockFailed;
                cause.detail = holders;
                update([&](Status& s) { s.progress.unlockedVolume = path; });
                setFailure(cause);
                closeHandles();
                return false;
            }
            LOG_INFO << "Could not lock " << path << " for exclusive access: " << osError(code);
        }
        // A volume that stays mounted is never erased under its file system: Linux cannot take a
        // busy file system away safely, so the erase fails here.
        if (!volume->dismount()) {
            i32 code = volume->error();
            LOG_ERROR << "Could not unmount " << path << ": " << osError(code);
            Utils::ErrorInfo cause = Utils::ErrorInfo::fromOSError(code, "unmount " + path);
            cause.detail = volume->holders();
            giveBackVolumes(volume.get());
            volume.reset();
            setFailure(cause);
            closeHandles();
            return false;
        }
        m_volumeHandles.push_back(std::move(volume));
    }
    auto drive = std::make_unique<Platform::ExclusiveDrive>();
    if (!drive->open(m_drivePath)) {
        i32 code = drive->error();
        LOG_ERROR << "Could not open " << m_drivePath << " for exclusive access: " << osError(code);
        setFailure(Utils::ErrorInfo::fromOSError(code, "exclusive open of " + m_drivePath));
        giveBackVolumes();
        closeHandles();
        return false;
    }
    m_driveHandle = std::move(drive);
    return true;
}

Result DeviceWiperThread::testTrimReadback(bool& changed)
{
    changed = false;
    const u32 blockSize = m_drive->getBlockSize();
    if (blockSize == 0 || blockSize % 512) {
        LOG_ERROR << "Unsupported block size " << blockSize << " of " << m_drivePath;
        return resInvalidParameter;
    }
    AlignedBuffer zeros(blockSize);
    AlignedBuffer pattern(blockSize);
    if (!zeros.data || !pattern.data)
        return resInternalError;
    for (u32 i = 0; i < blockSize; ++i)
        pattern.data[i] = static_cast<u8>((std::rand() >> 8) & 0x7F);
    pattern.data[0] |= 0x01;  // never all zeros, or a zeroing TRIM would look like no change

    // Both writes must reach the medium: a pattern that never arrived would make any TRIM look
    // like one that keeps the data, or one that changed it.
    reach(blockSize);
    for (AlignedBuffer* buffer : {&zeros, &pattern}) {
        u32 done = 0;
        if (!m_driveHandle->write(0, buffer->data, blockSize, done) || !m_driveHandle->flush()) {
            i32 code = m_driveHandle->error();
            LOG_ERROR << "Could not write block 0 of " << m_drivePath << " for the TRIM test: " << osError(code);
            return fail(Utils::ErrorInfo::fromOSError(code, "write of block 0 of " + m_drivePath));
        }
        if (done != blockSize) {
            LOG_ERROR << "Short write of block 0 of " << m_drivePath << " for the TRIM test: " << done << " of "
                      << blockSize << " bytes";
            return resIncompleteIO;
        }
    }

    DevOp::DeviceOperationManager manager(m_drivePath, m_driveHandle->controlHandle());
    DevOp::ATACommandDataSetManagement trim;
    trim.setRange(0, 0, 1);
    Result r = manager.execute(trim);
    if (r != resOK)
        return fail(trim.cause());
    if (trim.getStatus() & DevOp::kStatusERR) {
        LOG_INFO << "The TRIM test command of " << m_drivePath << " ended with an error";
        return resOK;
    }

    std::this_thread::sleep_for(kTrimSettle);

    // One logical block: the sector count counts blocks, the buffer holds the block's bytes.
    DevOp::ATACommandReadDMAExt read;
    read.setLogicalBlockSize(blockSize);
    read.setBufferSectors(static_cast<u16>(blockSize / 512));
    read.setSectorCount(1);
    read.setLBA(0);
    r = manager.execute(read);
    if (r != resOK)
        return fail(read.cause());
    if (read.getStatus() & DevOp::kStatusERR) {
        LOG_INFO << "Reading block 0 of " << m_drivePath << " after the TRIM test ended with an error";
        return resOK;
    }
    changed = std::memcmp(read.getBuffer(), pattern.data, blockSize) != 0;
    LOG_INFO << "TRIM " << (changed ? "changed" : "kept") << " the data of block 0 of " << m_drivePath;
    return resOK;
}

Result DeviceWiperThread::sendTrim(DevOp::DeviceOperationManager& manager,
                                   DevOp::ATACommandDataSetManagement& command, u64 lba)
{
    LOG_INFO << "Trim: " << command.describeText();
    setCurrent(lba);
    // The command's ranges end at lba, the first block not in it.
    reach(lba * m_drive->getBlockSize());
    Result r = manager.execute(command);
    if (r != resOK)
        return fail(command.cause());
    if (stopRequested())
        return resCancelled;
    if (command.getStatus() & DevOp::kStatusERR) {
        LOG_ERROR << "TRIM of " << m_drivePath << " ended with ATA error " << static_cast<u32>(command.getError())
                  << ", status " << static_cast<u32>(command.getStatus());
        Utils::ErrorInfo cause = command.cause();
        cause.result = resInvalidRequestType;
        cause.what = "TRIM of " + m_drivePath;
        cause.detail = "ATA error " + std::to_string(command.getError()) + ", status " +
                       std::to_string(command.getStatus());
        return fail(std::move(cause));
    }
    return resOK;
}

Result DeviceWiperThread::trimAll()
{
    const u64 count = m_drive->getBlockCount();
    setTotal(count);
    DevOp::DeviceOperationManager manager(m_drivePath, m_driveHandle->controlHandle());
    DevOp::ATACommandDataSetManagement command;
    command.resetRanges();
    bool holdsRanges = false;
    u64 lba = 0;
    while (lba < count) {
        u64 n = count - lba < 65535 ? count - lba : kMaxTrimRange;
        int entry = command.findFreeEntry();
        if (entry < 0) {
            Result r = sendTrim(manager, command, lba);
            if (r != resOK)
                return r;
            command.resetRanges();
            entry = command.findFreeEntry();
        }
        command.setRange(entry, lba, static_cast<u16>(n));
        holdsRanges = true;
        lba += n;
    }
    if (holdsRanges) {
        Result r = sendTrim(manager, command, lba);
        if (r != resOK)
            return r;
    }
    setCurrent(count);
    return resOK;
}

Result DeviceWiperThread::overwriteAll()
{
    const u64 count = m_drive->getBlockCount();
    const u32 blockSize = m_drive->getBlockSize();
    setTotal(count);
    if (blockSize == 0) {
        LOG_ERROR << "The drive " << m_drivePath << " reports no block size";
        return resInvalidParameter;
    }
    AlignedBuffer zeros(static_cast<size_t>(kOverwriteBlocks) * blockSize);
    if (!zeros.data)
        return resInternalError;
    u64 lba = 0;
    while (lba < count) {
        u64 n = count - lba < kOverwriteBlocks ? count - lba : kOverwriteBlocks;
        u32 length = static_cast<u32>(n * blockSize);
        u32 done = 0;
        const bool written = m_driveHandle->write(lba * blockSize, zeros.data, length, done);
        // A failed write tells how far it got: the blocks before the failing one are written.
        reach(lba * blockSize + done);
        if (!written) {
            i32 code = m_driveHandle->error();
            LOG_ERROR << "Could not write block " << lba + done / blockSize << " of " << m_drivePath << ": "
                      << osError(code);
            return fail(Utils::ErrorInfo::fromOSError(
                code, "write of block " + std::to_string(lba + done / blockSize) + " of " + m_drivePath));
        }
        if (done != length) {
            LOG_ERROR << "Short write at block " << lba + done / blockSize << " of " << m_drivePath;
            return resIncompleteIO;
        }
        setCurrent(lba + n);
        if (WipeHooks::afterWrite)
            WipeHooks::afterWrite((lba + n) * blockSize, cancelToken());
        if (stopRequested())
            return resCancelled;
        lba += n;
    }
    // resOK only once the zeros are on the medium.
    if (!m_driveHandle->flush()) {
        i32 code = m_driveHandle->error();
        LOG_ERROR << "Could not flush " << m_drivePath << " after overwriting: " << osError(code);
        return fail(Utils::ErrorInfo::fromOSError(code, "flush of " + m_drivePath));
    }
    return resOK;
}

}  // namespace TrovikApp
