// The frame for checksums and digests: counts the bytes fed and keeps the finished digest as
// bytes and as upper-case hexadecimal text; a subclass does the arithmetic.
#pragma once

#include "runtime/Types.h"

#include <string>
#include <vector>

namespace Crypto {

class Hasher {
public:
    Hasher(const std::string& name, u32 bits);
    virtual ~Hasher() = default;

    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    // (bits + 7) / 8.
    u32 digestSize() const { return (m_bits + 7) / 8; }

    // Feeds bytes; a digest asked for later covers them.
    void update(const void* data, u32 length);
    // Restarts the algorithm; the byte count keeps counting.
    void reset();

    // The digest of everything fed since the last reset, digestSize() bytes. Asking for it does
    // not disturb the algorithm: feeding may go on afterwards.
    const u8* digest();
    // The digest as upper-case hexadecimal text, two characters per byte in byte order.
    std::string hexDigest();

    const std::string& name() const { return m_name; }
    // Bytes fed since construction, across resets.
    u64 total() const { return m_total; }

protected:
    virtual void process(const void* data, u32 length) = 0;
    virtual void resetState() = 0;
    // Writes digestSize() bytes of the current result.
    virtual void writeDigest(u8* out) = 0;

private:
    void finalize();

    u64 m_total = 0;
    u32 m_bits;
    std::string m_name;
    std::vector<u8> m_digest;
    std::string m_hexDigest;
    bool m_finalized = false;
};

}  // namespace Crypto
