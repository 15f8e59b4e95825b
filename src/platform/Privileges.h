// The privileges a process enables before it touches what its rights alone do not reach: reading
// and writing any file with its security (backup and restore) and changing security settings.
// Linux has no token privileges; each one stands for the capability that grants the same, and it
// counts as enabled when the calling thread holds that capability in its effective set (without
// capability support: when it runs as root).
#pragma once

#include "base/Types.h"

#include <string>
#include <vector>

namespace Platform {

enum class Privilege {
    Backup,    // "SeBackupPrivilege": read any file (CAP_DAC_READ_SEARCH)
    Restore,   // "SeRestorePrivilege": write any file (CAP_DAC_OVERRIDE)
    Security,  // "SeSecurityPrivilege": manage security settings (CAP_SYS_ADMIN)
};

// The privilege of a Windows privilege name; ERROR_NO_SUCH_PRIVILEGE for a name this layer
// does not know.
i32 lookupPrivilegeValue(const std::string& name, Privilege& privilege);

// Enables the privileges: ERROR_SUCCESS when every one is held. Otherwise
// ERROR_NOT_ALL_ASSIGNED, which is a failure here (Windows would answer success and leave the
// code for the caller to find); each privilege that is missing is logged with its capability.
i32 enablePrivileges(const std::vector<Privilege>& privileges);

// The Windows name of a privilege.
const char* privilegeName(Privilege privilege);

// The right to look at other processes (CAP_SYS_PTRACE): to read their /proc entries where the
// kernel asks for it (process 1's mount namespace, the open files and mount tables of processes
// of other users or with more capabilities, every such process at all under a /proc mounted
// with hidepid=invisible). The same capability opens their memory (/proc/<pid>/mem), their
// descriptors and their root folders, so a program that has it keeps it out of its effective
// set, and raises it only on the thread that looks, for as long as it looks.
//
// Takes it out of the calling thread's effective set (it stays permitted); threads started
// afterwards inherit that. For the start of a program, before its first thread. False with the
// last OS error when the kernel refused.
bool dropProcessLookRight();
// Takes the right (and CAP_SETPCAP, which could give it back) out of what a program the calling
// thread starts gets: its bounding set, and its inheritable and ambient sets. A program started
// as root gets the whole bounding set in its permitted and effective sets at exec, so the FUSE
// daemons and tools that parse a drive's volumes would otherwise hold it: a flaw reached
// through a crafted volume could then open any process's memory. The thread cannot get it back,
// so this is for a forked child before its exec, or for a thread that starts a program and
// ends. Only system calls: safe between fork and exec. 0, or the errno of the call the kernel
// refused (EPERM where the thread lacks CAP_SETPCAP).
int dropLookRightForPrograms();
// Whether dropLookRightForPrograms can work on the calling thread: the right is out of its
// bounding set already, or the thread holds CAP_SETPCAP.
bool lookRightDroppableForPrograms();
// Raises the right on the calling thread while the scope lives, where the thread may (it is
// permitted) and does not hold it already; scopes nest. Lowered again at the end of the
// outermost scope that raised it.
class ProcessLookRight {
public:
    ProcessLookRight();
    ~ProcessLookRight();
    ProcessLookRight(const ProcessLookRight&) = delete;
    ProcessLookRight& operator=(const ProcessLookRight&) = delete;

private:
    bool m_raised = false;
};

}  // namespace Platform
