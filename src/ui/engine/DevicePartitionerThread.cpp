/*
 * Resizes one mounted NTFS volume and its partition in place, on a worker thread. run calls
 * measure to open the volume and record its cluster figures, then calls grow or shrink. grow
 * extends the partition and then the file system, and gives the partition back if the extension
 * fails. shrink prepares the file system, collects through scan and check every file with clusters
 * at or past the boundary, moves them below it with moveFile and findFreeRanges, then commits and
 * reduces the partition. m_working is copied into the shared status by publish after each step,
 * and m_buffer, m_extents and m_freeRanges are scratch space that each call overwrites.
 */
#include "ui/engine/DevicePartitionerThread.h"

#include "devices/DeviceModel.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"
#include "platform/Privileges.h"
#include "platform/VolumeResizeRequests.h"
#include "runtime/DirectoryIterator.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <algorithm>
#include <cstring>

namespace TrovikApp {

namespace {

// The bitmap is read in windows of 8192 clusters.
constexpr u32 kBitmapWindowBytes = 1024;
constexpr u64 kBitmapWindowClusters = 8ull * kBitmapWindowBytes;
// Retrieval pointers start with room for 33 extents.
constexpr u32 kFirstExtentRoom = 32;
// A file whose moves are refused is tried this often before the shrink gives up.
constexpr int kMoveAttempts = 5;
// The gauge stays below this until the run has ended.
constexpr i32 kPercentBeforeEnd = 95;
// Access asked for the per-file handle that moves are issued against; check opens files with no
// access rights at all, only to read their maps.
constexpr u32 FILE_READ_ATTRIBUTES = 0x80;
// The start cluster that marks a sparse run among a file's extents.
constexpr u64 kSparse = ~0ull;
// Every open lets others read, write and delete, because the volume and its files stay in use
// while the resize runs.
constexpr u32 kShareAll = Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE | Platform::FILE_SHARE_DELETE;

}  // namespace

// The list is built once on first call and then shared; scan checks the entries in this order,
// ahead of the folder walk, each joined to the mount root.
const std::vector<std::string>& DevicePartitionerThread::metadataStreams()
{
    // Written with the platform's separator between folders.
    static const std::vector<std::string> streams = {
        "$MFT::$DATA", "$MFT::$ATTRIBUTE_LIST", "$MFT::$BITMAP", "$MftMirr::$DATA", "$MftMirr::$ATTRIBUTE_LIST",
        "$MftMirr::$BITMAP", "$Bitmap", "$AttrDef::$DATA", "$AttrDef::$ATTRIBUTE_LIST", "$Secure:$SDS:$DATA",
        "$Secure::$ATTRIBUTE_LIST", "$Secure:$SDH:$INDEX_ALLOCATION", "$Secure:$SDH:$BITMAP",
        "$Secure:$SII:$INDEX_ALLOCATION", "$Secure:$SII:$BITMAP", "$UpCase::$DATA", "$UpCase::$ATTRIBUTE_LIST",
        "$Extend:$I30:$INDEX_ALLOCATION", "$Extend::$ATTRIBUTE_LIST", "$Extend:$I30:$BITMAP",
        "$Extend/$UsnJrnl:$J:$DATA", "$Extend/$UsnJrnl::$ATTRIBUTE_LIST", "$Extend/$UsnJrnl:$Max:$DATA",
        "$Extend/$Quota:$Q:$INDEX_ALLOCATION", "$Extend/$Quota::$ATTRIBUTE_LIST", "$Extend/$Quota:$Q:$BITMAP",
        "$Extend/$Quota:$O:$INDEX_ALLOCATION", "$Extend/$Quota:$O:$BITMAP", "$Extend/$ObjId:$O:$INDEX_ALLOCATION",
        "$Extend/$ObjId::$ATTRIBUTE_LIST", "$Extend/$ObjId:$O:$BITMAP", "$Extend/$Reparse:$R:$INDEX_ALLOCATION",
        "$Extend/$Reparse::$ATTRIBUTE_LIST", "$Extend/$Reparse:$R:$BITMAP",
        "$Extend/$RmMetadata:$I30:$INDEX_ALLOCATION", "$Extend/$RmMetadata:$I30:$BITMAP",
        "$Extend/$RmMetadata::$ATTRIBUTE_LIST", "$Extend/$RmMetadata/$Repair::$DATA",
        "$Extend/$RmMetadata/$Repair::$ATTRIBUTE_LIST", "$Extend/$RmMetadata/$Repair:$Config:$DATA",
        "$Extend/$RmMetadata/$Txf:$I30:$INDEX_ALLOCATION", "$Extend/$RmMetadata/$Txf::$ATTRIBUTE_LIST",
        "$Extend/$RmMetadata/$Txf:$I30:$BITMAP", "$Extend/$RmMetadata/$Txf:$TXF_DATA:$LOGGED_UTILITY_STREAM",
        "$Extend/$RmMetadata/$TxfLog:$I30:$INDEX_ALLOCATION", "$Extend/$RmMetadata/$TxfLog::$ATTRIBUTE_LIST",
        "$Extend/$RmMetadata/$TxfLog:$I30:$BITMAP", "$Extend/$RmMetadata/$TxfLog/$Tops::$DATA",
        "$Extend/$RmMetadata/$TxfLog/$Tops::$ATTRIBUTE_LIST", "$Extend/$RmMetadata/$TxfLog/$Tops:$T:$DATA",
        "$Extend/$RmMetadata/$TxfLog/$TxfLog.blf::$DATA", "$Extend/$RmMetadata/$TxfLog/$TxfLog.blf::$ATTRIBUTE_LIST",
    };
    return streams;
}

// A null volume or a null identifier leaves m_identifier empty, so log lines and error texts can
// still be built.
DevicePartitionerThread::DevicePartitionerThread(Devices::LogicalDevice* volume, u64 targetBytes)
    : m_volume(volume), m_identifier(volume && volume->getIdentifier() ? volume->getIdentifier() : ""),
      m_targetBytes(targetBytes)
{
    setName("DevicePartitioner");
}

DevicePartitionerThread::~DevicePartitionerThread()
{
    cancelAndJoin();
}

void DevicePartitionerThread::getStatus(PartitionerProgress& out)
{
    out = progress();
}

void DevicePartitionerThread::failToStart()
{
    LOG_WARNING << "Could not start the partitioner of " << m_identifier;
    // Marks the run finished with resInternalError and publishes it, so readers of the status see
    // an ended run although run was never reached.
    m_working.state = psFinished;
    m_working.result = resInternalError;
    publish();
}

void DevicePartitionerThread::publish()
{
    update([this](Status& s) {
        // Copies the whole working progress into the shared status; the result is also stored on
        // its own.
        s.progress = m_working;
        s.result = m_working.result;
        // The cause goes with the result it explains.
        s.cause = m_working.result != resOK && m_cause.result == m_working.result ? m_cause : Utils::ErrorInfo{};
    });
}

Result DevicePartitionerThread::failure(const char* what, i32 error, Result as)
{
    LOG_WARNING << what << m_identifier << ": " << error;
    // The cause keeps the OS error, with what followed by the identifier as its text; e.g.
    // failure("Grow Partition ", e) reads "Grow Partition " then the identifier.
    m_cause = Utils::ErrorInfo::fromOSError(error, std::string(what) + m_identifier);
    // A given as replaces the result mapped from the OS error, as shrink does to report resBusy.
    if (as != resOK)
        m_cause.result = as;
    return m_cause.result;
}

i32 DevicePartitionerThread::readGeometry(Platform::Device* handle, Platform::PartitionInformationEx& partition,
                                          Platform::NtfsVolumeDataBuffer& data, const char*& what)
{
    u32 returned = 0;
    // what names the request being tried, so the caller can build its failure text; the NTFS query
    // runs only if the partition query succeeded.
    what = "Get Partition Info ";
    if (i32 error = Platform::deviceRequest(handle, Platform::IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &partition,
                                            sizeof(partition), &returned))
        return error;
    what = "Get Volume Data ";
    return Platform::deviceRequest(handle, Platform::FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof(data),
                                   &returned);
}

i32 DevicePartitionerThread::liveResizeRefusal(Devices::LogicalDevice* volume)
{
    const char* path = volume ? volume->getUniquePath() : nullptr;
    i32 error = 0;
    // Opens read-only and reuses readGeometry, throwing its answers away; a failed open that
    // reports no error code still returns a nonzero refusal.
    std::unique_ptr<Platform::Device> handle =
        Platform::openDevice(path ? path : "", Platform::GENERIC_READ_ACCESS, kShareAll, error);
    if (!handle)
        return error ? error : Platform::ERROR_INVALID_FUNCTION;
    Platform::PartitionInformationEx partition = {};
    Platform::NtfsVolumeDataBuffer data = {};
    const char* what = "";
    return readGeometry(handle.get(), partition, data, what);
}

i32 DevicePartitionerThread::control(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32& returned)
{
    return Platform::deviceRequest(m_handle.get(), code, in, inSize, out, outSize, &returned);
}

int DevicePartitionerThread::run()
{
    // measure must run first: it opens m_handle and sets the cluster figures that grow and shrink
    // rely on.
    m_working.percent = 0;
    // Reading every file with its clusters needs the backup privilege; without it the run goes
    // on and the opens tell.
    Platform::Privilege backup;
    // A privilege that cannot be enabled is only logged; files that then fail to open are skipped
    // by check.
    if (i32 error = Platform::lookupPrivilegeValue("SeBackupPrivilege", backup))
        LOG_WARNING << "LookupPrivilegeValue: " << error;
    else if (i32 error = Platform::enablePrivileges({backup}))
        LOG_WARNING << "AdjustTokenPrivileges: " << error;

    Result result = measure();
    // A failed measure ends the run without the gauge reaching 100.
    if (result != resOK) {
        m_working.state = psFinished;
        m_working.result = result;
        publish();
    } else {
        // A target equal to the current cluster count changes nothing and ends as resOK at 100 %.
        if (m_targetClusters > m_clusters)
            result = grow();
        else if (m_targetClusters < m_clusters)
            result = shrink();
        m_working.percent = 100;
        m_working.state = psFinished;
        m_working.result = result;
        publish();
    }
    // The volume handle is closed as soon as the run ends, not when the object is destroyed.
    m_handle.reset();
    return 0;
}

Result DevicePartitionerThread::measure()
{
    m_working.state = psInitializing;
    publish();
    const char* path = m_volume ? m_volume->getUniquePath() : nullptr;
    i32 error = 0;
    // The handle stays in m_handle for every later request, opened read-write because the requests
    // sent through control change the volume.
    m_handle = Platform::openDevice(path ? path : "", Platform::GENERIC_READ_WRITE_ACCESS, kShareAll, error);
    if (!m_handle)
        return failure("Could not open ", error);
    Platform::PartitionInformationEx partition = {};
    Platform::NtfsVolumeDataBuffer data = {};
    const char* what = "";
    if ((error = readGeometry(m_handle.get(), partition, data, what)))
        return failure(what, error);
    // A zero cluster or sector size would divide by zero below.
    if (data.bytesPerCluster == 0 || data.bytesPerSector == 0 || data.totalClusters <= 0) {
        LOG_WARNING << "Get Volume Data " << m_identifier << ": no geometry";
        return resCorruptedFileSystem;
    }
    m_clusters = static_cast<u64>(data.totalClusters);
    m_bytesPerCluster = data.bytesPerCluster;
    m_bytesPerSector = data.bytesPerSector;
    // E.g. 10,000,000 target bytes at 4096 bytes per cluster give 2441 clusters, since the
    // remainder is dropped; with 512-byte sectors that is 8 × 2441 = 19,528 sectors and a boundary
    // of 2440.
    m_targetClusters = m_targetBytes / m_bytesPerCluster;
    m_targetSectors = static_cast<u64>(m_bytesPerCluster / m_bytesPerSector) * m_targetClusters;
    // Clusters numbered at or past m_boundary count as in the way; a target of 0 clusters gives a
    // boundary of 0.
    m_boundary = m_targetClusters ? m_targetClusters - 1 : 0;
    m_partitionNumber = partition.partitionNumber;
    m_working.percent = 5;
    publish();
    return resOK;
}

Result DevicePartitionerThread::grow()
{
    m_working.state = psResizingPartition;
    publish();
    // The unsigned difference is positive because run calls grow only when T > C; e.g. 1000 extra
    // clusters at 4096 bytes ask for 4,096,000 bytes.
    const i64 bytes = static_cast<i64>((m_targetClusters - m_clusters) * m_bytesPerCluster);
    Platform::DiskGrowPartition growth = {m_partitionNumber, 0, bytes};
    u32 returned = 0;
    if (i32 error = control(Platform::IOCTL_DISK_GROW_PARTITION, &growth, sizeof(growth), nullptr, 0, returned))
        return failure("Grow Partition ", error);
    m_working.percent = 50;
    m_working.state = psResizingFileSystem;
    publish();
    // The file system is extended to S sectors, the new total, not by a difference.
    i64 sectors = static_cast<i64>(m_targetSectors);
    const i32 error = control(Platform::FSCTL_EXTEND_VOLUME, &sectors, sizeof(sectors), nullptr, 0, returned);
    if (error == 0) {
        publish();
        return resOK;
    }
    const Result extension = failure("Extend Volume ", error);
    // The partition gives back what it was grown by.
    growth.bytesToGrow = -bytes;
    // A failed give-back is only logged; the extension's failure is still what is returned.
    if (i32 giveBack = control(Platform::IOCTL_DISK_GROW_PARTITION, &growth, sizeof(growth), nullptr, 0, returned))
        LOG_WARNING << "Grow Partition (give back) " << m_identifier << ": " << giveBack;
    return extension;
}

void DevicePartitionerThread::abortShrink()
{
    // Used after a prepare whenever the shrink does not complete; a failed abort is only logged.
    Platform::ShrinkVolumeInformation abort = {Platform::ShrinkAbort, 0, 0, 0};
    u32 returned = 0;
    if (i32 error = control(Platform::FSCTL_SHRINK_VOLUME, &abort, sizeof(abort), nullptr, 0, returned))
        LOG_WARNING << "Shrink Volume Abort " << m_identifier << ": " << error;
    else
        LOG_DEBUG << "Aborted Shrink Volume";
}

Result DevicePartitionerThread::shrink()
{
    m_working.state = psResizingFileSystem;
    publish();
    // The prepare names the new size in sectors and has to come before the moves and the commit.
    Platform::ShrinkVolumeInformation prepare = {Platform::ShrinkPrepare, 0, 0, static_cast<i64>(m_targetSectors)};
    u32 returned = 0;
    if (i32 error = control(Platform::FSCTL_SHRINK_VOLUME, &prepare, sizeof(prepare), nullptr, 0, returned))
        return failure("Shrink Volume Prepare ", error);
    m_working.state = psMovingFiles;
    publish();
    // scan fills m_moveList and bytesToMove; a cancel returns resCancelled, which skips the moves
    // and leads to the abort below.
    Result result = scan();
    if (result == resOK) {
        m_working.state = psMovingFiles;
        publish();
        // Clearing the ranges makes the first moveFile read the bitmap afresh.
        m_freeRanges.clear();
        while (!m_moveList.empty() && result == resOK) {
            const std::string path = m_moveList.front();
            result = moveFile(path);
            // One first try and up to four retries, for resAccessDenied only; any other failure
            // stops the loop with that file still at the front.
            for (int attempt = 1; result == resAccessDenied && attempt < kMoveAttempts; ++attempt) {
                // Someone took the free clusters, or the file is busy: read the free ranges
                // again and try once more.
                m_freeRanges.clear();
                result = moveFile(path);
            }
            // Only a file moved completely is dropped, so the front of the list is the file being
            // retried.
            if (result == resOK)
                m_moveList.pop_front();
        }
    }
    // Set before the outcome is known, so failed and committed runs alike show 95 until run marks
    // the end.
    m_working.percent = kPercentBeforeEnd;
    m_working.state = psResizingFileSystem;
    publish();
    if (result != resOK) {
        abortShrink();
        return result;
    }
    Platform::ShrinkVolumeInformation commit = {Platform::ShrinkCommit, 0, 0, 0};
    if (i32 error = control(Platform::FSCTL_SHRINK_VOLUME, &commit, sizeof(commit), nullptr, 0, returned)) {
        // Clusters in the region are still in use.
        const Result failed =
            failure("Shrink Volume Commit ", error, error == Platform::ERROR_ACCESS_DENIED ? resBusy : resOK);
        abortShrink();
        return failed;
    }
    m_working.percent = 98;
    m_working.state = psResizingPartition;
    publish();
    Platform::DiskGrowPartition reduction = {
        m_partitionNumber, 0, -static_cast<i64>((m_clusters - m_targetClusters) * m_bytesPerCluster)};
    // The commit has already succeeded at this point, so a failure here is returned without an
    // abort.
    if (i32 error = control(Platform::IOCTL_DISK_GROW_PARTITION, &reduction, sizeof(reduction), nullptr, 0, returned))
        return failure("Grow Partition ", error);
    return resOK;
}

Result DevicePartitionerThread::scan()
{
    // The counters and the move list start empty on every scan.
    m_working.bytesToMove = 0;
    m_working.bytesMoved = 0;
    m_moveList.clear();
    // The first mount point is the root; a '/' is added when it is missing, so entries join by
    // plain concatenation.
    std::string root = m_volume->getMountPoint(0) ? m_volume->getMountPoint(0) : "";
    if (root.empty() || root.back() != '/')
        root += '/';
    // The state is set without publishing; the first publish inside the walk carries it out.
    m_working.state = psScanningDrive;
    for (const std::string& stream : metadataStreams())
        check(root + stream);
    std::deque<std::string> folders{root};
    while (!folders.empty()) {
        const std::string folder = folders.front();
        folders.pop_front();
        m_working.text = folder;
        publish();
        // The walk is breadth-first, and the iterator signals its end with an empty name.
        for (Files::DirectoryIterator entry(folder); !entry.name().empty(); entry.next()) {
            if (stopRequested())
                return resCancelled;
            if (entry.name() == "." || entry.name() == "..")
                continue;
            // Reparse-point directories are not entered, so links are not followed, but the entry
            // itself is still checked.
            if (entry.isDirectory() && !entry.isReparsePoint())
                folders.push_back(entry.path() + "/");
            check(entry.path());
        }
    }
    return resOK;
}

void DevicePartitionerThread::check(const std::string& path)
{
    i32 error = 0;
    // A failed open or a failed map is only logged and leaves the file off the move list.
    std::unique_ptr<Platform::Device> file = Platform::openDevice(path, 0, kShareAll, error);
    if (!file) {
        LOG_WARNING << "Could not open " << path << ": " << error;
        return;
    }
    if (readExtents(file.get()) != resOK) {
        LOG_WARNING << "Could not get map of " << path;
        return;
    }
    bool needsMove = false;
    for (const Range& extent : m_extents) {
        // Sparse runs, and runs whose last cluster lies below the boundary, need nothing.
        if (extent.first == kSparse || extent.first + extent.second <= m_boundary)
            continue;
        needsMove = true;
        // E.g. a run starting at 2400 with 100 clusters and boundary 2440: 2400 + 100 − 2440 = 60
        // clusters are counted.
        const u64 clusters = extent.first >= m_boundary ? extent.second : extent.first + extent.second - m_boundary;
        m_working.bytesToMove += static_cast<u64>(m_bytesPerCluster) * clusters;
    }
    if (needsMove) {
        LOG_DEBUG << "Need to move " << path;
        m_moveList.push_back(path);
    }
}

// The file's runs in virtual-cluster order as (start cluster, count); a sparse run (Lcn -1) has
// no clusters: it keeps its place for the virtual-cluster count, with kSparse as its start.
Result DevicePartitionerThread::readExtents(Platform::Device* file)
{
    // m_extents is rebuilt on each call; an empty list means the file has no clusters.
    m_extents.clear();
    u32 room = kFirstExtentRoom;
    for (;;) {
        // The buffer holds room+1 extents, 33 at first; room doubles on ERROR_MORE_DATA (65, then
        // 129 entries), and each request starts again at VCN 0.
        const u32 size = static_cast<u32>(sizeof(Platform::RetrievalPointersHeader) +
                                          (room + 1) * sizeof(Platform::RetrievalPointerExtent));
        m_buffer.assign(size, 0);
        i64 start = 0;
        u32 returned = 0;
        const i32 error = Platform::deviceRequest(file, Platform::FSCTL_GET_RETRIEVAL_POINTERS, &start, sizeof(start),
                                                  m_buffer.data(), size, &returned);
        if (error == 0)
            break;
        if (error == Platform::ERROR_MORE_DATA) {
            room *= 2;
            continue;
        }
        if (error == Platform::ERROR_HANDLE_EOF)
            return resOK;  // resident data: no clusters
        LOG_WARNING << "Get Retrieval Pointers failed: " << error;
        return Utils::mapOSError(error);
    }
    Platform::RetrievalPointersHeader header;
    std::memcpy(&header, m_buffer.data(), sizeof(header));
    // Only the extents that fit in the buffer are read, whatever count the header gives.
    const u32 fits = static_cast<u32>((m_buffer.size() - sizeof(header)) / sizeof(Platform::RetrievalPointerExtent));
    i64 vcn = header.startingVcn;
    for (u32 i = 0; i < std::min(header.extentCount, fits); ++i) {
        Platform::RetrievalPointerExtent extent;
        std::memcpy(&extent, m_buffer.data() + sizeof(header) + i * sizeof(extent), sizeof(extent));
        // Each length is nextVcn minus the previous end; e.g. from VCN 0, (lcn 100, next 10) then
        // (lcn −1, next 15) give (100, 10) and (kSparse, 5).
        if (extent.lcn >= 0 && extent.nextVcn > vcn)
            m_extents.emplace_back(static_cast<u64>(extent.lcn), static_cast<u64>(extent.nextVcn - vcn));
        else if (extent.lcn < 0 && extent.nextVcn > vcn)
            m_extents.emplace_back(kSparse, static_cast<u64>(extent.nextVcn - vcn));
        // vcn moves on even for runs that add nothing, so every length is measured from the
        // previous run's end.
        vcn = extent.nextVcn;
    }
    return resOK;
}

Result DevicePartitionerThread::moveFile(const std::string& path)
{
    m_working.text = path;
    publish();
    i32 error = 0;
    // This handle asks only for read attributes and shares nothing, unlike the opens in scan.
    std::unique_ptr<Platform::Device> file = Platform::openDevice(path, FILE_READ_ATTRIBUTES, 0, error);
    if (!file) {
        // Left where it is: the commit then fails when its clusters are still in the way.
        LOG_WARNING << "Could not open " << path << ": " << error;
        return resOK;
    }
    // The map is read fresh here rather than taken from the scan; as with the open, a failure
    // leaves the file where it is and returns resOK.
    if (readExtents(file.get()) != resOK) {
        LOG_WARNING << "Could not get map of " << path;
        return resOK;
    }
    // The source ranges, (virtual cluster, count): every cluster at or past the boundary.
    std::deque<Range> sources;
    u64 vcn = 0;
    for (const Range& extent : m_extents) {
        const bool sparse = extent.first == kSparse;
        if (!sparse && extent.first + extent.second > m_boundary) {
            // E.g. with boundary 2440, a run at LCN 2400 of 100 clusters skips 40 and moves its
            // last 60 virtual clusters.
            const u64 skip = extent.first >= m_boundary ? 0 : m_boundary - extent.first;
            sources.emplace_back(vcn + skip, extent.second - skip);
        }
        // vcn counts sparse runs too, so source starts stay in the file's virtual numbering.
        vcn += extent.second;
    }
    while (!sources.empty()) {
        // Free ranges carry over from file to file; the bitmap is read only when they run out, and
        // finding none below the boundary gives resOutOfSpace.
        if (m_freeRanges.empty()) {
            if (Result result = findFreeRanges(); result != resOK)
                return result;
            if (m_freeRanges.empty())
                return resOutOfSpace;
        }
        Range& source = sources.front();
        Range& free = m_freeRanges.front();
        // Each request moves as many clusters as the shorter of the two ranges holds, capped at
        // the 32-bit count the request carries.
        const u64 n = std::min({source.second, free.second, static_cast<u64>(0xFFFFFFFFu)});
        Platform::MoveFileData move = {reinterpret_cast<u64>(file.get()), static_cast<i64>(source.first),
                                       static_cast<i64>(free.first), static_cast<u32>(n), 0};
        u32 returned = 0;
        if ((error = control(Platform::FSCTL_MOVE_FILE, &move, sizeof(move), nullptr, 0, returned))) {
            LOG_WARNING << "Move of file " << path << " VC " << source.first << " Len " << n << " to LC " << free.first
                        << " failed: " << error;
            m_cause = Utils::ErrorInfo::fromOSError(error, "Move of file " + path);
            return m_cause.result;
        }
        // Both ranges advance by n, so a partial move carries on from where it stopped on the next
        // pass.
        source.first += n;
        source.second -= n;
        free.first += n;
        free.second -= n;
        m_working.bytesMoved += n * m_bytesPerCluster;
        // E.g. bytesToMove 1000 and bytesMoved 500 give 5 + 45 = 50 %; taking the larger of the
        // two keeps the share at or below 90 when more is moved than was counted.
        const u64 toMove = std::max(m_working.bytesToMove, m_working.bytesMoved);
        m_working.percent = std::min<i32>(
            kPercentBeforeEnd, 5 + static_cast<i32>(toMove ? m_working.bytesMoved * 90 / toMove : 90));
        publish();
        if (source.second == 0)
            sources.pop_front();
        if (free.second == 0)
            m_freeRanges.pop_front();
        // Cancellation is checked after each completed move request.
        if (stopRequested())
            return resCancelled;
    }
    return resOK;
}

// The free clusters below the boundary, from the first bitmap window that has any.
Result DevicePartitionerThread::findFreeRanges()
{
    // Each request asks for at most 1024 bitmap bytes (8192 clusters) from start; ERROR_MORE_DATA
    // only means the bitmap goes on past that window.
    m_freeRanges.clear();
    const size_t size = sizeof(Platform::VolumeBitmapHeader) + kBitmapWindowBytes;
    u64 start = 0;
    while (start < m_boundary) {
        m_buffer.assign(size, 0);
        i64 first = static_cast<i64>(start);
        u32 returned = 0;
        const i32 error = control(Platform::FSCTL_GET_VOLUME_BITMAP, &first, sizeof(first), m_buffer.data(),
                                  static_cast<u32>(size), returned);
        if (error != 0 && error != Platform::ERROR_MORE_DATA) {
            LOG_WARNING << "Get Volume Bitmap: " << error;
            m_cause = Utils::ErrorInfo::fromOSError(error, "Get Volume Bitmap " + m_identifier);
            return m_cause.result;
        }
        // An answer without a full header, or with an empty bitmap, ends the search with no ranges
        // and resOK.
        if (returned < sizeof(Platform::VolumeBitmapHeader))
            break;
        Platform::VolumeBitmapHeader header;
        std::memcpy(&header, m_buffer.data(), sizeof(header));
        if (header.startingLcn < 0 || header.bitmapSize <= 0)
            break;
        // The window: what the answer holds, no further than the volume's end and the boundary.
        const u64 windowStart = static_cast<u64>(header.startingLcn);
        const u64 bits = 8ull * (returned - sizeof(header));
        // E.g. a window from 0 with 1024 bytes returned holds 8192 bits; with a bitmapSize of
        // 100,000 and a boundary of 5000 it ends at 5000.
        const u64 windowEnd =
            std::min({windowStart + bits, windowStart + static_cast<u64>(header.bitmapSize), m_boundary});
        const u8* bitmap = m_buffer.data() + sizeof(header);
        u64 runStart = 0;
        bool inRun = false;
        for (u64 lcn = windowStart; lcn < windowEnd; ++lcn) {
            const u64 bit = lcn - windowStart;
            // A set bit marks a used cluster: cluster k of the window is bit k % 8 of byte k / 8,
            // counted from the low end.
            const bool used = bitmap[bit / 8] & (1u << (bit % 8));
            if (!used && !inRun) {
                runStart = lcn;
                inRun = true;
            } else if (used && inRun) {
                m_freeRanges.emplace_back(runStart, lcn - runStart);
                inRun = false;
            }
        }
        // A free run still open at the window's end is closed there.
        if (inRun)
            m_freeRanges.emplace_back(runStart, windowEnd - runStart);
        if (!m_freeRanges.empty())
            break;
        // The next window starts where this one's answer ended.
        if (bits == 0 || windowStart + bits <= start)
            break;
        start = windowStart + bits;
    }
    return resOK;
}

}  // namespace TrovikApp
