/*
 * Tests the ATA command classes by building each one, setting fields through their setters and
 * checking the raw bytes of the input and output register blocks. inputCurrent and inputPrevious
 * hold a 48-bit command's low and high register bytes; outputCurrent and outputPrevious hold the
 * device's reply in the same split. A PlainCommand of any code covers the base class, and the
 * named subclasses cover their own defaults, validity rules and description text. CaptureLog,
 * where one is set up, collects the warnings that rejected values produce, so those tests check
 * both the refusal and the message.
 */
#include "devices/ATACommand.h"
#include "devices/DevOpFunctions.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ATACommandTestUnit {  // the unit's own names: test binaries are unity builds

using namespace DevOp;

namespace {

// A command of any code, for the base-class behaviour.
class PlainCommand : public ATACommand {
public:
    // Passes no data direction and false for the last base argument, so it has no buffer unless a
    // test adds one.
    PlainCommand(u32 code, bool is48) : ATACommand(code, dirNone, is48, false) {}
    bool isValid() const override { return true; }
};

}  // namespace

TEST(ATACommand, DescribesItselfByTheCodeGivenAtConstruction)
{
    ATACommandIdentifyDevice identify;
    EXPECT_EQ(identify.describeText(), "IDENTIFY DEVICE (MS 0)");
    identify.setMasterSlave(msSlave);
    EXPECT_EQ(identify.describeText(), "IDENTIFY DEVICE (MS 2)");
    // A code with no name is described as "<UNKNOWN>", but the master/slave part is still
    // appended.
    EXPECT_EQ(PlainCommand(0xC5, false).describeText(), "<UNKNOWN> (MS 0)");
    EXPECT_EQ(PlainCommand(0xC3, false).describeText(), "WRITE MULTIPLE (MS 0)");
}

TEST(ATACommand, ConstructionPutsTheCodeInTheCommandRegisterOnly)
{
    PlainCommand c(0x1B5, false);
    // Only the low byte 0xB5 of 0x1B5 reaches the command register, while getCommandCode keeps all
    // of 0x1B5.
    EXPECT_EQ(c.inputCurrent()[regCommand], 0xB5);
    EXPECT_EQ(c.getCommandCode(), 0x1B5u);
    EXPECT_EQ(c.getTimeout(), 10u);
    EXPECT_TRUE(c.isDRDYRequired());
    EXPECT_EQ(c.getBuffer(), nullptr);
    EXPECT_EQ(c.getBufferSectors(), 0);
}

TEST(ATACommand, SectorCountStoresBothBytesOfA48BitCommandAndRefusesOver255On28Bit)
{
    PlainCommand c48(0x25, true);
    EXPECT_TRUE(c48.setSectorCount(256));
    // 256 is 0x0100, so the low byte 0x00 goes in the current register and the high byte 0x01 in
    // the previous one.
    EXPECT_EQ(c48.inputCurrent()[regSectorCount], 0x00);
    EXPECT_EQ(c48.inputPrevious()[regSectorCount], 0x01);
    EXPECT_EQ(c48.getSectorCount(), 256);
    EXPECT_TRUE(c48.setSectorCount(1));
    EXPECT_EQ(c48.inputCurrent()[regSectorCount], 0x01);
    EXPECT_EQ(c48.inputPrevious()[regSectorCount], 0x00);

    TestSupport::CaptureLog log;
    PlainCommand c28(0xC8, false);
    c28.setSectorCount(7);
    // A rejected count leaves the earlier value of 7 in place.
    EXPECT_FALSE(c28.setSectorCount(256));
    EXPECT_EQ(c28.getSectorCount(), 7);
    EXPECT_TRUE(log.contains(Log::llWarning, "Attempt to set SectorCount to 256 - Doesn't fit in 8 bits"));
}

TEST(ATACommand, TransferSectorsSetsCountAndBuffer)
{
    PlainCommand c(0x25, true);
    EXPECT_FALSE(c.setTransferSectors(0));
    EXPECT_EQ(c.getBufferSectors(), 0);
    EXPECT_TRUE(c.setTransferSectors(8));
    EXPECT_EQ(c.getSectorCount(), 8);
    EXPECT_EQ(c.getBufferSectors(), 8);
    ASSERT_NE(c.getBuffer(), nullptr);
    // The buffer is expected to start on a 4096-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.getBuffer()) % 4096, 0u);
}

TEST(ATACommand, LBARangesOf28And48BitCommands)
{
    TestSupport::CaptureLog log;
    PlainCommand c28(0xC8, false);
    c28.inputCurrent()[regDevice] = 0xE0;
    EXPECT_FALSE(c28.setLBA(0x10000000));
    EXPECT_TRUE(log.contains(Log::llWarning, "Attempt to set LBA to 268435456 - Doesn't fit in 28 bits"));
    EXPECT_TRUE(c28.setLBA(0x0ABCDEF1));
    EXPECT_EQ(c28.inputCurrent()[regLBALow], 0xF1);
    EXPECT_EQ(c28.inputCurrent()[regLBAMid], 0xDE);
    EXPECT_EQ(c28.inputCurrent()[regLBAHigh], 0xBC);
    // 0xE0 | 0x0A gives 0xEA: bits 24 to 27 of the LBA fill the low nibble, and the device
    // register's own upper nibble stays.
    EXPECT_EQ(c28.inputCurrent()[regDevice], 0xEA);  // upper four bits kept
    EXPECT_EQ(c28.getLBA(), 0x0ABCDEF1u);

    PlainCommand c48(0x25, true);
    EXPECT_TRUE(c48.setLBA(0x10000000));
    // 0x10000000 has 0x10 in its fourth byte, which goes to the previous LBA-low register, while
    // all three current bytes are zero.
    EXPECT_EQ(c48.inputPrevious()[regLBALow], 0x10);
    EXPECT_EQ(c48.inputCurrent()[regLBALow], 0);
    EXPECT_EQ(c48.inputCurrent()[regLBAMid], 0);
    EXPECT_EQ(c48.inputCurrent()[regLBAHigh], 0);
    EXPECT_TRUE(c48.setLBA(0x123456789ABCull));
    EXPECT_EQ(c48.getLBA(), 0x123456789ABCull);
    EXPECT_FALSE(c48.setLBA(1ull << 48));
    EXPECT_TRUE(log.contains(Log::llWarning, "Doesn't fit in 48 bits"));
    EXPECT_EQ(c48.getLBA(), 0x123456789ABCull);

    std::memcpy(c48.outputCurrent() + regLBALow, "\x01\x02\x03", 3);
    std::memcpy(c48.outputPrevious() + regLBALow, "\x04\x05\x06", 3);
    // Current bytes 01 02 03 form bits 0 to 23 and previous bytes 04 05 06 bits 24 to 47, giving
    // 0x060504030201.
    EXPECT_EQ(c48.getResultLBA(), 0x060504030201ull);
}

TEST(ATACommand, MasterSlaveAndLBAModeWorkOnTheDeviceRegister)
{
    PlainCommand c(0xEC, false);
    c.inputCurrent()[regDevice] = 0xA5;
    c.setMasterSlave(msSlave);
    // Selecting the slave sets bit 4 (0xA5 to 0xB5), and selecting the master clears it again.
    EXPECT_EQ(c.inputCurrent()[regDevice], 0xB5);
    c.setMasterSlave(msMaster);
    EXPECT_EQ(c.inputCurrent()[regDevice], 0xA5);
    EXPECT_EQ(c.getMasterSlave(), msMaster);
    c.setLBAMode();
    // 0xA5 becomes 0x45: bits 7 and 5 are cleared and bit 6 is set, while the low nibble stays.
    EXPECT_EQ(c.inputCurrent()[regDevice], 0x45);
}

TEST(ATACommand, StatusBitsAndErrorRegister)
{
    PlainCommand c(0xB0, false);
    c.outputCurrent()[regError] = 0x04;
    c.outputCurrent()[regStatus] = 0x50;
    EXPECT_FALSE(c.hasError());
    // The error register holds 0x04, but getError gives 0 while status bit 0 is clear.
    EXPECT_EQ(c.getError(), 0);
    c.outputCurrent()[regStatus] = 0x71;
    EXPECT_TRUE(c.hasError());
    // 0x71 sets status bit 0, the error bit, and bit 5, which hasDeviceFault reports.
    EXPECT_TRUE(c.hasDeviceFault());
    EXPECT_EQ(c.getError(), 0x04);
}

TEST(ATACommandClasses, ConstructionOfEachClass)
{
    ATACommandIdentifyDevice identify;
    EXPECT_EQ(identify.getDataDirection(), dirIn);
    EXPECT_FALSE(identify.is48Bit());
    EXPECT_EQ(identify.getSectorCount(), 1);
    EXPECT_EQ(identify.getBufferSectors(), 1);

    ATACommandDataSetManagement dsm;
    EXPECT_EQ(dsm.getDataDirection(), dirOut);
    EXPECT_TRUE(dsm.is48Bit());
    EXPECT_TRUE(dsm.isDMA());
    EXPECT_EQ(dsm.inputCurrent()[regFeatures], 0x01);
    EXPECT_EQ(dsm.inputCurrent()[regDevice], 0x40);

    ATACommandReadLogExt log;
    EXPECT_TRUE(log.isValid());
    log.setPageNumber(0x0102);
    EXPECT_EQ(log.inputCurrent()[regLBAMid], 0x02);
    EXPECT_EQ(log.inputPrevious()[regLBAMid], 0x01);
    EXPECT_EQ(log.getPageNumber(), 0x0102);
    log.setSectorCount(0);
    // A sector count of zero makes READ LOG EXT invalid.
    EXPECT_FALSE(log.isValid());

    ATACommandSmart status(0xDA);
    EXPECT_EQ(status.getDataDirection(), dirNone);
    EXPECT_EQ(status.inputCurrent()[regLBALow], 0x00);
    // The RETURN STATUS sub-command gets 0x4F and 0xC2 in LBA mid and high from its constructor,
    // and no buffer.
    EXPECT_EQ(status.inputCurrent()[regLBAMid], 0x4F);
    EXPECT_EQ(status.inputCurrent()[regLBAHigh], 0xC2);
    EXPECT_EQ(status.getBufferSectors(), 0);
    ATACommandSmart readLog(0xD5);
    readLog.setLogAddress(0x06);
    EXPECT_EQ(readLog.inputCurrent()[regLBAMid], 0x4F);
    EXPECT_EQ(readLog.getBufferSectors(), 1);
    ATACommandSmart autosave(0xD2);
    autosave.setAutosave(true);
    EXPECT_TRUE(autosave.isAutosave());
    autosave.setAutosave(false);
    EXPECT_FALSE(autosave.isAutosave());

    ATACommandReadDMAExt read;
    EXPECT_FALSE(read.isValid());
    read.setTransferSectors(4);
    EXPECT_TRUE(read.isValid());
    read.setBufferSectors(2);
    // Two buffer sectors cannot hold the four transfer sectors set above.
    EXPECT_FALSE(read.isValid());
    // On a drive of 4096-byte blocks one block fills eight 512-byte buffer sectors.
    read.setLogicalBlockSize(4096);
    read.setTransferSectors(1);
    EXPECT_FALSE(read.isValid());
    read.setBufferSectors(8);
    EXPECT_TRUE(read.isValid());
}

TEST(ATACommandSmart, DirectionsAndDescriptions)
{
    struct Case {
        u8 sub;
        EDataDirection direction;
        const char* text;
    };
    const Case cases[] = {
        {0xD0, dirIn, "SMART (MS 0) SC READ DATA"},
        {0xD1, dirIn, "SMART (MS 0) SC READ THRESHOLDS"},
        {0xD2, dirNone, "SMART (MS 0) SC ENABLE DISABLE ATTR AUTOSAVE"},
        {0xD3, dirNone, "SMART (MS 0) SC 211"},
        {0xD4, dirNone, "SMART (MS 0) SC EXEC OFFLINE"},
        {0xD5, dirIn, "SMART (MS 0) SC READ LOG (0,1)"},
        {0xD6, dirOut, "SMART (MS 0) SC WRITE LOG"},
        {0xD8, dirNone, "SMART (MS 0) SC ENABLE"},
        {0xD9, dirNone, "SMART (MS 0) SC DISABLE"},
        {0xDA, dirNone, "SMART (MS 0) SC RETURN STATUS"},
    };
    for (const Case& c : cases) {
        ATACommandSmart smart(c.sub);
        EXPECT_EQ(ATACommandSmart::smartDirection(c.sub), c.direction) << int(c.sub);
        EXPECT_EQ(smart.describeText(), c.text);
    }
    ATACommandSmart readLog(0xD5);
    readLog.setLogAddress(6);
    // The parentheses give the log address and then the sector count.
    EXPECT_EQ(readLog.describeText(), "SMART (MS 0) SC READ LOG (6,1)");
}

TEST(DataSetManagement, GrowingKeepsEntriesAndZeroesNewSectorsShrinkingKeepsTheLead)
{
    ATACommandDataSetManagement dsm;
    EXPECT_EQ(dsm.findFreeEntry(), 0);
    ASSERT_TRUE(dsm.setRange(0, 1000, 8));
    ASSERT_TRUE(dsm.setRange(63, 2000, 16));
    // Eight-byte entries fill 64 to a 512-byte sector, so three sectors hold 192 entries: entries
    // 0 and 63 survive and entries 64 to 191 read as empty.
    dsm.setRangeSectors(3);
    EXPECT_EQ(dsm.getBufferSectors(), 3);
    EXPECT_EQ(dsm.getSectorCount(), 3);
    EXPECT_EQ(dsm.getEntryLBA(0), 1000u);
    EXPECT_EQ(dsm.getEntrySectors(63), 16);
    for (int i = 64; i < 192; ++i)
        ASSERT_EQ(dsm.getEntrySectors(i), 0) << i;
    ASSERT_TRUE(dsm.setRange(100, 3000, 1));
    // Going back to one sector drops entry 100 and leaves 64 entries, keeping entry 63.
    dsm.setRangeSectors(1);
    EXPECT_EQ(dsm.getNumberOfEntries(), 64);
    EXPECT_EQ(dsm.getEntryLBA(63), 2000u);
    u8 entry[8];
    // Indices outside 0 to 63 are refused in both directions.
    EXPECT_FALSE(dsm.getEntry(64, entry));
    EXPECT_FALSE(dsm.setEntry(-1, entry));

    dsm.resetRanges();
    // Resetting returns the list to one buffer sector with entry 0 free.
    EXPECT_EQ(dsm.getBufferSectors(), 1);
    EXPECT_EQ(dsm.findFreeEntry(), 0);
}

TEST(DataSetManagement, FullListHasNoFreeEntry)
{
    ATACommandDataSetManagement dsm;
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(dsm.setRange(i, static_cast<u64>(i) * 10, 1));
    // All 64 slots of the single sector are used, so no free entry is left.
    EXPECT_EQ(dsm.findFreeEntry(), -1);
}

TEST(DataSetManagement, DescriptionListsTenRangesThenAnEllipsis)
{
    ATACommandDataSetManagement dsm;
    EXPECT_EQ(dsm.describeText(), "DATA SET MANAGEMENT (MS 0)");
    dsm.setRange(2, 5, 3);
    EXPECT_EQ(dsm.describeText(), "DATA SET MANAGEMENT (MS 0)(2)[5,3]");
    for (int i = 0; i < 12; ++i)
        dsm.setRange(i, 100 + i, 1);
    std::string text = dsm.describeText();
    EXPECT_NE(text.find("(9)[109,1] ..."), std::string::npos) << text;
    // Only entries 0 to 9 are written out, followed by " ..."; entry 10 and later do not appear.
    EXPECT_EQ(text.find("(10)"), std::string::npos);
}

TEST(DevOpFunctions, CommandNames)
{
    EXPECT_EQ(ataCommandName(0x06), "DATA SET MANAGEMENT");
    EXPECT_EQ(ataCommandName(0x84), "DATA SET MANAGEMENT (INTEL)");
    EXPECT_EQ(ataCommandName(0xF4), "SECURITY ERASE UNIT");
    EXPECT_EQ(ataCommandName(0xC5), "<UNKNOWN>");
    // Codes wider than a byte are not named.
    EXPECT_EQ(ataCommandName(0x1EC), "<UNKNOWN>");
}

TEST(DevOpFunctions, VersionNames)
{
    EXPECT_EQ(ataMajorVersionName(0x01F0), "ATA8-ACS");
    EXPECT_EQ(ataMajorVersionName(0x00F0), "ATA/ATAPI-7");
    EXPECT_EQ(ataMajorVersionName(0x0010), "ATA/ATAPI-4");
    EXPECT_EQ(ataMajorVersionName(0x000E), "Obsolete");
    EXPECT_EQ(ataMajorVersionName(0x0006), "Unknown");

    EXPECT_EQ(ataMinorVersionName(0x0000), "Minor version is not reported");
    EXPECT_EQ(ataMinorVersionName(0xFFFF), "Minor version is not reported");
    EXPECT_EQ(ataMinorVersionName(0x0001), "Obsolete");
    EXPECT_EQ(ataMinorVersionName(0x000C), "Obsolete");
    EXPECT_EQ(ataMinorVersionName(0x0012), "ATA/ATAPI-4 published, ANSI INCITS 317-1998");
    EXPECT_EQ(ataMinorVersionName(0x0110), "ACS-2 revision 3");
    TestSupport::CaptureLog log;
    // Minor version 0x0100 has no name; the function returns "Reserved" and logs a debug line.
    EXPECT_EQ(ataMinorVersionName(0x0100), "Reserved");
    EXPECT_TRUE(log.contains(Log::llDebug, "No minor version name data for 0x0100"));
}

}  // namespace ATACommandTestUnit
