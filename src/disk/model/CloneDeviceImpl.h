// One disk of the clone model. Its analysis opens the disk for reading, reads it through a
// read-ahead block cache, turns it into a section tree and makes a partition object of every
// partition section; a disk whose layout is not accepted is dropped from the inventory, or -
// when its table names space past the disk's end - listed apart with that refusal. The disk
// keeps its reader, cache and tree while it exists.
#pragma once

#include "disk/layout/BlockReaderCache.h"
#include "disk/layout/BlockReaderCacheView.h"
#include "disk/model/CloneDevice.h"
#include "disk/model/ClonePartitionScheme.h"
#include "disk/layout/Section.h"
#include "runtime/BlockReader.h"
#include "runtime/Guid.h"
#include "runtime/Result.h"

#include <memory>
#include <string>
#include <vector>

namespace Devices {
class Device;
}

namespace Clone {

class ManagerImpl;
class PartitionImpl;

class DeviceImpl {
public:
    explicit DeviceImpl(ManagerImpl* manager);
    ~DeviceImpl();
    DeviceImpl(const DeviceImpl&) = delete;
    DeviceImpl& operator=(const DeviceImpl&) = delete;

    // Clears everything but the identifier and the refusal; frees partitions, tree, view,
    // cache and reader.
    void reset();
    // Opens and analyses the disk; the identifier is set before. A table that names space past
    // the disk's end leaves its refusal behind.
    Result analyse(Devices::Device& device);
    // Reset, identifier from the device, analyse; reset again on failure.
    Result load(Devices::Device& device);
    // Accepts a section tree: the partitions of an MBR or GPT disk, or an empty disk. A disk
    // without a table that holds a file system or other data is refused as in use.
    Result analyseLayout(const Disk::Section& root);
    u64 firstUsableOffset(PartitionScheme scheme) const;
    u64 usableEnd(PartitionScheme scheme) const;
    void dump(std::vector<std::string>& lines) const;

    Device* publicObject() const { return m_public.get(); }
    u32 partitionCount() const { return static_cast<u32>(partitions.size()); }

    ManagerImpl* manager;
    std::string identifier;
    std::string path;
    Utils::Guid diskGuid;
    // A GPT disk whose primary entry array is damaged: its partitions are the backup array's.
    bool gptEntriesFromBackup = false;
    u32 mbrDiskSignature = 0;
    u32 deviceNumber = 0;
    u64 size = 0;
    u32 sectorSize = 0;
    PartitionScheme partitionScheme = PartitionScheme::None;
    std::unique_ptr<Disk::Section> rootSection;
    std::unique_ptr<Utils::BlockReader> reader;
    std::unique_ptr<DeviceUtils::BlockReaderCache> cache;
    std::unique_ptr<DeviceUtils::BlockReaderCacheView> cacheView;
    std::vector<std::unique_ptr<PartitionImpl>> partitions;
    // Set by the analysis that refused the disk: its table for an entry past its end, or a disk
    // without a table that is in use.
    LayoutRefusal refusal;

private:
    Result analyseMBR(const Disk::Section& root);
    Result analyseExtendedPartition(const Disk::Section& extended);
    Result analyseGPT(const Disk::Section& root);
    Result addPartition(const Disk::Section& section);
    // A disk without a partition table that is in use (a whole-disk file system, other data
    // where a table would lie): refused with that reason, resUnsupportedLayout.
    Result refuseInUse(LayoutRefusal::Reason reason, const Disk::DiskContents& contents);
    void logSkipping(const char* what, const Disk::Section& section) const;
    // Logs the section as unexpected; resUnsupportedLayout.
    Result unexpectedSection(const Disk::Section& section) const;
    // A partition that its table places past the end of what holds it (the device, or the
    // extended partition of a logical one) refuses the disk: it names space the disk does not
    // have, and a clone of it could not be right. The refusal is kept for the page.
    Result insideParent(const Disk::Section& section);

    std::unique_ptr<Device> m_public;
};

}  // namespace Clone
