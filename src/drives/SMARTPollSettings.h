// The settings of the service's SMART poll: which drives it watches (by device key, in the order
// they were enabled) and where alert mail goes. The user interface edits them and the service
// reads them before each poll, both through one registry key guarded by the system-wide lock
// "HARNWICK_SMARTPOLL_UPDATE".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Configuration {
class Group;
}
namespace Devices {
class PhysicalDevice;
}
namespace OEM {
class Group;
}
namespace Platform {
class NamedMutex;
}

namespace TrovikApp {

class SMARTPollSettings {
public:
    SMARTPollSettings();
    ~SMARTPollSettings();
    SMARTPollSettings(const SMARTPollSettings&) = delete;
    SMARTPollSettings& operator=(const SMARTPollSettings&) = delete;

    // Waits until this process owns the store's lock, as takeStoreLock does (a lock file that
    // is not a regular file is refused, a stop ends the wait); false when it does not own it,
    // and the store must not be used. closeLock gives it back; the destructor gives back a lock
    // still held.
    bool lock(const std::function<bool()>& stopRequested = {}, std::string* refusedFile = nullptr);
    void closeLock();
    bool locked() const { return m_lockHandle != nullptr; }

    bool isDeviceEnabled(Devices::PhysicalDevice* device) const;
    // Enabling appends the drive unless it is listed; disabling removes it, the others keep
    // their order.
    void setDeviceEnabled(Devices::PhysicalDevice* device, bool enabled);

    void setFromAddress(const std::string& address) { m_fromAddress = address; }
    void setToAddress(const std::string& address) { m_toAddress = address; }
    void setMailServer(const std::string& server) { m_mailServer = server; }
    const std::string& fromAddress() const { return m_fromAddress; }
    const std::string& toAddress() const { return m_toAddress; }
    const std::string& mailServer() const { return m_mailServer; }
    bool startupMail() const { return m_startupMail; }
    void setStartupMail(bool send) { m_startupMail = send; }
    const std::vector<std::string>& enabledDevices() const { return m_enabledDevices; }

    // Both addresses hold an at sign and a mail server is named.
    bool isMailConfigured() const;

    // Replaces all the group held with the settings; the drives as EnabledDevice0, 1, ...
    // without gaps. Always true.
    bool store(Configuration::Group& group) const;
    // Missing values read as empty texts, false and no drives; the drive list ends at the first
    // missing number. Always true.
    bool load(Configuration::Group& group);

private:
    std::unique_ptr<Platform::NamedMutex> m_lockHandle;
    bool m_startupMail = false;
    std::string m_fromAddress;
    std::string m_toAddress;
    std::string m_mailServer;
    std::vector<std::string> m_enabledDevices;
};

// The registry key of the SMART-poll store: the OEM text "Settings/SMARTPollRegistryPath"
// (empty when the value is not a text; a missing value raises OEM::OEMError).
std::string smartPollRegistryPath(const OEM::Group& oem);

}  // namespace TrovikApp
