/*
 * Keeps the bookkeeping around a subclass's algorithm: update counts bytes and clears the finished
 * flag before passing data on, while digest and hexDigest finalize lazily, asking the subclass for
 * digestSize bytes and caching both forms until the next update or reset.
 */
#include "runtime/Hasher.h"

#include "runtime/HexText.h"

namespace Crypto {

Hasher::Hasher(const std::string& name, u32 bits) : m_bits(bits), m_name(name) {}

void Hasher::update(const void* data, u32 length)
{
    m_total += length;
    m_finalized = false;
    process(data, length);
}

void Hasher::reset()
{
    m_finalized = false;
    m_digest.clear();
    m_hexDigest.clear();
    resetState();
}

const u8* Hasher::digest()
{
    if (!m_finalized)
        finalize();
    return m_digest.data();
}

std::string Hasher::hexDigest()
{
    if (!m_finalized)
        finalize();
    return m_hexDigest;
}

void Hasher::finalize()
{
    m_digest.assign(digestSize(), 0);
    writeDigest(m_digest.data());
    m_hexDigest = Utils::toHex(m_digest.data(), static_cast<u32>(m_digest.size()));
    m_finalized = true;
}

}  // namespace Crypto
