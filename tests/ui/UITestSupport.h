// Helpers of the user-interface tests: wxWidgets started without a display, a manager whose
// fatal errors and message boxes are recorded instead of shown, fakes of the device model with
// drives and volumes a test sets up, and a store that can refuse to save.
#pragma once

#include "devices/DeviceImplBase.h"
#include "devices/DeviceModel.h"
#include "framework/Group.h"
#include "framework/Store.h"
#include "support/CaseBound.h"
#include "support/EnvironmentGuard.h"
#include "support/FakeDevices.h"
#include "runtime/ChildProcess.h"
#include "runtime/UTF.h"
#include "ui/TrovikManagerBase.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace UITest {

// wxWidgets started once for the binary: without a display a console application object;
// with VELDRIN_UI_DISPLAY set (the binary run again under a virtual display by a test) a GUI
// application object, so that windows can be made.
class WxEnvironment : public ::testing::Environment {
public:
    static bool withDisplay() { return std::getenv("VELDRIN_UI_DISPLAY") != nullptr; }
    void SetUp() override
    {
        if (withDisplay())
            wxApp::SetInstance(new wxApp());
        ASSERT_TRUE(wxInitialize());
    }
    void TearDown() override { wxUninitialize(); }
};

class Drive : public TestSupport::FakeDrive {
public:
    Drive(Devices::DeviceManager* manager, const std::string& id, std::vector<std::string> volumeIds)
        : FakeDrive(manager, std::move(volumeIds))
    {
        m_identifier = id;
        m_blockCount = 1000;
    }
    Devices::EPhysicalDeviceType type = Devices::pdtFixedDisk;
    Devices::EPhysicalDeviceType getDeviceType() override { return type; }
};

class Volume : public TestSupport::FakeVolume {
public:
    Volume(const std::string& id, std::vector<std::string> mountPoints, std::vector<std::string> drives)
        : FakeVolume(id, std::move(mountPoints))
    {
        holders = std::move(drives);
    }
    std::vector<std::string> names;
    void setSize(u64 blockCount, u32 blockSize)
    {
        m_blockCount = blockCount;
        m_blockSize = blockSize;
    }
    u32 getDeviceNameCount() override { return static_cast<u32>(names.size()); }
    const char* getDeviceName(u32 i) override { return i < names.size() ? names[i].c_str() : nullptr; }
};

// Drives and volumes in the order the test adds them. refresh runs the test's change first.
class DeviceManager : public TestSupport::FakeDeviceManager {
public:
    std::vector<std::unique_ptr<Drive>> drives;
    std::vector<Volume*> volumeOrder;
    std::function<void(DeviceManager&)> onRefresh;

    Drive& addDrive(const std::string& id, std::vector<std::string> volumeIds)
    {
        drives.push_back(std::make_unique<Drive>(this, id, std::move(volumeIds)));
        return *drives.back();
    }
    Volume& addVolume(const std::string& id, std::vector<std::string> mounts, std::vector<std::string> holders)
    {
        auto volume = std::make_unique<Volume>(id, std::move(mounts), std::move(holders));
        Volume& ref = *volume;
        volumes[id] = std::move(volume);
        volumeOrder.push_back(&ref);
        return ref;
    }
    Result refresh() override
    {
        if (onRefresh)
            onRefresh(*this);
        return resOK;
    }
    u32 getPhysicalDeviceCount() override { return static_cast<u32>(drives.size()); }
    Devices::PhysicalDevice* getPhysicalDevice(u32 i) override { return i < drives.size() ? drives[i].get() : nullptr; }
    Devices::PhysicalDevice* findPhysicalDevice(const char* id) override
    {
        for (auto& drive : drives)
            if (std::string(id) == drive->getIdentifier())
                return drive.get();
        return nullptr;
    }
    Devices::LogicalDevice* getLogicalDevice(u32 i) override { return i < volumeOrder.size() ? volumeOrder[i] : nullptr; }
};

// A manager that records instead of ending the process or opening boxes.
class TestManager : public TrovikApp::TrovikManagerBase {
public:
    std::vector<std::string> fatalErrors;
    std::vector<std::pair<std::string, long>> messages;
    // The caption of each message, in the same order.
    std::vector<std::string> captions;
    int answer = wxNO;
    // Runs while a message is "open", to look at the windows behind it.
    std::function<void()> onMessage;
    // Put in by start when set; else the real device manager on VELDRIN_MACHINE.
    std::unique_ptr<DeviceManager> fakeDevices;
    DeviceManager* devices = nullptr;

    void fatalError(const std::string& text, const std::string&, const Utils::TextVariables&) override
    {
        fatalErrors.push_back(text);
    }
    void fatalError(const std::u16string& text, const std::string& id, const Utils::TextVariables& variables) override
    {
        fatalError(Utils::toUTF8(text), id, variables);
    }
    int showMessage(const std::u16string& text, const std::u16string& caption, long style, wxWindow*) override
    {
        messages.emplace_back(Utils::toUTF8(text), style);
        captions.push_back(Utils::toUTF8(caption));
        if (onMessage)
            onMessage();
        return answer;
    }

protected:
    std::unique_ptr<Devices::DeviceManager> createDeviceManager() override
    {
        if (!fakeDevices)
            return TrovikManagerBase::createDeviceManager();
        devices = fakeDevices.get();
        return std::move(fakeDevices);
    }
};

// The bound of one display case run again under a virtual display (the slowest take 2 minutes
// under the sanitizers on a busy two-core machine), and what the run of a group may take besides
// its cases: the virtual display's start and the toolkit's.
constexpr std::chrono::seconds kDisplayCaseBound{300};
constexpr std::chrono::seconds kDisplayRunStart{120};

// The number of cases of this binary that the filter names.
inline size_t casesNamedBy(const std::string& filter)
{
    Utils::ChildProcess child;
    child.setProgram(std::filesystem::read_symlink("/proc/self/exe").string());
    child.addArgument("--gtest_list_tests");
    child.addArgument("--gtest_filter=" + filter);
    if (!child.start())
        return 0;
    child.waitUntilExit();
    // "Suite." on a line of its own, then each of its cases indented.
    size_t cases = 0;
    for (std::string line; child.readOutputLine(line);)
        if (line.rfind("  ", 0) == 0)
            ++cases;
    return child.exitCode() == 0 ? cases : 0;
}

// What a run of the cases the filter names may take in all: each case is bounded on its own in
// the run (support/CaseBound.h, through the environment this guard sets), the run by their sum.
class DisplayRunBound {
public:
    explicit DisplayRunBound(const std::string& filter)
        : m_cases(casesNamedBy(filter)), m_caseSeconds(TestSupport::CaseBound::kVariable, std::to_string(kDisplayCaseBound.count()))
    {
    }
    size_t cases() const { return m_cases; }
    std::string seconds() const
    {
        return std::to_string(static_cast<long long>(m_cases) * kDisplayCaseBound.count() + kDisplayRunStart.count());
    }

private:
    size_t m_cases;
    TestSupport::EnvironmentGuard m_caseSeconds;
};

// Runs the cases of this binary that the filter names again, under a virtual display, and
// expects none of them to fail. Each case has its own bound; the run has theirs together.
inline void runUnderDisplay(const std::string& filter)
{
    if (WxEnvironment::withDisplay())
        GTEST_SKIP() << "this is the run itself";
    if (!std::filesystem::exists("/usr/bin/xvfb-run"))
        GTEST_SKIP() << "xvfb-run is installed by scripts/setup";
    const DisplayRunBound bound(filter);
    ASSERT_GT(bound.cases(), 0u) << "no case is named by " << filter;
    Utils::ChildProcess child;
    child.setProgram("/usr/bin/timeout");
    for (const std::string& a : {bound.seconds(), std::string("xvfb-run"), std::string("-a"), std::string("-s"),
                                 std::string("-screen 0 1024x768x24"),
                                 std::string(std::filesystem::read_symlink("/proc/self/exe")),
                                 std::string("--gtest_filter=") + filter})
        child.addArgument(a);
    bool started = false;
    {
        TestSupport::EnvironmentGuard display("VELDRIN_UI_DISPLAY", "1");
        started = child.start();
    }
    ASSERT_TRUE(started);
    child.waitUntilExit();
    std::string output;
    for (std::string line; child.readOutputLine(line);)
        output += line + "\n";
    EXPECT_EQ(child.exitCode(), 0u) << output;
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
}

// The registry store, except that saving can be refused; every save is counted.
class RefusingStore : public Configuration::Store {
public:
    RefusingStore(std::unique_ptr<Configuration::Store> inner, const bool& refuse, int& saves)
        : m_inner(std::move(inner)), m_refuse(refuse), m_saves(saves)
    {
    }
    bool create() override { return m_inner->create(); }
    std::unique_ptr<Configuration::Group> load() override { return m_inner->load(); }
    bool save(const Configuration::Group& tree) override
    {
        ++m_saves;
        return !m_refuse && m_inner->save(tree);
    }

private:
    std::unique_ptr<Configuration::Store> m_inner;
    const bool& m_refuse;
    int& m_saves;
};

}  // namespace UITest
