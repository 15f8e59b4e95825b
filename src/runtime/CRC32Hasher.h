// CRC-32 of the IEEE 802.3 / zlib family (reflected, polynomial 0x04C11DB7), as used by GPT
// headers and partition entry arrays. The digest is the CRC in little-endian byte order.
#pragma once

#include "runtime/Hasher.h"

namespace Crypto {

class CRC32Hasher : public Hasher {
public:
    CRC32Hasher();

protected:
    void process(const void* data, u32 length) override;
    void resetState() override;
    void writeDigest(u8* out) override;

private:
    u32 m_crc = 0xFFFFFFFFu;
};

}  // namespace Crypto
