// Test and benchmark helper: a machine to clone on. A source system drive, made by sfdisk (MBR)
// or sgdisk (GPT), whose volumes are filled before the machine attaches them, and a blank
// target drive of a size the caller chooses, both loop-attached with their volumes mounted (needs
// root, loop devices and FUSE), in the caller's own VELDRIN_ROOT.
//
//   MBR source (160 MiB, signature 0x1234abcd): 1 NTFS "C:" (active; Windows, its SYSTEM hive
//       and the BCD store), 2 NTFS "D:", 3 extended, 5 logical FAT16 (raw-copied data)
//   GPT source (176 MiB, fixed GUIDs): 1 EFI System FAT32 (the BCD store), 2 Microsoft Reserved
//       (no file system), 3 NTFS "C:" (Windows, its SYSTEM hive), 4 NTFS "D:"
//
// Every NTFS volume holds files, alternate streams, security descriptors, an extended attribute,
// attributes, times and a reparse point, all made through ntfs-3g. The SYSTEM hive's
// MountedDevices names C: and D: by {signature, offset} (MBR) or "DMIO:ID:" + partition GUID
// (GPT); the BCD store's Element values name C: and D: (MBR: offset and signature; GPT: the
// partition GUIDs and the disk GUID). The running Windows of the machine file (version 6.1) has
// C: and D: and both hives in its hive list.
#pragma once

#include "base/Types.h"
#include "support/MachineFixture.h"
#include "support/TempRoot.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Clone {
class Performer;
}

namespace TestSupport {

// Makes the performer's run start that snapshot program (a test or benchmark program's folder,
// where a run looks for it, has none).
void useSnapshotProgram(Clone::Performer& performer, const std::string& program);

class NtfsRawWriter;

// One partition of the source as its table has it.
struct CloneSourcePartition {
    u32 number = 0;    // the table entry's number (logical ones from 5)
    u64 offset = 0;    // bytes from the start of the disk
    u64 size = 0;      // bytes
    std::string fs;    // "ntfs", "vfat" or empty
    char letter = 0;   // the drive letter the running Windows gives it; 0 for none
    std::string guid;  // GPT: the partition GUID (lower case)
};

// A region of an image as a loop device of its own (read-only unless asked), detached when
// this goes. device() is empty when it could not be attached.
class RegionLoop {
public:
    RegionLoop(const std::string& image, u64 offset, u64 size, bool writable = false);
    ~RegionLoop();
    RegionLoop(const RegionLoop&) = delete;
    RegionLoop& operator=(const RegionLoop&) = delete;
    const std::string& device() const { return m_device; }

private:
    std::string m_device;
};

class CloneFixture {
public:
    enum class Scheme { MBR, GPT };

    static constexpr const char* kSource = "/dev/veldrin/sda";
    static constexpr const char* kTarget = "/dev/veldrin/sdb";
    static constexpr u32 kSourceSignature = 0x1234abcd;
    static constexpr const char* kSourceDiskGuid = "11111111-2222-3333-4444-555555555555";
    // What the BCD store and the hive list call the hive files, inside their volumes.
    static constexpr const char* kSystemHivePath = "Windows/System32/config/SYSTEM";
    // The BCD store: on C: (MBR) or on the EFI System partition (GPT), there at the root: the
    // FAT volumes of the machine are mounted through fusefat, which shows no folder's content.
    static constexpr const char* kMBRBCDPath = "Boot/BCD";
    static constexpr const char* kGPTBCDPath = "BCD";
    // Keys of the BCD store with an Element value that names a source partition: the boot
    // manager's device (MBR: C:, GPT: the EFI System partition), the loader's (C:), and one
    // that names D:.
    static constexpr const char* kBCDBootManagerElement =
        "\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\11000001";
    static constexpr const char* kBCDLoaderElement =
        "\\Objects\\{c1b1d1e1-0000-4000-8000-00000000000c}\\Elements\\21000001";
    static constexpr const char* kBCDDataElement =
        "\\Objects\\{c1b1d1e1-0000-4000-8000-00000000000d}\\Elements\\21000001";

    // sourceFill: bytes of patterned data written to C: besides the fixed content (the
    // benchmark fills half its volume). sourceSize 0: the scheme's own source size; larger
    // sizes grow the last NTFS partition.
    // fatSlack: bytes of the FAT partition that its volume leaves unused at its end (an EFI
    // System partition formatted a little smaller than its partition, as often found).
    // editNtfs: what a test writes or spoils on each NTFS volume of the source in-process, after
    // its content and before the machine attaches it; false fails the fixture.
    // moreTargets: the sizes of further blank drives after the target (/dev/veldrin/sdc, sdd, ...).
    using NtfsEdit = std::function<bool(NtfsRawWriter&, const CloneSourcePartition&)>;
    CloneFixture(Scheme scheme, u64 targetSize, const std::string& targetAttributes = "", u64 sourceFill = 0,
                 u64 sourceSize = 0, u64 fatSlack = 0, NtfsEdit editNtfs = {}, std::vector<u64> moreTargets = {});
    ~CloneFixture();
    CloneFixture(const CloneFixture&) = delete;
    CloneFixture& operator=(const CloneFixture&) = delete;

    // Why the fixture cannot be used; empty when it can.
    const std::string& skipReason() const { return m_skip; }

    Scheme scheme() const { return m_scheme; }
    const std::vector<CloneSourcePartition>& partitions() const { return m_partitions; }
    const CloneSourcePartition* partitionWithLetter(char letter) const;
    std::string sourceImage() const;
    std::string targetImage() const;
    std::string machineFile() const { return m_machine ? m_machine->file() : std::string(); }
    // The target's loop device while the machine is attached.
    std::string targetLoop() const;
    // The folders the source's volumes are mounted at while the machine is attached.
    std::vector<std::string> sourceMountFolders() const;

    // Unmounts and detaches the machine's drives, so that the images can be read as files.
    void release();

private:
    bool build(u64 targetSize, const std::string& targetAttributes, u64 sourceFill, u64 sourceSize);
    bool fillNtfs(const CloneSourcePartition& p, const std::string& label, u64 fill);
    bool fillFat(const CloneSourcePartition& p, bool fat32, const std::string& label);
    std::string systemHive() const;
    std::string bcdHive() const;

    Scheme m_scheme;
    TempRoot m_root{"clone-e2e"};
    std::unique_ptr<MachineFixture> m_machine;
    std::vector<CloneSourcePartition> m_partitions;
    std::string m_skip;
    bool m_released = false;
    u64 m_fatSlack = 0;
    NtfsEdit m_editNtfs;
    std::vector<u64> m_moreTargets;
};

// The 16 bytes of a GUID text in the order Windows stores them (the first three fields
// little-endian).
std::string guidBytes(const std::string& text);
// An 88-byte BCD Element value with the partition's field (offset or GUID) at 32 and the disk's
// (signature or GUID) at 56, the rest a fixed filler.
std::string bcdElement(const std::string& partitionField, const std::string& diskField);
// value as n little-endian bytes.
std::string littleEndian(u64 value, int n);
// The GUID of "Partition unique GUID:" that sgdisk -i shows for the entry, lower case.
std::string sgdiskPartitionGuid(const std::string& image, u32 number);
// The GUID of "Disk identifier (GUID):" that sgdisk -p shows, lower case.
std::string sgdiskDiskGuid(const std::string& image);

}  // namespace TestSupport
