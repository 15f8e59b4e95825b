// A zero-filled, page-aligned byte buffer: the data buffer of ATA and SCSI commands, which the
// direct pass-through requests hand to the driver without copying.
#pragma once

#include "base/Types.h"

#include <cstddef>
#include <memory>

namespace DevOp {

class PageBuffer {
public:
    PageBuffer() = default;

    // Replaces the buffer by one of n bytes, keeping min(old, n) bytes of the old contents; the
    // rest is zero. n = 0 releases it. False, with the buffer left empty, when no memory is left.
    bool resize(size_t n);

    u8* data() { return m_data.get(); }
    const u8* data() const { return m_data.get(); }
    size_t size() const { return m_size; }

private:
    struct Free {
        void operator()(u8* p) const;
    };
    std::unique_ptr<u8, Free> m_data;
    size_t m_size = 0;
};

}  // namespace DevOp
