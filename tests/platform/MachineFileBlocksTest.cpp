// The machine file's logical block size, refusals (exclusive open, unmount) and failing writes.
#include "platform/emulated/MachineFile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace MachineFileBlocksTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

using TestSupport::TempFolder;

// Drive a sets each attribute this test covers and drive b sets none of them, so b's values show
// the defaults: 512-byte blocks, exclusive open allowed and no write faults.
TEST(MachineFileBlocks, ReadsBlockSizeRefusalsAndFailingWrites)
{
    TempFolder folder;
    std::string file = folder.write("m.xml", R"(<machine>
  <drive path="/dev/veldrin/sda" size="8M" block-size="4096" exclusive-open="refuse" table="gpt">
    <partition size="4M" fs="ext4" unmount="refuse"/>
    <partition fs="ext4" unmount="allow"/>
    <fail-writes lba="2047" count="1" error="1117"/>
    <fail-writes lba="0x10" count="4" error="23"/>
  </drive>
  <drive path="/dev/veldrin/sdb" fs="ext4" unmount="refuse"/>
</machine>)");
    MachineFile m;
    std::string error;
    ASSERT_TRUE(loadMachineFile(file, m, error)) << error;
    const MachineDrive& a = m.drives[0];
    EXPECT_EQ(a.blockSize, 4096u);
    EXPECT_TRUE(a.refusesExclusiveOpen);
    // The drive's own unmount flag stays false while its first partition refuses, because each
    // partition carries its own flag.
    EXPECT_FALSE(a.refusesUnmount);
    ASSERT_EQ(a.partitions.size(), 2u);
    EXPECT_TRUE(a.partitions[0].refusesUnmount);
    EXPECT_FALSE(a.partitions[1].refusesUnmount);
    ASSERT_EQ(a.writeFaults.size(), 2u);
    EXPECT_EQ(a.writeFaults[0].lba, 2047u);
    EXPECT_EQ(a.writeFaults[0].count, 1u);
    EXPECT_EQ(a.writeFaults[0].error, 1117);
    // An lba written as 0x10 is read as hexadecimal and becomes 16; the decimal 2047 above is read
    // as written.
    EXPECT_EQ(a.writeFaults[1].lba, 16u);
    EXPECT_EQ(a.writeFaults[1].error, 23);
    const MachineDrive& b = m.drives[1];
    EXPECT_EQ(b.blockSize, 512u);
    EXPECT_FALSE(b.refusesExclusiveOpen);
    // Drive b has no partitions, so unmount="refuse" on the drive element sets the flag on the
    // drive itself.
    EXPECT_TRUE(b.refusesUnmount);
    EXPECT_TRUE(b.writeFaults.empty());

    struct Case {
        const char* text;
        const char* reason;
    };
    // 6K is 6144 bytes, which is twelve 512-byte sectors but one and a half 4096-byte blocks, so
    // it is refused. A 1M drive of 4096-byte blocks holds 256 blocks (lba 0 to 255), so lba 255
    // with count 2 ends one block past the drive. A count of 0 is refused with the same reason.
    const Case bad[] = {
        {"<machine><drive path=\"/x\" block-size=\"3000\"/></machine>", "block-size"},
        {"<machine><drive path=\"/x\" block-size=\"8192\"/></machine>", "block-size"},
        {"<machine><drive path=\"/x\" block-size=\"0\"/></machine>", "block-size"},
        // The size must hold whole blocks of the drive's own size, not just 512-byte sectors.
        {"<machine><drive path=\"/x\" size=\"6K\" block-size=\"4096\"/></machine>", "4096-byte blocks"},
        {"<machine><drive path=\"/x\" exclusive-open=\"never\"/></machine>", "exclusive-open"},
        {"<machine><drive path=\"/x\" unmount=\"no\"/></machine>", "unmount"},
        {"<machine><drive path=\"/x\" table=\"mbr\"><partition unmount=\"maybe\"/></drive></machine>", "unmount"},
        {"<machine><drive path=\"/x\"><fail-writes lba=\"1\" count=\"1\"/></drive></machine>", "error"},
        {"<machine><drive path=\"/x\"><fail-writes lba=\"1\" count=\"1\" error=\"0\"/></drive></machine>",
         "error"},
        {"<machine><drive path=\"/x\"><fail-writes lba=\"1\" count=\"0\" error=\"5\"/></drive></machine>",
         "inside the drive"},
        // A range past the end (in the drive's blocks) or one whose end wraps around.
        {"<machine><drive path=\"/x\" size=\"1M\" block-size=\"4096\"><fail-writes lba=\"255\" count=\"2\" "
         "error=\"5\"/></drive></machine>",
         "inside the drive"},
        {"<machine><drive path=\"/x\" size=\"1M\"><fail-writes lba=\"1\" count=\"0xFFFFFFFFFFFFFFFF\" "
         "error=\"5\"/></drive></machine>",
         "inside the drive"},
        {"<machine><drive path=\"/x\"><fail-writes lba=\"x\" count=\"1\" error=\"5\"/></drive></machine>", "lba"},
    };
    // bad.xml is rewritten before each load, so each load reads only that case's text, and the
    // error must contain the case's reason word.
    for (const Case& c : bad) {
        EXPECT_FALSE(loadMachineFile(folder.write("bad.xml", c.text), m, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace MachineFileBlocksTestUnit
