// Test helper: attaches an image with losetup on a free loop device that no mount names.
//
// A FUSE daemon that was killed leaves its mount behind, naming the loop device it was mounted
// from; ntfs-3g then refuses whatever that device holds next as "already mounted". losetup's
// own --find does not know that, so the device is chosen here and named to losetup.
#pragma once

#include "platform/LoopDevice.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace TestSupport {

// Runs "losetup <options> <device> '<image>'" on such a device; the device path, or empty when
// none could be attached (not root, no loop devices, or losetup failed each time).
inline std::string attachWithLosetup(const std::string& options, const std::string& image)
{
    std::string quotedImage = "'";
    for (char c : image)
        quotedImage += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quotedImage += "'";
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string device = Platform::LoopDevice::freeDevice();
        if (device.empty())
            return std::string();
        const std::string command = "PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH losetup " + options + " " + device + " " +
                                    quotedImage + " 2>/dev/null";
        if (std::system(command.c_str()) == 0)
            return device;
        // Another process took the device between the choice and the attach.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
    }
    return std::string();
}

}  // namespace TestSupport
