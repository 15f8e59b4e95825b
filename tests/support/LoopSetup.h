// Test helper: attaches an image with losetup on a free loop device that no mount names.
//
// A FUSE daemon that was killed leaves its mount behind, naming the loop device it was mounted
// from; ntfs-3g then refuses whatever that device holds next as "already mounted". losetup's
// own --find does not know that, so the device is chosen here and named to losetup.
#pragma once

#include "platform/linux/LoopDevice.h"
#include "support/ToolRunner.h"

#include <chrono>
#include <string>
#include <thread>

namespace TestSupport {

// Runs "losetup <options> <device> '<image>'" on such a device; the device path, or empty when
// none could be attached (not root, no loop devices, or losetup failed each time).
inline std::string attachWithLosetup(const std::string& options, const std::string& image)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string device = Platform::LoopDevice::freeDevice();
        if (device.empty())
            return std::string();
        if (runTool("losetup " + options + " " + device + " " + shellQuoted(image)).succeeded())
            return device;
        // Another process took the device between the choice and the attach.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
    }
    return std::string();
}

}  // namespace TestSupport
