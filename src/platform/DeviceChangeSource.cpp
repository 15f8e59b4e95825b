#include "platform/DeviceChangeSource.h"

#include "platform/StorageBackend.h"

namespace Platform {

DeviceChangeSource::DeviceChangeSource()
{
    std::shared_ptr<StorageBackend> backend = storageBackend();
    m_machineFile = backend->machineFile();
    m_watch = backend->watchDeviceChanges();
}

DeviceChangeSource::~DeviceChangeSource() = default;

bool DeviceChangeSource::poll()
{
    std::shared_ptr<StorageBackend> backend = storageBackend();
    std::string file = backend->machineFile();
    if (file != m_machineFile) {
        // Another machine (or the host instead of one): every drive may have come or gone.
        m_machineFile = std::move(file);
        m_watch = backend->watchDeviceChanges();
        return true;
    }
    return m_watch && m_watch->poll();
}

}  // namespace Platform
