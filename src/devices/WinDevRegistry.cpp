/*
 * Reads and writes the removal policy value of a drive's device instance in the registry. Both
 * operations derive the instance key from getPath() through instanceKeyOf and first check that the
 * instance key opens. They then work on its Device Parameters\Classpnp subkey, held in a KeyHolder
 * that closes the key on every return path. Registry failures are logged with the call's name and
 * mapped to a Result through the OS error map.
 */
#include "devices/WinDevRegistry.h"

#include "platform/Errors.h"
#include "platform/Registry.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/StringUtils.h"

#include <cstring>
#include <vector>

namespace WinDev {

namespace {

// The two UserRemovalPolicy values this code understands; any other stored value makes
// getRemovalPolicy answer resNotImplemented.
constexpr u32 kOrderlyRemoval = 2;
constexpr u32 kSurpriseRemoval = 3;
const char* const kPolicyKey = "\\Device Parameters\\Classpnp";
const char* const kPolicyValue = "UserRemovalPolicy";

// Closes a registry key when it goes.
class KeyHolder {
public:
    KeyHolder() = default;
    ~KeyHolder()
    {
        if (m_key)
            Platform::regCloseKey(m_key);
    }
    // Copying is deleted so that two holders never close the same key twice.
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;

    // Handed to the open and create calls, which store the key here; a key left null by a failed
    // open is never closed.
    Platform::HKEY* out() { return &m_key; }
    Platform::HKEY get() const { return m_key; }

private:
    Platform::HKEY m_key = nullptr;
};

}  // namespace

WinDevRegistry::WinDevRegistry(const std::string& path, WinDevHandleProvider* provider)
    : WinDevImplementation(path, provider)
{
}

bool WinDevRegistry::instanceKeyOf(const std::string& path, std::string& key)
{
    // Four characters or fewer leaves nothing after the prefix the substring drops. Example:
    // "\\?\A#B#C#D" splits into A, B, C and D and gives SYSTEM\CurrentControlSet\Enum\A\B\C; fewer
    // than three pieces is not an instance path.
    if (path.size() <= 4)
        return false;
    std::vector<std::string> pieces;
    Utils::split(path.substr(4), "#", "", pieces);
    if (pieces.size() < 3)
        return false;
    key = "SYSTEM\\CurrentControlSet\\Enum\\" + pieces[0] + "\\" + pieces[1] + "\\" + pieces[2];
    return true;
}

bool WinDevRegistry::instanceKey(std::string& key) const
{
    if (instanceKeyOf(getPath(), key))
        return true;
    LOG_ERROR << getPath() << " Unexpected path format";
    return false;
}

Result WinDevRegistry::getRemovalPolicy(bool& orderlyRemoval)
{
    std::string key;
    if (!instanceKey(key))
        return resNotImplemented;
    auto fail = [this](const char* call, i32 code) {
        LOG_ERROR << getPath() << " " << call << ": " << Utils::osErrorLogText(code);
    };
    {
        // Opened only to learn that the instance key exists, and closed at the end of this block:
        // a missing instance is an error, while a missing Classpnp key below it is not.
        KeyHolder instance;
        i32 code = Platform::regOpenKeyEx(Platform::HKEY_LOCAL_MACHINE, key, 0, Platform::KEY_QUERY_VALUE,
                                          instance.out());
        if (code != Platform::ERROR_SUCCESS) {
            fail("RegOpenKeyExA", code);
            return Utils::mapOSError(code);
        }
    }
    KeyHolder policy;
    i32 code = Platform::regOpenKeyEx(Platform::HKEY_LOCAL_MACHINE, key + kPolicyKey, 0, Platform::KEY_QUERY_VALUE,
                                      policy.out());
    if (code != Platform::ERROR_SUCCESS) {
        fail("RegOpenKeyExA", code);
        // No Classpnp key, or no value in it, counts as orderly removal; the failure is still
        // logged before the default is returned.
        if (code == Platform::ERROR_FILE_NOT_FOUND) {
            orderlyRemoval = true;
            return resOK;
        }
        return Utils::mapOSError(code);
    }
    // The value is read into four bytes and taken as a native-order u32; the returned type and
    // length are not looked at.
    u8 data[4] = {};
    u32 length = sizeof(data);
    u32 type = 0;
    code = Platform::regQueryValueEx(policy.get(), kPolicyValue, &type, data, &length);
    if (code != Platform::ERROR_SUCCESS) {
        fail("RegQueryValueExA", code);
        if (code == Platform::ERROR_FILE_NOT_FOUND) {
            orderlyRemoval = true;
            return resOK;
        }
        return Utils::mapOSError(code);
    }
    u32 value = 0;
    std::memcpy(&value, data, sizeof(value));
    if (value == kOrderlyRemoval) {
        orderlyRemoval = true;
        return resOK;
    }
    if (value == kSurpriseRemoval) {
        orderlyRemoval = false;
        return resOK;
    }
    LOG_WARNING << getPath() << " Unexpected removal policy " << value;
    return resNotImplemented;
}

Result WinDevRegistry::setRemovalPolicy(bool orderlyRemoval)
{
    std::string key;
    if (!instanceKey(key))
        return resNotImplemented;
    auto fail = [this](const char* call, i32 code) {
        LOG_ERROR << getPath() << " " << call << ": " << Utils::osErrorLogText(code);
        return Utils::mapOSError(code);
    };
    {
        KeyHolder instance;
        // Confirms the instance key exists before the create call below, which makes the Classpnp
        // key when it is missing.
        i32 code = Platform::regOpenKeyEx(Platform::HKEY_LOCAL_MACHINE, key, 0, Platform::KEY_READ, instance.out());
        if (code != Platform::ERROR_SUCCESS)
            return fail("RegOpenKeyExA", code);
    }
    KeyHolder policy;
    i32 code = Platform::regCreateKeyEx(Platform::HKEY_LOCAL_MACHINE, key + kPolicyKey,
                                        Platform::REG_OPTION_NON_VOLATILE, Platform::KEY_SET_VALUE, policy.out(),
                                        nullptr);
    if (code != Platform::ERROR_SUCCESS)
        return fail("RegCreateKeyExA", code);
    // Stores 2 for orderly or 3 for surprise removal as a REG_DWORD in native byte order.
    u32 value = orderlyRemoval ? kOrderlyRemoval : kSurpriseRemoval;
    u8 data[4];
    std::memcpy(data, &value, sizeof(data));
    code = Platform::regSetValueEx(policy.get(), kPolicyValue, Platform::REG_DWORD, data, sizeof(data));
    if (code != Platform::ERROR_SUCCESS)
        return fail("RegSetValueExA", code);
    return resOK;
}

}  // namespace WinDev
