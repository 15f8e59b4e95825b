#include "runtime/CRC32Hasher.h"

#include <array>
#include <bit>
#include <cstring>

namespace Crypto {

namespace {

constexpr u32 kPolynomial = 0x04C11DB7u;
constexpr int kSlices = 16;

using Table = std::array<std::array<u32, 256>, kSlices>;

constexpr u32 reflect(u32 value, int bits)
{
    u32 out = 0;
    for (int i = 0; i < bits; ++i) {
        if (value & (1u << i))
            out |= 1u << (bits - 1 - i);
    }
    return out;
}

// Slice 0 is the standard table: byte i reflected, shifted through the polynomial most
// significant bit first, the result reflected. Slice k advances the CRC of a byte that lies k
// further bytes back, so that 16 bytes are folded in with 16 independent lookups.
constexpr Table makeTable()
{
    Table t{};
    for (u32 i = 0; i < 256; ++i) {
        u32 r = reflect(i, 8) << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ kPolynomial : r << 1;
        t[0][i] = reflect(r, 32);
    }
    for (int k = 1; k < kSlices; ++k) {
        for (u32 i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
}

// Built at compile time, so it is ready before any code of the program runs.
constexpr Table kTable = makeTable();
static_assert(kTable[0][1] == 0x77073096u && kTable[0][255] == 0x2D02EF8Du);

inline u32 byteStep(u32 crc, u8 b)
{
    return (crc >> 8) ^ kTable[0][(crc ^ b) & 0xFF];
}

inline u64 load64(const u8* p)
{
    u64 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline u32 lookup8(u64 word, int firstSlice)
{
    return kTable[firstSlice][word & 0xFF] ^ kTable[firstSlice - 1][(word >> 8) & 0xFF] ^
        kTable[firstSlice - 2][(word >> 16) & 0xFF] ^ kTable[firstSlice - 3][(word >> 24) & 0xFF] ^
        kTable[firstSlice - 4][(word >> 32) & 0xFF] ^ kTable[firstSlice - 5][(word >> 40) & 0xFF] ^
        kTable[firstSlice - 6][(word >> 48) & 0xFF] ^ kTable[firstSlice - 7][word >> 56];
}

}  // namespace

CRC32Hasher::CRC32Hasher() : Hasher("CRC32", 32) {}

void CRC32Hasher::process(const void* data, u32 length)
{
    const u8* p = static_cast<const u8*>(data);
    u32 crc = m_crc;
    if constexpr (std::endian::native == std::endian::little) {
        while (length >= 16) {
            const u64 low = load64(p) ^ crc;
            const u64 high = load64(p + 8);
            crc = lookup8(low, 15) ^ lookup8(high, 7);
            p += 16;
            length -= 16;
        }
    }
    while (length--)
        crc = byteStep(crc, *p++);
    m_crc = crc;
}

void CRC32Hasher::resetState()
{
    m_crc = 0xFFFFFFFFu;
}

void CRC32Hasher::writeDigest(u8* out)
{
    const u32 value = ~m_crc;
    out[0] = static_cast<u8>(value);
    out[1] = static_cast<u8>(value >> 8);
    out[2] = static_cast<u8>(value >> 16);
    out[3] = static_cast<u8>(value >> 24);
}

}  // namespace Crypto
