// Test fixture of the clone page: the clone drives' machine (ui/engine/CloneDrives.h) with a
// manager on it.
#pragma once

#include "ui/TrovikDevice.h"
#include "ui/engine/CloneDrives.h"
#include "UITestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace CloneTest {

class CloneMachine : public CloneDrives {
protected:
    void build(const std::vector<ImageDrive>& drives)
    {
        buildMachine(drives);
        if (IsSkipped() || HasFatalFailure())
            return;
        m_manager = std::make_unique<UITest::TestManager>();
        m_manager->start();
        m_manager->refreshDevices();
        ASSERT_TRUE(m_manager->fatalErrors.empty());
        ASSERT_EQ(controller().cloneModel().deviceCount() + controller().cloneModel().refusedDeviceCount(), drives.size());
    }

    void TearDown() override
    {
        m_manager.reset();
        CloneDrives::TearDown();
    }

    CloneController& controller() { return m_manager->cloneController(); }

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

    std::unique_ptr<UITest::TestManager> m_manager;
};

}  // namespace CloneTest
