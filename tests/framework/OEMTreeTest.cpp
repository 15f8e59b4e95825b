/*
 * Tests the OEM tree types. It covers Group path lookups, whether relative, absolute, with '..' or
 * with doubled slashes, and the errors and log lines a failed lookup raises. It also covers
 * editing, deep copying and sorting of groups, and the Variant accessors and setters across types.
 * sampleTree builds one small tree, with two groups named Settings and two values named Dup, that
 * the first three tests share. A failed lookup both throws OEMError and logs at llError, and
 * CaptureLog lets the tests check the logged line.
 */
#include "framework/OEMGroup.h"

#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace OEMTreeTestUnit {  // the unit's own names: test binaries are unity builds

using namespace OEM;

namespace {

// root
//   Settings
//     UI
//       Name = "ui"
//   A
//     B
//   Dup = 1, Dup = 2
//   Settings  (a second group of the same name)
std::unique_ptr<Group> sampleTree()
{
    // The root has an empty name and display. Children keep the order they were added in, so
    // groupAt(0) is the first Settings and groupAt(1) is A.
    auto root = std::make_unique<Group>("", "");
    Group* settings = root->addGroup("Settings", "The settings");
    settings->addGroup("UI")->addValue("Name", Variant("ui"));
    root->addGroup("A")->addGroup("B");
    // Duplicate value names are accepted; lookups by name answer the first one added.
    root->addValue("Dup", Variant(i32(1)));
    root->addValue("Dup", Variant(i32(2)));
    root->addGroup("Settings")->addValue("Second", Variant(i32(0)));
    return root;
}

}  // namespace

TEST(OEMTree, GroupPathLookups)
{
    auto root = sampleTree();
    Group& settings = root->group("Settings");
    Group& ui = settings.group("UI");
    // An empty path answers the group itself, and a lone '/' answers the root.
    EXPECT_EQ(&ui.group(""), &ui);
    EXPECT_EQ(&ui.group("/"), root.get());
    EXPECT_EQ(&root->group("A/"), &root->groupAt(1));
    EXPECT_EQ(&root->group("A//Settings"), &settings) << "an empty component restarts at the root";
    // Trace: the path walks to A/B, restarts at the root on the empty component, and then takes A.
    EXPECT_EQ(&root->group("A/B//A"), &root->group("A"));
    EXPECT_EQ(&ui.group("/A/B"), &root->group("A/B"));
    EXPECT_EQ(&ui.group(".."), &settings);
    // Each '..' climbs one group: UI to Settings, then Settings to the root.
    EXPECT_EQ(&ui.group("../.."), root.get());
    EXPECT_EQ(&ui.group("../../A/B"), &root->group("A/B"));
    EXPECT_EQ(&root->group("Settings"), &root->groupAt(0)) << "the first of two groups of one name";
    EXPECT_EQ(ui.path(), "/Settings/UI");
    EXPECT_TRUE(root->hasGroup("Settings/UI"));
    EXPECT_FALSE(root->hasGroup("settings")) << "names are case-sensitive";
    EXPECT_FALSE(root->hasGroup("A/C"));

    // CaptureLog records log lines while it lives, so the error logged by the failing lookup can
    // be checked after the catch.
    TestSupport::CaptureLog log;
    try {
        root->group("A/C/D");
        FAIL() << "no throw";
    } catch (const OEMError& e) {
        // The exception names only the missing component; the logged line also names the group
        // where the search stopped, here /A.
        EXPECT_STREQ(e.what(), "Group 'C' not found");
    }
    EXPECT_TRUE(log.contains(Log::llError, "Group 'C' not found in /A"));

    // The root has no parent, so '..' from it throws.
    EXPECT_THROW(root->group(".."), OEMError);
    EXPECT_THROW(root->hasGroup(".."), OEMError) << "climbing above the root throws in hasGroup too";
    // parent() of the root throws with this message.
    try {
        root->parent();
    } catch (const OEMError& e) {
        EXPECT_STREQ(e.what(), "Group has no parent");
    }
    // Index access throws on both sides of the range: 5 is past the three groups and -1 is below
    // zero.
    EXPECT_THROW(root->groupAt(5), OEMError);
    EXPECT_THROW(root->valueAt(-1), OEMError);
}

TEST(OEMTree, ValueLookups)
{
    auto root = sampleTree();
    const Group& constRoot = *root;
    EXPECT_EQ(root->value("Settings/UI/Name").variant().getString(), "ui");
    EXPECT_EQ(root->value("/Dup").variant().getInt32(), 1) << "an empty group part is this group; first match";
    // owner() of a value found by name is the group that holds it.
    EXPECT_EQ(root->group("Settings/UI").value("Name").owner(), &root->group("Settings/UI"));
    EXPECT_TRUE(root->hasValue("Settings/UI/Name"));
    EXPECT_FALSE(root->hasValue("Settings/UI")) << "a group is not a value";
    EXPECT_FALSE(root->hasValue("Missing/Name"));

    TestSupport::CaptureLog log;
    try {
        root->value("Settings/UI/Other");
        FAIL() << "no throw";
    } catch (const OEMError& e) {
        EXPECT_STREQ(e.what(), "Value 'Other' not found");
    }
    try {
        // The const overload names the whole path in its message, while the non-const one names
        // only the last component.
        constRoot.value("Settings/UI/Other");
        FAIL() << "no throw";
    } catch (const OEMError& e) {
        EXPECT_STREQ(e.what(), "Value 'Settings/UI/Other' not found") << "the read-only form names the whole path";
    }
    try {
        // C is missing below A/B, so the group lookup fails before the value X is looked for.
        root->value("A/B/C/X");
        FAIL() << "no throw";
    } catch (const OEMError& e) {
        EXPECT_STREQ(e.what(), "Group 'C' not found") << "a missing group part throws the group message";
    }
    EXPECT_TRUE(log.contains(Log::llError, "Value 'Other' not found in "));
    EXPECT_TRUE(log.contains(Log::llError, "Group 'C' not found in /A/B"));
}

TEST(OEMTree, EditingCopyingAndSorting)
{
    auto root = sampleTree();
    // Empty names are refused: addGroup and addValue return nullptr and add nothing.
    EXPECT_EQ(root->addGroup(""), nullptr);
    EXPECT_EQ(root->addValue("", Variant(i32(1))), nullptr);
    // Only the first Dup is removed, so the second one, holding 2, becomes the first match.
    root->removeValue("Dup");
    EXPECT_EQ(root->value("Dup").variant().getInt32(), 2);
    // Likewise only the first Settings goes; the second one, holding Second, stays and is now the
    // one found by name.
    root->removeGroup("Settings");
    EXPECT_EQ(root->group("Settings").valueAt(0).name(), "Second");
    root->group("Settings").setName("");
    // After the removal the root's groups are A then Settings, so groupAt(1) is the renamed group.
    EXPECT_EQ(root->groupAt(1).name(), "Settings") << "an empty name is ignored";

    // The copy's children are new objects whose parent is the copy, while the copy itself still
    // points at the source's parent.
    Group copy(root->group("A"));
    EXPECT_EQ(&copy.parent(), root.get()) << "the copy keeps the source's parent";
    EXPECT_EQ(&copy.group("B").parent(), &copy);
    copy.group("B").addValue("Only", Variant(i32(3)));
    EXPECT_FALSE(root->hasValue("A/B/Only")) << "the copy is deep";

    Group unsorted("", "");
    // Each name adds one group holding a value of that name and one root value named with a
    // trailing v; b comes twice, so two groups and two values share that name.
    for (const char* name : {"b", "B", "a", "b"}) {
        unsorted.addGroup(name)->addValue(name, Variant(name));
        unsorted.addValue(name, Variant(std::string(name) + "v"));
    }
    // groupAt(0) is the first b group; z and then c are added to it out of order.
    unsorted.groupAt(0).addValue("z", Variant(i32(0)));
    unsorted.groupAt(0).addValue("c", Variant(i32(0)));
    // Sorting compares names by byte, so B comes before a. Equal names keep their insertion order:
    // the first b group, with the extra values, ends at index 2.
    unsorted.sortByName();
    std::string order;
    for (i32 i = 0; i < unsorted.groupCount(); ++i)
        order += unsorted.groupAt(i).name();
    // Expected order is B, a, b, b.
    EXPECT_EQ(order, "Babb");
    EXPECT_EQ(unsorted.valueAt(0).variant().getString(), "Bv");
    const Group& firstB = unsorted.groupAt(2);
    EXPECT_EQ(firstB.valueAt(0).name(), "b");
    EXPECT_EQ(firstB.valueAt(1).name(), "c") << "sorting reaches the whole subtree";
    EXPECT_EQ(firstB.valueAt(2).name(), "z");
}

TEST(OEMTree, VariantAccessorsAnswerDefaultsForOtherTypes)
{
    // A float Variant answers every accessor of another type with a default: -1 for integers,
    // counts and selection, false, an empty string, nullptr for blob data and NaN for double.
    Variant f(1.5f);
    EXPECT_EQ(f.getInt32(), -1);
    EXPECT_EQ(f.getInt64(), -1);
    EXPECT_FALSE(f.getBool());
    EXPECT_EQ(f.getString(), "");
    EXPECT_EQ(f.listCount(), -1);
    EXPECT_EQ(f.getSelectedIndex(), -1);
    EXPECT_EQ(f.blobData(), nullptr);
    EXPECT_TRUE(std::isnan(f.getDouble()));
    // The result is checked through bit_cast because only a bitwise comparison pins down the exact
    // float bits.
    EXPECT_EQ(std::bit_cast<u32>(Variant(i32(0)).getFloat()), 0x7F800001u);
    EXPECT_EQ(Variant(i64(7)).getInt64(), 7);
    EXPECT_TRUE(Variant::fromBool(true).getBool());

    // Selected index 3 lies outside the three entries, so the list starts with no selection.
    Variant list({"a", "b", "c"}, 3);
    EXPECT_EQ(list.getSelectedIndex(), -1) << "an index outside the entries is not taken over";
    EXPECT_EQ(list.listEntry(3), "");
    EXPECT_EQ(list.indexOf("c"), 2);
    // setInt32 is refused on a list, while set(i32) selects by index and set(std::string) selects
    // by entry text, failing when no entry matches.
    EXPECT_FALSE(list.setInt32(1));
    EXPECT_TRUE(list.set(i32(1)));
    EXPECT_EQ(list.getSelectedIndex(), 1);
    EXPECT_FALSE(list.set(std::string("x")));
    EXPECT_EQ(list.getSelectedIndex(), 1) << "a failed selection keeps the old one";
    EXPECT_TRUE(list.set(std::string("c")));
    EXPECT_EQ(list.getSelectedIndex(), 2);
    // -1 cannot be set as a selection, even though it is what getSelectedIndex reports for none.
    EXPECT_FALSE(list.setSelectedIndex(-1));

    Variant other({"a", "b"}, 0);
    // assign from another list succeeds only when the entries match, and it then takes over the
    // other list's selection.
    EXPECT_FALSE(list.assign(other)) << "lists with other entries";
    EXPECT_EQ(list.getSelectedIndex(), 2);
    Variant same({"a", "b", "c"}, 0);
    EXPECT_TRUE(list.assign(same));
    EXPECT_EQ(list.getSelectedIndex(), 0);
    EXPECT_FALSE(list.assign(Variant(i32(1))));

    Variant text("abc");
    EXPECT_FALSE(text.setInt32(1));
    EXPECT_TRUE(text.set(std::string("def")));
    EXPECT_EQ(text.getString(), "def");
    EXPECT_TRUE(text.assign(Variant("ghi")));
    EXPECT_EQ(text.getString(), "ghi");

    // A null pointer with length 4 still makes a blob, but one of length 0.
    Variant blob(static_cast<const void*>(nullptr), u32(4));
    EXPECT_EQ(blob.type(), vtBlob);
    EXPECT_EQ(blob.blobLength(), 0u);
    const u8 bytes[] = {1, 2, 3};
    EXPECT_TRUE(blob.setBlob(bytes, 3));
    EXPECT_EQ(blob.blobLength(), 3u);
    EXPECT_EQ(blob.blobData()[2], 3);
    // setString on a blob is refused, as setInt32 was on the list and the text.
    EXPECT_FALSE(blob.setString("x"));
}

}  // namespace OEMTreeTestUnit
