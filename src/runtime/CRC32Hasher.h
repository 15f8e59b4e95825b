// CRC-32 of the IEEE 802.3 / zlib family (reflected, polynomial 0x04C11DB7), as used by GPT
// headers and partition entry arrays. The digest is the CRC in little-endian byte order.
#pragma once

#include "runtime/Hasher.h"

namespace Crypto {

class CRC32Hasher : public Hasher {
public:
    // How the CRC is computed. Both give the same result: Fastest folds long inputs with the
    // processor's carry-less multiply where it has one and uses the tables otherwise; Table
    // always uses the tables (so that path can be checked on any processor).
    enum class Method { Fastest, Table };

    explicit CRC32Hasher(Method method = Method::Fastest);

    // True when long inputs are folded with the carry-less multiply.
    bool usesCarrylessMultiply() const { return m_carryless; }

protected:
    void process(const void* data, u32 length) override;
    void resetState() override;
    void writeDigest(u8* out) override;

private:
    u32 m_crc = 0xFFFFFFFFu;
    bool m_carryless = false;
};

}  // namespace Crypto
