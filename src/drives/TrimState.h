// The state of a TRIM run, as a TRIM job reports it, and its display names.
#pragma once

#include "runtime/Types.h"

#include <iosfwd>
#include <string>

namespace TRIM {

enum TrimState : i32 {
    tsIdle = 0,
    tsInitializing = 1,
    tsAnalyzingDrive = 2,
    tsValidatingLayout = 3,
    tsAnalyzingUnusedSpace = 4,  // shown only; no method enters it
    tsTrimming = 5,
    tsStopping = 6,
};

// "Idle" ... "Stopping"; "<Unknown>" for any other value. Static storage.
const char* stateName(TrimState state);

std::string toString(TrimState state);

}  // namespace TRIM

std::ostream& operator<<(std::ostream& os, TRIM::TrimState state);
