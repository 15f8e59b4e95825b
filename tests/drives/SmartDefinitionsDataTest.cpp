// The definition database the suite ships: it loads without a single message, and every
// definition in it picks the drives of its family.
#include "drives/Registry.h"
#include "drives/SMARTVendorLayouts.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>

namespace SmartDefinitionsDataTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// The path is joined at compile time from VELDRIN_SOURCE_DIR, so the tests read the database in
// the source tree.
const char* kDatabase = VELDRIN_SOURCE_DIR "/data/smart/SmartDefinitions.xml";

class ShippedDefinitions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_document.LoadFile(kDatabase)) << m_document.ErrorDesc();
        // The capture starts only after the file is parsed, so it holds just what the registry
        // logs while loading. Any entry fails the test, whatever its level.
        TestSupport::CaptureLog log;
        // A fatal failure in SetUp skips the test body, so no test runs against a registry that
        // failed to load.
        ASSERT_TRUE(m_registry.load(*m_document.RootElement()));
        for (const auto& entry : log.entries())
            ADD_FAILURE() << "logged while loading: " << entry.text;
    }

    XML::TiXmlDocument m_document;
    Registry m_registry;
};

// One drive identity and the name of the definition it must select. The controller is empty where
// the row does not need one, and capacityGB goes to match as given.
struct FamilyDrive {
    const char* definition;
    const char* model;
    const char* firmware;
    const char* controller;
    u32 capacityGB;
};

// One or more drives of each family, as their IDENTIFY data names them.
const FamilyDrive kDrives[] = {
    {"SamsungSATA", "Samsung SSD 860 EVO 500GB", "RVT04B6Q", "", 500},
    {"SamsungSATA", "SAMSUNG MZ7LN256HCHP-000L7", "MAT0300Q", "", 256},
    {"CrucialMicron", "CT500MX500SSD1", "M3CR023", "", 500},
    {"CrucialMicron", "Crucial_CT256MX100SSD1", "MU02", "", 256},
    {"CrucialMicron", "M4-CT128M4SSD2", "040H", "", 128},
    {"CrucialMicron", "Micron_1100_MTFDDAK256TBN", "M0MU031", "", 256},
    {"IntelSATA", "INTEL SSDSC2BW240A4", "DC32", "", 240},
    {"SandForce", "KINGSTON SV300S37A120G", "525ABBF0", "", 120},
    {"SandForce", "KINGSTON SH103S3240G", "580ABBF0", "", 240},
    {"SMIController", "QVR SSD MI 32GB", "S9FM02.5", "2242", 32},
    {"SMIController", "QVR SSD SI COMPACT FLASH 8GB", "CF01", "2232", 8},
    {"Default", "Some Other SSD 1TB", "1.0", "", 1000},
    {"Default", "intel ssdsc2bw240a4", "DC32", "", 240},  // Intel's rule is case-sensitive
};

TEST_F(ShippedDefinitions, EachFamilyPicksItsDrives)
{
    for (const FamilyDrive& d : kDrives) {
        // The serial is the same in every row, so rows differ only in model, firmware, controller
        // and capacity.
        const Definition* definition = m_registry.match(d.model, "SERIAL0001", d.firmware, d.controller, d.capacityGB);
        // ASSERT ends the loop at the first drive that matches nothing. A wrong name is only an
        // EXPECT, so the remaining rows are still checked.
        ASSERT_NE(definition, nullptr) << d.model;
        EXPECT_EQ(definition->name(), d.definition) << d.model;
    }
}

TEST_F(ShippedDefinitions, EveryDefinitionHasADriveOfItsFamily)
{
    std::set<std::string> covered;
    for (const FamilyDrive& d : kDrives)
        covered.insert(d.definition);
    // Each registered definition, keyed by priority, needs a row in kDrives, so a definition added
    // to the XML without a table row fails here.
    for (const auto& [priority, definition] : m_registry.definitions())
        EXPECT_TRUE(covered.count(definition->name())) << definition->name() << " has no drive in the table";
}

TEST_F(ShippedDefinitions, VendorLayoutControllerReachesTheMatch)
{
    std::array<u8, 512> sector{};
    // A zeroed sector with "SMI2242" at offset 400. The controller string passed to match comes
    // from decode rather than from the table, which ties the decoder's output to the database's
    // controller rule.
    std::memcpy(sector.data() + 400, "SMI2242", 7);
    SMARTVendorInfo info;
    std::string controller = SMARTVendorLayouts::decode(sector.data(), "QVR SSD MI 16GB", info);
    const Definition* definition = m_registry.match("QVR SSD MI 16GB", "", "", controller, 16);
    ASSERT_NE(definition, nullptr);
    EXPECT_EQ(definition->name(), "SMIController");
}

// Every attribute the demo machine's drives report is named (a drive that matches no family
// gets the common definition), so the SMART page never shows one as unknown.
TEST_F(ShippedDefinitions, TheDemoDrivesAttributesAreAllNamed)
{
    XML::TiXmlDocument machine;
    ASSERT_TRUE(machine.LoadFile(VELDRIN_SOURCE_DIR "/data/demo/machine.xml")) << machine.ErrorDesc();
    int attributes = 0;
    for (const XML::TiXmlElement* drive = machine.RootElement()->FirstChildElement("drive"); drive;
         drive = drive->NextSiblingElement("drive")) {
        const char* model = drive->Attribute("model");
        ASSERT_NE(model, nullptr);
        // Only the model varies here: serial, firmware and controller are empty and the capacity
        // is fixed at 128.
        const Definition* definition = m_registry.match(model, "", "", "", 128);
        ASSERT_NE(definition, nullptr) << model;
        for (const XML::TiXmlElement* a = drive->FirstChildElement("attribute"); a;
             a = a->NextSiblingElement("attribute")) {
            int id = 0;
            // TinyXML leaves id untouched when the attribute is missing, so such an entry is
            // looked up as id 0.
            a->QueryIntAttribute("id", &id);
            ++attributes;
            const auto* attribute = definition->attribute(id);
            EXPECT_NE(attribute, nullptr) << model << " attribute " << id;
            // EXPECT does not stop the test, so this guard keeps a missing attribute from being
            // dereferenced.
            if (attribute) {
                EXPECT_TRUE(attribute->hasValueField("Raw")) << model << " attribute " << id;
            }
        }
    }
    EXPECT_GT(attributes, 0);
}

TEST_F(ShippedDefinitions, HealthAttributesCarryARawValue)
{
    // The names the health values look for, each with a "Raw" value wherever it appears.
    const std::set<std::string> healthNames{"Temperature", "PowerOnHours", "LifetimeGBWritten", "LBASectorsWritten"};
    std::set<std::string> seen;
    for (const auto& [priority, definition] : m_registry.definitions())
        for (const auto& [id, attribute] : definition->attributes())
            if (healthNames.count(attribute.name())) {
                seen.insert(attribute.name());
                EXPECT_TRUE(attribute.hasValueField("Raw")) << definition->name() << " " << id;
            }
    // Equality means each health name occurs in at least one definition, not only that the ones
    // found carry "Raw".
    EXPECT_EQ(seen, healthNames);
    // The fallback is found by its definition name. Its attribute 194 must carry Min and Max value
    // fields as well as a name.
    const Definition* fallback = m_registry.findByName("Default");
    ASSERT_NE(fallback, nullptr);
    EXPECT_TRUE(fallback->attribute(194)->hasValueField("Min"));
    EXPECT_TRUE(fallback->attribute(194)->hasValueField("Max"));
    // Families inherit the common attributes.
    EXPECT_EQ(m_registry.findByName("SamsungSATA")->attribute(194)->name(), "Temperature");
}

}  // namespace

}  // namespace SmartDefinitionsDataTestUnit
