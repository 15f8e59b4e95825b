// The factory over-provisioning table: loading (sets by Order, duplicate Orders, missing
// attributes, numbers that do not parse) and lookups (case-insensitive unanchored patterns, a
// set without the capacity hands on to the next), the half-up rounding of the reported size,
// and the table the OEM block ships.
#include "framework/OEMBlock.h"
#include "framework/OEMData.h"
#include "runtime/PointerRandomAccessStream.h"
#include "support/CaptureLog.h"
#include "ui/engine/OverprovisionData.h"

#include <gtest/gtest.h>

namespace OverprovisionDataTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

bool loadText(OverprovisionData& table, const std::string& xml)
{
    XML::TiXmlDocument document;
    document.Parse(xml.c_str());
    EXPECT_FALSE(document.Error()) << document.ErrorDesc();
    return document.RootElement() && table.load(*document.RootElement());
}

TEST(OverprovisionData, LooksUpSetsInOrderOfTheirOrderValue)
{
    OverprovisionData table;
    ASSERT_TRUE(loadText(table, R"(<T>
        <SizeSet Order="5"><Drive Model="abc"/><Size Reported="256" Overprovision="50"/></SizeSet>
        <SizeSet Order="1"><Drive Model="^xab"/><Size Reported="128" Overprovision="9"/></SizeSet>
        <SizeSet Order="3"><Drive Model="abc"/><Size Reported="256" Overprovision="30"/></SizeSet>
        <SizeSet Order="7"><Drive Model="(unclosed"/><Drive Model="y$"/><Size Reported="64" Overprovision="4"/></SizeSet>
        <SizeSet Order=" +2x"><Drive Model="nothing"/></SizeSet>
        <SizeSet Order="3"><Drive Model="abc"/><Size Reported="256" Overprovision="99"/></SizeSet>
        <Other Order="0"/>
    </T>)"));
    ASSERT_EQ(table.sets().size(), 5u);
    EXPECT_EQ(table.sets()[0]->order, 1);
    EXPECT_EQ(table.sets()[1]->order, 2);  // " +2x" reads as 2
    struct Case {
        const char* model;
        i32 reported;
        u32 expected;
    };
    const Case cases[] = {
        {"XABCY", 256, 30},  // Order 3 before 5; unanchored and case-insensitive
        {"XABCY", 128, 9},   // Order 1 knows 128
        {"xabc", 512, 0},    // matched by three sets, none knows 512
        {"ABC", 64, 0},
        {"modelY", 64, 4},   // a pattern that does not compile matches nothing; the next is tried
        {"", 256, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(table.lookup(c.model, c.reported), c.expected) << c.model << " " << c.reported;
}

// Each broken document fails with its log line and leaves the previous table as it was.
TEST(OverprovisionData, MissingAttributesFailTheLoad)
{
    struct Case {
        const char* xml;
        const char* line;
    };
    const Case cases[] = {
        {R"(<T><SizeSet><Drive Model="a"/></SizeSet></T>)", "SizeSet element without Order attribute"},
        {R"(<T><SizeSet Order="1"><Drive/></SizeSet></T>)", "Drive element without Model attribute"},
        {R"(<T><SizeSet Order="1"><Size Overprovision="1"/></SizeSet></T>)", "Size element without Reported attribute"},
        {R"(<T><SizeSet Order="1"><Size Reported="1"/></SizeSet></T>)", "Size element without Overprovision attribute"},
        // A duplicate Order is read too, so its errors still count.
        {R"(<T><SizeSet Order="1"/><SizeSet Order="1"><Drive/></SizeSet></T>)", "Drive element without Model attribute"},
    };
    for (const Case& c : cases) {
        OverprovisionData table;
        ASSERT_TRUE(loadText(table, R"(<T><SizeSet Order="1"><Drive Model="m"/><Size Reported="1" Overprovision="2"/></SizeSet></T>)"));
        TestSupport::CaptureLog log;
        EXPECT_FALSE(loadText(table, c.xml)) << c.xml;
        EXPECT_TRUE(log.contains(Log::llError, c.line)) << c.xml;
        EXPECT_EQ(table.lookup("m", 1), 2u) << c.xml;
    }
}

TEST(OverprovisionData, ReportedSizeRoundsHalfUp)
{
    EXPECT_EQ(OverprovisionData::reportedGB(255999999999ull), 256);
    EXPECT_EQ(OverprovisionData::reportedGB(255499999999ull), 255);
    EXPECT_EQ(OverprovisionData::reportedGB(0), 0);
}

// The table the programs carry loads without a complaint and knows the demo drives.
TEST(OverprovisionData, ShippedTableLoadsCleanly)
{
    Utils::PointerRandomAccessStream source(OEM::kOEMBlock, OEM::kOEMBlockSize);
    OEM::OEMData data;
    ASSERT_TRUE(data.read(source));
    ASSERT_TRUE(data.root().hasValue("Settings/OverprovisionXML"));
    const OEM::Variant& blob = data.root().value("Settings/OverprovisionXML").variant();
    const std::string text(reinterpret_cast<const char*>(blob.blobData()), blob.blobLength());
    TestSupport::CaptureLog log;
    OverprovisionData table;
    EXPECT_TRUE(loadText(table, text));
    for (const auto& e : log.entries())
        EXPECT_LT(e.level, Log::llWarning) << e.text;
    EXPECT_EQ(table.lookup("VELDRIN DEMO SSD 256GB", 256), 18u);
    EXPECT_EQ(table.lookup("Some SSD 240GB", 240), 34u);
    EXPECT_EQ(table.lookup("Some SSD 500GB", 500), 36u);
    EXPECT_EQ(table.lookup("Some Disk", 500), 0u);
}

}  // namespace

}  // namespace OverprovisionDataTestUnit
