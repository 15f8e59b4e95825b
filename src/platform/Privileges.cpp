/*
 * Maps the suite's Windows privilege names onto Linux capabilities, and reads or changes the
 * calling thread's capability sets through raw capget and capset calls. kPrivileges ties each
 * privilege to its name and capability, and lookup, enabling and naming all search it. Enabling
 * only checks the effective set and never raises anything. The look right (CAP_SYS_PTRACE) is
 * handled apart: dropProcessLookRight lowers it at program start, ProcessLookRight raises it for
 * one scope on one thread, and dropLookRightForPrograms strips it from what a started program can
 * receive.
 */
#include "platform/Privileges.h"

#include "platform/Errors.h"
#include "platform/PlatformLog.h"

#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

namespace {

struct PrivilegeEntry {
    Privilege privilege;
    const char* name;
    int capability;
    const char* capabilityName;
};

const PrivilegeEntry kPrivileges[] = {
    {Privilege::Backup, "SeBackupPrivilege", CAP_DAC_READ_SEARCH, "CAP_DAC_READ_SEARCH"},
    {Privilege::Restore, "SeRestorePrivilege", CAP_DAC_OVERRIDE, "CAP_DAC_OVERRIDE"},
    {Privilege::Security, "SeSecurityPrivilege", CAP_SYS_ADMIN, "CAP_SYS_ADMIN"},
};

// Linear search of the table. A value found in no entry falls back to the first entry, so
// privilegeName and enablePrivileges then report Backup.
const PrivilegeEntry& entryOf(Privilege privilege)
{
    for (const PrivilegeEntry& e : kPrivileges)
        if (e.privilege == privilege)
            return e;
    return kPrivileges[0];
}

// Whether the calling thread's effective set holds the capability (capabilities are per
// thread on Linux). Where the kernel cannot say, root stands for every capability.
bool holdsCapability(int capability)
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    std::memset(data, 0, sizeof data);
    // When capget fails, the effective user id alone decides.
    if (::syscall(SYS_capget, &header, data) != 0)
        return ::geteuid() == 0;
    // Version 3 spreads the capability bits over 32-bit words: capability 40 sits in word 1, bit
    // 8.
    const unsigned word = static_cast<unsigned>(capability) / 32;
    const unsigned bit = static_cast<unsigned>(capability) % 32;
    return (data[word].effective & (1u << bit)) != 0;
}

}  // namespace

i32 lookupPrivilegeValue(const std::string& name, Privilege& privilege)
{
    for (const PrivilegeEntry& e : kPrivileges)
        if (name == e.name) {
            privilege = e.privilege;
            return ERROR_SUCCESS;
        }
    return ERROR_NO_SUCH_PRIVILEGE;
}

i32 enablePrivileges(const std::vector<Privilege>& privileges)
{
    i32 rc = ERROR_SUCCESS;
    // Every privilege is checked, so each missing one is logged, not only the first. An empty list
    // returns ERROR_SUCCESS.
    for (Privilege p : privileges) {
        const PrivilegeEntry& e = entryOf(p);
        if (!holdsCapability(e.capability)) {
            LOG_WARNING << "Privilege " << e.name << " is not held: the process lacks " << e.capabilityName;
            rc = ERROR_NOT_ALL_ASSIGNED;
        }
    }
    return rc;
}

const char* privilegeName(Privilege privilege) { return entryOf(privilege).name; }

namespace {

struct ThreadCapabilities {
    __user_cap_header_struct header{};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
};

// The calling thread's sets (capget and capset with pid 0 act on the calling thread alone).
bool readCapabilities(ThreadCapabilities& caps)
{
    caps.header.version = _LINUX_CAPABILITY_VERSION_3;
    caps.header.pid = 0;
    std::memset(caps.data, 0, sizeof caps.data);
    return ::syscall(SYS_capget, &caps.header, caps.data) == 0;
}

constexpr unsigned kLookWord = CAP_SYS_PTRACE / 32;
constexpr u32 kLookBit = 1u << (CAP_SYS_PTRACE % 32);

// Sets the look right in the calling thread's effective set, or takes it out. False where the
// thread is not permitted it, or the kernel refused.
bool setLookRight(bool effective)
{
    ThreadCapabilities caps;
    // capset replaces the sets with what is passed, so the current sets are read first and only
    // the one effective bit is changed; a bit that is not permitted is never asked for.
    if (!readCapabilities(caps) || !(caps.data[kLookWord].permitted & kLookBit))
        return false;
    if (effective)
        caps.data[kLookWord].effective |= kLookBit;
    else
        caps.data[kLookWord].effective &= ~kLookBit;
    return ::syscall(SYS_capset, &caps.header, caps.data) == 0;
}

bool holdsLookRight()
{
    ThreadCapabilities caps;
    return readCapabilities(caps) && (caps.data[kLookWord].effective & kLookBit);
}

}  // namespace

bool dropProcessLookRight()
{
    ThreadCapabilities caps;
    if (!readCapabilities(caps)) {
        setLastErrorFromErrno();
        return false;
    }
    // Already lowered: nothing is written and nothing is logged, so a repeated call just returns
    // true.
    if (!(caps.data[kLookWord].effective & kLookBit))
        return true;
    caps.data[kLookWord].effective &= ~kLookBit;
    if (::syscall(SYS_capset, &caps.header, caps.data) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    LOG_INFO << "The right to look at other processes (CAP_SYS_PTRACE) is raised only while they are looked at";
    return true;
}

int dropLookRightForPrograms()
{
    // Lowering the ambient and inheritable sets needs no capability; the bounding set needs
    // CAP_SETPCAP, dropped last. Ambient capabilities may be unknown to the kernel (EINVAL).
    for (const int capability : {CAP_SYS_PTRACE, CAP_SETPCAP})
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, capability, 0, 0) != 0 && errno != EINVAL)
            return errno;
    ThreadCapabilities caps;
    if (!readCapabilities(caps))
        return errno;
    // Permitted and effective sets go back as read; only the inheritable bits of the two
    // capabilities are cleared.
    for (const int capability : {CAP_SYS_PTRACE, CAP_SETPCAP})
        caps.data[capability / 32].inheritable &= ~(1u << (capability % 32));
    if (::syscall(SYS_capset, &caps.header, caps.data) != 0)
        return errno;
    // Only a capability still in the bounding set (PR_CAPBSET_READ answers 1) is dropped, so a
    // bounding set that lacks both needs no CAP_SETPCAP at all.
    for (const int capability : {CAP_SYS_PTRACE, CAP_SETPCAP})
        if (::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1 && ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return errno;
    return 0;
}

bool lookRightDroppableForPrograms()
{
    // Mirrors the bounding-set step of dropLookRightForPrograms, the only step there that can need
    // a capability.
    return ::prctl(PR_CAPBSET_READ, CAP_SYS_PTRACE, 0, 0, 0) != 1 || holdsCapability(CAP_SETPCAP);
}

ProcessLookRight::ProcessLookRight()
{
    // When an outer scope holds it, or it was never dropped, m_raised stays false, so this scope's
    // end leaves the right as it found it.
    if (!holdsLookRight())
        m_raised = setLookRight(true);
}

ProcessLookRight::~ProcessLookRight()
{
    if (m_raised)
        setLookRight(false);
}

}  // namespace Platform
