// The OEM compiler's source form: what it writes must compile back into the same tree, and
// what would not is refused, on both sides.
#include "OEMSource.h"

#include "framework/OEMData.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "support/HostileXml.h"
#include "support/TempRoot.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

namespace OEMReadBackTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

std::string block(const OEM::OEMData& data)
{
    Utils::MemoryRandomAccessStream sink;
    EXPECT_TRUE(data.write(sink));
    return std::string(sink.data().begin(), sink.data().end());
}

TEST(OEMReadBack, SourcesThatAreNotUtf8OrTooDeepDoNotCompile)
{
    const std::string cases[] = {
        std::string("<OEM Name=\"\xDD\"/>"),
        TestSupport::kTrailingLeadByte,
        TestSupport::nestedXml("<OEM>", "Group", "Name='g'", TestSupport::kDeepNesting, "</OEM>"),
    };
    for (const std::string& text : cases) {
        OEM::OEMData data;
        std::string error;
        EXPECT_FALSE(OEMSource::parse(text, "", data.root(), error));
        EXPECT_FALSE(error.empty());
    }
}

// Each case puts one text into a tree that the block holds but a source could not: the dump
// refuses it and says where.
TEST(OEMReadBack, TreesThatWouldNotReadBackAreNotWritten)
{
    struct Case {
        std::function<void(OEM::Group&)> build;
        const char* where;
    };
    const Case cases[] = {
        {[](OEM::Group& root) { root.setName("\xDD"); }, "the tree's Name"},
        {[](OEM::Group& root) { root.addGroup("\xDD"); }, "group 1 of the tree has a Name"},
        {[](OEM::Group& root) { root.addGroup("g", "\xC3"); }, "group 1 of the tree has a Display"},
        {[](OEM::Group& root) { root.addGroup("g")->addValue("a|b", OEM::Variant(1)); }, "has a '|' in its Name"},
        {[](OEM::Group& root) { root.addValue("s", OEM::Variant(std::string("a\0b", 3))); }, "value \"s\" of the tree has a Value"},
        {[](OEM::Group& root) { root.addValue("s", OEM::Variant("&#x41;")); }, "has a Value"},
        {[](OEM::Group& root) { root.addValue("l", OEM::Variant({"ok", "\xFF"}, 0)); }, "entry 2"},
        {[](OEM::Group& root) {
             OEM::Group* group = &root;
             for (int i = 0; i < 300; ++i)
                 group = group->addGroup("g");
         },
         "nested deeper"},
    };
    for (const Case& c : cases) {
        OEM::OEMData data;
        c.build(data.root());
        std::string text, error;
        EXPECT_FALSE(OEMSource::format(data.root(), text, error)) << c.where;
        EXPECT_NE(error.find(c.where), std::string::npos) << error;
    }
}

TEST(OEMReadBack, AwkwardTextsThatDoReadBackAreKept)
{
    OEM::OEMData data;
    data.root().setName("Name with \"quotes\" & 'apostrophes'");
    OEM::Group* group = data.root().addGroup("\xC3\xA4 <g>", " display\twith\nbreaks ");
    group->addValue("s", OEM::Variant(std::string("\x01\x1f\r\n &amp; &# <>")), "d");
    group->addValue("l", OEM::Variant({"", " ", "\xF0\x9F\x98\x80"}, 2));
    // Subnormal numbers are written in full and read back, though the C library calls them
    // out of range.
    group->addValue("f", OEM::Variant(std::numeric_limits<float>::denorm_min()));
    group->addValue("d", OEM::Variant(std::numeric_limits<double>::denorm_min()));
    std::string text, error;
    ASSERT_TRUE(OEMSource::format(data.root(), text, error)) << error;
    OEM::OEMData again;
    ASSERT_TRUE(OEMSource::parse(text, "", again.root(), error)) << error;
    EXPECT_EQ(block(again), block(data));
}

// The dump of a block that holds a name the source cannot carry fails cleanly and writes no
// source file.
TEST(OEMReadBack, DumpRefusesABlockWithANameThatIsNotUtf8)
{
    TestSupport::TempRoot temp("oemc-readback");
    OEM::OEMData data;
    data.root().setName("\xDD");
    {
        std::ofstream out(temp.path() + "/bad.oem", std::ios::binary);
        out << block(data);
    }
    const std::string command = std::string(VELDRIN_BINARY_DIR) + "/tools/oemc/oemc dump " + temp.path() +
                                "/bad.oem " + temp.path() + "/bad.xml 2>" + temp.path() + "/stderr";
    EXPECT_NE(TestSupport::runTool(command).exitCode, 0);
    std::ifstream err(temp.path() + "/stderr");
    std::string message((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(message.find("cannot be written as source: the tree's Name would not read back"), std::string::npos)
        << message;
    EXPECT_FALSE(std::ifstream(temp.path() + "/bad.xml").good());
}

}  // namespace

}  // namespace OEMReadBackTestUnit
