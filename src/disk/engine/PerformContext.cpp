/*
 * Holds the per-run state of a clone performer and passes progress on to the performer's event
 * handler. The constructor creates the file copier up front, and the destructor releases the run's
 * resources in a fixed order. Report stores the last action and counts before handing them on, so
 * the fields hold them even when no handler is set.
 */
#include "disk/engine/PerformContext.h"

#include "disk/engine/FileCopyManager.h"
#include "disk/engine/GPTPartitionTable.h"
#include "disk/engine/MBRPartitionTable.h"
#include "disk/engine/PerformerActionManager.h"
#include "disk/engine/PerformerEventHandler.h"
#include "disk/engine/PerformerImpl.h"
#include "disk/engine/VSSManager.h"
#include "platform/InPlaceSource.h"
#include "platform/linux/NtfsBackupTree.h"
#include "runtime/BlockWriter.h"

namespace Clone {

PerformContext::PerformContext(PerformerImpl* performer)
    : performer(performer), fileCopier(std::make_unique<FileCopyManager>())
{
}

PerformContext::~PerformContext()
{
    // The copier stops before the volumes it copies between close, and they close before the
    // snapshots they may be read from go.
    fileCopier.reset();
    targetTree.reset();
    sourceTree.reset();
    inPlaceSources.clear();
    targetWriter.reset();
    // Only the stored value is dropped here; the writer reset just above owned the handle.
    targetHandle = Platform::kInvalidFileHandle;
    if (snapshotClient) {
        snapshotClient->quit();
        snapshotClient.reset();
    }
    tablePlan.reset();
}

MBRPartitionTable* PerformContext::mbrPlan() const
{
    return dynamic_cast<MBRPartitionTable*>(tablePlan.get());
}

GPTPartitionTable* PerformContext::gptPlan() const
{
    return dynamic_cast<GPTPartitionTable*>(tablePlan.get());
}

void PerformContext::reportProgress(const PerformerActionManager& manager)
{
    report(manager.currentType(), manager.weightedProgress(), manager.weightedTotal());
}

void PerformContext::report(ActionType type, u64 doneValue, u64 totalValue)
{
    action = type;
    done = doneValue;
    total = totalValue;
    // With a null performer or no handler, the call only updates the three fields.
    if (performer && performer->eventHandler)
        performer->eventHandler->progress(action, done, total, cancel);
}

}  // namespace Clone
