/*
 * Tests the text helpers on byte strings and UTF-16 strings: trimming and splitting on sets of
 * characters, ASCII-only case changes and tests, C-library case changes, rounding down to a
 * multiple, and conversion between UTF-16 and the narrow code page. The trim and split tables feed
 * each case to both the narrow and the wide version. The code-page test runs a Python script
 * through PythonOracle, passing each input as hex. It compares the hex of each result with the
 * line Python prints, which is empty for text the codec rejects.
 */
#include "runtime/StringUtils.h"

#include "PythonOracle.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace StringUtilsTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Utils;
using PythonOracle::hex;

TEST(StringUtils, Trim)
{
    struct Case {
        std::string text;
        std::string characters;
        std::string expected;
    };
    const Case cases[] = {
        {"\t x \t", " \t", "x"},
        {"   ", " \t", ""},
        {"", " \t", ""},
        {"x", " \t", "x"},
        {" a b ", " \t", "a b"},       // inner blanks stay
        {"\nx\n", " \t", "\nx\n"},     // only the given characters go
        {"--x-+", "-+", "x"},
        {"abc", "", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.text + "] by [" + c.characters + "]");
        EXPECT_EQ(trim(c.text, c.characters), c.expected);
        // Widening char by char turns each byte into one UTF-16 unit, which gives the same text
        // because the cases are ASCII.
        const std::u16string wide(c.text.begin(), c.text.end());
        const std::u16string chars(c.characters.begin(), c.characters.end());
        const std::u16string expected(c.expected.begin(), c.expected.end());
        EXPECT_TRUE(trimWide(wide, chars) == expected);
    }
    // Without a character argument, trim still removes the blank and the tab.
    EXPECT_EQ(trim("\t x \t"), "x");
    // The default wide trim keeps the non-ASCII U+00E9 and removes only the blanks and tabs around
    // it.
    EXPECT_TRUE(trimWide(u" \t\u00e9\t ") == u"\u00e9");
}

TEST(StringUtils, Split)
{
    struct Case {
        std::string text;
        std::string separators;
        std::string trimCharacters;
        std::vector<std::string> pieces;
    };
    // The whole text is trimmed first, and an empty result gives no pieces at all. Otherwise each
    // separator ends one piece and starts another, so "," gives two empty pieces and the trailing
    // "##" adds two.
    const Case cases[] = {
        {" a, b ,,c ", ",", " ", {"a", "b", "", "c"}},
        {"   ", ",", " ", {}},
        {"", ",", "", {}},
        {"a", ",", "", {"a"}},
        {",", ",", "", {"", ""}},
        {"a#b##", "#", "", {"a", "b", "", ""}},
        {" , ", ",", " ", {"", ""}},          // separators survive the whole-text trim
        {"a;b,c", ",;", "", {"a", "b", "c"}},  // any of the separators cuts
        {"user, system ,en,any", ",", " ", {"user", "system", "en", "any"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        // out starts with "kept" to prove that split appends to the vector instead of clearing it.
        std::vector<std::string> out = {"kept"};
        split(c.text, c.separators, c.trimCharacters, out);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected);

        std::vector<std::u16string> wideOut;
        splitWide(std::u16string(c.text.begin(), c.text.end()),
                  std::u16string(c.separators.begin(), c.separators.end()),
                  std::u16string(c.trimCharacters.begin(), c.trimCharacters.end()), wideOut);
        // wideOut starts empty, so its size must match the piece count directly.
        ASSERT_EQ(wideOut.size(), c.pieces.size());
        for (std::size_t i = 0; i < wideOut.size(); ++i)
            EXPECT_TRUE(wideOut[i] == std::u16string(c.pieces[i].begin(), c.pieces[i].end()));
    }
}

TEST(StringUtils, ASCIICase)
{
    // U+0073 U+00DF: only the ASCII letter changes, the two bytes of U+00DF stay.
    EXPECT_EQ(toUpperASCII("s\xc3\x9f"), "S\xc3\x9f");
    // '@', '[', '`' and '{' sit just beside the letter ranges and stay unchanged, which pins the
    // bounds to A..Z and a..z.
    EXPECT_EQ(toLowerASCII("AZ@[`{az\xc3\x84"), "az@[`{az\xc3\x84");
    EXPECT_EQ(toUpperASCII("AZ@[`{az\xc3\xa4"), "AZ@[`{AZ\xc3\xa4");

    struct Case {
        std::string text;
        bool lower;
        bool upper;
    };
    // Digits, punctuation, the empty text and 0x7F pass both tests, and any letter of the other
    // case fails one. A tab, or any byte of 0x80 and above, fails both.
    const Case cases[] = {
        {"", true, true},
        {"ABC", false, true},
        {"ABC\t", false, false},  // a control character makes both false
        {"abc", true, false},
        {"a1 -~", true, false},
        {"123", true, true},
        {"\x7f", true, true},
        {"\xc3\xa4", false, false},  // bytes of 0x80 and above make both false
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.text));
        EXPECT_EQ(isLowerASCII(c.text), c.lower);
        EXPECT_EQ(isUpperASCII(c.text), c.upper);
    }
}

TEST(StringUtils, ByteCaseUsesTheCLibrary)
{
    std::string all;
    // Every byte from 1 to 255 is compared with std::tolower and std::toupper, so the helpers must
    // match the C library byte for byte.
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string lower = toLowerBytes(all);
    const std::string upper = toUpperBytes(all);
    ASSERT_EQ(lower.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(all[i]);
        EXPECT_EQ(static_cast<unsigned char>(lower[i]), static_cast<unsigned char>(std::tolower(b)));
        EXPECT_EQ(static_cast<unsigned char>(upper[i]), static_cast<unsigned char>(std::toupper(b)));
    }
    EXPECT_EQ(toLowerBytes("De/AT"), "de/at");
}

TEST(StringUtils, RoundDown)
{
    EXPECT_EQ(roundDown(1000, 512), 512u);
    EXPECT_EQ(roundDown(1024, 512), 1024u);
    EXPECT_EQ(roundDown(511, 512), 0u);
    // Rounding down clears the low bits; with 2^20, the lowest 20 bits of the all-ones value are
    // cleared.
    EXPECT_EQ(roundDown(~0ULL, 1ULL << 20), ~0ULL & ~((1ULL << 20) - 1));
    EXPECT_EQ(roundDown(7, 1), 7u);
}

// The code page is Windows-1252: every byte, and a few texts, convert as Python's cp1252 codec
// converts them, and anything it refuses gives the empty text.
TEST(StringUtils, CodePageAgreesWithPython)
{
    std::vector<std::string> narrow;
    for (int b = 0; b < 256; ++b)
        narrow.push_back(std::string(1, static_cast<char>(b)));
    // Mixed texts check whole strings and not only single bytes; any byte that Python refuses
    // makes the whole text convert to empty.
    narrow.push_back("Gr\xfc\xdf" "e \x80 5");
    narrow.push_back("A\x81" "B");
    std::vector<std::string> narrowHex;
    for (const auto& n : narrow)
        narrowHex.push_back(hex(n));
    const std::string decode =
        "import sys\n"
        "for a in sys.argv[1:]:\n"
        "    try:\n"
        "        print(bytes.fromhex(a[1:]).decode(\"cp1252\").encode(\"utf-16-le\").hex())\n"
        "    except UnicodeDecodeError:\n"
        "        print(\"\")\n";
    // run returns one output line per argument, so decoded[i] is the answer for narrow[i], which
    // the size check below confirms.
    const auto decoded = PythonOracle::run(decode, narrowHex);
    ASSERT_EQ(decoded.size(), narrow.size());
    for (std::size_t i = 0; i < narrow.size(); ++i) {
        SCOPED_TRACE("bytes " + narrowHex[i]);
        EXPECT_EQ(hex(wideFromNarrow(narrow[i])), decoded[i]);
    }

    // Some of these texts include characters outside the code page, a surrogate pair and a
    // combining accent; the expected result is whatever Python prints, which is empty when it
    // refuses the text.
    const std::vector<std::u16string> wide = {
        u"", u"A", u"Gr\u00fc\u00dfe", u"\u20ac 5", u"\u0152\u017d\u2122", u"\u0081",
        u"\u03a9mega", u"A\U0001F600", u"\u00e9\u0301",
    };
    std::vector<std::string> wideHex;
    for (const auto& w : wide)
        wideHex.push_back(hex(w));
    const std::string encode =
        "import sys\n"
        "for a in sys.argv[1:]:\n"
        "    try:\n"
        "        print(bytes.fromhex(a[1:]).decode(\"utf-16-le\").encode(\"cp1252\").hex())\n"
        "    except UnicodeEncodeError:\n"
        "        print(\"\")\n";
    const auto encoded = PythonOracle::run(encode, wideHex);
    ASSERT_EQ(encoded.size(), wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        SCOPED_TRACE("units " + wideHex[i]);
        EXPECT_EQ(hex(narrowFromWide(wide[i])), encoded[i]);
    }
}

TEST(StringUtils, CodePageFailureLeavesTheOSError)
{
    std::string narrow = "old";
    Platform::setLastError(0);
    // U+03A9 has no byte in the code page, so the call fails, clears the old output and leaves
    // ERROR_NO_UNICODE_TRANSLATION as the last OS error.
    EXPECT_FALSE(Platform::wideToAnsi(u"\u03a9", narrow));
    EXPECT_EQ(narrow, "");
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_NO_UNICODE_TRANSLATION);

    // An unpaired surrogate is no character of any code page.
    EXPECT_FALSE(Platform::wideToAnsi(std::u16string(1, char16_t(0xD800)), narrow));
    // A low surrogate with no high surrogate before it also fails, and narrowFromWide turns the
    // failure into empty text.
    EXPECT_EQ(narrowFromWide(std::u16string{u'A', char16_t(0xDC00)}), "");

    std::u16string wide = u"old";
    // Byte 0x80 converts to U+20AC, and the old content of wide is replaced.
    EXPECT_TRUE(Platform::ansiToWide("\x80", wide));
    EXPECT_TRUE(wide == u"\u20ac");
}

}  // namespace StringUtilsTestUnit
