// Helpers of the drive pages' tests: a manager on drives of a machine file (drive objects made
// by the test, each reaching its emulated drive), the page in a plain frame as the main window
// would hold it and a SMART clock that moves the emulated drives' clocks along; the run under a
// virtual display and the screenshot are the dialogs' tests' own.
#pragma once

#include "DialogsTestSupport.h"
#include "UITestSupport.h"

#include "support/MachineFixture.h"
#include "drives/SMARTClock.h"
#include "framework/gui/WXText.h"
#include "platform/emulated/EmulatedMachine.h"
#include "support/TempRoot.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikManager.h"

#include <wx/evtloop.h>
#include <wx/frame.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#define PAGE_NEEDS_DISPLAY()                                             \
    if (!UITest::WxEnvironment::withDisplay())                           \
        GTEST_SKIP() << "run under a virtual display by this file's Run test"

namespace PageTest {

inline ::testing::Environment* const wxEnvironment = ::testing::AddGlobalTestEnvironment(new UITest::WxEnvironment);

// $VELDRIN_ROOT/bin/systemctl reporting the service's state and failing a start with
// startStatus; the unit file makes the service installed.
inline void serviceState(const std::string& root, bool installed, const std::string& state, int startStatus)
{
    namespace fs = std::filesystem;
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/systemd/system");
    std::ofstream(root + "/bin/systemctl") << "#!/bin/sh\n[ \"$1\" = show ] && { echo '" << state
                                           << "'; exit 0; }\nexit " << startStatus << "\n";
    fs::permissions(root + "/bin/systemctl", fs::perms::owner_all);
    const std::string unit = root + "/systemd/system/TrovikService.service";
    if (installed)
        std::ofstream(unit) << "[Service]\n";
    else
        fs::remove(unit);
}

// Switching on a feature that needs the service, in each of its states: whether the switch
// stays on and how many messages the user saw.
struct ServiceCase {
    const char* name;
    bool installed;
    const char* state;
    int answer;
    int startStatus;
    bool on;
    size_t messages;
};
inline const ServiceCase kServiceCases[] = {
    {"not installed", false, "active", wxYES, 0, false, 1},
    {"not running, declined", true, "inactive", wxNO, 0, false, 1},
    {"not running, start fails", true, "inactive", wxYES, 1, false, 2},
    {"not running, started", true, "inactive", wxYES, 0, true, 1},
    {"running", true, "active", wxNO, 0, true, 0},
};

// The SMART states' clock, moved by the test; the emulated drives' clocks move with it, so a
// self-test of minutes ends in no time.
class DriveClock : public SMARTClock {
public:
    explicit DriveClock(const TestSupport::MachineFixture& machine) : m_machine(machine) {}
    u64 nowMicroseconds() override { return m_now; }
    u64 steadyMicroseconds() override { return m_steady; }
    void sleepMilliseconds(u32 milliseconds) override
    {
        m_now += static_cast<u64>(milliseconds) * 1000;
        m_steady += static_cast<u64>(milliseconds) * 1000;
    }
    void advance(const std::vector<std::string>& drives, u64 seconds)
    {
        m_now += seconds * 1000000;
        m_steady += seconds * 1000000;
        for (const std::string& path : drives)
            m_machine.drive(path)->advanceClock(std::chrono::seconds(seconds));
    }

private:
    const TestSupport::MachineFixture& m_machine;
    u64 m_now = 1781000000ull * 1000000;
    u64 m_steady = 5000ull * 1000000;
};

// The test manager, which also keeps each message's caption and lets a test look at the page
// while a message box would be open.
class PageManager : public UITest::TestManager {
public:
    std::vector<std::string> captions;
    std::function<void()> whileShown;

    int showMessage(const std::u16string& text, const std::u16string& caption, long style, wxWindow* parent) override
    {
        captions.push_back(Utils::toUTF8(caption));
        if (whileShown)
            whileShown();
        return UITest::TestManager::showMessage(text, caption, style, parent);
    }
};

// A manager on the drives of a machine file; each drive object is a fake device whose path is
// the emulated drive's, so IDENTIFY, SMART and self-tests are the emulated drive's answers.
class Fixture : public ::testing::Test {
public:
    void SetUp() override
    {
        PAGE_NEEDS_DISPLAY();
        DialogsTest::registerImageHandlers();
    }
    void TearDown() override
    {
        if (m_frame)
            m_frame->Destroy();
        m_frame = nullptr;
        flushEvents();
        m_manager.reset();
        if (m_machine)
            Platform::EmulatedMachine::release(m_machine->file());
    }

    // body: the machine's <drive> elements; fill: the drive objects (see drive()).
    void startMachine(const std::string& body, const std::function<void(Fixture&)>& fill)
    {
        m_machine = std::make_unique<TestSupport::MachineFixture>(body);
        m_clock = std::make_unique<DriveClock>(*m_machine);
        m_manager = std::make_unique<PageManager>();
        m_manager->setSmartClock(m_clock.get());
        m_manager->setClock([this] { return m_now; });
        m_manager->fakeDevices = std::make_unique<UITest::DeviceManager>();
        m_devices = m_manager->fakeDevices.get();
        fill(*this);
        // No splash picture over the pages.
        m_manager->oem().value("UI/Config/Splash/Enabled").variant().setBool(false);
        m_manager->start();
        ASSERT_TRUE(m_manager->fatalErrors.empty());
    }

    // A listed drive that reaches the emulated drive at path.
    UITest::Drive& drive(const std::string& path, const std::string& id = "", std::vector<std::string> volumes = {})
    {
        UITest::Drive& d = m_devices->addDrive(id.empty() ? "PD:" + path : id, std::move(volumes));
        d.setUniquePath(path);
        d.setBlockSize(512);
        d.serial = "S" + std::to_string(m_devices->drives.size());
        return d;
    }

    // The page in a frame, with the three calls the main window makes after creating a page.
    template <class Page, class... Args>
    Page* showPage(Args&&... args)
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "page", wxPoint(0, 0), wxSize(640, 480));
        auto* page = new Page(std::forward<Args>(args)...);
        page->Create(m_frame);
        page->onOEMChanged();
        page->onTranslationChanged();
        page->onActiveDeviceChanged();
        return page;
    }

    // The drive list is sorted by mount points: drives are found by identifier.
    void activate(const std::string& identifier)
    {
        for (u32 i = 0; i < m_manager->deviceCount(); ++i)
            if (m_manager->device(i)->physicalDevice()->getIdentifier() == identifier)
                return m_manager->setActiveDevice(static_cast<int>(i));
        m_manager->setActiveDevice(-1);
    }
    TrovikDevice* device(const std::string& identifier) { return m_manager->deviceByIdentifier(identifier); }

    // Each service case: reset runs first, then switch turns the feature on; afterwards
    // isOn says whether it stayed on.
    void forEachServiceCase(const std::function<void()>& reset, const std::function<void()>& switchOn,
                            const std::function<bool()>& isOn)
    {
        for (const ServiceCase& c : kServiceCases) {
            serviceState(m_root.path(), c.installed, c.state, c.startStatus);
            reset();
            m_manager->messages.clear();
            m_manager->answer = c.answer;
            switchOn();
            EXPECT_EQ(isOn(), c.on) << c.name;
            EXPECT_EQ(m_manager->messages.size(), c.messages) << c.name;
        }
    }

    std::string text(const std::string& id, const Utils::TextVariables& variables = Utils::noTextVariables)
    {
        return wxFromWide(m_manager->translate(id, variables)).utf8_string();
    }

    static void flushEvents()
    {
        // Without a display the application object is a console one: there is nothing to flush.
        if (!UITest::WxEnvironment::withDisplay() || !wxAppConsole::GetInstance())
            return;
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        for (int i = 0; i < 200 && loop.Pending(); ++i)
            loop.Dispatch();
        wxAppConsole::GetInstance()->ProcessPendingEvents();
    }

    // The frame as shown, saved to the build's artifact folder as name.png.
    void screenshot(const std::string& name)
    {
        m_frame->Show();
        m_frame->Layout();
        DialogsTest::screenshot(m_frame, name + ".png");
    }

    TestSupport::TempRoot m_root{"ui"};
    std::unique_ptr<TestSupport::MachineFixture> m_machine;
    std::unique_ptr<DriveClock> m_clock;
    std::unique_ptr<PageManager> m_manager;
    UITest::DeviceManager* m_devices = nullptr;
    wxFrame* m_frame = nullptr;
    u64 m_now = 1781000000ull * 1000000;
    u64 m_steady = 5000ull * 1000000;
};

}  // namespace PageTest
