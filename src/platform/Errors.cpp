/*
 * Keeps a per-thread last error in Windows numbering, translates Linux errno values into Windows
 * codes, and gives each code a one-line text. The setters write the thread-local value that
 * lastError reads, so an error is visible only to the thread that set it, until that thread sets
 * another. Both tables are searched in order, and the first matching entry wins.
 */
#include "platform/Errors.h"
#include "platform/DeviceIo.h"
#include "platform/Registry.h"
#include "platform/VolumeModel.h"

#include <cerrno>

namespace Platform {

namespace {

// Each thread starts at ERROR_SUCCESS and never sees another thread's error.
thread_local i32 t_lastError = ERROR_SUCCESS;

// err is a Linux errno value and code the Windows number for it. Several errno values share one
// code, for example EAGAIN and EBUSY both give ERROR_BUSY, so the mapping cannot be reversed.
struct ErrnoEntry {
    int err;
    i32 code;
};

// Linux errno values and the Windows number a caller of the Windows call would have seen.
const ErrnoEntry kErrnoMap[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_FILE_NOT_FOUND},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_IO_DEVICE},
    {ENXIO, ERROR_DEV_NOT_EXIST},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {ENOEXEC, ERROR_BAD_FORMAT},
    {EBADF, ERROR_INVALID_HANDLE},
    {ECHILD, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_BUSY},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EXDEV, ERROR_NOT_SUPPORTED},
    {ENODEV, ERROR_DEV_NOT_EXIST},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_DIRECTORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOTTY, ERROR_INVALID_FUNCTION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_DISK_FULL},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_SEEK},
    {EROFS, ERROR_WRITE_PROTECT},
    {EMLINK, ERROR_CANNOT_MAKE},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ERANGE, ERROR_INVALID_PARAMETER},
    {EDEADLK, ERROR_LOCK_VIOLATION},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOLCK, ERROR_LOCK_VIOLATION},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ENODATA, ERROR_NO_DATA},
    {ETIME, ERROR_TIMEOUT},
    {EOVERFLOW, ERROR_INVALID_PARAMETER},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ENOMEDIUM, ERROR_NOT_READY},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EDQUOT, ERROR_DISK_FULL},
};

// code is a Windows error number and text its wording; a code missing from kTexts has no text.
struct TextEntry {
    i32 code;
    const char* text;
};

// Our own one-line wording for every number the layer produces.
const TextEntry kTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The file could not be found."},
    {ERROR_PATH_NOT_FOUND, "The path could not be found."},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory to complete the operation."},
    {ERROR_BAD_FORMAT, "The program has a format that cannot be run."},
    {ERROR_INVALID_DATA, "The data is not valid."},
    {ERROR_OUTOFMEMORY, "Out of memory."},
    {ERROR_INVALID_DRIVE, "The drive could not be found."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The medium is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_SEEK, "The drive cannot seek to the requested position."},
    {ERROR_WRITE_FAULT, "The device cannot be written to."},
    {ERROR_READ_FAULT, "The device cannot be read from."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not working."},
    {ERROR_SHARING_VIOLATION, "The file is in use by another process."},
    {ERROR_LOCK_VIOLATION, "Part of the file is locked by another process."},
    {ERROR_HANDLE_EOF, "The end of the file has been reached."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_DEV_NOT_EXIST, "The device does not exist."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_CANNOT_MAKE, "The file or folder could not be created."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_OPEN_FAILED, "The file or device could not be opened."},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The file name, folder name or volume label syntax is incorrect."},
    {ERROR_DIR_NOT_EMPTY, "The folder is not empty."},
    {ERROR_NOT_LOCKED, "The segment is already unlocked."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "The file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The file name or extension is too long."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The folder name is not valid."},
    {ERROR_FILE_LEVEL_TRIM_NOT_SUPPORTED, "The file system does not support trimming files."},
    {ERROR_OPERATION_ABORTED, "The operation was aborted."},
    {ERROR_IO_INCOMPLETE, "The input/output event is not signalled."},
    {ERROR_IO_PENDING, "The input/output operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to a memory location."},
    {ERROR_INVALID_FLAGS, "The flags are not valid."},
    {ERROR_CANTOPEN, "The configuration key could not be opened."},
    {ERROR_CANTREAD, "The configuration key could not be read."},
    {ERROR_CANTWRITE, "The configuration key could not be written."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The service does not exist as an installed service."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_SERVICE_EXISTS, "The service already exists."},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists."},
    {ERROR_IO_DEVICE, "The request could not be performed because of a device input/output error."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller."},
    {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    {ERROR_TIMEOUT, "This operation returned because the time-out period expired."},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {ERROR_UNRECOGNIZED_VOLUME, "The volume does not contain a recognized file system."},
};

}  // namespace

// Reads only the calling thread's value.
i32 lastError() { return t_lastError; }

void setLastError(i32 code) { t_lastError = code; }

// Example: ENOENT gives ERROR_FILE_NOT_FOUND and 0 gives ERROR_SUCCESS. An errno value not in the
// table gives ERROR_GEN_FAILURE.
i32 errorFromErrno(int err)
{
    for (const ErrnoEntry& e : kErrnoMap)
        if (e.err == err)
            return e.code;
    return ERROR_GEN_FAILURE;
}

// errno is read at the moment of this call, so it must come right after the failing system call,
// before anything else that can change errno.
i32 setLastErrorFromErrno() { return setLastErrorFromErrno(errno); }

i32 setLastErrorFromErrno(int err)
{
    // The stored code is also returned, so a caller can record the error and return it in one
    // statement.
    t_lastError = errorFromErrno(err);
    return t_lastError;
}

// A code without an entry gives an empty string, so a caller that shows the text must handle that
// case.
std::string systemErrorText(i32 code)
{
    for (const TextEntry& e : kTexts)
        if (e.code == code)
            return e.text;
    return std::string();
}

}  // namespace Platform
