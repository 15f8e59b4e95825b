// A source volume held for a run so that it can be read in place, without a snapshot's copy:
// only a volume that nothing has mounted for writing is taken. It is opened exclusively, so
// that nobody can mount it (for writing or at all) until the hold ends; where read-only mounts
// of it already hold it that way (ntfs-3g claims its device even read-only), those mounts are
// the hold and a plain read-only open keeps the device.
#pragma once

#include <memory>
#include <string>

namespace Platform {

class InPlaceSource {
public:
    // Holds the volume at the device node. Null (the reason logged) when a mount of it is
    // writable or someone else holds it.
    static std::unique_ptr<InPlaceSource> hold(const std::string& device);
    ~InPlaceSource();
    InPlaceSource(const InPlaceSource&) = delete;
    InPlaceSource& operator=(const InPlaceSource&) = delete;

    const std::string& device() const { return m_device; }
    // Whether this process holds the device exclusively itself.
    bool exclusive() const { return m_exclusive; }

private:
    InPlaceSource(std::string device, int fd, bool exclusive);

    std::string m_device;
    int m_fd = -1;
    bool m_exclusive = false;
};

}  // namespace Platform
