// The drive query facade's last implementation: the removal policy the system keeps for the
// drive's device instance, REG_DWORD "UserRemovalPolicy" under the instance key's
// "Device Parameters\Classpnp" key (2 orderly removal, 3 surprise removal). The instance key
// comes from a device-interface path ("\\?\" enumerator # device # instance # class); a path
// of another form has no policy, and the operations answer resNotImplemented so that the
// facade remembers them as unsupported for that drive. Sends nothing to the device.
#pragma once

#include "devices/WinDev.h"

namespace WinDev {

class WinDevRegistry : public WinDevImplementation {
public:
    WinDevRegistry(const std::string& path, WinDevHandleProvider* provider);

    Result getRemovalPolicy(bool& orderlyRemoval) override;
    Result setRemovalPolicy(bool orderlyRemoval) override;

    // The instance key (below HKEY_LOCAL_MACHINE) of a device-interface path; false when the
    // path does not have that form.
    static bool instanceKeyOf(const std::string& path, std::string& key);

private:
    bool instanceKey(std::string& key) const;
};

}  // namespace WinDev
