/*
 * Pins the OEM block's binary format byte for byte. Each test builds expected bytes by hand,
 * writes OEMData, Group or Value into a memory stream and reads them back from a pointer stream,
 * comparing names, display texts, variants and rewritten bytes. Further tests cover nesting
 * limits, cut-off or damaged input, records with empty names, and writes that fail because a
 * length or count overflows its field or the sink stops accepting bytes.
 */
#include "framework/OEMData.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "runtime/PointerRandomAccessStream.h"

#include <gtest/gtest.h>

#include <string>

namespace OEMBlockTestUnit {  // the unit's own names: test binaries are unity builds

using namespace OEM;

namespace {

// Each int is narrowed to one char, so 0xFF gives the byte 0xFF and zero bytes can sit inside the
// string, which a C string literal would end at.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// A failed write is reported as a test failure, but whatever reached the sink is still returned
// for comparison.
std::string written(const OEMData& data)
{
    Utils::MemoryRandomAccessStream sink;
    EXPECT_TRUE(data.write(sink));
    return std::string(sink.data().begin(), sink.data().end());
}

std::string written(const Value& value)
{
    Utils::MemoryRandomAccessStream sink;
    EXPECT_TRUE(value.write(sink));
    return std::string(sink.data().begin(), sink.data().end());
}

bool readBlock(OEMData& data, const std::string& block)
{
    // The stream is given the string's size explicitly, so embedded zero bytes are part of the
    // input.
    Utils::PointerRandomAccessStream source(block.data(), block.size());
    return data.read(source);
}

// A start tag, then a root group with a two-byte big-endian name length of 0 and a value count of
// 0, then "KXGM" and a group count of 0, then "KXGE" and the end tag: 7+4+4+4+2+4+7 = 32 bytes.
const std::string kMinimal = "KXOEMB0" "KXGB" + bytes({0, 0, 0, 0}) + "KXGM" + bytes({0, 0}) + "KXGE" "KXOEME0";

// A sink that accepts a fixed number of bytes and then refuses.
class ShortSink : public Utils::SequentialOutStream {
public:
    explicit ShortSink(u32 room) : m_room(room) {}
    bool isWritable() override { return m_room > 0; }
    u32 write(const void*, u32 length) override
    {
        // A write larger than the remaining room is cut to what fits, so the caller sees a short
        // count.
        u32 n = std::min(length, m_room);
        m_room -= n;
        return n;
    }

private:
    u32 m_room;
};

}  // namespace

TEST(OEMBlock, MinimalBlockIs32Bytes)
{
    OEMData empty;
    EXPECT_EQ(written(empty), kMinimal);
    EXPECT_EQ(kMinimal.size(), 32u);

    // Reading replaces the root's content, so the value "Old" added beforehand is gone afterwards.
    OEMData data;
    data.root().addValue("Old", Variant(i32(1)));
    ASSERT_TRUE(readBlock(data, kMinimal));
    EXPECT_EQ(data.root().name(), "");
    EXPECT_EQ(data.root().valueCount(), 0);
    EXPECT_EQ(data.root().groupCount(), 0);
}

// Each record is "VB", a type byte (0 bool up to 7 blob), a two-byte label length, the label, the
// payload and "VE", with numbers big-endian. A string has a two-byte length, and a list has a
// count, length-prefixed items and a two-byte selection, where -1 is 0xFFFF. A blob has a
// four-byte length, and a display name joins the label after '|', so "Main|Main window" has length
// 16.
TEST(OEMBlock, EveryValueTypeByteForByte)
{
    const struct {
        const char* what;
        Value value;
        std::string record;
    } cases[] = {
        {"bool", Value("Enabled", Variant::fromBool(true)), "VB" + bytes({0, 0, 7}) + "Enabled" + bytes({1}) + "VE"},
        {"int32", Value("I", Variant(i32(1))), "VB" + bytes({1, 0, 1}) + "I" + bytes({0, 0, 0, 1}) + "VE"},
        {"negative int32", Value("I", Variant(i32(-2))), "VB" + bytes({1, 0, 1}) + "I" + bytes({0xFF, 0xFF, 0xFF, 0xFE}) + "VE"},
        {"int64", Value("L", Variant(i64(0x0102030405060708))),
         "VB" + bytes({2, 0, 1}) + "L" + bytes({1, 2, 3, 4, 5, 6, 7, 8}) + "VE"},
        {"float", Value("F", Variant(1.0f)), "VB" + bytes({3, 0, 1}) + "F" + bytes({0x3F, 0x80, 0, 0}) + "VE"},
        {"double", Value("D", Variant(-2.0)), "VB" + bytes({4, 0, 1}) + "D" + bytes({0xC0, 0, 0, 0, 0, 0, 0, 0}) + "VE"},
        {"string", Value("S", Variant("abc")), "VB" + bytes({5, 0, 1}) + "S" + bytes({0, 3}) + "abc" + "VE"},
        {"list", Value("T", Variant({"x", "yz"}, 1)),
         "VB" + bytes({6, 0, 1}) + "T" + bytes({0, 2, 0, 1}) + "x" + bytes({0, 2}) + "yz" + bytes({0, 1}) + "VE"},
        {"list without selection", Value("T", Variant(std::vector<std::string>{"x"}, -1)),
         "VB" + bytes({6, 0, 1}) + "T" + bytes({0, 1, 0, 1}) + "x" + bytes({0xFF, 0xFF}) + "VE"},
        {"blob", Value("B", Variant(static_cast<const void*>("\x01\x02"), u32(2))), "VB" + bytes({7, 0, 1}) + "B" + bytes({0, 0, 0, 2, 1, 2}) + "VE"},
        {"empty blob", Value("B", Variant(static_cast<const void*>(nullptr), u32(0))), "VB" + bytes({7, 0, 1}) + "B" + bytes({0, 0, 0, 0}) + "VE"},
        {"display name", Value("Main", Variant::fromBool(false), "Main window"),
         "VB" + bytes({0, 0, 16}) + "Main|Main window" + bytes({0}) + "VE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.value), c.record) << c.what;
        Utils::PointerRandomAccessStream source(c.record.data(), c.record.size());
        // Value::read hands back a Value with no owner. Writing it again must reproduce the same
        // record.
        std::unique_ptr<Value> read = Value::read(source);
        ASSERT_TRUE(read) << c.what;
        EXPECT_EQ(read->owner(), nullptr);
        EXPECT_EQ(read->name(), c.value.name()) << c.what;
        EXPECT_EQ(read->display(), c.value.display()) << c.what;
        EXPECT_EQ(written(*read), c.record) << c.what << " reads back to the same record";
    }
}

TEST(OEMBlock, LabelsAndTextsAsRead)
{
    const struct {
        std::string label;
        const char* name;
        const char* display;
    } cases[] = {
        {"Main|Main window", "Main", "Main window"},
        {"A|B|C", "A", "B|C"},
        {std::string("Cut\0off|x", 9), "Cut", ""},
        {"|Display", "", "Display"},
    };
    for (const auto& c : cases) {
        // Every case uses a string payload of length 4 whose second byte is zero, so the text
        // reads as just "t".
        std::string record = "VB" + bytes({5, 0, static_cast<int>(c.label.size())}) + c.label + bytes({0, 4}) +
                             std::string("t\0xy", 4) + "VE";
        Utils::PointerRandomAccessStream source(record.data(), record.size());
        std::unique_ptr<Value> value = Value::read(source);
        ASSERT_TRUE(value) << c.label;
        EXPECT_EQ(value->name(), c.name);
        EXPECT_EQ(value->display(), c.display);
        EXPECT_EQ(value->variant().getString(), "t") << "a zero byte ends the text";
    }
}

TEST(OEMBlock, NestedGroupsRoundTrip)
{
    OEMData data;
    Group& root = data.root();
    root.setName("Root");
    Group* settings = root.addGroup("Settings", "All settings");
    settings->addValue("RegistryPath", Variant("HKCU\\SOFTWARE\\A\\B"));
    settings->addGroup("Inner")->addValue("Deep", Variant(i64(-5)));
    root.addGroup("Second");
    root.addValue("Top", Variant(2.5));

    std::string block = written(data);
    // The root's name length is 4, and its value count is 1 because "Top" is its only direct
    // value. The block then ends with the root's "KXGE" and the 7-byte end tag, 11 bytes in all.
    const std::string expectedStart = "KXOEMB0" "KXGB" + bytes({0, 4}) + "Root" + bytes({0, 1});
    EXPECT_EQ(block.substr(0, expectedStart.size()), expectedStart);
    EXPECT_EQ(block.substr(block.size() - 11), "KXGE" "KXOEME0");

    OEMData back;
    ASSERT_TRUE(readBlock(back, block));
    EXPECT_EQ(back.root().name(), "Root");
    EXPECT_EQ(back.root().group("Settings").display(), "All settings");
    // A value path separated by '/' walks down through the named groups.
    EXPECT_EQ(back.root().value("Settings/RegistryPath").variant().getString(), "HKCU\\SOFTWARE\\A\\B");
    EXPECT_EQ(back.root().value("Settings/Inner/Deep").variant().getInt64(), -5);
    EXPECT_EQ(&back.root().group("Settings/Inner").parent(), &back.root().group("Settings"));
    EXPECT_EQ(back.root().value("Top").variant().getDouble(), 2.5);
    // Child groups keep the order they were added: "Settings" first, then "Second".
    EXPECT_EQ(back.root().groupAt(1).name(), "Second");
    EXPECT_EQ(written(back), block);
}

// Every group level is a level of recursion: a block nesting groups deeper than the reader
// allows is refused rather than running the stack out.
TEST(OEMBlock, GroupsNestedTooDeepAreRefused)
{
    // nested(levels) opens levels groups that each declare one child, then a leaf with zero
    // children, then closes all levels + 1 of them. nested(255) is accepted, and 256 is one level
    // too many.
    auto nested = [](std::size_t levels) {
        const std::string open = "KXGB" + bytes({0, 1}) + "g" + bytes({0, 0}) + "KXGM";
        std::string block = "KXOEMB0";
        for (std::size_t i = 0; i < levels; ++i)
            block += open + bytes({0, 1});
        block += open + bytes({0, 0});
        for (std::size_t i = 0; i <= levels; ++i)
            block += "KXGE";
        return block + "KXOEME0";
    };
    OEMData data;
    ASSERT_TRUE(readBlock(data, nested(255)));
    EXPECT_EQ(data.root().groupCount(), 1);
    EXPECT_FALSE(readBlock(data, nested(256)));
    // A depth of 300000 must also be refused rather than exhausting the stack.
    EXPECT_FALSE(readBlock(data, nested(300000)));
}

TEST(OEMBlock, EndMarkerContentIsNotCheckedButMustBePresent)
{
    OEMData data;
    // The first 25 bytes run through the root's "KXGE". Any 7 bytes after them are accepted as the
    // end tag.
    std::string other = kMinimal.substr(0, 25) + "XXXXXXX";
    EXPECT_TRUE(readBlock(data, other));
    data.root().addValue("Kept", Variant(i32(1)));
    // A read that fails leaves the root empty, dropping "Kept" as well. A start tag with a
    // different digit is also refused.
    EXPECT_FALSE(readBlock(data, kMinimal.substr(0, 31)));
    EXPECT_EQ(data.root().valueCount(), 0) << "a failed read leaves an empty root";
    EXPECT_FALSE(readBlock(data, "KXOEMB1" + kMinimal.substr(7)));
}

TEST(OEMBlock, DamagedBlocksFail)
{
    OEMData full;
    full.root().addGroup("G")->addValue("V", Variant("text"));
    full.root().addValue("L", Variant({"a", "b"}, 0));
    const std::string block = written(full);
    // Every cut-off point fails: each read must deliver all the bytes it asks for.
    for (std::size_t n = 0; n + 7 < block.size(); ++n) {
        OEMData data;
        EXPECT_FALSE(readBlock(data, block.substr(0, n))) << "cut at " << n;
    }
    const struct {
        const char* what;
        std::string record;
    } bad[] = {
        {"type above 7", "VB" + bytes({8, 0, 1}) + "X" + "VE"},
        {"bool byte 2", "VB" + bytes({0, 0, 1}) + "X" + bytes({2}) + "VE"},
        {"missing VE", "VB" + bytes({1, 0, 1}) + "X" + bytes({0, 0, 0, 1}) + "VX"},
        {"wrong tag", "VC" + bytes({1, 0, 1}) + "X" + bytes({0, 0, 0, 1}) + "VE"},
    };
    for (const auto& b : bad) {
        Utils::PointerRandomAccessStream source(b.record.data(), b.record.size());
        EXPECT_EQ(Value::read(source), nullptr) << b.what;
    }
}

TEST(OEMBlock, RecordsWithEmptyNamesAreDropped)
{
    // Root with values "" and "A", child groups "" (holding a child of its own) and "B".
    std::string block = "KXOEMB0" "KXGB" + bytes({0, 0, 0, 2}) + "VB" + bytes({1, 0, 0, 0, 0, 0, 1}) + "VE" + "VB" +
                        bytes({1, 0, 1}) + "A" + bytes({0, 0, 0, 2}) + "VE" + "KXGM" + bytes({0, 2}) + "KXGB" +
                        bytes({0, 0, 0, 0}) + "KXGM" + bytes({0, 1}) + "KXGB" + bytes({0, 1}) + "C" +
                        bytes({0, 0}) + "KXGM" + bytes({0, 0}) + "KXGE" + "KXGE" + "KXGB" + bytes({0, 1}) + "B" +
                        bytes({0, 0}) + "KXGM" + bytes({0, 0}) + "KXGE" + "KXGE" "KXOEME0";
    OEMData data;
    ASSERT_TRUE(readBlock(data, block));
    ASSERT_EQ(data.root().valueCount(), 1);
    EXPECT_EQ(data.root().valueAt(0).name(), "A");
    ASSERT_EQ(data.root().groupCount(), 1);
    EXPECT_EQ(data.root().groupAt(0).name(), "B");
}

TEST(OEMBlock, ReadingIntoANonEmptyGroupChangesNothing)
{
    Group group("G", "");
    group.addValue("V", Variant(i32(1)));
    std::string record = "KXGB" + bytes({0, 0, 0, 0}) + "KXGM" + bytes({0, 0}) + "KXGE";
    Utils::PointerRandomAccessStream source(record.data(), record.size());
    // Group::read refuses a group that already holds values and leaves its name and values as they
    // were.
    EXPECT_FALSE(group.read(source));
    EXPECT_EQ(group.name(), "G");
    EXPECT_EQ(group.valueCount(), 1);
}

TEST(OEMBlock, WritesThatCannotBeExpressedOrCompletedFail)
{
    OEMData data;
    // 65536 bytes do not fit the two-byte text length, so the write fails.
    data.root().addValue("Long", Variant(std::string(65536, 'x')));
    Utils::MemoryRandomAccessStream sink;
    EXPECT_FALSE(data.write(sink)) << "a text longer than 65535 bytes";

    OEMData small;
    small.root().addValue("V", Variant(i32(1)));
    // The full block for one int32 value is 32 + 12 = 44 bytes, so every room listed here, up to
    // 40, cuts the write short.
    for (u32 room : {0u, 6u, 12u, 20u, 40u}) {
        ShortSink shortSink(room);
        EXPECT_FALSE(small.write(shortSink)) << room;
    }

    Group many("", "");
    // 65536 child groups overflow the two-byte group count.
    for (int i = 0; i < 65536; ++i)
        many.addGroup("g");
    Utils::MemoryRandomAccessStream manySink;
    EXPECT_FALSE(many.write(manySink)) << "more than 65535 child groups";
}

}  // namespace OEMBlockTestUnit
