#include "platform/DeviceIo.h"
#include "platform/StorageDescriptor.h"

#include <gtest/gtest.h>

#include <cstring>

namespace StorageDescriptorTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

TEST(StorageDescriptor, SerialsDecodeAsTheyWereEncoded)
{
    const std::pair<std::string, std::string> cases[] = {
        {"AB", "AB"},
        {"ABC", "ABC "},           // an odd serial is padded with a blank
        {"  VEL00001", "VEL00001"},  // leading blanks dropped
        {"S3Z9NB0K123456X", "S3Z9NB0K123456X "},
        {"", ""},
    };
    for (const auto& [serial, decoded] : cases)
        EXPECT_EQ(decodeDescriptorSerial(encodeDescriptorSerial(serial)), decoded) << serial;
}

// The odd last group: a serial text whose length is not a multiple of four keeps its last
// pair, read in order, instead of losing it.
TEST(StorageDescriptor, AnIncompleteLastGroupIsReadPairByPair)
{
    EXPECT_EQ(decodeDescriptorSerial("424144"), "ABD");
    EXPECT_EQ(descriptorSerialText("424144"), "ABD");
    EXPECT_EQ(descriptorSerialText("  WD-WX11"), "WD-WX11");  // plain text kept
    EXPECT_EQ(descriptorSerialText("01020304"), "");         // decodes to control characters
}

TEST(StorageDescriptor, ParsesWhatItBuildsAndStaysInsideTheBlock)
{
    StorageIdentity identity;
    identity.busType = BusTypeUsb;
    identity.removable = true;
    identity.vendor = "VEND";
    identity.model = "Model X";
    identity.revision = "1.0";
    identity.serial = "SER1";
    std::vector<u8> block = buildStorageDescriptor(identity);

    StorageIdentity back;
    ASSERT_TRUE(parseStorageDescriptor(block.data(), static_cast<u32>(block.size()), back));
    EXPECT_EQ(back.busType, identity.busType);
    EXPECT_TRUE(back.removable);
    EXPECT_EQ(back.vendor, "VEND");
    EXPECT_EQ(back.model, "Model X");
    EXPECT_EQ(back.revision, "1.0");
    EXPECT_EQ(back.serial, "SER1");

    // Cut inside the model: the texts that start beyond the valid bytes are empty, the cut one
    // ends where the bytes end.
    StorageDeviceDescriptor d;
    std::memcpy(&d, block.data(), sizeof(d));
    u32 cut = d.productIdOffset + 3;
    ASSERT_TRUE(parseStorageDescriptor(block.data(), cut, back));
    EXPECT_EQ(back.vendor, "VEND");
    EXPECT_EQ(back.model, "Mod");
    EXPECT_EQ(back.revision, "");
    EXPECT_EQ(back.serial, "");

    // Offsets that point past the block read as absent.
    d.vendorIdOffset = 0xFFFFFF;
    std::memcpy(block.data(), &d, sizeof(d));
    ASSERT_TRUE(parseStorageDescriptor(block.data(), static_cast<u32>(block.size()), back));
    EXPECT_EQ(back.vendor, "");
    EXPECT_EQ(back.model, "Model X");
}

}  // namespace StorageDescriptorTestUnit
