// Test helper for tests that make a mount namespace of their own. Such a namespace starts with a
// copy of every mount of the moment, and here the root mount propagates nothing, so no unmount
// elsewhere reaches the copy: a FUSE daemon of a test running beside it would keep its device
// (and that test's take of the volume fail) for as long as the copy lives. So right after
// making its namespace a test lets go, lazily, of every mount in it that is not its own: all
// but "/", the system's /proc, /sys and /dev, and what lies below the test's VELDRIN_ROOT.
#pragma once

#include "platform/MountInfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace TestSupport {

// Whether a mount at that folder stays in a test's own namespace.
inline bool keptInOwnNamespace(const std::string& folder)
{
    const auto below = [&folder](const std::string& top) {
        return folder == top || folder.rfind(top + "/", 0) == 0;
    };
    const char* root = std::getenv("VELDRIN_ROOT");
    return folder == "/" || below("/proc") || below("/sys") || below("/dev") || (root && *root && below(root));
}

// Detaches every mount of the calling thread's namespace that keptInOwnNamespace does not keep,
// the last made first. False when one could not be detached.
inline bool leaveOthersMounts()
{
    const std::vector<Platform::MountEntry> mounts = Platform::readMountInfo();
    bool all = true;
    for (auto m = mounts.rbegin(); m != mounts.rend(); ++m)
        // A mount inside one detached already went with it.
        if (!keptInOwnNamespace(m->folder) && ::umount2(m->folder.c_str(), MNT_DETACH) != 0 && errno != EINVAL &&
            errno != ENOENT)
            all = false;
    return all;
}

// The same for a shell that has just made its namespace (unshare --mount ... sh -c): detaches,
// the last made first, every mount but "/", /proc, /sys, /dev and what lies below $VELDRIN_ROOT.
inline const char* const kLeaveOthersMountsScript =
    "awk -v own=\"${VELDRIN_ROOT:-/nonexistent}\" '$5 != \"/\" && $5 !~ \"^/(proc|sys|dev)(/|$)\" && "
    "$5 != own && index($5, own \"/\") != 1 { print $5 }' /proc/self/mountinfo | tac | "
    "while read -r m; do umount -l \"$(printf '%b' \"$m\")\" 2>/dev/null; done";

// Puts the calling thread, and the threads and processes it starts from then on, in a mount
// namespace of its own whose mounts propagate nowhere, holding of the mounts of the moment only
// those keptInOwnNamespace keeps (VELDRIN_ROOT is the test's own root by then). The mounts a test
// makes there are seen by no other namespace: a program that makes a namespace meanwhile
// (`unshare -m` copies every mount there is) holds no copy of them, so a volume the test needs
// held by nobody stays so. The thread goes back to the namespace it had when this ends (after
// the test's own mounts are gone). Where no such namespace can be made, failure() says why and
// nothing changed: the test skips.
class OwnMountNamespace {
public:
    OwnMountNamespace()
    {
        if (::geteuid() != 0) {
            m_failure = "needs root for a mount namespace of its own";
            return;
        }
        m_previous = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (m_previous < 0) {
            m_failure = std::string("cannot open this thread's mount namespace: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            m_failure = std::string("cannot make a mount namespace: ") + std::strerror(errno);
            ::close(m_previous);
            m_previous = -1;
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            m_failure = std::string("cannot make the namespace's mounts private: ") + std::strerror(errno);
        else if (!leaveOthersMounts())
            m_failure = "could not let go of the other tests' mounts";
        if (!m_failure.empty())
            leave();
    }
    ~OwnMountNamespace() { leave(); }
    OwnMountNamespace(const OwnMountNamespace&) = delete;
    OwnMountNamespace& operator=(const OwnMountNamespace&) = delete;

    // Empty when the thread is in its own namespace; else why it is not.
    const std::string& failure() const { return m_failure; }

private:
    void leave()
    {
        if (m_previous < 0)
            return;
        // Whatever of the test's own is still mounted here is let go of first: once no process
        // is left in the namespace nobody could reach it, and a FUSE daemon serving it would
        // keep its loop device for good.
        const char* root = std::getenv("VELDRIN_ROOT");
        if (root && *root) {
            const std::string own = root;
            const std::vector<Platform::MountEntry> mounts = Platform::readMountInfo();
            for (auto m = mounts.rbegin(); m != mounts.rend(); ++m)
                if (m->folder == own || m->folder.rfind(own + "/", 0) == 0)
                    ::umount2(m->folder.c_str(), MNT_DETACH);
        }
        // Needs this thread's folders unshared with other threads: unshare gave it its own.
        ::setns(m_previous, CLONE_NEWNS);
        ::close(m_previous);
        m_previous = -1;
    }

    int m_previous = -1;
    std::string m_failure;
};

}  // namespace TestSupport
