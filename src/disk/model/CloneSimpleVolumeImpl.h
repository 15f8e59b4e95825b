// The file system found inside one partition of a clone-model disk. It is matched to the
// Windows volume that the system reports at the same disk number and offset, and from that
// decides whether it may be cloned at another size, how small it may become, its file-system
// type, and whether it holds the running Windows's boot store or system directory.
#pragma once

#include "disk/model/ErrorCode.h"
#include "disk/layout/NTFSSection.h"
#include "disk/layout/Section.h"
#include "runtime/Result.h"

#include <memory>
#include <string>
#include <vector>

namespace Clone {

class OSVolume;
class PartitionImpl;
class SimpleVolume;
struct GlobalVolumeName;

class SimpleVolumeImpl {
public:
    explicit SimpleVolumeImpl(PartitionImpl* partition);
    ~SimpleVolumeImpl();
    SimpleVolumeImpl(const SimpleVolumeImpl&) = delete;
    SimpleVolumeImpl& operator=(const SimpleVolumeImpl&) = delete;

    void reset();
    // identifier = the section's identity text, then analyse.
    Result initFromSection(const Disk::Section& fileSystem);
    // Always resOK: a volume without a Windows volume or without sizes is only not resizable.
    Result analyse(const Disk::Section& fileSystem);
    // The volume's lines of the layout dump.
    void dump(std::vector<std::string>& lines) const;

    SimpleVolume* publicObject() const { return m_public.get(); }

    // The bytes the formatter's own metadata files take on a volume it makes: what the built-in
    // volume uses (its bitmap's one cluster among them); the whole built-in volume where it does
    // not read.
    static u64 formatterMetadataBytes();
    // What a file-by-file copy of an NTFS volume that uses usedBytes takes on a volume the
    // formatter makes of copySize bytes: the bytes used, less those of the metadata, folder
    // indexes, attribute lists and security descriptors the copy makes afresh (growth.freshBytes)
    // and those the files hold beyond the copy's clusters (growth.savedBytes); the formatter's
    // own metadata and the copy's bitmap; a record of its MFT for each file and folder (growth.recordBytes) and the
    // attribute lists of those spread over more than one (growth.listBytes); the folders'
    // indexes as the copy builds them (growth.indexBytes); the growth of the files themselves;
    // and a slack of 1 MiB and a thousandth for what the copy's allocation leaves between its
    // pieces. Where a figure is not known exactly it is taken above.
    static u64 ntfsCopyNeed(u64 usedBytes, const Disk::NTFSCopyGrowth& growth, u64 copySize);
    // The smallest whole number of MiB on which the formatter makes a volume of at least need
    // bytes of clusters; never below the formatter's smallest volume.
    static u64 leastCopySize(u64 need);
    // The least size of an NTFS volume of size bytes that uses usedBytes, with its MFT walked
    // into growth: the smallest that holds what its copy needs there, above the volume's own
    // size where the copy needs more; its own size where the walk did not count the whole MFT.
    static u64 leastSizeOfNtfs(u64 size, u64 usedBytes, const Disk::NTFSCopyGrowth& growth);
    // Whether a hive file path lies on the volume of that device name: the name must be
    // followed by '\' ("\Device\HarddiskVolume1" is not a prefix of "...Volume12\...").
    static bool hiveOnDevice(const std::string& hivePath, const std::string& deviceName);
    // The figures of an NTFS volume that no folder shows, from its own metadata read through
    // the disk's view at the volume's offset, bounded by the length of its section; left at 0
    // when the metadata does not read.
    static void readUnmountedFigures(Utils::DataView& disk, u64 offset, u64 length, OSVolume& volume);
    // What a file-by-file copy of the NTFS volume at that offset writes beyond the clusters its
    // files hold (files with several names, compressed files, files on the copy's larger
    // clusters), from a walk of its MFT read
    // through the disk's view and bounded by length; no bytes when the MFT does not read, and
    // the reason where the walk refuses the volume (its $MFT claims more than the volume).
    static Disk::NTFSCopyGrowth readCopyGrowth(Utils::DataView& disk, u64 offset, u64 length);

    PartitionImpl* partition;
    std::string identifier;
    std::string osVolumeGuidText;
    bool resizable = false;
    u64 size = 0;
    // Counts copyGrowth and what the copy's own metadata, MFT and indexes take in: no smaller
    // than the copy of the files takes (leastSizeOfNtfs).
    u64 minimumSize = 0;
    // What the copy of an NTFS volume writes beyond what the volume uses (readCopyGrowth).
    u64 copyGrowth = 0;
    // Why the volume cannot be copied file by file (its $MFT claims more than the volume holds,
    // readCopyGrowth); it is then not resizable. Empty for a volume without such damage.
    std::string damage;
    bool windowsBootVolume = false;
    bool windowsSystemVolume = false;
    OSVolume* osVolume = nullptr;
    FileSystemType fileSystemType = FileSystemType::Unknown;

private:
    void decideBootVolume(const std::vector<std::unique_ptr<OSVolume>>& osVolumes,
                          const std::vector<GlobalVolumeName>& globalNames, const std::string& systemVolumePath);

    std::unique_ptr<SimpleVolume> m_public;
};

}  // namespace Clone
