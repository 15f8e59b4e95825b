// What a TRIM run did with each volume of its drive: trimmed, or skipped and why, or failed,
// or not reached because the run ended before it. The run's result follows from it (a run that
// trimmed no volume has not succeeded), and the TRIM page turns it into the lines of its end
// message.
#pragma once

#include "runtime/Result.h"
#include "runtime/TextVariables.h"
#include "runtime/Types.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace TRIM {

enum class VolumeOutcome : i32 {
    trimmed,
    notMounted,            // no mount point, or none this machine can query
    fileSystemNotHandled,  // a file system TRIM does not work on (its name in fileSystem)
    tooLittleSpace,        // no more than the 512 MiB that stay free, or more that cannot be used (cause)
    noBlockMap,            // the file system does not tell where a file lies
    inUse,                 // something holds it: the programs, files, folders or device holders in cause
    readOnly,              // it is mounted read-only
    damaged,               // the boot sector gives no clusters
    failed,                // the run failed on it (result, and the held work file in file), or
                           // went past it (leftOut)
    notReached,            // the run ended before it
};

struct VolumeReport {
    std::string identifier;
    std::string mountPoint;
    std::string fileSystem;
    VolumeOutcome outcome = VolumeOutcome::notReached;
    Result result = resOK;
    u64 bytes = 0;       // trimmed: the bytes discarded
    std::string file;    // failed on a work file another run holds: its path
    long holder = 0;     // and that run's process id (0 when unknown, -1 when it is no work file)
    std::string cause;   // failed: why, as the failing step knew it (its OS error's text, ...)
};

using VolumeReports = std::vector<VolumeReport>;

bool anyTrimmed(const VolumeReports& reports);
// Whether the run went past the volume without trimming it and went on with the drive's other
// volumes: failed with resTimeout, its file system did not answer.
bool leftOut(const VolumeReport& report);
// The result of a run that failed on nothing else but left volumes out: theirs (resTimeout);
// resOK when it left none out.
Result leftOutResult(const VolumeReports& reports);
// What the volumes a run left out say, each after its name as name gives it ("<name>: <cause>"),
// joined by "; "; empty when the run left none out or ended with another result than theirs.
std::string leftOutCause(const VolumeReports& reports, Result result,
                         const std::function<std::string(const VolumeReport&)>& name);
// The result of a run that trimmed nothing and failed on nothing: the cause of the skipped
// volumes that a user can act on first (resSharingViolation, resOutOfSpace,
// resCorruptedFileSystem, resNotMounted, then resNotSupported), whatever the volumes' order;
// resNotMounted without reports.
Result skippedResult(const VolumeReports& reports);
// What kept the volumes that gave a run that result from being trimmed, as their reports say
// (the programs that hold them, a copy of a mount held in another mount namespace, a capability
// the process lacks), the volumes' causes joined by "; "; empty when none of them says. Where
// name is given, each cause follows its volume's name as name gives it ("<name>: <cause>").
std::string skippedCause(const VolumeReports& reports, Result result,
                         const std::function<std::string(const VolumeReport&)>& name = {});
// A cause (a phrase) that ends a line, with its full stop: once, where it has none of its own.
std::string sentenceEnd(const std::string& phrase);

// The end message of the TRIM page for a run's result and report: the headline key and the
// caption key. A run that did not trim every volume it could have (one skipped, or left out) is
// never headed as one that did: "only part" where it trimmed one, "none" where it trimmed none.
struct MessageKeys {
    const char* message;
    const char* caption;
};
MessageKeys messageKeys(Result result, const VolumeReports& reports);
// One line per volume: its text key and variables ("Volume", "FileSystem", "Result", "File",
// "Process", "Bytes", "Cause").
std::vector<std::pair<const char*, Utils::TextVariables>> reportLines(const VolumeReports& reports);
// The same for the TRIM page's note before Start, of the volumes a run would pass over: what
// keeps each volume from a run now, in the present tense ("<volume>: it is not mounted.").
std::vector<std::pair<const char*, Utils::TextVariables>> noteLines(const VolumeReports& reports);

}  // namespace TRIM
