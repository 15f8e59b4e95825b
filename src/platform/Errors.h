// Windows error numbers as the rest of the suite sees them.
//
// The code above the platform layer keeps Windows's error handling: a failed call leaves a
// Windows error number as the calling thread's "last OS error", and Utils::mapOSError turns it
// into a Result. This unit owns the numbers, the mapping from errno and the text of each number.
#pragma once

#include "base/Types.h"

#include <string>

namespace Platform {

// Error numbers the layer produces or the callers test for. The values are Windows's.
enum : i32 {
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_DATA = 13,
    ERROR_OUTOFMEMORY = 14,
    ERROR_INVALID_DRIVE = 15,
    ERROR_NO_MORE_FILES = 18,
    ERROR_WRITE_PROTECT = 19,
    ERROR_NOT_READY = 21,
    ERROR_CRC = 23,
    ERROR_SEEK = 25,
    ERROR_WRITE_FAULT = 29,
    ERROR_READ_FAULT = 30,
    ERROR_GEN_FAILURE = 31,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_LOCK_VIOLATION = 33,
    ERROR_HANDLE_EOF = 38,
    ERROR_HANDLE_DISK_FULL = 39,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_DEV_NOT_EXIST = 55,
    ERROR_FILE_EXISTS = 80,
    ERROR_CANNOT_MAKE = 82,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_BROKEN_PIPE = 109,
    ERROR_OPEN_FAILED = 110,
    ERROR_BUFFER_OVERFLOW = 111,
    ERROR_DISK_FULL = 112,
    ERROR_CALL_NOT_IMPLEMENTED = 120,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_INVALID_NAME = 123,
    ERROR_DIR_NOT_EMPTY = 145,
    ERROR_BUSY = 170,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_NO_DATA = 232,
    ERROR_WAIT_TIMEOUT = 258,
    ERROR_NO_MORE_ITEMS = 259,
    ERROR_DIRECTORY = 267,
    ERROR_MORE_DATA = 234,
    ERROR_FILE_LEVEL_TRIM_NOT_SUPPORTED = 326,
    ERROR_OPERATION_ABORTED = 995,
    ERROR_IO_INCOMPLETE = 996,
    ERROR_IO_PENDING = 997,
    ERROR_NOACCESS = 998,
    ERROR_INVALID_FLAGS = 1004,
    ERROR_CANTOPEN = 1011,
    ERROR_CANTREAD = 1012,
    ERROR_CANTWRITE = 1013,
    ERROR_SERVICE_DOES_NOT_EXIST = 1060,
    ERROR_SERVICE_NOT_ACTIVE = 1062,
    ERROR_SERVICE_ALREADY_RUNNING = 1056,
    ERROR_SERVICE_EXISTS = 1073,
    ERROR_IO_DEVICE = 1117,
    ERROR_NO_UNICODE_TRANSLATION = 1113,
    ERROR_TIMEOUT = 1460,
    ERROR_NOT_ALL_ASSIGNED = 1300,
    ERROR_NO_SUCH_PRIVILEGE = 1313,
    ERROR_PRIVILEGE_NOT_HELD = 1314,
    ERROR_NONE_MAPPED = 1332,
    ERROR_BAD_FORMAT = 11,
    ERROR_NOT_FOUND = 1168,
    ERROR_NOT_LOCKED = 158,
    ERROR_NOT_OWNER = 288,
    ERROR_CANT_RESOLVE_FILENAME = 1921,
};

// The calling thread's last OS error (GetLastError / SetLastError).
i32 lastError();
void setLastError(i32 code);

// The Windows number nearest to a Linux errno value.
i32 errorFromErrno(int err);

// Sets the last OS error from errno (or from the value given) and returns it.
i32 setLastErrorFromErrno();
i32 setLastErrorFromErrno(int err);

// The system's one-line text for an error number; empty when the number has none.
std::string systemErrorText(i32 code);

}  // namespace Platform
