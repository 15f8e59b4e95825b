/*
 * Builds ErrorInfo records and turns them into text: one line for the log and a shorter reason to
 * show a person. Both use the OS-error text helpers from ErrorMap.
 */
#include "runtime/ErrorInfo.h"

#include "runtime/ErrorMap.h"

#include <cstdio>
#include <ostream>

namespace Utils {

namespace {

std::string senseText(const SenseCode& sense)
{
    char text[24];
    // Example: key 5, asc 0x24 and ascq 0 give "5/24/00"; the longest text, FF/FF/FF, fits with
    // room to spare.
    std::snprintf(text, sizeof(text), "%X/%02X/%02X", sense.key, sense.asc, sense.ascq);
    return text;
}

}  // namespace

ErrorInfo ErrorInfo::fromOSError(i32 osError, std::string what)
{
    ErrorInfo info;
    // mapOSError logs codes it cannot map, so building a record from an unknown code also writes a
    // log line.
    info.result = mapOSError(osError);
    info.osError = osError;
    info.what = std::move(what);
    return info;
}

ErrorInfo ErrorInfo::fromResult(Result result, std::string what)
{
    ErrorInfo info;
    info.result = result;
    info.what = std::move(what);
    return info;
}

std::string describeError(const ErrorInfo& info)
{
    // A record counts as empty only when its result, OS error, sense and detail are all unset; a
    // what text alone still gives "no error".
    if (!info.failed() && info.osError == 0 && !info.sense && info.detail.empty())
        return "no error";
    std::string text;
    if (!info.what.empty())
        text = info.what + ": ";
    text += resultName(info.result);
    if (info.osError != 0)
        text += ", OS error " + osErrorLogText(info.osError);
    if (info.sense)
        text += ", sense " + senseText(*info.sense);
    if (!info.detail.empty())
        text += ": " + info.detail;
    return text;
}

std::string errorReason(const ErrorInfo& info)
{
    if (!info.detail.empty())
        return info.detail;
    if (info.osError != 0) {
        // An OS error the system has no words for falls through to the sense.
        const std::string text = osErrorText(info.osError);
        if (!text.empty())
            return text;
    }
    if (info.sense)
        return "sense " + senseText(*info.sense);
    return std::string();
}

std::ostream& operator<<(std::ostream& os, const ErrorInfo& info)
{
    return os << describeError(info);
}

}  // namespace Utils
