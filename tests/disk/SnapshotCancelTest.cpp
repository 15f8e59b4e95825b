// A clone run's cancel reaches the snapshot client while it waits for a snapshot: the action
// ends as cancelled at once, the helper is ended, instead of waiting for the copy or the reply
// limit. The helper is a fake that takes the request and never answers. And the helper's copy
// progress moves the run's progress while the snapshot is made.
#include "disk/PerformerActionsSupport.h"
#include "disk/engine/PerformerEventHandler.h"
#include "disk/engine/VSSManager.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace SnapshotCancelTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using TestSupport::ActionBench;
using TestSupport::kMiB;

namespace {

// Asks the run to stop once the helper has taken the request (it then writes its process id).
class CancellingHandler : public PerformerEventHandler {
public:
    explicit CancellingHandler(std::string pidFile) : m_pidFile(std::move(pidFile)) {}
    void progress(ActionType, u64, u64, bool& cancel) override
    {
        ++reports;
        std::ifstream in(m_pidFile);
        int pid = 0;
        if (in >> pid && pid > 0)
            cancel = true;
    }
    int reports = 0;

private:
    std::string m_pidFile;
};

// The bench's source disk with one NTFS partition (of the OS volume with that GUID), whose
// snapshot the helper at helperPath makes.
PartitionImpl& snapshotSource(ActionBench& bench, const std::string& guid, const std::string& helperPath)
{
    bench.machineDrives();
    OSVolume& ntfs = bench.addOSVolume(FileSystemType::NTFS, guid);
    PartitionImpl& partition = bench.addPartition(bench.source, kMiB, 8 * kMiB, FileSystemType::NTFS, &ntfs);
    bench.context.snapshotClient = std::make_unique<VSSManager>(helperPath);
    return partition;
}

TEST(SnapshotCancel, CancelDuringASnapshotEndsTheActionAndTheHelper)
{
    TestSupport::TempRoot root;
    TestSupport::TempFolder folder;
    const std::string pidFile = folder.path() + "/pid";
    const std::string helper = folder.write("helper.sh", "#!/bin/sh\nread -r line\necho $$ > '" + pidFile +
                                                             ".new' && mv '" + pidFile + ".new' '" + pidFile +
                                                             "'\nwhile :; do sleep 1; done\n");
    ::chmod(helper.c_str(), 0755);

    ActionBench bench;
    PartitionImpl& partition = snapshotSource(bench, "00000000-0000-0000-0000-0000000000a1", helper);
    VSSManager& client = *bench.context.snapshotClient;
    ASSERT_EQ(client.status(), resOK);
    // Without the cancel, the action would end only here.
    client.setReplyLimit(std::chrono::seconds(60));
    CancellingHandler handler(pidFile);
    bench.performer.eventHandler = &handler;

    TestSupport::CaptureLog log;
    PerformerAction* action = bench.actions.addCreateSnapshot(&partition);
    EXPECT_EQ(bench.performer.createSnapshot(bench.context, bench.actions, *action), Canceled);
    EXPECT_GE(handler.reports, 1);
    EXPECT_TRUE(log.contains(Log::llWarning, "cancelled"));

    std::ifstream in(pidFile);
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the helper still runs";
    bench.performer.eventHandler = nullptr;
}

// Records the run's reports; once one of the snapshot step shows bytes done, tells the helper
// (by a file) to go on.
class RecordingHandler : public PerformerEventHandler {
public:
    explicit RecordingHandler(std::string seenFile) : m_seenFile(std::move(seenFile)) {}
    void progress(ActionType action, u64 done, u64 total, bool&) override
    {
        if (action != ActionType::CreateSnapshot || (!reports.empty() && reports.back() == Report{done, total}))
            return;
        reports.push_back({done, total});
        if (done > 0)
            std::ofstream(m_seenFile) << "seen";
    }
    using Report = std::pair<u64, u64>;
    std::vector<Report> reports;

private:
    std::string m_seenFile;
};

TEST(SnapshotProgress, TheHelpersCopyMovesTheSnapshotStepsProgress)
{
    TestSupport::TempRoot root;
    TestSupport::TempFolder folder;
    const std::string seen = folder.path() + "/seen";
    // Copies 6 MiB in the helper's count, and goes on past the half only once the run showed it.
    const std::string helper = folder.write(
        "helper.sh", "#!/bin/sh\nread -r line\n"
                     "echo 'PROGRESS 0 6291456' >&2\necho 'PROGRESS 3145728 6291456' >&2\n"
                     "i=0; while [ ! -e '" + seen + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
                     "echo 'PROGRESS 6291456 6291456' >&2\necho 'OK ADD 1 /snap/a'\nread -r line\n");
    ::chmod(helper.c_str(), 0755);

    ActionBench bench;
    PartitionImpl& partition = snapshotSource(bench, "00000000-0000-0000-0000-0000000000a2", helper);
    RecordingHandler handler(seen);
    bench.performer.eventHandler = &handler;

    TestSupport::CaptureLog log;
    PerformerAction* action = bench.actions.addCreateSnapshot(&partition);
    // The plan's guess, which the helper's own count replaces.
    bench.actions.setCount(*action, 5 * kMiB);
    ASSERT_EQ(bench.actions.nextAction(), action);
    EXPECT_EQ(bench.performer.createSnapshot(bench.context, bench.actions, *action), OK);
    const std::vector<RecordingHandler::Report> halfway = {{0, 6 * kMiB}, {3 * kMiB, 6 * kMiB}};
    ASSERT_GE(handler.reports.size(), 2u);
    EXPECT_EQ(std::vector<RecordingHandler::Report>(handler.reports.begin(), handler.reports.begin() + 2), halfway);
    for (const RecordingHandler::Report& r : handler.reports)
        EXPECT_LE(r.first, r.second);
    EXPECT_EQ(action->count, 6 * kMiB);
    bench.performer.eventHandler = nullptr;
}

// A helper line whose total is far beyond what the volume's partition (8 MiB) can give, and one
// whose done count is above its total: the step counts no more than the partition, and never
// more done than there is, so the run's bar goes on moving through the later steps.
TEST(SnapshotProgress, OutOfRangeCountsAreClampedToThePartition)
{
    TestSupport::TempRoot root;
    TestSupport::TempFolder folder;
    const std::string helper = folder.write(
        "helper.sh", "#!/bin/sh\nread -r line\n"
                     "echo 'PROGRESS 4611686018427387904 4611686018427387904' >&2\n"
                     "echo 'PROGRESS 9000000 1048576' >&2\n"
                     "echo 'OK ADD 1 /snap/a'\nread -r line\n");
    ::chmod(helper.c_str(), 0755);

    ActionBench bench;
    PartitionImpl& partition = snapshotSource(bench, "00000000-0000-0000-0000-0000000000a3", helper);
    RecordingHandler handler(folder.path() + "/seen");
    bench.performer.eventHandler = &handler;
    PerformerAction* action = bench.actions.addCreateSnapshot(&partition);
    bench.actions.setCount(*action, 5 * kMiB);
    ASSERT_EQ(bench.actions.nextAction(), action);
    EXPECT_EQ(bench.performer.createSnapshot(bench.context, bench.actions, *action), OK);
    EXPECT_LE(action->count, partition.size);
    EXPECT_LE(action->progress, action->count);
    for (const RecordingHandler::Report& r : handler.reports) {
        EXPECT_LE(r.first, r.second);
        EXPECT_LE(r.second, partition.size);
    }
    bench.performer.eventHandler = nullptr;
}

}  // namespace

}  // namespace SnapshotCancelTestUnit
