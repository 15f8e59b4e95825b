// The run of a clone job: which actions are planned in which situation, with their counts and
// weights; the run loop on a table of fake routines (progress reports, cancel requests, the
// scan's count handed on, failures); and the action manager's arithmetic and timing summary.
#include "disk/engine/PerformContext.h"
#include "disk/engine/PerformerAction.h"
#include "disk/engine/PerformerActionManager.h"
#include "disk/engine/PerformerEventHandler.h"
#include "disk/engine/PerformerImpl.h"
#include "disk/PerformerTestModel.h"
#include "platform/Errors.h"
#include "platform/StorageBackend.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace PerformerRunTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using Disk::SectionType;
using TestSupport::kMiB;

namespace {

// The plan as "Type" or "Type <source index>" lines.
std::vector<std::string> planLines(const PerformerActionManager& actions, const PerformerImpl& performer)
{
    // Builds one line per planned action, in plan order, in the same form FakeRoutines records
    // calls, so a plan and a run can be compared line by line; the number is the source's index
    // from findSource, so "CopyFiles 1" belongs to the second source the job added.
    std::vector<std::string> lines;
    for (const auto& a : actions.actions()) {
        std::string line = actionTypeName(a->type);
        if (a->source)
            line += " " + std::to_string(performer.findSource(a->source));
        lines.push_back(line);
    }
    return lines;
}

// The four steps every plan in these tests opens with, in this order; the cancel test also uses it
// as the full call list of a run that stops after InitializeVSS.
const std::vector<std::string> kPreparation = {"ValidateSetup", "EnableBackupPrivilege", "CreateWriter",
                                               "InitializeVSS"};

std::vector<std::string> withPreparation(std::vector<std::string> rest)
{
    // The preparation comes first and the caller's steps follow it unchanged, so a case lists only
    // what comes after InitializeVSS.
    std::vector<std::string> all = kPreparation;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// An MBR system disk: a boot partition P1 (NTFS, 64 MiB, 24 MiB used) and a Windows partition
// P2 (NTFS, 128 MiB, 28 MiB used), both resizable; a blank target.
struct RunFixture {
    // The initializers use model, which is declared before source, target and performer, so the
    // model already exists when the disks are made from it and the performer is given its manager.
    RunFixture()
        : source(model.mbrDisk({64 * kMiB, 128 * kMiB})), target(model.addDisk(1024 * kMiB, 512)),
          performer(&model.manager)
    {
        // Against partition sizes of 64 and 128 MiB, these figures leave the 24 and 28 MiB in use
        // that the snapshot and file-step counts in the plan tests expect (64 − 40 = 24, 128 − 100
        // = 28).
        model.windowsVolume(p1(), FileSystemType::NTFS, 40 * kMiB);
        model.windowsVolume(p2(), FileSystemType::NTFS, 100 * kMiB);
        // These flags choose the fixes at the end of the plan: the boot fix (AdjustBCD or
        // AdjustBootINI) is planned on source 0 and AdjustMountRegistry on source 1.
        p1().simpleVolume->windowsBootVolume = true;
        p2().simpleVolume->windowsSystemVolume = true;
    }
    PartitionImpl& p1() { return *source.partitions[0]; }
    PartitionImpl& p2() { return *source.partitions[1]; }

    // Sources are added in the order given, and that order is the source index every plan line and
    // call line shows.
    void job(const std::vector<PartitionImpl*>& partitions)
    {
        TestSupport::setUpJob(performer, target, PartitionScheme::MBR, true, partitions);
    }

    // The first partition alone as a FAT32 data volume (no boot fixes), its job set up.
    void fat32DataJob()
    {
        // The boot flag is cleared before the volume turns FAT32, so the plan gets no boot fix and
        // runs the shorter raw-copy plan the run tests list.
        p1().simpleVolume->windowsBootVolume = false;
        model.windowsVolume(p1(), FileSystemType::FAT32);
        job({&p1()});
    }

    // Declared first on purpose: the reference members below bind to disks this model owns.
    TestSupport::PerformerModel model;
    DeviceImpl& source;
    DeviceImpl& target;
    PerformerImpl performer;
};

// A routine table whose every routine records its call and answers what the test set, after
// the test's hook for its type has run.
struct FakeRoutines {
    using Hook = std::function<void(PerformContext&, PerformerActionManager&, PerformerAction&)>;

    // Every action type gets the same lambda, replacing whatever the performer had. The lambda
    // captures this, so the FakeRoutines must outlive every perform() that uses the table. The
    // tests keep it in the same scope as the run.
    void install(PerformerImpl& performer)
    {
        for (u32 type = 0; type < kActionTypeCount; ++type)
            performer.routines[type] = [this](PerformerImpl& p, PerformContext& c, PerformerActionManager& m,
                                              PerformerAction& a) {
                // Same "Type" or "Type <index>" form as planLines, so calls can be compared with a
                // plan.
                std::string line = actionTypeName(a.type);
                if (a.source)
                    line += " " + std::to_string(p.findSource(a.source));
                calls.push_back(line);
                // The hook runs before the answer is chosen, so it can change the context (cancel,
                // cause, target handle) or the counts, and the run loop then sees those changes.
                if (auto hook = hooks.find(a.type); hook != hooks.end())
                    hook->second(c, m, a);
                // Types with no result set answer OK, so a case names only the step that fails.
                auto result = results.find(a.type);
                return result == results.end() ? OK : result->second;
            };
    }

    // Call lines in the order the run loop reached them.
    std::vector<std::string> calls;
    // A failure code per action type; absent types succeed.
    std::map<ActionType, ErrorCode> results;
    // Per-type code run inside the routine before it answers.
    std::map<ActionType, Hook> hooks;
};

// One progress report as the handler received it: the action current at the time and the weighted
// done and total.
struct Report {
    ActionType action;
    u64 done, total;
};

class RecordingHandler : public PerformerEventHandler {
public:
    // Every report is kept. When the report's action is cancelBefore, the handler asks to cancel
    // from inside that report, which comes before the action's routine runs. In the first cancel
    // case, CreateWriter is never called.
    void progress(ActionType action, u64 done, u64 total, bool& cancel) override
    {
        reports.push_back({action, done, total});
        if (cancelBefore && action == *cancelBefore)
            cancel = true;
    }

    std::vector<Report> reports;
    std::optional<ActionType> cancelBefore;
};

// A clock that moves 10 ms at every reading.
PerformerActionManager::Clock steppingClock()
{
    // Each call adds 10 and returns the new value, so the first reading is 1000010. Every action
    // gets a non-zero elapsed time, and a successful run then logs its timing summary.
    return [t = u64(1000000)]() mutable { return t += 10; };
}

}  // namespace

TEST(PerformerPlan, ActionsFollowTheSourcesAndTheRunningWindows)
{
    // version is the Windows version handed to planActions, as {major, minor}; plan is the exact
    // plan expected.
    struct Case {
        const char* name;
        std::function<void(RunFixture&)> setUp;
        Platform::OSVersion version;
        std::vector<std::string> plan;
    };
    using F = RunFixture;
    // Both sources get a snapshot and a new file system before the single partition-table update.
    // Volume lookup then runs per source, then the four file steps per source. The registry fix
    // goes on the Windows partition (1) and the boot fix on the boot partition (0).
    const std::vector<std::string> example = withPreparation({
        "CreateSnapshot 0", "CreateSnapshot 1", "CreateFilesystem 0", "CreateFilesystem 1", "UpdatePartitionTable",
        "FindNewVolume 0", "UnmountNewVolume 0", "FindNewGlobalName 0", "FindNewVolume 1", "UnmountNewVolume 1",
        "FindNewGlobalName 1", "ScanSourceFiles 0", "CreateTargetDirectories 0", "CopyFiles 0",
        "SetTargetDirPermissions 0", "ScanSourceFiles 1", "CreateTargetDirectories 1", "CopyFiles 1",
        "SetTargetDirPermissions 1", "AdjustMountRegistry 1", "AdjustBCD 0"});
    // The XP plan differs only in its last step. Versions 5.0 and 5.1 get boot.ini, while 5.2 and
    // 6.1 get the boot store.
    std::vector<std::string> onXP = example;
    onXP.back() = "AdjustBootINI 0";
    const Case cases[] = {
        {"boot and Windows partitions on Windows 7", [](F& f) { f.job({&f.p1(), &f.p2()}); }, {6, 1}, example},
        {"the same on Windows XP", [](F& f) { f.job({&f.p1(), &f.p2()}); }, {5, 1}, onXP},
        {"the same on Windows 2000", [](F& f) { f.job({&f.p1(), &f.p2()}); }, {5, 0}, onXP},
        {"the same on Windows Server 2003", [](F& f) { f.job({&f.p1(), &f.p2()}); }, {5, 2}, example},
        {"a FAT partition Windows knows",
         [](F& f) {
             // A FAT32 data volume is copied raw, with no snapshot and no file steps.
             f.p1().simpleVolume->windowsBootVolume = false;
             f.model.windowsVolume(f.p1(), FileSystemType::FAT32);
             f.job({&f.p1()});
         },
         {10, 0},
         withPreparation({"RawCopyPartition 0", "UpdatePartitionTable", "FindNewVolume 0", "UnmountNewVolume 0",
                          "FindNewGlobalName 0"})},
        {"a FAT partition mounted in a folder: copied from its snapshot",
         [](F& f) {
             f.p1().simpleVolume->windowsBootVolume = false;
             f.model.windowsVolume(f.p1(), FileSystemType::FAT32);
             // A folder mount point alone adds a snapshot ahead of the raw copy.
             f.p1().simpleVolume->osVolume->mountPoints.push_back("/mnt/efi/");
             f.job({&f.p1()});
         },
         {10, 0},
         withPreparation({"CreateSnapshot 0", "RawCopyPartition 0", "UpdatePartitionTable", "FindNewVolume 0",
                          "UnmountNewVolume 0", "FindNewGlobalName 0"})},
        {"a FAT partition Windows does not know",
         [](F& f) {
             f.p1().simpleVolume->windowsBootVolume = false;
             // With no OS volume there is nothing to find or unmount, but FindNewGlobalName is
             // still planned.
             f.p1().simpleVolume->osVolume = nullptr;
             f.job({&f.p1()});
         },
         {10, 0}, withPreparation({"RawCopyPartition 0", "UpdatePartitionTable", "FindNewGlobalName 0"})},
        {"an NTFS partition that is not resizable",
         [](F& f) {
             // A non-resizable NTFS partition is snapshotted and copied raw instead of file by
             // file.
             f.p2().simpleVolume->resizable = false;
             f.job({&f.p2()});
             // This comes after job(), so it acts on source 0, the partition the job just added;
             // the plan then has no AdjustMountRegistry.
             f.performer.setSourceSystemVolume(0, false);
         },
         {10, 0},
         withPreparation({"CreateSnapshot 0", "RawCopyPartition 0", "UpdatePartitionTable", "FindNewVolume 0",
                          "UnmountNewVolume 0", "FindNewGlobalName 0"})},
        {"a partition without a volume",
         [](F& f) {
             // Without a volume only the raw copy and the table update remain.
             f.p2().simpleVolume.reset();
             f.job({&f.p2()});
         },
         {10, 0}, withPreparation({"RawCopyPartition 0", "UpdatePartitionTable"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own log and fixture, so no case sees another's flags or plan.
        TestSupport::CaptureLog log;
        RunFixture f;
        c.setUp(f);
        PerformerActionManager actions;
        f.performer.planActions(actions, c.version);
        EXPECT_EQ(planLines(actions, f.performer), c.plan);
        // Raw copies and non-NTFS snapshots count the whole partition in bytes at weight 1. In the
        // FAT cases with a snapshot, that is 64 MiB for P1.
        for (const auto& a : actions.actions()) {
            if (a->type == ActionType::RawCopyPartition) {
                EXPECT_EQ(a->count, a->source->size);
                EXPECT_EQ(a->weight, 1.0);
            }
            // A FAT snapshot copies its partition once.
            if (a->type == ActionType::CreateSnapshot &&
                a->source->simpleVolume->osVolume->fileSystemType != FileSystemType::NTFS) {
                EXPECT_EQ(a->count, a->source->size);
                EXPECT_EQ(a->weight, 1.0);
            }
        }
    }
}

// Planned for Windows 7 ({6, 1}), so the last step is AdjustBCD.
TEST(PerformerPlan, CountsAndWeightsAreBytesOfCopying)
{
    TestSupport::CaptureLog log;
    RunFixture f;
    f.job({&f.p1(), &f.p2()});
    PerformerActionManager actions;
    f.performer.planActions(actions, {6, 1});
    struct Expect {
        u64 count;
        double weight;
    };
    // Only some lines are listed. Each is looked up by its plan line, and the checked count below
    // proves every listed line was found.
    const std::map<std::string, Expect> expected = {
        {"ValidateSetup", {1, 1.0}},
        // An NTFS snapshot copies the volume's clusters in use: its share follows them.
        {"CreateSnapshot 0", {24 * kMiB, 1.0}},
        {"CreateSnapshot 1", {28 * kMiB, 1.0}},
        {"CreateFilesystem 1", {1, 36700160.0}},
        {"UpdatePartitionTable", {1, 1.0}},
        {"FindNewVolume 0", {60, 5242880.0}},
        {"UnmountNewVolume 0", {1, 1048576.0}},
        {"FindNewGlobalName 1", {60, 5242880.0}},
        {"ScanSourceFiles 0", {24 * kMiB, 0.0177}},
        {"CreateTargetDirectories 0", {24 * kMiB, 0.0073}},
        {"CopyFiles 1", {28 * kMiB, 1.0}},
        {"SetTargetDirPermissions 1", {28 * kMiB, 0.0249}},
        {"AdjustMountRegistry 1", {1, 73400320.0}},
        {"AdjustBCD 0", {1, 209715200.0}},
    };
    const std::vector<std::string> lines = planLines(actions, f.performer);
    size_t checked = 0;
    // An action's index must equal its place in the plan.
    for (size_t i = 0; i < lines.size(); ++i) {
        auto it = expected.find(lines[i]);
        if (it == expected.end())
            continue;
        SCOPED_TRACE(lines[i]);
        // Exact double equality holds because the weights are set to fixed values, not computed.
        EXPECT_EQ(actions.action(static_cast<u32>(i))->count, it->second.count);
        EXPECT_EQ(actions.action(static_cast<u32>(i))->weight, it->second.weight);
        EXPECT_EQ(actions.action(static_cast<u32>(i))->index, i);
        ++checked;
    }
    EXPECT_EQ(checked, expected.size());

    // The same job planned for XP ends in AdjustBootINI, whose weight differs from AdjustBCD's.
    PerformerActionManager xp;
    f.performer.planActions(xp, {5, 1});
    EXPECT_EQ(xp.actions().back()->weight, 26214400.0);
}

TEST(PerformerRun, ReportsRiseFromTheFirstActionToIdleAndTheScanSetsTheFileStepsCounts)
{
    TestSupport::CaptureLog log;
    RunFixture f;
    f.job({&f.p1(), &f.p2()});
    FakeRoutines fake;
    fake.install(f.performer);
    // 10 MiB differs from both partitions' used space (24 and 28 MiB), so the scan visibly changes
    // the totals.
    const u64 scanned = 10 * kMiB;
    // The fake scan resets its count to 10 MiB, reports half of it done, and pushes a report out
    // mid-action. That report's total reflects the new scan count but not yet the later file
    // steps'.
    fake.hooks[ActionType::ScanSourceFiles] = [&](PerformContext& c, PerformerActionManager& m, PerformerAction& a) {
        // A long action reports from inside too.
        m.setCount(a, scanned);
        m.setProgress(a, scanned / 2);
        c.reportProgress(m);
    };
    RecordingHandler handler;
    f.performer.setEventHandler(&handler);

    // The totals the reports must show: the plan's, then with the scan's count handed on.
    PerformerActionManager planned;
    // A second plan made with the machine's own version gives the totals the run's reports should
    // show, without touching the performer's run.
    f.performer.planActions(planned, Platform::osVersion());
    const u64 total = planned.weightedTotal();
    // The scan's count is handed to the file steps that follow it for the same source. Here that
    // is ScanSourceFiles through SetTargetDirPermissions, by enum order, for both sources. Other
    // actions keep their count.
    for (const auto& a : planned.actions())
        if (a->type >= ActionType::ScanSourceFiles && a->type <= ActionType::SetTargetDirPermissions)
            planned.setCount(*a, a->source == &f.p1() || a->source == &f.p2() ? scanned : a->count);
    const u64 corrected = planned.weightedTotal();

    // The run must end with the performer no longer performing.
    ASSERT_EQ(f.performer.perform(), OK);
    EXPECT_FALSE(f.performer.isPerforming());
    // One routine call per planned action.
    EXPECT_EQ(fake.calls.size(), planned.actionCount());
    // At least one report per action plus the closing Idle report.
    ASSERT_GE(handler.reports.size(), planned.actionCount() + 1);
    const Report& first = handler.reports.front();
    EXPECT_EQ(first.action, ActionType::ValidateSetup);
    EXPECT_EQ(first.done, 0u);
    // The first report is made before any scan has run, so it carries the plan's own total.
    EXPECT_EQ(first.total, total);
    const Report& last = handler.reports.back();
    EXPECT_EQ(last.action, ActionType::Idle);
    // The closing Idle report shows every action complete against the corrected total.
    EXPECT_EQ(last.done, corrected);
    EXPECT_EQ(last.total, corrected);
    u64 previous = 0;
    bool fromInside = false;
    // Done never falls and never passes total across the whole run.
    for (const Report& r : handler.reports) {
        EXPECT_GE(r.done, previous) << actionTypeName(r.action);
        EXPECT_LE(r.done, r.total);
        previous = r.done;
        // Only the hook's mid-scan report can have a total matching neither figure.
        fromInside = fromInside || (r.action == ActionType::ScanSourceFiles && r.done > 0 &&
                                    r.total != total && r.total != corrected);
    }
    EXPECT_TRUE(fromInside);
    // Log form: "Begin Action <index>: <type> progress <done>/<count>".
    EXPECT_TRUE(log.contains(Log::llDebug, "Begin Action 0: ValidateSetup progress 0/1"));
    // 25165824 is 24 × 1048576, the first snapshot's count from the plan test. Its progress is
    // still 0 because the fake routine reports none.
    EXPECT_TRUE(log.contains(Log::llDebug, "End Action 4: CreateSnapshot on PrimaryMBRPartition,1048576,67108864 progress 0/25165824: OK"));
}

TEST(PerformerRun, ACancelOrAFailureEndsTheRunWhereItHappens)
{
    struct Case {
        const char* name;
        std::optional<ActionType> cancelBefore;  // the handler cancels in this action's report
        ActionType failing;                       // Idle: nothing fails
        ErrorCode failure;
        std::function<void(FakeRoutines&)> setUp;
        ErrorCode expected;
        std::vector<std::string> calls;
        const char* logLine;
    };
    // The routine answers OK (the log shows OK), yet the run ends Canceled after it. All four
    // preparation steps are called.
    const auto cancelInVSS = [](FakeRoutines& fake) {
        fake.hooks[ActionType::InitializeVSS] = [](PerformContext& c, PerformerActionManager&, PerformerAction&) {
            c.cancel = true;
        };
    };
    // A step that met an OS error and went on anyway leaves it behind: a later failure without
    // one must not show it as its cause.
    const auto staleCause = [](FakeRoutines& fake) {
        fake.hooks[ActionType::CreateWriter] = [](PerformContext& c, PerformerActionManager&, PerformerAction&) {
            c.cause = Utils::ErrorInfo::fromOSError(Platform::ERROR_ACCESS_DENIED, "an earlier step");
        };
    };
    const std::vector<std::string> twoSteps = {"ValidateSetup", "EnableBackupPrivilege"};
    // Every case runs the FAT32 data job, whose plan is preparation plus a raw copy and volume
    // lookup.
    const Case cases[] = {
        {"cancel in the report before CreateWriter", ActionType::CreateWriter, ActionType::Idle, OK, nullptr, Canceled,
         twoSteps, nullptr},
        {"cancel during InitializeVSS", std::nullopt, ActionType::Idle, OK, cancelInVSS, Canceled, kPreparation,
         "End Action 3: InitializeVSS progress 0/1: OK"},
        {"InitializeVSS fails", std::nullopt, ActionType::InitializeVSS, CouldNotInitializeVSS, staleCause,
         CouldNotInitializeVSS, kPreparation, "End Action 3: InitializeVSS progress 0/1: CouldNotInitializeVSS"},
        {"nothing goes wrong", std::nullopt, ActionType::Idle, OK, nullptr, OK,
         withPreparation({"RawCopyPartition 0", "UpdatePartitionTable", "FindNewVolume 0", "UnmountNewVolume 0",
                          "FindNewGlobalName 0"}),
         "Action 0 ValidateSetup: Elapsed "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::CaptureLog log;
        RunFixture f;
        f.fat32DataJob();
        FakeRoutines fake;
        fake.install(f.performer);
        // Idle serves as "nothing fails" here, since Idle is never a planned action.
        if (c.failing != ActionType::Idle)
            fake.results[c.failing] = c.failure;
        if (c.setUp)
            c.setUp(fake);
        RecordingHandler handler;
        handler.cancelBefore = c.cancelBefore;
        f.performer.setEventHandler(&handler);
        // Without a moving clock the success case would log no timing summary and its "Elapsed"
        // line would be missing.
        f.performer.clock = steppingClock();

        EXPECT_EQ(f.performer.perform(), c.expected);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_FALSE(f.performer.isPerforming());
        // Only a finished run ends with an Idle report and a timing summary.
        const bool complete = c.expected == OK;
        EXPECT_EQ(handler.reports.back().action == ActionType::Idle, complete);
        EXPECT_EQ(log.contains(Log::llDebug, ": Elapsed "), complete);
        // A cancel from a report stops the run in that very report, before the action is begun.
        if (c.cancelBefore) {
            EXPECT_EQ(handler.reports.back().action, *c.cancelBefore);
            EXPECT_FALSE(log.contains("Begin Action 2"));
        }
        if (c.logLine) {
            EXPECT_TRUE(log.contains(Log::llDebug, c.logLine));
        }
        // None of these cases has a failure cause: cancels carry none, and the VSS failure brings
        // no cause of its own, only CreateWriter's earlier one.
        EXPECT_FALSE(f.performer.failureCause().failed()) << f.performer.failureCause();
        EXPECT_FALSE(log.contains(Log::llError, "The clone failed with "));
    }
}

TEST(PerformerRun, TheTargetsLastWritesMustReachItForTheRunToSucceed)
{
    // The target's handle as CreateWriter leaves it: a file, whose flush succeeds, or a pipe,
    // whose flush fails as a device's does when it refuses the last blocks the system held.
    int pipeEnds[2];
    // A pipe's write end stands in for the target because flushing it fails with an OS error.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    TestSupport::TempFolder folder;
    const int file = ::open((folder / "target.img").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    // The file holds written data, so its flush has something to push.
    ASSERT_EQ(::write(file, "blocks", 6), 6);
    struct Case {
        const char* name;
        int handle;
        ErrorCode expected;
    };
    const Case cases[] = {
        {"the flush succeeds", file, OK},
        {"the flush fails", pipeEnds[1], CouldNotWriteTarget},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::CaptureLog log;
        RunFixture f;
        f.fat32DataJob();
        FakeRoutines fake;
        fake.install(f.performer);
        // The hook hands the case's handle to the run as if CreateWriter had opened it. c lives
        // until the iteration ends, past perform().
        fake.hooks[ActionType::CreateWriter] = [&c](PerformContext& context, PerformerActionManager&,
                                                    PerformerAction&) { context.targetHandle = c.handle; };
        RecordingHandler handler;
        f.performer.setEventHandler(&handler);
        EXPECT_EQ(f.performer.perform(), c.expected);
        // The flush follows the last action, so a failing flush still lets every routine run
        // first.
        EXPECT_EQ(fake.calls.back(), "FindNewGlobalName 0");  // every action ran
        EXPECT_EQ(handler.reports.back().action == ActionType::Idle, c.expected == OK);
        EXPECT_EQ(log.contains(Log::llError, "Could not write the last blocks of the target "), c.expected != OK);
        // The flush's own error is the run's cause, and the failed run's log line gives it.
        const Utils::ErrorInfo cause = f.performer.failureCause();
        EXPECT_EQ(cause.failed(), c.expected != OK) << cause;
        if (c.expected != OK) {
            EXPECT_NE(cause.osError, 0) << cause;
            // The cause names the flush and the target's path.
            EXPECT_EQ(cause.what, "flush of " + f.target.path);
            EXPECT_TRUE(log.contains(Log::llError, "The clone failed with CouldNotWriteTarget: flush of "));
        }
    }
    ::close(file);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(PerformerRun, ValidationIsTheFirstRoutineAndTheBootFixFollowsTheMachinesWindows)
{
    // The standard table's first routine validates on the run's context: without a target the
    // run ends there.
    {
        TestSupport::CaptureLog log;
        RunFixture f;
        // A source but no target: the real validation must stop the run.
        ASSERT_EQ(f.performer.addSource(&f.p1()), OK);
        FakeRoutines fake;
        fake.install(f.performer);
        // Only ValidateSetup is real; it runs before any fake, so no call is recorded.
        f.performer.routines[static_cast<u32>(ActionType::ValidateSetup)] =
            PerformerImpl::standardRoutines()[static_cast<u32>(ActionType::ValidateSetup)];
        EXPECT_EQ(f.performer.perform(), NoTarget);
        EXPECT_TRUE(fake.calls.empty());
        EXPECT_TRUE(log.contains(Log::llWarning, "No target set"));

        // A type without a routine answers InternalError.
        f.performer.routines[static_cast<u32>(ActionType::ValidateSetup)] = nullptr;
        // With a null routine the run ends with InternalError, logged as action 0's result.
        EXPECT_EQ(f.performer.perform(), InternalError);
        EXPECT_TRUE(log.contains(Log::llDebug, "End Action 0: ValidateSetup progress 0/1: InternalError"));
    }

    // The running Windows of the machine decides between the boot store and boot.ini.
    for (const char* version : {"5.1", "6.1"}) {
        SCOPED_TRACE(version);
        TestSupport::CaptureLog log;
        // The backend reports this version as the running Windows, and perform() plans with it.
        // The scoped install lasts until the iteration ends.
        auto backend = std::make_shared<TestSupport::FakeVolumeBackend>(version);
        Platform::ScopedStorageBackend scoped(backend);
        RunFixture f;
        f.job({&f.p1()});
        FakeRoutines fake;
        fake.install(f.performer);
        ASSERT_EQ(f.performer.perform(), OK);
        // Version 5.1 gets boot.ini, and 6.1 gets the boot store.
        EXPECT_EQ(fake.calls.back(), std::string(version) == "5.1" ? "AdjustBootINI 0" : "AdjustBCD 0");
    }
}

TEST(PerformerActionManager, WeightedSumsTruncateEachProductAndTheCursorCompletesEarlierActions)
{
    TestSupport::CaptureLog log;
    PerformerActionManager m;
    PartitionImpl* none = nullptr;
    // Actions need no partition for the manager's arithmetic.
    PerformerAction& a = *m.addRawCopyPartition(none);
    PerformerAction& b = *m.addCreateSnapshot(none);
    PerformerAction& c = *m.addCopyFiles(none);
    m.setCount(a, 3);
    m.setWeight(a, 0.5);  // 1.5 -> 1
    m.setCount(b, 3);
    m.setWeight(b, 0.5);  // 1.5 -> 1
    m.setCount(c, 1000);
    m.setWeight(c, 0.0177);  // 17.7 -> 17
    // The truncated products are 1 + 1 + 17, giving 19.
    EXPECT_EQ(m.weightedTotal(), 19u);
    EXPECT_EQ(m.weightedProgress(), 0u);
    // Before the first nextAction() there is no current action.
    EXPECT_EQ(m.currentIndex(), -1);
    EXPECT_EQ(m.currentType(), ActionType::Idle);

    m.setProgress(c, 500);  // not counted: not reached yet
    ASSERT_EQ(m.nextAction(), &a);
    EXPECT_EQ(m.currentType(), ActionType::RawCopyPartition);
    EXPECT_EQ(m.weightedProgress(), 0u);
    // Two done at weight 0.5 gives 1.0, so 1.
    m.setProgress(a, 2);
    EXPECT_EQ(m.weightedProgress(), 1u);
    // Moving past an action completes it: its progress becomes its count.
    ASSERT_EQ(m.nextAction(), &b);
    EXPECT_EQ(a.progress, 3u);
    ASSERT_EQ(m.nextAction(), &c);
    // The 500 set on c before it was reached counts now that the cursor is on c.
    EXPECT_EQ(m.weightedProgress(), 1u + 1u + 8u);  // 500 x 0.0177 = 8.85
    // Stepping past the last action completes it and returns null. Calling again stays null.
    EXPECT_EQ(m.nextAction(), nullptr);
    EXPECT_EQ(c.progress, 1000u);
    EXPECT_EQ(m.weightedProgress(), m.weightedTotal());
    EXPECT_EQ(m.nextAction(), nullptr);

    // Progress past the count raises the count, a count below the progress lowers the progress;
    // each says so.
    m.setProgress(b, b.count + 10);
    EXPECT_EQ(b.count, 13u);
    EXPECT_EQ(b.progress, 13u);
    EXPECT_TRUE(log.contains(Log::llWarning, "CurrentProgress 13 larger than action 1 ProgressCount 3, adjusting"));
    // Lowering the count to 5 drags progress down to 5.
    m.setCount(b, 5);
    EXPECT_EQ(b.count, 5u);
    EXPECT_EQ(b.progress, 5u);
    EXPECT_TRUE(log.contains(Log::llWarning, "ProgressCount 5 less than action 1 Progress 13, adjusting"));
}

TEST(PerformerActionManager, TheTimingSummaryComparesTimeWithWeightedWork)
{
    TestSupport::CaptureLog log;
    PerformerActionManager m;
    u64 now = 5000;
    // The test moves time by hand through now.
    m.setClock([&now] { return now; });
    PerformerAction& copy = *m.addRawCopyPartition(nullptr);
    m.setCount(copy, 1000);
    PerformerAction& snapshot = *m.addCreateSnapshot(nullptr);
    m.setCount(snapshot, 10);
    m.setWeight(snapshot, 2.0);
    // The copy starts at 5000. At 5100 it ends and the snapshot starts, and at 5400 the snapshot
    // ends.
    m.nextAction();
    now += 100;
    m.nextAction();
    now += 300;
    EXPECT_EQ(m.nextAction(), nullptr);
    EXPECT_EQ(copy.elapsed, 100u);
    EXPECT_EQ(snapshot.elapsed, 300u);
    // Time shares are 100/400 = 25% and 300/400 = 75%. Weighted counters are 1000 × 1 and 10 × 2 =
    // 20, giving 1000/1020 = 98.039% and 20/1020 = 1.961%.
    EXPECT_TRUE(log.contains(Log::llDebug,
                             "Action 0 RawCopyPartition: Elapsed 100ms (25.000%) - Counter 1000 (98.039%)"));
    EXPECT_TRUE(log.contains(Log::llDebug, "Action 1 CreateSnapshot: Elapsed 300ms (75.000%) - Counter 20 (1.961%) - "
                                           "Multiplier 2.000 - Calculated 300.000"));

    // Without any time counted there is nothing to compare.
    TestSupport::CaptureLog quiet;
    PerformerActionManager still;
    // A fixed clock means zero elapsed time, so no summary is logged.
    still.setClock([] { return u64(7); });
    still.addUpdatePartitionTable();
    still.nextAction();
    still.nextAction();
    EXPECT_FALSE(quiet.contains("Elapsed"));
}

TEST(PerformerActionManager, ActionTypesHaveTheirNames)
{
    const char* names[] = {"Idle", "ValidateSetup", "EnableBackupPrivilege", "CreateWriter", "InitializeVSS",
                           "CreateSnapshot", "CreateFilesystem", "RawCopyPartition", "UpdatePartitionTable",
                           "FindNewVolume", "UnmountNewVolume", "FindNewGlobalName", "ScanSourceFiles",
                           "CreateTargetDirectories", "CopyFiles", "SetTargetDirPermissions", "AdjustMountRegistry",
                           "AdjustBCD", "AdjustBootINI"};
    // Type numbers index the names in enum order, starting with Idle at 0.
    for (u32 i = 0; i < kActionTypeCount; ++i)
        EXPECT_STREQ(actionTypeName(i), names[i]);
    // One past the last type gets the fallback name.
    EXPECT_STREQ(actionTypeName(kActionTypeCount), "<Unknown>");
}

}  // namespace PerformerRunTestUnit
