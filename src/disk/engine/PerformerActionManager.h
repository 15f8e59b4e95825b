// The plan of one clone run: the actions in their order, which one is current, when it
// started, and the weighted progress of the whole run. After the last action of a complete run
// it logs how long each action took against its weighted share of the work.
#pragma once

#include "base/Types.h"
#include "disk/engine/ActionType.h"
#include "disk/engine/PerformerAction.h"

#include <functional>
#include <memory>
#include <vector>

namespace Clone {

class PartitionImpl;

class PerformerActionManager {
public:
    PerformerActionManager();
    ~PerformerActionManager();
    PerformerActionManager(const PerformerActionManager&) = delete;
    PerformerActionManager& operator=(const PerformerActionManager&) = delete;

    // The job-wide actions.
    PerformerAction* addValidateSetup();
    PerformerAction* addEnableBackupPrivilege();
    PerformerAction* addCreateWriter();
    PerformerAction* addInitializeVSS();
    PerformerAction* addUpdatePartitionTable();
    // The actions on one source partition.
    PerformerAction* addCreateSnapshot(PartitionImpl* source);
    PerformerAction* addCreateFilesystem(PartitionImpl* source);
    PerformerAction* addRawCopyPartition(PartitionImpl* source);
    PerformerAction* addFindNewVolume(PartitionImpl* source);
    PerformerAction* addUnmountNewVolume(PartitionImpl* source);
    PerformerAction* addFindNewGlobalName(PartitionImpl* source);
    PerformerAction* addScanSourceFiles(PartitionImpl* source);
    PerformerAction* addCreateTargetDirectories(PartitionImpl* source);
    PerformerAction* addCopyFiles(PartitionImpl* source);
    PerformerAction* addSetTargetDirPermissions(PartitionImpl* source);
    PerformerAction* addAdjustMountRegistry(PartitionImpl* source);
    PerformerAction* addAdjustBCD(PartitionImpl* source);
    PerformerAction* addAdjustBootINI(PartitionImpl* source);

    void setWeight(PerformerAction& action, double weight);
    // A progress above the count raises the count (with a warning).
    void setProgress(PerformerAction& action, u64 value);
    // A count below the progress lowers the progress (with a warning).
    void setCount(PerformerAction& action, u64 value);

    // Sum of count x weight over every action, each product truncated on its own.
    u64 weightedTotal() const;
    // Sum of progress x weight over the actions up to the current one; 0 before the first.
    u64 weightedProgress() const;

    // Ends the current action (its elapsed time; every action so far counts as complete) and
    // makes the next one current. Null at the end; the call that reaches the end logs the
    // timing summary.
    PerformerAction* nextAction();
    // The timing summary at debug level; nothing when no time or no work was counted.
    void logTimings() const;

    i32 currentIndex() const { return m_currentIndex; }
    ActionType currentType() const { return m_currentType; }
    const std::vector<std::unique_ptr<PerformerAction>>& actions() const { return m_actions; }
    PerformerAction* action(u32 index) const { return index < m_actions.size() ? m_actions[index].get() : nullptr; }
    u32 actionCount() const { return static_cast<u32>(m_actions.size()); }

    // Milliseconds since 1970-01-01 UTC; the system clock unless a test replaces it.
    using Clock = std::function<u64()>;
    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    PerformerAction* add(ActionType type, PartitionImpl* source);
    u64 now() const;

    i32 m_currentIndex = -1;
    std::vector<std::unique_ptr<PerformerAction>> m_actions;
    ActionType m_currentType = ActionType::Idle;
    u64 m_startTime = 0;
    Clock m_clock;
};

}  // namespace Clone
