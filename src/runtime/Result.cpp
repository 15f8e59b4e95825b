/*
 * Maps each Result value to its enumerator's name through a table indexed by the number, and gives
 * the stream operator that writes that name instead of the number.
 */
#include "runtime/Result.h"

#include <ostream>

namespace Utils {

const char* resultName(Result r)
{
    // The order must follow the enum's numbering exactly, because index v holds the name of value
    // v; a new result needs its name appended here at the same position.
    static const char* const kNames[] = {
        "resOK",
        "resNotImplemented",
        "resInternalError",
        "resCancelled",
        "resUnhandledOSError",
        "resAccessDenied",
        "resConnectionLost",
        "resProtocolError",
        "resTimeout",
        "resNotFound",
        "resOutOfBounds",
        "resIncompleteIO",
        "resIOError",
        "resSeekError",
        "resReadOnly",
        "resNotReady",
        "resUnalignedIO",
        "resInvalidParameter",
        "resBusy",
        "resInvalidConfiguration",
        "resDataViewError",
        "resActive",
        "resInactive",
        "resInvalidRequestType",
        "resUnsupportedLayout",
        "resNotMounted",
        "resLayoutValidationFailed",
        "resNotFormatted",
        "resCorruptedFileSystem",
        "resOutOfSpace",
        "resDirectoryNotFound",
        "resSharingViolation",
        "resLockFailed",
        "resNotSupported",
        "resEndOfFile",
        "resAlreadyExists",
        "resNotEmpty",
        "resNameTooLong",
    };
    const i32 v = static_cast<i32>(r);
    // Negative values and any value past the last entry, such as 38, answer "<Unknown>" instead of
    // reading beyond the table.
    if (v < 0 || v >= static_cast<i32>(sizeof(kNames) / sizeof(kNames[0])))
        return "<Unknown>";
    return kNames[v];
}

}  // namespace Utils

std::ostream& operator<<(std::ostream& os, Result r) { return os << Utils::resultName(r); }
