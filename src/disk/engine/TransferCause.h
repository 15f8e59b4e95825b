// The cause of a failed block transfer of the clone (a read of a source, a write of the
// target), taken right after the reader or writer answered.
#pragma once

#include "platform/Errors.h"
#include "runtime/ErrorInfo.h"
#include "runtime/ErrorMap.h"

#include <string>
#include <utility>

namespace Clone {

// The block readers and writers of handles answer with a Result and leave the failing call's
// Windows error (or the drive's injected fault) as the last OS error: read at once, before
// anything else runs on the thread, it is kept where the answer is that error's mapping. An
// answer of the transfer's own (a request outside the area, a short transfer) has no OS error
// behind it and is kept alone.
inline Utils::ErrorInfo transferCause(Result answered, std::string what)
{
    const i32 error = Platform::lastError();
    if (error != Platform::ERROR_SUCCESS && Utils::mapOSError(error) == answered)
        return Utils::ErrorInfo::fromOSError(error, std::move(what));
    return Utils::ErrorInfo::fromResult(answered, std::move(what));
}

}  // namespace Clone
