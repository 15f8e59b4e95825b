// Tells a window that storage devices came or went, as the system's device-arrival and removal
// messages would. On the host it is a libudev monitor of whole disks, read without blocking. In
// an emulated machine (VELDRIN_MACHINE) it watches the machine file: a test plugs a drive in or
// out by rewriting the file, the next poll reports the change and lets the machine go, so that
// the next enumeration reads the file afresh. The owner polls it on its own timer.
#pragma once

#include <memory>
#include <string>

namespace Platform {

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
    struct Monitor;

    bool pollMachine();

    std::unique_ptr<Monitor> m_monitor;
    // The machine file last seen and its text.
    std::string m_machineFile;
    std::string m_machineText;
};

}  // namespace Platform
