// The state every device implementation shares (manager, identifier, paths, access, geometry)
// and the getters over it; each device kind derives from it with its own interface. Also the
// block reader and writer over a path that drives and volumes make.
#pragma once

#include "devices/DeviceModel.h"

#include <string>

namespace Devices::Win32 {

// A reader (writer) over the blocks of the device or image at path; resOK with the new
// object, or the OS error of the failed open mapped to a Result.
Result openBlockReader(const std::string& path, u32 blockSize, u64 blockCount, u32 optimalBlockCount,
                       Utils::BlockReader*& reader);
Result openBlockWriter(const std::string& path, u32 blockSize, u64 blockCount, u32 optimalBlockCount,
                       Utils::BlockWriter*& writer);

// Whether the path can be opened for reading and writing, and for reading.
void probeAccess(const std::string& path, bool& readAccess, bool& writeAccess);

template <typename Interface>
class DeviceImplBase : public Interface {
public:
    DeviceManager* getDeviceManager() override { return m_manager; }
    EDeviceClass getDeviceClass() override { return m_deviceClass; }
    const char* getIdentifier() override { return m_identifier.c_str(); }
    const char* getUniquePath() override { return m_uniquePath.c_str(); }
    const char* getPropertyIdentifier() override { return m_propertyIdentifier.c_str(); }
    bool hasReadAccess() override { return m_readAccess; }
    bool hasWriteAccess() override { return m_writeAccess; }
    bool isReadOnly() override { return m_readOnly; }
    bool isReady() override { return m_ready; }
    u32 getBlockSize() override { return m_blockSize; }
    u64 getBlockCount() override { return m_blockCount; }
    u32 getOptimalBlockCount() override { return m_optimalBlockCount; }

    // Readers and writers over the blocks at the data path; a read-only device gives no writer.
    Result createBlockReader(Utils::BlockReader*& reader) override
    {
        return openBlockReader(m_dataPath, m_blockSize, m_blockCount, m_optimalBlockCount, reader);
    }
    Result createBlockWriter(Utils::BlockWriter*& writer) override
    {
        if (m_readOnly)
            return resReadOnly;
        return openBlockWriter(m_dataPath, m_blockSize, m_blockCount, m_optimalBlockCount, writer);
    }

protected:
    DeviceImplBase(DeviceManager* manager, EDeviceClass deviceClass) : m_manager(manager), m_deviceClass(deviceClass)
    {
    }

    DeviceManager* m_manager;
    EDeviceClass m_deviceClass;
    std::string m_identifier;
    std::string m_uniquePath;
    std::string m_propertyIdentifier;
    std::string m_dataPath;  // where the blocks are read and written
    bool m_readOnly = true;
    bool m_ready = false;
    bool m_readAccess = false;
    bool m_writeAccess = false;
    u32 m_blockSize = 0;
    u64 m_blockCount = 0;
    u32 m_optimalBlockCount = 0;
};

}  // namespace Devices::Win32
