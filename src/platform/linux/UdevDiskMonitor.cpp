/*
 * Opens a udev netlink monitor filtered to whole block disks, and on each poll of the watch drains
 * every waiting event without blocking, answering whether any disk was added or removed. If udev
 * cannot be reached, the monitor stays null, a warning is logged when the watch is built, and
 * every poll answers false.
 */
#include "platform/linux/UdevDiskMonitor.h"

#include "platform/PlatformLog.h"

#include <libudev.h>
#include <poll.h>

#include <cstring>

namespace Platform {

namespace {

// The udev monitor of block disks; absent when udev cannot be reached (no netlink socket).
struct UdevMonitor {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;

    UdevMonitor()
    {
        context = udev_new();
        if (!context)
            return;
        monitor = udev_monitor_new_from_netlink(context, "udev");
        // On any setup failure the monitor is released and nulled, while the context is kept until
        // the destructor frees it.
        if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk") < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            if (monitor)
                udev_monitor_unref(monitor);
            monitor = nullptr;
        }
    }
    ~UdevMonitor()
    {
        if (monitor)
            udev_monitor_unref(monitor);
        if (context)
            udev_unref(context);
    }
    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;

    // Reads every waiting event; true when one of them added or removed a disk.
    bool drain()
    {
        if (!monitor)
            return false;
        bool changed = false;
        for (;;) {
            pollfd p{udev_monitor_get_fd(monitor), POLLIN, 0};
            // A zero timeout means this never blocks; the loop ends as soon as no event is
            // waiting.
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
                break;
            udev_device* device = udev_monitor_receive_device(monitor);
            if (!device)
                break;
            const char* action = udev_device_get_action(device);
            // Other actions, such as "change", are read and dropped so they do not stay queued.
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

    // Each poll consumes all pending events, so a change is reported by one poll only.
    bool poll() override { return m_monitor.drain(); }

private:
    UdevMonitor m_monitor;
};

}  // namespace

std::unique_ptr<DeviceChangeWatch> linuxDiskWatch()
{
    // Each call opens its own monitor, which sees only events after it was built.
    return std::make_unique<UdevDiskWatch>();
}

}  // namespace Platform
