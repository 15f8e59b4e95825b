// One planned step of a clone run: its type, the source partition it works on (none for the
// job-wide steps), its progress against its count of units, its place in the plan, the weight
// that turns its units into bytes of copying, and how long it took.
#pragma once

#include "base/Types.h"
#include "disk/engine/ActionType.h"

#include <string>

namespace Clone {

class PartitionImpl;

struct PerformerAction {
    ActionType type = ActionType::Idle;
    PartitionImpl* source = nullptr;
    u64 progress = 0;
    u64 count = 1;
    u32 index = 0;
    double weight = 1.0;
    u64 elapsed = 0;  // milliseconds; set when the next action starts

    // "Action 3: CreateSnapshot on <identifier> progress 0/1", as the run's log lines name it.
    std::string text() const;
};

}  // namespace Clone
