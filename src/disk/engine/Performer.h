// The public object of a clone performer: it forwards to its PerformerImpl, which owns it. A
// caller gets one from Clone::Manager::createPerformer and gives it back through
// Clone::Manager::destroyPerformer.
#pragma once

#include "base/Types.h"
#include "disk/model/ClonePartitionScheme.h"
#include "disk/model/ErrorCode.h"
#include "runtime/ErrorInfo.h"

#include <string>
#include <vector>

namespace Clone {

class Device;
class Partition;
class PerformerEventHandler;
class PerformerImpl;

class Performer {
public:
    explicit Performer(PerformerImpl* impl) : m_impl(impl) {}
    Performer(const Performer&) = delete;
    Performer& operator=(const Performer&) = delete;

    ErrorCode reset();
    ErrorCode setTarget(Device* device);
    // Busy while performing.
    ErrorCode setTargetPartitionScheme(PartitionScheme scheme);
    PartitionScheme targetPartitionScheme() const;
    void setClearTarget(bool clear);
    bool clearTarget() const;
    ErrorCode addSource(Partition* partition);
    u32 sourceCount() const;
    // The getters with an index answer null, 0 or false past the source count.
    Partition* sourcePartition(u32 index) const;
    ErrorCode setSourceSize(u32 index, u64 bytes);
    u64 sourceSize(u32 index) const;
    ErrorCode setSourceActive(u32 index, bool active);
    bool sourceActive(u32 index) const;
    ErrorCode setSourceBootVolume(u32 index, bool bootVolume);
    bool sourceBootVolume(u32 index) const;
    ErrorCode setSourceSystemVolume(u32 index, bool systemVolume);
    bool sourceSystemVolume(u32 index) const;
    void setEventHandler(PerformerEventHandler* handler);
    // Busy while performing.
    ErrorCode setReplaceActive(bool replace);
    bool replaceActive() const;
    bool isPerforming() const;
    // Validates on a context of its own, which is dropped with its plans.
    ErrorCode validate();
    // Busy when a run is already going on.
    ErrorCode perform();
    // Why the last run failed (the OS error, the snapshot helper's account), beside the code
    // perform answered, or why the last validate refused; a record without failure when there
    // is no such account.
    Utils::ErrorInfo failureCause() const;
    // The source volumes (their first mount points, else their partitions' identifiers) that the
    // last run found to need a check and copied all the same (a cluster bitmap that marks
    // clusters of files free); the run's end tells the user of them, whatever its result.
    std::vector<std::string> sourcesNeedingCheck() const;

    PerformerImpl* impl() const { return m_impl; }

private:
    PerformerImpl* m_impl;
};

}  // namespace Clone
