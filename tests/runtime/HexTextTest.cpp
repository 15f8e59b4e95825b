/*
 * Tests the hex and byte-text helpers. toHex and escapeBytes turn raw bytes into text, parseHex
 * reads a whole hex string into a u64, and parseHexByte reads one two-digit pair at a given
 * position.
 */
#include "runtime/HexText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace HexTextTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

struct BytesCase {
    std::vector<u8> bytes;
    std::string expected;
};

TEST(HexText, ToHexWritesTwoUpperCaseDigitsPerByte)
{
    const BytesCase cases[] = {
        {{}, ""},
        {{0x00, 0xAB}, "00AB"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xCD, 0xEF, 0xFF}, "0123456789CDEFFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::toHex(c.bytes.data(), static_cast<u32>(c.bytes.size())), c.expected);
}

TEST(HexText, EscapeBytesKeepsPrintableBytesAndEscapesTheRest)
{
    // Bytes 0x20 to 0x7F are kept as they are, 0x7F included, and a backslash passes through
    // unchanged. Every other byte becomes a backslash, an x and two lower-case digits, so a tab
    // gives \x09.
    const BytesCase cases[] = {
        {{}, ""},
        {{'\t'}, "\\x09"},
        {{'A', ' ', 'z', '~'}, "A z~"},
        {{0x00, 0x1F, 0x20}, "\\x00\\x1f "},
        {{0x7F}, "\x7f"},
        {{0x80, 0xAB, 0xFF}, "\\x80\\xab\\xff"},
        {{'\\', 'x'}, "\\x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::escapeBytes(c.bytes.data(), static_cast<u32>(c.bytes.size())), c.expected);
}

struct ParseHexCase {
    std::string text;
    u64 expected;
};

TEST(HexText, ParseHex)
{
    const u64 invalid = ~0ULL;
    // Empty text gives 0. Each digit shifts the value four bits left, so after 16 digits the
    // oldest fall off: "1" followed by 21 zeros gives 0. The text's size counts, so a NUL inside
    // it is an invalid character, and invalid text gives all ones.
    const ParseHexCase cases[] = {
        {"", 0},
        {"0", 0},
        {"ff", 0xFF},
        {"DeadBeef", 0xDEADBEEF},
        {"0123456789abcdef", 0x0123456789ABCDEFULL},
        {"FFFFFFFFFFFFFFFF", ~0ULL},
        // More than 16 digits keep the low 64 bits.
        {"123456789abcdef01", 0x23456789ABCDEF01ULL},
        {"1000000000000000000000", 0},
        // Any other character anywhere makes the whole text invalid.
        {"1g", invalid},
        {"g1", invalid},
        {" 1", invalid},
        {"1 ", invalid},
        {"-1", invalid},
        {"0x10", invalid},
        {std::string("1\0", 2), invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::parseHex(c.text), c.expected) << '"' << c.text << '"';
}

struct ParseByteCase {
    std::string text;
    u32 position;
    bool ok;
    u8 expected;
};

TEST(HexText, ParseHexByte)
{
    const ParseByteCase cases[] = {
        {"ab", 0, true, 0xAB},
        {"xF0", 1, true, 0xF0},
        {"0a9", 1, true, 0xA9},
        {"Zz", 0, false, 0x55},
        {"a-", 0, false, 0x55},
        // Pairs that run past the end of the text.
        {"abc", 2, false, 0x55},
        {"abc", 3, false, 0x55},
        {"", 0, false, 0x55},
        {"ab", 0xFFFFFFFFu, false, 0x55},
    };
    for (const auto& c : cases) {
        // 0x55 marks an untouched byte, which every failing case must leave as it was. A good case
        // such as "xF0" at position 1 reads F and 0 to give 0xF0. A position at the top of the u32
        // range must still fail.
        u8 byte = 0x55;
        EXPECT_EQ(Utils::parseHexByte(c.text, c.position, byte), c.ok) << c.text << " @" << c.position;
        EXPECT_EQ(byte, c.expected) << c.text << " @" << c.position;
    }
}

}  // namespace

}  // namespace HexTextTestUnit
