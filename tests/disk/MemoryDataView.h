// Test and fuzzing helper: a device view over bytes in memory. Each answer is a fresh heap copy
// of exactly the bytes asked for, so that a caller reading past what it asked for is caught by
// AddressSanitizer; requests that reach past the device are answered null and counted. The
// device may be larger than the bytes held: the rest reads as zeros.
#pragma once

#include "disk/layout/DataView.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace TestSupport {

class MemoryDataView : public Utils::DataView {
public:
    MemoryDataView(std::vector<u8> bytes, u32 blockSize, u64 deviceSize = 0)
        : m_bytes(std::move(bytes)), m_blockSize(blockSize), m_deviceSize(deviceSize ? deviceSize : m_bytes.size())
    {
    }

    void setReadAhead(u64) override {}
    u32 blockSize() const override { return m_blockSize; }
    u64 blockCount() const override { return m_blockSize ? m_deviceSize / m_blockSize : 0; }
    u32 segmentSize() const override { return 32768; }
    u64 segmentStart(u64 offset) const override { return offset - offset % 32768; }
    const u8* data(u64 offset, u32 length) override
    {
        const u64 size = blockCount() * m_blockSize;
        ++m_requests;
        if (length == 0 || offset > size || length > size - offset) {
            ++m_refused;
            return nullptr;
        }
        m_answer = std::make_unique<u8[]>(length);
        std::memset(m_answer.get(), 0, length);
        if (offset < m_bytes.size())
            std::memcpy(m_answer.get(), m_bytes.data() + offset, std::min<u64>(length, m_bytes.size() - offset));
        return m_answer.get();
    }

    std::vector<u8>& bytes() { return m_bytes; }
    u64 requests() const { return m_requests; }
    u64 refused() const { return m_refused; }

private:
    std::vector<u8> m_bytes;
    u32 m_blockSize;
    u64 m_deviceSize;
    std::unique_ptr<u8[]> m_answer;
    u64 m_requests = 0;
    u64 m_refused = 0;
};

}  // namespace TestSupport
