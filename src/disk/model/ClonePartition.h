// The public object of a clone-model partition: it forwards to its PartitionImpl, which owns
// it.
#pragma once

#include "base/Types.h"
#include "disk/model/ClonePartitionScheme.h"
#include "disk/layout/GPTPartitionTypes.h"

#include <string>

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
    // The file system of the system's volume that starts where the partition does, as the system
    // names it ("ext4", "exFAT"), also where the model does not know its kind; empty when no
    // volume starts there.
    std::string fileSystemName() const;

    PartitionImpl* impl() const { return m_impl; }

private:
    PartitionImpl* m_impl;
};

}  // namespace Clone
