// The end message of a TRIM run from its result and its volume report: the headline for each
// kind of outcome, the result of a run that trimmed nothing, and one line per volume whose text
// exists in the shipped language file with every variable it names set.
#include "drives/TrimReport.h"
#include "framework/TranslationManager.h"

#include <gtest/gtest.h>


namespace TrimReportTestUnit {  // the unit's own names: test binaries are unity builds

using namespace TRIM;

namespace {

VolumeReport volume(VolumeOutcome outcome, Result result = resOK)
{
    VolumeReport r;
    r.identifier = "LD:x";
    r.mountPoint = "/mnt/x/";
    r.outcome = outcome;
    r.result = result;
    return r;
}

}  // namespace

TEST(TrimReport, HeadlineAndResultFollowWhatTheRunDidWithEachVolume)
{
    const VolumeReport trimmed = volume(VolumeOutcome::trimmed);
    const VolumeReport tight = volume(VolumeOutcome::tooLittleSpace);
    const VolumeReport ext4 = volume(VolumeOutcome::fileSystemNotHandled);
    const VolumeReport noMap = volume(VolumeOutcome::noBlockMap);
    const VolumeReport cancelled = volume(VolumeOutcome::failed, resCancelled);
    const VolumeReport later = volume(VolumeOutcome::notReached);
    // A volume whose file system did not answer: the run went past it to the drive's others.
    VolumeReport unanswered = volume(VolumeOutcome::failed, resTimeout);
    unanswered.cause = "its file system does not answer: nothing came back within 5 s";
    struct Case {
        const char* name;
        Result result;
        VolumeReports reports;
        const char* message;
        const char* caption;
    };
    const Case cases[] = {
        {"all trimmed", resOK, {trimmed, trimmed}, "PanelOptimize.MessageCompleted", "PanelOptimize.MessageCompletedTitle"},
        {"some skipped", resOK, {trimmed, tight}, "PanelOptimize.MessageCompletedPartly",
         "PanelOptimize.MessageCompletedTitle"},
        {"nothing trimmed", resOutOfSpace, {tight, ext4}, "PanelOptimize.MessageNothingTrimmed",
         "PanelOptimize.MessageFailedTitle"},
        {"nothing with a map", resNotSupported, {noMap}, "PanelOptimize.MessageNothingTrimmed",
         "PanelOptimize.MessageFailedTitle"},
        {"cancelled", resCancelled, {trimmed, cancelled, later}, "PanelOptimize.MessageFailed",
         "PanelOptimize.MessageFailedTitle"},
        {"refused on a volume", resNotSupported, {cancelled}, "PanelOptimize.MessagePrevented",
         "PanelOptimize.MessageFailedTitle"},
        // A run without a report (it could not start) keeps the plain messages.
        {"no report", resNotSupported, {}, "PanelOptimize.MessagePrevented", "PanelOptimize.MessageFailedTitle"},
        {"no report, ok", resOK, {}, "PanelOptimize.MessageCompleted", "PanelOptimize.MessageCompletedTitle"},
        // A run that left a volume out never says every volume was trimmed, whatever its result.
        {"left out, another trimmed", resTimeout, {trimmed, unanswered}, "PanelOptimize.MessageCompletedPartly",
         "PanelOptimize.MessageFailedTitle"},
        {"left out, ended ok", resOK, {unanswered, trimmed}, "PanelOptimize.MessageCompletedPartly",
         "PanelOptimize.MessageCompletedTitle"},
        {"left out alone", resTimeout, {unanswered}, "PanelOptimize.MessageNothingTrimmed",
         "PanelOptimize.MessageFailedTitle"},
        {"left out beside a skipped one", resTimeout, {tight, unanswered}, "PanelOptimize.MessageNothingTrimmed",
         "PanelOptimize.MessageFailedTitle"},
        // A run that broke off after it went past one is still a failed run.
        {"left out, then cancelled", resCancelled, {trimmed, unanswered, cancelled, later},
         "PanelOptimize.MessageFailed", "PanelOptimize.MessageFailedTitle"},
    };
    for (const Case& c : cases) {
        const MessageKeys keys = messageKeys(c.result, c.reports);
        EXPECT_STREQ(keys.message, c.message) << c.name;
        EXPECT_STREQ(keys.caption, c.caption) << c.name;
    }
    // The cause a user can act on wins, whichever volume comes first.
    const VolumeReport inUse = volume(VolumeOutcome::inUse);
    const VolumeReport unmounted = volume(VolumeOutcome::notMounted);
    const VolumeReport damaged = volume(VolumeOutcome::damaged);
    const std::pair<VolumeReports, Result> skipped[] = {
        {{tight, ext4}, resOutOfSpace},         {{ext4, tight}, resOutOfSpace},
        {{noMap, inUse}, resSharingViolation},  {{inUse, noMap}, resSharingViolation},
        {{ext4, tight, inUse}, resSharingViolation},
        {{noMap, damaged}, resCorruptedFileSystem}, {{noMap, unmounted}, resNotMounted},
        {{noMap}, resNotSupported},             {{unmounted}, resNotMounted},
        {{}, resNotMounted},
    };
    for (size_t i = 0; i < std::size(skipped); ++i)
        EXPECT_EQ(skippedResult(skipped[i].first), skipped[i].second) << "case " << i;
    EXPECT_FALSE(anyTrimmed({tight, cancelled}));
    EXPECT_TRUE(anyTrimmed({tight, trimmed}));
    // The volumes left out give the run their result, and their words after their names; a run
    // that ended with another result (it broke off, or was cancelled) is not theirs to explain.
    EXPECT_EQ(leftOutResult({trimmed, unanswered, tight}), resTimeout);
    EXPECT_EQ(leftOutResult({trimmed, cancelled, tight}), resOK);
    VolumeReport second = unanswered;
    second.mountPoint = "/mnt/y/";
    const auto folder = [](const VolumeReport& r) { return r.mountPoint; };
    EXPECT_EQ(leftOutCause({unanswered, trimmed, second}, resTimeout, folder),
              "/mnt/x/: " + unanswered.cause + "; /mnt/y/: " + unanswered.cause);
    EXPECT_EQ(leftOutCause({unanswered, cancelled}, resCancelled, folder), "");
    EXPECT_EQ(leftOutCause({trimmed, tight}, resTimeout, folder), "");
    // What kept the volumes that gave the result, each cause once; nothing where a volume was
    // trimmed, the result came from elsewhere, or no volume says.
    VolumeReport copy = volume(VolumeOutcome::inUse);
    copy.cause = "a copy of its mount is held in another mount namespace, out of reach of an unmount here, by sleep (7)";
    VolumeReport editor = volume(VolumeOutcome::inUse);
    editor.cause = "editor (8): file /mnt/x/a";
    EXPECT_EQ(skippedCause({noMap, copy, editor, copy}, resSharingViolation), copy.cause + "; " + editor.cause);
    EXPECT_EQ(skippedCause({copy, trimmed}, resSharingViolation), "");
    EXPECT_EQ(skippedCause({copy}, resIOError), "");
    EXPECT_EQ(skippedCause({inUse}, resSharingViolation), "");
    // Given the volumes' names, each cause follows its volume's name (a stale mount's cause names
    // only its folder).
    VolumeReport stale = volume(VolumeOutcome::notMounted);
    stale.cause = "its mount at /mnt/x/ no longer reaches its file system";
    const auto named = [](const VolumeReport& r) { return "DATA (" + r.mountPoint + ")"; };
    EXPECT_EQ(skippedCause({noMap, stale}, resNotMounted, named), "DATA (/mnt/x/): " + stale.cause);
    EXPECT_EQ(skippedCause({copy, editor, copy}, resSharingViolation, named),
              "DATA (/mnt/x/): " + copy.cause + "; DATA (/mnt/x/): " + editor.cause);
}

TEST(TrimReport, EveryLineAndHeadlineHasItsTextWithItsVariables)
{
    Translation::TranslationManager manager;
    ASSERT_TRUE(manager.load(VELDRIN_SOURCE_DIR "/data/lng", false));
    ASSERT_TRUE(manager.setLanguage("en"));
    const Translation::Language& english = *manager.findLanguage("en");

    VolumeReports reports;
    for (VolumeOutcome outcome : {VolumeOutcome::trimmed, VolumeOutcome::notMounted, VolumeOutcome::fileSystemNotHandled,
                                  VolumeOutcome::tooLittleSpace, VolumeOutcome::noBlockMap, VolumeOutcome::damaged,
                                  VolumeOutcome::failed, VolumeOutcome::notReached})
        reports.push_back(volume(outcome, outcome == VolumeOutcome::failed ? resIOError : resOK));
    VolumeReport held = volume(VolumeOutcome::failed, resAlreadyExists);
    held.file = "/mnt/x/trovik.0.bin";
    held.holder = 4321;
    VolumeReport stranger = held;
    stranger.holder = -1;
    reports.push_back(held);
    reports.push_back(stranger);
    // A volume the run failed on with the failing step's own account of it.
    VolumeReport gone = volume(VolumeOutcome::failed, resNotReady);
    gone.cause = "/mnt/x/ went away during the run";
    reports.push_back(gone);
    // A volume with free space that could not be used, and why.
    VolumeReport cut = volume(VolumeOutcome::tooLittleSpace);
    cut.cause = "its free space is too fragmented to size a work file in it";
    reports.push_back(cut);
    // A mount left by a FUSE daemon that has ended, and a file system that does not answer.
    VolumeReport stale = volume(VolumeOutcome::notMounted);
    stale.cause = "its mount at /mnt/x/ no longer reaches its file system";
    reports.push_back(stale);
    VolumeReport unanswered = volume(VolumeOutcome::failed, resTimeout);
    unanswered.cause = "its file system does not answer: nothing came back within 5 s";
    reports.push_back(unanswered);

    const auto lines = reportLines(reports);
    ASSERT_EQ(lines.size(), reports.size());
    EXPECT_STREQ(lines[6].first, "PanelOptimize.VolumeFailed");
    EXPECT_STREQ(lines[8].first, "PanelOptimize.VolumeWorkFileHeld");
    EXPECT_STREQ(lines[9].first, "PanelOptimize.VolumeWorkFileInTheWay");
    EXPECT_STREQ(lines[10].first, "PanelOptimize.VolumeFailedCause");
    EXPECT_STREQ(lines[3].first, "PanelOptimize.VolumeTooLittleSpace");
    EXPECT_STREQ(lines[11].first, "PanelOptimize.VolumeTooLittleSpaceCause");
    EXPECT_STREQ(lines[1].first, "PanelOptimize.VolumeNotMounted");
    EXPECT_STREQ(lines[12].first, "PanelOptimize.VolumeNotMountedCause");
    EXPECT_STREQ(lines[13].first, "PanelOptimize.VolumeFailedCause");
    for (const auto& [key, variables] : lines) {
        ASSERT_TRUE(english.hasOwnString(key)) << key;
        const std::string text = manager.translate(key, variables);
        EXPECT_EQ(text.find("[UD"), std::string::npos) << key << ": " << text;
        EXPECT_EQ(text.rfind("/mnt/x/", 0), 0u) << key << ": " << text;
    }
    // The refusal names the file and the run that holds it.
    const std::string refusal = manager.translate(lines[8].first, lines[8].second);
    EXPECT_NE(refusal.find("/mnt/x/trovik.0.bin"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("4321"), std::string::npos) << refusal;
    // The failed volume's line gives its cause beside the result's words.
    const std::string failed = manager.translate(lines[10].first, lines[10].second);
    EXPECT_NE(failed.find(gone.cause), std::string::npos) << failed;
    EXPECT_NE(failed.find(manager.translate("ResultCode.resNotReady")), std::string::npos) << failed;
    const std::string fragmented = manager.translate(lines[11].first, lines[11].second);
    EXPECT_NE(fragmented.find(cut.cause), std::string::npos) << fragmented;
    // Each volume not trimmed says why in words: never "not mounted" for a mount that is there.
    for (const size_t i : {12, 13}) {
        const std::string said = manager.translate(lines[i].first, lines[i].second);
        EXPECT_NE(said.find(reports[i].cause), std::string::npos) << said;
        EXPECT_EQ(said.find("not mounted"), std::string::npos) << said;
    }
    EXPECT_NE(manager.translate(lines[13].first, lines[13].second).find(manager.translate("ResultCode.resTimeout")),
              std::string::npos);
    // A failed volume's line ends with its cause and one full stop, whether the cause had one or not.
    for (const size_t i : {10, 13}) {
        const std::string said = manager.translate(lines[i].first, lines[i].second);
        EXPECT_EQ(said.substr(said.size() - reports[i].cause.size() - 1), reports[i].cause + ".") << said;
    }
    VolumeReport stopped = volume(VolumeOutcome::failed, resNotReady);
    stopped.cause = "the drive stopped.";
    const auto stoppedLine = reportLines({stopped});
    const std::string stoppedSaid = manager.translate(stoppedLine[0].first, stoppedLine[0].second);
    EXPECT_EQ(stoppedSaid.substr(stoppedSaid.size() - 20), ": the drive stopped.") << stoppedSaid;
    for (const char* key : {"PanelOptimize.MessageCompletedPartly", "PanelOptimize.MessageNothingTrimmed"})
        EXPECT_TRUE(english.hasOwnString(key)) << key;

    // The note before Start, of the volumes a run would pass over (never one trimmed or not
    // reached): it speaks of the run to come, says each cause once, and ends with a full stop.
    const auto notes = noteLines(reports);
    ASSERT_EQ(notes.size(), reports.size());
    for (size_t i = 0; i < notes.size(); ++i) {
        if (reports[i].outcome == VolumeOutcome::trimmed || reports[i].outcome == VolumeOutcome::notReached)
            continue;
        const auto& [key, variables] = notes[i];
        ASSERT_TRUE(english.hasOwnString(key)) << key;
        const std::string text = manager.translate(key, variables);
        EXPECT_EQ(text.find("[UD"), std::string::npos) << key << ": " << text;
        EXPECT_EQ(text.rfind("/mnt/x/: ", 0), 0u) << key << ": " << text;
        EXPECT_EQ(text.back(), '.') << key << ": " << text;
        for (const char* past : {"skipped", "not trimmed", "timed out"})
            EXPECT_EQ(text.find(past), std::string::npos) << key << ": " << text;
        if (!reports[i].cause.empty()) {
            EXPECT_NE(text.find(reports[i].cause), std::string::npos) << key << ": " << text;
        }
    }
    EXPECT_EQ(manager.translate(notes[1].first, notes[1].second), "/mnt/x/: it is not mounted.");
    EXPECT_EQ(manager.translate(notes[12].first, notes[12].second), "/mnt/x/: " + stale.cause + ".");
    EXPECT_EQ(manager.translate(notes[13].first, notes[13].second), "/mnt/x/: " + unanswered.cause + ".");
}

}  // namespace TrimReportTestUnit
