// Test helpers for SMARTDevice: a clock the test moves by hand, the shipped definition database,
// and an emulated machine of one SSD whose drive clock moves with the test's clock.
#pragma once

#include "support/MachineFixture.h"
#include "drives/Registry.h"
#include "drives/SMARTClock.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// Starts at a fixed time; a sleep moves it on and is remembered. Time passing moves the wall
// and the steady clock together; setWallClockBack moves the wall clock alone.
class ManualClock : public SMARTClock {
public:
    u64 nowMicroseconds() override { return m_now; }
    u64 steadyMicroseconds() override { return m_steady; }
    void sleepMilliseconds(u32 milliseconds) override
    {
        m_sleeps.push_back(milliseconds);
        m_now += static_cast<u64>(milliseconds) * 1000;
        m_steady += static_cast<u64>(milliseconds) * 1000;
    }
    void advanceSeconds(u64 seconds)
    {
        m_now += seconds * 1000000;
        m_steady += seconds * 1000000;
    }
    void setWallClockBack(u64 seconds) { m_now -= seconds * 1000000; }

    const std::vector<u32>& sleeps() const { return m_sleeps; }

private:
    u64 m_now = 1781000000ull * 1000000;  // a day in 2026
    u64 m_steady = 5000ull * 1000000;      // the steady clock's start is arbitrary
    std::vector<u32> m_sleeps;
};

// The definition database the suite ships.
inline std::unique_ptr<Registry> shippedRegistry()
{
    auto registry = std::make_unique<Registry>();
    XML::TiXmlDocument document;
    EXPECT_TRUE(document.LoadFile(VELDRIN_SOURCE_DIR "/data/smart/SmartDefinitions.xml"));
    EXPECT_TRUE(registry->load(*document.RootElement()));
    return registry;
}

// One emulated drive at kDrivePath, described by the attributes and children of its element.
class SMARTMachine {
public:
    static constexpr const char* kDrivePath = "/dev/veldrin/sda";

    SMARTMachine(const std::string& attributes, const std::string& children)
        : m_machine("<drive path=\"" + std::string(kDrivePath) + "\" size=\"2M\" " + attributes + ">" + children +
                    "</drive>")
    {
    }

    std::shared_ptr<Platform::EmulatedDrive> drive() const { return m_machine.drive(kDrivePath); }
    // The test's clock and the drive's clock move together.
    void advanceSeconds(ManualClock& clock, u64 seconds) const
    {
        clock.advanceSeconds(seconds);
        drive()->advanceClock(std::chrono::seconds(seconds));
    }

private:
    TempRoot m_root;
    MachineFixture m_machine;
};

}  // namespace TestSupport
