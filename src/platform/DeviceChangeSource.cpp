#include "platform/DeviceChangeSource.h"

#include "platform/PlatformLog.h"
#include "platform/StorageBackend.h"

#include <libudev.h>
#include <poll.h>

#include <cstring>

namespace Platform {

namespace {

// The udev monitor of block disks; absent when udev cannot be reached (no netlink socket).
struct Monitor {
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

class UdevDiskWatch : public DeviceChangeWatch {
public:
    UdevDiskWatch()
    {
        if (!m_monitor.monitor)
            LOG_WARNING << "No device monitor: udev cannot be reached; device changes go unnoticed";
    }

    bool poll() override { return m_monitor.drain(); }

private:
    Monitor m_monitor;
};

}  // namespace

std::unique_ptr<DeviceChangeWatch> linuxDiskWatch()
{
    return std::make_unique<UdevDiskWatch>();
}

DeviceChangeSource::DeviceChangeSource()
{
    std::shared_ptr<StorageBackend> backend = storageBackend();
    m_machineFile = backend->machineFile();
    m_watch = backend->watchDeviceChanges();
}

DeviceChangeSource::~DeviceChangeSource() = default;

bool DeviceChangeSource::poll()
{
    std::shared_ptr<StorageBackend> backend = storageBackend();
    std::string file = backend->machineFile();
    if (file != m_machineFile) {
        // Another machine (or the host instead of one): every drive may have come or gone.
        m_machineFile = std::move(file);
        m_watch = backend->watchDeviceChanges();
        return true;
    }
    return m_watch && m_watch->poll();
}

}  // namespace Platform
