/*
 * Tests the Configuration Group and Value types. splitPath cuts a path into its first component
 * and the rest. getValue and getGroup create missing groups on the way, while the find and has
 * lookups create nothing. Removing a group moves later groups up, and a Value converts between
 * integer, string and float.
 */
#include "framework/Group.h"

#include <gtest/gtest.h>

namespace SettingsGroupTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Configuration;

// splitPath skips leading slashes, takes up to the next '/' as head, and gives everything after
// that one slash as tail, so A//B gives tail /B. head and tail start as "x" to show that every
// case here overwrites them.
TEST(SettingsGroup, SplitPath)
{
    const struct {
        const char* path;
        const char* head;
        const char* tail;
    } cases[] = {
        {"A", "A", ""}, {"A/B/C", "A", "B/C"}, {"//A/B", "A", "B"}, {"A//B", "A", "/B"}, {"", "", ""}, {"/", "", ""},
    };
    for (const auto& c : cases) {
        std::string head = "x", tail = "x";
        splitPath(c.path, head, tail);
        EXPECT_EQ(head, c.head) << c.path;
        EXPECT_EQ(tail, c.tail) << c.path;
    }
}

TEST(SettingsGroup, PathOperations)
{
    Group root("", "");
    EXPECT_EQ(root.path(), "/");
    // getValue creates the groups Windows and Main on the way and an unset value X.
    Value* x = root.getValue("Windows/Main/X");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->type(), vtNotSet);
    EXPECT_TRUE(root.hasValue("Windows/Main/X"));
    EXPECT_EQ(root.findValue("//Windows//Main/X"), x) << "leading and doubled '/' are skipped";
    Group* main = root.findGroup("Windows/Main");
    ASSERT_NE(main, nullptr);
    // path() of a group below the root starts with '//', one slash more than the root's '/'; the
    // test pins this exact form.
    EXPECT_EQ(main->path(), "//Windows/Main");
    EXPECT_EQ(root.findGroup("Windows")->path(), "//Windows");
    EXPECT_EQ(root.getValue("Windows/Main/X"), x) << "an existing value is answered";
    EXPECT_EQ(root.findGroup(""), &root);
    EXPECT_TRUE(root.hasGroup(""));
    // The root cannot be removed through an empty path.
    EXPECT_FALSE(root.removeGroup(""));
    EXPECT_EQ(root.findGroup("Windows/Other"), nullptr);
    EXPECT_FALSE(root.hasGroup("windows")) << "names are case-sensitive";
    EXPECT_EQ(root.findValue("Missing/X"), nullptr);
    EXPECT_FALSE(root.hasValue("Missing/X"));
    EXPECT_FALSE(root.hasGroup("Missing")) << "lookups create nothing";

    // removeValue fails for the missing X but has already created group A on the way.
    EXPECT_FALSE(root.removeValue("A/X"));
    EXPECT_TRUE(root.hasGroup("A")) << "removeValue leaves the missing group behind";
    EXPECT_TRUE(root.removeValue("Windows/Main/X"));
    EXPECT_FALSE(root.hasValue("Windows/Main/X"));

    root.getGroup("Windows/Second");
    root.getGroup("Windows/Third");
    EXPECT_TRUE(root.removeGroup("Windows/Main"));
    Group* windows = root.findGroup("Windows");
    ASSERT_EQ(windows->groupCount(), 2);
    EXPECT_EQ(windows->groupAt(0)->name(), "Second") << "later groups move up";
    // Indices out of range answer nullptr rather than throwing.
    EXPECT_EQ(windows->groupAt(2), nullptr);
    EXPECT_EQ(windows->valueAt(0), nullptr);
    EXPECT_EQ(windows->groupIndex("Third"), 1);
    EXPECT_EQ(windows->valueIndex("Third"), -1);
}

TEST(SettingsGroup, ValueConversions)
{
    // Before each case the value is set to the string "previous", so every setter must replace
    // both the old type and the old content, while the name V stays.
    Value v("V");
    const struct {
        const char* what;
        void (*set)(Value&);
        ValueType type;
        i32 integer;
        const char* text;
        float number;
    } cases[] = {
        {"not set", [](Value& x) { x.clear(); }, vtNotSet, 0, "", 0.0f},
        {"integer", [](Value& x) { x.setInteger(5); }, vtInteger, 5, "5", 5.0f},
        {"negative integer", [](Value& x) { x.setInteger(-12); }, vtInteger, -12, "-12", -12.0f},
        {"numeric text", [](Value& x) { x.setString("12abc"); }, vtString, 12, "12abc", 0.0f},
        {"plain text", [](Value& x) { x.setString("abc"); }, vtString, 0, "abc", 0.0f},
        {"float", [](Value& x) { x.setFloat(-2.7f); }, vtFloat, -2, "-2.7", -2.7f},
        {"half", [](Value& x) { x.setFloat(0.5f); }, vtFloat, 0, "0.5", 0.5f},
        {"one", [](Value& x) { x.setFloat(1.0f); }, vtFloat, 1, "1", 1.0f},
        {"seven digits", [](Value& x) { x.setFloat(1234567.0f); }, vtFloat, 1234567, "1.23457e+06", 1234567.0f},
    };
    // asInteger reads a leading number from text (12abc gives 12), while asFloat gives 0 for any
    // text. Floats convert to integers toward zero (-2.7 gives -2), and asString prints six
    // significant digits, so 1234567 becomes 1.23457e+06.
    for (const auto& c : cases) {
        v.setString("previous");
        c.set(v);
        EXPECT_EQ(v.type(), c.type) << c.what;
        EXPECT_EQ(v.asInteger(), c.integer) << c.what;
        EXPECT_EQ(v.asString(), c.text) << c.what;
        EXPECT_EQ(v.asFloat(), c.number) << c.what;
        EXPECT_EQ(v.name(), "V");
    }
    EXPECT_STREQ(valueTypeName(vtFloat), "Float");
}

}  // namespace SettingsGroupTestUnit
