// Where a long piece of work that runs inside a job without knowing it (a medium builder, the
// ramdisk rebuild) reports how far it has got, and learns of the job's stop request.
#pragma once

#include "runtime/Types.h"

namespace Threads {

class ProgressSink {
public:
    virtual ~ProgressSink();
    // Answering false asks the work to stop.
    virtual bool reportProgress(u64 done, u64 total) = 0;
};

}  // namespace Threads
