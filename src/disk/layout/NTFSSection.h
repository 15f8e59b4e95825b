// An NTFS file system: the boot-sector test and the section with the geometry the clone engine
// takes from it. The data area starts at the volume's first byte.
#pragma once

#include "disk/layout/SectionFileSystem.h"

#include <functional>
#include <string>

namespace Disk {

class SectionNTFSFileSystem : public SectionFileSystem {
public:
    SectionNTFSFileSystem(Section* parent, u64 length);
    void describe(Utils::TextVariables& variables) const override;

    u64 dataStartOffset() const override { return 0; }
    // bps x total sectors, but no more than the section holds.
    u64 dataLength() const override;

    const std::array<u8, 512>& bootSector() const { return m_bootSector; }
    u32 sectorsPerCluster() const { return m_bootSector[13]; }
    u32 bytesPerSector() const { return readLE16(m_bootSector.data() + 11); }
    u32 clusterSize() const { return bytesPerSector() * sectorsPerCluster(); }
    u64 totalSectors() const { return readLE64(m_bootSector.data() + 40); }

private:
    std::array<u8, 512> m_bootSector;
};

// The OEM name "NTFS    " and 512, 1024, 2048 or 4096 bytes per sector. length is, on entry,
// the size of the section examined; on acceptance it is the volume's length, kept when the
// section holds the volume plus one sector, and clipped (with a log line) to the section when
// the volume claims more.
bool isNTFSBootSector(const u8* sector, u64& length);

// What an NTFS volume's own metadata says about it, read without mounting it: the cluster
// geometry, the clusters its $Bitmap marks free (as a mounted volume's statvfs gives them), and
// whether $Volume carries the dirty flag (the volume is marked for a check).
struct NTFSVolumeState {
    u64 clusterSize = 0;
    u64 totalClusters = 0;
    u64 freeClusters = 0;
    bool dirty = false;
    u64 totalBytes() const { return totalClusters * clusterSize; }
    u64 freeBytes() const { return freeClusters * clusterSize; }
};

// Reads length bytes at a byte offset of the volume into out; false when they cannot be read.
using VolumeBytesReader = std::function<bool(u64 offset, u32 length, u8* out)>;

// Follows the boot sector to the $MFT, $Volume and $Bitmap records (fix-ups applied, the MFT's
// own runs followed) and counts the free clusters. length is the byte length of the partition
// that holds the volume: a volume whose clusters reach past it is refused, so that a damaged
// boot sector cannot make the count read more than the partition. False for anything that does
// not read as NTFS metadata (a damaged or half-written volume), with a log line saying what.
bool readNTFSVolumeState(const VolumeBytesReader& read, u64 length, NTFSVolumeState& state);

// The cluster, MFT record and folder index block sizes of the NTFS volumes a clone makes
// (stretched from the built-in volume).
constexpr u64 kNTFSCopyClusterSize = 4096;
constexpr u64 kNTFSCopyRecordSize = 1024;
constexpr u64 kNTFSCopyIndexBlockSize = 4096;

// What copying an NTFS volume file by file writes beyond the clusters its files hold: a file
// with several names is written once per name (its data and a record for each further name),
// a compressed file is written uncompressed, as many clusters as its size takes (a sparse
// file that is not compressed keeps its holes), and a file on clusters smaller than the
// copy's takes whole clusters of the copy's size. A file on clusters larger than the copy's
// (or holding more clusters than its size needs) takes fewer there: savedBytes. The volume's
// own metadata files and directories are left out (the copy makes its own).
struct NTFSCopyGrowth {
    u64 bytes = 0;
    // Files with more than one name, compressed files, and files on the copy's larger clusters,
    // that add to bytes (a file may be counted under more than one).
    u64 manyNamedFiles = 0;
    u64 packedFiles = 0;
    u64 roundedFiles = 0;
    // Files whose resident data a record of the copy (1 KiB) cannot keep: their data is counted
    // in bytes at whole clusters of the copy (and they are counted under roundedFiles too).
    u64 spilledFiles = 0;
    // What the copy's MFT and folder indexes take. Files and folders the copy makes (the root
    // among the folders, the volume's own metadata files not); the MFT records they take there
    // (each of their records one, or where a record larger than the copy's holds more than one of
    // the copy's can, as many as what is left of it once its resident data moves out fills); the bytes their
    // names take as entries of the folders' indexes; and the folders' index blocks on the copy:
    // none where a folder's record keeps its few entries, one while they fit in a block, else
    // blocks at least half full and the levels above them.
    u64 files = 0;
    u64 folders = 0;
    u64 recordBytes = 0;
    u64 nameBytes = 0;
    u64 indexBytes = 0;
    // The attribute lists of the files and folders the copy spreads over more than one record of
    // its MFT (a cluster each, or as long as the list here; their further records among
    // recordBytes): those spread here (but a file of several names whose every name, alone in a
    // record of the copy, leaves room there for the rest), and folders whose long names leave
    // their record no room for a growing index root.
    u64 listBytes = 0;
    // The clusters the volume's own metadata files, its folders' index blocks and their bitmaps,
    // and the attribute lists and security descriptors of its files and folders hold, which the
    // copy does not carry but makes afresh (descriptors: in $Secure, once for those alike; $Secure,
    // whose descriptors the copy carries, not among them; nor a folder's named streams and
    // extended attributes, which the copy carries as a file's).
    u64 freshBytes = 0;
    // What the files hold beyond what their copy takes: a small file on 64 KiB clusters holds a
    // whole one, its copy only the 4 KiB clusters its size fills; a small stream held in clusters
    // here (beside a security descriptor of the file's own, or cut from a larger one) takes none
    // where the copy's 1 KiB record keeps it.
    u64 savedBytes = 0;
    // Why the volume is refused, where its $MFT claims more than the walk's bound (a data size
    // above the volume's, runs past the volume's end or naming a cluster twice), a file claims
    // data sizes above the volume's (other than a sparse stream's length), or its runs
    // cannot be followed to its data size (an attribute list that does not lead to them, runs
    // that end short, records that cannot be read): a count of part of the records is no count.
    // Empty otherwise.
    std::string refused;
    // Whether the whole MFT was walked: false where the counts above are not the volume's.
    bool walked = false;
};

// Walks every record of the volume's MFT once (its runs followed through its attribute list,
// fix-ups applied, records spread over extension records joined to their file) and adds up the
// growth. The walk reads no more than the volume:
// a $MFT whose data size or runs would take it further is refused (growth.refused says why)
// before anything past its first record is read. False, with a log line, where the MFT cannot be
// read or is refused; records that are torn or not in use are passed over.
bool readNTFSCopyGrowth(const VolumeBytesReader& read, u64 length, NTFSCopyGrowth& growth);

}  // namespace Disk
