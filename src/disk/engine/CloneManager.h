// The entry point of the clone model: the program's picture of the machine for cloning. Its
// user creates and deletes it; a rescan replaces the whole inventory, and every disk,
// partition and volume pointer taken from it before becomes invalid.
#pragma once

#include "base/Types.h"
#include "runtime/Result.h"

#include <memory>

namespace Clone {

class Device;
class ManagerImpl;
class Performer;

class Manager {
public:
    Manager();
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    Result rescan();
    u32 deviceCount() const;
    // Null when the index is not below deviceCount.
    Device* device(u32 index) const;
    // The disk with exactly that identifier (case-sensitive); null otherwise.
    Device* deviceByIdentifier(const char* identifier) const;
    // The disks the last rescan refused, their partition table naming space past the disk's
    // end or, without a table, in use (a whole-disk file system): not among the disks above,
    // each with its Device::refusal and nothing more.
    u32 refusedDeviceCount() const;
    // Null when the index is not below refusedDeviceCount.
    Device* refusedDevice(u32 index) const;
    // A new clone performer bound to this manager; the caller gives it back through
    // destroyPerformer before the manager goes.
    Performer* createPerformer();
    // Deletes the performer's implementation, which frees the performer; null is ignored.
    void destroyPerformer(Performer* performer);

    ManagerImpl* impl() const { return m_impl.get(); }

private:
    std::unique_ptr<ManagerImpl> m_impl;
};

}  // namespace Clone
