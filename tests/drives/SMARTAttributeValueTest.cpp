/*
 * Tests that SMARTAttributeValue decodes a twelve-byte SMART attribute entry (ID, two flag bytes,
 * current value, eight value bytes) through a definition's data format. Each named field is read
 * little-endian from the value bytes in format order, and an absent field reads as -1. makeEntry
 * builds entries and definitionWith parses formats. The other tests cover threshold matching by
 * ID, the prefailure flag, values without a definition being named by their ID, and Definition
 * creating values only for IDs it defines, logging a warning for the rest.
 */
#include "drives/Definition.h"
#include "drives/SMARTAttributeValue.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace SMARTAttributeValueTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using Entry = std::array<u8, 12>;

// An attribute entry: ID, flags, current value, then the eight value bytes.
Entry makeEntry(u8 id, u16 flags, u8 current, std::array<u8, 8> valueBytes)
{
    // Flags are stored low byte first, so 0x0033 becomes bytes 0x33, 0x00; bytes 4 to 11 are
    // filled by the loop below.
    Entry e{id, static_cast<u8>(flags & 0xFF), static_cast<u8>(flags >> 8), current};
    for (size_t i = 0; i < 8; ++i)
        e[4 + i] = valueBytes[i];
    return e;
}

AttributeDefinition definitionWith(const std::string& dataFormat)
{
    AttributeDefinition definition;
    // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; a parse
    // failure fails the test but the definition is still returned.
    EXPECT_TRUE(definition.parseDataFormat(dataFormat));
    return definition;
}

struct DecodeCase {
    const char* dataFormat;
    std::array<u8, 8> valueBytes;
    const char* field;
    i64 expected;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReadsFieldLittleEndian)
{
    const DecodeCase& c = GetParam();
    Entry entry = makeEntry(9, 0x0032, 100, c.valueBytes);
    SMARTAttributeValue value(definitionWith(c.dataFormat), entry.data(), nullptr);
    EXPECT_EQ(value.value(c.field), c.expected);
    // Ties hasValue to the -1 that value returns for an absent field, so these cases cannot cover
    // a field whose real value is -1.
    EXPECT_EQ(value.hasValue(c.field), c.expected != -1);
}

const std::array<u8, 8> kBytes{0x64, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00};
const std::array<u8, 8> kHigh{0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0x88};

// Traced on kBytes: "Worst[1],Raw[6]" gives Worst 0x64 = 100 and Raw from bytes 01..06 as
// 0x060504030201. The empty name in "Worst[1],,Raw[6]" takes one byte (0x01), shifting Raw to
// 0x000605040302. kHigh's top byte 0x88 makes All negative as an i64. An empty format yields -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(DecodeCase{"Worst[1],Raw[6]", kBytes, "Worst", 100},
                      DecodeCase{"Worst[1],Raw[6]", kBytes, "Raw", 0x060504030201LL},
                      DecodeCase{"Worst[1],Raw[6]", kBytes, "Min", -1},
                      DecodeCase{"Worst[1],Raw[2],Min[2],Max[2]", kBytes, "Raw", 0x0201},
                      DecodeCase{"Worst[1],Raw[2],Min[2],Max[2]", kBytes, "Min", 0x0403},
                      DecodeCase{"Worst[1],Raw[2],Min[2],Max[2]", kBytes, "Max", 0x0605},
                      DecodeCase{"Worst[1],,Raw[6]", kBytes, "", 0x01},
                      DecodeCase{"Worst[1],,Raw[6]", kBytes, "Raw", 0x000605040302LL},
                      DecodeCase{"All[8]", kBytes, "All", 0x0006050403020164LL},
                      DecodeCase{"All[8]", kHigh, "All", static_cast<i64>(0x88F9FAFBFCFDFEFFULL)},
                      DecodeCase{"Pad[7],Reserved[1]", kHigh, "Reserved", 0x88},
                      DecodeCase{"", kBytes, "Raw", -1}));

TEST(SMARTAttributeValue, EntryAndThreshold)
{
    Entry entry = makeEntry(5, 0x0033, 97, kBytes);
    // A threshold entry holds the ID, then the threshold value; the rest stays zero.
    Entry threshold{5, 10};
    AttributeDefinition definition = definitionWith("Worst[1],Raw[6]");
    definition.setForceTreatAsIndicator(true);
    SMARTAttributeValue value(definition, entry.data(), threshold.data());
    EXPECT_EQ(value.id(), 5);
    // Bit 0 of flags 0x0033 is set; the 0x0032 entry below has it clear.
    EXPECT_TRUE(value.isPrefailure());
    EXPECT_TRUE(value.forceTreatAsIndicator());
    EXPECT_EQ(value.current(), 97);
    EXPECT_TRUE(value.hasThreshold());
    EXPECT_EQ(value.threshold(), 10);
    std::set<std::string> names;
    value.getValueNames(names);
    // Only the names in the format are returned, in the set's sorted order.
    EXPECT_EQ(names, (std::set<std::string>{"Raw", "Worst"}));

    SMARTAttributeValue withoutThreshold(definition, makeEntry(5, 0x0032, 97, kBytes).data(), nullptr);
    EXPECT_FALSE(withoutThreshold.isPrefailure());
    EXPECT_FALSE(withoutThreshold.hasThreshold());
    EXPECT_EQ(withoutThreshold.threshold(), 0);
    Entry otherThreshold{6, 10};
    // The threshold applies only when its ID matches the entry's: 6 against 5 gives none.
    SMARTAttributeValue otherId(definition, entry.data(), otherThreshold.data());
    EXPECT_FALSE(otherId.hasThreshold());
}

TEST(SMARTAttributeValue, WithoutDefinitionIsNamedByItsId)
{
    Entry entry = makeEntry(231, 0, 90, kBytes);
    SMARTAttributeValue value(entry.data(), nullptr);
    EXPECT_EQ(value.name(), "231");
    EXPECT_TRUE(value.isDisplayed());
    EXPECT_FALSE(value.forceTreatAsIndicator());
    EXPECT_FALSE(value.hasValue("Raw"));
    EXPECT_EQ(value.value("Raw"), -1);
    std::set<std::string> names;
    value.getValueNames(names);
    EXPECT_TRUE(names.empty());
}

TEST(Definition, CreatesValuesForKnownIdsOnly)
{
    XML::TiXmlDocument document;
    document.Parse("<SmartDataDefinition Name='D' Priority='1'>"
                   "<Attribute ID='194' Name='Temperature' Display='false' DataFormat='Worst[1],Raw[2],Min[2],Max[2]'/>"
                   "</SmartDataDefinition>");
    Definition definition;
    ASSERT_TRUE(definition.load(*document.RootElement()));

    // Value bytes: 40 is Worst, then 35,0 give Raw 35, 20,0 give Min 20, and 55,0 give Max 55.
    Entry temperature = makeEntry(194, 0x0022, 60, {40, 35, 0, 20, 0, 55, 0, 0});
    auto value = definition.createAttributeValue(temperature.data(), nullptr);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->name(), "Temperature");
    EXPECT_FALSE(value->isDisplayed());
    EXPECT_EQ(value->value("Raw"), 35);
    EXPECT_EQ(value->value("Min"), 20);
    EXPECT_EQ(value->value("Max"), 55);

    // Captures log output from here so the warning for ID 231 can be checked.
    TestSupport::CaptureLog log;
    Entry unknown = makeEntry(231, 0, 90, kBytes);
    EXPECT_FALSE(definition.createAttributeValue(unknown.data(), nullptr));
    EXPECT_TRUE(log.contains(Log::llWarning, "Undefined attribute ID 231"));
}

}  // namespace

}  // namespace SMARTAttributeValueTestUnit
