#include "runtime/ErrorMap.h"

#include "platform/Errors.h"
#include "runtime/Log.h"

#include <cstdio>

namespace Utils {

Result mapOSError(i32 code)
{
    using namespace Platform;
    switch (code) {
    case ERROR_SUCCESS:
        // A caller asking to map "no error" has lost the real one.
        return resInternalError;
    case ERROR_INVALID_FUNCTION:
        return resInvalidRequestType;
    case ERROR_FILE_NOT_FOUND:
        return resNotFound;
    case ERROR_PATH_NOT_FOUND:
        return resDirectoryNotFound;
    case ERROR_ACCESS_DENIED:
        return resAccessDenied;
    case ERROR_NOT_READY:
        return resNotReady;
    case ERROR_SHARING_VIOLATION:
        return resSharingViolation;
    case ERROR_NOT_SUPPORTED:
        return resInvalidRequestType;
    case ERROR_DEV_NOT_EXIST:
        return resNotReady;
    case ERROR_INVALID_PARAMETER:
        return resInvalidParameter;
    case ERROR_DISK_FULL:
        return resOutOfSpace;
    case ERROR_BUSY:
        return resBusy;
    case ERROR_FILE_LEVEL_TRIM_NOT_SUPPORTED:
        return resNotSupported;
    case ERROR_IO_DEVICE:
        return resIOError;
    case ERROR_WRITE_PROTECT:
        return resReadOnly;
    case ERROR_TIMEOUT:
        // A look given up on after its bound: a file system that does not answer (a stopped
        // FUSE daemon), a network that does not.
        return resTimeout;
    default:
        break;
    }
    LOG_ERROR << "Could not map OS error " << code << " (" << osErrorText(code) << ")";
    return resUnhandledOSError;
}

std::string osErrorText(i32 code)
{
    std::string text = Platform::systemErrorText(code);
    size_t cut = text.find('\r');
    if (cut != std::string::npos)
        text.resize(cut);
    cut = text.find('\n');
    if (cut != std::string::npos)
        text.resize(cut);
    return text;
}

std::string osErrorDescription(i32 code)
{
    char number[16];
    if (code >= 0)
        std::snprintf(number, sizeof(number), "%d", code);
    else
        std::snprintf(number, sizeof(number), "%x", static_cast<u32>(code));
    return osErrorText(code) + " (" + number + ")";
}

std::string osErrorLogText(i32 code)
{
    // A number the system has no words for stands alone, without an empty "()".
    const std::string text = osErrorText(code);
    return text.empty() ? std::to_string(code) : std::to_string(code) + " (" + text + ")";
}

}  // namespace Utils
