// The section tree of a device: each section is one region of the device (the whole disk, a
// partition table or record, a partition, a file system, unallocated or unrecognised space)
// with a type, a byte offset in its parent and a byte size, and is at the same time a byte view
// of that region. Parents own their children.
#pragma once

#include "disk/layout/DataView.h"
#include "runtime/TextVariables.h"
#include "runtime/Types.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Disk {

enum class SectionType : u32 {
    Device = 0,
    Unallocated = 1,
    Unknown = 2,
    MasterBootRecord = 3,
    ExtendedBootRecord = 4,
    PrimaryMBRPartition = 5,
    ExtendedMBRPartition = 6,
    LogicalMBRPartition = 7,
    PrimaryGUIDPartitionTable = 8,
    SecondaryGUIDPartitionTable = 9,
    GUIDPartitionEntryList = 10,
    GUIDPartition = 11,
    GUIDPTProtectiveMBR = 12,
    FAT32FileSystem = 13,
    FAT16FileSystem = 14,
    FAT12FileSystem = 15,
    NTFSFileSystem = 16,
};

// "Device" ... "NTFSFileSystem"; "<Unknown>" for any other value.
const char* sectionTypeName(u32 type);
inline const char* sectionTypeName(SectionType type) { return sectionTypeName(static_cast<u32>(type)); }

// True for the four file-system section types.
bool isFileSystemType(SectionType type);

class Section : public Utils::DataView {
public:
    // The root: a view of the whole device (not owned; it must outlive the tree).
    explicit Section(Utils::DataView& view);
    // A child region; the parent adopts it through addChild.
    Section(Section* parent, SectionType type, u64 offsetInParent, u64 size);
    // Deletes the children in vector order.
    ~Section() override;

    // Builds a child section of type T (its constructor takes this section first) and appends
    // it to the children.
    template <typename T, typename... Args>
    T& addChild(Args&&... args)
    {
        auto child = std::make_unique<T>(this, std::forward<Args>(args)...);
        T& ref = *child;
        m_children.push_back(std::move(child));
        return ref;
    }

    // The view operations: the root asks its device view; every other section asks its parent,
    // so each section reports the device's block size and fetch unit. Reads are bounded by the
    // device view only, not by the section's size.
    void setReadAhead(u64 bytes) override;
    u32 blockSize() const override;
    // Whole blocks of the section's size.
    u64 blockCount() const override;
    u32 segmentSize() const override;
    u64 segmentStart(u64 offset) const override;
    // Null when the device view cannot serve the range or the device offset would not fit in
    // 64 bits.
    const u8* data(u64 offset, u32 length) override;

    virtual bool isContainer() const { return true; }
    // Adds the section's properties; subclasses add theirs first, so that a name set twice
    // keeps the most specific value.
    virtual void describe(Utils::TextVariables& variables) const;

    Section* parent() const { return m_parent; }
    const std::vector<std::unique_ptr<Section>>& children() const { return m_children; }
    SectionType sectionType() const { return m_sectionType; }
    u64 offsetInParent() const { return m_offsetInParent; }
    u64 size() const { return m_size; }
    u64 offsetInParentBlocks() const;
    // The section's offset plus those of its ancestors below the root; 0 for the root.
    u64 offsetInDevice() const;
    // The bytes of the section that lie on the device (the root): all of them but where a
    // damaged table makes the section reach past the device's end.
    u64 sizeOnDevice() const;

    // Orders the children by offset, then size (stable); with recursive, down the whole tree.
    void sortChildren(bool recursive);
    // Type name, offset in the device and size: "PrimaryMBRPartition,1048576,104857600".
    std::string identityText() const;

private:
    std::vector<std::unique_ptr<Section>> m_children;
    Section* m_parent;
    SectionType m_sectionType;
    Utils::DataView* m_view;
    u64 m_offsetInParent;
    u64 m_size;
};

// The root of a tree: the whole device.
class SectionDisk : public Section {
public:
    explicit SectionDisk(Utils::DataView& view) : Section(view) {}
};

// Space that nothing claims.
class SectionUnallocated : public Section {
public:
    SectionUnallocated(Section* parent, u64 offset, u64 size)
        : Section(parent, SectionType::Unallocated, offset, size) {}
    bool isContainer() const override { return false; }
};

// What a disk without a partition table holds (wholeDiskContents), for telling an empty disk
// from one in use.
struct DiskContents {
    enum class Kind : u32 {
        Nothing,            // blank where a clone writes first, or a boot record with an empty table
        FileSystem,         // a file system over the whole disk (name: "ext4", "NTFS", "UDF", ...)
        ShorterFileSystem,  // a FAT or NTFS file system from the first byte that ends before the disk
        ISO9660Image,       // an ISO 9660 image (a non-hybrid installer image written to the disk)
        RAIDMember,         // a member of a RAID array (name: "Linux RAID", "ddf_raid_member", ...)
        VolumeGroupMember,  // a member of a volume group (name: "LVM2", ...)
        EncryptedVolume,    // the header of an encrypted volume (name: "LUKS", "BitLocker", ...)
        SwapArea,           // a swap area or a hibernation image in one
        Signature,          // another signature libblkid knows (name: its type)
        Data,               // bytes that are not zero, or that cannot be read, and no signature
        UnprotectedGPT,     // a sound GPT header at LBA 1 without its protective boot record
        GPTBackup,          // a sound GPT header at the disk's last LBA only (the primary is gone)
        PartitionTable,     // another partition table libblkid finds (name: "BSD disk label", ...)
        DamagedGPT,         // a protective boot record over a GPT header at LBA 1 whose size or CRC is wrong
        MissingGPT,         // a protective boot record, and no sound GPT header at LBA 1 or at the end
        HybridMBR,          // boot-record entries beside a protective one over a sound GPT that holds
                            // partitions those entries leave out (name: how many)
        DamagedGPTEntries,  // a sound GPT header whose entry arrays do not prove themselves (CRC):
                            // the primary damaged and the backup damaged or gone, or the two disagree
    };
    Kind kind = Kind::Nothing;
    std::string name;

    bool empty() const { return kind == Kind::Nothing; }
};

// "Nothing", "FileSystem", ... "Data": the kind's name as text IDs use it.
const char* diskContentsKindName(DiskContents::Kind kind);

// Space whose content was not recognised.
class SectionUnknown : public Section {
public:
    SectionUnknown(Section* parent, u64 offset, u64 size, DiskContents contents = DiskContents())
        : Section(parent, SectionType::Unknown, offset, size), m_contents(std::move(contents)) {}
    bool isContainer() const override { return false; }
    // Over a whole disk without a partition table: what it holds (wholeDiskContents); Nothing
    // where it is blank, and for any other unknown space.
    const DiskContents& contents() const { return m_contents; }

private:
    DiskContents m_contents;
};

// The base of every partition; a partition holds its file system or unknown space.
class SectionPartition : public Section {
public:
    SectionPartition(Section* parent, SectionType type, u64 offset, u64 size) : Section(parent, type, offset, size) {}
};

// Little-endian fields of on-disk records.
inline u16 readLE16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 readLE32(const u8* p)
{
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}
inline u64 readLE64(const u8* p) { return static_cast<u64>(readLE32(p)) | (static_cast<u64>(readLE32(p + 4)) << 32); }

// a * b, false when the product does not fit in 64 bits.
inline bool multiplyFits(u64 a, u64 b, u64& product) { return !__builtin_mul_overflow(a, b, &product); }

}  // namespace Disk
