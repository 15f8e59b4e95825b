// The clone's client of the snapshot helper, against small fake helpers (shell scripts that
// answer as the helper would, or misbehave) and against the real helper on an emulated drive.
#include "disk/engine/VSSManager.h"

#include "snapshot/SnapshotMachine.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace VSSManagerTestUnit {  // the unit's own names: test binaries are unity builds

using Clone::VSSManager;

namespace {

TEST(VSSManagerNames, HelperBuildForEachSystem)
{
    struct Case {
        u32 major, minor;
        bool amd64;
        const char* name;
    } cases[] = {
        {5, 1, false, "OmbrixXP.exe"},   {5, 1, true, "OmbrixXP64.exe"},  {5, 2, false, "Ombrix2003.exe"},
        {5, 2, true, "Ombrix200364.exe"}, {6, 0, false, "Ombrix.exe"},    {6, 1, true, "Ombrix64.exe"},
        {10, 0, true, "Ombrix64.exe"},   {5, 0, false, "Ombrix.exe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Clone::ombrixExecutableName(c.major, c.minor, c.amd64), c.name)
            << c.major << "." << c.minor << (c.amd64 ? " x64" : " x86");
}

// Writes an executable shell script standing in for the helper.
class FakeHelper : public ::testing::Test {
protected:
    std::string script(const std::string& body)
    {
        std::string path = m_folder.write("helper.sh", "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string file(const std::string& name) const { return m_folder.path() + "/" + name; }

    TestSupport::TempFolder m_folder;
    TestSupport::CaptureLog m_log;
};

TEST_F(FakeHelper, MissingHelperGivesUnhandledOSError)
{
    VSSManager manager(file("no-such-helper"));
    EXPECT_EQ(manager.status(), resUnhandledOSError);
    EXPECT_TRUE(m_log.contains(Log::llWarning, "Could not start Ombrix"));
    EXPECT_EQ(manager.addVolume("/mnt/a"), resUnhandledOSError);
    EXPECT_EQ(manager.snapshotPath("/mnt/a"), "");
}

TEST_F(FakeHelper, SameVolumeTwiceSendsOneAddAndPathsGetASeparator)
{
    // Answers each ADD with a path without a final separator, counting the requests.
    VSSManager manager(script("n=0\n"
                              "while IFS= read -r line; do\n"
                              "  case \"$line\" in\n"
                              "    ADD*) n=$((n+1)); echo \"$line\" >> '" + file("requests") + "'\n"
                              "          echo \"OK ADD $n /snapshots/s$n\";;\n"
                              "    QUIT*) echo DONE; exit 0;;\n"
                              "  esac\n"
                              "done\n"));
    ASSERT_EQ(manager.status(), resOK);
    EXPECT_EQ(manager.addVolume("/mnt/a"), resOK);
    EXPECT_EQ(manager.addVolume("/mnt/a"), resOK);
    EXPECT_EQ(manager.addVolume("/mnt/b"), resOK);
    EXPECT_EQ(manager.snapshotPath("/mnt/a"), "/snapshots/s1/");
    EXPECT_EQ(manager.snapshotPath("/mnt/b"), "/snapshots/s2/");
    EXPECT_EQ(manager.snapshotPath("/mnt/c"), "");
    EXPECT_TRUE(m_log.contains(Log::llDebug, "Snapshot for /mnt/a is /snapshots/s1/"));
    manager.quit();
    EXPECT_EQ(TestSupport::readText(file("requests")), "ADD /mnt/a\r\nADD /mnt/b\r\n");
    EXPECT_EQ(manager.snapshotPath("/mnt/a"), "");
    EXPECT_EQ(manager.addVolume("/mnt/a"), resUnhandledOSError);
    EXPECT_TRUE(m_log.contains(Log::llError, "Ombrix isn't running"));
}

TEST_F(FakeHelper, UnusableRepliesAreLoggedWithTheHelpersDiagnostics)
{
    struct Case {
        const char* reply;
        const char* logged;
    } cases[] = {
        {"ERR ADD CREATE: resUnhandledOSError", "Error from Ombrix: ERR ADD CREATE: resUnhandledOSError"},
        {"OK ADD 1", "Error from Ombrix: OK ADD 1"},  // no path
        {"DONE", "Error from Ombrix: DONE"},
    };
    for (const Case& c : cases) {
        m_log.clear();
        VSSManager manager(script(std::string("read -r line\n"
                                              "echo '[/mnt/a] CopyVolume: it failed' >&2\n"
                                              "echo '") + c.reply + "'\nread -r line\n"));
        EXPECT_EQ(manager.addVolume("/mnt/a"), resUnhandledOSError) << c.reply;
        EXPECT_TRUE(m_log.contains(Log::llWarning, c.logged)) << c.reply;
        EXPECT_TRUE(m_log.contains(Log::llWarning, "Ombrix stderr: [/mnt/a] CopyVolume: it failed")) << c.reply;
        EXPECT_EQ(manager.snapshotPath("/mnt/a"), "");
        // The helper's account is the cause that goes up with the result.
        EXPECT_EQ(manager.lastCause().result, resUnhandledOSError) << c.reply;
        EXPECT_EQ(manager.lastCause().what, "snapshot of /mnt/a") << c.reply;
        EXPECT_EQ(manager.lastCause().detail, "The volume could not be copied: it failed") << c.reply;
    }
}

TEST_F(FakeHelper, HelperThatEndsBeforeAnsweringIsReported)
{
    VSSManager manager(script("read -r line\necho 'no snapshot today' >&2\nexit 3\n"));
    EXPECT_EQ(manager.addVolume("/mnt/a"), resUnhandledOSError);
    EXPECT_TRUE(m_log.contains(Log::llWarning, "Could not read add result"));
    EXPECT_TRUE(m_log.contains(Log::llWarning, "Ombrix stderr: no snapshot today"));
    EXPECT_EQ(manager.lastCause().detail, "no snapshot today");
}

// What keeps a volume from its snapshot, as the helper tells it (the file a process holds open
// for writing), goes up whole; the next snapshot that is made clears it.
TEST_F(FakeHelper, TheHelpersAccountOfARefusedSnapshotIsTheCause)
{
    VSSManager manager(script("read -r line\n"
                              "echo '[/mnt/a] freeze: Device or resource busy (170) Open for writing: "
                              "/mnt/a/log.txt (pid 42, editor)' >&2\n"
                              "echo 'ERR ADD CREATE: resUnhandledOSError'\n"
                              "read -r line\n"
                              "echo 'OK ADD 1 /snap/b'\n"
                              "read -r line\n"));
    EXPECT_EQ(manager.addVolume("/mnt/a"), resUnhandledOSError);
    const Utils::ErrorInfo cause = manager.lastCause();
    EXPECT_TRUE(cause.failed());
    // In words: what the failed step was for, never the volume's internal name or the step's.
    EXPECT_EQ(Utils::errorReason(cause), "A step of the snapshot failed: Device or resource busy (170) Open for writing: "
                                         "/mnt/a/log.txt (pid 42, editor)");
    EXPECT_TRUE(m_log.contains(Log::llWarning, "Snapshot failed: snapshot of /mnt/a: resUnhandledOSError: A step"));
    EXPECT_EQ(manager.addVolume("/mnt/b"), resOK);
    EXPECT_FALSE(manager.lastCause().failed());
}

// An OS error as the helper writes it (its text, then its number in brackets) reads as its text
// alone; the number goes to the cause's OS error. A bracketed number that does not follow its
// own error's text (a process id, a count) stays in the words.
TEST_F(FakeHelper, AnOSErrorsNumberIsTakenOutOfTheWordsAndKeptInTheCause)
{
    const struct {
        const char* line;
        const char* words;
        i32 osError;
    } cases[] = {
        {"[/mnt/a] HoldWrites: The requested resource is in use. (170) Open for writing: sleep (42): /mnt/a/o.txt",
         "Writes to the volume could not be held: The requested resource is in use. Open for writing: sleep (42): "
         "/mnt/a/o.txt",
         170},
        {"[/mnt/a] CreateSnapshotFolder: Its lock file /s/.lock is a FIFO, not a regular file: The file or device "
         "could not be opened. (110)",
         "The snapshot's folder could not be created: Its lock file /s/.lock is a FIFO, not a regular file: The file "
         "or device could not be opened.",
         110},
        {"[/mnt/a] CopyVolume: it failed (5)", "The volume could not be copied: it failed (5)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        VSSManager manager(script(std::string("read -r line\necho '") + c.line +
                                  "' >&2\necho 'ERR ADD CREATE: resUnhandledOSError'\nread -r line\n"));
        EXPECT_EQ(manager.addVolume("/mnt/a"), resUnhandledOSError);
        EXPECT_EQ(Utils::errorReason(manager.lastCause()), c.words);
        EXPECT_EQ(manager.lastCause().osError, c.osError);
    }
}

// A bare error reply without the helper's account still reads as words, not as its protocol.
TEST_F(FakeHelper, ABareErrorReplyIsTheCauseInWords)
{
    VSSManager manager(script("read -r line\necho 'ERR ADD CREATE: resUnhandledOSError'\nread -r line\n"));
    EXPECT_EQ(manager.addVolume("/mnt/a"), resUnhandledOSError);
    EXPECT_EQ(Utils::errorReason(manager.lastCause()), "The snapshot helper could not make the snapshot");
}

// What the helper found wrong with a volume whose snapshot it made all the same reaches the
// client's log and is kept for that volume; the lines it writes around it are no warning.
TEST_F(FakeHelper, AWarningWithAMadeSnapshotIsKeptForItsVolume)
{
    VSSManager manager(script("read -r line\n"
                              "echo '[/mnt/a] Warning: its cluster bitmap marks 2 runs free; copied all the same' >&2\n"
                              "echo 'OK ADD 1 /snap/a'\n"
                              "read -r line\n"
                              "echo 'some other line' >&2\n"
                              "echo 'OK ADD 2 /snap/b'\n"
                              "read -r line\n"));
    ASSERT_EQ(manager.addVolume("/mnt/a"), resOK);
    ASSERT_EQ(manager.addVolume("/mnt/b"), resOK);
    EXPECT_EQ(manager.warning("/mnt/a"), "its cluster bitmap marks 2 runs free; copied all the same");
    EXPECT_EQ(manager.warning("/mnt/b"), "");
    EXPECT_TRUE(m_log.contains(Log::llWarning, "The source volume /mnt/a needs a check: its cluster bitmap"));
    EXPECT_FALSE(m_log.contains("/mnt/b needs a check"));
}

// The helper is asked for its copy's progress lines; each reaches the caller while the reply is
// awaited (the helper here goes on only once the client has seen one), and none is taken for a
// diagnostic: neither logged nor part of the failed step's account.
TEST_F(FakeHelper, ProgressLinesReachTheCallerWhileTheCopyRuns)
{
    const std::string seen = file("seen");
    VSSManager manager(script("echo \"$@\" > '" + file("arguments") + "'\n"
                              "read -r line\n"
                              "echo 'PROGRESS 0 4096' >&2\n"
                              "echo 'PROGRESS 1024 4096' >&2\n"
                              "i=0; while [ ! -e '" + seen + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
                              "echo 'PROGRESS 4096 4096' >&2\n"
                              "echo '[/mnt/a] CopyVolume: it failed' >&2\n"
                              "echo 'ERR ADD CREATE: resUnhandledOSError'\n"
                              "read -r line\n"
                              "echo 'PROGRESS 7 7' >&2\n"
                              "echo 'OK ADD 1 /snap/b'\n"
                              "read -r line\n"));
    std::vector<std::pair<u64, u64>> reports;
    const auto progress = [&](u64 done, u64 total) {
        reports.emplace_back(done, total);
        if (done > 0)
            TestSupport::writeText(seen, "seen");
    };
    EXPECT_EQ(manager.addVolume("/mnt/a", {}, progress), resUnhandledOSError);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0], (std::pair<u64, u64>{0, 4096}));
    EXPECT_EQ(reports[1], (std::pair<u64, u64>{1024, 4096}));
    EXPECT_EQ(manager.lastCause().detail, "The volume could not be copied: it failed");
    EXPECT_EQ(manager.addVolume("/mnt/b", {}, progress), resOK);
    EXPECT_EQ(manager.snapshotPath("/mnt/b"), "/snap/b/");
    EXPECT_FALSE(m_log.contains("PROGRESS"));
    manager.quit();
    EXPECT_EQ(TestSupport::readText(file("arguments")), std::string(Clone::kOmbrixProgressOption) + "\n");
}

// Only "PROGRESS", one blank, digits, one blank, digits is a progress line; anything else the
// helper writes is a diagnostic. A done count above its total is taken as the total.
TEST_F(FakeHelper, ProgressLinesAreReadStrictly)
{
    const char* notProgress[] = {
        "PROGRESS 5 6 7",   "PROGRESS  5 6", "PROGRESS 5  6",  "PROGRESS 5\t6", "PROGRESS +5 6",
        "PROGRESS 5 -6",    "PROGRESS 5",    "PROGRESS 5 6x",  "PROGRESS 0x5 6", "XPROGRESS 5 6",
        "progress 5 6",     "PROGRESS 18446744073709551616 1", "PROGRESS 5 6,5",
    };
    std::string body = "read -r line\n";
    body += "printf '%s\\n' 'PROGRESS 10 20' >&2\n";
    for (const char* line : notProgress)
        body += std::string("printf '%s\\n' '") + line + "' >&2\n";
    body += "printf '%s\\n' 'PROGRESS 30 20' 'PROGRESS 18446744073709551615 18446744073709551615' >&2\n";
    // The reply only once the client has seen the last line.
    const std::string seen = file("seen");
    body += "i=0; while [ ! -e '" + seen + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n";
    body += "echo 'OK ADD 1 /snap/a'\nread -r line\n";
    VSSManager manager(script(body));
    std::vector<std::pair<u64, u64>> reports;
    const auto progress = [&](u64 done, u64 total) {
        reports.emplace_back(done, total);
        if (done == ~u64{0})
            TestSupport::writeText(seen, "seen");
    };
    EXPECT_EQ(manager.addVolume("/mnt/a", {}, progress), resOK);
    const std::vector<std::pair<u64, u64>> expected = {
        {10, 20}, {20, 20}, {18446744073709551615ull, 18446744073709551615ull}};
    EXPECT_EQ(reports, expected);
    for (const char* line : notProgress) {
        EXPECT_TRUE(m_log.contains(Log::llWarning, std::string("Ombrix stderr: ") + line)) << line;
    }
    manager.quit();
}

TEST_F(FakeHelper, HelperThatIgnoresQuitIsTerminated)
{
    VSSManager manager(script("echo $$ > '" + file("pid") + "'\ntrap '' TERM INT HUP\nwhile :; do sleep 1; done\n"));
    ASSERT_EQ(manager.status(), resOK);
    std::string pid;
    for (int wait = 0; wait < 500 && pid.empty(); ++wait) {
        pid = TestSupport::readText(file("pid"));
        Utils::sleepMilliseconds(10);
    }
    ASSERT_FALSE(pid.empty());
    manager.quit();
    EXPECT_TRUE(m_log.contains(Log::llWarning, "Ombrix did not end after QUIT"));
    EXPECT_NE(::kill(std::stoi(pid), 0), 0);
}

TEST_F(FakeHelper, HungOrCancelledAddEndsTheHelper)
{
    // Reads the request and never answers.
    const std::string silent = "read -r line\nwhile :; do sleep 1; done\n";
    {
        VSSManager manager(script(silent));
        manager.setReplyLimit(std::chrono::milliseconds(200));
        EXPECT_EQ(manager.addVolume("/mnt/a"), resTimeout);
        EXPECT_TRUE(m_log.contains(Log::llWarning, "No answer from Ombrix within 200 ms"));
        // A late answer cannot be taken for the reply to a later request.
        EXPECT_EQ(manager.addVolume("/mnt/b"), resUnhandledOSError);
    }
    {
        VSSManager manager(script(silent));
        int polls = 0;
        EXPECT_EQ(manager.addVolume("/mnt/a", [&] { return ++polls > 5; }), resCancelled);
        EXPECT_EQ(manager.addVolume("/mnt/a"), resUnhandledOSError);
    }
}

TEST_F(FakeHelper, VolumeWithALineEndIsNotSent)
{
    VSSManager manager(script("while IFS= read -r line; do echo \"$line\" >> '" + file("requests") +
                              "'; case \"$line\" in QUIT*) exit 0;; esac; done\n"));
    EXPECT_EQ(manager.addVolume("/mnt/a\r\nDEL 1"), resInvalidParameter);
    manager.quit();
    EXPECT_EQ(TestSupport::readText(file("requests")), "QUIT\r\n");
}

TEST(VSSManagerWithHelper, SnapshotOfAnNtfsVolume)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    TestSupport::SnapshotMachine machine;
    ASSERT_TRUE(machine.ready());
    ASSERT_TRUE(TestSupport::writeText(machine.ntfsFolder() + "/boot.ini", "[boot loader]"));
    {
        VSSManager manager(VELDRIN_OMBRIX);
        ASSERT_EQ(manager.status(), resOK);
        ASSERT_EQ(manager.addVolume(machine.ntfsFolder()), resOK);
        std::string path = manager.snapshotPath(machine.ntfsFolder());
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(path.back(), '/');
        EXPECT_EQ(TestSupport::readText(path + "boot.ini"), "[boot loader]");
        EXPECT_EQ(manager.addVolume("/"), resUnhandledOSError);
        manager.quit();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_EQ(TestSupport::SnapshotMachine::leftovers(), std::vector<std::string>());
}

// The process id of this process's one child named "Ombrix" (the helper a manager started);
// 0 when there is none.
int helperPid()
{
    int found = 0;
    DIR* dir = ::opendir("/proc");
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        const std::string stat = TestSupport::readText("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(Ombrix)") == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        int parent = 0;
        if (fields >> state >> parent && parent == ::getpid())
            found = pid;
    }
    if (dir)
        ::closedir(dir);
    return found;
}

bool writable(const std::string& folder)
{
    return TestSupport::writeText(folder + "/written.txt", "x");
}

class VSSManagerHelperEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Platform::LoopDevice::available())
            GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
        ASSERT_TRUE(m_machine.ready());
    }

    TestSupport::SnapshotMachine m_machine;
    TestSupport::CaptureLog m_log;
};

// A helper that does not end within its time after QUIT (here: stopped) is terminated, and the
// snapshot it still held (its mount, loop device and folder) is undone by the client.
TEST_F(VSSManagerHelperEnd, HelperTerminatedAfterQuitLeavesNoSnapshot)
{
    VSSManager manager(VELDRIN_OMBRIX);
    ASSERT_EQ(manager.addVolume(m_machine.ntfsFolder()), resOK);
    ASSERT_FALSE(TestSupport::SnapshotMachine::leftovers().empty());
    const int pid = helperPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    manager.quit();
    EXPECT_TRUE(m_log.contains(Log::llWarning, "Ombrix did not end after QUIT"));
    EXPECT_EQ(TestSupport::SnapshotMachine::leftovers(), std::vector<std::string>());
}

// A helper killed while it holds the source volume's writes for its copy: the client notices
// its end and the volume takes writes again when addVolume returns.
TEST_F(VSSManagerHelperEnd, HelperKilledDuringAddGivesTheVolumeBackAtOnce)
{
    const std::string volume = m_machine.ntfsFolder();
    ASSERT_TRUE(Platform::VolumeSnapshotProvider::prepareStore());
    bool killed = false;
    std::string seen;
    std::thread killer([&] {
        // The helper notes its hold in its record and gives the volume back under the store's
        // lock: with the lock held here, a record without "released" means it still holds it.
        for (int i = 0; i < 60000 && !killed; ++i) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(Platform::snapshotStoreFolder(), error)) {
                if (entry.path().filename().string().rfind(Platform::kSnapshotNamePrefix, 0) != 0)
                    continue;
                const std::string record = entry.path().string() + "/record";
                if (TestSupport::readText(record).find("hold readonly " + volume) == std::string::npos)
                    continue;
                const int lock = ::open((Platform::snapshotStoreFolder() + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
                ::flock(lock, LOCK_EX);
                seen = TestSupport::readText(record);
                if (seen.find("released") == std::string::npos && helperPid() > 0)
                    killed = ::kill(helperPid(), SIGKILL) == 0;
                ::close(lock);
                if (!killed)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    VSSManager manager(VELDRIN_OMBRIX);
    const Result result = manager.addVolume(volume);
    killer.join();
    ASSERT_TRUE(killed) << "the helper let the volume go before it could be killed: " << seen;
    EXPECT_EQ(result, resUnhandledOSError);
    EXPECT_TRUE(m_log.contains(Log::llWarning, "Could not read add result"));
    EXPECT_TRUE(writable(volume));
    EXPECT_EQ(TestSupport::SnapshotMachine::leftovers(), std::vector<std::string>());
}

// A helper sent SIGTERM while it works on an ADD (here when its record shows the step, read
// under the store's lock, which the helper needs for its hold and its release) answers with a
// failure that says it stops, never with an OK for the snapshot its end deletes; the clone's
// step fails with the helper's stop as the cause, and nothing is left once the helper is gone.
TEST_F(VSSManagerHelperEnd, HelperStoppedDuringAddFailsTheAdd)
{
    const std::string volume = m_machine.ntfsFolder();
    ASSERT_TRUE(Platform::VolumeSnapshotProvider::prepareStore());
    for (const char* step : {"volume ", "hold readonly ", "released"}) {
        SCOPED_TRACE(step);
        std::atomic<bool> done{false};
        bool stopped = false;
        std::thread stopper([&] {
            for (int i = 0; i < 60000 && !done && !stopped; ++i) {
                std::error_code error;
                for (const auto& entry : std::filesystem::directory_iterator(Platform::snapshotStoreFolder(), error)) {
                    if (entry.path().filename().string().rfind(Platform::kSnapshotNamePrefix, 0) != 0)
                        continue;
                    const int lock = ::open((Platform::snapshotStoreFolder() + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
                    ::flock(lock, LOCK_EX);
                    if (TestSupport::readText(entry.path().string() + "/record").find(step) != std::string::npos &&
                        helperPid() > 0)
                        stopped = ::kill(helperPid(), SIGTERM) == 0;
                    ::close(lock);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        VSSManager manager(VELDRIN_OMBRIX);
        const Result result = manager.addVolume(volume);
        done = true;
        stopper.join();
        ASSERT_TRUE(stopped) << "the helper made its snapshot before it could be stopped";
        // Once the record says "released" the helper is past its hold and may be past its last
        // look for a stop too: a stop that comes after its OK went out is a stop after the ADD,
        // which ends the helper like any other (seen under the sanitizers on a busy machine).
        // While it is still inside the ADD, the ADD fails and says why.
        const bool afterTheReply = std::string(step) == "released" && result == resOK;
        if (!afterTheReply) {
            EXPECT_EQ(result, resUnhandledOSError);
            EXPECT_EQ(manager.snapshotPath(volume), "");
            const std::string& cause = manager.lastCause().detail;
            EXPECT_EQ(cause.rfind("The snapshot helper was stopped: asked to stop by signal 15", 0), 0u) << cause;
        }
        manager.quit();
        EXPECT_TRUE(writable(volume));
        EXPECT_EQ(TestSupport::SnapshotMachine::leftovers(), std::vector<std::string>());
    }
}

// A helper killed (SIGKILL) right after it answered QUIT, or right after its OK to an ADD, has
// deleted nothing: the client undoes what its record names as soon as it sees the end, so
// nothing (mount, loop device, image, folder) is left when quit returns. The helper runs behind
// a small wrapper that kills it when its reply passes and forwards the reply once it is reaped.
TEST_F(VSSManagerHelperEnd, HelperKilledAroundItsQuitLeavesNothing)
{
    const std::string volume = m_machine.ntfsFolder();
    TestSupport::TempFolder folder;
    for (const char* reply : {"DONE", "OK ADD"}) {
        SCOPED_TRACE(std::string("killed after its ") + reply);
        const std::string wrapper =
            folder.write("ombrix-killed.sh", std::string("#!/bin/sh\n"
                                                         "fifo=\"$(dirname \"$0\")/out.$$\"\n"
                                                         "mkfifo \"$fifo\"\n"
                                                         // A command run in the background reads
                                                         // /dev/null unless given its input anew.
                                                         "exec 3<&0\n"
                                                         "'") + VELDRIN_OMBRIX + "' \"$@\" 0<&3 3<&- >\"$fifo\" &\n"
                                                         "pid=$!\n"
                                                         "while IFS= read -r line; do\n"
                                                         "  case \"$line\" in \"" + reply +
                                                         "\"*) kill -9 $pid; wait $pid;; esac\n"
                                                         "  echo \"$line\"\n"
                                                         "done <\"$fifo\"\n"
                                                         "rm -f \"$fifo\"\n");
        ::chmod(wrapper.c_str(), 0755);
        VSSManager manager(wrapper);
        const Result result = manager.addVolume(volume);
        if (std::string(reply) == "DONE") {
            ASSERT_EQ(result, resOK) << manager.lastCause().detail;
            ASSERT_FALSE(TestSupport::SnapshotMachine::leftovers().empty());
        } else if (result != resOK) {
            // The end was seen with the OK: the snapshot counts as lost, and is undone at once.
            EXPECT_NE(manager.lastCause().detail.find("ended right after it made the snapshot"), std::string::npos)
                << manager.lastCause().detail;
            EXPECT_EQ(TestSupport::SnapshotMachine::leftovers(), std::vector<std::string>());
        }
        manager.quit();
        EXPECT_EQ(TestSupport::SnapshotMachine::leftovers(), std::vector<std::string>());
        EXPECT_TRUE(writable(volume));
    }
}

}  // namespace

}  // namespace VSSManagerTestUnit
