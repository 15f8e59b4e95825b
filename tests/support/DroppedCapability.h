// Test helper: takes one capability out of the calling thread's effective set for its lifetime
// and puts it back afterwards. Capabilities belong to threads on Linux, so the rest of the test
// process keeps its own; the permitted set is not touched, which is what allows the return.
#pragma once

#include <cstring>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace TestSupport {

// Whether the calling thread holds the capability in its effective set.
inline bool threadHoldsCapability(int capability)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    std::memset(data, 0, sizeof data);
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

class DroppedCapability {
public:
    explicit DroppedCapability(int capability) : m_capability(capability)
    {
        if (!threadHoldsCapability(capability))
            return;
        m_dropped = change(false);
    }
    ~DroppedCapability()
    {
        if (m_dropped)
            change(true);
    }
    DroppedCapability(const DroppedCapability&) = delete;
    DroppedCapability& operator=(const DroppedCapability&) = delete;

    // True when the thread does not hold the capability now (dropped, or never held).
    bool gone() const { return !threadHoldsCapability(m_capability); }

private:
    bool change(bool on)
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
        std::memset(data, 0, sizeof data);
        if (::syscall(SYS_capget, &header, data) != 0)
            return false;
        const unsigned bit = 1u << (m_capability % 32);
        if (on)
            data[m_capability / 32].effective |= bit;
        else
            data[m_capability / 32].effective &= ~bit;
        return ::syscall(SYS_capset, &header, data) == 0;
    }

    int m_capability;
    bool m_dropped = false;
};

}  // namespace TestSupport
