/*
 * Allocates and resizes the page-aligned, zero-filled storage behind PageBuffer, which releases it
 * through std::free.
 */
#include "devices/PageBuffer.h"

#include <cstdlib>
#include <cstring>

namespace DevOp {

namespace {
constexpr size_t kPage = 4096;
}

void PageBuffer::Free::operator()(u8* p) const
{
    std::free(p);
}

bool PageBuffer::resize(size_t n)
{
    if (n == m_size)
        return true;
    if (n == 0) {
        m_data.reset();
        m_size = 0;
        return true;
    }
    // Rounded up to whole pages because std::aligned_alloc needs a size that is a multiple of the
    // alignment. For example, 5000 bytes become 8192.
    size_t rounded = (n + kPage - 1) / kPage * kPage;
    u8* fresh = static_cast<u8*>(std::aligned_alloc(kPage, rounded));
    if (!fresh) {
        // On allocation failure the old contents are released too.
        m_data.reset();
        m_size = 0;
        return false;
    }
    std::memset(fresh, 0, rounded);
    if (m_data)
        std::memcpy(fresh, m_data.get(), n < m_size ? n : m_size);
    m_data.reset(fresh);
    m_size = n;
    return true;
}

}  // namespace DevOp
