// The state of one validation or one clone run: the last progress report, the cancel request,
// the exclusively opened target and its writer, the snapshot client, the layout plan of the
// target and its disk signature, and the file copier. Whatever the run opened or started is
// closed or ended when the context goes, whatever the outcome.
#pragma once

#include "base/Types.h"
#include "disk/engine/ActionType.h"
#include "platform/FileIO.h"
#include "runtime/ErrorInfo.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Platform {
class InPlaceSource;
class NtfsBackupTree;
}

namespace Utils {
class BlockWriter;
}

namespace Clone {

class FileCopyManager;
class GPTPartitionTable;
class MBRPartitionTable;
class PartitionTablePlanner;
class PerformerActionManager;
class PerformerImpl;
class VSSManager;

class PerformContext {
public:
    explicit PerformContext(PerformerImpl* performer);
    // Closes the target (the writer flushes first), ends the snapshot program, frees the plans
    // and the copier.
    ~PerformContext();
    PerformContext(const PerformContext&) = delete;
    PerformContext& operator=(const PerformContext&) = delete;

    // Takes the manager's current action and weighted progress and hands them to the
    // performer's event handler, when it has one, with this context's cancel flag.
    void reportProgress(const PerformerActionManager& manager);
    // The same report with these values.
    void report(ActionType type, u64 doneValue, u64 totalValue);

    PerformerImpl* performer;
    ActionType action = ActionType::Idle;
    u64 done = 0;
    u64 total = 0;
    bool cancel = false;
    // Why the step that failed failed, as far as it knows (the snapshot helper's account, the
    // OS error of a device call, a file copy's or a block transfer's, taken where the call
    // failed); a record without failure while none did. Cleared before each action, so that a
    // failure without an OS error behind it never shows an earlier step's.
    Utils::ErrorInfo cause;
    // Takes a part's cause where it records a failure; one without leaves the cause as it is.
    void keepCause(const Utils::ErrorInfo& failure)
    {
        if (failure.failed())
            cause = failure;
    }
    // The target opened for the run; kInvalidFileHandle until CreateWriter. The writer owns it,
    // and with it the exclusive hold on the target.
    Platform::FileHandle targetHandle = Platform::kInvalidFileHandle;
    std::unique_ptr<Utils::BlockWriter> targetWriter;
    std::unique_ptr<VSSManager> snapshotClient;
    // The layout plan of the target, made by validation for the table update.
    std::unique_ptr<PartitionTablePlanner> tablePlan;
    // The plan as the planner of its scheme; null for a plan of the other scheme or none.
    MBRPartitionTable* mbrPlan() const;
    GPTPartitionTable* gptPlan() const;
    // The MBR disk signature of the target's new table, set by the table update from the plan.
    u32 diskSignature = 0;
    std::unique_ptr<FileCopyManager> fileCopier;
    // The NTFS volumes the file steps of one source copy between, opened in this process: the
    // source (its snapshot, or the volume itself where it is held for the run) read-only, the
    // new volume for writing. Open from the scan until the last file step of that source.
    std::unique_ptr<Platform::NtfsBackupTree> sourceTree;
    std::unique_ptr<Platform::NtfsBackupTree> targetTree;
    // The source volumes (first mount points, else partition identifiers) found to need a check
    // while the run copied them all the same, in the order found.
    std::vector<std::string> sourcesNeedingCheck;
    // Source volumes read in place instead of from a snapshot, by their GUID paths: held from
    // their snapshot step until the run ends.
    std::map<std::string, std::unique_ptr<Platform::InPlaceSource>> inPlaceSources;
};

}  // namespace Clone
