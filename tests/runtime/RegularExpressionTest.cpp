/*
 * Tests the regular expression wrapper: compiling with case and UTF-8 flags, searching a subject,
 * the groups a match returns, and how compile and execution errors are reported. It also covers
 * copying and the cap on returned groups. A match fills a RegexMatch, where groups[0] is the whole
 * match and groups[n] the n-th capture.
 */
#include "runtime/RegularExpression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace RegularExpressionTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using Groups = std::vector<std::string>;

TEST(RegularExpression, MatchesOnATable)
{
    struct Case {
        const char* pattern;
        bool caseSensitive;
        bool utf8;
        std::string subject;
        bool matches;
        Groups groups;
    };
    // Matching searches the whole subject, so "ab" is found inside "xxab". A capture that took no
    // part gives an empty string, as group 1 of "(a)|(b)" on "b" shows. Under the UTF-8 flag, "."
    // covers both bytes of é, and case folding reaches É.
    const Case cases[] = {
        {"ab", false, false, "AB", true, {"AB"}},
        {"ab", true, false, "AB", false, {}},
        {"ab", true, false, "xxab", true, {"ab"}},
        {"(a)|(b)", true, false, "b", true, {"b", "", "b"}},
        {"^Samsung SSD (8[0-9]0) (EVO|PRO)", false, false, "SAMSUNG SSD 860 EVO 500GB", true, {"SAMSUNG SSD 860 EVO", "860", "EVO"}},
        {"^INTEL SSDSC2", true, false, "Crucial_CT500", false, {}},
        {"lng\\.([a-z]{2})\\.lng$", true, false, "trovik.lng.de.lng", true, {"lng.de.lng", "de"}},
        // Under the UTF-8 flag one character is one character, not its bytes.
        {"^.$", true, true, "\xC3\xA9", true, {"\xC3\xA9"}},
        {"^.$", true, false, "\xC3\xA9", false, {}},
        {"\xC3\xA9", false, true, "\xC3\x89", true, {"\xC3\x89"}},
        // Bytes after a NUL in the subject take part in the match.
        {"b$", true, false, std::string("a\0b", 3), true, {"b"}},
    };
    for (const Case& c : cases) {
        Utils::RegularExpression re(c.pattern, c.caseSensitive, c.utf8);
        ASSERT_TRUE(re.isCompiled()) << c.pattern << ": " << re.errorText();
        Utils::RegexMatch m;
        EXPECT_EQ(re.match(c.subject, m), c.matches) << c.pattern << " on " << c.subject;
        EXPECT_EQ(m.groups, c.groups) << c.pattern << " on " << c.subject;
        EXPECT_EQ(m.matched, c.matches) << c.pattern;
        EXPECT_EQ(m.error, 0) << c.pattern;
    }
}

TEST(RegularExpression, CompileErrorsOnATable)
{
    // A duplicate group name fails to compile, just as unbalanced brackets and bad repeats do.
    const char* patterns[] = {"(ab", "ab)", "[a-", "a{2,1}", "*x", "(?<n>a)(?<n>b)"};
    for (const char* p : patterns) {
        Utils::RegularExpression re(p, true, false);
        EXPECT_FALSE(re.isCompiled()) << p;
        EXPECT_FALSE(re.errorText().empty()) << p;
        EXPECT_NE(re.errorCode(), 0) << p;
        // The object stays usable: every match fails without an execution error.
        Utils::RegexMatch m;
        // Stale values must be cleared: matching with an uncompiled pattern leaves no groups,
        // matched false and error 0.
        m.groups = {"stale"};
        m.error = -99;
        EXPECT_FALSE(re.match("ab", m)) << p;
        EXPECT_TRUE(m.groups.empty());
        EXPECT_FALSE(m.matched);
        EXPECT_EQ(m.error, 0);
    }
    Utils::RegularExpression re("abc(", true, false);
    // The offset for "abc(" is 4, the pattern's length.
    EXPECT_EQ(re.errorOffset(), 4);
    // A bad UTF-8 pattern under the UTF-8 flag is a compile error too.
    Utils::RegularExpression bad("\xC3(", true, true);
    EXPECT_FALSE(bad.isCompiled());
}

TEST(RegularExpression, RecompilingClearsAnEarlierError)
{
    Utils::RegularExpression re("(", true, false);
    EXPECT_FALSE(re.isCompiled());
    // A later good compile clears the earlier error code and offset, and x+ then finds "xx" in
    // "axxb".
    EXPECT_TRUE(re.compile("x+", true, false));
    EXPECT_EQ(re.errorCode(), 0);
    EXPECT_EQ(re.errorOffset(), 0);
    Utils::RegexMatch m;
    EXPECT_TRUE(re.match("axxb", m));
    EXPECT_EQ(m.groups, Groups{"xx"});
}

TEST(RegularExpression, DefaultMatchesEverySubjectWithAnEmptyGroup)
{
    // A default object matches every subject, the empty one included, with one empty whole-match
    // group.
    Utils::RegularExpression re;
    for (const std::string subject : {"", "anything", "\n"}) {
        Utils::RegexMatch m;
        EXPECT_TRUE(re.match(subject, m));
        EXPECT_EQ(m.groups, Groups{""});
        EXPECT_TRUE(m.matched);
    }
}

TEST(RegularExpression, InvalidUtf8SubjectGivesTheExecutionError)
{
    Utils::RegularExpression re("a", true, true);
    Utils::RegexMatch m;
    EXPECT_FALSE(re.match("a\xFF", m));
    // An invalid UTF-8 subject under the UTF-8 flag gives a negative error and no match.
    EXPECT_LT(m.error, 0);
    EXPECT_FALSE(m.matched);
}

TEST(RegularExpression, CopiesCompileTheirOwnPattern)
{
    Utils::RegularExpression original("^(x)Y", false, false);
    Utils::RegularExpression copy(original);
    Utils::RegularExpression assigned("never", true, false);
    assigned = original;
    // Recompiling the original must leave the copies alone. Each copy keeps the pattern and the
    // case-insensitive flag, so "^(x)Y" matches "xy" in "xyz".
    original.compile("other", true, false);
    for (const Utils::RegularExpression* re : {&copy, &assigned}) {
        EXPECT_EQ(re->pattern(), "^(x)Y");
        EXPECT_FALSE(re->caseSensitive());
        Utils::RegexMatch m;
        EXPECT_TRUE(re->match("xyz", m));
        EXPECT_EQ(m.groups, (Groups{"xy", "x"}));
    }
    Utils::RegularExpression& self = assigned;
    // Self-assignment must leave the object compiled and still case-insensitive.
    assigned = self;
    Utils::RegexMatch m;
    EXPECT_TRUE(assigned.match("XY", m));
}

TEST(RegularExpression, MoreGroupsThanTheVectorHoldsStillReturnsTheFirstHundred)
{
    std::string pattern;
    std::string subject;
    for (int i = 0; i < 120; ++i) {
        pattern += "(.)";
        subject += static_cast<char>('A' + i % 26);
    }
    Utils::RegularExpression re(pattern, true, false);
    ASSERT_TRUE(re.isCompiled());
    Utils::RegexMatch m;
    ASSERT_TRUE(re.match(subject, m));
    EXPECT_TRUE(m.matched);
    // Only 100 groups come back: the whole match and captures 1 to 99. groups[99] holds
    // subject[98], which is 'A' + 98 % 26, that is 'U'.
    ASSERT_EQ(m.groups.size(), 100u);
    EXPECT_EQ(m.groups[0], subject);
    EXPECT_EQ(m.groups[1], "A");
    EXPECT_EQ(m.groups[99], std::string(1, static_cast<char>('A' + 98 % 26)));
}

}  // namespace

}  // namespace RegularExpressionTestUnit
