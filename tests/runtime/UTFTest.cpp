#include "runtime/UTF.h"

#include "PythonOracle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace UTFTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Utils;
using PythonOracle::hex;

namespace {

std::string bytesFromHex(const std::string& h)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

template <typename Unit>
struct Converted {
    ConversionResult result;
    std::basic_string<Unit> text;
};

Converted<char16_t> utf8to16(const std::string& s, std::size_t capacity)
{
    std::vector<char16_t> buf(capacity + 1, 0xEEEE);
    std::size_t written = 99;
    ConversionResult r = convertUTF8toUTF16(s.data(), s.size(), buf.data(), capacity, written);
    EXPECT_EQ(buf[capacity], 0xEEEE) << "wrote beyond the capacity";
    return {r, std::u16string(buf.data(), written)};
}

Converted<char32_t> utf8to32(const std::string& s, std::size_t capacity, bool lenient)
{
    std::vector<char32_t> buf(capacity + 1, 0xEEEE);
    std::size_t written = 99;
    ConversionResult r = convertUTF8toUTF32(s.data(), s.size(), buf.data(), capacity, written, lenient);
    EXPECT_EQ(buf[capacity], 0xEEEEu) << "wrote beyond the capacity";
    return {r, std::u32string(buf.data(), written)};
}

Converted<char> utf16to8(const std::u16string& s, std::size_t capacity)
{
    std::vector<char> buf(capacity + 1, '\x5A');
    std::size_t written = 99;
    ConversionResult r = convertUTF16toUTF8(s.data(), s.size(), buf.data(), capacity, written);
    EXPECT_EQ(buf[capacity], '\x5A') << "wrote beyond the capacity";
    return {r, std::string(buf.data(), written)};
}

Converted<char32_t> utf16to32(const std::u16string& s, std::size_t capacity, bool lenient)
{
    std::vector<char32_t> buf(capacity + 1, 0xEEEE);
    std::size_t written = 99;
    ConversionResult r = convertUTF16toUTF32(s.data(), s.size(), buf.data(), capacity, written, lenient);
    EXPECT_EQ(buf[capacity], 0xEEEEu) << "wrote beyond the capacity";
    return {r, std::u32string(buf.data(), written)};
}

Converted<char> utf32to8(const std::u32string& s, std::size_t capacity, bool lenient)
{
    std::vector<char> buf(capacity + 1, '\x5A');
    std::size_t written = 99;
    ConversionResult r = convertUTF32toUTF8(s.data(), s.size(), buf.data(), capacity, written, lenient);
    EXPECT_EQ(buf[capacity], '\x5A') << "wrote beyond the capacity";
    return {r, std::string(buf.data(), written)};
}

Converted<char16_t> utf32to16(const std::u32string& s, std::size_t capacity, bool lenient)
{
    std::vector<char16_t> buf(capacity + 1, 0xEEEE);
    std::size_t written = 99;
    ConversionResult r = convertUTF32toUTF16(s.data(), s.size(), buf.data(), capacity, written, lenient);
    EXPECT_EQ(buf[capacity], 0xEEEE) << "wrote beyond the capacity";
    return {r, std::u16string(buf.data(), written)};
}

// UTF-8 inputs, as hexadecimal bytes: well-formed text of every length, and every way UTF-8
// can be ill-formed.
const std::vector<std::string> kUTF8Cases = {
    "",
    "41",
    "41004200",                  // NUL inside the text
    "c3a9",                      // é
    "e282ac",                    // €
    "f09f9880",                  // U+1F600, a surrogate pair in UTF-16
    "7f",                        // last one-byte value
    "c280", "dfbf",              // first and last two-byte values
    "e0a080", "ed9fbf",          // first three-byte value, last value below the surrogates
    "ee8080", "efbfbf",          // first value above the surrogates, U+FFFF
    "f0908080", "f48fbfbf",      // first four-byte value, U+10FFFF
    "efbbbf41",                  // a byte-order mark is an ordinary character
    "41c3284200",                // lead followed by a non-trailing byte
    "41e282",                    // cut off by the end of the text
    "c3", "f09f98",              // cut off, nothing before
    "e228a1", "e28228",          // bad second and third byte
    "80", "bf41", "41bf42",      // stray trailing bytes
    "c080", "c1bf",              // overlong two-byte forms
    "e08080", "e09fbf",          // overlong three-byte forms
    "f0808080", "f08fbfbf",      // overlong four-byte forms
    "eda080", "edbfbf",          // encoded surrogates
    "eda0bdedb880",              // an encoded surrogate pair (CESU-8)
    "f4908080", "f5808080",      // above U+10FFFF
    "f888808080", "fc8480808080",  // five- and six-byte forms
    "41f8", "41fc8080",          // five- and six-byte leads cut off by the end
    "fe", "ff", "41feff42",      // bytes that never occur
    "48c3a96c6c6ff09f988021",    // mixed well-formed text
    "48c3a96c6c6fedbfbf21f09f9880",  // well-formed text, then an encoded surrogate, then more
};

// UTF-16 inputs: pairs, unpaired and reversed surrogates, a surrogate at either end.
const std::vector<std::u16string> kUTF16Cases = {
    units({}),
    units({0x0041}),
    units({0x0041, 0x0000, 0x0042}),
    units({0x00E9, 0x20AC, 0xFFFF, 0xFEFF}),
    units({0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xE000}),
    units({0xD83D, 0xDE00}),
    units({0xD800, 0xDC00, 0xDBFF, 0xDFFF}),
    units({0xD800}),
    units({0x0041, 0xD800}),
    units({0xD800, 0x0041}),
    units({0xDC00}),
    units({0x0041, 0xDC00, 0x0042}),
    units({0xDC00, 0xD800}),
    units({0xD800, 0xD800, 0xDC00}),
    units({0xD800, 0xD800}),
    units({0x0041, 0xDE00, 0xD83D, 0xDE00, 0x0042}),
};

}  // namespace

// Decoding UTF-8 stops in front of the first ill-formed or cut-off sequence: the text before it
// must be exactly what Python's strict decoder accepts before its first error.
TEST(UTF, DecodingUTF8AgreesWithPython)
{
    const std::string script =
        "import sys\n"
        "for a in sys.argv[1:]:\n"
        "    b = bytes.fromhex(a[1:])\n"
        "    try:\n"
        "        s = b.decode(\"utf-8\"); bad = 0\n"
        "    except UnicodeDecodeError as e:\n"
        "        s = b[:e.start].decode(\"utf-8\"); bad = 1\n"
        "    print(s.encode(\"utf-16-le\").hex() + \"|\" + s.encode(\"utf-32-le\").hex() + \"|\" + str(bad))\n";
    const auto lines = PythonOracle::run(script, kUTF8Cases);
    ASSERT_EQ(lines.size(), kUTF8Cases.size());
    for (std::size_t i = 0; i < kUTF8Cases.size(); ++i) {
        SCOPED_TRACE("input " + kUTF8Cases[i]);
        const auto expected = PythonOracle::fields(lines[i]);
        ASSERT_EQ(expected.size(), 3u);
        const bool bad = expected[2] == "1";
        const std::string in = bytesFromHex(kUTF8Cases[i]);

        EXPECT_EQ(hex(fromUTF8(in)), expected[0]);
        const auto to16 = utf8to16(in, in.size() + 1);
        EXPECT_EQ(hex(to16.text), expected[0]);
        EXPECT_EQ(to16.result == crOK, !bad) << to16.result;
        for (bool lenient : {false, true}) {
            const auto to32 = utf8to32(in, in.size() + 1, lenient);
            EXPECT_EQ(hex(to32.text), expected[1]);
            EXPECT_EQ(to32.result == crOK, !bad) << to32.result;
        }
    }
}

// Encoding UTF-16 as UTF-8 keeps unpaired surrogates as their own three-byte sequences (what
// Python calls "surrogatepass") and drops a high surrogate that ends the text. UTF-16 to UTF-32
// does the same in lenient mode and stops at the first unpaired surrogate in strict mode.
TEST(UTF, EncodingUTF16AgreesWithPython)
{
    const std::string script =
        "import sys\n"
        "for a in sys.argv[1:]:\n"
        "    b = bytes.fromhex(a[1:])\n"
        "    u = [int.from_bytes(b[i:i+2], \"little\") for i in range(0, len(b), 2)]\n"
        "    cut = 1 if u and 0xD800 <= u[-1] <= 0xDBFF else 0\n"
        "    s = b[:len(b) - 2 * cut].decode(\"utf-16-le\", \"surrogatepass\")\n"
        "    try:\n"
        "        t = b.decode(\"utf-16-le\"); bad = 0\n"
        "    except UnicodeDecodeError as e:\n"
        "        t = b[:e.start].decode(\"utf-16-le\"); bad = 1\n"
        "    print(\"|\".join([s.encode(\"utf-8\", \"surrogatepass\").hex(), s.encode(\"utf-32-le\", "
        "\"surrogatepass\").hex(), str(cut), t.encode(\"utf-32-le\").hex(), str(bad)]))\n";
    std::vector<std::string> inputs;
    for (const auto& c : kUTF16Cases)
        inputs.push_back(hex(c));
    const auto lines = PythonOracle::run(script, inputs);
    ASSERT_EQ(lines.size(), kUTF16Cases.size());
    for (std::size_t i = 0; i < kUTF16Cases.size(); ++i) {
        SCOPED_TRACE("input " + inputs[i]);
        const auto expected = PythonOracle::fields(lines[i]);
        ASSERT_EQ(expected.size(), 5u);
        const std::u16string& in = kUTF16Cases[i];
        const bool endsWithHigh = expected[2] == "1";

        EXPECT_EQ(hex(toUTF8(in)), expected[0]);
        const auto to8 = utf16to8(in, 3 * in.size());
        EXPECT_EQ(hex(to8.text), expected[0]);
        EXPECT_EQ(to8.result, endsWithHigh ? crSourceExhausted : crOK);

        const auto lenient = utf16to32(in, in.size(), true);
        EXPECT_EQ(hex(lenient.text), expected[1]);
        EXPECT_EQ(lenient.result, endsWithHigh ? crSourceExhausted : crOK);

        const auto strict = utf16to32(in, in.size(), false);
        EXPECT_EQ(hex(strict.text), expected[3]);
        EXPECT_EQ(strict.result == crOK, expected[4] == "0");
    }
}

// The encoders at every boundary of the UTF-8 lengths and of the surrogate range.
TEST(UTF, EncodingScalarValuesAgreesWithPython)
{
    const std::u32string values = {0x0000, 0x0041, 0x007F, 0x0080, 0x00FF, 0x07FF, 0x0800, 0x0FFF, 0x1000,
                                   0xD7FF, 0xE000, 0xFEFF, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0xFFFFF,
                                   0x100000, 0x10FFFF};
    std::vector<std::string> inputs;
    for (char32_t v : values)
        inputs.push_back(hex(std::u32string(1, v)));
    const std::string script =
        "import sys\n"
        "for a in sys.argv[1:]:\n"
        "    s = bytes.fromhex(a[1:]).decode(\"utf-32-le\")\n"
        "    print(s.encode(\"utf-8\").hex() + \"|\" + s.encode(\"utf-16-le\").hex())\n";
    const auto lines = PythonOracle::run(script, inputs);
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE("value " + inputs[i]);
        const auto expected = PythonOracle::fields(lines[i]);
        ASSERT_EQ(expected.size(), 2u);
        const std::u32string in(1, values[i]);
        for (bool lenient : {false, true}) {
            const auto to8 = utf32to8(in, 4, lenient);
            EXPECT_EQ(to8.result, crOK);
            EXPECT_EQ(hex(to8.text), expected[0]);
            const auto to16 = utf32to16(in, 2, lenient);
            EXPECT_EQ(to16.result, crOK);
            EXPECT_EQ(hex(to16.text), expected[1]);
        }
    }
}

// Every scalar value survives UTF-32 -> UTF-8 -> UTF-16 -> UTF-32 -> UTF-16 -> UTF-8 unchanged.
TEST(UTF, EveryScalarValueRoundTrips)
{
    std::u32string all;
    for (char32_t v = 1; v <= 0x10FFFF; ++v) {
        if (v < 0xD800 || v > 0xDFFF)
            all += v;
    }
    const auto u8 = utf32to8(all, 4 * all.size(), false);
    ASSERT_EQ(u8.result, crOK);
    const auto u16 = utf8to16(u8.text, 2 * all.size());
    ASSERT_EQ(u16.result, crOK);
    const auto u32 = utf16to32(u16.text, all.size(), false);
    ASSERT_EQ(u32.result, crOK);
    EXPECT_TRUE(u32.text == all);
    const auto back16 = utf32to16(u32.text, 2 * all.size(), false);
    ASSERT_EQ(back16.result, crOK);
    EXPECT_TRUE(back16.text == u16.text);
    EXPECT_TRUE(toUTF8(back16.text) == u8.text);
}

// The result codes and the stopping point of each converter when the source is cut off or ill-formed.
TEST(UTF, ResultCodesOfIllFormedAndCutOffSources)
{
    struct Case {
        std::string in;
        ConversionResult result;
        std::u16string out;
    };
    const Case cases[] = {
        {"41c32842", crSourceIllegal, u"A"},
        {"41e282", crSourceExhausted, u"A"},
        {"41c3", crSourceExhausted, u"A"},
        {"41e228", crSourceExhausted, u"A"},  // the lead announces more than is left
        {"41f8", crSourceExhausted, u"A"},
        {"41f88880808042", crSourceIllegal, u"A"},
        {"4180", crSourceIllegal, u"A"},
        {"41eda080", crSourceIllegal, u"A"},
        {"f09f9880", crOK, u"\U0001F600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input " + c.in);
        const auto got = utf8to16(bytesFromHex(c.in), 16);
        EXPECT_EQ(got.result, c.result);
        EXPECT_TRUE(got.text == c.out) << hex(got.text);
    }
}

// A full target stops in front of the character that does not fit, also when only half of a
// surrogate pair would fit.
TEST(UTF, FullTargetStopsInFrontOfTheCharacter)
{
    auto a = utf8to16(bytesFromHex("41f09f9880"), 2);
    EXPECT_EQ(a.result, crTargetExhausted);
    EXPECT_TRUE(a.text == u"A");
    a = utf8to16("AB", 1);
    EXPECT_EQ(a.result, crTargetExhausted);
    EXPECT_TRUE(a.text == u"A");
    a = utf8to16("", 0);
    EXPECT_EQ(a.result, crOK);

    auto b = utf8to32("AB", 1, false);
    EXPECT_EQ(b.result, crTargetExhausted);
    EXPECT_TRUE(b.text == U"A");

    auto c = utf16to8(u"A\U0001F600", 4);
    EXPECT_EQ(c.result, crTargetExhausted);
    EXPECT_EQ(c.text, "A");
    c = utf16to8(u"\u00e9", 1);
    EXPECT_EQ(c.result, crTargetExhausted);
    EXPECT_EQ(c.text, "");

    auto d = utf16to32(u"A\U0001F600B", 2, true);
    EXPECT_EQ(d.result, crTargetExhausted);
    EXPECT_TRUE(d.text == U"A\U0001F600");

    auto e = utf32to8(U"A\u20ac", 3, true);
    EXPECT_EQ(e.result, crTargetExhausted);
    EXPECT_EQ(e.text, "A");

    auto f = utf32to16(U"A\U0001F600", 2, true);
    EXPECT_EQ(f.result, crTargetExhausted);
    EXPECT_TRUE(f.text == u"A");
}

// What strict and lenient mode do with surrogates and values above U+10FFFF in UTF-32.
TEST(UTF, UTF32SurrogatesAndOutOfRangeValues)
{
    const std::u32string surrogate = {0x41, 0xD800, 0x42};
    const std::u32string tooLarge = {0x41, 0x110000, 0x42};

    auto s8 = utf32to8(surrogate, 16, false);
    EXPECT_EQ(s8.result, crSourceIllegal);
    EXPECT_EQ(s8.text, "A");
    s8 = utf32to8(surrogate, 16, true);
    EXPECT_EQ(s8.result, crOK);
    EXPECT_EQ(hex(s8.text), "41eda08042");
    for (bool lenient : {false, true}) {
        const auto big8 = utf32to8(tooLarge, 16, lenient);
        EXPECT_EQ(big8.result, crSourceIllegal);
        EXPECT_EQ(hex(big8.text), "41efbfbd42");
    }

    auto s16 = utf32to16(surrogate, 16, false);
    EXPECT_EQ(s16.result, crSourceIllegal);
    EXPECT_TRUE(s16.text == u"A");
    s16 = utf32to16(surrogate, 16, true);
    EXPECT_EQ(s16.result, crOK);
    EXPECT_TRUE(s16.text == u"A\uFFFDB");
    auto big16 = utf32to16(tooLarge, 16, false);
    EXPECT_EQ(big16.result, crSourceIllegal);
    EXPECT_TRUE(big16.text == u"AB");
    big16 = utf32to16(tooLarge, 16, true);
    EXPECT_EQ(big16.result, crOK);
    EXPECT_TRUE(big16.text == u"A\uFFFDB");
}

TEST(UTF, WellFormednessTest)
{
    struct Case {
        std::string bytes;
        bool legal;
    };
    const Case cases[] = {
        {"41", true},       {"7f", true},         {"80", false},       {"c1", false},
        {"c280", true},     {"c1bf", false},      {"c2c0", false},     {"c27f", false},
        {"e0a080", true},   {"e09fbf", false},    {"ed9fbf", true},    {"eda080", false},
        {"e1bf7f", false},  {"f0908080", true},   {"f08fbfbf", false}, {"f48fbfbf", true},
        {"f4908080", false}, {"f5808080", false}, {"f888808080", false}, {"fc8480808080", false},
        {"c3a9", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string b = bytesFromHex(c.bytes);
        EXPECT_EQ(isLegalUTF8(b.data(), b.size()), c.legal);
        EXPECT_EQ(isLegalUTF8Sequence(b.data(), b.data() + b.size()), c.legal);
    }
    // The length must be the one the lead byte announces.
    const std::string ascii = bytesFromHex("41c3");
    EXPECT_FALSE(isLegalUTF8(ascii.data(), 2));
    EXPECT_TRUE(isLegalUTF8Sequence(ascii.data(), ascii.data() + 2));
    // A sequence that does not fit before the end is never legal.
    const std::string cut = bytesFromHex("e282");
    EXPECT_FALSE(isLegalUTF8Sequence(cut.data(), cut.data() + cut.size()));
    const std::string euro = bytesFromHex("e282ac");
    EXPECT_TRUE(isLegalUTF8Sequence(euro.data(), euro.data() + euro.size()));
    EXPECT_FALSE(isLegalUTF8Sequence(euro.data(), euro.data()));
}

TEST(UTF, NullPointersAreEmptyTexts)
{
    EXPECT_EQ(toUTF8(static_cast<const char16_t*>(nullptr)), "");
    EXPECT_TRUE(fromUTF8(static_cast<const char*>(nullptr)).empty());
    EXPECT_EQ(toUTF8(u"gr\u00fc\u00dfe"), "gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_TRUE(fromUTF8("gr\xc3\xbc\xc3\x9f" "e") == u"gr\u00fc\u00dfe");
}

}  // namespace UTFTestUnit
