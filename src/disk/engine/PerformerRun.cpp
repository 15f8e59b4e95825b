// The run of a clone job: its plan of actions with their counts and weights, the loop that runs
// them with progress reports and cancel checks, and the table of routines it dispatches to.
#include "disk/engine/PerformerImpl.h"

#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/engine/PerformContext.h"
#include "disk/engine/PerformerAction.h"
#include "disk/engine/PerformerActionManager.h"
#include "disk/model/NTFSTemplateImage.h"
#include "runtime/Log.h"

#include <algorithm>
#include <thread>

namespace Clone {

namespace {

// Weights in bytes of copying: what a step costs compared with copying that many bytes.
constexpr double kCreateFilesystemWeight = 36700160.0;  // 35 MiB
// This and the other per-attempt weight apply to actions that also get a count of
// kDiscoveryAttempts, so a search is planned as if it used every attempt.
constexpr double kFindNewVolumeWeight = 5242880.0;      // 5 MiB per attempt
constexpr double kUnmountNewVolumeWeight = 1048576.0;   // 1 MiB
constexpr double kFindNewGlobalNameWeight = 5242880.0;  // 5 MiB per attempt
// These four small weights go with a count of the volume's used bytes, so they read as fractions
// of CopyFiles' 1.0: a scan of 1,000,000 used bytes weighs like copying 17,700 bytes.
constexpr double kScanSourceFilesWeight = 0.0177;
constexpr double kCreateTargetDirectoriesWeight = 0.0073;
constexpr double kCopyFilesWeight = 1.0;
constexpr double kSetTargetDirPermissionsWeight = 0.0249;
// Fixed-cost steps like this one get a weight but no count.
constexpr double kAdjustMountRegistryWeight = 73400320.0;  // 70 MiB
constexpr double kAdjustBootINIWeight = 26214400.0;        // 25 MiB
constexpr double kAdjustBCDWeight = 209715200.0;           // 200 MiB
// Attempts of the new-volume and global-name searches, 500 ms apart.
constexpr u64 kDiscoveryAttempts = 60;

// Null when the partition has no simple volume, or when that volume has no OS volume.
const OSVolume* windowsVolumeOf(const PartitionImpl& partition)
{
    return partition.simpleVolume ? partition.simpleVolume->osVolume : nullptr;
}

u64 usedBytes(const OSVolume& volume)
{
    // Clamped so that a free size at or above the total gives 0 instead of wrapping: total 100 and
    // free 120 give 0.
    return volume.totalSize > volume.freeSize ? volume.totalSize - volume.freeSize : 0;
}

// Boot configuration stores came with Windows 5.2; before, boot.ini names the boot partition.
bool usesBootINI(const Platform::OSVersion& version)
{
    // Example: version 5.1 gives true (boot.ini); 5.2 and 6.1 give false (BCD).
    return version.major < 5 || (version.major == 5 && version.minor <= 1);
}

}  // namespace

// Each loop goes over every source, so the plan is grouped by phase, not by source: setup,
// snapshots, new file systems or raw copies, one table update, volume discovery, file copies, then
// registry and boot fixes. Later phases need the table written and the new volumes found.
void PerformerImpl::planActions(PerformerActionManager& actions, const Platform::OSVersion& version)
{
    actions.addValidateSetup();
    actions.addEnableBackupPrivilege();
    actions.addCreateWriter();
    actions.addInitializeVSS();

    for (const SourceEntry& entry : sources) {
        // Sources without a snapshot are read directly by later steps and get no snapshot action.
        if (!takesSnapshot(*entry.partition))
            continue;
        // Counted in bytes copied: an NTFS volume's snapshot copies the clusters in use, a FAT
        // volume's the whole partition. The helper's progress corrects the count as it copies.
        const OSVolume* windowsVolume = windowsVolumeOf(*entry.partition);
        // Dereferenced without a check: a source taking a snapshot must have an OS volume.
        const bool ntfs = windowsVolume->fileSystemType == FileSystemType::NTFS;
        actions.setCount(*actions.addCreateSnapshot(entry.partition),
                         ntfs ? usedBytes(*windowsVolume) : entry.partition->size);
    }

    for (const SourceEntry& entry : sources) {
        // A resizable NTFS source gets a fresh file system and a file-by-file copy later; any
        // other source is copied sector by sector, counted in the partition's bytes.
        if (isResizableNTFS(*entry.partition)) {
            actions.setWeight(*actions.addCreateFilesystem(entry.partition), kCreateFilesystemWeight);
        } else {
            PerformerAction* copy = actions.addRawCopyPartition(entry.partition);
            actions.setCount(*copy, entry.partition->size);
        }
    }

    // A single table update covers all sources and comes after every new file system and raw copy.
    actions.addUpdatePartitionTable();

    for (const SourceEntry& entry : sources) {
        // Only a partition with an OS volume is searched for and unmounted as a new volume, while
        // any simple volume gets a global-name search.
        if (windowsVolumeOf(*entry.partition)) {
            PerformerAction* find = actions.addFindNewVolume(entry.partition);
            actions.setCount(*find, kDiscoveryAttempts);
            actions.setWeight(*find, kFindNewVolumeWeight);
            actions.setWeight(*actions.addUnmountNewVolume(entry.partition), kUnmountNewVolumeWeight);
        }
        if (entry.partition->simpleVolume) {
            PerformerAction* name = actions.addFindNewGlobalName(entry.partition);
            actions.setCount(*name, kDiscoveryAttempts);
            actions.setWeight(*name, kFindNewGlobalNameWeight);
        }
    }

    for (const SourceEntry& entry : sources) {
        if (!isResizableNTFS(*entry.partition))
            continue;
        // Used bytes are only a first estimate; runJob replaces these counts with the scan's own
        // count once the scan has run.
        const u64 used = usedBytes(*windowsVolumeOf(*entry.partition));
        // Pairs each file step with its weight, in the order the steps are added and run.
        const struct {
            PerformerAction* action;
            double weight;
        } steps[] = {
            {actions.addScanSourceFiles(entry.partition), kScanSourceFilesWeight},
            {actions.addCreateTargetDirectories(entry.partition), kCreateTargetDirectoriesWeight},
            {actions.addCopyFiles(entry.partition), kCopyFilesWeight},
            {actions.addSetTargetDirPermissions(entry.partition), kSetTargetDirPermissionsWeight},
        };
        for (const auto& step : steps) {
            actions.setCount(*step.action, used);
            actions.setWeight(*step.action, step.weight);
        }
    }

    // The mount registry is adjusted only for a source marked as the system volume.
    for (const SourceEntry& entry : sources)
        if (entry.systemVolume)
            actions.setWeight(*actions.addAdjustMountRegistry(entry.partition), kAdjustMountRegistryWeight);

    for (const SourceEntry& entry : sources) {
        if (!entry.bootVolume)
            continue;
        // The version passed in comes from Platform::osVersion() in perform, so the choice follows
        // the running system.
        if (usesBootINI(version))
            actions.setWeight(*actions.addAdjustBootINI(entry.partition), kAdjustBootINIWeight);
        else
            actions.setWeight(*actions.addAdjustBCD(entry.partition), kAdjustBCDWeight);
    }
}

ErrorCode PerformerImpl::perform()
{
    // A second call while a run is in progress returns Busy and plans nothing.
    if (performing)
        return Busy;
    performing = true;
    ErrorCode result;
    bool openedTarget = false;
    {
        // The actions go before the context, which closes the target and ends the snapshot
        // program.
        PerformContext context(this);
        // Declared after the context, so it is destroyed first, as the comment above requires.
        PerformerActionManager actions;
        // An injected clock replaces the manager's default, if one is set.
        if (clock)
            actions.setClock(clock);
        planActions(actions, Platform::osVersion());
        // The formatter's built-in volume (a bzip2 stream that takes a few hundred milliseconds
        // to expand) is expanded on a thread of its own while the first steps run; the formatter
        // waits for it under the template's lock.
        const auto& planned = actions.actions();
        // Started only when some CreateFilesystem action is planned. It must be joined before it
        // leaves scope, because destroying a joinable std::thread calls std::terminate.
        std::thread expand;
        if (std::any_of(planned.begin(), planned.end(),
                        [](const auto& action) { return action->type == ActionType::CreateFilesystem; }))
            expand = std::thread(prepareNTFSTemplate);
        result = runJob(context, actions);
        if (expand.joinable())
            expand.join();
        // Read here because the context and its writer end at the close of this block.
        openedTarget = context.targetWriter != nullptr;
        Utils::ErrorInfo cause;
        // A canceled or successful run, or one with no recorded cause, leaves lastCause empty,
        // because the default cause is moved in.
        if (result != OK && result != Canceled && context.cause.failed()) {
            cause = context.cause;
            LOG_ERROR << "The clone failed with " << errorCodeName(result) << ": " << cause;
        }
        // The cause and the list of sources to check are stored together under causeLock, which is
        // the same lock the two accessors below take.
        std::lock_guard<std::mutex> lock(causeLock);
        lastCause = std::move(cause);
        lastSourcesNeedingCheck = context.sourcesNeedingCheck;
    }
    // What the run mounted of the target (a boot fix's hive, a file copy's volume) goes with it.
    if (openedTarget)
        releaseTargetVolumes();
    // Cleared only after the target volumes are released, so a new run cannot start while they are
    // still held.
    performing = false;
    return result;
}

// Returns a copy taken under the lock, so the caller's copy does not change when a later run
// stores its own cause.
Utils::ErrorInfo PerformerImpl::failureCause() const
{
    std::lock_guard<std::mutex> lock(causeLock);
    return lastCause;
}

std::vector<std::string> PerformerImpl::sourcesNeedingCheck() const
{
    std::lock_guard<std::mutex> lock(causeLock);
    return lastSourcesNeedingCheck;
}

ErrorCode PerformerImpl::runJob(PerformContext& context, PerformerActionManager& actions)
{
    // Ends on the first failing action, on a cancel, or when the plan has no next action.
    for (;;) {
        PerformerAction* action = actions.nextAction();
        if (!action) {
            // Cleared so that only a failure of the final flush can leave a cause.
            context.cause = {};
            const ErrorCode flushed = flushTarget(context);
            if (flushed != OK)
                return flushed;
            // The closing Idle report carries the full weighted progress.
            context.report(ActionType::Idle, actions.weightedProgress(), actions.weightedTotal());
            return OK;
        }
        const ErrorCode result = runAction(context, actions, *action);
        if (result != OK)
            return result;
        // Checked after each successful action, so a cancel raised during the last action still
        // returns Canceled instead of OK.
        if (context.cancel)
            return Canceled;
        // The scan found how many bytes the later file steps of its source have to handle.
        if (action->type == ActionType::ScanSourceFiles)
            for (const auto& later : actions.actions())
                if (later->source == action->source && (later->type == ActionType::CreateTargetDirectories ||
                                                        later->type == ActionType::CopyFiles ||
                                                        later->type == ActionType::SetTargetDirPermissions))
                    actions.setCount(*later, action->count);
    }
}

ErrorCode PerformerImpl::runAction(PerformContext& context, PerformerActionManager& actions, PerformerAction& action)
{
    // Reported before the cancel check, so progress shows the step that was about to start.
    context.report(action.type, actions.weightedProgress(), actions.weightedTotal());
    if (context.cancel)
        return Canceled;
    LOG_DEBUG << "Begin " << action.text();
    context.cause = {};
    const u32 type = static_cast<u32>(action.type);
    ErrorCode result = InternalError;
    // A type beyond the table, or one with no routine set, gives InternalError.
    if (type < routines.size() && routines[type])
        result = routines[type](*this, context, actions, action);
    LOG_DEBUG << "End " << action.text() << ": " << errorCodeName(result);
    return result;
}

// Each entry forwards to its member routine; only routines that adjust counts or progress are
// passed the manager.
PerformerImpl::ActionRoutineTable PerformerImpl::standardRoutines()
{
    using P = PerformerImpl;
    using C = PerformContext;
    using M = PerformerActionManager;
    using A = PerformerAction;
    ActionRoutineTable table;
    // The type is used as an index into the table, so each type holds at most one routine and a
    // later set replaces an earlier one.
    auto set = [&table](ActionType type, ActionRoutine routine) { table[static_cast<u32>(type)] = std::move(routine); };
    set(ActionType::ValidateSetup, [](P& p, C& c, M&, A&) { return p.validate(c); });
    set(ActionType::EnableBackupPrivilege, [](P& p, C& c, M&, A&) { return p.enableBackupPrivilege(c); });
    set(ActionType::CreateWriter, [](P& p, C& c, M&, A&) { return p.createWriter(c); });
    set(ActionType::InitializeVSS, [](P& p, C& c, M&, A&) { return p.initializeVSS(c); });
    set(ActionType::CreateSnapshot, [](P& p, C& c, M& m, A& a) { return p.createSnapshot(c, m, a); });
    set(ActionType::CreateFilesystem, [](P& p, C& c, M&, A& a) { return p.createFilesystem(c, a); });
    set(ActionType::RawCopyPartition, [](P& p, C& c, M& m, A& a) { return p.rawCopyPartition(c, m, a); });
    set(ActionType::UpdatePartitionTable, [](P& p, C& c, M&, A&) { return p.updatePartitionTable(c); });
    set(ActionType::FindNewVolume, [](P& p, C& c, M& m, A& a) { return p.findNewVolume(c, m, a); });
    set(ActionType::UnmountNewVolume, [](P& p, C& c, M&, A& a) { return p.unmountNewVolume(c, a); });
    set(ActionType::FindNewGlobalName, [](P& p, C& c, M& m, A& a) { return p.findNewGlobalName(c, m, a); });
    set(ActionType::ScanSourceFiles, [](P& p, C& c, M& m, A& a) { return p.scanSourceFiles(c, m, a); });
    set(ActionType::CreateTargetDirectories, [](P& p, C& c, M& m, A& a) { return p.createTargetDirectories(c, m, a); });
    set(ActionType::CopyFiles, [](P& p, C& c, M& m, A& a) { return p.copyFiles(c, m, a); });
    set(ActionType::SetTargetDirPermissions, [](P& p, C& c, M& m, A& a) { return p.setTargetDirPermissions(c, m, a); });
    set(ActionType::AdjustMountRegistry, [](P& p, C& c, M&, A& a) { return p.adjustMountRegistry(c, a); });
    set(ActionType::AdjustBCD, [](P& p, C& c, M&, A& a) { return p.adjustBCD(c, a); });
    set(ActionType::AdjustBootINI, [](P& p, C& c, M&, A& a) { return p.adjustBootINI(c, a); });
    return table;
}

}  // namespace Clone
