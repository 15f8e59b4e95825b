#include "runtime/CaseMapping.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace CaseMappingTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Utils;

namespace {

const char* const kUnicodeDir = "/usr/share/unicode/";

// The simple lowercase and uppercase mappings of UnicodeData.txt (fields 13 and 12).
struct UnicodeMappings {
    std::map<u32, u32> lower;
    std::map<u32, u32> upper;
    std::string version;
    bool loaded = false;
};

const UnicodeMappings& unicodeMappings()
{
    static const UnicodeMappings data = [] {
        UnicodeMappings m;
        std::ifstream in(std::string(kUnicodeDir) + "UnicodeData.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::stringstream ss(line);
            std::string field;
            while (std::getline(ss, field, ';'))
                fields.push_back(field);
            if (fields.size() < 14)
                continue;
            const u32 cp = std::stoul(fields[0], nullptr, 16);
            if (!fields[12].empty())
                m.upper[cp] = std::stoul(fields[12], nullptr, 16);
            if (!fields[13].empty())
                m.lower[cp] = std::stoul(fields[13], nullptr, 16);
            m.loaded = true;
        }
        std::ifstream folding(std::string(kUnicodeDir) + "CaseFolding.txt");
        std::string first;
        std::getline(folding, first);
        std::smatch match;
        if (std::regex_search(first, match, std::regex("CaseFolding-([0-9.]+)\\.txt")))
            m.version = match[1];
        return m;
    }();
    return data;
}

std::vector<CasePair> rows(const CasePair* table)
{
    std::vector<CasePair> out;
    for (const CasePair* p = table; p->first != 0 || p->second != 0; ++p)
        out.push_back(*p);
    return out;
}

void checkTableAgainst(const CasePair* table, const std::map<u32, u32>& data, const char* what)
{
    SCOPED_TRACE(what);
    const auto tableRows = rows(table);
    ASSERT_FALSE(tableRows.empty());
    u32 previous = 0;
    for (const CasePair& row : tableRows) {
        EXPECT_GT(row.first, previous) << "rows out of order or repeated at U+" << std::hex << row.first;
        previous = row.first;
        const auto it = data.find(row.first);
        if (it == data.end()) {
            ADD_FAILURE() << "U+" << std::hex << row.first << " has no mapping in UnicodeData.txt";
            continue;
        }
        EXPECT_EQ(row.second, it->second) << "U+" << std::hex << row.first;
    }
    // Made from this very data: then it holds every mapping, not only correct ones.
    if (unicodeMappings().version == caseTableUnicodeVersion()) {
        EXPECT_EQ(tableRows.size(), data.size());
    }
}

}  // namespace

// Every mapping the table holds is the simple mapping UnicodeData.txt gives for that code
// point; and when the installed data is the version the table was generated from, the table
// holds all of them.
TEST(CaseMapping, TableMatchesTheUnicodeData)
{
    const UnicodeMappings& data = unicodeMappings();
    ASSERT_TRUE(data.loaded) << "UnicodeData.txt is missing; scripts/setup installs unicode-data";
    checkTableAgainst(lowerCaseTable(), data.lower, "lowercase");
    checkTableAgainst(upperCaseTable(), data.upper, "uppercase");
}

// Every unit of the Basic Multilingual Plane maps as the Unicode data says, or stays.
TEST(CaseMapping, WideFormsMapEveryBMPUnitAsTheDataSays)
{
    const UnicodeMappings& data = unicodeMappings();
    ASSERT_TRUE(data.loaded);
    std::u16string all;
    std::u16string lower;
    std::u16string upper;
    for (u32 c = 1; c <= 0xFFFF; ++c) {
        all += static_cast<char16_t>(c);
        const auto l = data.lower.find(c);
        lower += static_cast<char16_t>(l == data.lower.end() ? c : l->second);
        const auto u = data.upper.find(c);
        upper += static_cast<char16_t>(u == data.upper.end() ? c : u->second);
    }
    const std::u16string gotLower = toLowerWide(all);
    const std::u16string gotUpper = toUpperWide(all);
    ASSERT_EQ(gotLower.size(), all.size());
    ASSERT_EQ(gotUpper.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(static_cast<u32>(gotLower[i]), static_cast<u32>(lower[i])) << "lower of U+" << std::hex << (i + 1);
        EXPECT_EQ(static_cast<u32>(gotUpper[i]), static_cast<u32>(upper[i])) << "upper of U+" << std::hex << (i + 1);
    }
}

TEST(CaseMapping, UTF8Texts)
{
    struct Case {
        const char* in;
        const char* lower;
        const char* upper;
    };
    const Case cases[] = {
        {"", "", ""},
        {"Hello, World 123", "hello, world 123", "HELLO, WORLD 123"},
        {"\u00c4BC", "\u00e4bc", "\u00c4BC"},
        // Letters whose lower or upper form is another letter, never a mark or a different letter:
        {"\u00df", "\u00df", "\u00df"},                  // sharp s has no one-letter upper form
        {"\u1e9e", "\u00df", "\u1e9e"},                  // capital sharp s
        {"\u0130", "i", "\u0130"},                       // capital I with dot above
        {"\u0131", "\u0131", "I"},                       // dotless i
        {"\u03b9", "\u03b9", "\u0399"},                  // iota
        {"\u0345", "\u0345", "\u0399"},                  // combining ypogegrammeni
        {"\u00b5", "\u00b5", "\u039c"},                  // micro sign
        {"\u03bc", "\u03bc", "\u039c"},                  // mu
        {"\u03c2\u03c3\u03a3", "\u03c2\u03c3\u03c3", "\u03a3\u03a3\u03a3"},  // final and ordinary sigma
        {"\u01c4\u01c5\u01c6", "\u01c6\u01c6\u01c6", "\u01c4\u01c4\u01c4"},  // dz digraphs with title case
        {"\u1f88", "\u1f80", "\u1f88"},                  // alpha with psili and prosgegrammeni
        {"\u0149", "\u0149", "\u0149"},                  // n preceded by apostrophe
        {"\ufb00", "\ufb00", "\ufb00"},                  // ff ligature
        {"\u0307", "\u0307", "\u0307"},                  // combining dot above
        {"\u212a", "k", "\u212a"},                       // Kelvin sign
        {"\u0410\u0431\u0432", "\u0430\u0431\u0432", "\u0410\u0411\u0412"},  // Cyrillic
        // Outside the Basic Multilingual Plane nothing changes.
        {"\U00010400\U00010428", "\U00010400\U00010428", "\U00010400\U00010428"},
        // Ill-formed UTF-8 is cut where the conversion to wide text cuts it.
        {"Ab\xc3(Cd", "ab", "AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(toLower(c.in), c.lower);
        EXPECT_EQ(toUpper(c.in), c.upper);
    }
}

TEST(CaseMapping, IsLowerAndIsUpper)
{
    struct Case {
        const char* text;
        bool lower;
        bool upper;
    };
    const Case cases[] = {
        {"", true, true},
        {"123 -", true, true},
        {"abc", true, false},
        {"ABC", false, true},
        {"aBc", false, false},
        {"\u00e4\u00df", true, false},
        {"\u00c4", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isLower(c.text), c.lower);
        EXPECT_EQ(isUpper(c.text), c.upper);
    }
    EXPECT_TRUE(isLowerWide(u"stra\u00dfe"));
    EXPECT_FALSE(isUpperWide(u"stra\u00dfe"));
    EXPECT_TRUE(isUpperWide(u"STRASSE"));
    EXPECT_FALSE(isLowerWide(u"\u0130"));
}

}  // namespace CaseMappingTestUnit
