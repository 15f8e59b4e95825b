// Test fixture base of the clone controller and the clone page: a machine file of image drives
// with partition tables laid out by sgdisk or sfdisk (no file systems), named by VELDRIN_MACHINE
// while the test runs and attached as loop devices (needs root and loop devices; skipped
// otherwise). Needs no windows: the controller's tests and the page's build on it.
#pragma once

#include "disk/engine/CloneManager.h"
#include "disk/model/ErrorCode.h"
#include "disk/ToolCommands.h"
#include "platform/emulated/EmulatedMachine.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/MachineFixture.h"
#include "support/TempRoot.h"
#include "ui/engine/CloneController.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace CloneTest {

using TestSupport::quoted;
using TestSupport::toolOutput;
using TrovikApp::CloneController;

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

class CloneDrives : public ::testing::Test {
protected:
    // Writes the images and the machine file and names it by VELDRIN_MACHINE; skips the test
    // when the tools are missing or the clone model does not see every drive.
    void buildMachine(const std::vector<ImageDrive>& drives)
    {
        if (!TestSupport::haveTools({"sgdisk", "sfdisk"}))
            GTEST_SKIP() << "needs sgdisk and sfdisk (scripts/setup installs them)";
        std::string body;
        for (const ImageDrive& drive : drives) {
            const auto inner = m_driveElements.find(drive.name);
            const auto attributes = m_driveAttributes.find(drive.name);
            body += "<drive path=\"/dev/veldrin/" + drive.name + "\" image=\"" + drive.name + ".img\"" +
                    (attributes == m_driveAttributes.end() ? std::string() : " " + attributes->second) +
                    (inner == m_driveElements.end() ? "/>\n" : ">" + inner->second + "</drive>\n");
        }
        m_machine = std::make_unique<TestSupport::MachineFixture>(body, "clone");
        for (const ImageDrive& drive : drives) {
            const std::string image = this->image(drive.name);
            std::ofstream(image).close();
            ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(drive.bytes)), 0);
            if (!drive.layout.empty())
                toolOutput(drive.layout.rfind("sfdisk", 0) == 0 ? "echo '" + drive.layout.substr(7) + "' | sfdisk -q " + quoted(image)
                                                                : "sgdisk " + drive.layout + " " + quoted(image));
            if (const auto spoil = m_spoilers.find(drive.name); spoil != m_spoilers.end())
                toolOutput(spoil->second + quoted(image));
        }
        // The clone model reads the drives through their loop devices; a drive whose table it
        // refuses is listed apart. It sees none without loop devices; one it leaves out is a
        // fault the test finds.
        TestSupport::CaptureLog log;
        Clone::Manager model;
        const Result scanned = model.rescan();
        if (scanned != resOK || model.deviceCount() + model.refusedDeviceCount() == 0) {
            if (std::getenv("CLONECTL_DEBUG"))
                for (const auto& e : log.entries())
                    std::fprintf(stderr, "%s:%u %s\n", e.sourceFile.c_str(), e.line, e.text.c_str());
            GTEST_SKIP() << "the clone model sees " << model.deviceCount() << " of " << drives.size()
                         << " drives (needs root and loop devices)";
        }
    }

    // Lets the machine go (and with it VELDRIN_MACHINE); a derived fixture drops what uses the
    // drives first.
    void TearDown() override
    {
        if (m_machine) {
            m_machine->release();
            m_machine.reset();
        }
    }

    std::string image(const std::string& name) const { return m_machine->path(name + ".img"); }

    // What a test puts inside a drive's element (an injected write fault), by drive name; set
    // before buildMachine.
    std::map<std::string, std::string> m_driveElements;
    // What a test adds to a drive's own attributes (its logical block size), by drive name.
    std::map<std::string, std::string> m_driveAttributes;
    // A command that spoils a drive's table after its layout (the image's quoted path is
    // appended to it), by drive name.
    std::map<std::string, std::string> m_spoilers;
    TestSupport::TempRoot m_root{"clonectl"};
    std::unique_ptr<TestSupport::MachineFixture> m_machine;
};

// A GPT drive with two basic-data partitions (32 MiB at 1 MiB, 16 MiB after it).
inline const std::string kGptTwo = "-n1:2048:+32M -t1:0700 -n2:0:+16M -t2:0700";
inline const std::string kGptReserved = "-n1:2048:+16M -t1:0C01";
inline const std::string kMbrOne = "sfdisk start=2048, size=32768, type=7";
// Spoils kMbrOne: its partition's size field becomes 0xE8000000 blocks (about 2 TB), far past
// the end of any drive a test makes.
inline const std::string kPastEndSpoiler =
    "printf '\\000\\000\\000\\350' | dd bs=1 seek=458 conv=notrunc status=none of=";

}  // namespace CloneTest
