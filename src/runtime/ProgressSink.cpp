/*
 * Gives the abstract progress interface its out-of-line virtual destructor.
 */
#include "runtime/ProgressSink.h"

namespace Threads {

ProgressSink::~ProgressSink() = default;

}  // namespace Threads
