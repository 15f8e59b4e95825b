// The widget kit's pure parts: size text parsing and formatting, the step tiers, and both line
// breakers (the label wrapper and the transparent text's layout), and the widening of a button's
// skin image. They run without a display.
// A line breaker that never ends fails by the test's time-out.
#include "framework/gui/TransparentButton.h"
#include "framework/gui/TransparentText.h"
#include "framework/gui/WXSizeControl.h"
#include "framework/gui/WXUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace WidgetKitTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using WXUtils::WXSizeControl;

constexpr i64 kNoLimit = INT64_MAX;

TEST(SizeText, ParsesTypedSizes)
{
    struct Case {
        const char* text;
        bool valid;
        i64 value;
    };
    const Case cases[] = {
        {"1.5 GB", true, 1500000000},
        {"1,5k", true, 1500},
        {"250M", true, 250000000},
        {"1.5", true, 1},  // without a unit letter the fraction is dropped
        {"  5 GB\t", true, 5000000000},
        {"5G", true, 5000000000},
        {"0.001k", true, 1},
        {".5k", true, 500},
        {"1.25 TB", true, 1250000000000},
        {"9E", true, 9000000000000000000},
        // The unit letter and the suffix in either case, as users type them.
        {"12 kb", true, 12000},
        {"5 gb", true, 5000000000},
        {"1.6g", true, 1600000000},
        {"250 mB", true, 250000000},
        {"1.5Tb", true, 1500000000000},
        {"2 K", true, 2000},
        {"9e", true, 9000000000000000000},
        {"5 zb", false, 0},        // no unit letter
        {"5 bk", false, 0},
        {"1.2345 G", false, 0},    // more than three fraction digits
        {"10E", false, 0},         // beyond 64 bits after the unit factor
        {"9223372036854775808", false, 0},
        {"99999999999999999999999 k", false, 0},
        {"9.300E", false, 0},
        {"", false, 0},
        {"B", false, 0},
        {"abc", false, 0},
        {"1.x G", false, 0},
        {"1..5 G", false, 0},
        {"-", false, 0},
        {"1 2 G", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = WXSizeControl::parseSizeText(wxString::FromUTF8(c.text), "B", 0, kNoLimit);
        EXPECT_EQ(parsed.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(parsed.value, c.value);
        }
    }
}

TEST(SizeText, ValidOnlyWithinTheLimitsAndWithTheOwnSuffix)
{
    EXPECT_TRUE(WXSizeControl::parseSizeText("1 kB", "B", 1000, 2000).valid);
    EXPECT_TRUE(WXSizeControl::parseSizeText("2 kB", "B", 1000, 2000).valid);
    EXPECT_FALSE(WXSizeControl::parseSizeText("999 B", "B", 1000, 2000).valid);
    EXPECT_FALSE(WXSizeControl::parseSizeText("2.001 kB", "B", 1000, 2000).valid);
    EXPECT_FALSE(WXSizeControl::parseSizeText("-1.5k", "B", 0, 2000).valid);
    EXPECT_EQ(WXSizeControl::parseSizeText("-1.5k", "B", -2000, 0).value, -1500);
    // Another suffix is cut; the old one is then an unknown unit.
    EXPECT_EQ(WXSizeControl::parseSizeText("3 Mbit", " bit ", 0, kNoLimit).value, 3000000);
    EXPECT_FALSE(WXSizeControl::parseSizeText("3 MB", "bit", 0, kNoLimit).valid);
}

TEST(SizeText, FormatsTruncatedToTwoPlaces)
{
    const std::pair<i64, const char*> cases[] = {
        {0, "0.00 B"},
        {999, "999.00 B"},
        {1000, "1.00 kB"},
        {1500000, "1.50 MB"},
        {1234567890, "1.23 GB"},
        {999999999999, "999.99 GB"},
        {INT64_MAX, "9.22 EB"},
        {-1500, "-1.50 kB"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(WXSizeControl::formatSelectedSize(value, "B").utf8_string(), text) << value;
    // Whatever is shown reads back within the truncation.
    for (i64 value : {i64{0}, i64{999}, i64{1500000}, i64{5000000000}}) {
        const auto parsed = WXSizeControl::parseSizeText(WXSizeControl::formatSelectedSize(value, "B"), "B", 0, kNoLimit);
        ASSERT_TRUE(parsed.valid) << value;
        EXPECT_EQ(parsed.value, value);
    }
}

TEST(SizeControlSteps, TierFollowsTheSize)
{
    const std::pair<i64, i64> cases[] = {
        {0, 128000},
        {1127999, 128000},
        {1128000, 16000000},
        {1015999999, 16000000},
        {1016000000, 512000000},
        {INT64_MAX, 512000000},
    };
    for (const auto& [size, step] : cases)
        EXPECT_EQ(WXSizeControl::stepSize(size), step) << size;
}

// Every character 10 pixels wide, as the wrapper measures a line.
int tenPerCharacter(const wxString& line) { return static_cast<int>(line.length()) * 10; }

TEST(WrappedLabel, BreaksAtBlanksAndOverflow)
{
    struct Case {
        const char* text;
        int width;
        const char* expected;
    };
    const Case cases[] = {
        {"abc def", 0, "abc def"},            // no width: unchanged
        {"abc def", -5, "abc def"},
        {"abc def", 45, "abc\ndef"},          // "abc " fits, "abc d" does not
        {"abc def", 200, "abc def"},
        {"abcdefgh", 35, "abc\ndef\ngh"},     // no blank: broken at the overflowing character
        {"a\n\nb", 100, "a\n\nb"},            // two newlines keep an empty line
        {"ab\n", 100, "ab"},                  // a trailing newline adds no empty line
        {"one two three", 75, "one two\nthree"},
        {"abc", 10, "a\nb\nc"},               // each character as wide as the width: alone
        {"abc", 1, "a\nb\nc"},                // tiny widths end too
        {"ab cd", 2, "a\nb\n\nc\nd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " @ " + std::to_string(c.width));
        EXPECT_EQ(WXUtils::wrapLabelText(c.text, c.width, tenPerCharacter).utf8_string(), c.expected);
    }
}

TEST(WrappedLabel, CharacterWiderThanTheWidthStandsAlone)
{
    // "W" is 50 pixels, everything else 10: at width 30 it cannot fit anywhere.
    auto measure = [](const wxString& line) {
        int width = 0;
        for (wxUniChar c : line)
            width += c == 'W' ? 50 : 10;
        return width;
    };
    EXPECT_EQ(WXUtils::wrapLabelText("aWb", 30, measure).utf8_string(), "a\nW\nb");
    EXPECT_EQ(WXUtils::wrapLabelText("W", 30, measure).utf8_string(), "W");
}

std::vector<std::string> transparentLines(const std::string& text, int width, const std::vector<int>& widths = {})
{
    const wxString label = wxString::FromUTF8(text);
    std::vector<int> w = widths;
    if (w.empty())
        w.assign(label.length(), 10);
    std::vector<std::string> lines;
    for (const auto& [start, length] : WXUtils::TransparentText::wrapLines(label, w, width))
        lines.push_back(label.Mid(start, length).utf8_string());
    return lines;
}

// A skin image widened for a long label: each end kept whole (its rounded corners), the middle
// column repeated across the new width; an image already wide enough comes back unchanged.
TEST(TransparentButtonImage, WidensByRepeatingTheMiddleColumn)
{
    // 20 x 2: each column's red value is its index, the alpha 100 + the index.
    wxImage image(20, 2);
    image.InitAlpha();
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 2; ++y) {
            image.SetRGB(x, y, static_cast<unsigned char>(x), 0, 0);
            image.SetAlpha(x, y, static_cast<unsigned char>(100 + x));
        }
    const wxImage wide = WXUtils::TransparentButton::widenedImage(image, 50);
    ASSERT_EQ(wide.GetWidth(), 50);
    ASSERT_EQ(wide.GetHeight(), 2);
    const int end = WXUtils::TransparentButton::kImageEndWidth;
    for (int x = 0; x < 50; ++x) {
        const int expected = x < end ? x : x >= 50 - end ? 20 - (50 - x) : 10;
        EXPECT_EQ(wide.GetRed(x, 1), expected) << x;
        EXPECT_EQ(wide.GetAlpha(x, 1), 100 + expected) << x;
    }
    EXPECT_EQ(WXUtils::TransparentButton::widenedImage(image, 20).GetWidth(), 20);
    EXPECT_EQ(WXUtils::TransparentButton::widenedImage(image, 12).GetWidth(), 20);
}

// A toolkit button's focused bitmap: the skin with a dotted frame two pixels inside its edges,
// dark on a light skin and light on a dark one; the rest of the image as it was.
TEST(FocusMark, DottedFrameInsideTheEdgesInAColourThatStandsOut)
{
    struct Case {
        wxColour skin;
        wxColour mark;
    };
    for (const Case& c : {Case{wxColour(0xE0, 0xE0, 0xD0), wxColour(0x20, 0x20, 0x20)},
                          Case{wxColour(0x30, 0x40, 0x90), wxColour(0xFF, 0xFF, 0xFF)}}) {
        wxImage image(30, 12);
        image.InitAlpha();
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 30; ++x) {
                image.SetRGB(x, y, c.skin.Red(), c.skin.Green(), c.skin.Blue());
                image.SetAlpha(x, y, 255);
            }
        image.SetAlpha(2, 2, 0);  // a transparent pixel under the mark shows it all the same
        const wxImage marked = WXUtils::focusMarked(image);
        auto colour = [&](int x, int y) { return wxColour(marked.GetRed(x, y), marked.GetGreen(x, y), marked.GetBlue(x, y)); };
        EXPECT_EQ(colour(2, 2), c.mark);
        EXPECT_EQ(marked.GetAlpha(2, 2), 255);
        EXPECT_EQ(colour(3, 2), c.skin) << "dotted";
        EXPECT_EQ(colour(4, 2), c.mark);
        EXPECT_EQ(colour(27, 9), c.mark);
        EXPECT_EQ(colour(2, 6), c.mark);
        EXPECT_EQ(colour(1, 1), c.skin) << "outside the frame";
        EXPECT_EQ(colour(15, 6), c.skin) << "inside the frame";
    }
}

TEST(TransparentTextLayout, WrapsWithTheEightyPercentRule)
{
    using Lines = std::vector<std::string>;
    struct Case {
        const char* text;
        int width;
        Lines expected;
    };
    const Case cases[] = {
        // Limit 100: the blank after "abcdefghi" lies beyond 80 px, so the break follows it.
        {"abcdefghi jkl", 100, {"abcdefghi ", "jkl"}},
        // A blank at 40 px lies below 80 %: the word is broken at the overflowing character.
        {"abc defghijklmn", 100, {"abc defghi", "jklmn"}},
        // Every break character counts: "," "-" "." "/" ":" ";" "(" ")" "\".
        {"abcdefgh,ijklm", 100, {"abcdefgh,", "ijklm"}},
        {"abcdefgh-ijklm", 100, {"abcdefgh-", "ijklm"}},
        {"abcdefgh\\ijklm", 100, {"abcdefgh\\", "ijklm"}},
        // The overflowing character is itself a break character: the line ends before it.
        {"abcdefghij klm", 100, {"abcdefghij", " klm"}},
        // A width below 20 uses 20: two characters a line.
        {"abcde", 10, {"ab", "cd", "e"}},
        {"abcde", 0, {"ab", "cd", "e"}},
        // Newlines end lines; an empty line between two stays; a trailing one adds none.
        {"ab\n\ncd\n", 100, {"ab", "", "cd"}},
        {"", 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " @ " + std::to_string(c.width));
        EXPECT_EQ(transparentLines(c.text, c.width), c.expected);
    }
}

TEST(TransparentTextLayout, CharacterWiderThanTheLimitStandsAlone)
{
    EXPECT_EQ(transparentLines("aWb", 20, {10, 500, 10}), (std::vector<std::string>{"a", "W", "b"}));
    EXPECT_EQ(transparentLines("WW", 20, {500, 500}), (std::vector<std::string>{"W", "W"}));
    // Widths of zero make no line break at all.
    EXPECT_EQ(transparentLines("abc", 20, {0, 0, 0}), (std::vector<std::string>{"abc"}));
}

}  // namespace

}  // namespace WidgetKitTestUnit
