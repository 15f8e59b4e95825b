/*
 * Holds the SMART-poll settings in memory, copies them to and from a configuration group, and owns
 * the named lock that keeps users of the store apart. A caller takes the lock with lock(), then
 * calls load or store on the group at the key from smartPollRegistryPath, then gives it back with
 * closeLock. Drives are matched by the text from scheduleDeviceKey, so two devices that give the
 * same key count as one drive.
 */
#include "drives/SMARTPollSettings.h"

#include "drives/TrimSchedule.h"
#include "framework/Group.h"
#include "framework/OEMGroup.h"
#include "platform/NamedObjects.h"

#include <algorithm>

namespace TrovikApp {

namespace {

const char* const kSMARTPollLockName = "HARNWICK_SMARTPOLL_UPDATE";
const char* const kFromAddress = "FromAddress";
const char* const kToAddress = "ToAddress";
const char* const kMailServer = "MailServer";
const char* const kStartupMail = "StartupMail";
const char* const kEnabledDevice = "EnabledDevice";

// A missing value reads as an empty string, so load always overwrites each text field and never
// keeps the previous text.
std::string textOf(Configuration::Group& group, const char* name)
{
    Configuration::Value* value = group.findValue(name);
    return value ? value->asString() : std::string();
}

}  // namespace

SMARTPollSettings::SMARTPollSettings() = default;

SMARTPollSettings::~SMARTPollSettings() { closeLock(); }

bool SMARTPollSettings::lock(const std::function<bool()>& stopRequested, std::string* refusedFile)
{
    // A lock already held is kept, so a second call returns true at once without waiting again.
    if (!m_lockHandle)
        m_lockHandle = takeStoreLock(kSMARTPollLockName, stopRequested, refusedFile);
    return m_lockHandle != nullptr;
}

void SMARTPollSettings::closeLock() { closeStoreLock(m_lockHandle); }

bool SMARTPollSettings::isDeviceEnabled(Devices::PhysicalDevice* device) const
{
    std::string key = scheduleDeviceKey(device);
    return std::find(m_enabledDevices.begin(), m_enabledDevices.end(), key) != m_enabledDevices.end();
}

void SMARTPollSettings::setDeviceEnabled(Devices::PhysicalDevice* device, bool enabled)
{
    std::string key = scheduleDeviceKey(device);
    auto it = std::find(m_enabledDevices.begin(), m_enabledDevices.end(), key);
    // Enabling a drive that is already listed, or disabling one that is not, changes nothing, so
    // the list never holds duplicate keys.
    if (enabled && it == m_enabledDevices.end())
        m_enabledDevices.push_back(key);
    else if (!enabled && it != m_enabledDevices.end())
        m_enabledDevices.erase(it);
}

bool SMARTPollSettings::isMailConfigured() const
{
    // This only checks the shape of the values: "ops@" and "me@" with server "mail" pass, while a
    // blank server fails however the addresses look.
    return m_fromAddress.find('@') != std::string::npos && m_toAddress.find('@') != std::string::npos &&
           !m_mailServer.empty();
}

bool SMARTPollSettings::store(Configuration::Group& group) const
{
    // Clearing first drops stale numbered entries: with EnabledDevice0..3 in the group and two
    // drives to store, only 0 and 1 remain, so load does not read 2 and 3 back.
    group.clear();
    group.getValue(kFromAddress)->setString(m_fromAddress);
    group.getValue(kToAddress)->setString(m_toAddress);
    group.getValue(kMailServer)->setString(m_mailServer);
    group.getValue(kStartupMail)->setInteger(m_startupMail ? 1 : 0);
    for (std::size_t i = 0; i < m_enabledDevices.size(); ++i)
        group.getValue(kEnabledDevice + std::to_string(i))->setString(m_enabledDevices[i]);
    return true;
}

bool SMARTPollSettings::load(Configuration::Group& group)
{
    m_fromAddress = textOf(group, kFromAddress);
    m_toAddress = textOf(group, kToAddress);
    m_mailServer = textOf(group, kMailServer);
    Configuration::Value* startup = group.findValue(kStartupMail);
    // Any nonzero integer reads as true.
    m_startupMail = startup && startup->asInteger() != 0;
    m_enabledDevices.clear();
    // The loop stops at the first gap: with EnabledDevice0, 1 and 3 stored, only two drives are
    // loaded.
    for (std::size_t i = 0;; ++i) {
        Configuration::Value* device = group.findValue(kEnabledDevice + std::to_string(i));
        if (!device)
            break;
        m_enabledDevices.push_back(device->asString());
    }
    return true;
}

std::string smartPollRegistryPath(const OEM::Group& oem)
{
    return oem.value("Settings/SMARTPollRegistryPath").variant().getString();
}

}  // namespace TrovikApp
