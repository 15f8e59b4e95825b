// The filter that turns the OEM agreement text into what the About dialog shows: small rich-text
// samples (groups, left-out destinations, control words and symbols, code-page bytes, Unicode
// characters with their stand-ins), broken input, and plain UTF-8 blobs.
#include "ui/RtfText.h"

#include <gtest/gtest.h>

#include <string>

namespace RtfTextTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using TrovikApp::agreementText;
using TrovikApp::isRichText;
using TrovikApp::richTextToPlain;

// Each sample goes through richTextToPlain and must give exactly its UTF-8 text. EXPECT_EQ keeps
// going after a mismatch, so one run reports every failing case by its name.
TEST(RtfText, SamplesGiveTheirWords)
{
    struct Case {
        const char* name;
        std::string rtf;
        std::string text;
    };
    const Case cases[] = {
        {"paragraphs", R"({\rtf1\ansi\deff0 Hello\par World\par})", "Hello\nWorld\n"},
        {"a control word eats one blank only", R"({\rtf1 \b bold\b0  and  plain})", "bold and  plain"},
        {"tables and info left out",
         R"({\rtf1\ansi{\fonttbl{\f0\fswiss Arial;}}{\colortbl;\red0\green0\blue0;}{\*\generator Writer;}{\info{\title T}}Text})",
         "Text"},
        {"unknown starred destination", R"({\rtf1 a{\*\unknowndest hidden {nested}}b})", "ab"},
        {"formatting groups keep their text", R"({\rtf1 one {\i two} three})", "one two three"},
        {"escaped braces and backslash", R"({\rtf1 \{x\} \\ y})", "{x} \\ y"},
        {"code page bytes", R"({\rtf1\ansi\ansicpg1252 caf\'e9 \'80 \'93q\'94})", "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
        {"unassigned code page byte", R"({\rtf1 a\'81b})", "a\xEF\xBF\xBD" "b"},
        {"unicode with its stand-in", R"({\rtf1 \u8364?\u233 e x})", "\xE2\x82\xAC\xC3\xA9 x"},
        {"negative unicode", R"({\rtf1 \u-3913?})", "\xEF\x82\xB7"},
        {"stand-in count from uc", R"({\rtf1\uc2 \u233\'65\'65 x\uc0 \u233 y})", "\xC3\xA9 x\xC3\xA9y"},
        {"stand-in count ends with its group", R"({\rtf1 {\uc1 \u233?}{\u234?}})", "\xC3\xA9\xC3\xAA"},
        {"surrogate pair", R"({\rtf1 \u-10179?\u-8704?})", "\xF0\x9F\x98\x80"},
        {"lone surrogate", R"({\rtf1 \u-10179?x})", "\xEF\xBF\xBDx"},
        {"tabs, line and symbols", R"({\rtf1 a\tab b\line c\emdash d\~e\_f\-g})",
         "a\tb\nc\xE2\x80\x94" "d\xC2\xA0" "e\xE2\x80\x91" "fg"},
        {"source line ends are not text", "{\\rtf1 one\r\ntwo\\\nthree}", "onetwo\nthree"},
        {"binary data skipped", "{\\rtf1 a{\\pict\\bin4 \x01}}\x02\x03}b}", "ab"},
        {"field shows its result", R"({\rtf1 see {\field{\*\fldinst HYPERLINK "x"}{\fldrslt the site}}.})", "see the site."},
        {"text after the document ends", R"({\rtf1 in}out)", "in"},
        {"cut short", R"({\rtf1 text {\b more)", "text more"},
        {"cut inside a control word", R"({\rtf1 text\'4)", "text"},
        {"byte-order mark", "\xEF\xBB\xBF{\\rtf1 x}", "x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(richTextToPlain(c.rtf), c.text) << c.name;
}

// isRichText looks only at the very start: an optional byte-order mark, then the full opening.
// agreementText filters what passes that check and keeps anything else as text, so the second
// case's later opening stays literal.
TEST(RtfText, OnlyBlobsThatBeginAsRichTextAreFiltered)
{
    EXPECT_TRUE(isRichText("{\\rtf1 x}"));
    EXPECT_TRUE(isRichText("\xEF\xBB\xBF{\\rtf1 x}"));
    // A single leading blank is enough to refuse.
    EXPECT_FALSE(isRichText(" {\\rtf1 x}"));
    // A cut-off opening is refused.
    EXPECT_FALSE(isRichText("{\\rt"));
    EXPECT_FALSE(isRichText(""));

    struct Case {
        const char* name;
        std::string blob;
        std::string text;
    };
    // The NUL case builds its string with an explicit length of 10, so the NUL and the rest really
    // reach agreementText; a plain literal would stop at Terms.
    const Case cases[] = {
        {"rich text", "{\\rtf1 Terms\\par}", "Terms\n"},
        {"plain UTF-8 kept", "Terms \xC3\xA9\r\n{\\rtf1 not rich}", "Terms \xC3\xA9\r\n{\\rtf1 not rich}"},
        {"byte-order mark dropped", "\xEF\xBB\xBFTerms", "Terms"},
        {"ill-formed bytes replaced", "a\xE9z\xC3", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
        {"ends at the first NUL", std::string("Terms\0rest", 10), "Terms"},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(agreementText(c.blob), c.text) << c.name;
}

}  // namespace

}  // namespace RtfTextTestUnit
