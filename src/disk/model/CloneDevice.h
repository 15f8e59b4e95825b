// The public object of a clone-model disk: it forwards to its DeviceImpl, which owns it.
#pragma once

#include "base/Types.h"
#include "disk/model/ClonePartitionScheme.h"

namespace Clone {

class DeviceImpl;
class Manager;
class Partition;

class Device {
public:
    explicit Device(DeviceImpl* impl) : m_impl(impl) {}
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const char* identifier() const;
    Manager* manager() const;
    u32 partitionCount() const;
    // Null when the index is not below partitionCount.
    Partition* partition(u32 index) const;
    u64 size() const;
    u32 sectorSize() const;
    PartitionScheme partitionScheme() const;

    DeviceImpl* impl() const { return m_impl; }

private:
    DeviceImpl* m_impl;
};

}  // namespace Clone
