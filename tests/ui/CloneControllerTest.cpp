// The clone controller on machine files of partitioned image drives: which drives it offers
// as targets and which one it picks, the partitions of the active drive and the choices that
// carry over a rescan, the largest size a partition may take, the sizes the engine gets, and a
// start that refuses a target which gained a partition since the last check.
#include "disk/CloneDevice.h"
#include "disk/CloneManager.h"
#include "disk/ClonePartition.h"
#include "disk/ErrorCode.h"
#include "disk/ToolCommands.h"
#include "platform/EmulatedMachine.h"
#include "platform/MachineAttachment.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"
#include "ui/CloneController.h"
#include "ui/TrovikDevice.h"
#include "UITestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

using TestSupport::quoted;
using TestSupport::toolOutput;
using TrovikApp::CloneController;

namespace {

constexpr u64 kMiB = 1048576;

class RecordingUI : public TrovikApp::CloneUI {
public:
    std::vector<std::string> calls;
    void uiUpdateTargetDevices() override { calls.push_back("targets"); }
    void uiUpdateSourcePartitions() override { calls.push_back("sources"); }
    void uiUpdateSourceConfig(u32 index) override { calls.push_back("config " + std::to_string(index)); }
};

// One image drive of a machine: its size and the commands that lay out its table.
struct ImageDrive {
    std::string name;  // image file and device name, e.g. "sda"
    u64 bytes;
    std::string layout;  // sgdisk or sfdisk arguments after the image path; empty = blank
};

class CloneMachine : public ::testing::Test {
protected:
    void build(const std::vector<ImageDrive>& drives)
    {
        if (!TestSupport::haveTools({"sgdisk", "sfdisk"}))
            GTEST_SKIP() << "needs sgdisk and sfdisk (scripts/setup installs them)";
        std::string body;
        for (const ImageDrive& drive : drives) {
            const std::string image = m_folder.path() + "/" + drive.name + ".img";
            std::ofstream(image).close();
            ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(drive.bytes)), 0);
            if (!drive.layout.empty())
                toolOutput(drive.layout.rfind("sfdisk", 0) == 0 ? "echo '" + drive.layout.substr(7) + "' | sfdisk -q " + quoted(image)
                                                                : "sgdisk " + drive.layout + " " + quoted(image));
            body += "<drive path=\"/dev/veldrin/" + drive.name + "\" image=\"" + drive.name + ".img\"/>\n";
        }
        m_file = m_folder.write("machine.xml", "<?xml version=\"1.0\"?>\n<machine name=\"clone\">\n" + body + "</machine>\n");
        if (const char* previous = std::getenv("VELDRIN_MACHINE"))
            m_previous = previous;
        ::setenv("VELDRIN_MACHINE", m_file.c_str(), 1);
        {
            // The clone model reads the drives through their loop devices.
            TestSupport::CaptureLog log;
            Clone::Manager model;
            const Result scanned = model.rescan();
            if (scanned != resOK || model.deviceCount() != drives.size()) {
                if (std::getenv("CLONECTL_DEBUG"))
                    for (const auto& e : log.entries())
                        std::fprintf(stderr, "%s:%u %s\n", e.sourceFile.c_str(), e.line, e.text.c_str());
                GTEST_SKIP() << "the clone model sees " << model.deviceCount() << " of " << drives.size()
                             << " drives (needs root and loop devices)";
            }
        }
        m_manager = std::make_unique<UITest::TestManager>();
        m_manager->start();
        m_manager->refreshDevices();
        ASSERT_TRUE(m_manager->fatalErrors.empty());
        ASSERT_EQ(controller().cloneModel().deviceCount(), drives.size());
    }

    void TearDown() override
    {
        m_manager.reset();
        if (!m_file.empty())
            Platform::EmulatedMachine::release(m_file);
        if (m_previous.empty())
            ::unsetenv("VELDRIN_MACHINE");
        else
            ::setenv("VELDRIN_MACHINE", m_previous.c_str(), 1);
    }

    CloneController& controller() { return m_manager->cloneController(); }
    std::string image(const std::string& name) const { return m_folder.path() + "/" + name + ".img"; }

    // Makes the drive listed under that device path the active one.
    void activate(const std::string& name)
    {
        for (u32 i = 0; i < m_manager->deviceCount(); ++i)
            if (m_manager->device(i)->physicalDevice()->getUniquePath() == "/dev/veldrin/" + name) {
                m_manager->setActiveDevice(static_cast<int>(i));
                return;
            }
        FAIL() << "no drive /dev/veldrin/" << name;
    }
    std::string identifierOf(const std::string& name)
    {
        for (u32 i = 0; i < m_manager->deviceCount(); ++i)
            if (m_manager->device(i)->physicalDevice()->getUniquePath() == "/dev/veldrin/" + name)
                return m_manager->device(i)->physicalDevice()->getIdentifier();
        return {};
    }
    std::vector<std::string> targetNames()
    {
        std::vector<std::string> names;
        for (Clone::Device* device : controller().targetList())
            for (u32 i = 0; i < m_manager->deviceCount(); ++i)
                if (m_manager->device(i)->physicalDevice()->getIdentifier() == std::string(device->identifier()))
                    names.push_back(std::string(m_manager->device(i)->physicalDevice()->getUniquePath()).substr(13));
        return names;
    }
    std::string targetName()
    {
        for (u32 i = 0; i < m_manager->deviceCount(); ++i)
            if (m_manager->device(i)->physicalDevice()->getIdentifier() == controller().targetIdentifier())
                return std::string(m_manager->device(i)->physicalDevice()->getUniquePath()).substr(13);
        return {};
    }

    TestSupport::TempRoot m_root{"clonectl"};
    TestSupport::TempFolder m_folder;
    std::string m_file;
    std::string m_previous;
    std::unique_ptr<UITest::TestManager> m_manager;
};

// A GPT drive with two basic-data partitions (32 MiB at 1 MiB, 16 MiB after it).
const std::string kGptTwo = "-n1:2048:+32M -t1:0700 -n2:0:+16M -t2:0700";
const std::string kGptReserved = "-n1:2048:+16M -t1:0C01";
const std::string kMbrOne = "sfdisk start=2048, size=32768, type=7";

}  // namespace

TEST_F(CloneMachine, WithoutAnActiveDriveEveryDriveIsATargetAndThereIsNoSource)
{
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    m_manager->setActiveDevice(-1);
    EXPECT_EQ(targetNames(), (std::vector<std::string>{"sda", "sdb"}));
    EXPECT_TRUE(controller().sourceEntries().empty());
    EXPECT_EQ(controller().validate(), Clone::NoSource);
}

TEST_F(CloneMachine, AMachineWithOneDriveHasNoTarget)
{
    build({{"sda", 64 * kMiB, kGptTwo}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    EXPECT_TRUE(controller().targetList().empty());
    EXPECT_EQ(controller().sourceEntries().size(), 2u);
    EXPECT_EQ(controller().validate(), Clone::NoTarget);
}

TEST_F(CloneMachine, TheLastEmptyDriveIsChosenAndAChosenTargetSurvivesARescan)
{
    // sdb holds only a Microsoft Reserved partition (empty), sdc an MBR partition (not
    // empty), sdd nothing (empty, and last).
    build({{"sda", 64 * kMiB, kGptTwo},
           {"sdb", 64 * kMiB, kGptReserved},
           {"sdc", 64 * kMiB, kMbrOne},
           {"sdd", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    EXPECT_EQ(targetNames(), (std::vector<std::string>{"sdb", "sdc", "sdd"}));
    EXPECT_EQ(targetName(), "sdd");

    controller().selectTarget(identifierOf("sdb"));
    EXPECT_EQ(targetName(), "sdb");
    EXPECT_EQ(controller().validate(), Clone::OK);
    controller().refresh();
    EXPECT_EQ(targetName(), "sdb") << "the choice carries over a rescan";

    controller().selectTarget(identifierOf("sdc"));
    EXPECT_EQ(controller().validate(), Clone::TargetNotEmpty);

    controller().selectTarget("no such drive");
    EXPECT_EQ(controller().targetIdentifier(), "");
    EXPECT_EQ(controller().validate(), Clone::NoTarget);
}

TEST_F(CloneMachine, WithoutAnEmptyDriveNoTargetIsChosen)
{
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, kMbrOne}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    EXPECT_EQ(targetNames(), (std::vector<std::string>{"sdb"}));
    EXPECT_EQ(controller().targetIdentifier(), "");
}

TEST_F(CloneMachine, TheLargestSizeLeavesRoomForTheOtherSelectedPartitionsAndTheGPTStructures)
{
    // 256,060,514,304 bytes with 512-byte sectors: 16,896 bytes of GPT room, 244,198 MiB
    // left, of which the other selected partition takes 101 MiB and the gap 1 MiB.
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 256060514304ull, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    ASSERT_EQ(targetName(), "sdb");
    controller().setSourceSize(0, 104857601);
    EXPECT_EQ(controller().maxSourceSize(1), 255953207296ull);
    EXPECT_EQ(controller().sourceEntries()[1].maximumSize, 255953207296ull);

    // When the others fill the target, the default size is the answer.
    controller().setSourceSize(0, 256060514304ull);
    EXPECT_EQ(controller().maxSourceSize(1), controller().sourceEntries()[1].defaultSize);

    // Entry 1 itself never counts, and an unselected entry does not either.
    controller().setSourceSelected(0, false);
    EXPECT_EQ(controller().maxSourceSize(1), 244198 * kMiB - kMiB);
}

TEST_F(CloneMachine, SizesReachTheEngineRoundedUpTo4096Bytes)
{
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    ASSERT_EQ(controller().sourceEntries().size(), 2u);
    const u64 size = controller().sourceEntries()[1].newSize;
    // A partition without a file system cannot be resized: only its own size is accepted, so
    // the engine's answer shows the size it got.
    controller().setSourceSize(1, size - 4095);
    EXPECT_EQ(controller().validate(), Clone::OK);
    controller().setSourceSize(1, size - 4096);
    EXPECT_EQ(controller().validate(), Clone::NotResizable);
}

TEST_F(CloneMachine, ChoicesCarryOverARescanOfTheSameDriveOnly)
{
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, kGptTwo}, {"sdc", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    ASSERT_EQ(controller().sourceEntries().size(), 2u);
    EXPECT_TRUE(controller().sourceEntries()[0].selected) << "a partition seen first is selected";
    const u64 size = controller().sourceEntries()[0].newSize;
    controller().setSourceSelected(0, false);
    controller().setSourceSize(1, 12345);
    // A carried size below the minimum is raised to it (here the partition size).
    controller().refresh();
    EXPECT_FALSE(controller().sourceEntries()[0].selected);
    EXPECT_EQ(controller().sourceEntries()[0].newSize, size);
    EXPECT_EQ(controller().sourceEntries()[1].newSize, controller().sourceEntries()[1].minimumSize);

    controller().setSourceSize(1, 64 * kMiB);
    controller().refresh();
    EXPECT_EQ(controller().sourceEntries()[1].newSize, 64 * kMiB);

    activate("sdb");
    activate("sda");
    EXPECT_TRUE(controller().sourceEntries()[0].selected) << "only the list just replaced is consulted";
}

TEST_F(CloneMachine, ListenerHearsOfRebuildsAndOfEntriesWhoseMaximumChanged)
{
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}, {"sdc", 128 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    RecordingUI ui;
    controller().setListener(&ui);
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"targets", "sources"}));
    ui.calls.clear();
    controller().selectTarget(identifierOf("sdb"));
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"config 0", "config 1"}));
    ui.calls.clear();
    controller().selectTarget(identifierOf("sdb"));
    EXPECT_TRUE(ui.calls.empty()) << "the same target again changes nothing";
    controller().setListener(nullptr);
}

TEST_F(CloneMachine, StartRefusesATargetThatGainedAPartitionAndLeavesItUntouched)
{
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    ASSERT_EQ(controller().validate(), Clone::OK);

    // Someone partitions the target after the check (through its device, as a partitioner
    // would, so the drive's cache sees it).
    const std::string loop = Platform::EmulatedMachine::forFile(m_file)->attachment().loopPath("/dev/veldrin/sdb");
    ASSERT_FALSE(loop.empty());
    toolOutput("sgdisk -n1:2048:+8M -t1:0700 " + quoted(loop));
    auto bytes = [&] {
        std::ifstream in(image("sdb"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();

    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::TargetNotEmpty);
    EXPECT_FALSE(controller().isCloning());
    EXPECT_TRUE(bytes() == before) << "the target image changed";
}

TEST_F(CloneMachine, StartWithoutSourceOrTargetAnswersWhy)
{
    build({{"sda", 64 * kMiB, kGptTwo}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::NoTarget);
    m_manager->setActiveDevice(-1);
    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::NoSource);
}

TEST(CloneControllerProgress, TheFractionIsDoneOverTotalAndTheCancelFlagIsHandedOn)
{
    TestSupport::TempRoot root{"clonectl"};
    UITest::TestManager manager;
    CloneController& controller = manager.cloneController();
    bool cancel = true;
    controller.progress(Clone::ActionType::CopyFiles, 1, 4, cancel);
    EXPECT_FALSE(cancel);
    EXPECT_EQ(controller.currentAction(), Clone::ActionType::CopyFiles);
    EXPECT_FLOAT_EQ(controller.progressFraction(), 0.25f);
    controller.progress(Clone::ActionType::Idle, 0, 0, cancel);
    EXPECT_FLOAT_EQ(controller.progressFraction(), 0.0f);
    controller.cancel();  // no job: nothing to cancel
    controller.progress(Clone::ActionType::Idle, 0, 0, cancel);
    EXPECT_FALSE(cancel);
}
