#include "runtime/CRC32Hasher.h"

#include <array>
#include <bit>
#include <cstring>

namespace Crypto {

namespace {

constexpr u32 kPolynomial = 0x04C11DB7u;
constexpr int kSlices = 8;
// Long inputs are cut into blocks of kLanes neighbouring lanes of kLaneBytes each. The lanes'
// CRCs are computed side by side, so the processor overlaps their table lookups instead of
// waiting on one chain, and are then joined with the shift table below.
constexpr int kLanes = 4;
constexpr u32 kLaneBytes = 512;

using SliceTable = std::array<std::array<u32, 256>, kSlices>;
using ShiftTable = std::array<std::array<u32, 256>, 4>;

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
// further bytes back, so that 8 bytes are folded in with 8 independent lookups.
constexpr SliceTable makeSliceTable()
{
    SliceTable t{};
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
constexpr SliceTable kTable = makeSliceTable();
static_assert(kTable[0][1] == 0x77073096u && kTable[0][255] == 0x2D02EF8Du);

// The CRC register is linear in its start value: running a start value s over data D gives
// the run of 0 over D, XOR s run over as many zero bytes. Entry [k][v] is the register v << 8k
// run over kLaneBytes zero bytes; four lookups run any register over one lane's length.
constexpr ShiftTable makeShiftTable()
{
    std::array<u32, 32> bitShifted{};
    for (int bit = 0; bit < 32; ++bit) {
        u32 r = 1u << bit;
        for (u32 n = 0; n < kLaneBytes; ++n)
            r = (r >> 8) ^ kTable[0][r & 0xFF];
        bitShifted[bit] = r;
    }
    ShiftTable t{};
    for (int k = 0; k < 4; ++k) {
        for (u32 v = 0; v < 256; ++v) {
            u32 r = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if (v & (1u << bit))
                    r ^= bitShifted[8 * k + bit];
            }
            t[k][v] = r;
        }
    }
    return t;
}

constexpr ShiftTable kShift = makeShiftTable();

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

// Folds 8 little-endian bytes into the register.
inline u32 wordStep(u32 crc, u64 word)
{
    word ^= crc;
    return kTable[7][word & 0xFF] ^ kTable[6][(word >> 8) & 0xFF] ^ kTable[5][(word >> 16) & 0xFF] ^
        kTable[4][(word >> 24) & 0xFF] ^ kTable[3][(word >> 32) & 0xFF] ^
        kTable[2][(word >> 40) & 0xFF] ^ kTable[1][(word >> 48) & 0xFF] ^ kTable[0][word >> 56];
}

inline u32 shiftOverLane(u32 crc)
{
    return kShift[0][crc & 0xFF] ^ kShift[1][(crc >> 8) & 0xFF] ^ kShift[2][(crc >> 16) & 0xFF] ^
        kShift[3][crc >> 24];
}

}  // namespace

CRC32Hasher::CRC32Hasher() : Hasher("CRC32", 32) {}

void CRC32Hasher::process(const void* data, u32 length)
{
    const u8* p = static_cast<const u8*>(data);
    u32 crc = m_crc;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr u32 kBlockBytes = kLanes * kLaneBytes;
        while (length >= kBlockBytes) {
            u32 lane[kLanes] = {crc};
            for (u32 offset = 0; offset < kLaneBytes; offset += 8) {
                for (int i = 0; i < kLanes; ++i)
                    lane[i] = wordStep(lane[i], load64(p + i * kLaneBytes + offset));
            }
            crc = lane[0];
            for (int i = 1; i < kLanes; ++i)
                crc = shiftOverLane(crc) ^ lane[i];
            p += kBlockBytes;
            length -= kBlockBytes;
        }
        while (length >= 8) {
            crc = wordStep(crc, load64(p));
            p += 8;
            length -= 8;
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
