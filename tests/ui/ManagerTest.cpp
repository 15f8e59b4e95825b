// The manager without a display: broadcasts, the hand-over to the service stores on the timer,
// the cached firmware offers, the fatal start-up paths, service control through a
// stand-in systemctl, shutdown requests on an emulated machine, the experimental question, the
// cleaning of the application-data folder, the instance guard's answers to a later start, and
// what a close could not write, said at the next start.
#include "UITestSupport.h"

#include "support/MachineFixture.h"
#include "drives/TrimSchedule.h"
#include "framework/StoreWindowsRegistry.h"
#include "platform/FileIO.h"
#include "platform/NamedObjects.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/SystemPower.h"
#include "support/CaptureLog.h"
#include "support/LockHolder.h"
#include "support/TempRoot.h"
#include "ui/InstanceGuard.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikHarnwickApp.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <optional>
#include <thread>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

namespace ManagerTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

::testing::Environment* const wxEnvironment = ::testing::AddGlobalTestEnvironment(new UITest::WxEnvironment);

using TrovikApp::TrovikManagerEventHandler;
using UITest::TestManager;

constexpr u64 kSecond = 1000000;
constexpr u64 kStart = 1800000000ull * kSecond;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Records the slots it hears; may run an action on one of them.
class Handler : public TrovikManagerEventHandler {
public:
    explicit Handler(std::vector<std::string>& heard, std::string name) : m_heard(heard), m_name(std::move(name)) {}
    std::function<void()> onState;

    void onOEMChanged() override {}
    void onTranslationChanged() override {}
    void onSettingsChanged() override {}
    void onNotification(const std::string&) override {}
    void onTimer() override {}
    void onDeviceListChanged() override { m_heard.push_back(m_name + ":list"); }
    void onActivePanelChanged() override {}
    void onActiveDeviceChanged() override { m_heard.push_back(m_name + ":active"); }
    void onStateChanged() override
    {
        m_heard.push_back(m_name + ":state");
        if (onState)
            onState();
    }

private:
    std::vector<std::string>& m_heard;
    std::string m_name;
};

TEST(ManagerBroadcast, HandlersRemovedOrAddedDuringABroadcastAreNotCalledByIt)
{
    TestSupport::TempRoot root("ui");
    TestManager manager;
    std::vector<std::string> heard;
    // Two handlers whose addresses decide the order of the walk: the first one deletes the
    // second and adds a third; neither of those hears this broadcast.
    auto a = std::make_unique<Handler>(heard, "a");
    auto b = std::make_unique<Handler>(heard, "b");
    Handler* first = a.get() < b.get() ? a.get() : b.get();
    std::unique_ptr<Handler>& later = a.get() < b.get() ? b : a;
    const std::string laterName = later.get() == a.get() ? "a" : "b";
    std::unique_ptr<Handler> added;
    first->onState = [&] {
        added = std::make_unique<Handler>(heard, "c");
        later.reset();
    };
    manager.setBusy();
    EXPECT_EQ(heard.size(), 1u) << ::testing::PrintToString(heard);
    EXPECT_TRUE(manager.isBusy());
    first->onState = nullptr;

    // Afterwards the added handler is registered and the deleted one is gone.
    heard.clear();
    manager.clearBusy();
    EXPECT_EQ(heard.size(), 2u);
    EXPECT_NE(std::find(heard.begin(), heard.end(), "c:state"), heard.end());
    EXPECT_EQ(std::find(heard.begin(), heard.end(), laterName + ":state"), heard.end());
    // Clearing again changes nothing and says nothing.
    heard.clear();
    manager.clearBusy();
    EXPECT_TRUE(heard.empty());
}

// A manager on fake drives whose stores count their saves and can refuse them.
class HandOver : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_manager = std::make_unique<TestManager>();
        m_manager->fakeDevices = std::make_unique<UITest::DeviceManager>();
        m_manager->setClock([this] { return m_now; });
        m_schedulePath = TrovikApp::scheduleRegistryPath(m_manager->oem());
        m_manager->setStoreFactory([this](const std::string& path) -> std::unique_ptr<Configuration::Store> {
            const bool schedule = path == m_schedulePath;
            return std::make_unique<UITest::RefusingStore>(Configuration::createRegistryStore(path),
                                                           schedule ? m_refuseSchedule : m_refuseNothing,
                                                           schedule ? m_scheduleSaves : m_pollSaves);
        });
    }

    void startWithDrives(int count)
    {
        for (int i = 0; i < count; ++i) {
            UITest::Drive& drive = m_manager->fakeDevices->addDrive("PD:" + std::to_string(i), {});
            drive.serial = "SERIAL" + std::to_string(i);
        }
        m_manager->start();
        ASSERT_TRUE(m_manager->fatalErrors.empty());
        ASSERT_EQ(m_manager->deviceCount(), static_cast<u32>(count));
    }

    // The schedule store's group of a drive, as the service would read it.
    std::string storedSchedule(const std::string& key)
    {
        auto store = Configuration::createRegistryStore(m_schedulePath);
        auto tree = store->load();
        if (!tree || !tree->hasGroup(key) || !tree->getGroup(key)->hasValue("ScheduleData"))
            return "<none>";
        return tree->getGroup(key)->getValue("ScheduleData")->asString();
    }

    void tick(u64 at)
    {
        m_now = at;
        m_manager->serviceHandOverTick();
    }

    TestSupport::TempRoot m_root{"ui"};
    std::string m_schedulePath;
    u64 m_now = kStart;
    bool m_refuseSchedule = false;
    bool m_refuseNothing = false;
    int m_scheduleSaves = 0;
    int m_pollSaves = 0;
    std::unique_ptr<TestManager> m_manager;
};

TEST_F(HandOver, RunsAfterAMinuteAndAtOnceWhenTheClockGoesBack)
{
    startWithDrives(1);
    const int pollSavesAtStart = m_pollSaves;  // the refresh at start hands over nothing yet
    struct Step {
        u64 at;
        bool handsOver;
    };
    const Step steps[] = {
        {kStart + 30 * kSecond, false},
        {kStart + 60 * kSecond, false},
        {kStart + 61 * kSecond, true},
        {kStart + 100 * kSecond, false},
        // An hour back: at once, and the next minute counts from there.
        {kStart + 100 * kSecond - 3600 * kSecond, true},
        {kStart + 150 * kSecond - 3600 * kSecond, false},
        {kStart + 162 * kSecond - 3600 * kSecond, true},
    };
    int expected = pollSavesAtStart;
    for (const Step& step : steps) {
        tick(step.at);
        expected += step.handsOver ? 1 : 0;
        EXPECT_EQ(m_pollSaves, expected) << "at +" << static_cast<i64>(step.at - kStart) / static_cast<i64>(kSecond);
        EXPECT_EQ(m_manager->lastServiceHandOver(), step.handsOver ? step.at : m_manager->lastServiceHandOver());
    }
}

TEST_F(HandOver, WithoutDrivesOnlyTheDestructorWritesTheSMARTPollStore)
{
    startWithDrives(0);
    tick(kStart + 61 * kSecond);
    tick(kStart + 200 * kSecond);
    EXPECT_EQ(m_pollSaves, 0);
    m_manager.reset();
    EXPECT_EQ(m_pollSaves, 1);
    EXPECT_EQ(m_scheduleSaves, 0);  // no schedule was edited
}

TEST_F(HandOver, AScheduleTheStoreRefusedStaysDirtyUntilALaterHandOverWritesIt)
{
    startWithDrives(1);
    TrovikDevice* drive = m_manager->device(0);
    const std::string key = TrovikApp::scheduleDeviceKey(drive->physicalDevice());
    drive->schedule().setDaily(3600);
    drive->schedule().setEnabled(true);

    m_refuseSchedule = true;
    TestSupport::CaptureLog log;
    tick(kStart + 61 * kSecond);
    EXPECT_EQ(m_scheduleSaves, 1);
    EXPECT_TRUE(log.contains(Log::llError, "Could not store schedule registry"));
    // Not read back from the old store: the edit is still there, and still to be written.
    EXPECT_TRUE(drive->schedule().dirty());
    EXPECT_EQ(drive->schedule().data(), "3600");
    EXPECT_EQ(storedSchedule(key), "<none>");

    m_refuseSchedule = false;
    tick(kStart + 122 * kSecond);
    EXPECT_EQ(m_scheduleSaves, 2);
    EXPECT_FALSE(drive->schedule().dirty());
    EXPECT_EQ(storedSchedule(key), "3600");
}

// Closed by a signal (the thread's stop stands) while another process holds one of the locks the
// close writes under for a moment: the close waits for it and writes the schedule, the SMART-poll
// settings and the settings all the same. (Those waits gave up at the first look, and the close
// dropped its writes without a word.)
TEST_F(HandOver, ClosedByASignalWhileAStoreIsLockedForAMomentTheManagerStillWritesItsSettings)
{
    const struct {
        const char* what;
        std::string file;
    } locks[] = {
        {"the schedule store's lock", Platform::namedObjectPath("mutexlock", "HARNWICK_SCHEDULE_UPDATE")},
        {"the SMART-poll store's lock", Platform::namedObjectPath("mutexlock", "HARNWICK_SMARTPOLL_UPDATE")},
        {"the machine-wide registry's lock", Platform::registryFilePath(Platform::HKEY_LOCAL_MACHINE) + ".lock"},
        {"the user registry's lock", Platform::registryFilePath(Platform::HKEY_CURRENT_USER) + ".lock"},
    };
    int row = 0;
    for (const auto& lock : locks) {
        SCOPED_TRACE(lock.what);
        ++row;
        m_manager.reset();
        SetUp();
        startWithDrives(1);
        TrovikDevice* drive = m_manager->device(0);
        const std::string key = TrovikApp::scheduleDeviceKey(drive->physicalDevice());
        drive->schedule().setDaily(3600 + row);
        drive->schedule().setEnabled(true);
        m_manager->settings()->getValue("CloseTest")->setInteger(row);
        const int scheduleSaves = m_scheduleSaves;
        const int pollSaves = m_pollSaves;

        fs::create_directories(fs::path(lock.file).parent_path());
        std::optional<TestSupport::LockHolder> holder(std::in_place, lock.file);
        ASSERT_TRUE(holder->holding());
        std::thread letGo([&holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            holder.reset();
        });
        const auto began = std::chrono::steady_clock::now();
        {
            const Platform::ThreadStopScope signalled([] { return true; });
            m_manager->closeAtExit();
        }
        const auto took = std::chrono::steady_clock::now() - began;
        letGo.join();
        EXPECT_GE(took, std::chrono::milliseconds(600)) << "the close did not wait for the lock";
        EXPECT_EQ(m_scheduleSaves, scheduleSaves + 1);
        EXPECT_EQ(storedSchedule(key), std::to_string(3600 + row));
        EXPECT_EQ(m_pollSaves, pollSaves + 1);
        auto settings = Configuration::createRegistryStore(m_manager->oem().value("Settings/RegistryPath").variant().getString());
        auto tree = settings->load();
        ASSERT_TRUE(tree);
        ASSERT_TRUE(tree->hasValue("CloseTest"));
        EXPECT_EQ(tree->getValue("CloseTest")->asInteger(), row);
    }
}

// The log's records as they come, from any thread; a thread can wait for one. Installed after a
// manager's start (whose log queue it replaces) and for longer than that manager: it leaves no
// sink behind.
class LogWatch : public Log::LogDispatcher {
public:
    LogWatch() { Log::setDispatcher(this); }
    ~LogWatch() override { Log::setDispatcher(nullptr); }

    // Whether a record containing the text came within the time.
    bool waitFor(const std::string& part, std::chrono::seconds within)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, within, [&] { return seen(part); });
    }
    bool contains(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return seen(part);
    }

protected:
    void dispatch(const Log::LogRecord& record) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.push_back(record.text());
        m_changed.notify_all();
    }

private:
    bool seen(const std::string& part) const
    {
        return std::any_of(m_texts.begin(), m_texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_texts;
};

// Closed from its window (no signal, so no stop stands) while another process keeps a store
// locked: the program's end waits for the lock a bounded time, and until the end is done a second
// start finds this one running; the settings are written all the same. (The end let go of the
// instance guard before the close's writes, and waited for the lock without end: a second start
// ran beside it and its own end wrote the settings over.)
TEST_F(HandOver, AClosedWindowsEndKeepsTheInstanceAndWaitsForALockedStoreABoundedTime)
{
    startWithDrives(1);
    m_manager->settings()->getValue("CloseTest")->setInteger(7);
    const std::string lock = Platform::namedObjectPath("mutexlock", "HARNWICK_SCHEDULE_UPDATE");
    fs::create_directories(fs::path(lock).parent_path());
    std::optional<TestSupport::LockHolder> holder(std::in_place, lock);
    ASSERT_TRUE(holder->holding());
    // Made after the holder, whose forked process would otherwise keep the guard's files open.
    bool running = true;
    auto guard = TrovikApp::InstanceGuard::create("ManagerTest", running);
    ASSERT_TRUE(guard && !running);
    ASSERT_TRUE(guard->listen([] {}));  // as the program's first instance, once its window is up

    LogWatch log;
    std::atomic<bool> ended{false};
    bool secondFoundTheFirst = false;
    using TrovikApp::InstanceGuard;
    InstanceGuard::WakeAnswer answer = InstanceGuard::WakeAnswer::Unreachable;
    InstanceGuard::EndWait waited = InstanceGuard::EndWait::StillRunning;
    int closeTestWhenTheSecondRan = -1;
    const std::string registryPath = m_manager->oem().value("Settings/RegistryPath").variant().getString();
    // A second start while the end waits, as the program makes it: it wakes the first, is told
    // that the first is ending, and waits for that end to run as the first itself. A holder
    // still there after a minute is let go, so that an end deaf to its bound fails the case
    // rather than hanging it.
    std::thread second([&] {
        if (log.waitFor("Waiting for the lock HARNWICK_SCHEDULE_UPDATE", std::chrono::seconds(60)) && !ended) {
            bool found = false;
            auto later = InstanceGuard::create("ManagerTest", found);
            secondFoundTheFirst = later && found;
            if (later)
                answer = later->wakeFirst();
            later.reset();
            auto own = InstanceGuard::createOnceOthersEnded("ManagerTest", TrovikHarnwickApp::kEndingWaitMs, waited);
            // What the second start reads once it runs.
            if (auto tree = Configuration::createRegistryStore(registryPath)->load(); tree && tree->hasValue("CloseTest"))
                closeTestWhenTheSecondRan = tree->getValue("CloseTest")->asInteger();
        }
        for (int i = 0; i < 600 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder.reset();
    });
    const auto began = std::chrono::steady_clock::now();
    (void)m_manager.release();  // the end of the run deletes it
    TrovikHarnwickApp::finishRun(std::move(guard));
    ended = true;
    const auto took = std::chrono::steady_clock::now() - began;
    second.join();

    EXPECT_TRUE(secondFoundTheFirst) << "a second start ran beside the ending one";
    // (The second start was woken as if a window were there, and ended with nothing shown.)
    EXPECT_EQ(answer, InstanceGuard::WakeAnswer::Ending);
    EXPECT_EQ(waited, InstanceGuard::EndWait::Ended);
    EXPECT_EQ(closeTestWhenTheSecondRan, 7) << "the second start ran before the first had written its settings";
    EXPECT_LT(took, std::chrono::seconds(30)) << "the end waited for the lock without a bound";
    EXPECT_TRUE(log.contains("Stopped while waiting for the lock HARNWICK_SCHEDULE_UPDATE"));
    // The settings, under no lock another holds, are written.
    auto settings = Configuration::createRegistryStore(registryPath);
    auto tree = settings->load();
    ASSERT_TRUE(tree);
    ASSERT_TRUE(tree->hasValue("CloseTest"));
    EXPECT_EQ(tree->getValue("CloseTest")->asInteger(), 7);
    // Once ended, the next start is the first.
    auto next = TrovikApp::InstanceGuard::create("ManagerTest", running);
    EXPECT_TRUE(next && !running);
}

// What a later start hears from the first instance, and how its wait for an ending first comes
// out: woken while the first has its window; told "ending" once its end has begun (the wake is
// then not passed on), and then running as the first once the first has let go of its guard,
// giving up after its bound while the first still runs, or at once when asked to end.
TEST(InstanceGuardWake, ALaterStartIsToldTheFirstIsEndingAndWaitsABoundedTimeForItsEnd)
{
    using TrovikApp::InstanceGuard;
    TestSupport::TempRoot root("ui");
    bool running = true;
    auto first = InstanceGuard::create("WakeTest", running);
    ASSERT_TRUE(first && !running);
    std::atomic<int> wakes{0};
    ASSERT_TRUE(first->listen([&] { ++wakes; }));
    auto wake = [] {
        bool found = false;
        auto later = InstanceGuard::create("WakeTest", found);
        EXPECT_TRUE(later && found);
        return later ? later->wakeFirst() : InstanceGuard::WakeAnswer::Unreachable;
    };
    EXPECT_EQ(wake(), InstanceGuard::WakeAnswer::Woken);
    EXPECT_EQ(wakes, 1);

    first->setEnding();
    EXPECT_EQ(wake(), InstanceGuard::WakeAnswer::Ending);
    EXPECT_EQ(wakes, 1) << "an ending instance was asked to show its window";

    InstanceGuard::EndWait outcome = InstanceGuard::EndWait::Ended;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(InstanceGuard::createOnceOthersEnded("WakeTest", 300, outcome), nullptr);
    EXPECT_EQ(outcome, InstanceGuard::EndWait::StillRunning);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
    {
        const Platform::ThreadStopScope stopped([] { return true; });
        EXPECT_EQ(InstanceGuard::createOnceOthersEnded("WakeTest", 60000, outcome), nullptr);
        EXPECT_EQ(outcome, InstanceGuard::EndWait::Stopped);
    }

    std::thread end([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        first.reset();
    });
    auto own = InstanceGuard::createOnceOthersEnded("WakeTest", 60000, outcome);
    end.join();
    EXPECT_EQ(outcome, InstanceGuard::EndWait::Ended);
    ASSERT_NE(own, nullptr);
    // Now the first itself: a start after it finds it running.
    bool found = false;
    auto next = InstanceGuard::create("WakeTest", found);
    EXPECT_TRUE(next && found);
}

// A first instance whose process takes the wake-up into its socket but never answers: stopped
// (SIGSTOP, Ctrl+Z), or running but silent. The later start is told which, with the process,
// instead of taking it as woken and ending with nothing shown. The listener is a child process
// that replaces the first's socket with one it never accepts on.
TEST(InstanceGuardWake, AFirstThatTakesTheWakeUpButDoesNotAnswerIsNotTakenAsWoken)
{
    using TrovikApp::InstanceGuard;
    TestSupport::TempRoot root("ui");
    bool running = true;
    auto first = InstanceGuard::create("SilentTest", running);
    ASSERT_TRUE(first && !running);
    std::atomic<int> wakes{0};
    ASSERT_TRUE(first->listen([&] { ++wakes; }));
    const std::string path = InstanceGuard::socketPath("SilentTest");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const struct {
        const char* what;
        bool stop;
        InstanceGuard::WakeAnswer answer;
    } rows[] = {
        {"stopped", true, InstanceGuard::WakeAnswer::Stopped},
        {"running but silent", false, InstanceGuard::WakeAnswer::Silent},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only async-signal-safe calls in the child of a threaded process.
            ::close(ready[0]);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ::unlink(address.sun_path);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
                ::_exit(1);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(1);
            if (row.stop)
                ::kill(::getpid(), SIGSTOP);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        const bool listening = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        int status = 0;
        if (row.stop) {
            EXPECT_EQ(::waitpid(child, &status, WUNTRACED), child);
        }
        if (listening) {
            bool found = false;
            auto later = InstanceGuard::create("SilentTest", found);
            EXPECT_TRUE(later && found);
            if (later) {
                EXPECT_EQ(later->wakeFirst(), row.answer);
                EXPECT_EQ(later->firstProcess(), child);
            }
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(listening) << "the child could not listen";
        EXPECT_FALSE(InstanceGuard::processStopped(::getpid()));
    }
    EXPECT_EQ(wakes, 0);
}

// What a store that another process holds past the close's bound keeps the close from writing
// is logged (with the drives whose schedules changed) and said once, at the next start. (It was
// said nowhere: the user's changes were lost without a word.)
TEST_F(HandOver, WhatAHeldStoreKeptTheCloseFromWritingIsLoggedAndSaidAtTheNextStart)
{
    struct Case {
        const char* what;
        std::string lock;
        std::vector<std::string> said;  // in the next start's message
        std::vector<std::string> notSaid;
    };
    const Case cases[] = {
        {"the schedule store's lock", Platform::namedObjectPath("mutexlock", "HARNWICK_SCHEDULE_UPDATE"),
         {"the TRIM schedules, changed then for MODEL0 (SERIAL0)", "the SMART watch and alert mail settings"},
         {"the program's own settings", "MODEL1"}},
        {"the user registry's lock", Platform::registryFilePath(Platform::HKEY_CURRENT_USER) + ".lock",
         {"the program's own settings"},
         {"TRIM schedules", "SMART watch"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_manager.reset();
        SetUp();
        startWithDrives(2);
        m_manager->devices->drives[0]->model = "MODEL0";
        m_manager->devices->drives[1]->model = "MODEL1";
        m_manager->device(0)->schedule().setDaily(7200);
        m_manager->device(0)->schedule().setEnabled(true);
        {
            fs::create_directories(fs::path(c.lock).parent_path());
            TestSupport::LockHolder holder(c.lock);
            ASSERT_TRUE(holder.holding());
            TestSupport::CaptureLog log;
            m_manager->closeAtExit();
            EXPECT_TRUE(log.contains(Log::llWarning, "Not written at close"));
            if (c.said.size() > 1) {
                EXPECT_TRUE(log.contains(Log::llWarning, "the schedules changed in this run: MODEL0 (SERIAL0))"));
            }
        }
        ASSERT_TRUE(fs::exists(TrovikApp::TrovikManagerBase::notWrittenAtClosePath()));

        // The next start says it once the window is up, and only once.
        for (int start = 0; start < 2; ++start) {
            m_manager.reset();
            SetUp();
            startWithDrives(0);
            TestSupport::CaptureLog log;
            m_manager->tellWhatTheLastCloseDidNotWrite();
            if (start == 1) {
                EXPECT_TRUE(m_manager->messages.empty());
                break;
            }
            ASSERT_EQ(m_manager->messages.size(), 1u);
            const std::string& message = m_manager->messages[0].first;
            EXPECT_EQ(m_manager->captions[0], Utils::toUTF8(m_manager->translate("Main.NotWrittenAtCloseTitle")));
            for (const std::string& part : c.said)
                EXPECT_NE(message.find(part), std::string::npos) << part << " in: " << message;
            for (const std::string& part : c.notSaid)
                EXPECT_EQ(message.find(part), std::string::npos) << part << " in: " << message;
            EXPECT_TRUE(log.contains(Log::llWarning, "The last close did not write"));
            EXPECT_FALSE(fs::exists(TrovikApp::TrovikManagerBase::notWrittenAtClosePath()));
        }
    }
    // A close that wrote everything leaves no record.
    m_manager->closeAtExit();
    EXPECT_FALSE(fs::exists(TrovikApp::TrovikManagerBase::notWrittenAtClosePath()));
}

TEST_F(HandOver, FirmwareSpecificationsAreReplacedOnlyByAWholeValidDocument)
{
    startWithDrives(0);
    auto offer = [](int sequence) {
        return "<Firmware Version=\"FW" + std::to_string(sequence) +
               "\" URL=\"http://example.invalid/fw.bin\" DisplayVersion=\"d\" SequenceNumber=\"" +
               std::to_string(sequence) + "\"><AppliesTo ModelPattern=\"ABC\" SerialPattern=\".*\" VersionPattern=\".*\"/></Firmware>";
    };
    const std::string good = "<Firmwares>" + offer(2) + offer(1) + "</Firmwares>";
    ASSERT_TRUE(m_manager->loadFirmwareSpecs(good));
    ASSERT_EQ(m_manager->firmwareSpecs().size(), 2u);
    EXPECT_EQ(m_manager->firmwareSpecs().begin()->first, 1);
    EXPECT_EQ(m_manager->getStringSetting("UpdateData", ""), good);

    struct Case {
        std::string xml;
        const char* logged;
    };
    const Case refused[] = {
        {"<Firmwares>" + offer(3) + offer(3) + "</Firmwares>", "Duplicate sequence number 3"},
        {"<Firmwares><Firmware Version=\"x\"/></Firmwares>", ""},
        {"<Firmwares>", "Invalid firmware specification XML"},
    };
    for (const Case& c : refused) {
        TestSupport::CaptureLog log;
        EXPECT_FALSE(m_manager->loadFirmwareSpecs(c.xml)) << c.xml;
        EXPECT_TRUE(log.contains(Log::llError, c.logged)) << c.xml;
        EXPECT_EQ(m_manager->firmwareSpecs().size(), 2u);
        EXPECT_EQ(m_manager->getStringSetting("UpdateData", ""), good);
    }

    // A document without offers empties the list, and is cached as it is.
    ASSERT_TRUE(m_manager->loadFirmwareSpecs("<Firmwares/>"));
    EXPECT_FALSE(m_manager->hasFirmwareSpecs());
    EXPECT_EQ(m_manager->getStringSetting("UpdateData", ""), "<Firmwares/>");
}

TEST(ManagerStart, BadSmartDefinitionsEndTheStartWithTheirFatalError)
{
    struct Case {
        std::string blob;
        const char* fatal;
    };
    const Case cases[] = {
        {"this is not XML", "Could not load SmartXML"},
        {"", "Could not load SmartXML"},
        {"<SmartDefinitions><Nonsense/></SmartDefinitions>", "Invalid data in SmartXML"},
    };
    for (const Case& c : cases) {
        TestSupport::TempRoot root("ui");
        TestManager manager;
        manager.fakeDevices = std::make_unique<UITest::DeviceManager>();
        manager.oem().value("Settings/SmartXML").variant().setBlob(c.blob.data(), static_cast<u32>(c.blob.size()));
        manager.start();
        ASSERT_EQ(manager.fatalErrors.size(), 1u) << c.blob;
        EXPECT_EQ(manager.fatalErrors[0], c.fatal);
        // The start went no further: the timer still runs at the controller's pace.
        EXPECT_EQ(manager.timerInterval(), Application::GUIController::kTimerPeriodMs);
    }
}

// $VELDRIN_ROOT/bin/systemctl: answers "show" with the state written in a file, or fails.
void standInSystemctl(const std::string& root, const std::string& state, int status)
{
    fs::create_directories(root + "/bin");
    std::ofstream(root + "/bin/systemctl") << "#!/bin/sh\necho \"$*\" >> '" << root
                                           << "/systemctl.calls'\n"
                                              "[ \"$1\" = show ] && echo '"
                                           << state << "'\nexit " << status << "\n";
    fs::permissions(root + "/bin/systemctl", fs::perms::owner_all);
}

TEST(ManagerService, StateAndStartComeFromTheServiceManager)
{
    struct Case {
        bool installed;
        std::string state;
        int status;
        TrovikApp::ServiceState expected;
        bool starts;
    };
    const Case cases[] = {
        {false, "active", 0, TrovikApp::ssNotInstalled, false},
        {true, "active", 0, TrovikApp::ssRunning, true},
        {true, "activating", 0, TrovikApp::ssRunning, true},
        {true, "inactive", 0, TrovikApp::ssNotRunning, true},
        {true, "deactivating", 0, TrovikApp::ssNotRunning, true},
        {true, "failed", 0, TrovikApp::ssNotRunning, true},
        {true, "active", 1, TrovikApp::ssNotRunning, false},  // the query itself fails
    };
    for (const Case& c : cases) {
        TestSupport::TempRoot root("ui");
        standInSystemctl(root.path(), c.state, c.status);
        TestManager manager;
        const std::string unitFolder = root.path() + "/systemd/system";
        fs::create_directories(unitFolder);
        if (c.installed)
            std::ofstream(unitFolder + "/TrovikService.service") << "[Service]\n";
        EXPECT_EQ(manager.queryServiceState(), c.expected) << c.state;
        EXPECT_EQ(manager.startService(), c.starts) << c.state;
    }
}

TEST(ManagerIdle, ARebootOnAnEmulatedMachineIsRecordedOnceAndNeverCarriedOut)
{
    TestSupport::TempRoot root("ui");
    TestSupport::MachineFixture machine("");
    TestManager manager;
    manager.onIdle();  // nothing asked
    EXPECT_FALSE(fs::exists(Platform::restartRequestFile()));

    TestSupport::CaptureLog log;
    manager.requestReboot();
    EXPECT_TRUE(manager.rebootPending());
    manager.onIdle();
    manager.onIdle();
    EXPECT_FALSE(manager.rebootPending());
    EXPECT_EQ(readFile(Platform::restartRequestFile()), "reboot\n");
    EXPECT_TRUE(log.contains(Log::llError, "ExitWindowsEx: "));

    // A power-off goes first and ends a pending reboot too.
    manager.requestPowerOff();
    manager.onIdle();
    manager.onIdle();
    EXPECT_FALSE(manager.powerOffPending());
    EXPECT_EQ(readFile(Platform::restartRequestFile()), "reboot\npoweroff\n");
}

TEST(ManagerQuestions, TheExperimentalQuestionIsAskedOnlyWhenIdleAndNotYetAccepted)
{
    TestSupport::TempRoot root("ui");
    TestManager manager;
    std::vector<std::string> heard;
    Handler handler(heard, "h");

    manager.setBusy();
    manager.askExperimentalMode();
    EXPECT_TRUE(manager.messages.empty());
    manager.clearBusy();

    manager.answer = wxNO;
    manager.askExperimentalMode();
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_EQ(manager.messages[0].second, wxYES | wxNO | wxNO_DEFAULT);
    EXPECT_FALSE(manager.experimentalAccepted());

    heard.clear();
    manager.answer = wxYES;
    manager.askExperimentalMode();
    EXPECT_TRUE(manager.experimentalAccepted());
    EXPECT_EQ(heard, std::vector<std::string>{"h:active"});
    manager.askExperimentalMode();
    EXPECT_EQ(manager.messages.size(), 2u);
}

// The start and every refresh leave the clone model to be read when it is first used: reading it
// enumerates the drives a second time and reads every layout, which the first paint must not
// wait for.
TEST(ManagerStart, TheCloneModelIsReadWhenFirstUsedNotAtTheStart)
{
    TestSupport::TempRoot root("ui");
    TestManager manager;
    manager.fakeDevices = std::make_unique<UITest::DeviceManager>();
    manager.fakeDevices->addDrive("PD:one", {});
    manager.start();
    manager.refreshDevices();
    EXPECT_FALSE(manager.cloneModelRead());
    manager.cloneController();
    EXPECT_TRUE(manager.cloneModelRead());
    manager.refreshDevices();
    EXPECT_FALSE(manager.cloneModelRead());
}

TEST(ManagerStart, CleaningTheDataFolderDeletesOnlyItsOwnRegularFiles)
{
    TestSupport::TempRoot root("ui");
    TestManager manager;
    manager.fakeDevices = std::make_unique<UITest::DeviceManager>();
    const std::string folder = manager.appUserDataPath();
    ASSERT_FALSE(folder.empty());
    fs::create_directories(folder + "/sub");
    std::ofstream(folder + "/download.bin") << "x";
    std::ofstream(folder + "/sub/kept.bin") << "x";
    const std::string outside = root.path() + "/outside.txt";
    std::ofstream(outside) << "x";
    fs::create_symlink(outside, folder + "/link");

    manager.oem().value("Settings/CleanAppData").variant().setBool(true);
    manager.start();
    EXPECT_FALSE(fs::exists(folder + "/download.bin"));
    EXPECT_TRUE(fs::exists(folder + "/sub/kept.bin"));
    EXPECT_TRUE(fs::is_symlink(folder + "/link"));
    EXPECT_TRUE(fs::exists(outside));
}

}  // namespace

}  // namespace ManagerTestUnit
