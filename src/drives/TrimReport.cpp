#include "drives/TrimReport.h"

namespace TRIM {

bool anyTrimmed(const VolumeReports& reports)
{
    for (const VolumeReport& r : reports)
        if (r.outcome == VolumeOutcome::trimmed)
            return true;
    return false;
}

bool leftOut(const VolumeReport& report)
{
    return report.outcome == VolumeOutcome::failed && report.result == resTimeout;
}

Result leftOutResult(const VolumeReports& reports)
{
    for (const VolumeReport& r : reports)
        if (leftOut(r))
            return r.result;
    return resOK;
}

std::string leftOutCause(const VolumeReports& reports, Result result,
                         const std::function<std::string(const VolumeReport&)>& name)
{
    if (result == resOK || leftOutResult(reports) != result)
        return std::string();
    std::string said;
    for (const VolumeReport& r : reports)
        if (leftOut(r))
            said += (said.empty() ? "" : "; ") + name(r) + (r.cause.empty() ? std::string() : ": " + r.cause);
    return said;
}

namespace {

// The cause that applies to the drive is the one the user can do something about, whatever the
// order of the volumes: a file held open before too little free space, a damaged, an unmounted
// or a read-only volume, and those before a file system TRIM does not handle, which no action
// changes (a drive whose EFI volume is FAT is not "unsupported" for its data volume's sake).
const std::pair<VolumeOutcome, Result> kRanked[] = {
    {VolumeOutcome::inUse, resSharingViolation},
    {VolumeOutcome::tooLittleSpace, resOutOfSpace},
    {VolumeOutcome::damaged, resCorruptedFileSystem},
    {VolumeOutcome::notMounted, resNotMounted},
    {VolumeOutcome::readOnly, resReadOnly},
    {VolumeOutcome::fileSystemNotHandled, resNotSupported},
    {VolumeOutcome::noBlockMap, resNotSupported},
};

}  // namespace

std::string sentenceEnd(const std::string& phrase)
{
    if (phrase.empty() || phrase.back() == '.' || phrase.back() == '!' || phrase.back() == '?')
        return phrase;
    return phrase + ".";
}

std::string skippedCause(const VolumeReports& reports, Result result,
                         const std::function<std::string(const VolumeReport&)>& name)
{
    if (anyTrimmed(reports) || skippedResult(reports) != result)
        return std::string();
    std::string said;
    for (const auto& [outcome, ranked] : kRanked)
        if (ranked == result)
            for (const VolumeReport& r : reports) {
                if (r.outcome != outcome || r.cause.empty())
                    continue;
                const std::string cause = name ? name(r) + ": " + r.cause : r.cause;
                if (said.find(cause) == std::string::npos)
                    said += (said.empty() ? "" : "; ") + cause;
            }
    return said;
}

Result skippedResult(const VolumeReports& reports)
{
    for (const auto& [outcome, result] : kRanked)
        for (const VolumeReport& r : reports)
            if (r.outcome == outcome)
                return result;
    return resNotMounted;
}

MessageKeys messageKeys(Result result, const VolumeReports& reports)
{
    // A volume left out is passed over as a skipped one is: the run went on past it.
    bool skipped = false, broken = false;
    for (const VolumeReport& r : reports) {
        if (leftOut(r))
            skipped = true;
        else if (r.outcome == VolumeOutcome::failed || r.outcome == VolumeOutcome::notReached)
            broken = true;
        else if (r.outcome != VolumeOutcome::trimmed)
            skipped = true;
    }
    if (result == resOK) {
        if (skipped)
            return {"PanelOptimize.MessageCompletedPartly", "PanelOptimize.MessageCompletedTitle"};
        return {"PanelOptimize.MessageCompleted", "PanelOptimize.MessageCompletedTitle"};
    }
    if (!reports.empty() && !broken && !anyTrimmed(reports))
        return {"PanelOptimize.MessageNothingTrimmed", "PanelOptimize.MessageFailedTitle"};
    // A run that trimmed the drive's other volumes and failed only for those it left out.
    if (!broken && leftOutResult(reports) == result)
        return {"PanelOptimize.MessageCompletedPartly", "PanelOptimize.MessageFailedTitle"};
    if (result == resNotSupported)
        return {"PanelOptimize.MessagePrevented", "PanelOptimize.MessageFailedTitle"};
    return {"PanelOptimize.MessageFailed", "PanelOptimize.MessageFailedTitle"};
}

std::vector<std::pair<const char*, Utils::TextVariables>> reportLines(const VolumeReports& reports)
{
    std::vector<std::pair<const char*, Utils::TextVariables>> lines;
    for (const VolumeReport& r : reports) {
        Utils::TextVariables v;
        v.set("Volume", r.mountPoint.empty() ? r.identifier : r.mountPoint);
        v.set("FileSystem", r.fileSystem);
        v.set("Result", r.result);
        v.set("File", r.file);
        v.set("Process", static_cast<i64>(r.holder));
        v.set("Bytes", r.bytes);
        v.set("MiB", r.bytes >> 20);
        v.set("Cause", r.cause);
        const char* key = "PanelOptimize.VolumeNotReached";
        switch (r.outcome) {
            case VolumeOutcome::trimmed:
                key = "PanelOptimize.VolumeTrimmed";
                break;
            case VolumeOutcome::notMounted:
                // A mount that no longer reaches its file system says so.
                key = r.cause.empty() ? "PanelOptimize.VolumeNotMounted" : "PanelOptimize.VolumeNotMountedCause";
                break;
            case VolumeOutcome::fileSystemNotHandled:
                key = "PanelOptimize.VolumeFileSystemNotHandled";
                break;
            case VolumeOutcome::tooLittleSpace:
                // Free space that could not be used says why; else no more than what stays free.
                key = r.cause.empty() ? "PanelOptimize.VolumeTooLittleSpace" : "PanelOptimize.VolumeTooLittleSpaceCause";
                break;
            case VolumeOutcome::noBlockMap:
                key = "PanelOptimize.VolumeNoBlockMap";
                break;
            case VolumeOutcome::damaged:
                key = "PanelOptimize.VolumeDamaged";
                break;
            case VolumeOutcome::inUse:
                key = "PanelOptimize.VolumeInUse";
                break;
            case VolumeOutcome::readOnly:
                key = "PanelOptimize.VolumeReadOnly";
                break;
            case VolumeOutcome::failed:
                // The step that failed says why where it knew (a volume gone under the run,
                // its OS error's text), as the skipped volumes' lines give theirs.
                if (r.file.empty()) {
                    key = r.cause.empty() ? "PanelOptimize.VolumeFailed" : "PanelOptimize.VolumeFailedCause";
                    // The cause ends the volume's line.
                    v["Cause"] = sentenceEnd(r.cause);
                }
                else if (r.holder < 0)
                    key = "PanelOptimize.VolumeWorkFileInTheWay";
                else
                    key = "PanelOptimize.VolumeWorkFileHeld";
                break;
            case VolumeOutcome::notReached:
                break;
        }
        lines.emplace_back(key, std::move(v));
    }
    return lines;
}

std::vector<std::pair<const char*, Utils::TextVariables>> noteLines(const VolumeReports& reports)
{
    std::vector<std::pair<const char*, Utils::TextVariables>> lines = reportLines(reports);
    for (size_t i = 0; i < lines.size(); ++i) {
        const VolumeReport& r = reports[i];
        const char*& key = lines[i].first;
        // A cause that is known says it all (a mount that no longer reaches its file system, one
        // that does not answer, free space that cannot be used); the result's words would only
        // say it again.
        if (!r.cause.empty() && r.outcome != VolumeOutcome::inUse) {
            key = "PanelOptimize.NoteCause";
            // The note's line gives the cause its full stop itself.
            lines[i].second["Cause"] = r.cause;
            continue;
        }
        switch (r.outcome) {
            case VolumeOutcome::notMounted:
                key = "PanelOptimize.NoteNotMounted";
                break;
            case VolumeOutcome::fileSystemNotHandled:
                key = "PanelOptimize.NoteFileSystemNotHandled";
                break;
            case VolumeOutcome::tooLittleSpace:
                key = "PanelOptimize.NoteTooLittleSpace";
                break;
            case VolumeOutcome::noBlockMap:
                key = "PanelOptimize.NoteNoBlockMap";
                break;
            case VolumeOutcome::damaged:
                key = "PanelOptimize.NoteDamaged";
                break;
            case VolumeOutcome::inUse:
                key = "PanelOptimize.NoteInUse";
                break;
            case VolumeOutcome::readOnly:
                key = "PanelOptimize.NoteReadOnly";
                break;
            default:
                key = "PanelOptimize.NoteFailed";
                break;
        }
    }
    return lines;
}

}  // namespace TRIM
