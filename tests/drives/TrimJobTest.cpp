// The TRIM job as a controller: states and their names, parameter and status-text bounds,
// start/cancel/reap, the 50 ms poll throttle on a test clock, the shared device manager's
// lifetime and the OS-version switch between the two methods. The worker here is a scripted
// one, so no drive is trimmed; the drives come from machine files.
#include "devices/DeviceManagerImpl.h"
#include "support/MachineFixture.h"
#include "drives/DeviceTrimmer.h"
#include "drives/DeviceTrimmerThreadATA.h"
#include "drives/DeviceTrimmerThreadFSCTL.h"
#include "support/SocketFile.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"
#include "platform/Paths.h"
#include "runtime/ErrorInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace TrimJobTestUnit {  // the unit's own names: test binaries are unity builds

using namespace TRIM;

namespace {

const char* const kDrive = R"(<drive path="/dev/veldrin/sda" size="8M" serial="JOB0001"/>)";
const char* const kDriveId = "PD:IDE\\DISK\\/dev/veldrin/sda";

// A worker that publishes what the test tells it and ends when told, or on a stop request
// when it honours them.
class ScriptedWorker : public DeviceTrimmerThread {
public:
    struct Script {
        std::atomic<bool> finish{false};
        std::atomic<bool> honourStop{true};
        std::atomic<bool> started{false};
        // Held closed, the worker publishes nothing until the test opens it: a test that reads
        // the poll made by start itself must not race the worker's first status.
        std::atomic<bool> gate{true};
        Result finalResult = resOK;
        // What the worker saw: a stop request while its owner still held it (not the one its
        // own destructor makes), and the end of its run.
        std::atomic<bool> destroying{false};
        std::atomic<bool> stopSeen{false};
        std::atomic<bool> ended{false};
    };

    ScriptedWorker(Devices::PhysicalDevice* drive, i32 parameter, Script& script)
        : DeviceTrimmerThread(drive, parameter), m_script(script)
    {
    }
    ~ScriptedWorker() override
    {
        m_script.destroying = true;
        requestStop();
        join();
    }

protected:
    Result doTrim() override
    {
        while (!m_script.gate)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_state = tsTrimming;
        m_workingText = "/mnt/vol/";
        m_done = 1;
        m_total = 4;
        publishStatus();
        m_script.started = true;
        while (!m_script.finish) {
            if (m_script.honourStop && stopRequested()) {
                m_script.stopSeen = !m_script.destroying;
                m_script.ended = true;
                return resCancelled;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_done = 4;
        m_script.ended = true;
        return m_script.finalResult;
    }

private:
    Script& m_script;
};

class TrimJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_machine = std::make_unique<TestSupport::MachineFixture>(kDrive);
        m_job = std::make_unique<DeviceTrimmer>(kDriveId);
        m_job->impl().setClock([this] { return m_now; });
        m_job->impl().setThreadFactory([this](Devices::PhysicalDevice* drive, i32 parameter) {
            m_parameterSeen = parameter;
            return new ScriptedWorker(drive, parameter, m_script);
        });
    }
    void TearDown() override
    {
        m_job.reset();
        if (m_machine)
            Platform::EmulatedMachine::release(m_machine->file());
    }

    void waitStarted()
    {
        while (!m_script.started)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    TestSupport::TempRoot m_root;
    std::unique_ptr<TestSupport::MachineFixture> m_machine;
    std::unique_ptr<DeviceTrimmer> m_job;
    ScriptedWorker::Script m_script;
    u64 m_now = 1'000'000'000;
    i32 m_parameterSeen = 0;
};

}  // namespace

// A drive's run lock that is not a regular file (a FIFO, a folder, a link, a socket) keeps two
// runs on the drive apart no longer: the run trims nothing and says which file stood in the
// way. With a regular file again the drive is trimmed.
TEST_F(TrimJob, ARunLockThatIsNotARegularFileTrimsNothing)
{
    m_script.finish = true;
    const auto runToItsEnd = [this] {
        if (m_job->start() != resOK)
            return false;
        for (int i = 0; i < 2000; ++i) {
            m_now += 50'000;
            if (!m_job->isRunning())
                return true;
            m_job->poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    // The lock file a run takes: the one a run leaves.
    ASSERT_TRUE(runToItsEnd());
    ASSERT_TRUE(m_script.started);
    std::string lock;
    for (const auto& entry : std::filesystem::directory_iterator(Platform::runtimeFolder()))
        if (entry.path().filename().string().rfind("drive", 0) == 0 && entry.path().extension() == ".lock")
            lock = entry.path().string();
    ASSERT_FALSE(lock.empty());
    const struct {
        const char* what;
        std::function<void(const std::string&)> plant;
    } kinds[] = {
        {"a FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }},
        {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); }},
        {"a link", [](const std::string& path) { std::filesystem::create_symlink(path + ".target", path); }},
        {"a socket", [](const std::string& path) { TestSupport::bindSocketAt(path); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        std::filesystem::remove_all(lock);
        kind.plant(lock);
        m_script.started = false;
        ASSERT_TRUE(runToItsEnd());
        EXPECT_FALSE(m_script.started) << "the drive was trimmed without its run lock";
        EXPECT_EQ(m_job->result(), resUnhandledOSError);
        // The event log and the page say it in these words (the cause's reason), not as the
        // bare OS error's text.
        EXPECT_EQ(Utils::errorReason(m_job->cause()),
                  "Its run lock " + lock + " is not a regular file (" + std::string(kind.what) + ")");
        EXPECT_FALSE(std::filesystem::exists(lock + ".target"));
        std::filesystem::remove_all(lock);
    }
    m_script.started = false;
    ASSERT_TRUE(runToItsEnd());
    EXPECT_TRUE(m_script.started);
    EXPECT_EQ(m_job->result(), resOK);
}

TEST(TrimState, NamesOfEveryStateAndOfUnknownValues)
{
    const std::pair<i32, const char*> cases[] = {
        {0, "Idle"},     {1, "Initializing"}, {2, "AnalyzingDrive"}, {3, "ValidatingLayout"},
        {4, "AnalyzingUnusedSpace"}, {5, "Trimming"}, {6, "Stopping"}, {7, "<Unknown>"}, {-1, "<Unknown>"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_STREQ(stateName(static_cast<TrimState>(value)), name) << value;
        EXPECT_EQ(toString(static_cast<TrimState>(value)), name);
    }
}

TEST_F(TrimJob, ParameterBoundsAndStatusTextBuffer)
{
    const std::pair<i32, Result> cases[] = {
        {0, resOutOfBounds}, {2041, resOutOfBounds}, {-5, resOutOfBounds}, {1, resOK}, {2040, resOK},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(m_job->setParameter(value), expected) << value;
    EXPECT_EQ(m_job->getParameter(), 2040);  // refused values left it alone

    ASSERT_EQ(m_job->start(), resOK);
    waitStarted();
    EXPECT_EQ(m_parameterSeen, 2040);
    m_now += 50'000;
    char buffer[16];
    const std::string text = "/mnt/vol/";
    EXPECT_EQ(m_job->statusText(buffer, static_cast<i32>(text.size())), resOutOfSpace);
    EXPECT_EQ(m_job->statusText(buffer, static_cast<i32>(text.size()) + 1), resOK);
    EXPECT_EQ(std::string(buffer), text);
    m_script.finish = true;
}

TEST_F(TrimJob, StartTwiceIsBusyAndUnknownDriveIsNotFound)
{
    ASSERT_EQ(m_job->start(), resOK);
    EXPECT_TRUE(m_job->isRunning());
    EXPECT_EQ(m_job->start(), resBusy);
    EXPECT_TRUE(m_job->isRunning());
    m_script.finish = true;

    // A run that ends at once with its own verdict still started: start says so, result()
    // delivers the verdict.
    while (m_job->isRunning()) {
        m_now += 50'000;
        m_job->poll();
    }
    m_script.finalResult = resNotMounted;
    ASSERT_EQ(m_job->start(), resOK);
    while (m_job->isRunning()) {
        m_now += 50'000;
        m_job->poll();
    }
    EXPECT_EQ(m_job->result(), resNotMounted);

    DeviceTrimmer stranger("PD:IDE\\DISK\\/dev/veldrin/none");
    EXPECT_EQ(stranger.start(), resNotFound);
    EXPECT_FALSE(stranger.isRunning());
    EXPECT_EQ(stranger.cancel(), resInactive);
}

TEST_F(TrimJob, PollsAreThrottledTo50msAndTheEndedWorkerIsReaped)
{
    m_script.gate = false;
    ASSERT_EQ(m_job->start(), resOK);
    m_script.gate = true;
    waitStarted();
    // Within 50 ms of the poll made by start nothing is copied.
    m_now += 49'999;
    EXPECT_EQ(m_job->state(), tsIdle);
    m_now += 1;
    EXPECT_EQ(m_job->state(), tsTrimming);
    EXPECT_FLOAT_EQ(m_job->progress(), 0.25f);

    m_script.finalResult = resOutOfSpace;
    m_script.finish = true;
    while (true) {
        m_now += 50'000;
        if (!m_job->isRunning())
            break;
        m_job->poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(m_job->result(), resOutOfSpace);
    EXPECT_EQ(m_job->state(), tsIdle);
    EXPECT_FLOAT_EQ(m_job->progress(), 1.0f);
    // Reaped: the job can start again, and a new start resets the copy.
    m_script.finish = false;
    m_script.started = false;
    ASSERT_EQ(m_job->start(), resOK);
    waitStarted();
    m_script.finish = true;
}

TEST_F(TrimJob, CancelStopsTheRunAndKeepsAFinishedRunsOwnResult)
{
    EXPECT_EQ(m_job->cancel(), resInactive);

    ASSERT_EQ(m_job->start(), resOK);
    waitStarted();
    EXPECT_EQ(m_job->cancel(), resOK);  // polls at once, whatever the clock says
    EXPECT_FALSE(m_job->isRunning());
    EXPECT_EQ(m_job->result(), resCancelled);
    EXPECT_EQ(m_job->state(), tsIdle);

    // A worker that does not see the request and finishes well is not reported as cancelled.
    m_script.started = false;
    m_script.honourStop = false;
    ASSERT_EQ(m_job->start(), resOK);
    waitStarted();
    std::thread finisher([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_script.finish = true;
    });
    EXPECT_EQ(m_job->cancel(), resOK);
    finisher.join();
    EXPECT_EQ(m_job->result(), resOK);
}

TEST_F(TrimJob, DeletingAJobWithARunningWorkerCancelsIt)
{
    ASSERT_EQ(m_job->start(), resOK);
    waitStarted();
    // Deleted on a thread of its own, so that a deletion that does not stop the worker fails
    // here instead of hanging the test.
    std::future<void> deleted = std::async(std::launch::async, [this] { m_job.reset(); });
    const bool returned = deleted.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned)
        m_script.finish = true;  // lets the worker end, so that the deletion can return
    deleted.wait();
    EXPECT_TRUE(returned) << "deleting the job did not stop its worker";
    EXPECT_TRUE(m_script.stopSeen) << "the job did not ask its worker to stop";
    EXPECT_TRUE(m_script.ended) << "the worker did not end its run";
}

TEST(TrimSharedManager, LivesFromTheFirstJobToTheLast)
{
    TestSupport::TempRoot root;
    auto first = std::make_unique<TestSupport::MachineFixture>(kDrive);
    auto jobA = std::make_unique<DeviceTrimmer>(kDriveId);
    Devices::DeviceManager* manager = acquireSharedDeviceManager();
    releaseSharedDeviceManager(manager);
    EXPECT_NE(manager->findPhysicalDevice(kDriveId), nullptr);

    // A second job while the first lives sees the drives as they were.
    auto second = std::make_unique<TestSupport::MachineFixture>(
        R"(<drive path="/dev/veldrin/sdq" size="8M" serial="JOB0002"/>)");
    DeviceTrimmer jobB("PD:IDE\\DISK\\/dev/veldrin/sdq");
    EXPECT_EQ(jobB.checkSupport(), 0);  // unknown to the shared manager
    // Releasing a manager that is not the shared one changes nothing.
    releaseSharedDeviceManager(nullptr);
    jobA.reset();
    EXPECT_EQ(jobB.checkSupport(), 0);
    Platform::EmulatedMachine::release(first->file());
}

TEST(TrimSharedManager, AJobAfterTheLastOneEnumeratesAfresh)
{
    TestSupport::TempRoot root;
    {
        TestSupport::MachineFixture machine(kDrive);
        DeviceTrimmer job(kDriveId);
        EXPECT_NE(job.checkSupport(), 0);
        Platform::EmulatedMachine::release(machine.file());
    }
    TestSupport::MachineFixture other(R"(<drive path="/dev/veldrin/sdq" size="8M" serial="JOB0002"/>)");
    DeviceTrimmer job("PD:IDE\\DISK\\/dev/veldrin/sdq");
    EXPECT_NE(job.checkSupport(), 0);
    Platform::EmulatedMachine::release(other.file());
}

TEST(TrimCheckSupport, TrimBitOfIdentifyAndVolumes)
{
    TestSupport::TempRoot root;
    TestSupport::MachineFixture machine(std::string(kDrive) +
                                        R"(<drive path="/dev/veldrin/sdb" size="8M" serial="JOB0003" trim="off"/>)");
    {
        DeviceTrimmer plain(kDriveId);
        EXPECT_EQ(plain.checkSupport(), 1);  // TRIM supported, no volume
        DeviceTrimmer noTrim("PD:IDE\\DISK\\/dev/veldrin/sdb");
        EXPECT_EQ(noTrim.checkSupport(), 0);
    }
    Platform::EmulatedMachine::release(machine.file());
}

TEST(TrimVersionSwitch, MethodFollowsTheMachinesOSVersion)
{
    TestSupport::TempRoot root;
    const std::pair<const char*, bool> cases[] = {
        {"", true}, {"os-version=\"6.1\"", false}, {"os-version=\"6.0\"", false}, {"os-version=\"5.1\"", false},
        {"os-version=\"6.2\"", true}, {"os-version=\"10.0\"", true}, {"os-version=\"junk\"", true},
    };
    for (const auto& [attribute, fileLevel] : cases) {
        TestSupport::MachineFixture machine(kDrive, "v", attribute);
        {
            Platform::ScopedStorageBackend backend(Platform::EmulatedMachine::forFile(machine.file()));
            std::unique_ptr<Devices::DeviceManager> manager(Devices::Win32::createDeviceManager());
            manager->refresh();
            Devices::PhysicalDevice* drive = manager->findPhysicalDevice(kDriveId);
            ASSERT_NE(drive, nullptr) << attribute;
            std::unique_ptr<DeviceTrimmerThread> worker(createDeviceTrimmerThread(drive, 2000));
            EXPECT_EQ(dynamic_cast<DeviceTrimmerThreadFSCTL*>(worker.get()) != nullptr, fileLevel) << attribute;
            EXPECT_EQ(dynamic_cast<DeviceTrimmerThreadATA*>(worker.get()) != nullptr, !fileLevel) << attribute;
            // A drive without volumes: the worker's run ends at once with its choice's verdict.
            ASSERT_TRUE(worker->start()) << attribute;
            worker->join();
            EXPECT_EQ(worker->constructorResult(), resUnsupportedLayout);
        }
        machine.release();
    }
}

// A FIFO or a socket at a drive's image: the run ends with the verdict it gave before (no volume
// can be listed), and its cause names the image and what stands there, which the service's event
// shows after the result's name. (The event said only "failed with error UnsupportedLayout".) A
// readable drive without volumes keeps the bare verdict.
TEST(TrimUnreadableImage, AnImageThatIsNoRegularFileIsNamedInTheRunsCause)
{
    TestSupport::TempRoot root;
    const struct {
        const char* what;
        std::function<bool(const std::string&)> plant;
        std::string kind;  // empty: no cause
    } cases[] = {
        {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }, "a FIFO"},
        {"a socket", [](const std::string& path) { return TestSupport::bindSocketAt(path); }, "a socket"},
        {"a readable image without volumes", [](const std::string&) { return true; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::MachineFixture machine(R"(<drive path="/dev/veldrin/sdf" image="{folder}/sdf.img" size="8M" serial="IMG0001"/>)");
        const std::string image = machine.path("sdf.img");
        ASSERT_TRUE(c.plant(image));
        {
            DeviceTrimmer job("PD:IDE\\DISK\\/dev/veldrin/sdf");
            ASSERT_EQ(job.start(), resOK);
            for (int i = 0; i < 2000 && job.isRunning(); ++i) {
                job.poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_FALSE(job.isRunning()) << "the run waited on the image";
            EXPECT_EQ(job.result(), resUnsupportedLayout);
            EXPECT_EQ(Utils::errorReason(job.cause()),
                      c.kind.empty() ? std::string()
                                     : "Its image " + image + " is " + c.kind + ", not a regular file or block device");
        }
        machine.release();
        std::filesystem::remove(image);
    }
}

}  // namespace TrimJobTestUnit
