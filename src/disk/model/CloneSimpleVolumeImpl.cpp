#include "disk/model/CloneSimpleVolumeImpl.h"

#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/CloneGlobalVolumeName.h"
#include "disk/model/CloneManagerImpl.h"
#include "disk/model/CloneOSVolume.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolume.h"
#include "disk/model/CloneUtils.h"
#include "disk/layout/NTFSSection.h"
#include "disk/model/NTFSTemplateImage.h"
#include "platform/OSVersion.h"
#include "platform/VolumeModel.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"

#include <algorithm>
#include <cstring>

namespace Clone {

namespace {

constexpr u64 kGrowthUnit = 1048576;
// The formatter's geometry: 512-byte sectors, eight to a cluster, the last sector kept for the
// boot sector's copy, a bitmap of whole 8-byte words in whole clusters.
constexpr u64 kFormatterSector = 512;
constexpr u64 kFormatterSectorsPerCluster = 8;
// The slack the copy's allocation needs: what it leaves between its pieces, and the MFT's and its
// bitmap's growth in steps.
constexpr u64 kCopySlack = 1048576;
constexpr u64 kCopySlackPerThousand = 1;

u64 roundUp(u64 value, u64 unit) { return (value + unit - 1) / unit * unit; }

// The clusters the formatter makes on a volume of that size, in bytes.
u64 formatterClusterBytes(u64 size)
{
    const u64 sectors = size / kFormatterSector;
    return sectors == 0 ? 0 : (sectors - 1) / kFormatterSectorsPerCluster * Disk::kNTFSCopyClusterSize;
}

// Reads the bytes of the volume at offset on the disk's view.
Disk::VolumeBytesReader volumeReader(Utils::DataView& disk, u64 offset)
{
    return [&disk, offset](u64 at, u32 length, u8* out) {
        const u8* data = disk.data(offset + at, length);
        if (!data)
            return false;
        std::memcpy(out, data, length);
        return true;
    };
}

// The volume path of the running Windows's system folder ("C:\"); empty without one.
std::string systemVolumePath()
{
    std::string directory, root;
    if (!Platform::getSystemDirectory(directory))
        return std::string();
    if (Platform::letterVolumePathName(directory, root))
        return root;
    // A system volume without a letter: its GUID path.
    size_t close = directory.find('}');
    return close == std::string::npos ? std::string() : directory.substr(0, close + 1) + "\\";
}

}  // namespace

SimpleVolumeImpl::SimpleVolumeImpl(PartitionImpl* partition)
    : partition(partition), m_public(std::make_unique<SimpleVolume>(this))
{
    reset();
}

SimpleVolumeImpl::~SimpleVolumeImpl()
{
    reset();
}

void SimpleVolumeImpl::reset()
{
    identifier.clear();
    osVolumeGuidText.clear();
    resizable = false;
    windowsBootVolume = false;
    windowsSystemVolume = false;
    size = 0;
    minimumSize = 0;
    copyGrowth = 0;
    damage.clear();
    osVolume = nullptr;
}

Result SimpleVolumeImpl::initFromSection(const Disk::Section& fileSystem)
{
    identifier = fileSystem.identityText();
    return analyse(fileSystem);
}

u64 SimpleVolumeImpl::formatterMetadataBytes()
{
    // The built-in template never changes: it is read once, not at every size the least-size
    // search tries.
    static const u64 bytes = [] {
        const std::shared_ptr<const std::vector<u8>> image = sharedNTFSTemplateImage();
        if (!image || image->size() != kNTFSTemplateSize)
            return kNTFSTemplateSize;
        const Disk::VolumeBytesReader read = [&image](u64 at, u32 length, u8* out) {
            if (at > image->size() || image->size() - at < length)
                return false;
            std::memcpy(out, image->data() + at, length);
            return true;
        };
        Disk::NTFSVolumeState state;
        if (!Disk::readNTFSVolumeState(read, image->size(), state))
            return kNTFSTemplateSize;
        return state.totalBytes() - state.freeBytes();
    }();
    return bytes;
}

u64 SimpleVolumeImpl::ntfsCopyNeed(u64 usedBytes, const Disk::NTFSCopyGrowth& growth, u64 copySize)
{
    const u64 clusters = formatterClusterBytes(copySize) / Disk::kNTFSCopyClusterSize;
    const u64 bitmap = roundUp(roundUp((clusters + 7) / 8, 8), Disk::kNTFSCopyClusterSize);
    // The files' own clusters: what is used less the metadata the copy makes afresh and what
    // the files hold beyond the copy's clusters.
    u64 need = usedBytes - std::min(std::min(growth.freshBytes, usedBytes) + growth.savedBytes, usedBytes);
    for (const u64 part : {formatterMetadataBytes(), bitmap, growth.recordBytes, growth.listBytes, growth.indexBytes,
                           growth.bytes})
        need += part;
    return need + kCopySlack + need / 1000 * kCopySlackPerThousand;
}

u64 SimpleVolumeImpl::leastCopySize(u64 need)
{
    u64 least = std::max(roundUp(need, kGrowthUnit), kNTFSTemplateSize);
    while (formatterClusterBytes(least) < need)
        least += kGrowthUnit;
    return least;
}

u64 SimpleVolumeImpl::leastSizeOfNtfs(u64 size, u64 usedBytes, const Disk::NTFSCopyGrowth& growth)
{
    if (!growth.walked)
        return size;
    // The need grows with the copy's size (its bitmap): from the formatter's smallest volume up
    // to the first size that holds what the copy needs at that size. Never capped: a volume
    // whose copy needs more than its own size is offered more, and a target without that room
    // is refused before anything is written.
    u64 least = kNTFSTemplateSize;
    for (;;) {
        const u64 next = std::max(least, leastCopySize(ntfsCopyNeed(usedBytes, growth, least)));
        if (next == least)
            return least;
        least = next;
    }
}

bool SimpleVolumeImpl::hiveOnDevice(const std::string& hivePath, const std::string& deviceName)
{
    return !deviceName.empty() && hivePath.size() > deviceName.size() &&
           hivePath.compare(0, deviceName.size(), deviceName) == 0 && hivePath[deviceName.size()] == '\\';
}

void SimpleVolumeImpl::readUnmountedFigures(Utils::DataView& disk, u64 offset, u64 length, OSVolume& volume)
{
    const Disk::VolumeBytesReader read = volumeReader(disk, offset);
    Disk::NTFSVolumeState state;
    if (!Disk::readNTFSVolumeState(read, length, state))
        return;
    volume.totalSize = state.totalBytes();
    volume.freeSize = state.freeBytes();
    volume.usedSize = volume.totalSize - volume.freeSize;
}

Disk::NTFSCopyGrowth SimpleVolumeImpl::readCopyGrowth(Utils::DataView& disk, u64 offset, u64 length)
{
    Disk::NTFSCopyGrowth growth;
    Disk::readNTFSCopyGrowth(volumeReader(disk, offset), length, growth);
    return growth;
}

Result SimpleVolumeImpl::analyse(const Disk::Section& fileSystem)
{
    osVolume = nullptr;
    copyGrowth = 0;
    damage.clear();
    size = fileSystem.size();
    DeviceImpl* disk = partition ? partition->device : nullptr;
    ManagerImpl* manager = disk ? disk->manager : nullptr;
    static const std::vector<std::unique_ptr<OSVolume>> kNoVolumes;
    static const std::vector<GlobalVolumeName> kNoNames;
    const auto& osVolumes = manager ? manager->osVolumes : kNoVolumes;
    const auto& globalNames = manager ? manager->globalVolumeNames : kNoNames;
    const u64 sectionOffset = CloneUtils::sectionAbsoluteOffset(fileSystem);
    const std::string systemPath = systemVolumePath();

    for (const auto& v : osVolumes)
        if (disk && v->firstExtentDiskNumber() == static_cast<i32>(disk->deviceNumber) &&
            v->firstExtentOffset() == sectionOffset) {
            osVolume = v.get();
            break;
        }

    if (osVolume && osVolume->fileSystemType == FileSystemType::NTFS && osVolume->totalSize == 0 && disk &&
        disk->cacheView)
        readUnmountedFigures(*disk->cacheView, sectionOffset, size, *osVolume);

    if (osVolume) {
        fileSystemType = osVolume->fileSystemType;
        osVolumeGuidText = osVolume->guid.toString();
        if (osVolume->fileSystemType == FileSystemType::NTFS && osVolume->totalSize != 0 &&
            osVolume->totalSize <= size && osVolume->freeSize <= osVolume->totalSize) {
            resizable = true;
            // No smaller than the NTFS formatter makes a volume, and room for what the copy of
            // the files writes beyond what they hold: that may take the minimum past the
            // volume's own size.
            Disk::NTFSCopyGrowth growth;
            if (disk && disk->cacheView) {
                growth = readCopyGrowth(*disk->cacheView, sectionOffset, size);
                copyGrowth = growth.bytes;
                damage = growth.refused;
                if (growth.bytes > 0)
                    LOG_NOTICE << "[SimpleVolume " << identifier << "]" << ": Copy growth "
                               << CloneUtils::sizeWithText(growth.bytes) << " (" << growth.manyNamedFiles
                               << " files with several names, " << growth.packedFiles << " compressed files, "
                               << growth.roundedFiles << " files on the copy's larger clusters, "
                               << growth.spilledFiles << " of them with data their records keep)";
            }
            // A volume whose MFT was not walked has no count of what its copy needs: only its
            // own size is offered.
            minimumSize = leastSizeOfNtfs(size, osVolume->totalSize - osVolume->freeSize, growth);
            if (growth.walked)
                LOG_INFO << "[SimpleVolume " << identifier << "]" << ": Least size " << minimumSize << " for "
                         << growth.files << " files and " << growth.folders << " folders: "
                         << (osVolume->totalSize - osVolume->freeSize) << " bytes used, " << growth.freshBytes
                         << " of them metadata made afresh; records " << growth.recordBytes << ", names "
                         << growth.nameBytes << " in indexes of " << growth.indexBytes << " bytes";
            else
                LOG_WARNING << "[SimpleVolume " << identifier << "]" << ": Its MFT was not walked: offered at its own size only";
            for (const std::string& mountPoint : osVolume->mountPoints)
                if (!systemPath.empty() && mountPoint == systemPath)
                    windowsSystemVolume = true;
            // Its files cannot be copied one by one within a bound: only a copy of its sectors,
            // at its own size, is left.
            if (!damage.empty()) {
                LOG_WARNING << "[SimpleVolume " << identifier << "]" << ": Damaged, cannot resize: " << damage;
                resizable = false;
                minimumSize = size;
            }
        } else {
            // Copied sector by sector at its own size (a mounted FAT volume, an NTFS one
            // without figures): the least a drive must hold for it, as for a volume no OS has.
            resizable = false;
            minimumSize = size;
            LOG_WARNING << "[SimpleVolume " << identifier << "]" << ": OS volume has no size info, cannot resize";
        }
    } else {
        LOG_WARNING << "[SimpleVolume " << identifier << "]" << " could not find OS volume";
        minimumSize = size;
        resizable = false;
        switch (fileSystem.sectionType()) {
        case Disk::SectionType::FAT32FileSystem:
            fileSystemType = FileSystemType::FAT32;
            break;
        case Disk::SectionType::FAT16FileSystem:
            fileSystemType = FileSystemType::FAT16;
            break;
        case Disk::SectionType::FAT12FileSystem:
            fileSystemType = FileSystemType::FAT12;
            break;
        case Disk::SectionType::NTFSFileSystem:
            fileSystemType = FileSystemType::NTFS;
            break;
        default:
            break;
        }
    }

    if (partition && partition->partitionScheme != PartitionScheme::None && partition->isBootable())
        decideBootVolume(osVolumes, globalNames, systemPath);
    return resOK;
}

void SimpleVolumeImpl::decideBootVolume(const std::vector<std::unique_ptr<OSVolume>>& osVolumes,
                                        const std::vector<GlobalVolumeName>& globalNames,
                                        const std::string& systemVolumePath)
{
    DeviceImpl* disk = partition->device;
    const i32 diskNumber = disk ? static_cast<i32>(disk->deviceNumber) : -1;
    Platform::OSVersion version = Platform::osVersion();
    if (version.major < 5 || (version.major == 5 && version.minor < 2)) {
        // Before 5.2 the active partition of the disk that holds Windows is the boot volume.
        i32 systemDisk = -1;
        for (const auto& v : osVolumes)
            for (const std::string& mountPoint : v->mountPoints)
                if (!systemVolumePath.empty() && mountPoint == systemVolumePath)
                    systemDisk = v->firstExtentDiskNumber();
        if (systemDisk == diskNumber)
            windowsBootVolume = true;
        return;
    }
    const std::string hive = CloneUtils::hiveFileOf("\\REGISTRY\\MACHINE\\BCD00000000");
    if (osVolume) {
        std::vector<std::string> targets;
        std::string device;
        if (Platform::queryDosDevice("Volume{" + osVolumeGuidText + "}", targets) && !targets.empty())
            device = targets.front();
        if (!device.empty() && !hive.empty() && hiveOnDevice(hive, device))
            windowsBootVolume = true;
        return;
    }
    size_t at = hive.find("\\HarddiskVolume");
    if (at == std::string::npos)
        return;
    size_t end = hive.find('\\', at + 1);
    std::string name = "\\\\?\\GLOBALROOT" + hive.substr(0, end);
    for (const GlobalVolumeName& g : globalNames)
        if (Utils::toUTF8(g.name) == name && static_cast<i32>(g.diskNumber) == diskNumber &&
            g.offset == partition->offset)
            windowsBootVolume = true;
}

void SimpleVolumeImpl::dump(std::vector<std::string>& lines) const
{
    const std::string pad(6, ' ');
    lines.push_back(pad + "Identifier " + identifier);
    lines.push_back(pad + "Resizable " + (resizable ? "true" : "false"));
    lines.push_back(pad + "Size " + CloneUtils::sizeWithText(size));
    lines.push_back(pad + "Min SimpleVolume Size " + CloneUtils::sizeWithText(minimumSize));
    if (osVolume) {
        lines.push_back(pad + "OS SimpleVolume:");
        osVolume->dump(8, lines);
    } else {
        lines.push_back(pad + "No OS SimpleVolume");
    }
}

}  // namespace Clone
