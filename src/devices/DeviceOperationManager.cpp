/*
 * Wraps one platform implementation of the device-operation interface behind a facade that
 * outlives a failed open. Both constructors create the implementation and pass the open or
 * adoption result to keepOpenResult. A failure there destroys the implementation and fixes the
 * result and cause that execute returns from then on. execute frames each request with the
 * operation's before and after steps and makes sure every failure carries a cause. Once the
 * implementation is gone, the getters return neutral defaults.
 */
#include "devices/DeviceOperationManager.h"

#include "devices/DeviceOperationManagerWin.h"
#include "runtime/Log.h"

namespace DevOp {

std::unique_ptr<DeviceOperationManagerImpl> createDeviceOperationManagerImpl()
{
    return std::make_unique<DeviceOperationManagerWin>();
}

DeviceOperationManager::DeviceOperationManager(const std::string& path) : m_impl(createDeviceOperationManagerImpl())
{
    keepOpenResult(m_impl->open(path, false));
}

DeviceOperationManager::DeviceOperationManager(const std::string& path, Platform::DeviceHandle handle)
    : m_impl(createDeviceOperationManagerImpl())
{
    // An adopted handle is taken as shared, with the write, read and fourth flags all set.
    keepOpenResult(m_impl->setHandle(path, handle, false, true, true, true));
}

DeviceOperationManager::~DeviceOperationManager() = default;

// Uses the implementation's own cause when it failed with this same result; otherwise it builds
// one from the result and "open " plus the path. This has to happen before the implementation is
// reset, because getPath reads from it.
void DeviceOperationManager::keepOpenResult(Result result)
{
    if (result == resOK)
        return;
    m_persistentCause = m_impl->lastCause();
    if (!m_persistentCause.failed() || m_persistentCause.result != result)
        m_persistentCause = Utils::ErrorInfo::fromResult(result, std::string("open ") + m_impl->getPath());
    LOG_DEBUG << "Impl open returned persistent " << m_persistentCause;
    m_impl.reset();
    m_persistentResult = result;
}

Result DeviceOperationManager::execute(Operation& operation)
{
    // After a failed open, every request gets the same result and cause and is never sent.
    if (m_persistentResult != resOK) {
        LOG_DEBUG << "returning persistent result " << m_persistentResult << " for "
                  << static_cast<int>(operation.getOperationType());
        operation.setCause(m_persistentCause);
        return m_persistentResult;
    }
    if (!m_impl)
        return resInternalError;
    // Cleared first so that a cause left from an earlier run of the same operation object does not
    // remain.
    operation.setCause({});
    operation.beforeExecute();
    Result result = m_impl->execute(operation);
    if (result == resOK) {
        operation.afterSuccess();
    } else {
        // A refusal of the layer itself (a CDB too long, no device number) has no OS error.
        if (!operation.cause().failed())
            operation.setCause(Utils::ErrorInfo::fromResult(result, operation.describeText()));
        operation.afterFailure();
    }
    return result;
}

Platform::DeviceHandle DeviceOperationManager::getHandle() const
{
    return m_impl ? m_impl->getHandle() : Platform::kInvalidDeviceHandle;
}

EDevOpDeviceType DeviceOperationManager::getDeviceType() const
{
    return m_impl ? m_impl->getDeviceType() : ddtNone;
}

EAccessMethod DeviceOperationManager::getAccessMethod() const
{
    return m_impl ? m_impl->getAccessMethod() : amNone;
}

bool DeviceOperationManager::isExclusive() const
{
    return m_impl && m_impl->isExclusive();
}

bool DeviceOperationManager::hasWriteAccess() const
{
    return m_impl && m_impl->hasWriteAccess();
}

bool DeviceOperationManager::hasReadAccess() const
{
    return m_impl && m_impl->hasReadAccess();
}

bool DeviceOperationManager::getFourthFlag() const
{
    return m_impl && m_impl->getFourthFlag();
}

bool DeviceOperationManager::isSMARTOnly() const
{
    return m_impl && m_impl->isSMARTOnly();
}

const char* DeviceOperationManager::getPath() const
{
    return m_impl ? m_impl->getPath() : nullptr;
}

}  // namespace DevOp
