/*
 * Checks the XML reading helpers in Platform. firstInvalidUtf8 finds the offset of the first byte
 * that breaks UTF-8, and xmlNestingDepth counts element nesting by TinyXML's reading rules.
 * parseXml and loadXmlFile refuse text that fails either check or that TinyXML itself rejects. The
 * table tests run every case through the same calls and attach the case's description to any
 * failure. Every error message must begin with the source name and ": ", and loadXmlFile also
 * leaves a matching code in lastError.
 */
#include "platform/Errors.h"
#include "platform/XmlDocument.h"
#include "support/HostileXml.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>

namespace XmlDocumentTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

namespace {

using TestSupport::builtDepth;

TEST(XmlDocument, Utf8CheckFindsTheFirstByteThatIsNotWellFormed)
{
    struct Case {
        std::string text;
        std::size_t expected;  // npos: well-formed
        const char* what;
    };
    // ok marks a well-formed case. The loop turns it into the text's length, because the check
    // reports the size when no byte is invalid; "plain <a/>" expects 10.
    const std::size_t ok = std::string::npos;
    // A bad sequence is reported at its lead byte, not where it breaks off: "ab\xE2\x82" gives 2
    // and "\xC3\x28" gives 0. A zero byte is refused here as well.
    const Case cases[] = {
        {"", ok, "empty"},
        {"plain <a/>", ok, "ASCII"},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", ok, "two, three and four bytes"},
        {"\xEF\xBB\xBF<a/>", ok, "byte order mark"},
        {"\xF4\x8F\xBF\xBF", ok, "U+10FFFF"},
        {"<a>\xD0", 3, "lead byte at the end"},
        {"ab\xE2\x82", 2, "three-byte sequence cut off"},
        {"\x80", 0, "lone continuation byte"},
        {"\xC0\xAF", 0, "overlong two bytes"},
        {"\xE0\x80\xAF", 0, "overlong three bytes"},
        {"\xF0\x80\x80\xAF", 0, "overlong four bytes"},
        {"x\xED\xA0\x80", 1, "encoded surrogate"},
        {"\xF4\x90\x80\x80", 0, "above U+10FFFF"},
        {"\xF8\x88\x80\x80\x80", 0, "five-byte form"},
        {"\xC3\x28", 0, "lead byte before ASCII"},
        {std::string("a\0b", 3), 1, "zero byte"},
    };
    for (const Case& c : cases) {
        std::size_t expected = c.expected == ok ? c.text.size() : c.expected;
        EXPECT_EQ(firstInvalidUtf8(c.text), expected) << c.what;
    }
}

// The scan must never see less nesting than TinyXML builds: each case hides or fakes elements
// in a construct whose end TinyXML decides by its own rules.
TEST(XmlDocument, NestingScanFollowsTinyXmlsReadingRules)
{
    struct Case {
        std::string text;
        std::size_t depth;
        const char* what;
    };
    // Each depth is what the scan must return. "<a x=1/><b/>" gives 1 because the unquoted value
    // stops at '/', which leaves <a/> empty and <b/> beside it rather than inside it.
    const Case cases[] = {
        {"<a><b><c/></b></a>", 3, "an empty element holds no level below it"},
        {"<a x='/>'><b/></a>", 2, "quoted '/>' does not close the tag"},
        {"<a x=\"'>\"><b y='\"'><c/></b></a>", 3, "each quote ends only its own kind"},
        {"<a x=1/><b/>", 1, "unquoted value ends at '/'"},
        {"<a><!-- <b><c><d> --><e/></a>", 2, "elements inside a comment are text"},
        {"<a><![CDATA[<b><c>]]><d/></a>", 2, "elements inside CDATA are text"},
        {"<?xml version='1.0' encoding=\"UTF-8\"?><a><b/></a>", 2, "declaration"},
        {"<?xml version='> <q x='?><a><b><c/></b></a>", 3, "a quoted declaration value may hold '>'"},
        {"<?xml foo='><a><b><c/></b></a>'?>", 3, "other declaration words end at '>'"},
        {"<!DOCTYPE a><a><b/></a>", 2, "document type is an unknown node"},
        {"<?pi x='><a><b><c/></b></a>", 3, "processing instruction ends at the first '>'"},
        {"<a><1 x='><b><c/></b>'</a>", 3, "'<' before a digit is an unknown node"},
        {"<a>&#x3C;b>&lt;c></a>", 1, "entities are text"},
        {"</a><a><b/></a>", 2, "an end tag at the top level is unknown"},
        {"<\xC3\xA4><\xC3\xB6/></\xC3\xA4>", 2, "names in UTF-8"},
        {"<_a><b></b></_a>", 2, "name starting with '_'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xmlNestingDepth(c.text), c.depth) << c.what;
        TiXmlDocument document;
        std::string error;
        // Text that TinyXML refuses builds no tree, so for such a case only the exact depth is
        // checked.
        if (parseXml(c.text, "case", document, error)) {
            EXPECT_LE(builtDepth(document), xmlNestingDepth(c.text)) << c.what;
        }
    }
}

TEST(XmlDocument, RefusesWhatTinyXmlCannotReadSafely)
{
    struct Case {
        std::string text;
        const char* reason;
    };
    // reason is a piece the error text must contain. One level past kMaxXmlDepth is refused, while
    // kMaxXmlDepth itself parses in the next test, so the limit includes its own value. A
    // mismatched end tag yields TinyXML's position text, and empty text yields its empty-document
    // message.
    const Case cases[] = {
        {TestSupport::kTrailingLeadByte, "not UTF-8 text (an invalid byte at offset 3)"},
        {std::string("<a>\0</a>", 8), "not UTF-8 text (a zero byte at offset 3)"},
        {TestSupport::nestedXml("", "a", "", TestSupport::kDeepNesting, ""), "elements nested deeper than 256 levels"},
        {TestSupport::nestedXml("", "a", "", kMaxXmlDepth + 1, ""), "elements nested deeper than 256 levels"},
        {"<a><b></a>", "line 1, column"},
        {"", "Error document empty."},
    };
    for (const Case& c : cases) {
        TiXmlDocument document;
        std::string error;
        EXPECT_FALSE(parseXml(c.text, "/x/settings.xml", document, error)) << c.reason;
        // rfind with a start position of 0 can only match at the front, so this checks that the
        // message begins with the source name and ": ".
        EXPECT_EQ(error.rfind("/x/settings.xml: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(XmlDocument, ParsesTheDeepestAllowedDocumentAndReadsLineEndsAsXmlDoes)
{
    TiXmlDocument document;
    std::string error;
    // The deepest allowed document must parse and build exactly kMaxXmlDepth levels. This pairs
    // with the refusal of one level more in the previous test.
    ASSERT_TRUE(parseXml(TestSupport::nestedXml("", "a", "", kMaxXmlDepth, ""), "deep", document, error)) << error;
    EXPECT_EQ(builtDepth(document), kMaxXmlDepth);

    // Both "\r\n" and a lone "\r" in the attribute come back as "\n", as XML's line-end handling
    // requires, while the UTF-8 text is kept byte for byte.
    ASSERT_TRUE(parseXml("<a x=\"1\r\n2\r3\">\xC3\xA4</a>", "lines", document, error)) << error;
    EXPECT_STREQ(document.RootElement()->Attribute("x"), "1\n2\n3");
    EXPECT_STREQ(document.RootElement()->GetText(), "\xC3\xA4");
}

TEST(XmlDocument, FileErrorsNameTheFile)
{
    TestSupport::TempFolder folder;
    TiXmlDocument document;
    std::string error;
    const std::string missing = folder / "missing.xml";
    // A missing file fails with ERROR_FILE_NOT_FOUND in lastError, and its message is led by the
    // path.
    EXPECT_FALSE(loadXmlFile(missing, document, error));
    EXPECT_EQ(lastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(error.rfind(missing + ": ", 0), 0u) << error;

    // A file whose content fails the UTF-8 check reports ERROR_INVALID_DATA. Its message is
    // exactly the path joined to the reason parseXml gives for the same text.
    const std::string bad = folder.write("bad.xml", TestSupport::kTrailingLeadByte);
    EXPECT_FALSE(loadXmlFile(bad, document, error));
    EXPECT_EQ(lastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(error, bad + ": not UTF-8 text (an invalid byte at offset 3)");

    const std::string good = folder.write("good.xml", "<a><b/></a>");
    ASSERT_TRUE(loadXmlFile(good, document, error)) << error;
    EXPECT_STREQ(document.RootElement()->FirstChildElement()->Value(), "b");
}

}  // namespace

}  // namespace XmlDocumentTestUnit
