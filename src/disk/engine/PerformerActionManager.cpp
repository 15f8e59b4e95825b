/*
 * Keeps the ordered list of a run's actions, advances through it and turns their counts and
 * progress into weighted totals for progress reports. The add methods append actions and give each
 * its position as its index. nextAction closes the current action's timing, marks everything
 * before the new current action complete and, on running past the last one, logs the timing
 * summary. setProgress and setCount adjust each other so that progress never exceeds count. Time
 * comes from the injected clock, else the system clock in milliseconds.
 */
#include "disk/engine/PerformerActionManager.h"

#include "runtime/Log.h"

#include <chrono>
#include <cstdio>

namespace Clone {

namespace {

// Formats with three decimals for the timing log; for example, 25.5 gives "25.500".
std::string fixed3(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%0.3f", value);
    return text;
}

}  // namespace

PerformerActionManager::PerformerActionManager() = default;

PerformerActionManager::~PerformerActionManager() = default;

PerformerAction* PerformerActionManager::add(ActionType type, PartitionImpl* source)
{
    auto action = std::make_unique<PerformerAction>();
    action->type = type;
    action->source = source;
    // The first action added gets index 0, so indices follow the vector's order.
    action->index = static_cast<u32>(m_actions.size());
    // The vector holds unique pointers, so the pointer returned below stays valid as later adds
    // grow the vector.
    m_actions.push_back(std::move(action));
    return m_actions.back().get();
}

PerformerAction* PerformerActionManager::addValidateSetup()
{
    return add(ActionType::ValidateSetup, nullptr);
}

PerformerAction* PerformerActionManager::addEnableBackupPrivilege()
{
    return add(ActionType::EnableBackupPrivilege, nullptr);
}

PerformerAction* PerformerActionManager::addCreateWriter()
{
    return add(ActionType::CreateWriter, nullptr);
}

PerformerAction* PerformerActionManager::addInitializeVSS()
{
    return add(ActionType::InitializeVSS, nullptr);
}

PerformerAction* PerformerActionManager::addUpdatePartitionTable()
{
    return add(ActionType::UpdatePartitionTable, nullptr);
}

PerformerAction* PerformerActionManager::addCreateSnapshot(PartitionImpl* source)
{
    return add(ActionType::CreateSnapshot, source);
}

PerformerAction* PerformerActionManager::addCreateFilesystem(PartitionImpl* source)
{
    return add(ActionType::CreateFilesystem, source);
}

PerformerAction* PerformerActionManager::addRawCopyPartition(PartitionImpl* source)
{
    return add(ActionType::RawCopyPartition, source);
}

PerformerAction* PerformerActionManager::addFindNewVolume(PartitionImpl* source)
{
    return add(ActionType::FindNewVolume, source);
}

PerformerAction* PerformerActionManager::addUnmountNewVolume(PartitionImpl* source)
{
    return add(ActionType::UnmountNewVolume, source);
}

PerformerAction* PerformerActionManager::addFindNewGlobalName(PartitionImpl* source)
{
    return add(ActionType::FindNewGlobalName, source);
}

PerformerAction* PerformerActionManager::addScanSourceFiles(PartitionImpl* source)
{
    return add(ActionType::ScanSourceFiles, source);
}

PerformerAction* PerformerActionManager::addCreateTargetDirectories(PartitionImpl* source)
{
    return add(ActionType::CreateTargetDirectories, source);
}

PerformerAction* PerformerActionManager::addCopyFiles(PartitionImpl* source)
{
    return add(ActionType::CopyFiles, source);
}

PerformerAction* PerformerActionManager::addSetTargetDirPermissions(PartitionImpl* source)
{
    return add(ActionType::SetTargetDirPermissions, source);
}

PerformerAction* PerformerActionManager::addAdjustMountRegistry(PartitionImpl* source)
{
    return add(ActionType::AdjustMountRegistry, source);
}

PerformerAction* PerformerActionManager::addAdjustBCD(PartitionImpl* source)
{
    return add(ActionType::AdjustBCD, source);
}

PerformerAction* PerformerActionManager::addAdjustBootINI(PartitionImpl* source)
{
    return add(ActionType::AdjustBootINI, source);
}

void PerformerActionManager::setWeight(PerformerAction& action, double weight)
{
    action.weight = weight;
}

void PerformerActionManager::setProgress(PerformerAction& action, u64 value)
{
    if (value > action.count) {
        LOG_WARNING << "CurrentProgress " << value << " larger than action " << action.index << " ProgressCount "
                    << action.count << ", adjusting";
        // The nested setCount sees a value above the old progress, which was at most the old
        // count, so it does not call back here.
        setCount(action, value);
    }
    action.progress = value;
}

void PerformerActionManager::setCount(PerformerAction& action, u64 value)
{
    if (value < action.progress) {
        LOG_WARNING << "ProgressCount " << value << " less than action " << action.index << " Progress "
                    << action.progress << ", adjusting";
        // The nested setProgress sees a value below the old count and only sets progress. For
        // example, progress 8 with count 10 and setCount(5) sets progress to 5, then count to 5.
        setProgress(action, value);
    }
    action.count = value;
}

u64 PerformerActionManager::weightedTotal() const
{
    u64 total = 0;
    for (const auto& action : m_actions)
        total += static_cast<u64>(static_cast<double>(action->count) * action->weight);
    return total;
}

u64 PerformerActionManager::weightedProgress() const
{
    u64 done = 0;
    // At index -1 the loop never runs; after the end, the size bound stops it at the last action.
    for (i32 i = 0; i <= m_currentIndex && i < static_cast<i32>(m_actions.size()); ++i)
        done += static_cast<u64>(static_cast<double>(m_actions[static_cast<size_t>(i)]->progress) *
                                 m_actions[static_cast<size_t>(i)]->weight);
    return done;
}

u64 PerformerActionManager::now() const
{
    if (m_clock)
        return m_clock();
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
}

PerformerAction* PerformerActionManager::nextAction()
{
    const i32 length = static_cast<i32>(m_actions.size());
    if (m_currentIndex >= length)
        return nullptr;
    const u64 time = now();
    if (m_currentIndex >= 0) {
        // A clock that steps back counts no time rather than an enormous one.
        m_actions[static_cast<size_t>(m_currentIndex)]->elapsed = time >= m_startTime ? time - m_startTime : 0;
    }
    ++m_currentIndex;
    // An action that reported 3 of 5 counts as 5 of 5 once a later action is current, so
    // weightedProgress includes it fully.
    for (i32 i = 0; i < m_currentIndex && i < length; ++i)
        m_actions[static_cast<size_t>(i)]->progress = m_actions[static_cast<size_t>(i)]->count;
    // This is reached once, because later calls find the index equal to the length and return null
    // above, so the summary is logged a single time.
    if (m_currentIndex >= length) {
        logTimings();
        return nullptr;
    }
    // The clock is read once per call, so the ended action's end and the new action's start are
    // the same instant.
    m_startTime = time;
    PerformerAction* action = m_actions[static_cast<size_t>(m_currentIndex)].get();
    m_currentType = action->type;
    return action;
}

void PerformerActionManager::logTimings() const
{
    const u64 total = weightedTotal();
    u64 elapsedAll = 0;
    u64 elapsedUnit = 0;
    u64 countUnit = 0;
    for (const auto& action : m_actions) {
        elapsedAll += action->elapsed;
        // Actions of weight exactly 1.0 give the reference rate behind the Calculated figure.
        if (action->weight == 1.0) {
            elapsedUnit += action->elapsed;
            countUnit += action->count;
        }
    }
    // Both sums are the divisors of the percentages below.
    if (elapsedAll == 0 || total == 0)
        return;
    for (const auto& action : m_actions) {
        const u64 counter = static_cast<u64>(static_cast<double>(action->count) * action->weight);
        // Dividing by one hundredth of the whole gives a percentage: 250 ms of 1000 ms gives
        // 25.000.
        const float timeShare = static_cast<float>(static_cast<double>(action->elapsed) / (elapsedAll / 100.0));
        const float counterShare = static_cast<float>(static_cast<double>(counter) / (total / 100.0));
        std::string line = "Action " + std::to_string(action->index) + " " + actionTypeName(action->type) +
                           ": Elapsed " + std::to_string(action->elapsed) + "ms (" + fixed3(timeShare) +
                           "%) - Counter " + std::to_string(counter) + " (" + fixed3(counterShare) + "%)";
        if (action->weight != 1.0) {
            // The weight at which the action's weighted count would equal its time at the byte
            // rate of the unweighted actions; 0 when that rate or the count is unknown.
            double calculated = 0.0;
            if (elapsedUnit != 0 && action->count != 0)
                calculated = static_cast<double>(action->elapsed) * static_cast<double>(countUnit) /
                             static_cast<double>(elapsedUnit) / static_cast<double>(action->count);
            line += " - Multiplier " + fixed3(action->weight) + " - Calculated " + fixed3(calculated);
        }
        LOG_DEBUG << line;
    }
}

}  // namespace Clone
