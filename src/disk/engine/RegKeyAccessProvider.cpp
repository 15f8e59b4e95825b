/*
 * Takes over one registry key for the object's lifetime. The constructor saves the key's current
 * DACL, writes in its place a DACL that gives Everyone KEY_ALL_ACCESS, and then opens the key with
 * full access. The destructor writes the saved DACL back and closes the key. A non-empty
 * m_savedSecurity is what tells the destructor that a restore is due. fail clears it for failures
 * that happen before the DACL changed, and keeps it for failures that happen after.
 */
#include "disk/engine/RegKeyAccessProvider.h"

#include "platform/Errors.h"
#include "platform/RegistrySecurity.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"

namespace Clone {

using namespace Platform;

RegKeyAccessProvider::RegKeyAccessProvider(const std::u16string& keyPath) : m_keyPath(keyPath)
{
    const std::string path = pathText();

    // The key's DACL as it is now, to be written back at the end.
    HKEY key = nullptr;
    i32 rc = regOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, READ_CONTROL | ACCESS_SYSTEM_SECURITY, &key);
    if (rc != ERROR_SUCCESS) {
        LOG_ERROR << "RegOpenKeyEx " << path << ": " << Utils::osErrorDescription(rc);
        fail(rc, false);
        return;
    }
    // The buffer starts at 512 bytes and doubles on each ERROR_INSUFFICIENT_BUFFER (512, 1024,
    // 2048, …). On success it is trimmed to the length the call reported. Any other error ends the
    // loop with rc still holding that error.
    std::vector<u8> security(512);
    for (;;) {
        u32 length = static_cast<u32>(security.size());
        rc = regGetKeySecurity(key, DACL_SECURITY_INFORMATION, security.data(), &length);
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            security.resize(security.size() * 2);
            continue;
        }
        if (rc == ERROR_SUCCESS)
            security.resize(length);
        break;
    }
    // The read-only handle is closed before rc is checked, so it is released on both paths.
    regCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        LOG_ERROR << "RegGetKeySecurity " << path << ": " << Utils::osErrorDescription(rc);
        fail(rc, false);
        return;
    }
    // Only from here on does the destructor have a DACL to restore.
    m_savedSecurity = std::move(security);

    // A DACL that holds only "everyone may do everything".
    const std::string objectName = "MACHINE\\" + path;
    std::vector<u8> descriptor;
    rc = getNamedSecurityInfo(objectName, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, descriptor);
    if (rc != ERROR_SUCCESS) {
        LOG_WARNING << "GetNamedSecurityInfo " << path << ": " << Utils::osErrorDescription(rc);
        // The DACL has not been changed yet, so false drops the saved copy and the destructor
        // writes nothing back.
        fail(rc, false);
        return;
    }
    ExplicitAccess everyone;
    everyone.accessPermissions = KEY_ALL_ACCESS;
    everyone.accessMode = SET_ACCESS;
    everyone.inheritance = NO_INHERITANCE;
    everyone.trustee = Trustee{TRUSTEE_IS_NAME, TRUSTEE_IS_UNKNOWN, "Everyone"};
    std::vector<u8> dacl;
    rc = setEntriesInAcl({everyone}, dacl);
    if (rc != ERROR_SUCCESS) {
        LOG_WARNING << "SetEntriesInAcl: " << Utils::osErrorDescription(rc);
        fail(rc, false);
        return;
    }
    rc = setNamedSecurityInfo(objectName, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, dacl);
    if (rc != ERROR_SUCCESS) {
        LOG_WARNING << "SetNamedSecurityInfo " << path << ": " << Utils::osErrorDescription(rc);
        fail(rc, false);
        return;
    }

    rc = regOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &m_key);
    if (rc != ERROR_SUCCESS) {
        // The DACL was changed: the destructor still writes the saved one back.
        LOG_ERROR << "RegOpenKeyEx " << path << ": " << Utils::osErrorDescription(rc);
        m_key = nullptr;
        fail(rc, true);
    }
}

RegKeyAccessProvider::~RegKeyAccessProvider()
{
    const std::string path = pathText();
    if (!m_savedSecurity.empty()) {
        // This covers a take-over that changed the DACL but failed to open the key. The key is
        // reopened with WRITE_DAC alone, just to put the saved DACL back.
        if (!m_key) {
            const i32 rc = regOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, WRITE_DAC | ACCESS_SYSTEM_SECURITY, &m_key);
            if (rc != ERROR_SUCCESS) {
                LOG_ERROR << "RegOpenKeyEx " << path << ": " << Utils::osErrorDescription(rc);
                m_key = nullptr;
            }
        }
        if (m_key) {
            const i32 rc = regSetKeySecurity(m_key, DACL_SECURITY_INFORMATION, m_savedSecurity.data(),
                                             static_cast<u32>(m_savedSecurity.size()));
            if (rc != ERROR_SUCCESS)
                LOG_ERROR << "RegSetKeySecurity " << path << ": " << Utils::osErrorDescription(rc);
        }
    }
    // An open key would keep its hive from being unloaded: it is closed in every case.
    if (m_key)
        regCloseKey(m_key);
}

std::string RegKeyAccessProvider::pathText() const { return Utils::toUTF8(m_keyPath); }

void RegKeyAccessProvider::fail(i32 error, bool keepSavedSecurity)
{
    // Each fail call is followed by a return, so result() reports the single step that failed.
    m_cause = Utils::ErrorInfo::fromOSError(error, "access to the registry key " + pathText());
    m_result = m_cause.result;
    if (!keepSavedSecurity)
        m_savedSecurity.clear();
}

Result RegKeyAccessProvider::failedCall(i32 error, const std::string& what)
{
    // Only m_cause is updated here. m_result keeps reporting the take-over's own outcome.
    m_cause = registryKeyCause(error, what, pathText());
    return m_cause.result;
}

Utils::ErrorInfo registryKeyCause(i32 error, const std::string& what, const std::string& keyPath)
{
    return Utils::ErrorInfo::fromOSError(error, what + " of the registry key " + keyPath);
}

}  // namespace Clone
