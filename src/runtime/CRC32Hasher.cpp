#include "runtime/CRC32Hasher.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define VELDRIN_CRC32_CARRYLESS 1
#endif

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

// x^n mod P, the polynomial held bit i <-> x^i.
constexpr u32 powerModP(u32 n)
{
    u32 v = 1;
    for (u32 i = 0; i < n; ++i)
        v = (v << 1) ^ ((v & 0x80000000u) ? kPolynomial : 0);
    return v;
}

// x^n mod P as a multiplier for reflected carry-less products: reflected, and shifted up by one
// so that the 127-bit product of two reflected values comes out aligned to the 128-bit block.
constexpr u64 foldConstant(u32 n)
{
    return static_cast<u64>(reflect(powerModP(n), 32)) << 1;
}

// Carrying a 16-byte block d bits further on: its first half (the higher powers, x^64 and up)
// must be multiplied by x^(d + 64), its second half by x^d. Each is multiplied by x^(d + 32)
// resp. x^(d - 32) mod P instead, whose products of at most 95 bits stand in the block's upper
// bits, i.e. already carry the missing factor x^32.
constexpr u64 kFoldBy4First = foldConstant(4 * 128 + 32);
constexpr u64 kFoldBy4Second = foldConstant(4 * 128 - 32);
constexpr u64 kFoldBy1First = foldConstant(128 + 32);
constexpr u64 kFoldBy1Second = foldConstant(128 - 32);
static_assert(kFoldBy4First == 0x154442BD4ull && kFoldBy4Second == 0x1C6E41596ull);
static_assert(kFoldBy1First == 0x1751997D0ull && kFoldBy1Second == 0x0CCAA009Eull);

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

// The table method: slicing by 8 over lanes, then byte by byte.
u32 tableUpdate(u32 crc, const u8* p, size_t length)
{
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
    return crc;
}

#ifdef VELDRIN_CRC32_CARRYLESS

// Shorter inputs are cheaper through the tables than setting up the fold.
constexpr size_t kCarrylessMinimum = 64;

// PCLMULQDQ, asked of the processor itself (CPUID leaf 1, ECX bit 1).
bool processorHasCarrylessMultiply()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & bit_PCLMUL) != 0;
}

// Moves `block` forward by the distance the two constants stand for.
__attribute__((target("pclmul"))) inline __m128i fold(__m128i block, __m128i constants)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(block, constants, 0x00), _mm_clmulepi64_si128(block, constants, 0x11));
}

// Reflected CRC folding: the register is XORed into the first 4 bytes (the CRC of a message from
// register s equals the CRC from 0 of the message with s XORed into its start), then four
// running 16-byte blocks are carried forward 64 bytes at a time and XORed into the data they
// land on, modulo P. What remains is congruent to the whole message, so its 16 bytes run
// through the tables from 0 give the register, and the tail follows them. length >= 64.
__attribute__((target("pclmul"))) u32 carrylessUpdate(u32 crc, const u8* p, size_t length)
{
    auto load = [](const u8* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    const __m128i by4 = _mm_set_epi64x(static_cast<long long>(kFoldBy4Second), static_cast<long long>(kFoldBy4First));
    const __m128i by1 = _mm_set_epi64x(static_cast<long long>(kFoldBy1Second), static_cast<long long>(kFoldBy1First));

    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    length -= 64;
    while (length >= 64) {
        x0 = _mm_xor_si128(fold(x0, by4), load(p));
        x1 = _mm_xor_si128(fold(x1, by4), load(p + 16));
        x2 = _mm_xor_si128(fold(x2, by4), load(p + 32));
        x3 = _mm_xor_si128(fold(x3, by4), load(p + 48));
        p += 64;
        length -= 64;
    }
    __m128i x = _mm_xor_si128(fold(x0, by1), x1);
    x = _mm_xor_si128(fold(x, by1), x2);
    x = _mm_xor_si128(fold(x, by1), x3);
    while (length >= 16) {
        x = _mm_xor_si128(fold(x, by1), load(p));
        p += 16;
        length -= 16;
    }
    alignas(16) u8 rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    return tableUpdate(tableUpdate(0, rest, sizeof rest), p, length);
}

#endif

}  // namespace

CRC32Hasher::CRC32Hasher(Method method) : Hasher("CRC32", 32)
{
#ifdef VELDRIN_CRC32_CARRYLESS
    // Asked once; the answer does not change while the program runs.
    static const bool available = processorHasCarrylessMultiply();
    m_carryless = method == Method::Fastest && available;
#else
    (void)method;
#endif
}

void CRC32Hasher::process(const void* data, u32 length)
{
    const u8* p = static_cast<const u8*>(data);
#ifdef VELDRIN_CRC32_CARRYLESS
    if (m_carryless && length >= kCarrylessMinimum) {
        m_crc = carrylessUpdate(m_crc, p, length);
        return;
    }
#endif
    m_crc = tableUpdate(m_crc, p, length);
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
