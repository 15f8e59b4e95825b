// The public object of a clone-model partition: it forwards to its PartitionImpl, which owns
// it.
#pragma once

#include "base/Types.h"
#include "disk/model/ClonePartitionScheme.h"
#include "disk/layout/GPTPartitionTypes.h"

namespace Clone {

class Device;
class PartitionImpl;
class SimpleVolume;

class Partition {
public:
    explicit Partition(PartitionImpl* impl) : m_impl(impl) {}
    Partition(const Partition&) = delete;
    Partition& operator=(const Partition&) = delete;

    const char* identifier() const;
    Device* device() const;
    // Null when the partition holds no recognised file system.
    SimpleVolume* simpleVolume() const;
    PartitionScheme partitionScheme() const;
    u64 offset() const;
    u64 size() const;
    bool isBootable() const;
    bool isMBRPrimary() const;
    bool isMBRLogical() const;
    Disk::GPTPartitionType gptPartitionType() const;

    PartitionImpl* impl() const { return m_impl; }

private:
    PartitionImpl* m_impl;
};

}  // namespace Clone
