#include "disk/layout/LayoutAnalyser.h"

#include "disk/layout/FATSections.h"
#include "disk/layout/GPTSections.h"
#include "disk/layout/MBRSections.h"
#include "disk/layout/NTFSSection.h"
#include "runtime/Log.h"

#include <blkid/blkid.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

namespace Disk {

namespace {

// Where addGPTSections took the partitions from.
enum class GPTEntries {
    Primary,  // the primary array, its CRC the one its header records
    Backup,   // the backup array: the primary one is damaged, the backup header and array whole
    None,     // no array proves itself, or the primary holds no entry while the backup holds some
};

// The sections of a GPT disk whose primary header is sound: the headers and arrays that lie
// inside the device, and one partition per entry of the array that proves itself. The primary
// array is read where its CRC matches; where it does not, the backup's is (as the kernel and the
// partition tools do) when the backup header at the primary's alternate LBA is sound, says it
// lies there, and its array's CRC matches. A damaged array is never read.
GPTEntries addGPTSections(SectionDisk& disk, u32 bs)
{
    disk.addChild<SectionGUIDPTProtectiveMBR>(bs);
    auto& primary = disk.addChild<SectionPrimaryGUIDPartitionTable>(bs);
    u64 offset;
    u64 size;
    const SectionGUIDPartitionEntryList* primaryList = nullptr;
    if (primary.entryArrayPlace(disk.size(), offset, size)) {
        primaryList = &disk.addChild<SectionGUIDPartitionEntryList>(primary);
    } else {
        LOG_WARNING << "GPT entry array at LBA " << primary.entryArrayLBA() << " with " << primary.entryCount()
                    << " entries of " << primary.entrySize()
                    << " bytes lies outside the device or is too long; no partitions";
    }
    const SectionGUIDPartitionEntryList* backupList = nullptr;
    u64 backupArrayLBA = 0;
    // The backup header and its array count only where they lie inside the device.
    const u64 alternate = primary.alternateLBA();
    if (alternate >= disk.blockCount()) {
        LOG_WARNING << "GPT backup header at LBA " << alternate << " lies outside the device of "
                    << disk.blockCount() << " blocks";
    } else if (!isGPTHeader(disk.data(alternate * bs, bs), bs)) {
        // A blank or damaged backup header (its blocks zeroed by a tool) is left out as a
        // partition tool leaves it: its fields would place an entry list anywhere, even over the
        // first block.
        LOG_WARNING << "GPT backup header at LBA " << alternate
                    << " is not valid (signature, size or CRC); the primary table is used alone";
    } else {
        const auto& secondary = disk.addChild<SectionSecondaryGUIDPartitionTable>(alternate, bs);
        backupArrayLBA = secondary.entryArrayLBA();
        if (secondary.entryArrayPlace(disk.size(), offset, size))
            backupList = &disk.addChild<SectionGUIDPartitionEntryList>(secondary);
        else
            LOG_WARNING << "GPT backup entry array at LBA " << secondary.entryArrayLBA()
                        << " lies outside the device or is too long";
        if (backupList && readLE64(secondary.header().data() + 24) != alternate) {
            LOG_WARNING << "GPT backup header at LBA " << alternate << " says it lies at LBA "
                        << readLE64(secondary.header().data() + 24) << "; its entries are not read";
            backupList = nullptr;
        }
    }
    const bool backupProven = backupList && backupList->proven();
    if (primaryList && primaryList->proven()) {
        // A primary array that proves itself empty beside a backup that proves itself full is
        // a table one of whose copies was rewritten: which one is meant cannot be told.
        if (primaryList->entries().empty() && backupProven && !backupList->entries().empty()) {
            LOG_WARNING << "GPT primary entry array holds no entry, its backup " << backupList->entries().size()
                        << "; the table is damaged and not read";
            return GPTEntries::None;
        }
        addGPTPartitions(disk, *primaryList);
        return GPTEntries::Primary;
    }
    if (primaryList)
        LOG_WARNING << "GPT primary entry array at LBA " << primary.entryArrayLBA() << ": its CRC "
                    << primaryList->computedCRC() << " is not the " << primary.entryArrayCRC()
                    << " its header records; the array is damaged and not read";
    if (backupProven) {
        LOG_WARNING << "GPT partitions read from the backup entry array at LBA " << backupArrayLBA
                    << " (its header and CRC whole)";
        primary.setEntriesReadFromBackup();
        addGPTPartitions(disk, *backupList);
        return GPTEntries::Backup;
    }
    LOG_WARNING << "GPT: no entry array proves itself (primary damaged, backup "
                << (backupList ? "damaged" : "missing") << "); no partitions are read";
    return GPTEntries::None;
}

// The bytes of one region of the disk.
struct Window {
    u64 offset = 0;
    std::vector<u8> bytes;
};

// Reads the region into window, a fetch unit at a time (the view serves no more at once); false
// when any of it cannot be read.
bool readWindow(Utils::DataView& view, u64 offset, u64 length, Window& window)
{
    const u32 unit = view.segmentSize() > 0 ? view.segmentSize() : view.blockSize();
    window.offset = offset;
    window.bytes.assign(static_cast<size_t>(length), 0);
    for (u64 done = 0; done < length;) {
        const u64 at = offset + done;
        const u64 within = view.segmentSize() > 0 ? at - view.segmentStart(at) : at % unit;
        const u32 piece = static_cast<u32>(std::min<u64>(length - done, unit - within));
        const u8* data = view.data(at, piece);
        if (!data)
            return false;
        std::memcpy(window.bytes.data() + done, data, piece);
        done += piece;
    }
    return true;
}

// Owns a file descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Makes image (a memory file) stand for the disk in libblkid's probes: the windows' bytes at
// their places and zeros elsewhere; false (logged) when it cannot.
bool writeProbeImage(int image, const std::vector<Window>& windows, u64 size)
{
    if (image < 0 || ::ftruncate(image, static_cast<off_t>(size)) != 0) {
        LOG_WARNING << "No memory file for the probes of a disk without a partition table: " << std::strerror(errno);
        return false;
    }
    for (const Window& window : windows) {
        for (size_t done = 0; done < window.bytes.size();) {
            const ssize_t written = ::pwrite(image, window.bytes.data() + done, window.bytes.size() - done,
                                             static_cast<off_t>(window.offset + done));
            if (written <= 0) {
                LOG_WARNING << "The probes' memory file was not written: " << std::strerror(errno);
                return false;
            }
            done += static_cast<size_t>(written);
        }
    }
    return true;
}

// Runs look with a libblkid probe set on the image (its size and logical block size); Nothing
// when the probe cannot be made or set.
DiskContents probeImage(int image, u64 size, u32 blockSize, const std::function<DiskContents(blkid_probe)>& look)
{
    blkid_probe probe = blkid_new_probe();
    if (!probe)
        return DiskContents();
    DiskContents found;
    if (blkid_probe_set_device(probe, image, 0, static_cast<blkid_loff_t>(size)) == 0) {
        blkid_probe_set_sectorsize(probe, blockSize);
        found = look(probe);
    }
    blkid_free_probe(probe);
    return found;
}

// The first signature libblkid's superblock probes (file systems, RAID and volume-group members,
// encrypted volumes, swap) find on the image; Nothing when none is found or the probe cannot run
// (the windows' bytes then decide alone).
DiskContents probeSignature(int image, u64 size, u32 blockSize)
{
    return probeImage(image, size, blockSize, [](blkid_probe probe) {
        blkid_probe_enable_partitions(probe, 0);
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE | BLKID_SUBLKS_VERSION);
        if (blkid_do_probe(probe) != 0)
            return DiskContents();
        auto value = [&](const char* name) {
            const char* data = nullptr;
            return blkid_probe_lookup_value(probe, name, &data, nullptr) == 0 && data ? std::string(data)
                                                                                     : std::string();
        };
        const std::string type = value("TYPE");
        return type.empty() ? DiskContents() : diskContentsOfType(type, value("USAGE"), value("VERSION"));
    });
}

// The partition table libblkid's partition probes find on the image (a GPT even without its
// protective boot record); Nothing when none is found, for a DOS table without entries (a boot
// record with an empty table), or when the probe cannot run.
DiskContents probePartitionTable(int image, u64 size, u32 blockSize)
{
    return probeImage(image, size, blockSize, [](blkid_probe probe) {
        blkid_probe_enable_superblocks(probe, 0);
        blkid_probe_enable_partitions(probe, 1);
        blkid_probe_set_partitions_flags(probe, BLKID_PARTS_FORCE_GPT);
        blkid_partlist list = blkid_probe_get_partitions(probe);
        const blkid_parttable table = list ? blkid_partlist_get_table(list) : nullptr;
        const char* type = table ? blkid_parttable_get_type(table) : nullptr;
        if (!type || (std::strcmp(type, "dos") == 0 && blkid_partlist_numof_partitions(list) == 0))
            return DiskContents();
        return DiskContents{DiskContents::Kind::PartitionTable, partitionTableName(type)};
    });
}

// The bytes at offset of the disk where one window holds all of them; null elsewhere.
const u8* windowBytes(const std::vector<Window>& windows, u64 offset, u64 length)
{
    for (const Window& window : windows)
        if (offset >= window.offset && length <= window.bytes.size() &&
            offset - window.offset <= window.bytes.size() - length)
            return window.bytes.data() + (offset - window.offset);
    return nullptr;
}

// A GPT header (signature, size and CRC sound) at LBA 1 or at the disk's last LBA, for blocks of
// 512 bytes, 4 KiB or the disk's own: a table whose protective boot record is blank, or whose
// primary header is gone, still says where partitions are.
DiskContents findGPTHeader(const std::vector<Window>& windows, u64 size, u32 blockSize)
{
    for (const u32 bs : {512u, 4096u, blockSize}) {
        if (bs < 512 || size / bs < 3)
            continue;
        if (isGPTHeader(windowBytes(windows, bs, bs), bs))
            return {DiskContents::Kind::UnprotectedGPT, "GPT"};
    }
    for (const u32 bs : {512u, 4096u, blockSize}) {
        if (bs < 512 || size / bs < 3)
            continue;
        if (isGPTHeader(windowBytes(windows, (size / bs - 1) * bs, bs), bs)) {
            // A primary header that is there but fails its check is damaged, not gone.
            const u8* primary = windowBytes(windows, bs, bs);
            if (primary && std::memcmp(primary, "EFI PART", 8) == 0)
                return {DiskContents::Kind::DamagedGPT, "GPT"};
            return {DiskContents::Kind::GPTBackup, "GPT"};
        }
    }
    return DiskContents();
}

// The partitions a GPT at the disk's LBA 1 holds, as the analyser would make them (from the
// entry array that proves itself), read beside the tree on a scratch disk of the same view;
// proven says whether any array did.
std::vector<std::pair<u64, u64>> gptPartitionExtents(Utils::DataView& view, u32 bs, bool& proven)
{
    SectionDisk scratch(view);
    const GPTEntries read = addGPTSections(scratch, bs);
    proven = read != GPTEntries::None;
    std::vector<std::pair<u64, u64>> extents;
    for (const auto& child : scratch.children())
        if (child->sectionType() == SectionType::GUIDPartition)
            extents.emplace_back(child->offsetInParent(), child->size());
    return extents;
}

// What a boot record with a protective (0xEE) entry that isGPTDisk does not take holds, when
// reading it as the MBR it also is would lose partitions: the GPT header at LBA 1 is there but
// damaged (DamagedGPT), gone while its backup is whole (GPTBackup), gone together with its
// backup (MissingGPT), sound but with no entry array that proves itself (DamagedGPTEntries), or
// sound but with partitions the boot record's other entries leave out (HybridMBR, named by how
// many; the entries compared are those of the array that proves itself). Nothing where no entry
// is protective, and for a hybrid MBR that lists every partition of its GPT (read as MBR, it
// loses none). Protective set when the record holds only protective entries over a sound GPT:
// the disk is then read as that GPT.
DiskContents protectedTableContents(Utils::DataView& view, u32 bs, bool& protective)
{
    protective = false;
    // Copies: a view's bytes last only until its next read.
    std::vector<MBRPartitionEntry> entries, others;
    const u8* record = view.data(0, 512);
    if (!record)
        return DiskContents();
    for (u32 i = 0; i < BootRecord::kMBREntryCount; ++i)
        entries.push_back(MBRPartitionEntry::fromBytes(record + BootRecord::entryOffset(i)));
    bool found = false;
    for (const MBRPartitionEntry& entry : entries) {
        if (entry.type == BootRecord::kTypeProtective)
            found = true;
        else if (entry.isUsed())
            others.push_back(entry);
    }
    if (!found)
        return DiskContents();
    const u8* header = view.data(bs, bs);
    const std::vector<u8> primary = header ? std::vector<u8>(header, header + bs) : std::vector<u8>();
    if (!primary.empty() && isGPTHeader(primary.data(), bs)) {
        if (others.empty()) {
            LOG_WARNING << "A protective boot record whose entry is not the usual first one from LBA 1 over a "
                           "sound GPT header: the disk is read as its GPT";
            protective = true;
            return DiskContents();
        }
        // Beside a GPT whose entries do not prove themselves, what the boot record lists
        // cannot be checked: no reading of the disk loses nothing for sure.
        bool proven = false;
        const std::vector<std::pair<u64, u64>> extents = gptPartitionExtents(view, bs, proven);
        if (!proven)
            return {DiskContents::Kind::DamagedGPTEntries, "GPT"};
        u64 left = 0;
        for (const auto& [offset, size] : extents) {
            // Copies of the bindings: a lambda capturing them is refused by clang before 16.
            const bool listed = std::any_of(others.begin(), others.end(), [&, offset = offset, size = size](const MBRPartitionEntry& e) {
                return static_cast<u64>(e.firstLBA) * bs == offset && static_cast<u64>(e.sectorCount) * bs == size;
            });
            if (!listed) {
                LOG_WARNING << "Hybrid MBR: the GPT's partition at " << offset / bs << " of " << size
                            << " bytes is not in the boot record";
                ++left;
            }
        }
        if (left == 0) {
            LOG_NOTICE << "Hybrid MBR that lists every partition of its GPT: read as MBR";
            return DiskContents();
        }
        return {DiskContents::Kind::HybridMBR, std::to_string(left)};
    }
    if (!primary.empty() && std::memcmp(primary.data(), "EFI PART", 8) == 0)
        return {DiskContents::Kind::DamagedGPT, "GPT"};
    // The backup lies at the disk's last LBA, or at the last the protective entry covers where
    // the disk was made larger after the table.
    const u64 blocks = view.blockCount();
    std::vector<u64> places{blocks - 1};
    for (const MBRPartitionEntry& entry : entries) {
        const u64 last = static_cast<u64>(entry.firstLBA) + entry.sectorCount - 1;
        if (entry.type == BootRecord::kTypeProtective && entry.sectorCount > 0 && last < blocks - 1)
            places.push_back(last);
    }
    for (const u64 lba : places)
        if (lba > 1 && isGPTHeader(view.data(lba * bs, bs), bs))
            return {DiskContents::Kind::GPTBackup, "GPT"};
    return {DiskContents::Kind::MissingGPT, "GPT"};
}

}  // namespace

DiskContents diskContentsOfType(const std::string& type, const std::string& usage, const std::string& version)
{
    using Kind = DiskContents::Kind;
    // Every type libblkid's superblock probes report, in the words a user knows them by.
    static const std::map<std::string, DiskContents> kKnown = {
        {"iso9660", {Kind::ISO9660Image, "ISO 9660"}},
        {"udf", {Kind::FileSystem, "UDF"}},
        {"ntfs", {Kind::FileSystem, "NTFS"}},
        {"exfat", {Kind::FileSystem, "exFAT"}},
        {"vfat", {Kind::FileSystem, "FAT"}},
        {"swap", {Kind::SwapArea, "swap"}},
        {"swsuspend", {Kind::SwapArea, "swap"}},
        {"linux_raid_member", {Kind::RAIDMember, "Linux RAID"}},
        {"ddf_raid_member", {Kind::RAIDMember, "DDF RAID"}},
        {"isw_raid_member", {Kind::RAIDMember, "Intel RAID"}},
        {"lsi_mega_raid_member", {Kind::RAIDMember, "LSI MegaRAID"}},
        {"via_raid_member", {Kind::RAIDMember, "VIA RAID"}},
        {"silicon_medley_raid_member", {Kind::RAIDMember, "Silicon Image Medley RAID"}},
        {"nvidia_raid_member", {Kind::RAIDMember, "NVIDIA RAID"}},
        {"promise_fasttrack_raid_member", {Kind::RAIDMember, "Promise FastTrak RAID"}},
        {"hpt45x_raid_member", {Kind::RAIDMember, "HighPoint RAID"}},
        {"hpt37x_raid_member", {Kind::RAIDMember, "HighPoint RAID"}},
        {"adaptec_raid_member", {Kind::RAIDMember, "Adaptec RAID"}},
        {"jmicron_raid_member", {Kind::RAIDMember, "JMicron RAID"}},
        {"LVM2_member", {Kind::VolumeGroupMember, "LVM2"}},
        {"LVM1_member", {Kind::VolumeGroupMember, "LVM1"}},
        {"zfs_member", {Kind::VolumeGroupMember, "ZFS pool"}},
        {"VMFS_volume_member", {Kind::VolumeGroupMember, "VMware VMFS volume"}},
        {"stratis", {Kind::VolumeGroupMember, "Stratis pool"}},
        {"mpool", {Kind::VolumeGroupMember, "mpool"}},
        {"crypto_LUKS", {Kind::EncryptedVolume, "LUKS"}},
        {"BitLocker", {Kind::EncryptedVolume, "BitLocker"}},
        {"bcache", {Kind::Signature, "bcache cache device"}},
        {"ceph_bluestore", {Kind::Signature, "Ceph BlueStore"}},
        {"drbd", {Kind::Signature, "DRBD replicated disk"}},
        {"drbdmanage_control_volume", {Kind::Signature, "DRBD control volume"}},
        {"drbdproxy_datalog", {Kind::Signature, "DRBD proxy log"}},
        {"DM_snapshot_cow", {Kind::Signature, "device-mapper snapshot"}},
        {"DM_verity_hash", {Kind::Signature, "dm-verity hashes"}},
        {"DM_integrity", {Kind::Signature, "dm-integrity"}},
        {"ubi", {Kind::Signature, "UBI flash volume"}},
        {"vdo", {Kind::Signature, "VDO volume"}},
        {"oracleasm", {Kind::Signature, "Oracle ASM disk"}},
        {"xfs", {Kind::FileSystem, "XFS"}},
        {"xfs_external_log", {Kind::Signature, "XFS external log"}},
        {"exfs", {Kind::FileSystem, "EXFS"}},
        {"ext4dev", {Kind::FileSystem, "ext4"}},
        {"ext4", {Kind::FileSystem, "ext4"}},
        {"ext3", {Kind::FileSystem, "ext3"}},
        {"ext2", {Kind::FileSystem, "ext2"}},
        {"jbd", {Kind::Signature, "ext3/ext4 external journal"}},
        {"reiserfs", {Kind::FileSystem, "ReiserFS"}},
        {"reiser4", {Kind::FileSystem, "Reiser4"}},
        {"jfs", {Kind::FileSystem, "JFS"}},
        {"hfsplus", {Kind::FileSystem, "HFS+"}},
        {"hfs", {Kind::FileSystem, "HFS"}},
        {"apfs", {Kind::FileSystem, "APFS"}},
        {"ufs", {Kind::FileSystem, "UFS"}},
        {"hpfs", {Kind::FileSystem, "HPFS"}},
        {"sysv", {Kind::FileSystem, "System V"}},
        {"xenix", {Kind::FileSystem, "Xenix"}},
        {"ReFS", {Kind::FileSystem, "ReFS"}},
        {"cramfs", {Kind::FileSystem, "cramfs"}},
        {"romfs", {Kind::FileSystem, "romfs"}},
        {"minix", {Kind::FileSystem, "Minix"}},
        {"gfs", {Kind::FileSystem, "GFS"}},
        {"gfs2", {Kind::FileSystem, "GFS2"}},
        {"ocfs", {Kind::FileSystem, "OCFS"}},
        {"ocfs2", {Kind::FileSystem, "OCFS2"}},
        {"vxfs", {Kind::FileSystem, "VxFS"}},
        {"squashfs", {Kind::FileSystem, "SquashFS"}},
        {"squashfs3", {Kind::FileSystem, "SquashFS"}},
        {"nss", {Kind::FileSystem, "Novell Storage Services"}},
        {"btrfs", {Kind::FileSystem, "btrfs"}},
        {"ubifs", {Kind::FileSystem, "UBIFS"}},
        {"bfs", {Kind::FileSystem, "BFS"}},
        {"VMFS", {Kind::FileSystem, "VMFS"}},
        {"befs", {Kind::FileSystem, "BeFS"}},
        {"nilfs2", {Kind::FileSystem, "NILFS2"}},
        {"f2fs", {Kind::FileSystem, "F2FS"}},
        {"zonefs", {Kind::FileSystem, "zonefs"}},
        {"erofs", {Kind::FileSystem, "EROFS"}},
    };
    if (const auto known = kKnown.find(type); known != kKnown.end()) {
        DiskContents contents = known->second;
        // FAT32, FAT16 or FAT12, as the FAT sections name them.
        if (type == "vfat" && version.rfind("FAT", 0) == 0)
            contents.name = version;
        return contents;
    }
    // A type of a later libblkid: its name with the underscores of an identifier spelt as spaces
    // ("foo_member" reads "foo member"), its kind from its usage.
    std::string name = type;
    std::replace(name.begin(), name.end(), '_', ' ');
    if (usage == "filesystem")
        return {Kind::FileSystem, name};
    if (usage == "raid")
        return {Kind::RAIDMember, name};
    if (usage == "crypto")
        return {Kind::EncryptedVolume, name};
    return {Kind::Signature, name};
}

std::string partitionTableName(const std::string& type)
{
    static const std::map<std::string, std::string> kKnown = {
        {"dos", "MBR"},
        {"gpt", "GPT"},
        {"PMBR", "protective MBR"},
        {"mac", "Apple partition map"},
        {"sun", "Sun disk label"},
        {"sgi", "SGI disk label"},
        {"bsd", "BSD disk label"},
        {"unixware", "UnixWare disk label"},
        {"solaris", "Solaris disk label"},
        {"minix", "Minix partition table"},
        {"aix", "AIX disk label"},
        {"atari", "Atari partition table"},
        {"ultrix", "Ultrix disk label"},
    };
    if (const auto known = kKnown.find(type); known != kKnown.end())
        return known->second;
    std::string name = type;
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

namespace {

// The regions a clone writes first (kEmptinessHeadBytes, kEmptinessTailBytes); false when any
// of them cannot be read.
bool readEmptinessWindows(Utils::DataView& view, std::vector<Window>& windows)
{
    const u32 bs = view.blockSize();
    const u64 size = static_cast<u64>(view.blockCount()) * bs;
    windows.assign(1, Window());
    bool read = readWindow(view, 0, std::min(size, kEmptinessHeadBytes), windows.front());
    if (size > kEmptinessHeadBytes) {
        const u64 tail = std::max(kEmptinessHeadBytes, size - kEmptinessTailBytes) / bs * bs;
        windows.emplace_back();
        read = readWindow(view, tail, size - tail, windows.back()) && read;
    }
    return read;
}

// What a disk whose partition table gives no partition holds beside that table: a signature
// libblkid's superblock probes find, or (beside a boot record, lookForGPT) a sound GPT header
// at either end that the record does not protect. Nothing when neither is there: only then is
// the table empty.
DiskContents contentsBesideEmptyTable(Utils::DataView& view, bool lookForGPT)
{
    const u32 bs = view.blockSize();
    const u64 size = static_cast<u64>(view.blockCount()) * bs;
    std::vector<Window> windows;
    readEmptinessWindows(view, windows);
    Descriptor image(::memfd_create("veldrin-disk-probe", MFD_CLOEXEC));
    if (writeProbeImage(image.get(), windows, size)) {
        if (DiskContents contents = probeSignature(image.get(), size, bs); !contents.empty())
            return contents;
    }
    if (lookForGPT)
        return findGPTHeader(windows, size, bs);
    return DiskContents();
}

// True when the disk's tree holds a partition (a GPT one, a primary or a logical MBR one);
// besidesReserved: other than a Microsoft reserved one (an empty target may hold those).
bool holdsPartition(const Section& section, bool besidesReserved = false)
{
    for (const auto& child : section.children()) {
        const SectionType type = child->sectionType();
        if (type == SectionType::GUIDPartition && besidesReserved &&
            static_cast<const SectionGUIDPartition&>(*child).gptPartitionType() == GPTPartitionType::MicrosoftReserved)
            continue;
        if (type == SectionType::GUIDPartition || type == SectionType::PrimaryMBRPartition ||
            type == SectionType::LogicalMBRPartition || holdsPartition(*child, besidesReserved))
            return true;
    }
    return false;
}

}  // namespace

DiskContents wholeDiskContents(Utils::DataView& view)
{
    const u32 bs = view.blockSize();
    const u64 size = static_cast<u64>(view.blockCount()) * bs;
    if (bs == 0 || size == 0)
        return DiskContents();
    std::vector<Window> windows;
    const bool read = readEmptinessWindows(view, windows);
    const bool blank = read && std::all_of(windows.begin(), windows.end(), [](const Window& window) {
        return std::all_of(window.bytes.begin(), window.bytes.end(), [](u8 b) { return b == 0; });
    });
    // Over zeros the probe finds nothing.
    if (blank)
        return DiskContents();
    Descriptor image(::memfd_create("veldrin-disk-probe", MFD_CLOEXEC));
    const bool probed = writeProbeImage(image.get(), windows, size);
    if (probed) {
        if (DiskContents contents = probeSignature(image.get(), size, bs); !contents.empty())
            return contents;
    }
    // A partition table the analyser does not read (a GPT whose protective boot record is blank
    // or whose primary header is gone, another system's disk label) still holds partitions: the
    // disk is in use, whatever its boot record says.
    if (DiskContents table = findGPTHeader(windows, size, bs); !table.empty())
        return table;
    if (probed) {
        if (DiskContents table = probePartitionTable(image.get(), size, bs); !table.empty())
            return table;
    }
    // A boot record whose table is there but empty: its owner deleted the partitions, and what
    // they held is free space.
    const std::vector<u8>& head = windows.front().bytes;
    if (read && head.size() >= 512 && head[510] == 0x55 && head[511] == 0xAA &&
        std::all_of(head.begin() + 446, head.begin() + 510, [](u8 b) { return b == 0; }))
        return DiskContents();
    return {DiskContents::Kind::Data, std::string()};
}

Result analyseDevice(Utils::DataView& view, std::unique_ptr<Section>& root)
{
    auto disk = std::make_unique<SectionDisk>(view);
    SectionDisk* d = disk.get();
    root = std::move(disk);
    const u32 bs = d->blockSize();
    // A table that is not read after all: the disk becomes one unknown section that says what
    // it holds.
    auto notRead = [&](const DiskContents& contents) {
        LOG_WARNING << "The partition table is not read: the disk holds " << diskContentsKindName(contents.kind)
                    << " (" << contents.name << ")";
        auto unknown = std::make_unique<SectionDisk>(view);
        d = unknown.get();
        root = std::move(unknown);
        d->addChild<SectionUnknown>(0, d->size(), contents);
    };

    const u8* head = (bs > 0 && bs <= 0x7FFFFFFFu) ? d->data(0, 2 * bs) : nullptr;
    // A boot record with a protective entry that is not a plain GPT disk's is read as an MBR only
    // where that loses nothing: a GPT it guards that is damaged, gone or holds partitions the
    // record leaves out makes the disk unknown space that says so.
    const bool gpt = isGPTDisk(head, bs);
    DiskContents guarded;
    bool protective = false;
    if (!gpt && bs >= 512 && d->blockCount() > 2 && isMasterBootRecord(d->data(0, 512)))
        guarded = protectedTableContents(view, bs, protective);
    if (gpt || protective) {
        const GPTEntries read = addGPTSections(*d, bs);
        if (read == GPTEntries::None) {
            notRead({DiskContents::Kind::DamagedGPTEntries, "GPT"});
        } else if (read == GPTEntries::Backup && !holdsPartition(*d, true)) {
            // A backup that gives nothing a clone would keep beside a damaged primary array
            // that may have held partitions: the disk is neither empty nor a source.
            LOG_WARNING << "The GPT's backup entry array holds no partition but Microsoft reserved ones";
            notRead({DiskContents::Kind::DamagedGPTEntries, "GPT"});
        } else if (!holdsPartition(*d)) {
            // An empty table is empty only when nothing else is there either.
            if (DiskContents beside = contentsBesideEmptyTable(view, false); !beside.empty())
                notRead(beside);
        }
    } else if (!guarded.empty()) {
        LOG_WARNING << "A protective boot record over " << diskContentsKindName(guarded.kind) << " ("
                    << guarded.name << "): not read as an MBR";
        d->addChild<SectionUnknown>(0, d->size(), guarded);
    } else if (bs > 0 && isMasterBootRecord(d->data(0, 512))) {
        const u64 mbrSize = (512 + bs - 1) / bs * static_cast<u64>(bs);
        const auto& mbr = d->addChild<SectionMasterBootRecord>(mbrSize);
        addMBRPartitions(*d, mbr);
        // A record whose entries give no partition (an extended partition without logical ones,
        // even one from LBA 1 over a GPT's header) is empty only when no GPT header at either
        // end and no signature say otherwise.
        if (!holdsPartition(*d)) {
            if (DiskContents beside = contentsBesideEmptyTable(view, true); !beside.empty())
                notRead(beside);
        }
    } else {
        detectFileSystem(*d);
        if (d->children().empty())
            d->addChild<SectionUnknown>(0, d->size(), wholeDiskContents(*d));
    }
    detectFileSystems(*d, true);
    fillGaps(*d, true);
    d->sortChildren(true);
    return resOK;
}

Result detectFileSystems(Section& section, bool recursive)
{
    if (isFileSystemType(section.sectionType()))
        return resOK;
    if (section.children().empty())
        return detectFileSystem(section);
    if (recursive) {
        // detectFileSystem only adds children below a leaf, never beside it.
        for (const auto& child : section.children())
            detectFileSystems(*child, true);
    }
    return resOK;
}

Result detectFileSystem(Section& section)
{
    u64 length = section.size();
    if (isFAT32BootSector(section.data(0, 512), length))
        section.addChild<SectionFAT32FileSystem>(length);
    else if (isFAT16BootSector(section.data(0, 512), length))
        section.addChild<SectionFAT16FileSystem>(length);
    else if (isFAT12BootSector(section.data(0, 512), length))
        section.addChild<SectionFAT12FileSystem>(length);
    else if (isNTFSBootSector(section.data(0, 512), length))
        section.addChild<SectionNTFSFileSystem>(length);
    return resOK;
}

Result fillGaps(Section& section, bool recursive)
{
    section.sortChildren(false);
    if (!section.children().empty() || section.isContainer()) {
        struct Gap {
            bool unknown;
            u64 offset;
            u64 size;
        };
        std::vector<Gap> gaps;
        u64 pos = 0;
        // Gaps lie inside the section and the device: a child that a damaged table places past
        // its end (a partition past the device's end), or a section that itself reaches past
        // the device (an extended partition), must not make room the device does not have.
        const u64 limit = section.sizeOnDevice();
        for (const auto& child : section.children()) {
            const u64 start = std::min(child->offsetInParent(), limit);
            if (start > pos)
                gaps.push_back({false, pos, start - pos});
            // A child inside an earlier one must not pull pos back: the bytes after it up to
            // the earlier child's end are claimed, and an unallocated section there would offer
            // them as free space.
            const u64 end = child->size() > limit - start ? limit : start + child->size();
            if (end > pos)
                pos = end;
        }
        if (pos < limit) {
            if (pos == 0)
                gaps.push_back({true, 0, limit});
            else
                gaps.push_back({false, pos, limit - pos});
        }
        for (const Gap& gap : gaps) {
            if (gap.unknown)
                section.addChild<SectionUnknown>(gap.offset, gap.size);
            else
                section.addChild<SectionUnallocated>(gap.offset, gap.size);
        }
    }
    if (recursive) {
        const size_t count = section.children().size();
        for (size_t i = 0; i < count; ++i)
            fillGaps(*section.children()[i], true);
    }
    return resOK;
}

}  // namespace Disk
