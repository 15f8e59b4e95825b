/*
 * Tests the sixteen-byte GUID value: its null state, its text form, parsing of plain and braced
 * text, and generation. In the counting GUID, byte i holds i, so each case shows where every byte
 * lands in the text. The parse tests start from that non-null value, so a failed parse is seen to
 * reset it to null.
 */
#include "runtime/Guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace GuidTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// Bytes 00 01 02 ... 0f: shows which byte lands where in the text form.
Utils::Guid countingGuid()
{
    Utils::Guid g;
    for (u8 i = 0; i < 16; ++i)
        g.bytes[i] = i;
    return g;
}

// Bytes 3, 2, 1, 0 form the first group, 5 and 4 the second, and 7 and 6 the third. Bytes 8 to 15
// follow in order.
const char kCountingText[] = "03020100-0504-0706-0809-0a0b0c0d0e0f";

TEST(Guid, NullAndTextLayout)
{
    const Utils::Guid null;
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.toString(), "00000000-0000-0000-0000-000000000000");

    const Utils::Guid g = countingGuid();
    EXPECT_FALSE(g.isNull());
    EXPECT_EQ(g.toString(), kCountingText);
    EXPECT_NE(g, null);

    // Only the last byte is set, so isNull must look at all sixteen bytes.
    Utils::Guid lastByte;
    lastByte.bytes[15] = 1;
    EXPECT_FALSE(lastByte.isNull());
}

struct ParseCase {
    const char* label;
    std::string text;
    bool ok;
};

class GuidParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GuidParse, ParsesOrBecomesNull)
{
    Utils::Guid g = countingGuid();
    EXPECT_EQ(g.parse(GetParam().text), GetParam().ok);
    if (GetParam().ok)
        EXPECT_EQ(g, countingGuid());
    else
        EXPECT_TRUE(g.isNull());
}

// A text must have exactly 36 characters, with a hex digit, in either case, at every place but the
// four separator places. Those places may hold any character. In shiftedSeparator, index 7 holds
// '-' where a digit belongs, so it fails.
INSTANTIATE_TEST_SUITE_P(Texts, GuidParse,
    ::testing::Values(
        ParseCase{"lowerCase", kCountingText, true},
        ParseCase{"upperCase", "03020100-0504-0706-0809-0A0B0C0D0E0F", true},
        ParseCase{"mixedCase", "03020100-0504-0706-0809-0a0B0c0D0e0F", true},
        // The separator positions are not checked.
        ParseCase{"oddSeparators", "03020100x0504{0706 0809}0a0b0c0d0e0f", true},
        ParseCase{"tooShort", "03020100-0504-0706-0809-0a0b0c0d0e0", false},
        ParseCase{"tooLong", "03020100-0504-0706-0809-0a0b0c0d0e0f0", false},
        ParseCase{"braced", "{03020100-0504-0706-0809-0a0b0c0d0e}", false},
        ParseCase{"empty", "", false},
        ParseCase{"notHexInFirstGroup", "0302010g-0504-0706-0809-0a0b0c0d0e0f", false},
        ParseCase{"notHexInLastGroup", "03020100-0504-0706-0809-0a0b0c0d0e0z", false},
        ParseCase{"shiftedSeparator", "0302010-00504-0706-0809-0a0b0c0d0e0f", false}),
    [](const auto& info) { return std::string(info.param.label); });

struct BracedCase {
    const char* label;
    std::string text;
    bool ok;
};

class GuidBraced : public ::testing::TestWithParam<BracedCase> {};

TEST_P(GuidBraced, FindsTheGuidInsideTheFirstBrace)
{
    // The text between the first "{" and the first "}" after it must be 36 parsable characters, or
    // the result is null. In closeInside that "}" comes after 24 characters, so it fails even
    // though a later one would enclose 36.
    const Utils::Guid g = Utils::Guid::fromBracedString(GetParam().text);
    if (GetParam().ok)
        EXPECT_EQ(g, countingGuid());
    else
        EXPECT_TRUE(g.isNull());
}

INSTANTIATE_TEST_SUITE_P(Texts, GuidBraced,
    ::testing::Values(
        BracedCase{"plain", "{03020100-0504-0706-0809-0a0b0c0d0e0f}", true},
        BracedCase{"surrounded", "Volume{03020100-0504-0706-0809-0A0B0C0D0E0F}\\tail}", true},
        BracedCase{"noBraces", kCountingText, false},
        BracedCase{"noClose", "{03020100-0504-0706-0809-0a0b0c0d0e0f", false},
        BracedCase{"closeInside", "{03020100-0504-0706-0809}0a0b0c0d0e0f}", false},
        BracedCase{"thirtyFiveInside", "{03020100-0504-0706-0809-0a0b0c0d0e0}", false},
        BracedCase{"thirtySevenInside", "{03020100-0504-0706-0809-0a0b0c0d0e0f0}", false},
        BracedCase{"notHexInside", "{03020100-0504-0706-0809-0a0b0c0d0e0g}", false},
        // Only the first "{" counts, even when a good GUID follows later.
        BracedCase{"firstBraceBad", "{x}{03020100-0504-0706-0809-0a0b0c0d0e0f}", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Guid, GenerateGivesDistinctVersion4Guids)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const Utils::Guid g = Utils::Guid::generate();
        ASSERT_FALSE(g.isNull());
        const std::string text = g.toString();
        // Index 14 starts the third group and index 19 the fourth. A version 4 GUID has 4 at the
        // first place and one of 8, 9, a or b at the second.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        // insert returns false in second on a repeat, so any duplicate among the 64 draws fails
        // here.
        EXPECT_TRUE(seen.insert(text).second) << text;

        // Parsing the text back must rebuild the same bytes.
        Utils::Guid back;
        EXPECT_TRUE(back.parse(text));
        EXPECT_EQ(back, g);
    }
}

}  // namespace

}  // namespace GuidTestUnit
