/*
 * Tests the oemc tool end to end. Each test writes an XML source into its own temporary folder and
 * runs the tool as a shell command, with its error stream sent to a file there. It then checks the
 * block the tool produced by reading it back through OEMData. The round trip dumps that block to
 * XML, compiles the dump again and expects the same bytes, and compares OEMSource::format with the
 * dump. A second test gives malformed sources to OEMSource::parse and to the tool and expects
 * refusals that carry given message fragments. A third test reads the block linked into the test
 * binary and compares it with the .oem file in the build's bin folder.
 */
#include "OEMSource.h"

#include "framework/OEMBlock.h"
#include "framework/OEMData.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "runtime/PointerRandomAccessStream.h"
#include "support/TempRoot.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace OEMCompilerTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty iterator range
// and so an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the text byte for byte and replaces any earlier file; a failure is not reported, so a
// later step meets the missing or short file instead.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// m_folder is initialised from m_temp, which works only because m_temp is declared first and
// members are initialised in declaration order.
class OEMCompiler : public ::testing::Test {
protected:
    // The compiler's exit status; what it printed on its error stream is in the folder's "stderr".
    int oemc(const std::string& arguments)
    {
        // Every call redirects stderr into the same file, so each run overwrites the message of
        // the one before; tests read it only to explain a failed assertion.
        std::string command = std::string(VELDRIN_BINARY_DIR) + "/tools/oemc/oemc " + arguments + " 2>" + m_folder + "/stderr";
        return TestSupport::runTool(command).exitCode;
    }

    TestSupport::TempRoot m_temp{"oemc-test"};
    const std::string m_folder = m_temp.path();
};

// Covers every element kind the compiler takes: escaped XML entities and a non-ASCII character in
// Spaced, a List without Selected, a Blob read from table.bin (which the test writes beside the
// source), an empty Hex blob and a group nested two levels deep.
const char* const kSource = R"(<?xml version="1.0" encoding="UTF-8"?>
<OEM>
  <Bool Name="Top" Value="true"/>
  <Group Name="Settings" Display="General settings">
    <String Name="RegistryPath" Value="HKCU\SOFTWARE\Veldrin\Trovik"/>
    <String Name="Spaced" Value="  two  blanks &amp; &lt;tags&gt; ä "/>
    <Int32 Name="Count" Value="-7"/>
    <Int64 Name="Big" Value="9000000000"/>
    <Float Name="Ratio" Value="0.1"/>
    <Double Name="Precise" Value="0.1"/>
    <List Name="Mode" Selected="1"><Entry Value="off"/><Entry Value="on"/></List>
    <List Name="Unselected"><Entry Value="x"/></List>
    <Blob Name="Table" Hex="00 01 fe ff"/>
    <Blob Name="FromFile" File="table.bin"/>
    <Blob Name="Nothing" Hex=""/>
    <Group Name="Nested"><Bool Name="Deep" Value="false" Display="Deep value"/></Group>
  </Group>
</OEM>
)";

}  // namespace

TEST_F(OEMCompiler, SourceToBlockToSourceRoundTrip)
{
    writeFile(m_folder + "/source.xml", kSource);
    // The three bytes include a zero byte, so the string is built with an explicit length;
    // FromFile is then expected to have blobLength 3.
    writeFile(m_folder + "/table.bin", std::string("\x10\x00\x20", 3));
    // --cpp also writes a C++ file, whose kOEMBlockSize line is later checked against the size of
    // out.oem.
    ASSERT_EQ(oemc("compile " + m_folder + "/source.xml " + m_folder + "/out.oem --cpp " + m_folder + "/out.cpp"), 0)
        << readFile(m_folder + "/stderr");

    std::string block = readFile(m_folder + "/out.oem");
    // Reads the block in place from the string's buffer, so block must outlive source.
    Utils::PointerRandomAccessStream source(block.data(), block.size());
    OEM::OEMData data;
    ASSERT_TRUE(data.read(source));
    const OEM::Group& root = data.root();
    EXPECT_TRUE(root.value("Top").variant().getBool());
    EXPECT_EQ(root.group("Settings").display(), "General settings");
    EXPECT_EQ(root.value("Settings/RegistryPath").variant().getString(), "HKCU\\SOFTWARE\\Veldrin\\Trovik");
    EXPECT_EQ(root.value("Settings/Spaced").variant().getString(), "  two  blanks & <tags> ä ");
    EXPECT_EQ(root.value("Settings/Count").variant().getInt32(), -7);
    EXPECT_EQ(root.value("Settings/Big").variant().getInt64(), 9000000000);
    // 0.1 is not exact in binary and 0.1f differs from 0.1, so exact equality checks that Float
    // and Double each keep their own precision.
    EXPECT_EQ(root.value("Settings/Ratio").variant().getFloat(), 0.1f);
    EXPECT_EQ(root.value("Settings/Precise").variant().getDouble(), 0.1);
    EXPECT_EQ(root.value("Settings/Mode").variant().getSelectedIndex(), 1);
    // Unselected had no Selected attribute, and it reads back as index -1.
    EXPECT_EQ(root.value("Settings/Unselected").variant().getSelectedIndex(), -1);
    EXPECT_EQ(root.value("Settings/Table").variant().blobLength(), 4u);
    // Index 3 is the last of the Hex bytes 00 01 fe ff.
    EXPECT_EQ(root.value("Settings/Table").variant().blobData()[3], 0xFF);
    EXPECT_EQ(root.value("Settings/FromFile").variant().blobLength(), 3u);
    EXPECT_EQ(root.value("Settings/Nothing").variant().blobLength(), 0u);
    EXPECT_EQ(root.value("Settings/Nested/Deep").display(), "Deep value");
    EXPECT_NE(readFile(m_folder + "/out.cpp").find("const u32 kOEMBlockSize = " + std::to_string(block.size())),
              std::string::npos);

    // Dump and compile again: the same block.
    ASSERT_EQ(oemc("dump " + m_folder + "/out.oem " + m_folder + "/dumped.xml"), 0) << readFile(m_folder + "/stderr");
    // Compiling the dump must give out.oem again byte for byte, which shows the dump carries
    // everything the block holds.
    ASSERT_EQ(oemc("compile " + m_folder + "/dumped.xml " + m_folder + "/again.oem"), 0)
        << readFile(m_folder + "/stderr");
    EXPECT_EQ(readFile(m_folder + "/again.oem"), block);
    std::string text, error;
    // Formatting the tree in the test's own process must give exactly the text the tool dumped.
    ASSERT_TRUE(OEMSource::format(data.root(), text, error)) << error;
    EXPECT_EQ(text, readFile(m_folder + "/dumped.xml"));
}

// Each body is wrapped in an OEM element and parsed with m_folder as the folder for File blobs;
// the expected message is a fragment that must occur somewhere in the error.
TEST_F(OEMCompiler, RefusesSourcesThatWouldNotReadBackAsWritten)
{
    const struct {
        const char* what;
        const char* body;
        const char* message;
    } cases[] = {
        {"empty name", R"(<Int32 Name="" Value="1"/>)", "non-empty Name"},
        {"bar in a name", R"(<Group Name="A|B"/>)", "'|'"},
        {"not a bool", R"(<Bool Name="B" Value="yes"/>)", "true"},
        {"int32 range", R"(<Int32 Name="I" Value="4294967296"/>)", "32-bit"},
        {"not a number", R"(<Float Name="F" Value="1.5x"/>)", "number"},
        {"selection outside", R"(<List Name="L" Selected="2"><Entry Value="a"/></List>)", "Selected"},
        {"bad hex", R"(<Blob Name="B" Hex="0g"/>)", "Hex"},
        {"missing file", R"(<Blob Name="B" File="nowhere.bin"/>)", "cannot read"},
        {"folder as file", R"(<Blob Name="B" File="."/>)", "cannot read"},
        {"unknown element", R"(<Text Name="T" Value="x"/>)", "not a group"},
        {"string without value", R"(<String Name="S"/>)", "Value"},
    };
    for (const auto& c : cases) {
        OEM::Group root;
        std::string error;
        EXPECT_FALSE(OEMSource::parse(std::string("<OEM>") + c.body + "</OEM>", m_folder, root, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
    // The Group element is never closed, so the XML is malformed; the failed compile must also
    // leave no output file behind.
    writeFile(m_folder + "/broken.xml", "<OEM><Group Name=\"A\"></OEM>");
    EXPECT_NE(oemc("compile " + m_folder + "/broken.xml " + m_folder + "/x.oem"), 0);
    EXPECT_FALSE(std::filesystem::exists(m_folder + "/x.oem"));
    // Requiring exactly 1 tells an ordinary error apart from a crash or abort, which would end
    // with another status.
    EXPECT_EQ(oemc("compile " + m_folder + " " + m_folder + "/x.oem"), 1) << "a folder is no source: an error, not an abort";
    // This text is not a valid block, so dump must fail rather than write XML.
    writeFile(m_folder + "/garbage.oem", "KXOEMB0 not a block");
    EXPECT_NE(oemc("dump " + m_folder + "/garbage.oem " + m_folder + "/x.xml"), 0);
}

// Each listed setting in the linked block must exist as a non-empty string, DebugLogDefault must
// be a bool, and DefaultConfig must be a group.
TEST(OEMLinkedBlock, HoldsTheEditionsSettings)
{
    Utils::PointerRandomAccessStream source(OEM::kOEMBlock, OEM::kOEMBlockSize);
    OEM::OEMData data;
    ASSERT_TRUE(data.read(source));
    const OEM::Group& root = data.root();
    for (const char* path : {"Settings/RegistryPath", "Settings/ScheduleRegistryPath", "Settings/SMARTPollRegistryPath",
                             "Settings/InstanceID", "Settings/TranslationPath",
                             "Settings/DefaultDebugLogFileName", "Settings/AppDataPath", "Settings/ServiceName",
                             "Settings/ServiceDisplayName", "Settings/ServiceDescription"}) {
        // ASSERT stops at the first missing path, because value() on a missing path throws
        // OEMError.
        ASSERT_TRUE(root.hasValue(path)) << path;
        EXPECT_EQ(root.value(path).variant().type(), OEM::vtString) << path;
        EXPECT_FALSE(root.value(path).variant().getString().empty()) << path;
    }
    EXPECT_EQ(root.value("Settings/DebugLogDefault").variant().type(), OEM::vtBool);
    EXPECT_TRUE(root.hasGroup("DefaultConfig"));

    // The OEM file beside the programs holds the same block.
    std::string file = readFile(std::string(VELDRIN_BINARY_DIR) + "/bin/Trovik.oem");
    // The file must hold exactly the kOEMBlockSize bytes of the linked array, with nothing more or
    // less.
    EXPECT_EQ(file, std::string(reinterpret_cast<const char*>(OEM::kOEMBlock), OEM::kOEMBlockSize));
}

}  // namespace OEMCompilerTestUnit
