/*
 * Emulates an NTFS volume inside a partition of a drive image, so that live-resize requests can be
 * answered without a real file system. create builds the model, and load checks the record's
 * geometry, finds the partition in the image's table and fills a cluster bitmap from the <used>
 * ranges and the files' runs. The volume and file targets opened from the model hand every request
 * back to it, and the model serialises those requests under one mutex. Growing or reducing the
 * partition rewrites the image's table entry through sfdisk. Volume extension, shrink, bitmap
 * reads and cluster moves change only the in-memory geometry, bitmap and runs. A separate gate
 * mutex lets tests stall folder listings at a known point.
 */
#include "platform/emulated/EmulatedNtfsModel.h"

#include "platform/Errors.h"
#include "platform/PartitionTable.h"
#include "platform/PlatformLog.h"
#include "platform/Process.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Platform {

namespace {

// Raised in each constructor and lowered in each destructor, so liveModels reports how many models
// exist at the moment, across threads.
std::atomic<int> g_liveModels{0};

// A GPT keeps its backup entries and header in the last 33 sectors.
constexpr u64 kGptBackupSectors = 33;

// A ':' in the path below the root names an alternate stream of a file, as in "a/b:s".
bool isStream(const std::string& rest)
{
    return rest.find(':') != std::string::npos;
}

// Returns everything before the last '/'. A name at the root gives the empty string, which is also
// the root entry's key.
std::string parentOf(const std::string& rest)
{
    size_t slash = rest.rfind('/');
    return slash == std::string::npos ? std::string() : rest.substr(0, slash);
}

// The file's length in clusters; sparse runs count the same as allocated ones.
u64 clustersOf(const std::vector<MachineNtfsRun>& runs)
{
    u64 total = 0;
    for (const MachineNtfsRun& run : runs)
        total += run.count;
    return total;
}

// Whether the runs' clusters in bytes fit a signed 64-bit size (and so their virtual cluster
// numbers do too).
bool fitsFileSize(const std::vector<MachineNtfsRun>& runs, u32 clusterSize)
{
    // The largest cluster count whose byte size still fits an i64; with 4096-byte clusters that is
    // 2^51 - 1. Each count is compared with what remains below that bound, so the running total
    // itself never overflows.
    const u64 most = static_cast<u64>(std::numeric_limits<i64>::max()) / clusterSize;
    u64 total = 0;
    for (const MachineNtfsRun& run : runs) {
        if (run.count > most - total)
            return false;
        total += run.count;
    }
    return true;
}

// Joins neighbouring runs that continue each other on the volume (or are both sparse).
void mergeRuns(std::vector<MachineNtfsRun>& runs)
{
    // Example: {100,3},{103,2},{-1,4},{-1,1} becomes {100,5},{-1,5}. An allocated run is never
    // joined to a sparse run that follows it.
    std::vector<MachineNtfsRun> merged;
    for (const MachineNtfsRun& run : runs) {
        if (!merged.empty()) {
            MachineNtfsRun& last = merged.back();
            bool sparse = last.lcn < 0 && run.lcn < 0;
            if (sparse || (last.lcn >= 0 && run.lcn >= 0 && last.lcn + static_cast<i64>(last.count) == run.lcn)) {
                last.count += run.count;
                continue;
            }
        }
        merged.push_back(run);
    }
    runs = std::move(merged);
}

// The volume's device: it answers the resize requests of its model.
class NtfsModelVolumeTarget : public VolumeOnlyTarget {
public:
    // Holds the model by shared pointer, so the model lives at least as long as every open volume
    // handle.
    explicit NtfsModelVolumeTarget(std::shared_ptr<EmulatedNtfsModel> model)
        : VolumeOnlyTarget(model->path()), m_model(std::move(model))
    {
    }

    // The resize control codes are admitted; every other code returns ERROR_INVALID_FUNCTION.
    i32 admit(u32 code) override
    {
        switch (code) {
        case FSCTL_IS_VOLUME_DIRTY:
        case IOCTL_DISK_GET_PARTITION_INFO_EX:
        case IOCTL_DISK_GROW_PARTITION:
        case FSCTL_GET_NTFS_VOLUME_DATA:
        case FSCTL_GET_VOLUME_BITMAP:
        case FSCTL_MOVE_FILE:
        case FSCTL_EXTEND_VOLUME:
        case FSCTL_SHRINK_VOLUME:
            return 0;
        default:
            return ERROR_INVALID_FUNCTION;
        }
    }
    i32 partitionInfo(PartitionInformationEx& out) override { return m_model->partitionInfo(out); }
    i32 ntfsVolumeData(NtfsVolumeDataBuffer& out) override { return m_model->volumeData(out); }
    i32 growPartition(const DiskGrowPartition& in) override { return m_model->growPartition(in); }
    i32 extendVolume(i64 sectors) override { return m_model->extendVolume(sectors); }
    i32 shrinkVolume(const ShrinkVolumeInformation& in) override { return m_model->shrinkVolume(in); }
    i32 volumeBitmap(i64 start, VolumeBitmapHeader& header, u8* bits, u32 room, u32& written) override
    {
        return m_model->volumeBitmap(start, header, bits, room, written);
    }
    i32 moveFile(StorageTarget& file, i64 vcn, i64 lcn, u32 count) override;

private:
    std::shared_ptr<EmulatedNtfsModel> m_model;
};

// A file or folder of the model, opened.
class NtfsModelFileTarget : public VolumeOnlyTarget {
public:
    // The target's path is the model's root joined with rest. rest is also the key into the
    // model's entries. exclusive picks the open counter that closeFile lowers again.
    NtfsModelFileTarget(std::shared_ptr<EmulatedNtfsModel> model, const std::string& rest, bool exclusive)
        : VolumeOnlyTarget(model->root() + rest), m_model(std::move(model)), m_rest(rest), m_exclusive(exclusive)
    {
    }
    // Undoes the count raised by openFile, so the sharing checks see only opens that are still
    // live.
    ~NtfsModelFileTarget() override { m_model->closeFile(m_rest, m_exclusive); }

    // A file or folder answers only retrieval-pointer queries.
    i32 admit(u32 code) override { return code == FSCTL_GET_RETRIEVAL_POINTERS ? 0 : ERROR_INVALID_FUNCTION; }
    i32 retrievalPointers(i64 startVcn, i64& firstVcn, std::vector<RetrievalPointerExtent>& extents) override
    {
        return m_model->retrievalPointers(m_rest, startVcn, firstVcn, extents);
    }

    const EmulatedNtfsModel* model() const { return m_model.get(); }
    const std::string& rest() const { return m_rest; }

private:
    std::shared_ptr<EmulatedNtfsModel> m_model;
    std::string m_rest;
    bool m_exclusive;
};

i32 NtfsModelVolumeTarget::moveFile(StorageTarget& file, i64 vcn, i64 lcn, u32 count)
{
    // A move is accepted only for a file target opened from this same model. A target of another
    // model, or of another kind, returns ERROR_INVALID_PARAMETER.
    auto* opened = dynamic_cast<NtfsModelFileTarget*>(&file);
    if (!opened || opened->model() != m_model.get())
        return ERROR_INVALID_PARAMETER;
    return m_model->moveFile(opened->rest(), vcn, lcn, count);
}

}  // namespace

std::shared_ptr<EmulatedNtfsModel> EmulatedNtfsModel::create(const MachineNtfsModel& record, const MachineDrive& drive,
                                                            std::string& error)
{
    // The constructor is private, so the object is made with new and owned by a shared_ptr from
    // the start; openVolume and openFile need that ownership for shared_from_this. A model that
    // fails to load is dropped, and null is returned with error set.
    std::shared_ptr<EmulatedNtfsModel> model(new EmulatedNtfsModel(record, drive));
    if (!model->load(error))
        return nullptr;
    return model;
}

EmulatedNtfsModel::EmulatedNtfsModel(const MachineNtfsModel& record, const MachineDrive& drive)
    : m_record(record), m_image(drive.image), m_driveBytes(drive.sizeBytes), m_sectorSize(drive.blockSize)
{
    ++g_liveModels;
}

EmulatedNtfsModel::~EmulatedNtfsModel()
{
    --g_liveModels;
}

int EmulatedNtfsModel::liveModels()
{
    return g_liveModels.load();
}

bool EmulatedNtfsModel::load(std::string& error)
{
    // Only 512-byte blocks are modelled, matching the 512-byte sectors in which the table entry is
    // rewritten.
    if (m_sectorSize != 512) {
        error = "the drive of NTFS model " + path() + " needs 512-byte blocks";
        return false;
    }
    // A cluster smaller than a sector would make sectorsPerCluster zero, and the divisions by it
    // below would then divide by zero.
    if (m_record.clusterSize < m_sectorSize) {
        error = "the clusters of NTFS model " + path() + " are smaller than a sector";
        return false;
    }
    PartitionLayout layout;
    // readPartitionLayout reports the table's scheme; an empty scheme counts as no table at all.
    if (!readPartitionLayout(m_image, layout) || layout.scheme.empty()) {
        error = "the image of NTFS model " + path() + " has no partition table";
        return false;
    }
    m_table = layout.scheme;
    bool found = false;
    // The record's partition is the non-container entry with its number. Every other entry,
    // containers included, only bounds growth through m_otherStarts.
    for (const PartitionEntry& entry : layout.entries) {
        if (entry.number == m_record.volume.partition && !entry.container) {
            m_offset = entry.offset;
            m_length = entry.length;
            found = true;
        } else {
            m_otherStarts.push_back(entry.offset);
        }
    }
    if (!found) {
        error = "partition " + std::to_string(m_record.volume.partition) + " of NTFS model " + path() +
                " is not in the image's table";
        return false;
    }
    // NTFS keeps the last sector of its partition for the backup boot sector.
    m_clusters = (m_length / m_sectorSize - 1) / sectorsPerCluster();
    // Example: a 1 MiB partition has 2048 sectors. With 4096-byte clusters (8 sectors each) the
    // volume gets (2048 - 1) / 8 = 255 clusters, and the bitmap starts with all of them free.
    m_bitmap.assign(m_clusters, false);
    // A cluster belongs to one file at most: a move frees the clusters it leaves, so clusters
    // shared with another file or a <used> range would turn free while still held. <used>
    // ranges may overlap each other (nothing ever frees them).
    auto place = [&](const std::vector<MachineNtfsRun>& runs, const std::string& what, bool owned) {
        // Sparse runs (negative lcn) hold no clusters and are skipped. Every run must end within
        // the volume. Owned runs must also land on clear bits; this is checked before marking, so
        // a run that overlaps an earlier one, even of the same file, is caught.
        for (const MachineNtfsRun& run : runs) {
            if (run.lcn < 0)
                continue;
            if (static_cast<u64>(run.lcn) + run.count > m_clusters) {
                error = what + " of NTFS model " + path() + " lies beyond its " + std::to_string(m_clusters) +
                        " clusters";
                return false;
            }
            if (owned && anyInUse(static_cast<u64>(run.lcn), run.count)) {
                error = what + " of NTFS model " + path() + " lies on clusters already in use from " +
                        std::to_string(run.lcn);
                return false;
            }
            mark(static_cast<u64>(run.lcn), run.count, true);
        }
        return true;
    };
    // The <used> ranges go in first and unowned, so the files placed after them are checked
    // against those ranges as well as against each other.
    if (!place(m_record.used, "a <used> range", false))
        return false;
    // The empty key is the root folder, which exists even when there are no files.
    m_entries[std::string()].folder = true;
    // Each file is size-checked, placed and then recorded. Its runs and its held-open and
    // move-refusal flags come from the record, and its open counters start at zero.
    for (const MachineNtfsFile& f : m_record.files) {
        // Virtual cluster numbers and sizes in bytes are signed 64-bit numbers.
        if (!fitsFileSize(f.runs, m_record.clusterSize)) {
            error = f.path + " of NTFS model " + path() + " is larger than a file may be";
            return false;
        }
        if (!place(f.runs, f.path, true))
            return false;
        Entry& entry = m_entries[f.path];
        entry.folder = f.folder;
        entry.runs = f.runs;
        entry.heldOpen = f.heldOpen;
        entry.refusesMove = f.refusesMove;
        // Every parent is a folder.
        for (std::string parent = parentOf(isStream(f.path) ? f.path.substr(0, f.path.find(':')) : f.path);
             !parent.empty(); parent = parentOf(parent))
            m_entries[parent].folder = true;
        // A stream's base file gets an entry of its own, so opening the base path finds it. That
        // entry is a plain file unless it is made a folder elsewhere.
        if (isStream(f.path))
            m_entries[f.path.substr(0, f.path.find(':'))];
    }
    return true;
}

bool EmulatedNtfsModel::below(const std::string& path, std::string& rest) const
{
    // Backslashes become '/' first, so Windows-style paths compare with the root. The root itself
    // matches with or without its final character. Any other path must start with the whole root.
    // Trailing '/'s are dropped from rest, so "a/" and "a" map to the same entry.
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    const std::string& r = root();
    const std::string bare = r.substr(0, r.size() - 1);
    if (p == bare || p == r) {
        rest.clear();
        return true;
    }
    if (p.compare(0, r.size(), r) != 0)
        return false;
    rest = p.substr(r.size());
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    return true;
}

std::unique_ptr<StorageTarget> EmulatedNtfsModel::openVolume()
{
    return std::make_unique<NtfsModelVolumeTarget>(shared_from_this());
}

std::unique_ptr<StorageTarget> EmulatedNtfsModel::openFile(const std::string& rest, u32 access, u32 shareMode,
                                                          i32& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(rest);
    if (it == m_entries.end()) {
        // A missing entry whose parent exists gives ERROR_FILE_NOT_FOUND; otherwise the result is
        // ERROR_PATH_NOT_FOUND. For a top-level name the parent is the root, which load always
        // creates.
        error = m_entries.count(parentOf(rest)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    Entry& entry = it->second;
    // Held open elsewhere without sharing: only an open that asks for no access at all gets
    // through. An open without sharing needs the file to itself.
    bool othersHold = entry.heldOpen || entry.exclusiveOpens > 0;
    // Example: on a file marked heldOpen, an open with access 0 and any nonzero shareMode
    // succeeds, while any open with shareMode 0 is refused. On a file with one shared open, a
    // second shared open succeeds and an exclusive one is refused.
    if ((othersHold && access != 0) || (shareMode == 0 && (entry.sharedOpens > 0 || othersHold))) {
        error = ERROR_SHARING_VIOLATION;
        return nullptr;
    }
    bool exclusive = shareMode == 0;
    (exclusive ? entry.exclusiveOpens : entry.sharedOpens)++;
    return std::make_unique<NtfsModelFileTarget>(shared_from_this(), rest, exclusive);
}

void EmulatedNtfsModel::closeFile(const std::string& file, bool exclusive)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(file);
    // Lowers whichever counter matches the mode the target was opened with.
    if (it != m_entries.end())
        (exclusive ? it->second.exclusiveOpens : it->second.sharedOpens)--;
}

void EmulatedNtfsModel::holdListings()
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    // Listings that start after this call wait in listFolder until releaseListings is called or
    // kGateBound passes.
    m_gateHeld = true;
}

bool EmulatedNtfsModel::waitForHeldListing(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(m_gateMutex);
    // Waits until some listFolder call has counted itself in m_gateWaiting. Returns false when
    // none did so within bound.
    return m_gateChanged.wait_for(lock, bound, [this] { return m_gateWaiting > 0; });
}

void EmulatedNtfsModel::releaseListings()
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_gateHeld = false;
    // Wakes every listing waiting at the gate; each then goes on to read the entries under
    // m_mutex.
    m_gateChanged.notify_all();
}

i32 EmulatedNtfsModel::listFolder(const std::string& rest, std::vector<FindData>& entries)
{
    {
        // The gate is passed before m_mutex is taken, so a stalled listing blocks no other
        // request. The waiting count is raised and announced first, so that waitForHeldListing
        // sees it. The wait ends on release or after kGateBound, and the listing goes ahead either
        // way.
        std::unique_lock<std::mutex> gate(m_gateMutex);
        if (m_gateHeld) {
            ++m_gateWaiting;
            m_gateChanged.notify_all();
            m_gateChanged.wait_for(gate, kGateBound, [this] { return !m_gateHeld; });
            --m_gateWaiting;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(rest);
    if (it == m_entries.end() || !it->second.folder)
        return ERROR_PATH_NOT_FOUND;
    entries.clear();
    FindData dot;
    dot.name = ".";
    dot.attributes.isDirectory = true;
    entries.push_back(dot);
    dot.name = "..";
    entries.push_back(dot);
    const std::string prefix = rest.empty() ? std::string() : rest + "/";
    // m_entries is an ordered map, so the children after "." and ".." come out sorted by name.
    for (const auto& [name, entry] : m_entries) {
        if (name.empty() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string child = name.substr(prefix.size());
        // Direct children only; streams and the root's metadata files are not listed.
        if (child.find('/') != std::string::npos || isStream(child) || (rest.empty() && child[0] == '$'))
            continue;
        FindData data;
        data.name = child;
        data.attributes.isDirectory = entry.folder;
        // A file's size is its cluster count times the cluster size, so a file with no runs lists
        // as 0 bytes.
        data.attributes.size = entry.folder ? 0 : clustersOf(entry.runs) * m_record.clusterSize;
        entries.push_back(data);
    }
    return 0;
}

i32 EmulatedNtfsModel::fault(const char* request) const
{
    // Returns the error of the first fault the record names for this request. A result of 0 lets
    // the request go ahead, which also happens when the configured error is 0.
    for (const MachineNtfsFault& f : m_record.faults)
        if (f.request == request)
            return f.error;
    return 0;
}

void EmulatedNtfsModel::mark(u64 lcn, u64 count, bool used)
{
    // Clusters past the bitmap's end are ignored.
    for (u64 i = 0; i < count && lcn + i < m_bitmap.size(); ++i)
        m_bitmap[lcn + i] = used;
}

bool EmulatedNtfsModel::anyInUse(u64 lcn, u64 count) const
{
    // Clusters past the end count as in use, so a range that runs off the volume is never reported
    // free.
    for (u64 i = 0; i < count; ++i)
        if (lcn + i >= m_bitmap.size() || m_bitmap[lcn + i])
            return true;
    return false;
}

i32 EmulatedNtfsModel::partitionInfo(PartitionInformationEx& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each request checks its configured fault first, so an injected error returns before any
    // output is touched.
    if (i32 error = fault("partition-info"))
        return error;
    std::memset(&out, 0, sizeof(out));
    // Any scheme other than "gpt" is reported as MBR.
    out.partitionStyle = m_table == "gpt" ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR;
    out.startingOffset = static_cast<i64>(m_offset);
    out.partitionLength = static_cast<i64>(m_length);
    out.partitionNumber = m_record.volume.partition;
    return 0;
}

i32 EmulatedNtfsModel::volumeData(NtfsVolumeDataBuffer& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (i32 error = fault("volume-data"))
        return error;
    std::memset(&out, 0, sizeof(out));
    // The sector count is the file system's, in whole clusters only, so it can be less than the
    // partition's length. The free count is the number of clear bits.
    out.numberSectors = static_cast<i64>(m_clusters * sectorsPerCluster());
    out.totalClusters = static_cast<i64>(m_clusters);
    out.freeClusters = static_cast<i64>(std::count(m_bitmap.begin(), m_bitmap.end(), false));
    out.bytesPerSector = m_sectorSize;
    out.bytesPerCluster = m_record.clusterSize;
    out.bytesPerFileRecordSegment = 1024;
    // File records are 1024 bytes. With clusters of at least 1024 bytes the clusters-per-record
    // field is 0; 512-byte clusters give 2.
    out.clustersPerFileRecordSegment = m_record.clusterSize >= 1024 ? 0 : 1024 / m_record.clusterSize;
    return 0;
}

u64 EmulatedNtfsModel::partitionLimit() const
{
    // Example: a GPT drive of 1,048,576 bytes leaves 1,048,576 - 33 * 512 = 1,031,680 bytes. If
    // another entry starts after this partition and before that point, its start becomes the limit
    // instead. Entries that start before this partition are ignored.
    u64 limit = m_table == "gpt" ? m_driveBytes - kGptBackupSectors * m_sectorSize : m_driveBytes;
    for (u64 start : m_otherStarts)
        if (start > m_offset && start < limit)
            limit = start;
    return limit;
}

i32 EmulatedNtfsModel::rewriteEntry(u64 newLength)
{
    // sfdisk keeps the entry's start and type and writes the new size (in the image's 512-byte
    // sectors); for a GPT it also rewrites the backup table and both checksums.
    Process sfdisk;
    std::vector<std::string> arguments = {"-q", "--no-reread", "--no-tell-kernel", "-N",
                                          std::to_string(m_record.volume.partition), m_image};
    // If the process cannot start, the platform's last error is returned and the model's length is
    // left unchanged.
    if (!sfdisk.start("sfdisk", arguments, std::string(), 0))
        return lastError();
    // The script leaves the start field empty and gives the new size in sectors. For example, a
    // new length of 2,097,152 bytes sends ",4096".
    std::string script = "," + std::to_string(newLength / m_sectorSize) + "\n";
    sfdisk.writeInput(script.data(), static_cast<u32>(script.size()));
    sfdisk.closeInput();
    sfdisk.waitForEnd();
    // Only a zero exit code counts as success. On failure ERROR_IO_DEVICE is returned and m_length
    // keeps its old value, so the model does not report a size the image lacks.
    if (sfdisk.exitCode() != 0) {
        LOG_WARNING << "sfdisk could not resize partition " << m_record.volume.partition << " of " << m_image
                             << ": exit code " << sfdisk.exitCode();
        return ERROR_IO_DEVICE;
    }
    m_length = newLength;
    return 0;
}

i32 EmulatedNtfsModel::growPartition(const DiskGrowPartition& in)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the model's own partition can be resized.
    if (in.partitionNumber != m_record.volume.partition)
        return ERROR_INVALID_PARAMETER;
    // The fault looked up depends on direction: a negative amount is a reduction of the partition.
    if (i32 error = fault(in.bytesToGrow < 0 ? "shrink-partition" : "grow-partition"))
        return error;
    // Amounts must be whole sectors. This is checked after the fault lookup, so a configured fault
    // takes precedence over a bad amount.
    if (in.bytesToGrow % m_sectorSize != 0)
        return ERROR_INVALID_PARAMETER;
    if (in.bytesToGrow >= 0) {
        const u64 limit = partitionLimit(), end = m_offset + m_length;
        // The room is the space between the partition's end and partitionLimit, or 0 when the end
        // is already past that limit. A growth of 0 still rewrites the entry.
        if (static_cast<u64>(in.bytesToGrow) > (limit > end ? limit - end : 0))
            return ERROR_DISK_FULL;
        return rewriteEntry(m_length + static_cast<u64>(in.bytesToGrow));
    }
    // The file system must still fit, its backup boot sector included. The amount is negated
    // unsigned: INT64_MIN has no signed opposite.
    const u64 less = 0 - static_cast<u64>(in.bytesToGrow);
    // Example: 255 clusters of 4096 bytes need 1,044,480 + 512 = 1,044,992 bytes, so a
    // 1,048,576-byte partition can lose at most 3,584 bytes. A reduction equal to or larger than
    // the whole length is refused as well.
    const u64 needed = m_clusters * m_record.clusterSize + m_sectorSize;
    if (less >= m_length || m_length - less < needed)
        return ERROR_INVALID_PARAMETER;
    return rewriteEntry(m_length - less);
}

i32 EmulatedNtfsModel::extendVolume(i64 sectors)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (i32 error = fault("extend-volume"))
        return error;
    // The file system may only grow, and at most to the partition's sectors less the last one,
    // which holds the backup boot sector. The new cluster count is rounded down, so a size just a
    // few sectors above the current one can leave the count unchanged. New clusters start free.
    const u64 have = m_clusters * sectorsPerCluster();
    if (sectors <= 0 || static_cast<u64>(sectors) <= have || static_cast<u64>(sectors) > m_length / m_sectorSize - 1)
        return ERROR_INVALID_PARAMETER;
    m_clusters = static_cast<u64>(sectors) / sectorsPerCluster();
    m_bitmap.resize(m_clusters, false);
    return 0;
}

i32 EmulatedNtfsModel::shrinkVolume(const ShrinkVolumeInformation& in)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (in.shrinkRequestType) {
    // Prepare only records the target size, rounded down to whole clusters, and sets m_prepared;
    // nothing is freed yet. While a shrink is prepared, moveFile refuses any move that would end
    // past m_shrinkClusters.
    case ShrinkPrepare: {
        if (i32 error = fault("shrink-prepare"))
            return error;
        const u64 have = m_clusters * sectorsPerCluster();
        // The new size must be positive and smaller than the current one.
        if (in.newNumberOfSectors <= 0 || static_cast<u64>(in.newNumberOfSectors) >= have)
            return ERROR_INVALID_PARAMETER;
        m_prepared = true;
        m_shrinkClusters = static_cast<u64>(in.newNumberOfSectors) / sectorsPerCluster();
        return 0;
    }
    case ShrinkCommit:
        // Commit needs an earlier prepare. If any cluster from m_shrinkClusters up to the current
        // end is in use, it returns ERROR_ACCESS_DENIED and keeps the prepare, so the caller can
        // move files and commit again.
        if (i32 error = fault("shrink-commit"))
            return error;
        if (!m_prepared)
            return ERROR_INVALID_PARAMETER;
        // Clusters still in use in the region given up refuse the commit.
        if (anyInUse(m_shrinkClusters, m_clusters - m_shrinkClusters))
            return ERROR_ACCESS_DENIED;
        m_clusters = m_shrinkClusters;
        m_bitmap.resize(m_clusters);
        m_prepared = false;
        return 0;
    // Abort drops the prepare without changing the volume. It succeeds even when nothing was
    // prepared.
    case ShrinkAbort:
        if (i32 error = fault("shrink-abort"))
            return error;
        m_prepared = false;
        return 0;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

i32 EmulatedNtfsModel::volumeBitmap(i64 startLcn, VolumeBitmapHeader& header, u8* bits, u32 room, u32& written)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    written = 0;
    if (i32 error = fault("bitmap"))
        return error;
    // The start cluster must lie inside the volume.
    if (startLcn < 0 || static_cast<u64>(startLcn) >= m_clusters)
        return ERROR_INVALID_PARAMETER;
    // The window starts on a byte of the bitmap; the bits past the volume's end read as clear.
    const u64 first = static_cast<u64>(startLcn) & ~7ull;
    header.startingLcn = static_cast<i64>(first);
    header.bitmapSize = static_cast<i64>(m_clusters - first);
    // Example: 20 clusters and startLcn 13 give first 8, bitmapSize 12 and (12 + 7) / 8 = 2 bytes.
    // With room 1, only the byte for clusters 8..15 is written, and ERROR_MORE_DATA tells the
    // caller to ask again.
    const u64 bytes = (m_clusters - first + 7) / 8;
    const u32 count = static_cast<u32>(std::min<u64>(bytes, room));
    for (u32 n = 0; n < count; ++n) {
        u8 byte = 0;
        for (u32 bit = 0; bit < 8; ++bit) {
            const u64 lcn = first + 8ull * n + bit;
            // Bit n of byte k is cluster first + 8 * k + n, lowest bit first.
            if (lcn < m_clusters && m_bitmap[lcn])
                byte |= static_cast<u8>(1u << bit);
        }
        bits[n] = byte;
    }
    written = count;
    return count < bytes ? ERROR_MORE_DATA : 0;
}

i32 EmulatedNtfsModel::retrievalPointers(const std::string& file, i64 startVcn, i64& firstVcn,
                                         std::vector<RetrievalPointerExtent>& extents)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(file);
    if (it == m_entries.end())
        return ERROR_FILE_NOT_FOUND;
    extents.clear();
    // A file's clusters fit a signed 64-bit count (load refuses larger ones), so the sums stay
    // in range; they are made unsigned all the same.
    u64 vcn = 0;
    bool started = false;
    // Each extent holds the VCN where it ends and its LCN, which is -1 when sparse. Example: runs
    // {100,4},{-1,2},{200,3} with startVcn 5 give firstVcn 4 and extents {6,-1},{9,200}. A
    // negative startVcn starts at the first run. When nothing starts, firstVcn is left unwritten.
    for (const MachineNtfsRun& run : it->second.runs) {
        const u64 next = vcn + run.count;
        if (!started && (startVcn < 0 || static_cast<u64>(startVcn) < next)) {
            started = true;
            firstVcn = static_cast<i64>(vcn);
        }
        if (started)
            extents.push_back({static_cast<i64>(next), run.lcn});
        vcn = next;
    }
    // Resident data, or a start past the file's clusters.
    return started ? 0 : ERROR_HANDLE_EOF;
}

i32 EmulatedNtfsModel::moveFile(const std::string& file, i64 vcn, i64 lcn, u32 count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(file);
    if (it == m_entries.end())
        return ERROR_INVALID_PARAMETER;
    Entry& entry = it->second;
    // The request is counted before any check, so refused moves show up in moveRequests too.
    ++entry.moveRequests;
    if (entry.refusesMove)
        return ERROR_ACCESS_DENIED;
    const u64 total = clustersOf(entry.runs);
    // The source range must hold at least one cluster and lie within the file's clusters.
    if (count == 0 || vcn < 0 || lcn < 0 || static_cast<u64>(vcn) + count > total)
        return ERROR_INVALID_PARAMETER;
    const u64 limit = m_prepared ? m_shrinkClusters : m_clusters;
    // The target must be free and inside the volume, or inside the size a prepared shrink keeps.
    // The file's own clusters count as in use, so a target that overlaps the range being moved is
    // refused as well.
    if (static_cast<u64>(lcn) + count > limit || anyInUse(static_cast<u64>(lcn), count))
        return ERROR_ACCESS_DENIED;
    // The runs split at the moved range; the range becomes one run at its new place.
    std::vector<MachineNtfsRun> before, after, moved;
    u64 at = 0;
    const u64 from = static_cast<u64>(vcn), to = from + count;
    for (const MachineNtfsRun& run : entry.runs) {
        const u64 runEnd = at + run.count;
        // piece turns the VCN span [a, b) of the current run into a run at the matching LCN,
        // keeping sparse runs sparse.
        auto piece = [&](u64 a, u64 b) {
            return MachineNtfsRun{run.lcn < 0 ? -1 : run.lcn + static_cast<i64>(a - at), b - a};
        };
        if (at < from)
            before.push_back(piece(at, std::min(runEnd, from)));
        if (runEnd > from && at < to)
            moved.push_back(piece(std::max(at, from), std::min(runEnd, to)));
        if (runEnd > to)
            after.push_back(piece(std::max(at, to), runEnd));
        at = runEnd;
    }
    // Sparse pieces are rejected before any bit changes, so a refused move leaves the bitmap and
    // the runs untouched.
    for (const MachineNtfsRun& run : moved)
        if (run.lcn < 0)
            return ERROR_INVALID_PARAMETER;  // a sparse run has no clusters to move
    // Example: runs {100,10} with vcn 3, count 4 and lcn 500 give before {100,3}, moved {103,4}
    // and after {107,3}. Clusters 103..106 are freed, 500..503 are marked, and the runs become
    // {100,3},{500,4},{107,3}.
    for (const MachineNtfsRun& run : moved)
        mark(static_cast<u64>(run.lcn), run.count, false);
    mark(static_cast<u64>(lcn), count, true);
    before.push_back({lcn, count});
    before.insert(before.end(), after.begin(), after.end());
    // The moved range may continue a neighbour on the volume. For example, runs {100,3},{300,2}
    // with vcn 3 and count 2 moved to lcn 103 become the single run {100,5}.
    mergeRuns(before);
    entry.runs = std::move(before);
    return 0;
}

// Like every request, these reads take m_mutex, so a test sees values from before or after a
// concurrent request, never from the middle of one.
u64 EmulatedNtfsModel::totalClusters() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clusters;
}

u64 EmulatedNtfsModel::partitionLength() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_length;
}

bool EmulatedNtfsModel::clusterInUse(u64 lcn) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return lcn < m_bitmap.size() && m_bitmap[lcn];
}

bool EmulatedNtfsModel::shrinkPrepared() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_prepared;
}

std::vector<MachineNtfsRun> EmulatedNtfsModel::runs(const std::string& file) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(file);
    // Returns a copy of the runs. An unknown path gives an empty list, and so does a file with no
    // runs.
    return it == m_entries.end() ? std::vector<MachineNtfsRun>() : it->second.runs;
}

u32 EmulatedNtfsModel::moveRequests(const std::string& file) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(file);
    return it == m_entries.end() ? 0 : it->second.moveRequests;
}

}  // namespace Platform
