/*
 * Holds the set-up of a clone job: the target device, its partition scheme, two option flags and
 * one entry per source partition, which the run later reads. Most setters answer Busy while a run
 * is performing, so the job cannot change while it runs. addSource seeds an entry from its
 * partition and volume: size, bootable flag, and Windows boot and system roles. The size, active
 * and role setters then adjust entries under rules kept across the list, such as at most one
 * active source and one holder of each role. Index accessors answer null, zero or false when out
 * of range, and findSource and sourceEntryOf map a partition back to its entry.
 */
#include "disk/engine/PerformerImpl.h"

#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/engine/PerformContext.h"
#include "disk/engine/Performer.h"
#include "runtime/BlockWriter.h"
#include "runtime/ChildProcess.h"
#include "runtime/Log.h"
#include "runtime/SubsetBlockWriter.h"

namespace Clone {

// The handle points back at this object; routines and sleeper start as the standard ones, and a
// test may replace them afterwards.
PerformerImpl::PerformerImpl(ManagerImpl* manager)
    : handle(std::make_unique<Performer>(this)),
      manager(manager),
      routines(standardRoutines()),
      sleeper(Utils::sleepMilliseconds)
{
}

PerformerImpl::~PerformerImpl()
{
    // reset does nothing while performing, so the saved areas and sources are dropped again below
    // in every case.
    reset();
    discardSavedAreas();
    sources.clear();
}

ErrorCode PerformerImpl::reset()
{
    if (performing)
        return Busy;
    target = nullptr;
    // Back to None so that the next setTarget adopts that device's own scheme.
    targetScheme = PartitionScheme::None;
    eventHandler = nullptr;
    clearTargetFlag = false;
    replaceActiveFlag = false;
    sources.clear();  // each entry deletes its new volume
    discardSavedAreas();
    return OK;
}

ErrorCode PerformerImpl::setTarget(DeviceImpl* device)
{
    if (performing)
        return Busy;
    // A null device is accepted and clears the target.
    if (device && device->manager != manager)
        return InstanceNotFromSameManager;
    // Mirrors addSource's check: a device that holds any source partition cannot become the
    // target.
    for (const SourceEntry& entry : sources)
        if (device && entry.partition->device == device)
            return CannotCloneToSameDevice;
    target = device;
    // Choosing a target resets the clear option, so setClearTarget must follow setTarget.
    clearTargetFlag = false;
    // A scheme chosen earlier through setTargetPartitionScheme wins over the device's own;
    // setTarget(nullptr) keeps the current scheme.
    if (targetScheme == PartitionScheme::None && device)
        targetScheme = device->partitionScheme;
    return OK;
}

ErrorCode PerformerImpl::setTargetPartitionScheme(PartitionScheme scheme)
{
    if (performing)
        return Busy;
    targetScheme = scheme;
    return OK;
}

void PerformerImpl::setClearTarget(bool clear)
{
    clearTargetFlag = clear;
}

ErrorCode PerformerImpl::setReplaceActive(bool replace)
{
    if (performing)
        return Busy;
    replaceActiveFlag = replace;
    return OK;
}

void PerformerImpl::setEventHandler(PerformerEventHandler* handler)
{
    eventHandler = handler;
}

ErrorCode PerformerImpl::addSource(PartitionImpl* partition)
{
    if (performing)
        return Busy;
    if (!partition)
        return InvalidParameter;
    if (!partition->device || partition->device->manager != manager)
        return InstanceNotFromSameManager;
    // With no target yet, a partition with a device always passes this check.
    if (partition->device == target)
        return CannotCloneToSameDevice;
    // The planners would place two partitions for one source, and the actions find a source's
    // entry by its partition: a second entry could never be served.
    if (findSource(partition) >= 0) {
        LOG_WARNING << "Partition " << partition->identifier << " is already a source";
        return InvalidParameter;
    }
    SourceEntry entry;
    entry.partition = partition;
    const SimpleVolumeImpl* volume = partition->simpleVolume.get();
    // The volume's size is preferred, so a FAT volume smaller than its partition starts at the
    // volume size.
    entry.newSize = volume ? volume->size : partition->size;
    entry.active = partition->isBootable();
    entry.bootVolume = volume && volume->windowsBootVolume;
    entry.systemVolume = volume && volume->windowsSystemVolume;
    sources.push_back(std::move(entry));
    return OK;
}

ErrorCode PerformerImpl::setSourceSize(u32 index, u64 bytes)
{
    if (performing)
        return Busy;
    if (index >= sources.size())
        return InvalidSourceIndex;
    SourceEntry& entry = sources[index];
    // An unchanged size is accepted without checks, even for a volume that cannot be resized.
    if (bytes == entry.newSize)
        return OK;
    const SimpleVolumeImpl* volume = entry.partition->simpleVolume.get();
    // The partition's own size is no resize: a volume smaller than its partition (FAT slack)
    // is then copied with the whole partition.
    if (isOwnSize(*entry.partition, bytes) && !isResizableNTFS(*entry.partition)) {
        entry.newSize = bytes;
        return OK;
    }
    if (!volume || !volume->resizable) {
        // A volume refused for damage says why, as the validation would: the caller shows it.
        if (volume && !volume->damage.empty()) {
            // lastCause is read by failureCause from another thread, hence the lock.
            std::lock_guard<std::mutex> lock(causeLock);
            lastCause = damagedVolumeCause(*entry.partition);
        }
        return NotResizable;
    }
    // Only the lower bound is checked here.
    if (bytes < volume->minimumSize)
        return SizeTooLow;
    entry.newSize = bytes;
    return OK;
}

Utils::ErrorInfo PerformerImpl::damagedVolumeCause(const PartitionImpl& partition)
{
    const SimpleVolumeImpl* volume = partition.simpleVolume.get();
    Utils::ErrorInfo cause = Utils::ErrorInfo::fromResult(resCorruptedFileSystem, "source " + partition.identifier);
    cause.detail = "Its NTFS volume is damaged (" + (volume ? volume->damage : std::string()) +
                   "); it can be copied only at its own size. Check the volume.";
    return cause;
}

ErrorCode PerformerImpl::setSourceActive(u32 index, bool value)
{
    if (performing)
        return Busy;
    if (index >= sources.size())
        return InvalidSourceIndex;
    // An unchanged value is accepted even on GPT; only an actual change is refused there.
    if (sources[index].active == value)
        return OK;
    if (sources[index].partition->partitionScheme == PartitionScheme::GPT)
        return CannotChangeBootableForGPTPartition;
    sources[index].active = value;
    // Making one source active clears every other; clearing it can leave no source active.
    if (value)
        for (u32 i = 0; i < sources.size(); ++i)
            if (i != index)
                sources[i].active = false;
    return OK;
}

ErrorCode PerformerImpl::setSourceBootVolume(u32 index, bool value)
{
    return setSourceRole(index, value, &SimpleVolumeImpl::windowsBootVolume, &SourceEntry::bootVolume,
                         SourceIsNotWindowsBootVolume);
}

ErrorCode PerformerImpl::setSourceSystemVolume(u32 index, bool value)
{
    return setSourceRole(index, value, &SimpleVolumeImpl::windowsSystemVolume, &SourceEntry::systemVolume,
                         SourceIsNotWindowsSystemVolume);
}

// The member pointers pick the flag. For example, setSourceBootVolume checks the volume's
// windowsBootVolume and sets the entry's bootVolume.
ErrorCode PerformerImpl::setSourceRole(u32 index, bool value, bool SimpleVolumeImpl::*volumeRole,
                                       bool SourceEntry::*entryRole, ErrorCode refusal)
{
    if (performing)
        return Busy;
    if (index >= sources.size())
        return InvalidSourceIndex;
    // Removing a role needs no check; granting it first clears it on every entry, the chosen one
    // included, then sets it there.
    if (value) {
        const SimpleVolumeImpl* volume = sources[index].partition->simpleVolume.get();
        if (!volume || !(volume->*volumeRole))
            return refusal;
        for (SourceEntry& entry : sources)
            entry.*entryRole = false;
    }
    sources[index].*entryRole = value;
    return OK;
}

PartitionImpl* PerformerImpl::sourcePartition(u32 index) const
{
    return index < sources.size() ? sources[index].partition : nullptr;
}

u64 PerformerImpl::sourceSize(u32 index) const
{
    return index < sources.size() ? sources[index].newSize : 0;
}

bool PerformerImpl::sourceActive(u32 index) const
{
    return index < sources.size() && sources[index].active;
}

bool PerformerImpl::sourceBootVolume(u32 index) const
{
    return index < sources.size() && sources[index].bootVolume;
}

bool PerformerImpl::sourceSystemVolume(u32 index) const
{
    return index < sources.size() && sources[index].systemVolume;
}

i32 PerformerImpl::findSource(const PartitionImpl* partition) const
{
    // This is a linear search for the first match; addSource keeps at most one entry per
    // partition.
    for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i].partition == partition)
            return static_cast<i32>(i);
    return -1;
}

PerformerImpl::SourceEntry* PerformerImpl::sourceEntryOf(const PartitionImpl& partition)
{
    const i32 index = findSource(&partition);
    if (index < 0) {
        LOG_WARNING << "Could not find source for partition " << partition.identifier;
        return nullptr;
    }
    // The pointer is into the vector, so addSource's push_back, reset or clear invalidate it.
    return &sources[static_cast<size_t>(index)];
}

bool PerformerImpl::isOwnSize(const PartitionImpl& partition, u64 bytes)
{
    // The clone page hands sizes over rounded up to 4 KiB.
    auto same = [bytes](u64 size) { return bytes == size || bytes == (size + 4095) / 4096 * 4096; };
    const SimpleVolumeImpl* volume = partition.simpleVolume.get();
    // Both the partition's size and the volume's size count.
    return same(partition.size) || (volume && same(volume->size));
}

bool PerformerImpl::isResizableNTFS(const PartitionImpl& partition)
{
    const SimpleVolumeImpl* volume = partition.simpleVolume.get();
    // Without a Windows volume the answer is false, and the source is copied sector by sector.
    return volume && volume->osVolume && volume->resizable && volume->osVolume->fileSystemType == FileSystemType::NTFS;
}

std::unique_ptr<Utils::SubsetBlockWriter> PerformerImpl::targetWindow(PerformContext& context,
                                                                      const SourceEntry& entry) const
{
    // The sector-size check also keeps the divisions below from dividing by zero.
    if (!context.targetWriter || !target || target->sectorSize == 0)
        return nullptr;
    const u32 ts = target->sectorSize;
    // Example: with 512-byte sectors, targetOffset 1,048,576 gives first 2048, and targetSize
    // 10,485,760 gives 20,480 sectors, so the window spans [2048, 22528).
    const u64 first = entry.targetOffset / ts;
    return std::make_unique<Utils::SubsetBlockWriter>(context.targetWriter.get(), ts, first,
                                                      first + entry.targetSize / ts);
}

void PerformerImpl::sleep(u32 milliseconds) const
{
    // An empty sleeper makes waits return at once.
    if (sleeper)
        sleeper(milliseconds);
}

void PerformerImpl::discardSavedAreas()
{
    savedAreas.clear();
}

}  // namespace Clone
