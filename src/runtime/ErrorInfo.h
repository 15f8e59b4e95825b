// The cause of a failure, carried up beside its result code.
//
// A Result says what kind of failure it was; the ErrorInfo says why, as far as the part that
// failed knows it: the Windows error number the platform call answered, the SCSI/ATA sense of
// a device command that came back with one, a short text naming what failed ("IOCTL_ATA_PASS_
// THROUGH on /dev/sda") and, where a helper explained itself, its own words. Each layer keeps
// the record it was handed and adds its own result where it maps it; the pages show the detail
// under their generic message and the log gives the whole record in one line.
#pragma once

#include "runtime/Result.h"
#include "runtime/Types.h"

#include <iosfwd>
#include <optional>
#include <string>

namespace Utils {

// Sense key, additional sense code and qualifier of a SCSI command (or of an ATA command sent
// through a SCSI translation layer).
struct SenseCode {
    u8 key = 0;
    u8 asc = 0;
    u8 ascq = 0;

    bool operator==(const SenseCode&) const = default;
};

struct ErrorInfo {
    Result result = resOK;
    // The Windows error number of the failed platform call; 0 where none failed.
    i32 osError = 0;
    std::optional<SenseCode> sense;
    // What failed: the call or step and what it was applied to.
    std::string what;
    // Why, in the words of the part that failed (a helper's diagnostics); empty where it gave
    // none.
    std::string detail;

    bool failed() const { return result != resOK; }

    // A failed platform call: the result is the error number's mapping.
    static ErrorInfo fromOSError(i32 osError, std::string what);
    // A failure without an OS error behind it.
    static ErrorInfo fromResult(Result result, std::string what);
};

// The record in one line for the log: "what: resName, OS error 5 (Access is denied.), sense
// 5/24/00: detail"; the parts that are not there are left out. "no error" for a record without
// a failure.
std::string describeError(const ErrorInfo& info);

// The reason a person is shown under a page's generic message: the helper's detail where there
// is one, else the OS error's text, else the sense in words; empty when the record has none of
// them.
std::string errorReason(const ErrorInfo& info);

// Writes describeError's line.
std::ostream& operator<<(std::ostream& os, const ErrorInfo& info);

}  // namespace Utils
