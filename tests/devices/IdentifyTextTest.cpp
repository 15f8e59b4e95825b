/*
 * Checks two decoders of word-packed ATA text against the same byte fields, and also the printers
 * that turn enumerations into text. The table shows that identifyStringToText stops at the first
 * NUL, while ataStringToText reads a NUL as a space; both trim blanks at the ends. The printers
 * give an enumerator's name, or the type name and number for a value outside the enumeration.
 */
#include "devices/DevOpFunctions.h"
#include "devices/DeviceProperties.h"

#include <gtest/gtest.h>

namespace IdentifyTextTestUnit {  // the unit's own names: test binaries are unity builds

using namespace DevOp;

namespace {
// Words as they lie in memory: each word's low byte first.
std::string field(std::initializer_list<std::pair<char, char>> words)
{
    // Each pair is one word written as it reads; swapping its characters makes {'A','B'} lie in
    // memory as 'B','A', which the decoders turn back into "AB".
    std::string bytes;
    for (const auto& w : words) {
        bytes += w.second;  // low byte: second character
        bytes += w.first;   // high byte: first character
    }
    return bytes;
}
}  // namespace

TEST(IdentifyText, TheTwoVariantsDifferOnlyInHowANulIsRead)
{
    struct Case {
        std::string bytes;
        const char* identify;
        const char* ata;
    };
    const Case cases[] = {
        {field({{'A', 'B'}, {'C', '\0'}, {'D', 'E'}}), "ABC", "ABC DE"},
        {field({{'\0', 'B'}, {'C', 'D'}}), "", "BCD"},
        {field({{' ', ' '}, {' ', ' '}}), "", ""},
        {field({{'S', '\0'}, {'X', 'Y'}}), "S", "S XY"},
        {field({{'\0', '\0'}, {'X', 'Y'}, {'\0', '\0'}}), "", "XY"},
        {std::string("\x4F\x54", 2), "TO", "TO"},
        {field({{'\t', 'A'}, {'B', ' '}}), "AB", "AB"},
    };
    for (const Case& c : cases) {
        // Every field has an even byte count, so halving gives the word count both decoders take.
        u32 words = static_cast<u32>(c.bytes.size() / 2);
        EXPECT_EQ(identifyStringToText(c.bytes.data(), words), c.identify);
        EXPECT_EQ(ataStringToText(c.bytes.data(), words), c.ata);
    }
}

TEST(DeviceProperties, EnumerationPrinters)
{
    EXPECT_EQ(Devices::busTypeToString(Devices::btOther), "btOther");
    EXPECT_EQ(Devices::busTypeToString(static_cast<Devices::EBusType>(9)), "(EBusType)9");
    EXPECT_EQ(Devices::deviceClassToString(Devices::dcVirtual), "dcVirtual");
    // A negative value prints with its sign, as -1 shows.
    EXPECT_EQ(Devices::deviceClassToString(static_cast<Devices::EDeviceClass>(-1)), "(EDeviceClass)-1");
    EXPECT_EQ(Devices::physicalDeviceTypeToString(Devices::pdtCDDVD), "pdtCDDVD");
    EXPECT_EQ(Devices::physicalDeviceTypeToString(static_cast<Devices::EPhysicalDeviceType>(6)),
              "(EPhysicalDeviceType)6");
    EXPECT_EQ(Devices::logicalDeviceTypeToString(Devices::ldtRemovableDisk), "ldtRemovableDisk");
    EXPECT_EQ(Devices::logicalDeviceTypeToString(static_cast<Devices::ELogicalDeviceType>(17)),
              "(ELogicalDeviceType)17");
}

}  // namespace IdentifyTextTestUnit
