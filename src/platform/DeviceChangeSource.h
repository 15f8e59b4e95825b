// Tells a window that storage devices came or went, as the system's device-arrival and removal
// messages would. The storage backend watches its own drives: the Linux backend a libudev
// monitor of whole disks, read without blocking; an emulated machine its machine file, which a
// test rewrites to plug a drive in or out. A backend of another machine file (or the host
// instead of one) is a change too. The owner polls it on its own timer.
#pragma once

#include <memory>
#include <string>

namespace Platform {

class DeviceChangeWatch;

class DeviceChangeSource {
public:
    DeviceChangeSource();
    ~DeviceChangeSource();
    DeviceChangeSource(const DeviceChangeSource&) = delete;
    DeviceChangeSource& operator=(const DeviceChangeSource&) = delete;

    // True when a disk was added or removed since the last poll (or since construction); the
    // change is then taken. Never blocks.
    bool poll();

private:
    std::unique_ptr<DeviceChangeWatch> m_watch;  // the backend's; null where nothing changes
    // The machine file of the backend last seen; empty for the host's disks.
    std::string m_machineFile;
};

}  // namespace Platform
