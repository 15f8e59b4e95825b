// The outcome of every device, file, stream, block, TRIM, snapshot and compression operation.
// The numbers are stored and exchanged; never renumber them.
#pragma once

#include "runtime/Types.h"

#include <iosfwd>

enum Result : i32 {
    resOK = 0,
    resNotImplemented = 1,
    resInternalError = 2,
    resCancelled = 3,
    resUnhandledOSError = 4,
    resAccessDenied = 5,
    resConnectionLost = 6,
    resProtocolError = 7,
    resTimeout = 8,
    resNotFound = 9,
    resOutOfBounds = 10,
    resIncompleteIO = 11,
    resIOError = 12,
    resSeekError = 13,
    resReadOnly = 14,
    resNotReady = 15,
    resUnalignedIO = 16,
    resInvalidParameter = 17,
    resBusy = 18,
    resInvalidConfiguration = 19,
    resDataViewError = 20,
    resActive = 21,
    resInactive = 22,
    resInvalidRequestType = 23,
    resUnsupportedLayout = 24,
    resNotMounted = 25,
    resLayoutValidationFailed = 26,
    resNotFormatted = 27,
    resCorruptedFileSystem = 28,
    resOutOfSpace = 29,
    resDirectoryNotFound = 30,
    resSharingViolation = 31,
    resLockFailed = 32,
    resNotSupported = 33,
    resEndOfFile = 34,
    resAlreadyExists = 35,
    resNotEmpty = 36,
    resNameTooLong = 37,
};

namespace Utils {

// "resOK" ... "resNameTooLong"; "<Unknown>" for any other value. Static storage.
const char* resultName(Result r);

// The language-file key of a result: "ResultCode." + its name.
const char* const kResultCodeKeyPrefix = "ResultCode.";

}  // namespace Utils

// Writes the result's name, not its number.
std::ostream& operator<<(std::ostream& os, Result r);
