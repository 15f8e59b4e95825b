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
#include <string>
#include <vector>

#include <sys/mount.h>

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

}  // namespace TestSupport
