#include "runtime/CRC32Hasher.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace CRC32HasherTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

u32 digestValue(Crypto::Hasher& h)
{
    const u8* d = h.digest();
    return u32(d[0]) | u32(d[1]) << 8 | u32(d[2]) << 16 | u32(d[3]) << 24;
}

u32 zlibCrc(const u8* data, size_t length)
{
    return static_cast<u32>(crc32(crc32(0, nullptr, 0), data, static_cast<uInt>(length)));
}

TEST(CRC32Hasher, CheckValueDigestAndText)
{
    Crypto::CRC32Hasher h;
    EXPECT_EQ(h.name(), "CRC32");
    EXPECT_EQ(h.digestSize(), 4u);

    h.update("123456789", 9);
    const u8* d = h.digest();
    EXPECT_EQ(std::vector<u8>(d, d + 4), (std::vector<u8>{0x26, 0x39, 0xF4, 0xCB}));
    EXPECT_EQ(h.hexDigest(), "2639F4CB");
    EXPECT_EQ(digestValue(h), 0xCBF43926u);
}

TEST(CRC32Hasher, NothingFedGivesZero)
{
    Crypto::CRC32Hasher h;
    EXPECT_EQ(h.hexDigest(), "00000000");
    h.update("", 0);
    EXPECT_EQ(digestValue(h), 0u);
}

TEST(CRC32Hasher, FeedingInPiecesAndAskingEarlyChangesNothing)
{
    Crypto::CRC32Hasher h;
    h.update("1234", 4);
    EXPECT_EQ(digestValue(h), zlibCrc(reinterpret_cast<const u8*>("1234"), 4));
    h.update("56789", 5);
    EXPECT_EQ(h.hexDigest(), "2639F4CB");
    EXPECT_EQ(h.total(), 9u);
}

TEST(CRC32Hasher, ResetStartsANewMessageButKeepsCounting)
{
    Crypto::CRC32Hasher h;
    h.update("something else entirely", 23);
    EXPECT_NE(h.hexDigest(), "2639F4CB");
    h.reset();
    h.update("123456789", 9);
    EXPECT_EQ(h.hexDigest(), "2639F4CB");
    EXPECT_EQ(h.total(), 32u);
    h.reset();
    EXPECT_EQ(h.hexDigest(), "00000000");
}

// Both ways of computing must agree with zlib. The fast path is the one every caller gets on a
// processor with a carry-less multiply; the table path is what the others get.
class CRC32HasherMethods : public ::testing::TestWithParam<Crypto::CRC32Hasher::Method> {};

// Random data of many lengths (short tails, around the hasher's internal block sizes, large)
// at every alignment, fed whole and in random pieces, against zlib.
TEST_P(CRC32HasherMethods, MatchesZlibOnRandomBuffers)
{
    std::mt19937 rng(20261213);
    std::vector<u8> data((1 << 20) + 64);
    for (auto& b : data)
        b = static_cast<u8>(rng());

    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 80; ++n)
        lengths.push_back(n);
    for (size_t block : {64u, 128u, 512u, 2048u, 4096u, 16384u}) {
        for (size_t delta : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 511u, 513u}) {
            if (delta < block)
                lengths.push_back(block - delta);
            lengths.push_back(block + delta);
        }
        lengths.push_back(block);
    }
    lengths.push_back(100000);
    lengths.push_back(1 << 20);

    for (size_t length : lengths) {
        for (size_t offset = 0; offset < 8; ++offset) {
            const u8* p = data.data() + offset;
            const u32 expected = zlibCrc(p, length);

            Crypto::CRC32Hasher whole(GetParam());
            whole.update(p, static_cast<u32>(length));
            ASSERT_EQ(digestValue(whole), expected) << "length " << length << " offset " << offset;

            Crypto::CRC32Hasher pieces(GetParam());
            size_t done = 0;
            while (done < length) {
                const size_t piece = std::min<size_t>(length - done, rng() % 3000);
                pieces.update(p + done, static_cast<u32>(piece));
                done += piece;
            }
            ASSERT_EQ(digestValue(pieces), expected) << "pieces, length " << length << " offset " << offset;
        }
    }
}

// Every byte value in every position of a long input, which random data may not reach; an
// all-ones register start meets all-ones data.
TEST_P(CRC32HasherMethods, MatchesZlibOnPatterns)
{
    std::vector<u8> ramp(4096 + 37);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<u8>(i * 7 + i / 256);
    const std::pair<const char*, std::vector<u8>> cases[] = {
        {"ramp", ramp}, {"ones", std::vector<u8>(4099, 0xFF)}, {"zeros", std::vector<u8>(4099, 0x00)}};
    for (const auto& [name, data] : cases) {
        Crypto::CRC32Hasher h(GetParam());
        h.update(data.data(), static_cast<u32>(data.size()));
        EXPECT_EQ(digestValue(h), zlibCrc(data.data(), data.size())) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(, CRC32HasherMethods,
                         ::testing::Values(Crypto::CRC32Hasher::Method::Fastest, Crypto::CRC32Hasher::Method::Table),
                         [](const auto& info) {
                             return info.param == Crypto::CRC32Hasher::Method::Table ? "Table" : "Fastest";
                         });

// The processor check agrees with the compiler's own view of the processor, and the table method
// never folds.
TEST(CRC32Hasher, FastPathFollowsTheProcessor)
{
#if defined(__x86_64__)
    EXPECT_EQ(Crypto::CRC32Hasher().usesCarrylessMultiply(), __builtin_cpu_supports("pclmul") != 0);
#else
    EXPECT_FALSE(Crypto::CRC32Hasher().usesCarrylessMultiply());
#endif
    EXPECT_FALSE(Crypto::CRC32Hasher(Crypto::CRC32Hasher::Method::Table).usesCarrylessMultiply());
}

}  // namespace

}  // namespace CRC32HasherTestUnit
