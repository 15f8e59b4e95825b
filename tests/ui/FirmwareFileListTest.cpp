// The update description "fwspec.xml" byte for byte as TinyXML prints it (experimental on and
// off, two rules, the manual offer's anchored patterns, values holding quotes and markup), each
// read back by xmllint; and where the firmware file is looked for.
#include "firmware/FirmwareOffer.h"
#include "firmware/ToolRun.h"
#include "platform/XmlDocument.h"
#include "support/FakeDevices.h"
#include "support/TempFolder.h"
#include "ui/FirmwareFileList.h"

#include <gtest/gtest.h>

namespace FirmwareFileListTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// Parses the text, then loads the offer from its root element; a failure in either step is
// recorded as a non-fatal failure and the offer is still returned, so the expectations that follow
// show what came out.
FirmwareSpec offerFrom(const std::string& xml)
{
    XML::TiXmlDocument document;
    std::string error;
    EXPECT_TRUE(Platform::parseXml(xml, std::string(), document, error)) << error;
    FirmwareSpec offer;
    EXPECT_TRUE(offer.load(*document.RootElement())) << xml;
    return offer;
}

// The second rule holds escaped angle brackets and an ampersand, so the printed description has to
// escape them again; sequence 4 and the URL's file name "a.bin" give the "00000004_a.bin" expected
// further down.
const char* const kTwoRules = R"(<Firmware Version="2.1" DisplayVersion="2.1 beta" SequenceNumber="4" URL="http://h/fw/a.bin">
  <AppliesTo ModelPattern="ACME SSD" SerialPattern=".*" VersionPattern="1\.[0-9]"/>
  <AppliesTo ModelPattern="^ACME&lt;X&gt;" SerialPattern="S&amp;" VersionPattern="2"/>
</Firmware>)";

TEST(FirmwareFileList, UpdateDescriptionIsPrintedAsTinyXMLPrintsItAndReadsBack)
{
    // The serial's ampersand has to come out as "&amp;".
    TestSupport::FakeDrive plain(nullptr, {});
    plain.vendor = "ACME";
    plain.model = "ACME SSD 1";
    plain.serial = "S1&2";
    plain.revision = "1.0";
    // An empty vendor, a model holding double quotes and angle brackets, and a serial holding an
    // apostrophe: together they cover every character that needs escaping in an attribute.
    TestSupport::FakeDrive quoted(nullptr, {});
    quoted.vendor = "";
    quoted.model = "Fast \"Q\" <SSD>";
    quoted.serial = "it's";
    quoted.revision = "R1";

    const FirmwareSpec twoRules = offerFrom(kTwoRules);
    // Built from a file path and a model rather than from XML; the expected text shows it printed
    // as version "Manual", with patterns matching any serial and any version.
    const FirmwareSpec manual("/home/u/fw/new.bin", quoted.model);
    // Every printed pattern starts with "^", as "ACME SSD" becomes "^ACME SSD", while one already
    // starting with "^" keeps a single one; the file name is "firmware.bin" in every case.
    const std::string twoRulesBody =
        "    <Firmware Filename=\"firmware.bin\" Version=\"2.1\" DisplayVersion=\"2.1 beta\" />\n"
        "    <SelectedDevice Vendor=\"ACME\" Model=\"ACME SSD 1\" Serial=\"S1&amp;2\" Firmware=\"1.0\" />\n"
        "    <AppliesTo ModelPattern=\"^ACME SSD\" SerialPattern=\"^.*\" VersionPattern=\"^1\\.[0-9]\" />\n"
        "    <AppliesTo ModelPattern=\"^ACME&lt;X&gt;\" SerialPattern=\"^S&amp;\" VersionPattern=\"^2\" />\n"
        "</XML>\n";
    // The offer and the drive are held by reference; the objects they point to live until the end
    // of the test.
    struct Case {
        const char* name;
        bool experimental;
        const FirmwareSpec& offer;
        TestSupport::FakeDrive& drive;
        std::string expected;
    };
    const Case cases[] = {
        {"two rules", false, twoRules, plain, "<XML>\n" + twoRulesBody},
        {"experimental", true, twoRules, plain, "<XML>\n    <ExperimentalEnabled Value=\"Yes\" />\n" + twoRulesBody},
        // The manual offer's model pattern is the model taken literally; a value holding a
        // double quote goes between single quotes, the quote escaped all the same.
        {"manual, quotes", false, manual, quoted,
         "<XML>\n"
         "    <Firmware Filename=\"firmware.bin\" Version=\"Manual\" DisplayVersion=\"Manual\" />\n"
         "    <SelectedDevice Vendor=\"\" Model='Fast &quot;Q&quot; &lt;SSD&gt;' Serial=\"it&apos;s\" Firmware=\"R1\" />\n"
         "    <AppliesTo ModelPattern='^Fast\\ \\&quot;Q\\&quot;\\ \\&lt;SSD\\&gt;' SerialPattern=\"^.*\" VersionPattern=\"^.*\" />\n"
         "</XML>\n"},
    };
    TestSupport::TempFolder folder;
    for (const Case& c : cases) {
        const std::string text = FirmwareFileList::describeUpdate(c.experimental, c.offer, c.drive);
        EXPECT_EQ(text, c.expected) << c.name;
        // Each case writes the same "fwspec.xml" again, so xmllint reads only that case's text.
        const std::string file = folder.write("fwspec.xml", text);
        // xmllint ends what it prints with a line feed.
        auto read = [&file](const std::string& xpath) {
            // The XPath and the file name go between single quotes for the shell; none of the
            // XPaths used here contains one.
            TestSupport::ToolResult r = TestSupport::runTool("xmllint --xpath '" + xpath + "' '" + file + "'");
            if (!r.output.empty() && r.output.back() == '\n')
                r.output.pop_back();
            return r;
        };
        const auto model = read("string(/XML/SelectedDevice/@Model)");
        EXPECT_EQ(model.exitCode, 0) << c.name << ": " << model.output;
        EXPECT_EQ(model.output, c.drive.model) << c.name;
        const auto pattern = read("string(/XML/AppliesTo[1]/@ModelPattern)");
        // The attribute read back must equal the loaded offer's first pattern, so the anchoring in
        // the printed text has to agree with what the offer holds.
        EXPECT_EQ(pattern.output, c.offer.rules()[0].modelPattern()) << c.name;
        EXPECT_EQ(read("count(/XML/AppliesTo)").output, std::to_string(c.offer.rules().size())) << c.name;
        // count() prints a number, so the result is compared as the text "1" or "0".
        EXPECT_EQ(read("count(/XML/ExperimentalEnabled[@Value=\"Yes\"])").output, c.experimental ? "1" : "0") << c.name;
    }
}

TEST(FirmwareFileList, AnAbsoluteFileNameIsTakenAsItIsAndADownloadIsLookedForInTheDownloadFolder)
{
    const FirmwareSpec downloaded = offerFrom(kTwoRules);
    const FirmwareSpec manual("/media/fw/new.bin", "M");
    EXPECT_EQ(FirmwareFileList::firmwarePath(manual, "/data/dl"), "/media/fw/new.bin");
    // With a trailing slash on the folder (next line), the same path comes out without a doubled
    // separator.
    EXPECT_EQ(FirmwareFileList::firmwarePath(downloaded, "/data/dl"), "/data/dl/00000004_a.bin");
    EXPECT_EQ(FirmwareFileList::firmwarePath(downloaded, "/data/dl/"), "/data/dl/00000004_a.bin");
}

// The sample offers for the demo machine's drives: every entry loads, and each applies to the
// drives it names.
TEST(FirmwareFileList, DemoOffersLoadAndApplyToTheDemoDrives)
{
    XML::TiXmlDocument document;
    std::string error;
    ASSERT_TRUE(Platform::loadXmlFile(std::string(VELDRIN_SOURCE_DIR) + "/tests/fixtures/firmware/demo-offers.xml",
                                      document, error))
        << error;
    std::vector<std::string> small, large;
    for (const XML::TiXmlElement* e = document.RootElement()->FirstChildElement("Firmware"); e;
         e = e->NextSiblingElement("Firmware")) {
        FirmwareSpec offer;
        ASSERT_TRUE(offer.load(*e));
        // The shifts give 96 MiB and 64 MiB (96 × 1048576 = 100663296).
        if (offer.appliesTo("VELDRIN DEMO SSD 128GB", "VDM0001A23", "DM01", "", 96ull << 20))
            small.push_back(offer.version());
        if (offer.appliesTo("VELDRIN DEMO SSD 256GB", "VDM0002B47", "DM02", "", 64ull << 20))
            large.push_back(offer.version());
    }
    // Versions are listed in document order: the 128GB drive matches three offers, the 256GB drive
    // only one.
    EXPECT_EQ(small, (std::vector<std::string>{"DM01", "DM02", "DM03"}));
    EXPECT_EQ(large, (std::vector<std::string>{"DM02"}));
}

}  // namespace

}  // namespace FirmwareFileListTestUnit
