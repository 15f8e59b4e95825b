// One partition of a clone-model disk: where it lies, what its table entry says (MBR status
// and type, or GPT name, attributes, GUIDs and type), its position among the primary
// partitions (the ARC partition index), and at most one file-system volume.
#pragma once

#include "disk/model/ClonePartitionScheme.h"
#include "disk/layout/GPTPartitionTypes.h"
#include "disk/layout/Section.h"
#include "runtime/Guid.h"
#include "runtime/Result.h"

#include <memory>
#include <string>
#include <vector>

namespace Clone {

class DeviceImpl;
class Partition;
class SimpleVolumeImpl;

class PartitionImpl {
public:
    explicit PartitionImpl(DeviceImpl* device);
    ~PartitionImpl();
    PartitionImpl(const PartitionImpl&) = delete;
    PartitionImpl& operator=(const PartitionImpl&) = delete;

    void reset();
    // Reset, identifier = the section's identity text, analyseSection; reset again on failure.
    Result initFromSection(const Disk::Section& section);
    // MBR: bit 7 of the status; GPT: an EFI System partition; else false.
    bool isBootable() const;
    void dump(std::vector<std::string>& lines) const;

    Partition* publicObject() const { return m_public.get(); }

    DeviceImpl* device;
    Disk::SectionType sectionType = Disk::SectionType::Unknown;
    u64 offset = 0;
    u64 size = 0;
    std::string identifier;
    PartitionScheme partitionScheme = PartitionScheme::None;
    bool logical = false;
    bool primary = false;
    u32 status = 0;
    u32 mbrType = 0;
    u32 arcPartitionIndex = 0;
    std::u16string name;
    u64 attributes = 0;
    Utils::Guid partitionGuid;
    Utils::Guid typeGuid;
    Disk::GPTPartitionType gptType = Disk::GPTPartitionType::Unknown;
    std::unique_ptr<SimpleVolumeImpl> simpleVolume;

private:
    Result analyseSection(const Disk::Section& section);

    std::unique_ptr<Partition> m_public;
};

}  // namespace Clone
