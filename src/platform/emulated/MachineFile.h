// The machine file: an XML description of an emulated machine's drives, named by the
// environment (see StorageBackend). Reading it gives plain records; the emulated drives are
// built from them.
//
//   <machine name="bench"
//            os-version="6.1">            the Windows version the programs act as on this
//                                         machine ("major.minor"); default: the platform's own
//     <drive path="/dev/veldrin/sda"      device path callers open (required, unique)
//            image="sda.img"              sparse image, relative to the machine file's folder;
//                                         created at the drive's size when missing
//            size="64M"                   capacity in bytes; suffixes K, M, G, T (powers of 1024)
//            model="..." serial="..." firmware="..." vendor="..."
//            bus="sata|ata|usb|scsi|nvme"  bus type of the storage descriptor (default sata)
//            transport="ata"              how the drive answers (default ata):
//               ata           both ATA pass-through forms, SMART requests and SCSI
//               ata-buffered  the buffered ATA form only (the direct one fails with error 87),
//                             SMART requests and SCSI
//               sat           a SCSI/ATA translation bridge: SCSI and ATA PASS-THROUGH(16)
//               smart         the SMART requests only
//               scsi          SCSI only (ATA PASS-THROUGH(16) is an illegal request)
//               none          nothing answers
//            sat-devices="master"         sat only: master, slave, both (the bridge ignores the
//                                         device bit) or distinct (the slave is another drive)
//            sense="descriptor"           sat only: sense format, descriptor or fixed
//            smart="on" write-cache="on" trim="on"      initial states and features
//            trim-data="zeros"            what TRIMmed blocks read back as: zeros, keep (their old
//                                         data) or other (bytes 0xFF); IDENTIFY word 69 announces
//                                         it (zeros: deterministic and zeroed, other:
//                                         deterministic, keep: neither)
//            threshold-exceeded="no"      SMART RETURN STATUS reports the threshold exceeded
//            ata-major="0x01F0" ata-minor="0x0028"     IDENTIFY words 80 and 81
//            short-test="60" extended-test="600" conveyance-test="120"   seconds per self-test
//            self-test-result="pass|read-failure"      how finished self-tests end
//            short-poll="" extended-poll="" conveyance-poll=""   SMART data bytes 372-374, the
//                                         polling times in minutes the drive advertises (default:
//                                         its test's seconds rounded up to minutes, at most 255)
//            self-test-status="0x00"      SMART data byte 363 until the first self-test ends
//            offline-capability="0x31"    SMART data byte 367 (bit 0 off-line immediate, 3 off-line
//                                         read scanning, 4 short and extended, 5 conveyance)
//            offline-time="0"             SMART data bytes 364-365: off-line collection seconds
//            rotation="1"                 IDENTIFY word 217: 1 a non-rotating medium, else the
//                                         rotation rate in rpm (a rotating drive)
//            sct="off"                    on: SCT Command Transport (IDENTIFY word 206 bit 0), the
//                                         SCT status log 0xE0 and the data log 0xE1, read through
//                                         SMART READ LOG and READ LOG EXT; SMART WRITE LOG to 0xE0
//                                         takes the vendor command (action code 0xC000)
//            temperature="0x80" temperature-min="0x80" temperature-max="0x80"
//                                         SCT status bytes 200-202, one byte each (128-255 read as
//                                         negative degrees; 0x80 is "not reported")
//            sct-busy-reads="0"           status reads after an SCT command that still report the
//                                         command running (0xFFFF at byte 14)
//            configuration-id=""          the vendor command's answer: this text at byte 16 of log
//                                         0xE1, NUL-terminated when it leaves room (496 bytes fill
//                                         the page without a NUL)
//            percentage-used=""           a number: the Device Statistics log (log 4, pages 0-7)
//                                         with Percentage Used at page 7 bytes 8-15
//            percentage-used-flags="0xC0" the top byte of that quadword (0x80 supported, 0x40 valid)
//            statistics-pages="8"         pages the Device Statistics log has (1-8; fewer than 8:
//                                         a short log without page 7)
//            media="yes"                  no: a drive without its medium (not attached, no
//                                         geometry, no volumes)
//            removable="no"               yes: the medium is removable (its volumes are
//                                         removable volumes)
//            port="0"                     the controller port the drive hangs on (0-255)
//            table="none"                 gpt or mbr: the partition table written into a
//                                         newly created image (see <partition>)
//            fs="" label="">              table none: a file system over the whole image
//                                         (ext4, vfat, exfat or ntfs) made when it has none
//
//          further <drive> attributes, for what an erase or a clone meets:
//            block-size="512"             the logical block in bytes: 512, 1024, 2048 or 4096;
//                                         size must be a whole number of them. IDENTIFY words
//                                         106 and 117-118 and READ CAPACITY announce it, ATA
//                                         transfers and TRIM ranges count in it, and the loop
//                                         device has it as its logical block (a partition table
//                                         on blocks over 512 bytes is written through a loop
//                                         device, so it needs one)
//            exclusive-open="allow"       refuse: every exclusive open of the drive fails with
//                                         ERROR_SHARING_VIOLATION, as when another holder has it
//            unmount="allow"              refuse: the whole-image volume cannot be unmounted by
//                                         the programs (volume lock and dismount fail with
//                                         ERROR_SHARING_VIOLATION); the machine's own teardown
//                                         still unmounts it
//       <attribute id="5" flags="0x0033" value="100" worst="100" threshold="10" raw="0"/>
//       <smart-bytes offset="400" hex="534D49"/>  bytes of the SMART data sector's vendor area
//                                               (offsets 375-509), as hexadecimal pairs
//       <fault request="ata-direct|ata-buffered|scsi|smart|storage-query|media-types|get-cache|
//                       set-cache|predict-failure|device-number|volume-extents|any"
//              error="1|50|87|1117"/>           the request fails with that Windows error
//                                               (get-cache and set-cache: the disk's cache
//                                               information read and switched, which every
//                                               transport but none answers; predict-failure:
//                                               the failure prediction, answered through SMART
//                                               where the transport speaks ATA; volume-extents:
//                                               the extent request of the drive's volumes,
//                                               which "any" does not reach)
//       <fault command="0xB0" features="0xDA" lba-low="0x7F" result="abort|timeout"/>
//                                               the ATA command ends with ERR/ABRT, or the
//                                               request carrying it times out (error 121);
//                                               features and lba-low narrow it when given
//       <fail-writes lba="2048" count="8" error="1117"/>
//                                               writes that touch these logical blocks fail with
//                                               that Windows error: ATA WRITE DMA EXT, and block
//                                               writes through the drive's exclusive handle; the
//                                               blocks before the first failing one are written
//       <partition size="16M" fs="ext4" label="DATA" kind="primary" system="no"/>
//                                               one table entry, in order; size omitted: the
//                                               rest of the disk. kind (mbr only): primary,
//                                               extended (a container for the logical entries
//                                               that follow it) or logical. fs: ext4, vfat,
//                                               exfat, ntfs or none; a file system is made on
//                                               the partition when it has none yet, which
//                                               needs the loop device. unmount="refuse": as on
//                                               <drive>, for this partition's volume.
//                                               system="yes": the volume counts as the
//                                               machine's system volume
//     </drive>
//     <stick path="/dev/veldrin/usb" .../>      a USB flash stick: a <drive> with every attribute and
//                                               child of one, whose defaults differ: bus usb,
//                                               removable yes, transport none (a plain USB
//                                               mass-storage bridge: neither IDENTIFY nor SMART
//                                               reaches it), fs vfat over the whole image, model
//                                               "Veldrin USB Stick", serial "VELSTICK0001", no
//                                               firmware revision, size 16M
//     <volume path="/dev/veldrin/sda1"/>        a volume device: answers only volume queries
//     <windows version="6.1"                    the running Windows the programs act as
//                                               (overrides os-version); after the drives it
//                                               names
//              system-drive="/dev/veldrin/sda"  the drive and partition of its system volume
//              system-partition="2"
//              system-directory="\Windows\System32">  the system folder on that volume
//       <letter letter="C" drive="/dev/veldrin/sda" partition="2"/>
//                                               a drive letter (A-Z, once each) for a volume;
//                                               the volume lists "C:\" among its mount points
//       <hive key="\REGISTRY\MACHINE\SYSTEM" drive="/dev/veldrin/sda" partition="2"
//             path="Windows\System32\config\SYSTEM"/>
//                                               one entry of the hive list: the loaded hive's
//                                               registry path and its file on a volume
//     </windows>
//     <ntfs-model path="/dev/veldrin/sda2-ntfs"  an emulated NTFS volume whose size can be changed
//                                               while it is in use: a device path that opens it
//                                               (required, unique)
//                 root="/veldrin/ntfs/sda2/"    the folder its files are reached at (required,
//                                               absolute, ending with '/'); opens and folder
//                                               listings below it reach the model
//                 drive="/dev/veldrin/sda" partition="2"
//                                               the table entry it lives in: its size is the
//                                               volume's, and a resize rewrites it in the image
//                                               (the drive needs 512-byte blocks and a table)
//                 cluster-size="4096">          bytes per cluster (512-65536, a power of two)
//       <file path="$MFT::$DATA" runs="16+64"/> a file or stream ('/'-separated below the root;
//                                               "name:stream:type" is a stream, opened but not
//                                               listed; names starting with '$' at the root are
//                                               not listed either). runs: its clusters in
//                                               virtual-cluster order, "lcn+count" each, "*+count"
//                                               for a sparse run; none: resident data.
//                                               open="exclusive": held open elsewhere without
//                                               sharing (opens that ask for access fail);
//                                               move="refuse": every move of its clusters is
//                                               refused (ERROR_ACCESS_DENIED)
//       <folder path="docs" runs=""/>           a folder (the parents of every file are folders)
//       <used lcn="0" count="16"/>              clusters in use outside the files
//       <fault request="grow-partition|shrink-partition|extend-volume|shrink-prepare|
//                       shrink-commit|shrink-abort|bitmap|volume-data|partition-info"
//              error="5"/>                      that request fails with that Windows error
//                                               (shrink-partition: a negative growth)
//     </ntfs-model>
//   </machine>
//
// Numbers are decimal or 0x-prefixed hexadecimal.
//
// Where the machine may attach loop devices (root), each drive with a medium is attached as a
// loop device while the machine is in use and its volumes are mounted below the state folder
// (see MachineAttachment); elsewhere a drive is its image file alone.
#pragma once

#include "base/Types.h"
#include "platform/RunningWindows.h"

#include <string>
#include <vector>

namespace Platform {

enum class MachineTransport { ata, ataBuffered, sat, smart, scsi, none };
enum class MachineSatDevices { master, slave, both, distinct };
enum class MachineTrimData { zeros, keep, other };

struct MachineAttribute {
    u8 id = 0;
    u16 flags = 0;
    u8 value = 100;
    u8 worst = 100;
    u8 threshold = 0;
    u64 raw = 0;
};

struct MachineSmartBytes {
    u16 offset = 0;
    std::vector<u8> bytes;
};

struct MachineFault {
    enum Kind { requestError, commandAbort, commandTimeout };
    Kind kind = requestError;
    std::string request;  // requestError: the request kind, or "any"
    i32 error = 0;        // requestError: the Windows error
    int command = -1;     // command faults: the ATA command code
    int features = -1;    // command faults: the features register, -1 for any
    int lbaLow = -1;      // command faults: the LBA low register, -1 for any
};

struct MachinePartition {
    enum Kind { primary, extended, logical };
    Kind kind = primary;
    u64 sizeBytes = 0;  // 0: the rest of the disk
    std::string fs;     // empty: no file system
    std::string label;
    bool refusesUnmount = false;
    bool system = false;  // the machine's system volume
};

// Logical blocks whose writes fail, and the Windows error they fail with.
struct MachineWriteFault {
    u64 lba = 0;
    u64 count = 0;
    i32 error = 0;
};

struct MachineDrive {
    std::string path;
    std::string image;  // absolute
    u64 sizeBytes = 64ull << 20;
    std::string model = "Veldrin Emulated SSD";
    std::string serial = "VEL0000000001";
    std::string firmware = "1.0";
    std::string vendor;
    u32 busType = 11;  // BusTypeSata
    MachineTransport transport = MachineTransport::ata;
    MachineSatDevices satDevices = MachineSatDevices::master;
    bool fixedSense = false;
    bool smartEnabled = true;
    bool writeCache = true;
    bool trim = true;
    MachineTrimData trimData = MachineTrimData::zeros;
    bool thresholdExceeded = false;
    u16 ataMajor = 0x01F0;
    u16 ataMinor = 0x0028;
    u32 shortTestSeconds = 60;
    u32 extendedTestSeconds = 600;
    u32 conveyanceTestSeconds = 120;
    bool selfTestFails = false;
    int shortPollMinutes = -1;  // -1: from the test's seconds
    int extendedPollMinutes = -1;
    int conveyancePollMinutes = -1;
    u8 selfTestStatus = 0x00;
    u8 offlineCapability = 0x31;
    u16 offlineSeconds = 0;
    u16 rotationRate = 1;
    bool sct = false;
    u8 temperature = 0x80;
    u8 temperatureMin = 0x80;
    u8 temperatureMax = 0x80;
    u32 sctBusyReads = 0;
    std::string configurationId;
    bool hasPercentageUsed = false;
    u32 percentageUsed = 0;
    u8 percentageUsedFlags = 0xC0;
    u8 statisticsPages = 8;
    std::vector<MachineAttribute> attributes;
    std::vector<MachineSmartBytes> smartBytes;
    std::vector<MachineFault> faults;
    bool mediaPresent = true;
    bool removable = false;
    u32 port = 0;
    std::string table;  // "gpt", "mbr" or empty
    std::string fs;     // a file system over the whole image (no table)
    std::string label;
    std::vector<MachinePartition> partitions;
    // Blocks, exclusive use and failing writes.
    u32 blockSize = 512;
    bool refusesExclusiveOpen = false;
    bool refusesUnmount = false;  // the whole-image volume (no table)
    std::vector<MachineWriteFault> writeFaults;
};

struct MachineVolume {
    std::string path;
};

// A run of an NTFS model's file: lcn -1 is sparse.
struct MachineNtfsRun {
    i64 lcn = 0;
    u64 count = 0;
};

struct MachineNtfsFile {
    std::string path;  // '/'-separated below the model's root, no leading or trailing '/'
    bool folder = false;
    std::vector<MachineNtfsRun> runs;
    bool heldOpen = false;     // open="exclusive"
    bool refusesMove = false;  // move="refuse"
};

struct MachineNtfsFault {
    std::string request;
    i32 error = 0;
};

// An emulated NTFS volume that can be resized in use (EmulatedNtfsModel).
struct MachineNtfsModel {
    std::string path;
    std::string root;
    MachineVolumeRef volume;
    u32 clusterSize = 4096;
    std::vector<MachineNtfsFile> files;
    std::vector<MachineNtfsRun> used;
    std::vector<MachineNtfsFault> faults;
};

struct MachineFile {
    std::string name;
    std::string osVersion;  // "major.minor"; empty: the platform's own
    std::vector<MachineDrive> drives;
    std::vector<MachineVolume> volumes;
    bool hasWindows = false;
    MachineWindows windows;
    std::vector<MachineNtfsModel> ntfsModels;
};

// Reads a machine file. False on a missing file, bad XML or a bad value, with the error as
// "file:line: reason" ("file: reason" where no line is to blame, as for a missing file).
bool loadMachineFile(const std::string& path, MachineFile& machine, std::string& error);

}  // namespace Platform
