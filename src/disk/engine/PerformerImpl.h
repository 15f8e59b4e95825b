// The clone performer: copies selected partitions of one disk of the clone model onto another
// disk. A caller sets up the job (target, its partition scheme, sources with their new sizes
// and boot roles, options), validates it, and runs it; the run plans its actions, runs them one
// by one on the calling thread and reports weighted progress to the event handler.
//
// The routines of the actions are members; the run reaches them through a table of routines
// that a test may replace.
#pragma once

#include "base/Types.h"
#include "disk/engine/ActionType.h"
#include "disk/model/ClonePartitionScheme.h"
#include "disk/model/CloneOSVolume.h"
#include "disk/model/ErrorCode.h"
#include "platform/FileIO.h"
#include "platform/OSVersion.h"
#include "runtime/ErrorInfo.h"
#include "runtime/Guid.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Utils {
class SubsetBlockWriter;
}

namespace Clone {

class DeviceImpl;
class ManagerImpl;
class PartitionImpl;
class PerformContext;
class Performer;
struct PerformerAction;
class PerformerActionManager;
class PerformerEventHandler;
class SimpleVolumeImpl;

class PerformerImpl {
public:
    struct SourceEntry {
        PartitionImpl* partition = nullptr;  // not owned
        u64 newSize = 0;
        bool active = false;
        bool bootVolume = false;
        bool systemVolume = false;
        u64 targetOffset = 0;  // set by validation
        u64 targetSize = 0;    // set by validation
        Utils::Guid partitionGuid;             // set by validation (GPT target)
        std::unique_ptr<OSVolume> newVolume;   // set by FindNewVolume
        std::string newGlobalName;             // set by FindNewGlobalName
    };

    // One routine per action type; an empty entry answers InternalError.
    using ActionRoutine =
        std::function<ErrorCode(PerformerImpl&, PerformContext&, PerformerActionManager&, PerformerAction&)>;
    using ActionRoutineTable = std::array<ActionRoutine, kActionTypeCount>;
    // Waits that many milliseconds (the polls of the new-volume search and the boot fixes).
    using Sleeper = std::function<void(u32 milliseconds)>;

    explicit PerformerImpl(ManagerImpl* manager);
    ~PerformerImpl();
    PerformerImpl(const PerformerImpl&) = delete;
    PerformerImpl& operator=(const PerformerImpl&) = delete;

    // Set-up calls; all but setEventHandler and setClearTarget answer Busy while performing.
    ErrorCode reset();
    ErrorCode setTarget(DeviceImpl* device);
    ErrorCode setTargetPartitionScheme(PartitionScheme scheme);
    void setClearTarget(bool clear);
    ErrorCode setReplaceActive(bool replace);
    void setEventHandler(PerformerEventHandler* handler);
    ErrorCode addSource(PartitionImpl* partition);
    ErrorCode setSourceSize(u32 index, u64 bytes);
    ErrorCode setSourceActive(u32 index, bool value);
    ErrorCode setSourceBootVolume(u32 index, bool value);
    ErrorCode setSourceSystemVolume(u32 index, bool value);

    PartitionScheme targetPartitionScheme() const { return targetScheme; }
    bool clearTarget() const { return clearTargetFlag; }
    bool replaceActive() const { return replaceActiveFlag; }
    u32 sourceCount() const { return static_cast<u32>(sources.size()); }
    PartitionImpl* sourcePartition(u32 index) const;
    u64 sourceSize(u32 index) const;
    bool sourceActive(u32 index) const;
    bool sourceBootVolume(u32 index) const;
    bool sourceSystemVolume(u32 index) const;
    bool isPerforming() const { return performing; }

    // Index of the first entry of that partition; -1 when none.
    i32 findSource(const PartitionImpl* partition) const;
    // The entry of that partition; null with the warning "Could not find source for partition "
    // + its identifier.
    SourceEntry* sourceEntryOf(const PartitionImpl& partition);

    // Validation on a context of its own, dropped afterwards.
    ErrorCode validate();
    // Validation on the caller's context, which keeps the plan.
    ErrorCode validate(PerformContext& context);
    // Busy while performing; else plans and runs the job.
    ErrorCode perform();
    // Why the last run failed, as its failing step knew it; a record without failure after a
    // run that succeeded, was cancelled or before the first.
    Utils::ErrorInfo failureCause() const;
    // The source volumes of the last run that need a check (copied all the same).
    std::vector<std::string> sourcesNeedingCheck() const;

    // The actions of the job in their order, with counts and weights; the boot fix follows the
    // running Windows's version.
    void planActions(PerformerActionManager& manager, const Platform::OSVersion& version);
    // Reports, then runs the action's routine with "Begin " and "End " lines.
    ErrorCode runAction(PerformContext& context, PerformerActionManager& manager, PerformerAction& action);

    // A source partition whose new partition gets a new NTFS file system and a file copy: it
    // has a volume with a Windows volume, is resizable and the Windows volume is NTFS. Every
    // other source is copied sector by sector.
    static bool isResizableNTFS(const PartitionImpl& partition);
    // The size the partition or its volume already has (also as rounded up to 4 KiB): no
    // resize, whether the volume is resizable or not.
    static bool isOwnSize(const PartitionImpl& partition, u64 bytes);
    // Why a volume refused for damage is copied only at its own size, in words the page shows.
    static Utils::ErrorInfo damagedVolumeCause(const PartitionImpl& partition);
    // Opens the blocks of a disk by its device path for reading, shared with everyone (the
    // running system keeps using it): the path its blocks are read through is the one the
    // storage listing gives for it. kInvalidFileHandle with the OS error in error.
    static Platform::FileHandle openSourceDisk(const std::string& devicePath, i32& error);
    // Whether the run takes a snapshot of the source's volume: NTFS volumes (their files are
    // copied from it), and FAT volumes that are mounted (their sectors are copied from it,
    // flushed and held still).
    static bool takesSnapshot(const PartitionImpl& partition);
    // Whether the source's NTFS volume carries the dirty flag, read from the disk now; false
    // when it cannot be read (the snapshot then says what is wrong).
    static bool markedForCheck(const PartitionImpl& partition);
    // Unmounts every folder that shows a volume of the target disk (a clear target is replaced
    // whole); true when one was unmounted. A run ends with it too, so that no mount made for
    // the run (a boot fix's, a file copy's) keeps the target.
    bool releaseTargetVolumes();

    // The routines the run uses when nobody replaced them.
    static ActionRoutineTable standardRoutines();

    // The target area of a source's new partition, in the target's sectors: from its planned
    // offset to its planned end, over the context's target writer; null while the run has no
    // target writer.
    std::unique_ptr<Utils::SubsetBlockWriter> targetWindow(PerformContext& context, const SourceEntry& entry) const;
    // Waits through the sleeper.
    void sleep(u32 milliseconds) const;

    // Preparation.
    ErrorCode enableBackupPrivilege(PerformContext& context);
    ErrorCode createWriter(PerformContext& context);
    // Writes out what the system still holds of the blocks written to the target, once every
    // action succeeded, so that a run whose last writes fail is not reported a success (the
    // writer's own flush when it closes can only log). CouldNotWriteTarget when that fails; OK
    // when no target was opened.
    ErrorCode flushTarget(PerformContext& context);
    ErrorCode initializeVSS(PerformContext& context);
    // The action's count is the bytes the snapshot copies: the helper's copy progress moves it,
    // and a source read in place copies nothing.
    ErrorCode createSnapshot(PerformContext& context, PerformerActionManager& manager, PerformerAction& action);
    // Partition contents.
    ErrorCode createFilesystem(PerformContext& context, PerformerAction& action);
    ErrorCode rawCopyPartition(PerformContext& context, PerformerActionManager& manager, PerformerAction& action);
    // Partition table, with the target areas it overwrites saved and restored on failure.
    // Writes the blocks of the context's plan of the target's scheme in their order, sets the
    // context's disk signature from an MBR plan, and has the kernel read the new table.
    ErrorCode updatePartitionTable(PerformContext& context);
    ErrorCode reloadTargetLayout(PerformContext& context);
    ErrorCode saveArea(PerformContext& context, u64 lba, u32 blocks);
    ErrorCode restoreArea(PerformContext& context);
    void discardSavedAreas();
    // New volumes.
    ErrorCode findNewVolume(PerformContext& context, PerformerActionManager& manager, PerformerAction& action);
    ErrorCode unmountNewVolume(PerformContext& context, PerformerAction& action);
    ErrorCode findNewGlobalName(PerformContext& context, PerformerActionManager& manager, PerformerAction& action);
    // File copy.
    ErrorCode scanSourceFiles(PerformContext& context, PerformerActionManager& manager, PerformerAction& action);
    ErrorCode createTargetDirectories(PerformContext& context, PerformerActionManager& manager,
                                      PerformerAction& action);
    ErrorCode copyFiles(PerformContext& context, PerformerActionManager& manager, PerformerAction& action);
    ErrorCode setTargetDirPermissions(PerformContext& context, PerformerActionManager& manager,
                                      PerformerAction& action);
    // Boot fixes.
    ErrorCode adjustMountRegistry(PerformContext& context, PerformerAction& action);
    ErrorCode adjustBCD(PerformContext& context, PerformerAction& action);
    ErrorCode adjustBootINI(PerformContext& context, PerformerAction& action);

    std::unique_ptr<Performer> handle;
    ManagerImpl* manager;
    DeviceImpl* target = nullptr;
    PerformerEventHandler* eventHandler = nullptr;
    PartitionScheme targetScheme = PartitionScheme::None;
    bool clearTargetFlag = false;
    bool replaceActiveFlag = false;
    std::vector<SourceEntry> sources;
    bool performing = false;
    // The cause the last run's failing step left (failureCause), kept under its own lock: the
    // clone page reads it while the next run may be starting.
    mutable std::mutex causeLock;
    Utils::ErrorInfo lastCause;
    std::vector<std::string> lastSourcesNeedingCheck;
    // Target areas read before the partition table is rewritten: start LBA -> bytes.
    std::map<u64, std::vector<u8>> savedAreas;
    // The routine of each action type; standardRoutines() unless a test replaced them.
    ActionRoutineTable routines;
    // The real sleep unless a test replaced it.
    Sleeper sleeper;
    // The clock the run times its actions with; the system clock when empty.
    std::function<u64()> clock;

private:
    ErrorCode runJob(PerformContext& context, PerformerActionManager& manager);
    // The boot- or system-volume flag: only a volume that has the role may take it, and then no
    // other source keeps it.
    ErrorCode setSourceRole(u32 index, bool value, bool SimpleVolumeImpl::*volumeRole, bool SourceEntry::*entryRole,
                            ErrorCode refusal);
};

}  // namespace Clone
