// The device operation manager against hand-made device answers that no emulated SSD gives.
#include "devices/DeviceOperationManager.h"
#include "devices/DeviceOperationManagerWin.h"
#include "devices/SCSICommand.h"
#include "platform/Errors.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace FakeDeviceTestUnit {  // the unit's own names: test binaries are unity builds

using namespace DevOp;

namespace {

// A device whose answers the test scripts: one function per control code.
class ScriptedDevice : public Platform::Device {
public:
    using Answer = std::function<bool(const void*, u32, void*, u32, u32*)>;

    const std::string& path() const override { return m_path; }

    // A script that fails leaves its error as the last OS error, as the layer's calls did.
    i32 request(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned,
                Platform::DirectData) override
    {
        // Counted before the lookup, so requests for unscripted codes count too; the CDB-length
        // test relies on this count not moving.
        ++calls;
        auto it = answers.find(code);
        // A code with no script answers as an unsupported control code would, without touching the
        // last OS error.
        if (it == answers.end())
            return Platform::ERROR_INVALID_FUNCTION;
        if (it->second(in, inSize, out, outSize, returned))
            return 0;
        // A script that returns false without setting an OS error still yields a nonzero code, so
        // the caller never takes the failure for success.
        const i32 error = Platform::lastError();
        return error != 0 ? error : Platform::ERROR_GEN_FAILURE;
    }

    // Keyed by control code. Tests may replace an entry between calls, as the first test does to
    // turn a failing adoption into a working one.
    std::map<u32, Answer> answers;
    int calls = 0;

private:
    std::string m_path = "/dev/scripted";
};

// Fills the output with two 32-bit words, the device type then zero, and reports 8 bytes; the
// caller's buffer must hold at least that, because outSize is not looked at.
bool mediaType(u32 type, void* out, u32* returned)
{
    u32 words[2] = {type, 0};
    std::memcpy(out, words, sizeof(words));
    *returned = sizeof(words);
    return true;
}

}  // namespace

// The first adoption fails at the media-type step, so the probe never starts and the handle stays
// invalid; that is what lets the second setHandle on the same object succeed.
TEST(FakeDevice, UnhandledMediaDeviceTypeFailsTheAdoptionAndForgetsTheHandle)
{
    ScriptedDevice device;
    device.answers[Platform::IOCTL_STORAGE_GET_MEDIA_TYPES_EX] = [](const void*, u32, void* out, u32, u32* r) {
        return mediaType(0x02 /* CD-ROM */, out, r);
    };
    TestSupport::CaptureLog log;
    DeviceOperationManagerWin impl;
    EXPECT_EQ(impl.setHandle("/dev/scripted", &device, false, true, true, true), resInternalError);
    EXPECT_EQ(impl.getHandle(), Platform::kInvalidDeviceHandle);
    // The logged number is the first word mediaType wrote, printed in decimal.
    EXPECT_TRUE(log.contains(Log::llWarning, "Unhandled DeviceType 2"));
    EXPECT_TRUE(log.contains(Log::llDebug, "Could not determine device type in setHandle for /dev/scripted"));
    EXPECT_FALSE(log.contains("Starting probe"));
    // A later adoption is allowed again, because none is held.
    device.answers[Platform::IOCTL_STORAGE_GET_MEDIA_TYPES_EX] = [](const void*, u32, void* out, u32, u32* r) {
        return mediaType(7, out, r);
    };
    // The probe takes a 40-byte answer to the ATA pass-through as success, and the manager then
    // reports the ATA direct access method.
    device.answers[Platform::IOCTL_ATA_PASS_THROUGH_DIRECT] = [](const void*, u32, void*, u32, u32* r) {
        *r = 40;
        return true;
    };
    EXPECT_EQ(impl.setHandle("/dev/scripted", &device, false, true, true, true), resOK);
    EXPECT_EQ(impl.getAccessMethod(), amATADirect);
}

TEST(FakeDevice, SenseBeyondTheAreaIsCutAndATooShortAnswerHasNone)
{
    ScriptedDevice device;
    device.answers[Platform::IOCTL_STORAGE_GET_MEDIA_TYPES_EX] = [](const void*, u32, void* out, u32, u32* r) {
        return mediaType(7, out, r);
    };
    // The reported size is 44 header bytes plus 200, more than the 128-byte sense area behind the
    // header; the second command lowers it to 40, less than the header itself.
    u32 answerCount = 44 + 200;
    device.answers[Platform::IOCTL_SCSI_PASS_THROUGH_DIRECT] = [&answerCount](const void* in, u32 inSize, void* out,
                                                                               u32 outSize, u32* r) {
        // 172 is the 44-byte pass-through header followed by the 128-byte sense area, sent and
        // received in one buffer.
        EXPECT_EQ(inSize, 172u);
        EXPECT_EQ(outSize, 172u);
        Platform::ScsiPassThroughDirect h;
        std::memcpy(&h, in, sizeof(h));
        // Echoing the request back keeps the header the manager wrote, so answers that return
        // early still carry it.
        std::memcpy(out, &h, sizeof(h));
        if (h.cdb[0] != 0x12) {  // the probe's ATA PASS-THROUGH: answered without sense
            *r = 44;
            return true;
        }
        EXPECT_EQ(h.length, 44);
        EXPECT_EQ(h.senseInfoOffset, 44u);
        EXPECT_EQ(h.senseInfoLength, 128);
        EXPECT_EQ(h.cdbLength, 6);
        EXPECT_EQ(h.dataIn, Platform::SCSI_IOCTL_DATA_IN);
        EXPECT_EQ(h.dataTransferLength, 1024u);
        EXPECT_EQ(h.timeOutValue, 4u);
        h.scsiStatus = 2;
        std::memcpy(out, &h, sizeof(h));
        u8* sense = static_cast<u8*>(out) + 44;
        std::memset(sense, 0, 128);
        // Fixed-format sense: byte 2 holds sense key 6, and byte 7 adds 120 bytes to the 8-byte
        // start, 128 in all, exactly filling the area.
        sense[0] = 0x70;
        sense[2] = 0x06;
        sense[7] = 120;
        *r = answerCount;
        return true;
    };
    DeviceOperationManagerWin impl;
    ASSERT_EQ(impl.setHandle("/dev/scripted", &device, false, true, true, true), resOK);
    // The probe replies above leave the device typed as SCSI, so INQUIRY goes through the SCSI
    // pass-through script.
    EXPECT_EQ(impl.getDeviceType(), ddtSCSI);
    SCSICommandInquiry inquiry;
    ASSERT_EQ(impl.execute(inquiry), resOK);
    // Of the 244 bytes reported, only the 128 that fit in the sense area are kept.
    EXPECT_EQ(inquiry.getSense().getBytes().size(), 128u);
    EXPECT_EQ(inquiry.getSense().getSenseKey(), 6u);
    EXPECT_EQ(inquiry.getSense().getScsiStatus(), 2u);

    answerCount = 40;
    SCSICommandInquiry shortAnswer;
    ASSERT_EQ(impl.execute(shortAnswer), resOK);
    // Forty returned bytes do not cover even the 44-byte header, so no sense is taken, though the
    // command itself still returns resOK.
    EXPECT_TRUE(shortAnswer.getSense().getBytes().empty());
}

TEST(FakeDevice, CommandsLongerThanTheCDBFieldAreRefused)
{
    ScriptedDevice device;
    // Only the volume-dirty query is scripted, so the media-type query fails with the
    // invalid-function code, yet setHandle still returns resOK.
    device.answers[Platform::FSCTL_IS_VOLUME_DIRTY] = [](const void*, u32, void*, u32, u32* r) {
        *r = 4;
        return true;
    };
    DeviceOperationManagerWin impl;
    ASSERT_EQ(impl.setHandle("/dev/scripted", &device, false, true, true, true), resOK);
    // Comparing the call count before and after shows that the 32-byte command is rejected before
    // any request reaches the device.
    int before = device.calls;
    SCSICommand long32(0x7F, dirNone, cdb32);
    EXPECT_EQ(impl.execute(long32), resInvalidParameter);
    EXPECT_EQ(device.calls, before);
}

}  // namespace FakeDeviceTestUnit
