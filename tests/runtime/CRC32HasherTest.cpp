#include "runtime/CRC32Hasher.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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

// Random data of many lengths (short tails, around the hasher's internal block sizes, large)
// at every alignment, fed whole and in random pieces, against zlib.
TEST(CRC32Hasher, MatchesZlibOnRandomBuffers)
{
    std::mt19937 rng(20261213);
    std::vector<u8> data((1 << 20) + 64);
    for (auto& b : data)
        b = static_cast<u8>(rng());

    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 80; ++n)
        lengths.push_back(n);
    for (size_t block : {512u, 2048u, 4096u, 16384u}) {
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

            Crypto::CRC32Hasher whole;
            whole.update(p, static_cast<u32>(length));
            ASSERT_EQ(digestValue(whole), expected) << "length " << length << " offset " << offset;

            Crypto::CRC32Hasher pieces;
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

}  // namespace
