/*
 * Checks the tokenizer that turns translation text into a tree of literals, variable references
 * $(…), string-ID references $[…] and code blocks ${…}, and then checks how such trees expand
 * through a language held by a TranslationManager. The helper describe flattens a tree into a
 * short string, so each table row can compare a whole tree at once. Before any case runs, the
 * ExpansionTest fixture sets up one English language with its strings and two global variables. It
 * also registers the manager's expand callback, because several code strings call it.
 */
#include "framework/Token.h"

#include "framework/LanguageDescription.h"
#include "framework/Translation.h"
#include "framework/TranslationManager.h"
#include "framework/TranslationTestSupport.h"

#include <gtest/gtest.h>

namespace TokenTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using namespace Translation;

// A compact picture of a token tree: "literal", V(...), C(...), S(...) and containers as
// parts joined by "+".
std::string describe(const Token& token)
{
    // Each of the five kinds returns inside the switch, so the trailing "?" is reached only for a
    // kind that none of these cases names.
    switch (token.kind()) {
    case Token::tkLiteral: return "'" + static_cast<const TokenLiteral&>(token).text() + "'";
    case Token::tkContainer: {
        std::string out;
        for (const auto& part : static_cast<const TokenContainer&>(token).tokens())
            out += (out.empty() ? "" : "+") + describe(*part);
        return out;
    }
    case Token::tkVariable: return "V(" + describe(static_cast<const TokenReference&>(token).inner()) + ")";
    case Token::tkCode: return "C(" + describe(static_cast<const TokenReference&>(token).inner()) + ")";
    case Token::tkStringID: return "S(" + describe(static_cast<const TokenReference&>(token).inner()) + ")";
    }
    return "?";
}

TEST(TokenTest, TokenizerBuildsTheTreeOrRefusesUnterminatedReferences)
{
    struct Case {
        const char* text;
        const char* tree;  // null: does not parse
    };
    // A lone "$" or a stray bracket stays literal text, as in "$$(a)" giving '$'+V('a'). A
    // reference must close with its own bracket kind, so "$(a]" is refused just as an unclosed
    // "$(Dir" is.
    const Case cases[] = {
        {"", "''"},
        {"Cost: $5", "'Cost: $5'"},
        {"a $ sign", "'a $ sign'"},
        {"ends in $", "'ends in $'"},
        {"brackets ) ] } ( [ { stay", "'brackets ) ] } ( [ { stay'"},
        {"$(Count) files", "V('Count')+' files'"},
        {"$()", "V('')"},
        {"a$[id]b", "'a'+S('id')+'b'"},
        {"$[$(Page).Title]", "S(V('Page')+'.Title')"},
        {"$($(kind)Name)", "V(V('kind')+'Name')"},
        {"${return ')' .. ']'}", "C('return ')' .. ']'')"},
        {"${return $(A) + 1}", "C('return '+V('A')+' + 1')"},
        {"$(a)$(b)", "V('a')+V('b')"},
        {"$$(a)", "'$'+V('a')"},
        {"$(Dir", nullptr},
        {"${return 1", nullptr},
        {"$[id", nullptr},
        {"ok $(a) then $(b", nullptr},
        {"$($(kind)Name", nullptr},
        {"$(a]", nullptr},
    };
    for (const Case& c : cases) {
        std::size_t end = 0;
        // When parsing succeeds, end is checked against the text length, which proves that the
        // whole text was consumed and nothing was left after the tree.
        std::unique_ptr<Token> token = tokenize(0, end, nullptr, c.text);
        if (!c.tree) {
            EXPECT_EQ(token, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(token, nullptr) << c.text;
        EXPECT_EQ(describe(*token), c.tree) << c.text;
        EXPECT_EQ(end, std::string(c.text).size()) << c.text;
    }
}

// Each nesting level costs a level of recursion when parsing and evaluating: a language file
// nested deeper than the parser allows is refused rather than running the stack out.
TEST(TokenTest, NestingTooDeepIsRefusedNotOverflowed)
{
    // For example, nested(2) gives "$($(x))", a text with two variable levels around "x".
    auto nested = [](std::size_t levels) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i)
            text += "$(";
        text += "x";
        text.append(levels, ')');
        return text;
    };
    std::size_t end = 0;
    // 256 levels are the most that parse. One level more is refused, and a million levels are
    // refused too instead of exhausting the stack.
    EXPECT_NE(tokenize(0, end, nullptr, nested(256)), nullptr);
    EXPECT_EQ(tokenize(0, end, nullptr, nested(257)), nullptr);
    EXPECT_EQ(tokenize(0, end, nullptr, nested(1000000)), nullptr);
}

// Builds a fresh manager with English as its only, selected language before each test, so that
// expand and translate always have a current language to work with.
class ExpansionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(manager.addLanguage(LanguageDescription("en", "English", "English")));
        ASSERT_TRUE(manager.setLanguage("en"));
        // The manager's Lua function, as a load registers it.
        ASSERT_TRUE(manager.vm().registerCallback("expand", &manager));
        language = manager.findLanguage("en");
        // Each entry sets up one expansion path: a plain variable, an ID built from a variable, a
        // missing ID, Lua code, self-reference, an empty text, globals, a parent lookup, Lua
        // calling expand, and a reference inside a Lua string literal.
        const TestSupport::StringList strings = {
            {"Files", "$(Count) files"},
            {"Other", "other text"},
            {"PanelWipe.Title", "Wipe title"},
            {"ByPage", "$[$(Page).Title]"},
            {"Missing", "<$[Nowhere]>"},
            {"Double", "${return Vars.A * 2}"},
            {"Self", "a$[Self]b"},
            {"Empty", ""},
            {"Global", "$(G)/$(App)"},
            {"Inner", "[$(A)]"},
            {"CallsExpand", "${return expand('Inner') .. expand('Other')}"},
            {"Nested", "${return '$(A)' .. 1}"},
        };
        for (const auto& [id, value] : strings)
            ASSERT_TRUE(language->setString(id, value)) << id;
        manager.globalVariables().set("G", "global");
        manager.globalVariables().set("App", "app");
    }

    TranslationManager manager;
    Language* language = nullptr;
};

TEST_F(ExpansionTest, ExpandsVariablesIDsAndCode)
{
    Utils::TextVariables parent;
    parent.set("A", "from parent");

    struct Case {
        const char* id;
        std::vector<std::pair<std::string, std::string>> variables;
        const Utils::TextVariables* parent;
        const char* expected;
    };
    // Undefined variables become "[UDV:name]" and undefined IDs become "[UDS:id]". Given variables
    // shadow globals ("mine/app"), and a missing name falls through to the parent. For "Nested",
    // $(A) is replaced inside the Lua text before the code runs, so "'7' .. 1" gives "71".
    const Case cases[] = {
        {"Files", {{"Count", "3"}}, nullptr, "3 files"},
        {"Files", {}, nullptr, "[UDV:Count] files"},
        {"ByPage", {{"Page", "PanelWipe"}}, nullptr, "Wipe title"},
        {"Missing", {}, nullptr, "<[UDS:Nowhere]>"},
        {"Undefined", {}, nullptr, "[UDS:Undefined]"},
        {"Double", {{"A", "21"}}, nullptr, "42"},
        {"Self", {}, nullptr, "a[RECURSION ERROR #1]b"},
        {"Empty", {}, nullptr, ""},
        {"Global", {}, nullptr, "global/app"},
        {"Global", {{"G", "mine"}}, nullptr, "mine/app"},
        {"Inner", {}, &parent, "[from parent]"},
        {"CallsExpand", {{"A", "5"}}, nullptr, "[5]other text"},
        {"Nested", {{"A", "7"}}, nullptr, "71"},
    };
    for (const Case& c : cases) {
        Utils::TextVariables variables;
        // Most cases pass a null parent, so only the given variables and the manager's globals are
        // visible.
        variables.setParent(c.parent);
        for (const auto& [name, value] : c.variables)
            variables.set(name, value);
        EXPECT_EQ(language->expand(c.id, variables), c.expected) << c.id;
    }
}

TEST_F(ExpansionTest, CodeFailuresGiveTheErrorOrNothing)
{
    Utils::TextVariables text;
    text.set("A", "x");
    // With A set to "x", "Vars.A * 2" fails in Lua, and the Lua error message is returned as the
    // text.
    const std::string failed = language->expand("Double", text);
    EXPECT_NE(failed.find("arithmetic"), std::string::npos) << failed;
    ASSERT_TRUE(language->setString("Broken", "${return (}"));
    // A syntax error in the code expands to an empty string rather than an error message.
    EXPECT_EQ(language->expand("Broken", Utils::noTextVariables), "");
}

TEST_F(ExpansionTest, SetStringRefusesUnparsableText)
{
    // The refused value must not replace the stored one, so "Other" still expands to its old text.
    EXPECT_FALSE(language->setString("Other", "$(unterminated"));
    EXPECT_EQ(language->expand("Other", Utils::noTextVariables), "other text");
}

TEST_F(ExpansionTest, LongChainsStopAfterFiftyNestedIDs)
{
    // Sets up a chain of sixty IDs, where C0 is "0:$[C1]", C1 is "1:$[C2]", and so on.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(language->setString("C" + std::to_string(i), std::to_string(i) + ":$[C" + std::to_string(i + 1) + "]"));
    // Only C0 through C50 expand, which gives 51 numbers, before the nesting limit puts in marker
    // #2. The marker differs from the #1 that a direct self-reference gets.
    std::string expected;
    for (int i = 0; i <= 50; ++i)
        expected += std::to_string(i) + ":";
    expected += "[RECURSION ERROR #2]";
    EXPECT_EQ(language->expand("C0", Utils::noTextVariables), expected);
}

TEST_F(ExpansionTest, LuaCallsNestedTooDeepAreRefused)
{
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(language->setString("L" + std::to_string(i),
                                        "${return '" + std::to_string(i) + "' .. expand('L" + std::to_string(i + 1) + "')}"));
    // Each L string runs Lua that calls expand on the next one. Only the texts of L0 through L10
    // appear before the Lua nesting limit stops the chain with its message.
    EXPECT_EQ(manager.translate("L0", Utils::noTextVariables), "012345678910[Too many recursive lua calls]");
}

}  // namespace

}  // namespace TokenTestUnit
