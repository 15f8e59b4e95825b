/*
 * Builds a partition from one layout section: initFromSection clears every field, takes the
 * section's identity text, and analyseSection copies the offset, size and the MBR or GPT entry
 * fields, then looks at the section's children for one file system. When one is found, a
 * SimpleVolumeImpl is made for it and kept only if its own init succeeds. isBootable and dump read
 * the fields analyseSection filled in.
 */
#include "disk/model/ClonePartitionImpl.h"

#include "disk/layout/BootRecord.h"

#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/ClonePartition.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/model/CloneUtils.h"
#include "disk/layout/GPTSections.h"
#include "disk/layout/MBRSections.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"

namespace Clone {

PartitionImpl::PartitionImpl(DeviceImpl* device) : device(device), m_public(std::make_unique<Partition>(this))
{
    reset();
}

PartitionImpl::~PartitionImpl()
{
    // Reset here also releases the owned SimpleVolumeImpl before the public object goes.
    reset();
}

void PartitionImpl::reset()
{
    offset = 0;
    size = 0;
    sectionType = Disk::SectionType::Unknown;
    simpleVolume.reset();
    partitionScheme = PartitionScheme::None;
    status = 0;
    mbrType = 0;
    arcPartitionIndex = 0;
    name.clear();
    attributes = 0;
    partitionGuid = Utils::Guid();
    typeGuid = Utils::Guid();
    gptType = Disk::GPTPartitionType::Unknown;
    primary = false;
    logical = false;
    identifier.clear();
}

Result PartitionImpl::initFromSection(const Disk::Section& section)
{
    reset();
    identifier = section.identityText();
    Result result = analyseSection(section);
    // A failed analysis leaves nothing half-filled: reset blanks the identifier too, so the caller
    // sees an empty partition.
    if (result != resOK)
        reset();
    return result;
}

Result PartitionImpl::analyseSection(const Disk::Section& section)
{
    offset = section.offsetInDevice();
    size = section.size();
    sectionType = section.sectionType();
    if (sectionType == Disk::SectionType::PrimaryMBRPartition || sectionType == Disk::SectionType::LogicalMBRPartition) {
        const auto& entry = static_cast<const Disk::SectionMBRPartition&>(section).entry();
        partitionScheme = PartitionScheme::MBR;
        status = entry.status;
        mbrType = entry.type;
        primary = sectionType == Disk::SectionType::PrimaryMBRPartition;
        logical = !primary;
        // The 1-based place among the primary partitions in disk order; logical ones stay 0.
        arcPartitionIndex = 0;
        if (const Disk::Section* parent = section.parent())
            for (const auto& sibling : parent->children()) {
                if (sibling->sectionType() == Disk::SectionType::PrimaryMBRPartition)
                    ++arcPartitionIndex;
                if (sibling->offsetInDevice() == offset)
                    break;
            }
        // The loop counts for logical partitions too, so their index is cleared afterwards.
        if (logical)
            arcPartitionIndex = 0;
    } else if (sectionType == Disk::SectionType::GUIDPartition) {
        const auto& gpt = static_cast<const Disk::SectionGUIDPartition&>(section);
        partitionScheme = PartitionScheme::GPT;
        name = gpt.name();
        attributes = gpt.attributes();
        partitionGuid = gpt.partitionGUID();
        typeGuid = gpt.typeGUID();
        gptType = gpt.gptPartitionType();
    }

    const auto& children = section.children();
    if (children.empty())
        return resOK;
    const Disk::Section& first = *children.front();
    // A first child that is no file system is not an error: the partition stays without a volume.
    if (!Disk::isFileSystemType(first.sectionType())) {
        LOG_NOTICE << identifier << ": Child section is not a recognized filesystem";
        return resOK;
    }
    // Only unallocated space may follow the file system; any other second child fails the
    // analysis, and initFromSection then resets the whole partition.
    for (size_t i = 1; i < children.size(); ++i)
        if (children[i]->sectionType() != Disk::SectionType::Unallocated) {
            LOG_ERROR << identifier << ": More than 1 child section";
            return resUnsupportedLayout;
        }
    auto volume = std::make_unique<SimpleVolumeImpl>(this);
    // A volume whose init fails is dropped, yet the partition still succeeds with no volume.
    if (volume->initFromSection(first) == resOK)
        simpleVolume = std::move(volume);
    return resOK;
}

bool PartitionImpl::isBootable() const
{
    if (partitionScheme == PartitionScheme::MBR)
        return (status & Disk::BootRecord::kStatusBootable) != 0;
    if (partitionScheme == PartitionScheme::GPT)
        return gptType == Disk::GPTPartitionType::EFISystem;
    return false;
}

void PartitionImpl::dump(std::vector<std::string>& lines) const
{
    // Four blanks nest the partition's lines; the volume's lines that follow use six.
    const std::string pad(4, ' ');
    lines.push_back(pad + "Identifier " + identifier);
    lines.push_back(pad + "Type " + Disk::sectionTypeName(sectionType));
    lines.push_back(pad + "Offset " + CloneUtils::sizeWithText(offset));
    lines.push_back(pad + "Size " + CloneUtils::sizeWithText(size));
    if (partitionScheme == PartitionScheme::MBR) {
        lines.push_back(pad + "MBR Partition");
        lines.push_back(pad + "Partition Status " + std::to_string(status));
        lines.push_back(pad + "Partition Type " + std::to_string(mbrType));
    } else if (partitionScheme == PartitionScheme::GPT) {
        lines.push_back(pad + "GPT Partition");
        lines.push_back(pad + "Partition Name: " + Utils::toUTF8(name));
        lines.push_back(pad + "Partition Attributes: " + std::to_string(attributes));
        lines.push_back(pad + "Partition GUID: {" + partitionGuid.toString() + "}");
        lines.push_back(pad + "Partition Type GUID: {" + typeGuid.toString() + "}");
        lines.push_back(pad + "Partition Type: " + std::to_string(static_cast<u32>(gptType)) + " - " +
                        Disk::gptPartitionTypeName(gptType));
    }
    if (simpleVolume) {
        lines.push_back(pad + "SimpleVolume:");
        simpleVolume->dump(lines);
    }
}

}  // namespace Clone
