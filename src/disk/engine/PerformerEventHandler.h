// The progress callback of a clone run: before every action, from time to time inside long
// ones, and once at the end (Idle). Setting cancel asks the run to stop.
#pragma once

#include "base/Types.h"
#include "disk/engine/ActionType.h"

namespace Clone {

class PerformerEventHandler {
public:
    virtual ~PerformerEventHandler() = default;
    // done and total are weighted byte counts of the whole run.
    virtual void progress(ActionType action, u64 done, u64 total, bool& cancel) = 0;
};

}  // namespace Clone
