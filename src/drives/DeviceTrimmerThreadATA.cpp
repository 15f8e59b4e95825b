#include "drives/DeviceTrimmerThreadATA.h"

#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/StorageRecords.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace TRIM {

namespace {

u16 le16(const u8* p)
{
    return static_cast<u16>(p[0] | (p[1] << 8));
}

u32 le32(const u8* p)
{
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

u64 le64(const u8* p)
{
    return static_cast<u64>(le32(p)) | (static_cast<u64>(le32(p + 4)) << 32);
}

bool validSectorSize(u32 bytes)
{
    return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
}

std::string recordText(const Platform::PartitionRecord& r)
{
    return "Ofs " + std::to_string(r.offset) + " Len " + std::to_string(r.length) + " PN " + std::to_string(r.number);
}

}  // namespace

DeviceTrimmerThreadATA::DeviceTrimmerThreadATA(Devices::PhysicalDevice* drive, i32 parameter)
    : DeviceTrimmerThread(drive, parameter)
{
}

DeviceTrimmerThreadATA::~DeviceTrimmerThreadATA()
{
    cancelAndJoin();
}

Result DeviceTrimmerThreadATA::openVolumes()
{
    Result result = DeviceTrimmerThread::openVolumes();
    if (result == resOK)
        m_deviceOps = std::make_unique<DevOp::DeviceOperationManager>(m_drivePath, m_driveHandle.get());
    return result;
}

void DeviceTrimmerThreadATA::closeHandles()
{
    m_deviceOps.reset();
    DeviceTrimmerThread::closeHandles();
}

Result DeviceTrimmerThreadATA::doTrim()
{
    return finishTrim(trimVolumes());
}

Result DeviceTrimmerThreadATA::trimVolumes()
{
    Result result = beginTrim();
    if (result != resOK)
        return result;
    m_state = tsAnalyzingDrive;
    publishStatus();
    result = analyzeDrive();
    if (result != resOK)
        return result;
    if (stopRequested())
        return resCancelled;
    m_state = tsValidatingLayout;
    publishStatus();
    result = validateLayout();
    if (result != resOK)
        return result;
    if (stopRequested())
        return resCancelled;
    u64 total = 0;
    for (const VolumeLayout& layout : m_layouts)
        if (layout.clusterCount != 0 && layout.clusterSize != 0)
            total += layout.clusterCount;
    m_total = total;
    for (const VolumeLayout& layout : m_layouts) {
        if (stopRequested())
            return resCancelled;
        m_workingText = layout.volume.mountPoint;
        if (layout.clusterCount != 0 && layout.clusterSize != 0) {
            result = trimVolume(layout);
        } else {
            LOG_ERROR << "Logical device " << layout.volume.identifier << " mount point " << layout.volume.mountPoint
                      << " could not be optimized, filesystem is damaged";
            reportOf(layout.volume).outcome = VolumeOutcome::damaged;
        }
        m_result = result;
        publishStatus();
        if (result != resOK)
            break;
    }
    return result;
}

Result DeviceTrimmerThreadATA::analyzeDrive()
{
    // Every range is counted in 512-byte blocks: a drive with other blocks is not for this
    // method.
    if (m_blockSize != 512) {
        LOG_ERROR << "Device " << m_driveIdentifier << " has " << m_blockSize
                  << "-byte blocks; DATA SET MANAGEMENT ranges need 512-byte blocks";
        return resNotSupported;
    }
    Platform::PartitionLayout table;
    i32 code = 0;
    if (!Platform::readDrivePartitions(m_drivePath, table, code))
        return failOS(code, "DeviceIoControl IOCTL_DISK_GET_DRIVE_LAYOUT_EX failed for " + m_drivePath,
                      resUnhandledOSError);
    m_layouts.clear();
    for (const VolumeEntry& volume : m_volumes) {
        VolumeLayout layout;
        layout.volume = volume;
        m_layouts.push_back(layout);
    }
    for (VolumeLayout& layout : m_layouts) {
        Platform::PartitionRecord record;
        if (!layout.volume.handle)
            return failOS(Platform::ERROR_INVALID_HANDLE,
                          "DeviceIoControl IOCTL_DISK_GET_PARTITION_INFO failed for " + layout.volume.uniquePath,
                          resUnhandledOSError);
        if (!Platform::checked(code, layout.volume.handle->partitionRecord(record)))
            return failOS(code, "DeviceIoControl IOCTL_DISK_GET_PARTITION_INFO failed for " + layout.volume.uniquePath,
                          resUnhandledOSError);
        bool found = false;
        for (const Platform::PartitionEntry& e : table.entries)
            if (!e.container && record.style == table.scheme && record.number == e.number &&
                record.offset == e.offset && record.length == e.length)
                found = true;
        if (!found) {
            LOG_ERROR << "Could not map " << layout.volume.uniquePath << " partition data [" << recordText(record)
                      << "] to physical device partition list";
            LOG_ERROR << "Physical device partitions:";
            for (const Platform::PartitionEntry& e : table.entries)
                LOG_ERROR << recordText({table.scheme, e.number, e.offset, e.length});
            return resUnsupportedLayout;
        }
        layout.partitionOffset = record.offset;
        layout.partitionLength = record.length;
        u8 boot[512];
        u32 got = 0;
        Result result = resOK;
        if (!Platform::checked(code, layout.volume.handle->read(0, boot, sizeof(boot), got))) {
            result = failOS(code, "Could not read first sector of " + layout.volume.identifier, resUnhandledOSError);
        } else if (got != sizeof(boot)) {
            LOG_ERROR << "Incomplete read of " << layout.volume.identifier;
            result = resUnhandledOSError;
        } else {
            result = readBootSector(layout.volume.fileSystem, boot, layout);
        }
        if (result != resOK) {
            LOG_ERROR << "Could not get layout of " << layout.volume.identifier;
            return result;
        }
        if (layout.clusterCount != 0 &&
            (layout.dataOffset + layout.clusterCount * layout.clusterSize > layout.partitionLength)) {
            LOG_ERROR << "Clusters of " << layout.volume.identifier << " reach past the end of their partition";
            return resCorruptedFileSystem;
        }
        layout.dataOffset += layout.partitionOffset;
    }
    return resOK;
}

Result DeviceTrimmerThreadATA::readBootSector(i32 fileSystem, const u8* boot, VolumeLayout& layout)
{
    layout.clusterSize = 0;
    layout.dataOffset = 0;
    layout.clusterCount = 0;
    switch (fileSystem) {
        case fsNTFS: {
            const u32 sector = le16(boot + 11);
            if (!validSectorSize(sector) || boot[13] == 0) {
                LOG_ERROR << "NTFS boot sector with " << sector << "-byte sectors and " << u32(boot[13])
                          << " sectors per cluster";
                return resCorruptedFileSystem;
            }
            layout.clusterSize = sector * boot[13];
            layout.clusterCount = le64(boot + 40) * sector / layout.clusterSize;
            return resOK;
        }
        case fsFAT:
        case fsFAT32: {
            const u32 sector = le16(boot + 11);
            if (!validSectorSize(sector))
                return resCorruptedFileSystem;
            layout.clusterSize = sector * boot[13];
            const u64 fatSectors = fileSystem == fsFAT ? le16(boot + 22) : le32(boot + 36);
            u64 offset = static_cast<u64>(sector) * (boot[16] * fatSectors + le16(boot + 14));
            if (fileSystem == fsFAT) {
                // The root directory takes whole sectors.
                const u64 rootBytes = static_cast<u64>(le16(boot + 17)) * 32;
                offset += (rootBytes + sector - 1) / sector * sector;
            }
            layout.dataOffset = offset;
            u64 sectors = le16(boot + 19);
            if (sectors == 0)
                sectors = le32(boot + 32);
            const u64 bytes = sectors * sector;
            if (layout.clusterSize != 0 && bytes > offset)
                layout.clusterCount = static_cast<u32>((bytes - offset) / layout.clusterSize);
            return resOK;
        }
        case fsExFAT: {
            if (boot[108] < 9 || boot[108] > 12 || boot[108] + boot[109] > 25)
                return resCorruptedFileSystem;
            const u32 sector = 1u << boot[108];
            layout.clusterSize = sector << boot[109];
            layout.dataOffset = static_cast<u64>(sector) * le32(boot + 88);
            layout.clusterCount = le32(boot + 92);
            return resOK;
        }
        default:
            return resInternalError;
    }
}

std::vector<DeviceTrimmerThreadATA::LBARange> DeviceTrimmerThreadATA::toRanges(const std::vector<ClusterRun>& runs,
                                                                             const VolumeLayout& layout,
                                                                             u32 blockSize)
{
    std::vector<LBARange> ranges;
    for (const ClusterRun& run : runs) {
        u64 first = (layout.clusterSize * run.lcn + layout.dataOffset) / blockSize;
        u64 count = layout.clusterSize * run.length / blockSize;
        while (count > kMaxRangeBlocks) {
            ranges.push_back({first, kMaxRangeBlocks});
            first += kMaxRangeBlocks;
            count -= kMaxRangeBlocks;
        }
        if (count > 0)
            ranges.push_back({first, count});
    }
    return ranges;
}

Result DeviceTrimmerThreadATA::validateLayout()
{
    for (VolumeLayout& layout : m_layouts) {
        m_workingText = layout.volume.mountPoint;
        layout.proven = false;
        if (layout.clusterCount == 0 || layout.clusterSize == 0)
            continue;
        std::unique_ptr<Platform::WorkFile> check;
        Result result = createCheckFile(layout, check);
        if (result == resOutOfSpace) {
            // Without room for the proof this volume is not trimmed; the others still are
            // validated.
            LOG_WARNING << "Layout of " << layout.volume.mountPoint << " not validated; it will not be trimmed";
            layout.skip = VolumeOutcome::tooLittleSpace;
            continue;
        }
        if (result != resOK) {
            reportFailure(layout.volume, result);
            return result;
        }
        std::vector<LBARange> ranges;
        result = getFileExtentsAsLBA(layout, *check, ranges);
        if (result == resNotSupported) {
            // The file system does not tell where a file lies: nothing can be proved there, and
            // the volume is not filled.
            LOG_WARNING << "The file system of " << layout.volume.mountPoint
                        << " gives no block map; it will not be trimmed";
            layout.skip = VolumeOutcome::noBlockMap;
            continue;
        }
        if (result != resOK) {
            reportFailure(layout.volume, result);
            return result;
        }
        // The check file holds its header, then the check bytes.
        std::vector<u8> expected = check->header();
        expected.insert(expected.end(), m_checkData.begin(), m_checkData.end());
        std::vector<u8> data;
        data.reserve(4096);
        result = readRanges(ranges, data, expected.size());
        if (result != resOK) {
            reportFailure(layout.volume, result);
            return result;
        }
        if (data.size() < expected.size() || std::memcmp(data.data(), expected.data(), expected.size()) != 0) {
            reportFailure(layout.volume, resLayoutValidationFailed);
            LOG_ERROR << "Check file on " << layout.volume.mountPoint << " does not read back from its blocks";
            return resLayoutValidationFailed;
        }
        layout.proven = true;
    }
    return resOK;
}

Result DeviceTrimmerThreadATA::createCheckFile(const VolumeLayout& layout, std::unique_ptr<Platform::WorkFile>& out)
{
    std::string name = layout.volume.mountPoint;
    if (name.empty() || name.back() != '/')
        name += '/';
    name += "trovik.bin";
    // A check file a killed run left behind goes first.
    Platform::WorkFile::removeLeftover(name);
    u64 totalFree = 0, available = 0;
    i32 code = 0;
    if (!Platform::getDiskFreeSpace(layout.volume.mountPoint, totalFree, available, code))
        return failOS(code, "Could not get " + layout.volume.mountPoint + " free space");
    if (available < static_cast<u64>(m_parameter)) {
        LOG_WARNING << "Not enough free space for work file on " << layout.volume.mountPoint;
        return resOutOfSpace;
    }
    long holder = 0;
    std::unique_ptr<Platform::WorkFile> file = Platform::createWorkFile(name, &holder, code);
    if (!file) {
        if (code == Platform::ERROR_ALREADY_EXISTS || code == Platform::ERROR_FILE_EXISTS) {
            m_fileInTheWay = name;
            m_fileHolder = code == Platform::ERROR_FILE_EXISTS ? -1 : holder;
            return failOS(code, "Could not create " + name, resAlreadyExists);
        }
        return failOS(code, "Could not create " + name);
    }
    m_checkData.resize(static_cast<size_t>(m_parameter));
    for (u8& b : m_checkData)
        b = static_cast<u8>(std::rand() >> 8);
    u32 written = 0;
    if (!Platform::checked(code, file->write(m_checkData.data(), static_cast<u32>(m_checkData.size()), written)))
        return failOS(code, "Could not write " + name);
    if (written != m_checkData.size()) {
        LOG_ERROR << "Incomplete write to " << name;
        return resUnhandledOSError;
    }
    if (!Platform::checked(code, file->flush() && layout.volume.handle->flush()))
        return failOS(code, "Could not flush " + name, resUnhandledOSError);
    out = std::move(file);
    return resOK;
}

Result DeviceTrimmerThreadATA::getFileExtents(const VolumeLayout& layout, const Platform::WorkFile& file,
                                              std::vector<ClusterRun>& runs)
{
    runs.clear();
    std::vector<Platform::FileExtent> map;
    i32 code = 0;
    if (!Platform::checked(code, file.extents(map)))
        return failOS(code, "FSCTL_GRP failed for file on " + layout.volume.identifier,
                      code == Platform::ERROR_NOT_SUPPORTED ? resNotSupported : resUnhandledOSError);
    // A map of holes only is no map: the file system keeps the file's place to itself.
    bool anyMapped = false;
    for (const Platform::FileExtent& e : map)
        anyMapped = anyMapped || e.mapped;
    if (!map.empty() && !anyMapped)
        return resNotSupported;
    // Volume-relative byte offset of cluster 0.
    const u64 clusterBase = layout.dataOffset - layout.partitionOffset;
    for (const Platform::FileExtent& e : map) {
        if (!e.mapped || e.physical < clusterBase || (e.physical - clusterBase) % layout.clusterSize != 0) {
            LOG_ERROR << "File on " << layout.volume.identifier << " has a piece at offset " << e.logical
                      << " without a fixed cluster; its place cannot be proved";
            return resLayoutValidationFailed;
        }
        const u64 lcn = (e.physical - clusterBase) / layout.clusterSize;
        const u64 length = (e.length + layout.clusterSize - 1) / layout.clusterSize;
        if (lcn + length > layout.clusterCount) {
            LOG_ERROR << "File on " << layout.volume.identifier << " lies past the volume's last cluster";
            return resLayoutValidationFailed;
        }
        if (!runs.empty() && runs.back().lcn + runs.back().length == lcn)
            runs.back().length += length;
        else
            runs.push_back({lcn, length});
    }
    return resOK;
}

Result DeviceTrimmerThreadATA::getFileExtentsAsLBA(const VolumeLayout& layout, const Platform::WorkFile& file,
                                                   std::vector<LBARange>& ranges)
{
    std::vector<ClusterRun> runs;
    Result result = getFileExtents(layout, file, runs);
    if (result != resOK)
        return result;
    ranges.clear();
    for (const ClusterRun& run : runs)
        ranges.push_back({(run.lcn * layout.clusterSize + layout.dataOffset) / m_blockSize,
                          run.length * layout.clusterSize / m_blockSize});
    return resOK;
}

Result DeviceTrimmerThreadATA::readRanges(const std::vector<LBARange>& ranges, std::vector<u8>& data, size_t wanted)
{
    for (const LBARange& range : ranges) {
        u64 first = range.first;
        u64 left = range.count;
        while (left > 0) {
            const u64 piece = std::min(left, kReadPieceBlocks);
            Result result = readSectors(first, piece, data);
            if (result != resOK)
                return result;
            first += piece;
            left -= piece;
        }
        // Only the check file's own bytes are compared; stop once they are read.
        if (data.size() >= wanted)
            break;
    }
    return resOK;
}

Result DeviceTrimmerThreadATA::readSectors(u64 first, u64 count, std::vector<u8>& data)
{
    DevOp::ATACommandReadDMAExt command;
    command.setSectorCount(static_cast<u16>(count));
    command.setBufferSectors(static_cast<u16>(count));
    command.setLBA(first);
    Result result = m_deviceOps->execute(command);
    if (result != resOK)
        return fail(command.cause());
    if (command.hasError())
        return resInvalidRequestType;
    data.insert(data.end(), command.getBuffer(), command.getBuffer() + count * 512);
    return resOK;
}

Result DeviceTrimmerThreadATA::trimVolume(const VolumeLayout& layout)
{
    if (!layout.proven) {
        LOG_WARNING << "Layout of " << layout.volume.mountPoint << " was not proved; the volume is not trimmed";
        reportOf(layout.volume).outcome = layout.skip;
        return resOK;
    }
    // Progress restarts for each volume: every byte of its work files counts once when it is
    // written and once when its range goes to the drive.
    m_state = tsTrimming;
    m_done = 0;
    m_total = 2 * plannedBytes(layout.volume);
    publishStatus();
    u64 total = 0;
    return forEachWorkFile(layout.volume, &total, [&](Platform::WorkFile& file) {
        // The file's blocks reach the drive before its ranges are trimmed, so no late
        // write-back lands on trimmed blocks.
        i32 code = 0;
        if (!Platform::checked(code, file.flush() && layout.volume.handle->flush()))
            return failOS(code, "Could not flush " + file.path(), resUnhandledOSError);
        std::vector<ClusterRun> runs;
        Result result = getFileExtents(layout, file, runs);
        if (result != resOK)
            return result;
        std::vector<LBARange> ranges = toRanges(runs, layout, m_blockSize);
        const u64 before = m_done;
        Result sent = sendTrimRanges(ranges);
        if (sent == resOK)
            reportOf(layout.volume).bytes += m_done - before;
        return sent;
    });
}

Result DeviceTrimmerThreadATA::sendTrimRanges(const std::vector<LBARange>& ranges)
{
    if (ranges.empty())
        return resOK;
    DevOp::ATACommandDataSetManagement command;
    command.resetRanges();
    auto send = [&]() -> Result {
        LOG_INFO << "Trim: " << command.describeText();
        publishStatus();
        Result result = m_deviceOps->execute(command);
        if (result != resOK)
            return fail(command.cause());
        if (command.hasError()) {
            Utils::ErrorInfo cause = command.cause();
            cause.result = resInvalidRequestType;
            cause.what = "TRIM of " + m_drivePath;
            cause.detail = "ATA status " + std::to_string(command.getStatus()) + ", error " +
                           std::to_string(command.getError());
            return fail(std::move(cause));
        }
        return resOK;
    };
    for (const LBARange& range : ranges) {
        int index = command.findFreeEntry();
        if (index < 0) {
            Result result = send();
            if (result != resOK)
                return result;
            if (stopRequested())
                return resCancelled;
            command.resetRanges();
            index = command.findFreeEntry();
        }
        command.setRange(index, range.first, static_cast<u16>(range.count));
        m_done += range.count * m_blockSize;
    }
    if (command.findFreeEntry() != 0)
        return send();
    return resOK;
}

}  // namespace TRIM
