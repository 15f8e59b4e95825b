// A clone run's cancel reaches the snapshot client while it waits for a snapshot: the action
// ends as cancelled at once, the helper is ended, instead of waiting for the copy or the reply
// limit. The helper is a fake that takes the request and never answers.
#include "disk/PerformerActionsSupport.h"
#include "disk/engine/PerformerEventHandler.h"
#include "disk/engine/VSSManager.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <sys/stat.h>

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
    bench.machineDrives();
    OSVolume& ntfs = bench.addOSVolume(FileSystemType::NTFS, "00000000-0000-0000-0000-0000000000a1");
    PartitionImpl& partition = bench.addPartition(bench.source, kMiB, 8 * kMiB, FileSystemType::NTFS, &ntfs);
    auto client = std::make_unique<VSSManager>(helper);
    ASSERT_EQ(client->status(), resOK);
    // Without the cancel, the action would end only here.
    client->setReplyLimit(std::chrono::seconds(60));
    bench.context.snapshotClient = std::move(client);
    CancellingHandler handler(pidFile);
    bench.performer.eventHandler = &handler;

    TestSupport::CaptureLog log;
    PerformerAction* action = bench.actions.addCreateSnapshot(&partition);
    EXPECT_EQ(bench.performer.createSnapshot(bench.context, *action), Canceled);
    EXPECT_GE(handler.reports, 1);
    EXPECT_TRUE(log.contains(Log::llWarning, "cancelled"));

    std::ifstream in(pidFile);
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the helper still runs";
    bench.performer.eventHandler = nullptr;
}

}  // namespace

}  // namespace SnapshotCancelTestUnit
