// The files the programs keep their state in, and the machine file, against what a user or a
// crash may leave in their place: a FIFO neither blocks the reader nor the sweep (it is refused
// and named in the log), a link leads nothing of the programs to the file it names, and a
// record's process id that no process can have makes the record's leftovers ended ones.
#include "platform/emulated/MachineAttachment.h"
#include "platform/emulated/MachineFile.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/linux/VolumeSnapshotProvider.h"
#include "platform/NamedObjects.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/VolumeLock.h"
#include "platform/WorkFile.h"
#include "platform/WorkFileRecord.h"
#include "support/CaptureLog.h"
#include "support/LockHolder.h"
#include "support/SocketFile.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace StateFileTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs action on a thread and waits (bounded) for it to end. Where it waits on the FIFO, the
// FIFO is fed and drained until it lets go, so that the test ends either way.
bool endsWithoutWaitingOn(const std::string& fifo, const std::function<void()>& action)
{
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        action();
        ended = true;
    });
    for (int i = 0; i < 1000 && !ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool inTime = ended;
    while (!ended) {
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) {
            (void)!::write(fd, "x\n", 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(fd);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    worker.join();
    return inTime;
}

}  // namespace

TEST(StateFiles, AFIFOInPlaceOfAStateFileIsRefusedAndNamedWithoutWaiting)
{
    TestSupport::TempRoot root("statefiles");
    const std::string snapshot = Platform::snapshotStoreFolder() + "/" + Platform::kSnapshotNamePrefix + "fifo";
    const std::string attachments = Platform::stateFolder() + "/attachments";
    const struct {
        const char* what;
        std::string fifo;
        std::function<void()> use;
    } cases[] = {
        {"a snapshot's record", snapshot + "/record", [] { Platform::VolumeSnapshotProvider::sweepLeftovers(); }},
        {"a machine attachment's record", attachments + "/999999999-0.rec",
         [] { Platform::MachineAttachment::cleanLeftovers(); }},
        {"a work file's record", Platform::workFileRecordFolder() + "/999999999-0.record",
         [] { Platform::removeWorkFileLeftovers(); }},
        {"the schedule's mutex file", Platform::namedObjectPath("mutex", "TrovikSchedule"),
         [] {
             bool existed = false;
             EXPECT_FALSE(Platform::NamedMutex::create("TrovikSchedule", existed));
             EXPECT_EQ(Platform::lastError(), Platform::ERROR_OPEN_FAILED);
         }},
        {"the machine file", root.path() + "/machine.xml",
         [&] {
             Platform::MachineFile machine;
             std::string error;
             EXPECT_FALSE(Platform::loadMachineFile(root.path() + "/machine.xml", machine, error));
             EXPECT_EQ(error, root.path() + "/machine.xml: cannot open the machine file: The file or device could "
                              "not be opened.");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(fs::path(c.fifo).parent_path());
        ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
        TestSupport::CaptureLog log;
        EXPECT_TRUE(endsWithoutWaitingOn(c.fifo, c.use)) << "it waited on the FIFO";
        EXPECT_TRUE(log.contains(Log::llWarning, "Refusing " + c.fifo + ": it is not a regular file"));
        fs::remove(c.fifo);
    }
}

// A link named like a snapshot in the store may lead to a user's folder holding an "image" and
// a "record": the sweep takes only the store's own folders and leaves it alone.
TEST(StateFiles, TheSnapshotSweepTakesNoLinkOfItsStore)
{
    TestSupport::TempRoot root("statefiles");
    const std::string user = root.path() + "/user";
    fs::create_directories(user);
    std::ofstream(user + "/image") << "the user's image";
    // A record of an ended process: a folder of the store holding it would be undone.
    std::ofstream(user + "/record") << "pid 999999999 1\n";
    ASSERT_TRUE(Platform::VolumeSnapshotProvider::prepareStore());
    const std::string entry = Platform::snapshotStoreFolder() + "/" + Platform::kSnapshotNamePrefix + "planted";
    fs::create_directory_symlink(user, entry);

    TestSupport::CaptureLog log;
    Platform::VolumeSnapshotProvider::sweepLeftovers();
    EXPECT_EQ(contentOf(user + "/image"), "the user's image");
    EXPECT_EQ(contentOf(user + "/record"), "pid 999999999 1\n");
    EXPECT_TRUE(fs::is_symlink(entry));
    EXPECT_TRUE(log.contains(Log::llWarning, "Skipping " + entry + " in the snapshot store: it is not a folder"));
}

// A link in place of the event log is not written through.
TEST(StateFiles, TheEventLogIsNotWrittenThroughALink)
{
    TestSupport::TempRoot root("statefiles");
    auto source = Platform::EventSource::open("Planted");
    ASSERT_TRUE(source);
    const std::string user = root.path() + "/user-file";
    const std::string log = Platform::eventLogFilePath("Planted");
    std::ofstream(user) << "the user's words\n";
    fs::create_symlink(user, log);

    TestSupport::CaptureLog captured;
    EXPECT_EQ(source->report(Platform::EVENTLOG_WARNING_TYPE, 1, "an event"), Platform::ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(contentOf(user), "the user's words\n");
    EXPECT_TRUE(fs::is_symlink(log));
    EXPECT_TRUE(captured.contains(Log::llWarning, "Refusing " + log + ": it is a link"));
}

// A process id beyond what pid_t holds was cut to another one: 4294967297 to 1 (init, always
// alive) and 4294967296 to 0 (the sweeping process's own group), so that the leftover was kept
// for ever. Such a line is damaged: the record has no owner and its leftovers are undone.
TEST(StateFiles, ARecordedProcessIdOutOfRangeIsRefused)
{
    TestSupport::TempRoot root("statefiles");
    ASSERT_TRUE(Platform::VolumeSnapshotProvider::prepareStore());
    const std::string attachments = Platform::stateFolder() + "/attachments";
    for (const char* pid : {"4294967297", "4294967296", "2147483648"}) {
        SCOPED_TRACE(pid);
        const std::string folder = Platform::snapshotStoreFolder() + "/" + Platform::kSnapshotNamePrefix + "range";
        fs::create_directories(folder);
        std::ofstream(folder + "/record") << "pid " << pid << "\n";
        const std::string mounted = Platform::stateFolder() + "/mounts/range/sda1";
        fs::create_directories(mounted);
        fs::create_directories(attachments);
        const std::string record = attachments + "/range-0.rec";
        std::ofstream(record) << "pid " << pid << "\nmount " << mounted << " /dev/loop99p1\n";

        TestSupport::CaptureLog log;
        Platform::MachineAttachment::cleanLeftovers();
        EXPECT_FALSE(fs::exists(folder)) << "the snapshot was kept";
        EXPECT_FALSE(fs::exists(record)) << "the attachment was kept";
        EXPECT_FALSE(fs::exists(mounted));
        EXPECT_TRUE(log.contains(Log::llWarning, "Skipping damaged line 1 of " + record));
    }
}

// The lock of one drive's runs and the lock of one volume's work files: a link in place of the
// lock file leads nothing to the file it names (the old open made it), and a FIFO or a folder
// there is refused at once and named in the log.
TEST(StateFiles, TheDriveAndWorkFileLocksOpenOnlyARegularFile)
{
    TestSupport::TempRoot root("statefiles");
    const std::string run = Platform::runtimeFolder();
    const struct {
        const char* what;
        std::string lockFile;
        std::function<void()> take;
    } locks[] = {
        {"the drive's run lock", run + "/drive_dev_veldrin_sdq.lock",
         [] {
             Platform::DriveRunLock lock;
             EXPECT_FALSE(lock.acquire("/dev/veldrin/sdq", [] { return false; }));
         }},
        {"the volume's work-file lock", run + "/workfile_dev_loop99p1.lock",
         [] { Platform::WorkFileVolumeLock lock("/dev/loop99p1", [] { return false; }); }},
    };
    const struct {
        const char* what;
        std::function<void(const std::string&)> plant;
        const char* refusal;
    } kinds[] = {
        {"a link", [&](const std::string& path) { fs::create_symlink(root.path() + "/named", path); }, "it is a link"},
        {"a FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }, "it is not a regular file"},
        {"a folder", [](const std::string& path) { fs::create_directory(path); }, "it is not a regular file"},
    };
    for (const auto& lock : locks) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(lock.what) + ", " + kind.what);
            kind.plant(lock.lockFile);
            TestSupport::CaptureLog log;
            EXPECT_TRUE(endsWithoutWaitingOn(lock.lockFile, lock.take));
            EXPECT_FALSE(fs::exists(root.path() + "/named")) << "the lock was opened through the link";
            EXPECT_TRUE(log.contains(Log::llWarning, "Refusing " + lock.lockFile + ": " + kind.refusal));
            fs::remove_all(lock.lockFile);
            fs::remove(root.path() + "/named");
        }
    }
}

// A wait for the drive's run lock or a volume's work-file lock that another process holds ends
// as soon as stop answers true, without the lock.
TEST(StateFiles, AWaitForAHeldDriveOrWorkFileLockHearsAStop)
{
    TestSupport::TempRoot root("statefiles");
    const std::string run = Platform::runtimeFolder();
    const struct {
        const char* what;
        std::string lockFile;
        std::function<bool(const std::function<bool()>&)> take;
    } locks[] = {
        {"the drive's run lock", run + "/drive_dev_veldrin_sdq.lock",
         [](const std::function<bool()>& stop) {
             Platform::DriveRunLock lock;
             return lock.acquire("/dev/veldrin/sdq", stop);
         }},
        {"the volume's work-file lock", run + "/workfile_dev_loop99p1.lock",
         [](const std::function<bool()>& stop) {
             Platform::WorkFileVolumeLock lock("/dev/loop99p1", stop);
             return !lock.stopped();
         }},
    };
    for (const auto& lock : locks) {
        SCOPED_TRACE(lock.what);
        fs::create_directories(run);
        // Another process holds the lock (flock locks of one open file description are shared
        // by its holder's children, so the holder opens the file itself).
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            const int fd = ::open(lock.lockFile.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        int asked = 0;
        // The third question answers stop: the wait has gone round its polls and ends there.
        EXPECT_FALSE(lock.take([&] { return ++asked >= 3; }));
        EXPECT_EQ(asked, 3);
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        // Once free, the lock is taken at once.
        EXPECT_TRUE(lock.take([] { return false; }));
    }
}

namespace {

// Runs body in a child process and gives its exit code. A child still running after the limit
// is killed and gives -1, so that a wait that never ends fails the test instead of holding it.
int exitCodeWithin(const std::function<int()>& body, std::chrono::seconds limit)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return -2;
    if (child == 0)
        ::_exit(body());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

using TestSupport::LockHolder;

// The lock files of the state that the service, Trovik and the helpers share, each with the work
// that needs it: true when that work was done (so the lock was taken).
struct StateLock {
    const char* what;
    std::string file;
    std::function<bool()> work;
};

std::vector<StateLock> stateLocks()
{
    const std::string torn = Platform::workFileRecordFolder() + "/torn.record";
    return {
        {"the registry's lock", Platform::registryFilePath(Platform::HKEY_LOCAL_MACHINE) + ".lock",
         [] {
             Platform::HKEY key = nullptr;
             const i32 rc = Platform::regCreateKeyEx(Platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Veldrin\\LockTest", 0,
                                                     Platform::KEY_ALL_ACCESS, &key, nullptr);
             if (rc == Platform::ERROR_SUCCESS)
                 Platform::regCloseKey(key);
             return rc == Platform::ERROR_SUCCESS;
         }},
        // A record cut short is removed by every sweep that runs.
        {"the work-file records' lock", Platform::workFileRecordFolder() + "/.lock",
         [torn] {
             std::ofstream(torn) << "cut";
             Platform::removeWorkFileLeftovers();
             const bool swept = !fs::exists(torn);
             fs::remove(torn);
             return swept;
         }},
        {"the snapshot store's lock", Platform::snapshotStoreFolder() + "/.lock",
         [] { return Platform::VolumeSnapshotProvider::prepareStore(); }},
        {"the drive's run lock", Platform::runtimeFolder() + "/drive_dev_veldrin_sdq.lock",
         [] {
             Platform::DriveRunLock lock;
             return lock.acquire("/dev/veldrin/sdq", [] { return false; });
         }},
    };
}

}  // namespace

// A link, FIFO, folder or socket in place of a lock file of the shared state is refused at once,
// with a warning naming it, and the work that needs the lock is not done; what says so beyond
// the warning says it once, not at every try.
TEST(StateFiles, EveryLockFileThatIsNotARegularFileIsRefusedAndItsWorkNotDone)
{
    TestSupport::TempRoot root("statefiles");
    const struct {
        const char* what;
        std::function<void(const std::string&)> plant;
    } kinds[] = {
        {"a link", [&](const std::string& path) { fs::create_symlink(root.path() + "/named", path); }},
        {"a FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }},
        {"a folder", [](const std::string& path) { fs::create_directory(path); }},
        {"a socket", [](const std::string& path) { TestSupport::bindSocketAt(path); }},
    };
    for (const StateLock& lock : stateLocks()) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(lock.what) + ", " + kind.what);
            fs::create_directories(fs::path(lock.file).parent_path());
            kind.plant(lock.file);
            ASSERT_TRUE(fs::symlink_status(lock.file).type() != fs::file_type::regular);
            // 0: refused twice, said once beyond the warnings; 1: the work was done; 2: no
            // warning named the file; 3: said more than once.
            const int code = exitCodeWithin(
                [&] {
                    TestSupport::CaptureLog log;
                    if (lock.work() || lock.work())
                        return 1;
                    if (!log.contains(Log::llWarning, "Refusing " + lock.file))
                        return 2;
                    int said = 0;
                    for (const auto& e : log.entries())
                        said += e.level == Log::llError && e.text.find(lock.file) != std::string::npos;
                    return said <= 1 ? 0 : 3;
                },
                std::chrono::seconds(20));
            EXPECT_EQ(code, 0);
            EXPECT_FALSE(fs::exists(root.path() + "/named")) << "the lock was opened through the link";
            fs::remove_all(lock.file);
            fs::remove(root.path() + "/named");
        }
        // A regular lock file again: the work is done.
        EXPECT_EQ(exitCodeWithin([&] { return lock.work() ? 0 : 1; }, std::chrono::seconds(20)), 0) << lock.what;
    }
}

// Each lock of the shared state held by another process (or one halted while it held it): the
// wait for it ends at the stop of the waiting thread (a program's main thread, the service's
// body, a worker), without the lock and its work; once the lock is free it is taken at once.
TEST(StateFiles, EveryWaitForAHeldLockHearsTheThreadsStop)
{
    TestSupport::TempRoot root("statefiles");
    for (const StateLock& lock : stateLocks()) {
        SCOPED_TRACE(lock.what);
        fs::create_directories(fs::path(lock.file).parent_path());
        {
            LockHolder holder(lock.file);
            ASSERT_TRUE(holder.holding());
            // 0: the wait ended at the third question, without the work; 1: the work was done; 2:
            // the stop was not asked as the wait went on.
            const int code = exitCodeWithin(
                [&] {
                    int asked = 0;
                    const Platform::ThreadStopScope stop([&asked] { return ++asked >= 3; });
                    if (lock.work())
                        return 1;
                    return asked >= 3 ? 0 : 2;
                },
                std::chrono::seconds(20));
            EXPECT_EQ(code, 0);
        }
        EXPECT_EQ(exitCodeWithin([&] { return lock.work() ? 0 : 1; }, std::chrono::seconds(20)), 0);
    }
}

}  // namespace StateFileTestUnit

namespace StateFileTestUnit {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// Work that finishes (a release, an undo, the settings written at close) waits for its lock
// although the thread's stop stands: each lock of the shared state held by another process for a
// moment is taken and the work done. Held throughout, the wait gives up once the stop has stood
// for the bound, says what is not done, and the bound is counted once per stop: the next finishing
// wait of the thread gives up at once, as does a wait outside finishing work.
TEST(StateFiles, AWaitOfWorkThatFinishesOutlastsAStopUpToItsBound)
{
    TestSupport::TempRoot root("statefiles");
    for (const StateLock& lock : stateLocks()) {
        SCOPED_TRACE(lock.what);
        fs::create_directories(fs::path(lock.file).parent_path());
        LockHolder holder(lock.file);
        ASSERT_TRUE(holder.holding());
        std::thread letGo([&holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            holder.kill();
        });
        // 0: done after the holder let go; 1: not done; 2: done before the holder let go.
        const int code = exitCodeWithin(
            [&] {
                const Platform::ThreadStopScope stop([] { return true; });
                const Platform::FinishingScope finishing("the test's work");
                const auto began = Clock::now();
                if (!lock.work())
                    return 1;
                return secondsSince(began) >= 0.6 ? 0 : 2;
            },
            std::chrono::seconds(20));
        letGo.join();
        EXPECT_EQ(code, 0);
    }

    const StateLock registry = stateLocks().front();
    LockHolder holder(registry.file);
    ASSERT_TRUE(holder.holding());
    // 0: as it should; other codes name the first fault.
    const int code = exitCodeWithin(
        [&] {
            TestSupport::CaptureLog log;
            const Platform::ThreadStopScope stop([] { return true; });
            auto began = Clock::now();
            {
                const Platform::FinishingScope finishing("the test's work");
                if (registry.work())
                    return 1;
                if (!finishing.gaveUp())
                    return 2;
            }
            const double waited = secondsSince(began);
            if (waited < Platform::FinishingScope::kFinishingBoundSeconds - 0.2 || waited > 12)
                return 3;
            if (!log.contains(Log::llWarning, "the test's work is not done"))
                return 4;
            began = Clock::now();
            {
                const Platform::FinishingScope again("more of the test's work");
                if (registry.work())
                    return 5;
                if (!again.gaveUp())
                    return 6;
            }
            if (registry.work())
                return 7;
            return secondsSince(began) < 1.5 ? 0 : 8;
        },
        std::chrono::seconds(30));
    EXPECT_EQ(code, 0);
}

}  // namespace StateFileTestUnit
