/*
 * Builds 512-byte sectors by hand in two vendor layouts and checks how SMARTVendorLayouts::decode
 * turns them into named values. The tests cover which signature picks a layout, the controller
 * name it returns, the order of the entries, the length of the firmware field, and the remaining
 * life. That life is worked out from the erase count and a flash type, which comes from the model
 * string or, for compact flash, from the sector. The layout builders give each field a distinct
 * value, so a value read from the wrong offset shows up.
 */
#include "drives/SMARTVendorLayouts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>

namespace SMARTVendorLayoutsTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using Sector = std::array<u8, 512>;

// Copies the text without its terminating NUL, so the bytes after it keep what was there; the
// firmware test relies on that.
void put(Sector& s, size_t offset, const char* text) { std::memcpy(s.data() + offset, text, std::strlen(text)); }

// Writes the low length bytes of value, most significant first: 0x0102 with length 2 puts 0x01 at
// offset and 0x02 after it; higher bytes are dropped.
void putBigEndian(Sector& s, size_t offset, u32 value, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        s[offset + length - 1 - i] = static_cast<u8>(value >> (8 * i));
}

// The map sorts by name, so order checks use names instead.
std::map<std::string, std::string> asMap(const SMARTVendorInfo& info)
{
    return std::map<std::string, std::string>(info.begin(), info.end());
}

std::vector<std::string> names(const SMARTVendorInfo& info)
{
    std::vector<std::string> out;
    for (const auto& [name, value] : info)
        out.push_back(name);
    return out;
}

// A layout A sector with every field set to a distinct value.
Sector layoutA(u32 averageEraseCount)
{
    Sector s{};
    // "SMI2242" at offset 400 is layout A's signature; decode returns its last four characters as
    // the controller.
    put(s, 400, "SMI2242");
    put(s, 386, "S9FM02.5");
    // Big-endian 0x0102 reads back as InitialInvalidBlocks 258.
    putBigEndian(s, 396, 0x0102, 2);
    putBigEndian(s, 398, 0x0003, 2);
    s[417] = 1;
    // Stored low byte first: 0x34, 0x12 read back as SpareBlocks 0x1234, that is 4660.
    s[418] = 0x34;
    s[419] = 0x12;
    putBigEndian(s, 421, averageEraseCount, 3);
    // Also low byte first: NumberOfChildPair reads 0x0102, 258.
    s[424] = 0x02;
    s[425] = 0x01;
    putBigEndian(s, 426, 0x010000, 3);
    putBigEndian(s, 429, 7, 3);
    return s;
}

Sector layoutB(i32 eraseCount)
{
    Sector s{};
    // "SMI" at offset 403 is all layout B needs; the controller reported is 2240.
    put(s, 403, "SMI");
    put(s, 386, "FW2240");
    // PowerCycleCount, low byte first: 0x2710, 10000.
    s[115] = 0x10;
    s[116] = 0x27;
    putBigEndian(s, 396, 12, 2);
    putBigEndian(s, 398, 3, 2);
    s[400] = 44;
    s[406] = 2;
    // A negative count goes in as its two's complement, so -1 is four 0xFF bytes and reads back as
    // -1.
    putBigEndian(s, 407, static_cast<u32>(eraseCount), 4);
    return s;
}

TEST(SMARTVendorLayouts, LayoutAFieldsInOrder)
{
    Sector s = layoutA(500);
    // The stale entry must be gone afterwards: decode replaces the whole info.
    SMARTVendorInfo info{{"stale", "entry"}};
    EXPECT_EQ(SMARTVendorLayouts::decode(s.data(), "QVR SSD SI 32GB", info), "2242");
    EXPECT_EQ(names(info), (std::vector<std::string>{"Controller", "FlashType", "FirmwareVersion",
                                                     "InitialInvalidBlocks", "RunTimeBadBlocks",
                                                     "ProgramWriteStrongPageOnly", "SpareBlocks", "AverageEraseCount",
                                                     "NumberOfChildPair", "MaximumEraseCount", "MinimumEraseCount",
                                                     "RemainingLife"}));
    auto v = asMap(info);
    EXPECT_EQ(v["Controller"], "2242");
    EXPECT_EQ(v["FlashType"], "SLC");
    EXPECT_EQ(v["FirmwareVersion"], "S9FM02.5");
    EXPECT_EQ(v["InitialInvalidBlocks"], "258");
    EXPECT_EQ(v["RunTimeBadBlocks"], "3");
    EXPECT_EQ(v["ProgramWriteStrongPageOnly"], "1");
    EXPECT_EQ(v["SpareBlocks"], "4660");
    EXPECT_EQ(v["AverageEraseCount"], "500");
    EXPECT_EQ(v["NumberOfChildPair"], "258");
    EXPECT_EQ(v["MaximumEraseCount"], "65536");
    EXPECT_EQ(v["MinimumEraseCount"], "7");
    EXPECT_EQ(v["RemainingLife"], "99.5");
}

TEST(SMARTVendorLayouts, FirmwareTextStopsAtTheFieldEnd)
{
    Sector s = layoutA(0);
    // Bytes 386 to 395 hold no NUL and byte 396 is set to 'Z', so a reader that ran on to the next
    // NUL would show a trailing Z.
    put(s, 386, "ABCDEFGHIJ");  // fills the ten bytes without a NUL; byte 396 follows
    s[396] = 'Z';
    SMARTVendorInfo info;
    SMARTVendorLayouts::decode(s.data(), "", info);
    EXPECT_EQ(asMap(info)["FirmwareVersion"], "ABCDEFGHIJ");
    Sector b = layoutB(0);
    put(b, 386, "0123456789");
    SMARTVendorLayouts::decode(b.data(), "", info);
    EXPECT_EQ(asMap(info)["FirmwareVersion"], "0123456789");
}

struct LifeCase {
    const char* label;
    bool layoutIsA;
    i32 eraseCount;
    const char* model;
    const char* flashType;      // "" when no entry
    const char* remainingLife;  // "" when no entry
};

class RemainingLifeTest : public ::testing::TestWithParam<LifeCase> {};

TEST_P(RemainingLifeTest, FromEraseCountAndFlashType)
{
    const LifeCase& c = GetParam();
    Sector s = c.layoutIsA ? layoutA(static_cast<u32>(c.eraseCount)) : layoutB(c.eraseCount);
    SMARTVendorInfo info;
    SMARTVendorLayouts::decode(s.data(), c.model, info);
    auto v = asMap(info);
    EXPECT_EQ(v.count("FlashType") ? v["FlashType"] : "", c.flashType);
    EXPECT_EQ(v.count("RemainingLife") ? v["RemainingLife"] : "", c.remainingLife);
}

// The cases fit a linear scale: SLC loses 0.001 points per erase (500 gives 99.5, 1000 gives
// 99.0), MLC 0.02 (500 gives 90.0, 625 gives 87.5) and stays at 0.0 from 5000 on. A flash type
// needs a model that starts with "QVR" and holds "SSD"; "SI" gives SLC and wins over "MI". Without
// a flash type only a zero count yields a life, 100.0; a negative count yields none.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemainingLifeTest,
    ::testing::Values(LifeCase{"ASlc", true, 500, "QVR SSD SI 8GB", "SLC", "99.5"},
                      LifeCase{"AMlc", true, 500, "QVR SSD MI 8GB", "MLC", "90.0"},
                      LifeCase{"AMlcPartial", true, 625, "QVR SSD MI", "MLC", "87.5"},
                      LifeCase{"AUnknownFlash", true, 500, "QVR SSD 8GB", "", ""},
                      LifeCase{"AUnknownFlashZeroCount", true, 0, "QVR SSD 8GB", "", "100.0"},
                      LifeCase{"ANotQvr", true, 500, "XQVR SSD SI", "", ""},
                      LifeCase{"ANoSsdWord", true, 500, "QVR DISK SI", "", ""},
                      LifeCase{"ASlcBeforeMlc", true, 1000, "QVR SSD MI SI", "SLC", "99.0"},
                      LifeCase{"BZero", false, 0, "QVR SSD MI", "MLC", "100.0"},
                      LifeCase{"BAboveRated", false, 6000, "QVR SSD MI", "MLC", "0.0"},
                      LifeCase{"BAtRated", false, 5000, "QVR SSD MI", "MLC", "0.0"},
                      LifeCase{"BNegative", false, -5, "QVR SSD MI", "MLC", ""},
                      LifeCase{"BUnknown", false, 10, "Other SSD", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SMARTVendorLayouts, LayoutBFieldsInOrder)
{
    Sector s = layoutB(2500);
    SMARTVendorInfo info;
    EXPECT_EQ(SMARTVendorLayouts::decode(s.data(), "QVR SSD MI 4GB", info), "2240");
    EXPECT_EQ(names(info), (std::vector<std::string>{"Controller", "FlashType", "FirmwareVersion", "PowerCycleCount",
                                                     "InitialInvalidBlocks", "RunTimeBadBlocks", "SpareBlockCount",
                                                     "NumberOfMaxPair", "EraseCount", "RemainingLife"}));
    auto v = asMap(info);
    EXPECT_EQ(v["FirmwareVersion"], "FW2240");
    EXPECT_EQ(v["PowerCycleCount"], "10000");
    EXPECT_EQ(v["InitialInvalidBlocks"], "12");
    EXPECT_EQ(v["RunTimeBadBlocks"], "3");
    EXPECT_EQ(v["SpareBlockCount"], "44");
    EXPECT_EQ(v["NumberOfMaxPair"], "2");
    // 2500 erases at 0.02 points each leave 50.0.
    EXPECT_EQ(v["EraseCount"], "2500");
    EXPECT_EQ(v["RemainingLife"], "50.0");
}

TEST(SMARTVendorLayouts, CompactFlashTakesFlashTypeFromTheSector)
{
    Sector s = layoutB(-1);
    // For a compact-flash model this byte sets the flash type instead of the model string: 0x08
    // gives MLC here although the model says SI, and 0xF7 gives SLC below.
    s[413] = 0x08;
    SMARTVendorInfo info;
    // A compact-flash model reports controller 2232 rather than layout B's 2240.
    EXPECT_EQ(SMARTVendorLayouts::decode(s.data(), "QVR SSD SI COMPACT FLASH", info), "2232");
    auto v = asMap(info);
    EXPECT_EQ(v["Controller"], "2232");
    EXPECT_EQ(v["FlashType"], "MLC");
    // The -1 count is kept as it is and yields no RemainingLife.
    EXPECT_EQ(v["EraseCount"], "-1");
    EXPECT_EQ(v.count("RemainingLife"), 0u);
    s[413] = 0xF7;
    SMARTVendorLayouts::decode(s.data(), "COMPACT FLASH", info);
    EXPECT_EQ(asMap(info)["FlashType"], "SLC");
}

TEST(SMARTVendorLayouts, SignaturesAndTheirPrecedence)
{
    SMARTVendorInfo info{{"stale", "entry"}};
    Sector none{};
    EXPECT_EQ(SMARTVendorLayouts::decode(none.data(), "QVR SSD SI", info), "");
    // With no signature, decode returns "" and still clears the stale entry.
    EXPECT_TRUE(info.empty());

    Sector almost{};
    put(almost, 400, "SMI2243");  // not layout A; bytes 403..405 read "224", not layout B
    EXPECT_EQ(SMARTVendorLayouts::decode(almost.data(), "", info), "");
    put(almost, 400, "XXXSMI");  // layout B's signature alone
    // "SMI" now lands at offset 403, so the same sector matches layout B.
    EXPECT_EQ(SMARTVendorLayouts::decode(almost.data(), "", info), "2240");
}

}  // namespace

}  // namespace SMARTVendorLayoutsTestUnit
