/*
 * Loads one disk into the clone model and decides whether it can be used. load clears the state
 * and calls analyse. analyse opens the drive only long enough to learn its device number, then
 * reads blocks through the device's block reader behind a cache and a view, and builds the section
 * tree with Disk::analyseDevice. It logs the tree and hands it to analyseLayout. analyseLayout
 * settles on one of three outcomes: an empty disk, a refusal recorded in refusal, or an MBR or GPT
 * layout whose partitions addPartition turns into PartitionImpl objects once insideParent finds
 * they fit. reset clears neither identifier nor refusal, so a refused disk still reports why.
 */
#include "disk/model/CloneDeviceImpl.h"

#include "devices/DeviceModel.h"
#include "disk/model/CloneDevice.h"
#include "disk/model/CloneManagerImpl.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneUtils.h"
#include "disk/layout/GPTSections.h"
#include "disk/layout/LayoutAnalyser.h"
#include "disk/layout/MBRSections.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <algorithm>

namespace Clone {

namespace {

// A unit of 0 leaves bytes unchanged; otherwise the value rounds up to a whole unit, so on
// 512-byte sectors 16384 stays 16384 and 100 becomes 512.
u64 roundUp(u64 bytes, u32 unit)
{
    return unit == 0 ? bytes : (bytes + unit - 1) / unit * unit;
}

// The entry-array bytes that firstUsableOffset and usableEnd set aside for a GPT, at the start of
// the disk and at its end.
constexpr u64 kEntryArrayBytes = 16384;

}  // namespace

// The impl owns its public Device, which points back at it.
DeviceImpl::DeviceImpl(ManagerImpl* manager) : manager(manager), m_public(std::make_unique<Device>(this)) {}

DeviceImpl::~DeviceImpl()
{
    reset();
}

void DeviceImpl::reset()
{
    path.clear();
    size = 0;
    sectorSize = 0;
    deviceNumber = 0;
    mbrDiskSignature = 0;
    diskGuid = Utils::Guid();
    gptEntriesFromBackup = false;
    partitionScheme = PartitionScheme::None;
    partitions.clear();
    // The tree goes before the cache view it reads through, because the root does not own its
    // view. The view goes before the cache, and the cache before the reader it wraps.
    rootSection.reset();
    cacheView.reset();
    cache.reset();
    reader.reset();
}

Result DeviceImpl::load(Devices::Device& device)
{
    reset();
    // Set before analyse so that every log line names the disk; it survives the reset that follows
    // a failure.
    identifier = device.getIdentifier();
    Result result = analyse(device);
    // analyse returns without resetting when the device is not ready; this reset covers that case.
    if (result != resOK)
        reset();
    return result;
}

Result DeviceImpl::analyse(Devices::Device& device)
{
    // Cleared first, so a refusal from an earlier load does not outlive this one.
    refusal = LayoutRefusal();
    path = device.getUniquePath();
    if (!device.isReady())
        return resNotReady;
    size = device.getBlockCount() * device.getBlockSize();
    sectorSize = device.getBlockSize();

    // The drive is opened for reading, sharing read, write and delete, only to ask its device
    // number; the handle is closed as soon as that is known.
    const u32 share = Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE | Platform::FILE_SHARE_DELETE;
    i32 error = Platform::ERROR_SUCCESS;
    std::unique_ptr<Platform::Device> handle = Platform::openDevice(path, Platform::GENERIC_READ_ACCESS, share, error);
    if (!handle) {
        LOG_ERROR << "CreateFileA " << path << ": " << Utils::osErrorText(error);
        reset();
        return Utils::mapOSError(error);
    }
    Platform::StorageDeviceNumber number = {};
    u32 returned = 0;
    error = Platform::deviceRequest(handle.get(), Platform::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                    sizeof(number), &returned);
    if (error != Platform::ERROR_SUCCESS) {
        LOG_ERROR << "IOCTL_STORAGE_GET_DEVICE_NUMBER: " << Utils::osErrorDescription(error);
        reset();
        return Utils::mapOSError(error);
    }
    deviceNumber = number.deviceNumber;
    handle.reset();

    // The blocks are read through the device's own reader (its data path), kept open with the
    // disk.
    Utils::BlockReader* opened = nullptr;
    Result result = device.createBlockReader(opened);
    if (result != resOK) {
        LOG_ERROR << "CreateFileA " << path << ": " << static_cast<i32>(result);
        reset();
        return result;
    }
    reader.reset(opened);
    cache = std::make_unique<DeviceUtils::BlockReaderCache>(reader.get());
    cache->setTargetSize(DeviceUtils::BlockReaderCache::kReducedTarget);
    // The section tree's root reads through this view, so it must outlive rootSection.
    cacheView = std::make_unique<DeviceUtils::BlockReaderCacheView>(*cache);

    result = Disk::analyseDevice(*cacheView, rootSection);
    if (result != resOK) {
        reset();
        return result;
    }
    LOG_NOTICE << "[Device " << identifier << "]" << " Layout:";
    std::vector<std::string> lines;
    // The layout is logged before it is judged, so a refused disk's sections appear in the log
    // too.
    CloneUtils::layoutLines(*rootSection, 0, lines);
    for (const std::string& line : lines)
        LOG_NOTICE << "  " << line;

    result = analyseLayout(*rootSection);
    if (result != resOK) {
        LOG_ERROR << "Could not analyze device " << identifier << ": " << static_cast<i32>(result);
        reset();
    }
    return result;
}

Result DeviceImpl::analyseLayout(const Disk::Section& root)
{
    // unexpectedSection and the EBR-order checks return resUnsupportedLayout without filling
    // refusal; the other refusals fill it.
    refusal = LayoutRefusal();
    const auto& children = root.children();
    if (children.empty()) {
        LOG_ERROR << identifier << ": No child sections";
        return resUnsupportedLayout;
    }
    const Disk::Section& first = *children.front();
    // A single Unknown child spanning the whole root means the analyser found no partition table;
    // its DiskContents says what lies there.
    if (children.size() == 1 && first.sectionType() == Disk::SectionType::Unknown && first.size() == root.size()) {
        // No partition table: empty only when nothing else is there either.
        const Disk::DiskContents& contents = static_cast<const Disk::SectionUnknown&>(first).contents();
        // Only Nothing counts as empty, and such a disk is accepted with no partitions.
        if (contents.empty()) {
            LOG_NOTICE << identifier << ": Empty disk";
            return resOK;
        }
        using Kind = Disk::DiskContents::Kind;
        // Data is DataWithoutTable and the seven table kinds are TableNotRead. Every other kind
        // (file system, image, RAID or volume-group member, encrypted volume, swap area,
        // signature) is WholeDiskFileSystem.
        if (contents.kind == Kind::Data)
            return refuseInUse(LayoutRefusal::Reason::DataWithoutTable, contents);
        if (contents.kind == Kind::UnprotectedGPT || contents.kind == Kind::GPTBackup ||
            contents.kind == Kind::PartitionTable || contents.kind == Kind::DamagedGPT ||
            contents.kind == Kind::MissingGPT || contents.kind == Kind::HybridMBR ||
            contents.kind == Kind::DamagedGPTEntries)
            return refuseInUse(LayoutRefusal::Reason::TableNotRead, contents);
        return refuseInUse(LayoutRefusal::Reason::WholeDiskFileSystem, contents);
    }
    if (Disk::isFileSystemType(first.sectionType())) {
        // A FAT or NTFS volume from the first byte, filling the disk or followed by free space.
        const Disk::SectionType type = first.sectionType();
        // The volume is FileSystem only when it is the sole child and as large as the disk; a
        // second child or a smaller size makes it ShorterFileSystem. The name comes from the
        // section type, with FAT12 as the fall-through.
        const bool whole = children.size() == 1 && first.size() == root.size();
        return refuseInUse(LayoutRefusal::Reason::WholeDiskFileSystem,
                           {whole ? Disk::DiskContents::Kind::FileSystem : Disk::DiskContents::Kind::ShorterFileSystem,
                            type == Disk::SectionType::NTFSFileSystem    ? "NTFS"
                            : type == Disk::SectionType::FAT32FileSystem ? "FAT32"
                            : type == Disk::SectionType::FAT16FileSystem ? "FAT16"
                                                                         : "FAT12"});
    }
    // The first child picks the scheme: a master boot record means MBR and a protective one GPT.
    // Anything else leaves the scheme None and is unsupported.
    if (first.sectionType() == Disk::SectionType::MasterBootRecord) {
        partitionScheme = PartitionScheme::MBR;
        return analyseMBR(root);
    }
    if (first.sectionType() == Disk::SectionType::GUIDPTProtectiveMBR) {
        partitionScheme = PartitionScheme::GPT;
        return analyseGPT(root);
    }
    partitionScheme = PartitionScheme::None;
    LOG_NOTICE << identifier << ": Unhandled first section: " << Disk::sectionTypeName(first.sectionType());
    return resUnsupportedLayout;
}

Result DeviceImpl::refuseInUse(LayoutRefusal::Reason reason, const Disk::DiskContents& contents)
{
    using Kind = Disk::DiskContents::Kind;
    // Only the log line depends on the kind. Nothing shares Data's line, and the default line
    // names the image, member, encrypted, swap and signature kinds by their kind name.
    switch (contents.kind) {
    case Kind::FileSystem:
        LOG_WARNING << identifier << ": No partition table, but a " << contents.name
                    << " file system over the whole disk; not a clone source, and not empty";
        break;
    case Kind::ShorterFileSystem:
        LOG_WARNING << identifier << ": No partition table, but a " << contents.name
                    << " file system from its first byte, smaller than the disk; not a clone source, and not empty";
        break;
    case Kind::UnprotectedGPT:
        LOG_WARNING << identifier << ": A GPT header at LBA 1, but no protective MBR; the partition table is not "
                                     "read, and the disk is not empty";
        break;
    case Kind::GPTBackup:
        LOG_WARNING << identifier << ": A GPT backup header at the last LBA, but no primary table; the partition "
                                     "table is not read, and the disk is not empty";
        break;
    case Kind::DamagedGPT:
        LOG_WARNING << identifier << ": A protective MBR over a GPT header at LBA 1 whose size or checksum is wrong "
                                     "(damaged); the partition table is not read, and the disk is not empty";
        break;
    case Kind::MissingGPT:
        LOG_WARNING << identifier << ": A protective MBR, but no GPT header at LBA 1 or at the end (the GPT is "
                                     "gone); the partition table is not read, and the disk is not empty";
        break;
    case Kind::HybridMBR:
        LOG_WARNING << identifier << ": A hybrid MBR whose GPT holds " << contents.name
                    << " partition(s) the MBR leaves out; read as MBR it would lose them: the partition table is "
                       "not read, and the disk is not empty";
        break;
    case Kind::DamagedGPTEntries:
        LOG_WARNING << identifier << ": A GPT whose partition entry arrays do not match the CRC their headers "
                                     "record (damaged); the partition table is not read, and the disk is not empty";
        break;
    case Kind::PartitionTable:
        LOG_WARNING << identifier << ": A partition table the clone does not read (" << contents.name
                    << "); not a clone source, and not empty";
        break;
    case Kind::Data:
    case Kind::Nothing:
        LOG_WARNING << identifier << ": No partition table, but data where a clone would write first; not empty";
        break;
    default:
        LOG_WARNING << identifier << ": No partition table, but " << Disk::diskContentsKindName(contents.kind) << " ("
                    << contents.name << ") over the disk; not a clone source, and not empty";
        break;
    }
    // Rebuilt from defaults, so the entry fields stay 0 and only the result, reason, kind and name
    // are set.
    refusal = LayoutRefusal();
    refusal.result = resUnsupportedLayout;
    refusal.reason = reason;
    refusal.contents = contents.kind;
    refusal.fileSystem = contents.name;
    return refusal.result;
}

void DeviceImpl::logSkipping(const char* what, const Disk::Section& section) const
{
    LOG_NOTICE << identifier << ": Skipping " << what << " section at " << CloneUtils::sectionFirstBlock(section);
}

Result DeviceImpl::unexpectedSection(const Disk::Section& section) const
{
    LOG_NOTICE << identifier << ": Unexpected section type " << Disk::sectionTypeName(section.sectionType()) << " at "
               << CloneUtils::sectionFirstBlock(section);
    return resUnsupportedLayout;
}

Result DeviceImpl::insideParent(const Disk::Section& section)
{
    const Disk::Section* parent = section.parent();
    // The root has no parent, so it never lies outside one.
    if (!parent)
        return resOK;
    const u64 room = parent->size();
    // The offset is compared with room before subtracting, so room - offset cannot wrap and offset
    // + size is never formed. With room 1000, offset 900 and size 200, 200 > 100 refuses the
    // entry.
    if (section.offsetInParent() <= room && section.size() <= room - section.offsetInParent())
        return resOK;
    LOG_WARNING << identifier << ": " << Disk::sectionTypeName(section.sectionType()) << " at "
                << CloneUtils::sectionFirstBlock(section) << " of " << section.size()
                << " bytes reaches past the end of " << (parent->parent() ? "its extended partition" : "the device")
                << " (" << room
                << " bytes); the partition table names space the disk does not have";
    refusal.result = resUnsupportedLayout;
    refusal.entryType = section.sectionType();
    refusal.entryOffset = section.offsetInDevice();
    refusal.entrySize = section.size();
    refusal.room = room;
    // A parent that has its own parent is the extended partition holding a logical one; a
    // partition directly under the root is measured against the device.
    refusal.inExtended = parent->parent() != nullptr;
    return refusal.result;
}

Result DeviceImpl::addPartition(const Disk::Section& section)
{
    // A partition that does not fit is refused before any PartitionImpl is built. One that fails
    // initFromSection is dropped and its result returned, with nothing added.
    if (Result result = insideParent(section); result != resOK)
        return result;
    auto partition = std::make_unique<PartitionImpl>(this);
    Result result = partition->initFromSection(section);
    if (result != resOK)
        return result;
    partitions.push_back(std::move(partition));
    return resOK;
}

Result DeviceImpl::analyseMBR(const Disk::Section& root)
{
    const auto& children = root.children();
    // analyseLayout has already checked that the first child is the master boot record, which this
    // cast relies on; the loop starts at 1 to pass over it.
    mbrDiskSignature = static_cast<const Disk::SectionMasterBootRecordBase&>(*children.front()).diskSignature();
    for (size_t i = 1; i < children.size(); ++i) {
        const Disk::Section& child = *children[i];
        switch (child.sectionType()) {
        case Disk::SectionType::PrimaryMBRPartition:
            if (Result result = addPartition(child); result != resOK)
                return result;
            break;
        case Disk::SectionType::ExtendedMBRPartition:
            if (Result result = analyseExtendedPartition(child); result != resOK)
                return result;
            break;
        case Disk::SectionType::Unallocated:
            logSkipping("unallocated", child);
            break;
        case Disk::SectionType::Unknown:
            logSkipping("unknown", child);
            break;
        default:
            // Any type other than these four stops the whole analysis.
            return unexpectedSection(child);
        }
    }
    return resOK;
}

Result DeviceImpl::analyseExtendedPartition(const Disk::Section& extended)
{
    if (Result result = insideParent(extended); result != resOK)
        return result;
    // Each logical partition must follow its own EBR. An EBR arms pendingEBR and the logical
    // partition after it clears it. A second EBR before that, or a logical partition with no EBR,
    // refuses the disk.
    const Disk::Section* pendingEBR = nullptr;
    for (const auto& c : extended.children()) {
        const Disk::Section& child = *c;
        switch (child.sectionType()) {
        case Disk::SectionType::ExtendedBootRecord:
            if (pendingEBR) {
                LOG_WARNING << identifier << ": Multiple consecutive EBRs";
                return resUnsupportedLayout;
            }
            pendingEBR = &child;
            break;
        case Disk::SectionType::LogicalMBRPartition:
            if (!pendingEBR) {
                LOG_WARNING << identifier << ": No EBR";
                return resUnsupportedLayout;
            }
            if (Result result = addPartition(child); result != resOK)
                return result;
            pendingEBR = nullptr;
            break;
        case Disk::SectionType::Unallocated:
            logSkipping("unallocated", child);
            break;
        case Disk::SectionType::Unknown:
            // The chain's reader leaves unknown space only at an EBR that places its logical
            // partition at the EBR itself: the chain is damaged, and what follows it unknown.
            LOG_WARNING << identifier << ": The EBR at " << CloneUtils::sectionFirstBlock(child)
                        << " names a logical partition that starts at the EBR itself; the extended partition's "
                           "chain is damaged";
            refusal = LayoutRefusal();
            refusal.result = resUnsupportedLayout;
            refusal.reason = LayoutRefusal::Reason::DamagedChain;
            refusal.entryType = Disk::SectionType::ExtendedBootRecord;
            refusal.entryOffset = child.offsetInDevice();
            refusal.entrySize = child.size();
            refusal.room = extended.size();
            refusal.inExtended = true;
            return refusal.result;
        default:
            return unexpectedSection(child);
        }
    }
    return resOK;
}

Result DeviceImpl::analyseGPT(const Disk::Section& root)
{
    // Every child is visited, the protective MBR included, but only GUID partitions are added. The
    // primary table supplies the disk GUID and whether the entries came from the backup array.
    for (const auto& c : root.children()) {
        const Disk::Section& child = *c;
        switch (child.sectionType()) {
        case Disk::SectionType::GUIDPartition:
            if (Result result = addPartition(child); result != resOK)
                return result;
            break;
        case Disk::SectionType::Unallocated:
            logSkipping("unallocated", child);
            break;
        case Disk::SectionType::GUIDPTProtectiveMBR:
            logSkipping("protective MBR", child);
            break;
        case Disk::SectionType::PrimaryGUIDPartitionTable:
            diskGuid = static_cast<const Disk::SectionGUIDPartitionTable&>(child).diskGUID();
            gptEntriesFromBackup = static_cast<const Disk::SectionGUIDPartitionTable&>(child).entriesReadFromBackup();
            if (gptEntriesFromBackup)
                LOG_WARNING << identifier << ": The GPT's primary partition entry array is damaged; its partitions "
                                             "are read from the backup array";
            logSkipping("primary GUID partition table", child);
            break;
        case Disk::SectionType::SecondaryGUIDPartitionTable:
            logSkipping("secondary GUID partition table", child);
            break;
        case Disk::SectionType::GUIDPartitionEntryList:
            logSkipping("GUID partition entry list", child);
            break;
        default:
            return unexpectedSection(child);
        }
    }
    return resOK;
}

u64 DeviceImpl::firstUsableOffset(PartitionScheme scheme) const
{
    if (!partitions.empty()) {
        // With partitions, the first usable byte is past the furthest partition end, whatever the
        // scheme. Partitions at 1048576 of 1048576 bytes and at 4194304 of 2097152 bytes give
        // 6291456.
        u64 end = 0;
        for (const auto& p : partitions)
            end = std::max(end, p->offset + p->size);
        return end;
    }
    // An empty MBR disk keeps its first sector for the boot record. An empty GPT disk keeps its
    // protective MBR, its header and the entry array: on 512-byte sectors, 1024 + 16384 = 17408.
    switch (scheme) {
    case PartitionScheme::MBR:
        return sectorSize;
    case PartitionScheme::GPT:
        return 2ull * sectorSize + roundUp(kEntryArrayBytes, sectorSize);
    default:
        return 0;
    }
}

u64 DeviceImpl::usableEnd(PartitionScheme scheme) const
{
    switch (scheme) {
    case PartitionScheme::MBR:
        return size;
    case PartitionScheme::GPT: {
        // This tail holds the backup array and backup header: 16896 bytes on 512-byte sectors, so
        // a 1000204886016-byte disk ends its usable space at 1000204869120. A disk no larger than
        // the tail gives 0.
        const u64 tail = roundUp(kEntryArrayBytes, sectorSize) + sectorSize;
        return size > tail ? size - tail : 0;
    }
    default:
        return 0;
    }
}

void DeviceImpl::dump(std::vector<std::string>& lines) const
{
    // Each partition's own lines follow its index line under the same two-space indent.
    const std::string pad(2, ' ');
    lines.push_back(pad + "Identifier " + identifier);
    lines.push_back(pad + "Path " + path);
    lines.push_back(pad + "Device Number " + std::to_string(deviceNumber));
    lines.push_back(pad + "Size " + CloneUtils::sizeWithText(size));
    lines.push_back(pad + "Sector Size " + std::to_string(sectorSize) + "B");
    lines.push_back(pad + std::to_string(partitions.size()) + " partitions");
    for (size_t i = 0; i < partitions.size(); ++i) {
        lines.push_back(pad + "Partition " + std::to_string(i));
        partitions[i]->dump(lines);
    }
}

}  // namespace Clone
