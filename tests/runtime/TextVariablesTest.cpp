/*
 * Tests TextVariables, a case-sensitive map from names to text values. set stores a value only
 * while the name is missing, replace and the index operator overwrite it, and get returns empty
 * text for an unknown name. The setters take strings, booleans, Results and integers, and store
 * each one as text; toText prints numbers without the global locale's digit grouping. A set can be
 * given a parent, and a lookup that misses moves up the parent chain.
 */
#include "runtime/TextVariables.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <locale>
#include <string>

namespace TextVariablesTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

TEST(TextVariables, FirstValueWinsUntilReplaced)
{
    Utils::TextVariables vars;
    vars.set("drive", "Model A");
    vars.set("drive", "Model B");
    vars.set("drive", 7);
    // Both later sets are ignored because the name already holds "Model A", whatever type the new
    // value has.
    EXPECT_EQ(vars.get("drive"), "Model A");

    vars.replace("drive", 5);
    EXPECT_EQ(vars.get("drive"), "5");
    // replace also creates a name that does not exist yet.
    vars.replace("fresh", -3);
    EXPECT_EQ(vars.get("fresh"), "-3");

    // The index operator overwrites text, and creates a missing name that set() then keeps.
    vars["drive"] = "Model C";
    EXPECT_EQ(vars.get("drive"), "Model C");
    // Assigning through [] to a new name creates it, so the set that follows finds the name
    // present and leaves "1.0" in place.
    vars["entry"] = "1.0";
    vars.set("entry", "2.0");
    EXPECT_EQ(vars.get("entry"), "1.0");
}

struct SetterCase {
    const char* label;
    std::function<void(Utils::TextVariables&)> set;
    std::string expected;
};

class TextVariablesSetter : public ::testing::TestWithParam<SetterCase> {};

TEST_P(TextVariablesSetter, StoresTheValueAsText)
{
    Utils::TextVariables vars;
    GetParam().set(vars);
    EXPECT_TRUE(vars.contains("v"));
    EXPECT_EQ(vars.get("v"), GetParam().expected);
}

// The label names each generated test. A null pointer stores empty text and a Result stores its
// name, while the integer extremes check that no width is narrowed and no sign is lost.
INSTANTIATE_TEST_SUITE_P(Types, TextVariablesSetter,
    ::testing::Values(
        SetterCase{"string", [](auto& v) { v.set("v", std::string("Samsung 850")); }, "Samsung 850"},
        SetterCase{"literal", [](auto& v) { v.set("v", "42%"); }, "42%"},
        SetterCase{"emptyLiteral", [](auto& v) { v.set("v", ""); }, ""},
        SetterCase{"nullPointer", [](auto& v) { v.set("v", static_cast<const char*>(nullptr)); }, ""},
        SetterCase{"true", [](auto& v) { v.set("v", true); }, "true"},
        SetterCase{"false", [](auto& v) { v.set("v", false); }, "false"},
        SetterCase{"resultOK", [](auto& v) { v.set("v", resOK); }, "resOK"},
        SetterCase{"result33", [](auto& v) { v.set("v", static_cast<Result>(33)); }, "resNotSupported"},
        SetterCase{"negativeI32", [](auto& v) { v.set("v", i32(-7)); }, "-7"},
        SetterCase{"minI32", [](auto& v) { v.set("v", std::numeric_limits<i32>::min()); }, "-2147483648"},
        SetterCase{"maxU32", [](auto& v) { v.set("v", std::numeric_limits<u32>::max()); }, "4294967295"},
        SetterCase{"minI64", [](auto& v) { v.set("v", std::numeric_limits<i64>::min()); },
            "-9223372036854775808"},
        SetterCase{"maxU64", [](auto& v) { v.set("v", std::numeric_limits<u64>::max()); },
            "18446744073709551615"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TextVariables, MissingNamesAndCase)
{
    Utils::TextVariables vars;
    vars.set("Model", "X");
    // Names are compared with case, so "model" is a separate entry from "Model".
    EXPECT_FALSE(vars.contains("model"));
    EXPECT_EQ(vars.get("model"), "");
    EXPECT_FALSE(vars.contains("missing"));
    EXPECT_TRUE(vars.get("missing").empty());

    vars.set("model", "y");
    EXPECT_EQ(vars.get("Model"), "X");
    EXPECT_EQ(vars.get("model"), "y");

    // noTextVariables holds no entries, so every lookup in it misses.
    EXPECT_FALSE(Utils::noTextVariables.contains("Model"));
    EXPECT_EQ(Utils::noTextVariables.get("Model"), "");
}

TEST(TextVariables, LookupsFallBackAlongTheParentChain)
{
    Utils::TextVariables grandparent;
    grandparent.set("app", "Trovik");
    grandparent.set("drive", "old");
    Utils::TextVariables parent;
    parent.setParent(&grandparent);
    parent.set("version", 3);
    Utils::TextVariables child;
    child.setParent(&parent);
    child.set("drive", "new");

    EXPECT_TRUE(child.contains("app"));
    EXPECT_EQ(child.get("app"), "Trovik");
    EXPECT_EQ(child.get("version"), "3");
    // The nearest set that holds the name answers.
    EXPECT_EQ(child.get("drive"), "new");
    // parent has no "drive" of its own and answers from grandparent; the child's entry changes the
    // answer only for lookups through the child.
    EXPECT_EQ(parent.get("drive"), "old");
    EXPECT_FALSE(child.contains("nowhere"));
    EXPECT_EQ(child.get("nowhere"), "");
    // A parent's value does not block setting the name in the child.
    child.set("app", "Other");
    EXPECT_EQ(child.get("app"), "Other");
}

// A locale that groups thousands, as a user's locale might.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(TextVariables, ToTextIgnoresTheGlobalLocale)
{
    // locale::global returns the previous locale, which is kept so it can be restored. The new
    // locale puts '.' between groups of three digits, so locale-aware printing would give
    // -1.234.567.
    const std::locale old = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    const std::string bigSigned = Utils::toText(i64(-1234567));
    const std::string bigUnsigned = Utils::toText(u32(4000000000u));
    Utils::TextVariables vars;
    vars.set("n", u64(1234567));
    // The old locale is restored before any check, so the other tests run under it whatever the
    // results here.
    std::locale::global(old);

    EXPECT_EQ(bigSigned, "-1234567");
    EXPECT_EQ(bigUnsigned, "4000000000");
    EXPECT_EQ(vars.get("n"), "1234567");
}

}  // namespace

}  // namespace TextVariablesTestUnit
