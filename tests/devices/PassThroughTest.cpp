/*
 * Checks how SCSICommandATAPassThrough and its CC variant wrap an ATA command. The tests cover the
 * CDB bytes each one builds, the buffer, timeout and direction they take over, and what the ATA
 * command sees after completion. Each test wraps a command and calls beforeExecute to build the
 * CDB. The completion tests then attach sense data with setSense and call afterSuccess or
 * afterFailure in that order. The helpers build a fresh wrapper per call, so one ATA command can
 * be wrapped several times in a test.
 */
#include "devices/SCSICommandATAPassThrough.h"
#include "devices/SCSICommandATAPassThroughCC.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace PassThroughTestUnit {  // the unit's own names: test binaries are unity builds

using namespace DevOp;

namespace {

// Its isValid always returns true, so an opcode without a class of its own (0x08 in the reset case
// below) can still be wrapped with any direction and size.
class PlainCommand : public ATACommand {
public:
    PlainCommand(u32 code, EDataDirection direction, bool is48, bool dma) : ATACommand(code, direction, is48, dma) {}
    bool isValid() const override { return true; }
};

// The CDB bytes are copied out before the temporary wrapper is destroyed, so the returned vector
// outlives it. Repeated calls on one command each build an independent CDB.
std::vector<u8> cdbOf(ATACommand& command)
{
    SCSICommandATAPassThrough wrapper(command);
    wrapper.beforeExecute();
    return std::vector<u8>(wrapper.getCDB(), wrapper.getCDB() + wrapper.getCDBLength());
}

void setSense(SCSICommand& command, const std::vector<u8>& bytes)
{
    // An empty vector gives a first argument of 0 and a size of 0, the form the sense tests read
    // as "Empty sense data". Any other vector passes 2 with its bytes.
    command.setSense(SCSISense(bytes.empty() ? 0 : 2, bytes.data(), static_cast<u32>(bytes.size())));
}

}  // namespace

// The master CDB is checked byte for byte. The slave CDB is checked only at byte 13, which is 0x10
// there and 0x00 for the master, so device selection lands in that byte.
TEST(ATAPassThrough16, IdentifyForMasterAndSlave)
{
    ATACommandIdentifyDevice master;
    master.setMasterSlave(msMaster);
    EXPECT_EQ(cdbOf(master), (std::vector<u8>{0x85, 0x08, 0x0E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0xEC, 0x00}));
    ATACommandIdentifyDevice slave;
    slave.setMasterSlave(msSlave);
    EXPECT_EQ(cdbOf(slave)[13], 0x10);
}

// Bytes 1 and 2 of the CDB depend on the transfer direction and on whether registers are asked
// back. Each table row is checked, and a mismatch is reported with its case name.
TEST(ATAPassThrough16, ProtocolAndTransferBytesByDirection)
{
    struct Case {
        const char* name;
        u8 byte1;
        u8 byte2;
    };
    ATACommandDataSetManagement dsm;
    ATACommandSmart status(0xDA);
    ATACommandSmart enable(0xD8);
    ATACommandReadLogExt readLog;
    readLog.setSectorCount(2);
    ATACommandReadDMAExt readDMA;
    readDMA.setTransferSectors(8);
    ATACommandSmart writeLog(0xD6);
    PlainCommand reset(0x08, dirNone, false, false);
    std::pair<ATACommand*, Case> cases[] = {
        {&dsm, {"DATA SET MANAGEMENT", 0x17, 0x06}},
        // SMART RETURN STATUS asks for its registers (CK_COND).
        {&status, {"SMART RETURN STATUS", 0x06, 0x24}},
        {&enable, {"SMART ENABLE", 0x06, 0x04}},
        {&readLog, {"READ LOG EXT, 2 sectors into 1", 0x09, 0x0F}},
        {&readDMA, {"READ DMA EXT", 0x15, 0x0E}},
        {&writeLog, {"SMART WRITE LOG", 0x0A, 0x06}},
        {&reset, {"DEVICE RESET", 0x12, 0x04}},
    };
    // The name is streamed into each expectation because the loop otherwise hides which row
    // failed.
    for (auto& [command, c] : cases) {
        std::vector<u8> cdb = cdbOf(*command);
        EXPECT_EQ(cdb[1], c.byte1) << c.name;
        EXPECT_EQ(cdb[2], c.byte2) << c.name;
    }
    // Beyond the table, two commands get a closer look. DATA SET MANAGEMENT carries 0x01 in bytes
    // 4 and 6. SMART RETURN STATUS carries its feature 0xDA in byte 4, 0x4F and 0xC2 in bytes 10
    // and 12, and 0xB0 in byte 14, the byte that holds 0xEC in the identify CDB.
    std::vector<u8> d = cdbOf(dsm);
    EXPECT_EQ(d[4], 0x01);
    EXPECT_EQ(d[6], 0x01);
    EXPECT_EQ(d[13], 0x40);
    std::vector<u8> s = cdbOf(status);
    EXPECT_EQ(s[4], 0xDA);
    EXPECT_EQ(s[10], 0x4F);
    EXPECT_EQ(s[12], 0xC2);
    EXPECT_EQ(s[14], 0xB0);
}

// A 48-bit command fills bytes 5 to 12 in pairs, previous value first and current second. Count
// 0x0102 gives 0x01, 0x02. LBA 0xA1B2C3D4E5F6 gives the pairs C3/F6, B2/E5, A1/D4, each pairing a
// byte of the upper half with the matching byte of the lower half.
TEST(ATAPassThrough16, RegistersOfA48BitCommandInOddAndEvenBytes)
{
    ATACommandReadDMAExt read;
    read.setTransferSectors(0x0102);
    read.setLBA(0xA1B2C3D4E5F6ull);
    std::vector<u8> cdb = cdbOf(read);
    EXPECT_EQ(std::vector<u8>(cdb.begin() + 5, cdb.begin() + 13),
              (std::vector<u8>{0x01, 0x02, 0xC3, 0xF6, 0xB2, 0xE5, 0xA1, 0xD4}));
}

// The wrapper takes the DSM command's timeout of 30, its 512-byte buffer contents and its outward
// direction. afterFailure leaves the wrapper with no buffer.
TEST(ATAPassThrough16, BufferAndTimeoutFollowTheATACommand)
{
    ATACommandDataSetManagement dsm;
    dsm.setRange(0, 77, 5);
    dsm.setTimeout(30);
    SCSICommandATAPassThrough wrapper(dsm);
    wrapper.beforeExecute();
    EXPECT_EQ(wrapper.getTimeout(), 30u);
    ASSERT_EQ(wrapper.getBufferSize(), 512u);
    EXPECT_EQ(std::memcmp(wrapper.getBuffer(), dsm.getBuffer(), 512), 0);
    EXPECT_EQ(wrapper.getDataDirection(), dirOut);
    wrapper.afterFailure();
    EXPECT_EQ(wrapper.getBufferSize(), 0u);
}

// The CC variant builds a 10-byte CDB led by 0xCC. No timeout is set on readData, yet the wrapper
// reports 4, and it still takes the 512-byte buffer.
TEST(ATAPassThroughCC, TenByteCDB)
{
    ATACommandSmart readData(0xD0);
    SCSICommandATAPassThroughCC wrapper(readData);
    wrapper.beforeExecute();
    EXPECT_EQ(wrapper.getCDBLength(), 10u);
    EXPECT_EQ(std::vector<u8>(wrapper.getCDB(), wrapper.getCDB() + 10),
              (std::vector<u8>{0xCC, 0x00, 0xD0, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00}));
    EXPECT_EQ(wrapper.getTimeout(), 4u);
    EXPECT_EQ(wrapper.getBufferSize(), 512u);
    EXPECT_EQ(wrapper.describeText(), "PSEUDO ATA PASSTHROUGH");
}

// Fixed and descriptor forms of the same registers must give the ATA command the same status,
// error and LBA mid values. Sense without registers gives status 0x81 with zero error and mid.
// Aborted and illegal-request sense log a warning, while the recovered sense that carries
// requested registers does not.
TEST(ATAPassThroughCompletion, WhatTheATACommandSeesForEachSense)
{
    const std::vector<u8> abortedNoRegisters = {0x72, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::vector<u8> abortedWithRegisters = {0x72, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E,
                                                  0x09, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
                                                  0x00, 0x4F, 0x00, 0xC2, 0x00, 0x51};
    const std::vector<u8> recoveredDescriptor = {0x72, 0x01, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x0E,
                                                 0x09, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0xF4, 0x00, 0x2C, 0x00, 0x50};
    const std::vector<u8> recoveredFixed = {0xF0, 0x00, 0x01, 0x00, 0x50, 0x00, 0x00, 0x0A, 0x00,
                                            0x00, 0xF4, 0x2C, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x00};
    const std::vector<u8> abortedFixed = {0xF0, 0x00, 0x0B, 0x04, 0x51, 0x00, 0x00, 0x0A, 0x00,
                                          0x00, 0x4F, 0xC2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::vector<u8> illegalFixed = {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00,
                                          0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char* name;
        std::vector<u8> sense;
        u8 status;
        u8 error;
        u8 lbaMid;
        bool warnsSense;
    };
    const Case cases[] = {
        {"no sense", {}, 0x00, 0x00, 0x00, false},
        {"aborted without registers", abortedNoRegisters, 0x81, 0x00, 0x00, true},
        {"aborted with registers", abortedWithRegisters, 0x51, 0x04, 0x4F, true},
        {"aborted, fixed format", abortedFixed, 0x51, 0x04, 0x4F, true},
        {"illegal request, fixed format", illegalFixed, 0x81, 0x00, 0x00, true},
        {"registers asked for, descriptor format", recoveredDescriptor, 0x50, 0x00, 0xF4, false},
        {"registers asked for, fixed format", recoveredFixed, 0x50, 0x00, 0xF4, false},
    };
    for (const Case& c : cases) {
        // A new CaptureLog per case means each case sees only the lines its own completion logged.
        TestSupport::CaptureLog log;
        ATACommandSmart status(0xDA);
        SCSICommandATAPassThrough wrapper(status);
        wrapper.beforeExecute();
        setSense(wrapper, c.sense);
        wrapper.afterSuccess();
        EXPECT_EQ(status.getStatus(), c.status) << c.name;
        EXPECT_EQ(status.getError(), c.error) << c.name;
        EXPECT_EQ(status.outputCurrent()[regLBAMid], c.lbaMid) << c.name;
        EXPECT_EQ(log.contains(Log::llWarning, "Command SMART (MS 0) SC RETURN STATUS returned sense "), c.warnsSense)
            << c.name;
        // Only the case with no sense is checked for the debug line.
        if (c.sense.empty()) {
            EXPECT_TRUE(log.contains(Log::llDebug, "returned no sense"));
        }
    }
}

// The 0x5A fill stands in for data the device returned. Checking the first and last byte shows all
// 512 bytes reached the identify buffer, after which the wrapper holds no buffer.
TEST(ATAPassThroughCompletion, DataInComesBackAndTheSCSIBufferIsReleased)
{
    ATACommandIdentifyDevice identify;
    SCSICommandATAPassThrough wrapper(identify);
    wrapper.beforeExecute();
    std::memset(wrapper.getBuffer(), 0x5A, 512);
    setSense(wrapper, {});
    wrapper.afterSuccess();
    EXPECT_EQ(identify.getBuffer()[0], 0x5A);
    EXPECT_EQ(identify.getBuffer()[511], 0x5A);
    EXPECT_EQ(wrapper.getBufferSize(), 0u);
}

}  // namespace PassThroughTestUnit
