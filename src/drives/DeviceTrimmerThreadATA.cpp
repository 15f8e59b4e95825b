/*
 * Trims a drive's volumes with ATA DATA SET MANAGEMENT commands for the clusters their work files
 * hold, but only after proving, per volume, that its cluster-to-LBA mapping is right. trimVolumes
 * runs the stages in order. analyzeDrive matches the volumes to the drive's partition table and
 * reads their geometry from the boot sector or superblock into m_layouts. validateLayout writes a
 * check file and reads its blocks back with READ DMA EXT. trimVolume turns work-file extents into
 * LBA ranges for sendTrimRanges. All drive commands go through m_deviceOps, which exists only
 * between openDrive and closeHandles.
 */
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

// Little-endian 16-bit read of two bytes; for example 0x00, 0x02 gives 512.
u16 le16(const u8* p)
{
    return static_cast<u16>(p[0] | (p[1] << 8));
}

u32 le32(const u8* p)
{
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

// Little-endian 64-bit read built from two 32-bit halves, the low half first.
u64 le64(const u8* p)
{
    return static_cast<u64>(le32(p)) | (static_cast<u64>(le32(p + 4)) << 32);
}

// Only these four sizes pass, so a zero or garbage sector-size field is rejected before it is used
// as a divisor or multiplier.
bool validSectorSize(u32 bytes)
{
    return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
}

// Log text for a partition record or table entry, so a mismatch can be compared side by side.
std::string recordText(const Platform::PartitionRecord& r)
{
    return "Ofs " + std::to_string(r.offset) + " Len " + std::to_string(r.length) + " PN " + std::to_string(r.number);
}

}  // namespace

DeviceTrimmerThreadATA::DeviceTrimmerThreadATA(Devices::PhysicalDevice* drive, i32 parameter)
    : DeviceTrimmerThread(drive, parameter)
{
}

// The worker is stopped and joined before m_deviceOps and m_layouts are destroyed, because the
// thread uses both.
DeviceTrimmerThreadATA::~DeviceTrimmerThreadATA()
{
    cancelAndJoin();
}

// The command manager is built only when the base class opened the drive, and it is given the raw
// drive handle.
Result DeviceTrimmerThreadATA::openDrive()
{
    Result result = DeviceTrimmerThread::openDrive();
    if (result == resOK)
        m_deviceOps = std::make_unique<DevOp::DeviceOperationManager>(m_drivePath, m_driveHandle.get());
    return result;
}

void DeviceTrimmerThreadATA::closeHandles()
{
    // The manager holds the raw drive handle, so it is released before the base class closes that
    // handle.
    m_deviceOps.reset();
    DeviceTrimmerThread::closeHandles();
}

Result DeviceTrimmerThreadATA::doTrim()
{
    return finishTrim(trimVolumes());
}

// Returns at the first failing stage, or with resCancelled when a stop is seen between stages.
// Otherwise it trims the layouts in order and stops at the first volume that fails.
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
    // Here m_total counts clusters of the volumes with a usable geometry; trimVolume later
    // replaces it with bytes for each volume it trims.
    u64 total = 0;
    for (const VolumeLayout& layout : m_layouts)
        if (layout.clusterCount != 0 && layout.clusterSize != 0)
            total += layout.clusterCount;
    m_total = total;
    for (const VolumeLayout& layout : m_layouts) {
        if (stopRequested())
            return resCancelled;
        m_workingText = layout.volume.mountPoint;
        // A layout with a zero count or size was not measured. If it is not marked
        // fileSystemNotHandled, the geometry read gave nothing usable, for example a FAT boot
        // sector with zero sectors per cluster, and the volume is reported damaged.
        if (layout.clusterCount != 0 && layout.clusterSize != 0) {
            result = trimVolume(layout);
        } else if (layout.skip == VolumeOutcome::fileSystemNotHandled) {
            reportOf(layout.volume).outcome = VolumeOutcome::fileSystemNotHandled;
        } else {
            LOG_ERROR << "Logical device " << layout.volume.identifier << " mount point " << layout.volume.mountPoint
                      << " could not be optimized, filesystem is damaged";
            reportOf(layout.volume).outcome = VolumeOutcome::damaged;
        }
        // Skipped and damaged volumes leave result at resOK, because an earlier failure already
        // ended the loop.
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
    // The drive's own partition table, against which each volume's record is matched.
    Platform::PartitionLayout table;
    i32 code = 0;
    if (!Platform::readDrivePartitions(m_drivePath, table, code))
        return failOS(code, "DeviceIoControl IOCTL_DISK_GET_DRIVE_LAYOUT_EX failed for " + m_drivePath,
                      resUnhandledOSError);
    // Layouts are rebuilt from m_volumes on every analysis, so stale geometry never survives a
    // second run.
    m_layouts.clear();
    for (const VolumeEntry& volume : m_volumes) {
        VolumeLayout layout;
        layout.volume = volume;
        m_layouts.push_back(layout);
    }
    for (VolumeLayout& layout : m_layouts) {
        Platform::PartitionRecord record;
        // Each volume is open only while its geometry is read.
        VolumeHold hold(layout.volume);
        Result opened = openVolume(layout.volume);
        if (opened != resOK)
            return opened;
        if (!Platform::checked(code, layout.volume.handle->partitionRecord(record)))
            return failOS(code, "DeviceIoControl IOCTL_DISK_GET_PARTITION_INFO failed for " + layout.volume.uniquePath,
                          resUnhandledOSError);
        bool found = false;
        // A volume maps only to a non-container entry of the same scheme with equal number, offset
        // and length. A near match, such as the same offset but another length, fails the run with
        // resUnsupportedLayout.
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
        // Offsets and lengths here are bytes from the start of the drive.
        layout.partitionOffset = record.offset;
        layout.partitionLength = record.length;
        u8 boot[kSuperblockBytes];
        u32 got = 0;
        Result result = resOK;
        // The superblock readers look at byte 1024 and beyond, so other file systems need the full
        // kSuperblockBytes; boot sectors fit in the first 512.
        const u32 wanted = layout.volume.fileSystem == fsOther ? kSuperblockBytes : 512;
        if (!Platform::checked(code, layout.volume.handle->read(0, boot, wanted, got))) {
            result = failOS(code, "Could not read first sector of " + layout.volume.identifier, resUnhandledOSError);
        } else if (got != wanted) {
            LOG_ERROR << "Incomplete read of " << layout.volume.identifier;
            result = resUnhandledOSError;
        } else if (layout.volume.fileSystem == fsOther) {
            result = readSuperblock(layout.volume.fileSystemName, boot, layout);
            if (result == resNotSupported) {
                // Its geometry is not known here: the volume is skipped, not the run failed.
                LOG_WARNING << "FileSystem " << layout.volume.fileSystemName << " of " << layout.volume.identifier
                            << " has no known geometry; it is not trimmed";
                layout.skip = VolumeOutcome::fileSystemNotHandled;
                layout.clusterCount = 0;
                layout.clusterSize = 0;
                // The continue skips the bounds check and the offset shift below; this layout
                // keeps zero clusters and is reported fileSystemNotHandled by trimVolumes.
                layout.dataOffset = record.offset;
                continue;
            }
        } else {
            result = readBootSector(layout.volume.fileSystem, boot, layout);
        }
        if (result != resOK) {
            LOG_ERROR << "Could not get layout of " << layout.volume.identifier;
            return result;
        }
        // Still volume-relative here. For example, dataOffset 1 MiB plus 100 clusters of 4096
        // bytes needs a partition of at least 1,458,176 bytes.
        if (layout.clusterCount != 0 &&
            (layout.dataOffset + layout.clusterCount * layout.clusterSize > layout.partitionLength)) {
            LOG_ERROR << "Clusters of " << layout.volume.identifier << " reach past the end of their partition";
            return resCorruptedFileSystem;
        }
        // From here on dataOffset counts from the drive's start; getFileExtents subtracts
        // partitionOffset again to get back the volume-relative base.
        layout.dataOffset += layout.partitionOffset;
    }
    return resOK;
}

// Reset first so every error return leaves zero size and count, which trimVolumes treats as not
// measured.
Result DeviceTrimmerThreadATA::readBootSector(i32 fileSystem, const u8* boot, VolumeLayout& layout)
{
    layout.clusterSize = 0;
    layout.dataOffset = 0;
    layout.clusterCount = 0;
    switch (fileSystem) {
        case fsNTFS: {
            // For example 512-byte sectors and 8 per cluster give 4096-byte clusters. A sector
            // count at 40 of 1,000,000 then gives 512,000,000 bytes, or 125,000 clusters.
            // dataOffset stays 0.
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
            // Unlike NTFS, boot[13] is not checked here; zero leaves clusterSize 0, so no clusters
            // are counted.
            const u32 sector = le16(boot + 11);
            if (!validSectorSize(sector))
                return resCorruptedFileSystem;
            layout.clusterSize = sector * boot[13];
            // FAT keeps its per-FAT sector count in 16 bits at 22, FAT32 in 32 bits at 36.
            const u64 fatSectors = fileSystem == fsFAT ? le16(boot + 22) : le32(boot + 36);
            // Example: 512-byte sectors, boot[16] = 2, 200 sectors each and 4 at offset 14 give
            // 512 × 404 = 206,848 bytes before the data area.
            u64 offset = static_cast<u64>(sector) * (boot[16] * fatSectors + le16(boot + 14));
            if (fileSystem == fsFAT) {
                // The root directory takes whole sectors.
                const u64 rootBytes = static_cast<u64>(le16(boot + 17)) * 32;
                // Continuing the example, 512 entries of 32 bytes are 16,384 bytes, already whole
                // sectors, so offset becomes 223,232.
                offset += (rootBytes + sector - 1) / sector * sector;
            }
            layout.dataOffset = offset;
            // The 16-bit total is zero on larger volumes, which keep the 32-bit total at 32
            // instead.
            u64 sectors = le16(boot + 19);
            if (sectors == 0)
                sectors = le32(boot + 32);
            const u64 bytes = sectors * sector;
            // When the data area starts at or past the volume's end, clusterCount stays 0.
            if (layout.clusterSize != 0 && bytes > offset)
                layout.clusterCount = static_cast<u32>((bytes - offset) / layout.clusterSize);
            return resOK;
        }
        case fsExFAT: {
            // The shift at 108 is bounded to 9..12, so sectors are 512 to 4096 bytes. The sum
            // bound keeps clusters at most 2^25 bytes, so the u32 shift cannot overflow.
            if (boot[108] < 9 || boot[108] > 12 || boot[108] + boot[109] > 25)
                return resCorruptedFileSystem;
            const u32 sector = 1u << boot[108];
            // For example shifts 9 and 3 give 512-byte sectors and 4096-byte clusters; dataOffset
            // is that sector size times the sector offset at 88.
            layout.clusterSize = sector << boot[109];
            layout.dataOffset = static_cast<u64>(sector) * le32(boot + 88);
            layout.clusterCount = le32(boot + 92);
            return resOK;
        }
        default:
            return resInternalError;
    }
}

Result DeviceTrimmerThreadATA::readSuperblock(const std::string& fileSystem, const u8* start, VolumeLayout& layout)
{
    // Same reset as readBootSector, so a rejected superblock leaves a layout with no clusters.
    layout.clusterSize = 0;
    layout.dataOffset = 0;
    layout.clusterCount = 0;
    if (fileSystem == "ext2" || fileSystem == "ext3" || fileSystem == "ext4") {
        // The superblock lies at byte 1024: blocks count (low 32 bits at 4, high at 0x150 with
        // the 64-bit feature, bit 0x80 of the incompatible features at 0x60), log2 of the block
        // size less 10 at 0x18, magic 0xEF53 at 0x38.
        const u8* sb = start + 1024;
        // The block-size shift is capped at 6, so blocks are 1024 to 65,536 bytes; 2 gives 4096.
        if (le16(sb + 0x38) != 0xEF53 || le32(sb + 0x18) > 6)
            return resCorruptedFileSystem;
        layout.clusterSize = 1024u << le32(sb + 0x18);
        u64 blocks = le32(sb + 4);
        if (le32(sb + 0x60) & 0x80)
            blocks |= static_cast<u64>(le32(sb + 0x150)) << 32;
        // dataOffset stays 0: block 0 starts at the volume's start.
        layout.clusterCount = blocks;
        return resOK;
    }
    if (fileSystem == "xfs") {
        // Big-endian: magic "XFSB", block size (u32 at 4), data blocks (u64 at 8).
        auto be32 = [](const u8* p) {
            return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
        };
        if (std::memcmp(start, "XFSB", 4) != 0)
            return resCorruptedFileSystem;
        const u32 block = be32(start + 4);
        // The size must be a power of two from 512 to 65,536; (block & (block - 1)) is zero only
        // for powers of two.
        if (block < 512 || block > 65536 || (block & (block - 1)) != 0)
            return resCorruptedFileSystem;
        layout.clusterSize = block;
        layout.clusterCount = (static_cast<u64>(be32(start + 8)) << 32) | be32(start + 12);
        return resOK;
    }
    // The caller treats this as a skip of the volume, not a failed run.
    return resNotSupported;
}

std::vector<DeviceTrimmerThreadATA::LBARange> DeviceTrimmerThreadATA::toRanges(const std::vector<ClusterRun>& runs,
                                                                             const VolumeLayout& layout,
                                                                             u32 blockSize)
{
    std::vector<LBARange> ranges;
    for (const ClusterRun& run : runs) {
        // Cluster number times size plus the drive-relative data offset, in blocks. For example
        // cluster 10 of 4096 bytes with a 1 MiB offset gives (40,960 + 1,048,576) / 512 = 2128; 20
        // clusters give 160 blocks.
        u64 first = (layout.clusterSize * run.lcn + layout.dataOffset) / blockSize;
        u64 count = layout.clusterSize * run.length / blockSize;
        // Long runs are split so each range fits an entry's 16-bit count: 150,000 blocks become
        // 65,535, 65,535 and 18,930.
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
    // Every layout's proven flag is cleared first, so only volumes that pass the read-back below
    // are trimmed.
    for (VolumeLayout& layout : m_layouts) {
        m_workingText = layout.volume.mountPoint;
        layout.proven = false;
        // Layouts with no measured geometry have nothing to prove, and trimVolumes reports them
        // without trimming.
        if (layout.clusterCount == 0 || layout.clusterSize == 0)
            continue;
        // One work or check file per volume at a time, whichever process makes it.
        Platform::WorkFileVolumeLock lock(layout.volume.uniquePath, [this] { return stopRequested(); });
        if (lock.stopped())
            return resCancelled;
        if (!lock.held()) {
            // Another process may be making its work file there: the volume is in use and not
            // filled; the drive's other volumes are still validated.
            layout.skip = VolumeOutcome::inUse;
            reportOf(layout.volume).cause = "its " + lockRefusal("work-file lock", lock.path(), lock.error());
            LOG_WARNING << layout.volume.mountPoint << " is skipped: " << reportOf(layout.volume).cause;
            continue;
        }
        // The volume is open only while its layout is proved.
        VolumeHold hold(layout.volume);
        Result result = openVolume(layout.volume);
        if (result != resOK) {
            reportFailure(layout.volume, result);
            return result;
        }
        // The check file stays open until the read-back finishes, because its extents and bytes
        // are compared against the drive.
        std::unique_ptr<Platform::WorkFile> check;
        result = createCheckFile(layout, check);
        if (result == resOutOfSpace) {
            // Without room for the proof this volume is not trimmed; the others still are
            // validated.
            LOG_WARNING << "Layout of " << layout.volume.mountPoint << " not validated; it will not be trimmed";
            layout.skip = VolumeOutcome::tooLittleSpace;
            continue;
        }
        if (result == resTimeout && leftOut(reportOf(layout.volume))) {
            // Its file system does not answer (reported so); the others are still validated.
            layout.skip = VolumeOutcome::failed;
            continue;
        }
        std::vector<LBARange> ranges;
        // Only a created file is mapped. A resNotSupported from createCheckFile, meaning the
        // platform cannot make the file, falls through to the no-block-map skip below.
        if (result == resOK)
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
        // These are the random bytes createCheckFile just wrote to this volume's check file.
        const std::vector<u8>& expected = m_checkData;
        std::vector<u8> data;
        data.reserve(4096);
        result = readRanges(ranges, data, expected.size());
        if (result != resOK) {
            reportFailure(layout.volume, result);
            return result;
        }
        // Reads come in whole blocks, so data may be longer than the file; only its prefix is
        // compared. Data that is shorter means the mapped ranges did not cover the file.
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
    const Platform::WorkFilePlace place = workFilePlace(layout.volume);
    const std::string name = place.folder + "trovik.bin";
    // A failed free-space query on a volume that does not answer becomes resTimeout, which
    // validateLayout may skip instead of failing the run.
    u64 totalFree = 0, available = 0;
    i32 code = 0;
    if (!Platform::getDiskFreeSpace(layout.volume.mountPoint, totalFree, available, code)) {
        if (skipUnanswered(layout.volume, code))
            return resTimeout;
        return failOS(code, "Could not get " + layout.volume.mountPoint + " free space");
    }
    // m_parameter is the check file's size in bytes; a volume with less available space is skipped
    // as tooLittleSpace.
    if (available < static_cast<u64>(m_parameter)) {
        LOG_WARNING << "Not enough free space for work file on " << layout.volume.mountPoint;
        return resOutOfSpace;
    }
    m_checkData.resize(static_cast<size_t>(m_parameter));
    // Each byte takes bits above the lowest eight of a std::rand value, so stale blocks are
    // unlikely to match by chance.
    for (u8& b : m_checkData)
        b = static_cast<u8>(std::rand() >> 8);
    std::unique_ptr<Platform::WorkFile> file = Platform::createWrittenFile(place, "trovik.bin", m_checkData, code);
    if (!file) {
        if (code == Platform::ERROR_NOT_SUPPORTED)
            return resNotSupported;
        if (code == Platform::ERROR_FILE_EXISTS) {
            // Files of the user's have the name and every work file's name: they are left alone.
            m_fileInTheWay = name;
            m_fileHolder = -1;
            return failOS(code, "Could not create " + name, resAlreadyExists);
        }
        return failOS(code, "Could not create " + name);
    }
    // The check bytes must be on the device before readRanges reads the same blocks directly from
    // the drive.
    if (!Platform::checked(code, layout.volume.handle->flush()))
        return failOS(code, "Could not flush " + name, resUnhandledOSError);
    out = std::move(file);
    return resOK;
}

Result DeviceTrimmerThreadATA::getFileExtents(const VolumeLayout& layout, const Platform::WorkFile& file,
                                              std::vector<ClusterRun>& runs)
{
    // Turns a file's extents into volume cluster runs. Any unmapped extent, any extent not
    // starting on a cluster boundary, or any extent past the last cluster fails with
    // resLayoutValidationFailed.
    runs.clear();
    const std::vector<Platform::FileExtent>& map = file.extents();
    // Volume-relative byte offset of cluster 0.
    const u64 clusterBase = layout.dataOffset - layout.partitionOffset;
    for (const Platform::FileExtent& e : map) {
        if (!e.mapped || e.physical < clusterBase || (e.physical - clusterBase) % layout.clusterSize != 0) {
            LOG_ERROR << "File on " << layout.volume.identifier << " has a piece at offset " << e.logical
                      << " without a fixed cluster; its place cannot be proved";
            return resLayoutValidationFailed;
        }
        const u64 lcn = (e.physical - clusterBase) / layout.clusterSize;
        // A partial last cluster counts as whole; 5000 bytes with 4096-byte clusters is 2
        // clusters.
        const u64 length = (e.length + layout.clusterSize - 1) / layout.clusterSize;
        if (lcn + length > layout.clusterCount) {
            LOG_ERROR << "File on " << layout.volume.identifier << " lies past the volume's last cluster";
            return resLayoutValidationFailed;
        }
        // Adjacent extents merge: a run at 10 of length 2 followed by one at 12 becomes one run of
        // 4.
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
    // Unlike toRanges, these ranges are not split; they are only read, never put into DATA SET
    // MANAGEMENT entries.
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
            // Reads go in pieces of at most 64 blocks, so a 100-block range takes one read of 64
            // blocks and one of 36.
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
    // The count fits 16 bits because readRanges passes at most kReadPieceBlocks.
    command.setSectorCount(static_cast<u16>(count));
    command.setBufferSectors(static_cast<u16>(count));
    command.setLBA(first);
    Result result = m_deviceOps->execute(command);
    if (result != resOK)
        return fail(command.cause());
    // A command that ran but reports an ATA error gives resInvalidRequestType without recording a
    // cause.
    if (command.hasError())
        return resInvalidRequestType;
    // 512 bytes per block holds because analyzeDrive rejects drives with any other block size.
    data.insert(data.end(), command.getBuffer(), command.getBuffer() + count * 512);
    return resOK;
}

// An unproved layout is only reported, with the reason validateLayout left in skip, and the run
// goes on with resOK.
Result DeviceTrimmerThreadATA::trimVolume(const VolumeLayout& layout)
{
    if (!layout.proven) {
        LOG_WARNING << "Layout of " << layout.volume.mountPoint << " was not proved; the volume is not trimmed";
        reportOf(layout.volume).outcome = layout.skip;
        return resOK;
    }
    // Progress restarts for each volume: total is its work file's bytes, done the bytes of the
    // ranges handed to commands so far.
    m_state = tsTrimming;
    m_done = 0;
    m_total = plannedBytes(layout.volume);
    publishStatus();
    u64 total = 0;
    // Each work file is mapped and trimmed on its own. The volume's reported bytes grow only when
    // all of that file's ranges were sent without error.
    return forEachWorkFile(layout.volume, &total, [&](Platform::WorkFile& file) {
        m_total = file.size();
        std::vector<ClusterRun> runs;
        Result result = getFileExtents(layout, file, runs);
        if (result != resOK)
            return result;
        std::vector<LBARange> ranges = toRanges(runs, layout, m_blockSize);
        // m_done counts bytes put into entries, so the difference is this file's share.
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
    // One command holds several ranges. It is sent each time it is full and once more at the end
    // when it holds any range.
    DevOp::ATACommandDataSetManagement command;
    command.resetRanges();
    auto send = [&]() -> Result {
        LOG_INFO << "Trim: " << command.describeText();
        publishStatus();
        Result result = m_deviceOps->execute(command);
        if (result != resOK)
            return fail(command.cause());
        // The cause names the drive and carries the raw ATA status and error values for the
        // report.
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
        // A full command is sent before the next range is added; a stop request is honoured only
        // between sends, never in the middle of one.
        if (index < 0) {
            Result result = send();
            if (result != resOK)
                return result;
            if (stopRequested())
                return resCancelled;
            command.resetRanges();
            index = command.findFreeEntry();
        }
        // The cast is safe because toRanges caps each count at 0xFFFF.
        command.setRange(index, range.first, static_cast<u16>(range.count));
        // Progress moves when a range is queued, before the command carrying it is sent; 160
        // blocks add 81,920 bytes.
        m_done += range.count * m_blockSize;
    }
    // If the first free entry is not entry 0, the command holds at least one range still unsent,
    // and a full command returns -1, so it is sent too.
    if (command.findFreeEntry() != 0)
        return send();
    return resOK;
}

}  // namespace TRIM
