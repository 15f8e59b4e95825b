#include "platform/DeviceChangeSource.h"

#include "platform/EmulatedMachine.h"
#include "platform/PlatformLog.h"

#include <libudev.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Platform {

namespace {

std::string machineFileOfEnvironment()
{
    const char* machine = std::getenv("VELDRIN_MACHINE");
    return machine ? std::string(machine) : std::string();
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// The udev monitor of block disks; absent when udev cannot be reached (no netlink socket).
struct DeviceChangeSource::Monitor {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;

    Monitor()
    {
        context = udev_new();
        if (!context)
            return;
        monitor = udev_monitor_new_from_netlink(context, "udev");
        if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk") < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            if (monitor)
                udev_monitor_unref(monitor);
            monitor = nullptr;
        }
    }
    ~Monitor()
    {
        if (monitor)
            udev_monitor_unref(monitor);
        if (context)
            udev_unref(context);
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Reads every waiting event; true when one of them added or removed a disk.
    bool drain()
    {
        if (!monitor)
            return false;
        bool changed = false;
        for (;;) {
            pollfd p{udev_monitor_get_fd(monitor), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
                break;
            udev_device* device = udev_monitor_receive_device(monitor);
            if (!device)
                break;
            const char* action = udev_device_get_action(device);
            if (action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
                changed = true;
            udev_device_unref(device);
        }
        return changed;
    }
};

DeviceChangeSource::DeviceChangeSource()
{
    m_machineFile = machineFileOfEnvironment();
    if (!m_machineFile.empty()) {
        m_machineText = readText(m_machineFile);
        return;
    }
    m_monitor = std::make_unique<Monitor>();
    if (!m_monitor->monitor)
        LOG_WARNING << "No device monitor: udev cannot be reached; device changes go unnoticed";
}

DeviceChangeSource::~DeviceChangeSource() = default;

bool DeviceChangeSource::poll()
{
    if (!m_machineFile.empty() || !machineFileOfEnvironment().empty())
        return pollMachine();
    return m_monitor && m_monitor->drain();
}

bool DeviceChangeSource::pollMachine()
{
    const std::string file = machineFileOfEnvironment();
    const std::string text = file.empty() ? std::string() : readText(file);
    if (file == m_machineFile && text == m_machineText)
        return false;
    // The machine keeps its drives from the text it was loaded from; once let go, the next
    // enumeration loads the file again.
    if (file == m_machineFile && !file.empty())
        EmulatedMachine::release(file);
    m_machineFile = file;
    m_machineText = text;
    return true;
}

}  // namespace Platform
