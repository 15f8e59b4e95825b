// Test helper: unmounts a folder that may still be busy for a moment. A volume just mounted (or
// looked at) can be held briefly by what looked at it: a thread of the code under test that is
// still closing its descriptor, a udev probe of the device. On a busy machine that moment is long
// enough for a test's own unmount to meet EBUSY. The unmount is tried again until it is no longer
// busy, for a bounded time; any other error ends it at once.
#pragma once

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <sys/mount.h>

namespace TestSupport {

// 0 once the folder is unmounted; else the errno of the last try (EBUSY when it stayed busy for
// the whole bound).
inline int unmountWhenNotBusy(const std::string& folder, int flags = 0,
                              std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    const auto limit = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (::umount2(folder.c_str(), flags) == 0)
            return 0;
        const int error = errno;
        if (error != EBUSY || std::chrono::steady_clock::now() >= limit)
            return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace TestSupport
