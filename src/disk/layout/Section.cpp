/*
 * Names of section types and disk-content kinds, and the Section base shared by every node of a
 * device's section tree. A section that is not the root shifts each offset by its own offset in
 * its parent and passes the call up. Reads, block size and segment size therefore all end at the
 * root's device view. offsetInDevice and sizeOnDevice walk the same parent links.
 */
#include "disk/layout/Section.h"

#include <algorithm>

namespace Disk {

namespace {

// Indexed by SectionType's numeric value, so the order must match the enum, with Device at 0
// through NTFSFileSystem at 16.
const char* const kSectionTypeNames[] = {
    "Device",
    "Unallocated",
    "Unknown",
    "MasterBootRecord",
    "ExtendedBootRecord",
    "PrimaryMBRPartition",
    "ExtendedMBRPartition",
    "LogicalMBRPartition",
    "PrimaryGUIDPartitionTable",
    "SecondaryGUIDPartitionTable",
    "GUIDPartitionEntryList",
    "GUIDPartition",
    "GUIDPTProtectiveMBR",
    "FAT32FileSystem",
    "FAT16FileSystem",
    "FAT12FileSystem",
    "NTFSFileSystem",
};

}  // namespace

const char* sectionTypeName(u32 type)
{
    // Any value past the table, such as 17, gets "<Unknown>" instead of an out-of-range read.
    if (type < sizeof(kSectionTypeNames) / sizeof(kSectionTypeNames[0]))
        return kSectionTypeNames[type];
    return "<Unknown>";
}

const char* diskContentsKindName(DiskContents::Kind kind)
{
    // Indexed by DiskContents::Kind in declaration order; a value past the table falls back to
    // "Data".
    static const char* const kNames[] = {"Nothing",           "FileSystem", "ShorterFileSystem", "ISO9660Image",
                                         "RAIDMember",        "VolumeGroupMember", "EncryptedVolume", "SwapArea",
                                         "Signature",         "Data",       "UnprotectedGPT",    "GPTBackup",
                                         "PartitionTable",    "DamagedGPT", "MissingGPT",        "HybridMBR",
                                         "DamagedGPTEntries"};
    const auto index = static_cast<u32>(kind);
    return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "Data";
}

bool isFileSystemType(SectionType type)
{
    return type == SectionType::FAT32FileSystem || type == SectionType::FAT16FileSystem ||
           type == SectionType::FAT12FileSystem || type == SectionType::NTFSFileSystem;
}

Section::Section(Utils::DataView& view)
    : m_parent(nullptr), m_sectionType(SectionType::Device), m_view(&view), m_offsetInParent(0),
      m_size(view.blockCount() * view.blockSize())
{
}

Section::Section(Section* parent, SectionType type, u64 offsetInParent, u64 size)
    : m_parent(parent), m_sectionType(type), m_view(nullptr), m_offsetInParent(offsetInParent), m_size(size)
{
}

Section::~Section()
{
    // The children are destroyed explicitly, first to last, before the vector itself goes away.
    for (auto& child : m_children)
        child.reset();
}

void Section::setReadAhead(u64 bytes)
{
    // Only the root's device view reads ahead, so the request climbs the parent chain to it.
    if (m_parent)
        m_parent->setReadAhead(bytes);
    else
        m_view->setReadAhead(bytes);
}

u32 Section::blockSize() const { return m_parent ? m_parent->blockSize() : m_view->blockSize(); }

u64 Section::blockCount() const
{
    const u32 bs = blockSize();
    // A partial trailing block is dropped, so 1000 bytes on 512-byte blocks give 1; a zero block
    // size gives 0 instead of dividing.
    return bs ? m_size / bs : 0;
}

u32 Section::segmentSize() const { return m_parent ? m_parent->segmentSize() : m_view->segmentSize(); }

u64 Section::segmentStart(u64 offset) const
{
    if (!m_parent)
        return m_view->segmentStart(offset);
    // The offset is shifted into the parent, resolved there and shifted back. Take a section at
    // 1048576 asking about offset 100, with 65536-byte segments aligned to the device: the parent
    // answers 1048576, so the result is 0.
    return m_parent->segmentStart(offset + m_offsetInParent) - m_offsetInParent;
}

const u8* Section::data(u64 offset, u32 length)
{
    if (!m_parent)
        return m_view->data(offset, length);
    u64 inParent;
    // Every level adds its own offset, so this overflow check repeats at each step up to the root.
    if (__builtin_add_overflow(offset, m_offsetInParent, &inParent))
        return nullptr;
    return m_parent->data(inParent, length);
}

void Section::describe(Utils::TextVariables& variables) const
{
    const u32 bs = blockSize();
    const u64 inDevice = offsetInDevice();
    variables.set("SectionType", sectionTypeName(m_sectionType));
    variables.set("BeginInParent", m_offsetInParent);
    variables.set("EndInParent", m_offsetInParent + m_size);
    variables.set("BeginInDevice", inDevice);
    variables.set("EndInDevice", inDevice + m_size);
    variables.set("BeginInParentBlocks", bs ? m_offsetInParent / bs : 0);
    // EndInParentBlocks adds the whole blocks of the offset and of the size separately; the
    // device-block values divide the byte offsets directly.
    variables.set("EndInParentBlocks", bs ? m_offsetInParent / bs + m_size / bs : 0);
    variables.set("BeginInDeviceBlocks", bs ? inDevice / bs : 0);
    variables.set("EndInDeviceBlocks", bs ? (inDevice + m_size) / bs : 0);
    variables.set("SectionSize", m_size);
    variables.set("SectionBlockSize", bs);
    variables.set("SectionBlockCount", blockCount());
}

u64 Section::offsetInParentBlocks() const
{
    const u32 bs = blockSize();
    return bs ? m_offsetInParent / bs : 0;
}

u64 Section::offsetInDevice() const
{
    u64 offset = 0;
    // The root's own offset is never added, so a logical partition at 4096 inside an extended
    // partition at 1048576 lies at 1052672.
    for (const Section* s = this; s->m_parent; s = s->m_parent)
        offset += s->m_offsetInParent;
    return offset;
}

u64 Section::sizeOnDevice() const
{
    const Section* root = this;
    while (root->m_parent)
        root = root->m_parent;
    const u64 at = offsetInDevice();
    // A section at 900 of 200 bytes on a 1000-byte device gives 100; one starting at or past the
    // device's end gives 0.
    return at < root->m_size ? std::min(m_size, root->m_size - at) : 0;
}

void Section::sortChildren(bool recursive)
{
    std::stable_sort(m_children.begin(), m_children.end(),
                     [](const std::unique_ptr<Section>& a, const std::unique_ptr<Section>& b) {
                         // At equal offsets the smaller section comes first; stable sorting keeps
                         // sections equal in both in the order they were added.
                         if (a->m_offsetInParent != b->m_offsetInParent)
                             return a->m_offsetInParent < b->m_offsetInParent;
                         return a->m_size < b->m_size;
                     });
    if (recursive)
        for (auto& child : m_children)
            child->sortChildren(true);
}

std::string Section::identityText() const
{
    return std::string(sectionTypeName(m_sectionType)) + "," + std::to_string(offsetInDevice()) + "," +
           std::to_string(m_size);
}

}  // namespace Disk
