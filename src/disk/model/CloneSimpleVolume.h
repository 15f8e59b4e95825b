// The public object of a clone-model file-system volume: it forwards to its SimpleVolumeImpl,
// which owns it.
#pragma once

#include "base/Types.h"
#include "disk/model/ErrorCode.h"

namespace Clone {

class SimpleVolumeImpl;

class SimpleVolume {
public:
    explicit SimpleVolume(SimpleVolumeImpl* impl) : m_impl(impl) {}
    SimpleVolume(const SimpleVolume&) = delete;
    SimpleVolume& operator=(const SimpleVolume&) = delete;

    const char* identifier() const;
    // The 36-character GUID text of the matching Windows volume; null when none matched.
    const char* osVolumeGuid() const;
    u64 size() const;
    bool isResizable() const;
    u64 minimumSize() const;
    FileSystemType fileSystemType() const;
    bool isWindowsSystemVolume() const;

    SimpleVolumeImpl* impl() const { return m_impl; }

private:
    SimpleVolumeImpl* m_impl;
};

}  // namespace Clone
