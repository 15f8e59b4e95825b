/*
 * Keeps a registry hive file loaded under a key name: the constructor first unloads anything
 * already under that name, then loads the file, and records either m_loaded or the OS error in
 * m_cause and m_result. unload(), which the destructor also calls, acts only while m_loaded is set
 * and clears it only on success, so an unload that fails is tried again by the destructor.
 */
#include "disk/engine/HiveFileMounter.h"

#include "platform/Errors.h"
#include "platform/Registry.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"

namespace Clone {

HiveFileMounter::HiveFileMounter(const std::u16string& file, const std::u16string& name) : m_name(name)
{
    // Whatever an earlier run left under this name goes away; that it was not there is fine.
    Platform::regUnLoadKey(Platform::HKEY_LOCAL_MACHINE, Utils::toUTF8(m_name));
    // The hive's file is opened by the registry, not by this object; a failed load leaves m_loaded
    // false, so unload() and the destructor do nothing.
    const i32 rc = Platform::regLoadKey(Platform::HKEY_LOCAL_MACHINE, Utils::toUTF8(m_name), Utils::toUTF8(file));
    if (rc != Platform::ERROR_SUCCESS) {
        LOG_WARNING << "RegLoadKey " << file << ": " << Utils::osErrorDescription(rc);
        m_cause = Utils::ErrorInfo::fromOSError(rc, "load of the registry hive " + Utils::toUTF8(file));
        m_result = m_cause.result;
        return;
    }
    m_loaded = true;
}

HiveFileMounter::~HiveFileMounter()
{
    unload();
}

Result HiveFileMounter::unload()
{
    if (!m_loaded)
        return resOK;
    // The write-back error goes to m_cause only; m_result keeps the outcome of the load.
    const i32 rc = Platform::regUnLoadKey(Platform::HKEY_LOCAL_MACHINE, Utils::toUTF8(m_name));
    if (rc != Platform::ERROR_SUCCESS) {
        LOG_WARNING << "RegUnLoadKey " << m_name << ": " << Utils::osErrorDescription(rc);
        m_cause = Utils::ErrorInfo::fromOSError(rc, "write back of the registry hive " + Utils::toUTF8(m_name));
        return m_cause.result;
    }
    m_loaded = false;
    return resOK;
}

}  // namespace Clone
