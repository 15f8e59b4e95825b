// An emulated NTFS volume whose size can be changed while it is in use: the model a machine
// file describes with <ntfs-model> (see MachineFile.h). It keeps the volume's geometry and
// cluster bitmap, its files and folders with their cluster runs (sparse runs and resident
// files included), which files are held open elsewhere or refuse to be moved, and the table
// entry of its partition in the drive's image.
//
// It answers every request of a live resize (VolumeResizeRequests.h) as the Windows NTFS
// driver and disk driver would: partition information, NTFS volume data, partition growth and
// reduction (the image's table entry is rewritten, so sfdisk and sgdisk read the new size),
// volume extension, shrink prepare/commit/abort, the cluster bitmap in windows, a file's
// retrieval pointers and cluster moves (refused onto clusters in use, onto the region a
// prepared shrink gives up, and for files that refuse moves). Opens below its root folder and
// listings of its folders reach it through the storage backend (EmulatedMachine, FindFile).
// All operations are safe from several threads.
#pragma once

#include "platform/FileIO.h"
#include "platform/emulated/MachineFile.h"
#include "platform/StorageBackend.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Platform {

class EmulatedNtfsModel : public std::enable_shared_from_this<EmulatedNtfsModel> {
public:
    // The model of a record on a drive (its image and block size). Null with the reason when
    // the partition is not in the image's table, the files do not fit the volume, a file lies
    // on clusters another file or a <used> range holds, or a file is past 2^63 bytes.
    static std::shared_ptr<EmulatedNtfsModel> create(const MachineNtfsModel& record, const MachineDrive& drive,
                                                     std::string& error);
    ~EmulatedNtfsModel();
    EmulatedNtfsModel(const EmulatedNtfsModel&) = delete;
    EmulatedNtfsModel& operator=(const EmulatedNtfsModel&) = delete;

    // How many models this process holds (folder listings ask the backend only when any).
    static int liveModels();

    const std::string& path() const { return m_record.path; }
    const std::string& root() const { return m_record.root; }
    // The path below the root ('/'-separated, no leading '/'; empty for the root itself) when
    // the path lies in the model's folder; '\' counts as a separator too.
    bool below(const std::string& path, std::string& rest) const;

    // Opens the volume or one of its files or folders.
    std::unique_ptr<StorageTarget> openVolume();
    std::unique_ptr<StorageTarget> openFile(const std::string& rest, u32 access, u32 shareMode, i32& error);
    // The entries of a folder, "." and ".." first; ERROR_PATH_NOT_FOUND when there is none.
    i32 listFolder(const std::string& rest, std::vector<FindData>& entries);

    // The requests, as the targets hand them on.
    i32 partitionInfo(PartitionInformationEx& out);
    i32 volumeData(NtfsVolumeDataBuffer& out);
    i32 growPartition(const DiskGrowPartition& in);
    i32 extendVolume(i64 sectors);
    i32 shrinkVolume(const ShrinkVolumeInformation& in);
    i32 volumeBitmap(i64 startLcn, VolumeBitmapHeader& header, u8* bits, u32 room, u32& written);
    i32 retrievalPointers(const std::string& file, i64 startVcn, i64& firstVcn,
                          std::vector<RetrievalPointerExtent>& extents);
    i32 moveFile(const std::string& file, i64 vcn, i64 lcn, u32 count);
    void closeFile(const std::string& file, bool exclusive);

    // What tests look at.
    u64 totalClusters() const;
    u64 partitionLength() const;
    bool clusterInUse(u64 lcn) const;
    bool shrinkPrepared() const;
    std::vector<MachineNtfsRun> runs(const std::string& file) const;
    // Moves asked of a file since the model was made, refused ones included.
    u32 moveRequests(const std::string& file) const;

    // The listing gate, for tests that must catch a folder walk at a known point without
    // depending on timing: while held, each folder listing waits until the gate is released
    // (at most kGateBound). waitForHeldListing: true once a listing waits.
    static constexpr std::chrono::seconds kGateBound{120};
    void holdListings();
    bool waitForHeldListing(std::chrono::milliseconds bound);
    void releaseListings();

private:
    struct Entry {
        bool folder = false;
        std::vector<MachineNtfsRun> runs;
        bool heldOpen = false;
        bool refusesMove = false;
        u32 moveRequests = 0;
        int exclusiveOpens = 0;
        int sharedOpens = 0;
    };

    EmulatedNtfsModel(const MachineNtfsModel& record, const MachineDrive& drive);
    bool load(std::string& error);
    i32 fault(const char* request) const;
    u32 sectorsPerCluster() const { return m_record.clusterSize / m_sectorSize; }
    void mark(u64 lcn, u64 count, bool used);
    bool anyInUse(u64 lcn, u64 count) const;
    // The partition's room: the end of the drive (or of the space a GPT leaves) or the start of
    // the next entry, in bytes.
    u64 partitionLimit() const;
    i32 rewriteEntry(u64 newLength);

    MachineNtfsModel m_record;
    std::string m_image;
    std::string m_table;  // "gpt" or "dos"
    u64 m_driveBytes = 0;
    u32 m_sectorSize = 512;
    u64 m_offset = 0;
    u64 m_length = 0;
    std::vector<u64> m_otherStarts;  // offsets of the other entries
    mutable std::mutex m_mutex;
    u64 m_clusters = 0;  // of the file system
    std::vector<bool> m_bitmap;
    bool m_prepared = false;
    u64 m_shrinkClusters = 0;  // the file system's clusters after a prepared shrink
    std::map<std::string, Entry> m_entries;
    std::mutex m_gateMutex;
    std::condition_variable m_gateChanged;
    bool m_gateHeld = false;
    u32 m_gateWaiting = 0;
};

}  // namespace Platform
