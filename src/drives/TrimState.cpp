/*
 * Maps each TrimState value to a fixed display name, which the string and stream forms both use.
 */
#include "drives/TrimState.h"

#include <ostream>

namespace TRIM {

const char* stateName(TrimState state)
{
    switch (state) {
        case tsIdle: return "Idle";
        case tsInitializing: return "Initializing";
        case tsAnalyzingDrive: return "AnalyzingDrive";
        case tsValidatingLayout: return "ValidatingLayout";
        case tsAnalyzingUnusedSpace: return "AnalyzingUnusedSpace";
        case tsTrimming: return "Trimming";
        case tsStopping: return "Stopping";
    }
    // Reached only by a value outside the enumerators, such as 7 cast to TrimState.
    return "<Unknown>";
}

std::string toString(TrimState state)
{
    return stateName(state);
}

}  // namespace TRIM

std::ostream& operator<<(std::ostream& os, TRIM::TrimState state)
{
    return os << TRIM::stateName(state);
}
