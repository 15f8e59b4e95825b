/*
 * Unit tests of the translation classes. They parse small XML documents with TinyXML and check
 * what Language::readInfo and Language::load accept or refuse, which log messages they write, and
 * that a refused load leaves the earlier ID and strings in place. Further tests write a Language
 * back into an element and compare the printed text, follow parent chains through a
 * TranslationManager, and fill date and time variables from a fixed timestamp. Each case opens its
 * own CaptureLog, so message checks see only that case's output.
 */
#include "framework/Translation.h"

#include "framework/LanguageDescription.h"
#include "framework/TranslationManager.h"
#include "framework/TranslationTestSupport.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

namespace TranslationTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using namespace Translation;
using TestSupport::languageXML;

// Name attributes shared by the test documents, with empty country names. Cases put the ISO codes
// before it and WindowsLocaleID after it; the trailing space lets the next attribute follow
// directly.
const char* const kAttributes =
    "EnglishLanguageName=\"German\" EnglishCountryName=\"\" LocalLanguageName=\"Deutsch\" LocalCountryName=\"\" ";

// Parses the text as UTF-8 and passes the root element to Language::load. A parse error or a
// missing root returns false without calling load, so the language is left untouched in that case.
bool loadLanguage(Language& language, const std::string& xml)
{
    TiXmlDocument document;
    document.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (document.Error() || !document.RootElement())
        return false;
    return language.load(*document.RootElement());
}

TEST(TranslationTest, AttributesGiveIDParentAndLocale)
{
    struct Case {
        std::string attributes;
        bool ok;
        const char* id;
        const char* parent;
        u32 locale;
        const char* message;
    };
    const std::string iso = "ISOLanguageID=\"DE\" ";
    // Traced results: "0x0C07" reads as hex, giving 3079, and "04007" with its leading zero reads
    // as octal, 4*512+7 = 2055. Codes are lowercased and joined, so DE with AT gives "de/at", and
    // the explicit ParentID "DE/AT" becomes "de/at". Without a ParentID the parent is the language
    // code, or empty when the country is empty. "1031x" is refused because of its trailing
    // character.
    const Case cases[] = {
        {iso + "ISOCountryID=\"AT\" " + kAttributes + "WindowsLocaleID=\"0x0C07\"", true, "de/at", "de", 3079, nullptr},
        {iso + "ISOCountryID=\"\" " + kAttributes + "WindowsLocaleID=\"1031\"", true, "de", "", 1031, nullptr},
        {iso + "ISOCountryID=\"ch\" " + kAttributes + "WindowsLocaleID=\"04007\" ParentID=\"DE/AT\"", true, "de/ch",
         "de/at", 2055, nullptr},
        {iso + "ISOCountryID=\"\" " + kAttributes + "WindowsLocaleID=\"1031x\"", false, "", "", 0,
         "Translation node with invalid WindowsLocaleID attribute"},
        {iso + kAttributes + "WindowsLocaleID=\"1031\"", false, "", "", 0,
         "Translation node without ISOCountryID attribute"},
        {iso + "ISOCountryID=\"\" " + kAttributes, false, "", "", 0, "Translation node without WindowsLocaleID attribute"},
    };
    for (const Case& c : cases) {
        TestSupport::CaptureLog log;
        TiXmlDocument document;
        // Wraps the attributes in a self-closing Translation element; the ASSERT ends the test if
        // that text fails to parse.
        document.Parse(("<Translation " + c.attributes + "/>").c_str(), nullptr, TIXML_ENCODING_UTF8);
        ASSERT_FALSE(document.Error()) << c.attributes;
        LanguageInfo info;
        EXPECT_EQ(Language::readInfo(*document.RootElement(), info), c.ok) << c.attributes;
        if (c.ok) {
            EXPECT_EQ(info.ID, c.id);
            EXPECT_EQ(info.ParentID, c.parent);
            EXPECT_EQ(info.WindowsLocaleID, c.locale);
        } else {
            // For a refused element only the warning is checked, since the info fields may hold
            // anything.
            EXPECT_TRUE(log.contains(Log::llWarning, c.message)) << c.attributes;
        }
    }
    TestSupport::CaptureLog log;
    TiXmlDocument other;
    other.Parse("<Language/>");
    LanguageInfo info;
    // A root not named Translation is refused with an error-level message, not a warning like the
    // attribute cases.
    EXPECT_FALSE(Language::readInfo(*other.RootElement(), info));
    EXPECT_TRUE(log.contains(Log::llError, "Invalid Translation root node"));
}

TEST(TranslationTest, MalformedFilesAreRejectedWholeAndKeepTheOldStrings)
{
    // WindowsLocaleID 0 and an empty country give the ID "de" that the expected messages name.
    const std::string head =
        "<Translation ISOLanguageID=\"de\" ISOCountryID=\"\" " + std::string(kAttributes) + "WindowsLocaleID=\"0\">";
    struct Case {
        std::string body;
        const char* message;  // null: rejected without a message of its own
    };
    // The last two values have an unclosed $( and ${; they must be refused, but the test does not
    // require a particular message.
    const Case cases[] = {
        {"", "Translation de contains no strings"},
        {"<Strings><String Value=\"x\"/></Strings>", "String without ID in translation de"},
        {"<Strings><String ID=\"A\"/></Strings>", "String A without Value in translation de"},
        {"<Strings><String ID=\"A\" Value=\"1\"/><String ID=\"A\" Value=\"2\"/></Strings>", "Duplicate string ID A in de"},
        {"<Strings/><Strings/>", "Translation de contains multiple Strings sections"},
        {"<Strings><String ID=\"A\" Value=\"$(Dir\"/></Strings>", nullptr},
        {"<Strings><String ID=\"A\" Value=\"${return 1\"/></Strings>", nullptr},
    };
    TranslationManager manager;
    Language language(manager);
    // Loads an "en" file first, giving the state that every refused load below must keep.
    ASSERT_TRUE(loadLanguage(language, languageXML("en", "", {{"Kept", "kept"}})));
    for (const Case& c : cases) {
        TestSupport::CaptureLog log;
        EXPECT_FALSE(loadLanguage(language, head + c.body + "</Translation>")) << c.body;
        if (c.message) {
            EXPECT_TRUE(log.contains(Log::llError, c.message)) << c.body;
        }
        EXPECT_EQ(language.id(), "en");
        EXPECT_TRUE(language.hasOwnString("Kept"));
    }
    // Other elements and attributes are ignored.
    EXPECT_TRUE(loadLanguage(language, head + "<Note/><Strings><Other/><String ID=\"B\" Value=\"b\" X=\"1\"/></Strings></Translation>"));
    // A successful load replaces the whole string set, so "Kept" from the earlier file is gone
    // rather than merged.
    EXPECT_EQ(language.id(), "de");
    EXPECT_FALSE(language.hasOwnString("Kept"));
    EXPECT_TRUE(language.hasOwnString("B"));
}

TEST(TranslationTest, WriteGivesTheDocumentLayout)
{
    TranslationManager manager;
    LanguageDescription description("de", "German", "Deutsch");
    description.ISOCountryID = "at";
    description.ID = "de/at";
    description.EnglishCountryName = "Austria";
    description.LocalCountryName = "\xc3\x96sterreich";
    description.ParentID = "de";
    description.WindowsLocaleID = 0x0C07;
    Language language(manager, description);
    // Set in the order Z then A; the expected text lists A first, so written strings come out
    // sorted by ID.
    ASSERT_TRUE(language.setString("Z", "last"));
    ASSERT_TRUE(language.setString("A", "a \"quoted\" <$(x)> & more"));
    TiXmlElement root("Anything");
    // The expected output shows that write renames the element to Translation and drops the stale
    // attribute.
    root.SetAttribute("Stale", "1");
    ASSERT_TRUE(language.write(root));
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("");
    root.Accept(&printer);
    // WindowsLocaleID is written as lowercase hex without leading zeros: 0x0C07 becomes "0xc07".
    EXPECT_EQ(printer.Str(),
              "<Translation ISOLanguageID=\"de\" ISOCountryID=\"at\" EnglishLanguageName=\"German\" "
              "EnglishCountryName=\"Austria\" LocalLanguageName=\"Deutsch\" LocalCountryName=\"\xc3\x96sterreich\" "
              "WindowsLocaleID=\"0xc07\" ParentID=\"de\"><Strings>"
              // The XML library quotes a value that holds a double quote with single quotes.
              "<String ID=\"A\" Value='a &quot;quoted&quot; &lt;$(x)&gt; &amp; more' />"
              "<String ID=\"Z\" Value=\"last\" /></Strings></Translation>");

    // A language without names cannot be written; the element stays as it was.
    Language nameless(manager, LanguageDescription("fr", "", ""));
    TiXmlElement untouched("Untouched");
    EXPECT_FALSE(nameless.writeInfo(untouched));
    EXPECT_EQ(untouched.ValueStr(), "Untouched");
}

TEST(TranslationTest, ParentChainsEndAtLoops)
{
    TranslationManager manager;
    // aa and bb name each other as parent, and cc names itself; lookups must stop instead of
    // cycling.
    LanguageDescription a("aa", "A", "A"), b("bb", "B", "B"), self("cc", "C", "C");
    a.ParentID = "bb";
    b.ParentID = "aa";
    self.ParentID = "cc";
    ASSERT_TRUE(manager.addLanguage(a));
    ASSERT_TRUE(manager.addLanguage(b));
    ASSERT_TRUE(manager.addLanguage(self));
    ASSERT_TRUE(manager.findLanguage("bb")->setString("OnlyInB", "from b"));
    Language& first = *manager.findLanguage("aa");
    EXPECT_TRUE(first.findString("OnlyInB"));
    // The lookup on aa finds the string through its parent, and the entry records bb as the
    // language that owns it.
    EXPECT_EQ(first.findEntry("OnlyInB")->language, manager.findLanguage("bb"));
    EXPECT_FALSE(first.findString("Nowhere"));
    EXPECT_FALSE(manager.findLanguage("cc")->findString("Nowhere"));
    ASSERT_TRUE(manager.setLanguage("aa"));
    // When no language in the chain holds the ID, translate wraps it as "[UDS:Nowhere]".
    EXPECT_EQ(manager.translate("Nowhere"), "[UDS:Nowhere]");
    EXPECT_EQ(manager.translate("OnlyInB"), "from b");
}

TEST(TranslationTest, DateAndTimeVariables)
{
    // 2024-02-29 13:05:09 UTC, a Thursday.
    Utils::Timestamp moment(u64(1709211909) * 1000000);
    // The timestamp is in microseconds: 1709211909 seconds times 1000000.
    Utils::TextVariables variables;
    variables.set("D.Year", "kept");
    // With the last argument false, the existing D.Year stays "kept"; the call at the end passes
    // true and it is overwritten. Month, minute and second carry no leading zero, while Time pads
    // to "13:05".
    setDateTimeVariables(variables, "D.", moment, false, false);
    EXPECT_EQ(variables.get("D.Year"), "kept");
    EXPECT_EQ(variables.get("D.Month"), "2");
    EXPECT_EQ(variables.get("D.Day"), "29");
    EXPECT_EQ(variables.get("D.Hour"), "13");
    EXPECT_EQ(variables.get("D.Minute"), "5");
    EXPECT_EQ(variables.get("D.Second"), "9");
    EXPECT_EQ(variables.get("D.WeekDay"), "Thu");
    EXPECT_EQ(variables.get("D.TimeStamp"), "1709211909");
    EXPECT_EQ(variables.get("D.Time"), "13:05");
    // DateShort and DateLong are checked only loosely, as non-empty and containing the year, so
    // their exact formats are not pinned by this test.
    EXPECT_FALSE(variables.get("D.DateShort").empty());
    EXPECT_NE(variables.get("D.DateLong").find("2024"), std::string::npos);
    setDateTimeVariables(variables, "D.", moment, false, true);
    EXPECT_EQ(variables.get("D.Year"), "2024");
}

}  // namespace

}  // namespace TranslationTestUnit
