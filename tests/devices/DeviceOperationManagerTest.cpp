/*
 * Checks how the Windows device operation manager probes and opens an emulated drive, and how the
 * DeviceOperationManager facade carries the outcome. Each test sets up a MachineFixture from drive
 * XML whose transport attribute decides which requests the drive answers. It then opens kPath and
 * reads back the chosen device type, access method and device number along with the lines in
 * CaptureLog. The logs name the forms a probe tries: ATA direct and indirect, ATA over SCSI as
 * master (MS 1) and slave (MS 2), SMART IDENTIFY and SCSI INQUIRY. Further tests cover share-mode
 * fallbacks on open, adopting a caller's handle, a failed open answering every later request, and
 * the ATA form fixed by the first command.
 */
#include "devices/DeviceOperationManager.h"
#include "devices/DeviceOperationManagerWin.h"
#include "devices/SCSICommand.h"
#include "support/MachineFixture.h"
#include "platform/Errors.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

namespace DeviceOperationManagerTestUnit {  // the unit's own names: test binaries are unity builds

using namespace DevOp;
using TestSupport::CaptureLog;
using TestSupport::MachineFixture;

namespace {

// The only drive path the machine files below define; other host paths are not found.
const std::string kPath = "/dev/veldrin/sda";

// Builds a drive element at kPath with a fixed model, serial and firmware; the attributes and
// children go in as given, so each test picks its transport and faults.
std::string driveXml(const std::string& attributes, const std::string& children = std::string())
{
    return "<drive path=\"" + kPath + "\" size=\"1M\" model=\"Veldrin Test SSD\" serial=\"VT0001\" firmware=\"2.1\" " +
           attributes + ">" + children + "</drive>";
}

}  // namespace

// One probe scenario: machine-file attributes and children, the expected open result and probe
// choices, and log lines that must and must not appear.
struct TransportCase {
    const char* name;
    std::string attributes;
    std::string children;
    Result openResult;
    EDevOpDeviceType type;
    EAccessMethod method;
    int deviceNumber;
    bool smartOnly;
    std::vector<std::string> logLines;
    std::vector<std::string> absentLines = {};
};

// Names the case in gtest output instead of dumping the struct.
void PrintTo(const TransportCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProbeByTransport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(ProbeByTransport, DeviceTypeAccessMethodAndDeviceNumber)
{
    const TransportCase& c = GetParam();
    MachineFixture machine(driveXml(c.attributes, c.children));
    CaptureLog log;
    DeviceOperationManagerWin impl;
    Result r = impl.open(kPath, false);
    EXPECT_EQ(r, c.openResult);
    EXPECT_EQ(impl.getDeviceType(), c.type);
    EXPECT_EQ(impl.getAccessMethod(), c.method);
    // The cases expect -1 for every transport but SAT, where 0 goes with a master-only bridge and
    // 1 with a slave-only one.
    EXPECT_EQ(impl.getPresetDeviceNumber(), c.deviceNumber);
    EXPECT_EQ(impl.isSMARTOnly(), c.smartOnly);
    // The handle is valid exactly when open returned resOK.
    EXPECT_EQ(impl.getHandle() != Platform::kInvalidDeviceHandle, r == resOK);
    for (const std::string& line : c.logLines)
        EXPECT_TRUE(log.contains(line)) << "missing log line: " << line;
    for (const std::string& line : c.absentLines)
        EXPECT_FALSE(log.contains(line)) << "unexpected log line: " << line;

    // The facade keeps the same outcome.
    DeviceOperationManager manager(kPath);
    EXPECT_EQ(manager.getPersistentResult(), c.openResult);
    EXPECT_EQ(manager.getDeviceType(), r == resOK ? c.type : ddtNone);
    EXPECT_EQ(manager.getAccessMethod(), r == resOK ? c.method : amNone);
}

// Short name for the path inside the table's log strings.
const std::string P = kPath;
// The logs print the enums as numbers; by these rows ddtATA is 2, ddtSCSI 3, ddtATAOverSCSI 4,
// amATADirect 1, amATAIndirect 2, amSCSI 3, amATAOverSCSI 4 and amIOCTLOnly 7. In
// sat_both_identical master and slave answer alike, so master (0) is taken without the storage
// query. In sat_distinct_by_model the descriptor's model matches the master's rather than 'Veldrin
// Test SSD B'. The smart_status rows time out IDENTIFY, the last also the enable request, yet the
// drive stays SMART-only.
INSTANTIATE_TEST_SUITE_P(
    EmulatedSSD, ProbeByTransport,
    ::testing::Values(
        TransportCase{"ata", "transport=\"ata\"", "", resOK, ddtATA, amATADirect, -1, false,
                      {"==== Starting probe of " + P, "Probe: ATA direct IDENTIFY DEVICE (MS 0) on " + P,
                       "Probe OK: ATA direct IDENTIFY DEVICE (MS 0) on " + P + " succeeded",
                       "==== Completed probe of " + P + " - Device type 2 Access method 1",
                       "Opened " + P + " DeviceType 2", "OK: CF A RWD " + P},
                      {"Probe: ATA indirect", "Probe: SCSI", "CF A 0 "}},
        TransportCase{"ata_buffered", "transport=\"ata-buffered\"", "", resOK, ddtATA, amATAIndirect, -1, false,
                      {"Probe Fail: ATA direct IDENTIFY DEVICE (MS 0) on " + P + " failed: resInvalidParameter",
                       "Probe OK: ATA indirect IDENTIFY DEVICE (MS 0) on " + P + " succeeded",
                       "Device type 2 Access method 2"}},
        TransportCase{"sat_master", "transport=\"sat\" sat-devices=\"master\"", "", resOK, ddtATAOverSCSI,
                      amATAOverSCSI, 0, false,
                      {"Probe Fail: ATA indirect IDENTIFY DEVICE (MS 0) on " + P + " failed: resInvalidRequestType",
                       "Probe OK: ATA over SCSI IDENTIFY DEVICE (MS 1) on " + P + " (master) succeeded",
                       "Probe NoData: ATA over SCSI IDENTIFY DEVICE (MS 2) on " + P +
                           " (slave) succeeded, but no data returned",
                       "Device type 4 Access method 4"}},
        TransportCase{"sat_slave", "transport=\"sat\" sat-devices=\"slave\"", "", resOK, ddtATAOverSCSI,
                      amATAOverSCSI, 1, false,
                      {"Probe NoData: ATA over SCSI IDENTIFY DEVICE (MS 1) on " + P + " (master)",
                       "Probe OK: ATA over SCSI IDENTIFY DEVICE (MS 2) on " + P + " (slave) succeeded"}},
        TransportCase{"sat_both_identical", "transport=\"sat\" sat-devices=\"both\"", "", resOK, ddtATAOverSCSI,
                      amATAOverSCSI, 0, false,
                      {"(master) succeeded", "(slave) succeeded"},
                      {"IOCTL_STORAGE_QUERY_PROPERTY", "Probe: SMART"}},
        TransportCase{"sat_distinct_by_model", "transport=\"sat\" sat-devices=\"distinct\"", "", resOK,
                      ddtATAOverSCSI, amATAOverSCSI, 0, false,
                      {"IOCTL_STORAGE_QUERY_PROPERTY on " + P +
                           " success: Model 'Veldrin Test SSD' Vendor '' Serial 'VT0001' Revision '2.1'",
                       "Using DeviceNumber 0 for " + P +
                           " - based on Models 'Veldrin Test SSD' - 'Veldrin Test SSD' - 'Veldrin Test SSD B'"}},
        TransportCase{"smart", "transport=\"smart\"", "", resOK, ddtATA, amIOCTLOnly, -1, true,
                      {"DIOCTL SMART_SEND_DRIVE_COMMAND ENABLE_SMART on " + P + " : OK",
                       "Probe OK: SMART IDENTIFY on " + P + " succeeded", "Device type 2 Access method 7"}},
        TransportCase{"smart_status_only", "transport=\"smart\"", "<fault command=\"0xEC\" result=\"timeout\"/>",
                      resOK, ddtATA, amIOCTLOnly, -1, true,
                      {"Probe Fail: SMART IDENTIFY on " + P + " failed: 121",
                       "Device type 2 Access method 7"}},
        TransportCase{"smart_status_request", "transport=\"smart\"",
                      "<fault command=\"0xEC\" result=\"timeout\"/><fault command=\"0xB0\" features=\"0xD8\" "
                      "result=\"timeout\"/>",
                      resOK, ddtATA, amIOCTLOnly, -1, true,
                      {"DIOCTL SMART_SEND_DRIVE_COMMAND RETURN_SMART_STATUS on " + P + " : OK"}},
        TransportCase{"scsi", "transport=\"scsi\"", "", resOK, ddtSCSI, amSCSI, -1, false,
                      {"Command IDENTIFY DEVICE (MS 1) returned sense CURRENT DESCRIPTOR ASC 32 ASQ 0 SK ILLEGAL "
                       "REQUEST",
                       "Probe OK: SCSI INQUIRY on " + P + " succeeded", "Device type 3 Access method 3"}},
        TransportCase{"none", "transport=\"none\"", "", resInvalidRequestType, ddtNone, amIOCTLOnly, -1, false,
                      {"Probe Fail: SCSI INQUIRY on " + P + " failed: resInvalidRequestType",
                       "Failed to determine device type for " + P + ": 1"}}),
    [](const ::testing::TestParamInfo<TransportCase>& info) { return std::string(info.param.name); });

TEST(DeviceOperationManager, BridgeAnsweringBothNumbersDifferentlyFallsBackToThePath)
{
    // This bridge answers as master and as slave with different data, and the storage query fails,
    // so no model can decide; the number then comes from the path, 1 here. Inside the XML
    // attribute, & is written as &amp;.
    const std::string path = "/dev/veldrin/usbstor#disk&ven_x&1#{53f56307}";
    MachineFixture machine("<drive path=\"/dev/veldrin/usbstor#disk&amp;ven_x&amp;1#{53f56307}\" image=\"usb.img\" "
                           "size=\"1M\" transport=\"sat\" sat-devices=\"distinct\">"
                           "<fault request=\"storage-query\" error=\"1\"/></drive>");
    CaptureLog log;
    DeviceOperationManagerWin impl;
    ASSERT_EQ(impl.open(path, false), resOK);
    EXPECT_EQ(impl.getPresetDeviceNumber(), 1);
    EXPECT_TRUE(log.contains(Log::llWarning, "IOCTL_STORAGE_QUERY_PROPERTY on " + path + " failed: 1"));
    EXPECT_TRUE(log.contains("Using DeviceNumber 1 for " + path + " - based on Path"));
}

TEST(DeviceOperationManager, BridgeWithoutAnyClueFailsToChoose)
{
    // The same bridge at kPath, whose path gives no number either: choosing fails with an error,
    // yet open still succeeds.
    MachineFixture machine(driveXml("transport=\"sat\" sat-devices=\"distinct\"",
                                    "<fault request=\"storage-query\" error=\"1\"/>"));
    CaptureLog log;
    DeviceOperationManagerWin impl;
    Result r = impl.open(kPath, false);
    EXPECT_TRUE(log.contains(Log::llError, "Could not determine device number for " + kPath));
    // Nothing else answers on a bridge but SCSI, so the drive is left a SCSI device.
    EXPECT_EQ(r, resOK);
    EXPECT_EQ(impl.getDeviceType(), ddtSCSI);
}

TEST(DeviceOperationManager, VolumeIsNotProbed)
{
    // For a volume element, open reports ddtVolume and no access method without running any probe.
    MachineFixture machine("<volume path=\"/dev/veldrin/sda1\"/>");
    CaptureLog log;
    DeviceOperationManager manager("/dev/veldrin/sda1");
    EXPECT_EQ(manager.getPersistentResult(), resOK);
    EXPECT_EQ(manager.getDeviceType(), ddtVolume);
    EXPECT_EQ(manager.getAccessMethod(), amNone);
    EXPECT_TRUE(log.contains("DeviceType Volume"));
    EXPECT_FALSE(log.contains("Starting probe"));
}

TEST(DeviceOperationManager, OnlyTheMachinesDrivesExist)
{
    MachineFixture machine(driveXml(""));
    CaptureLog log;
    // Host device paths outside the machine file are not found, logged with error 2, and leave the
    // manager without a path.
    for (const char* host : {"/dev/sda", "/dev/nvme0n1", "/dev/loop0"}) {
        DeviceOperationManager manager(host);
        EXPECT_EQ(manager.getPersistentResult(), resNotFound) << host;
        EXPECT_EQ(manager.getPath(), nullptr);
        EXPECT_TRUE(log.contains(std::string("Failed: CF 0 RWD ") + host + ": 2"));
    }
    EXPECT_EQ(machine.machine()->drivePaths(), std::vector<std::string>{kPath});
}

TEST(DeviceOperationManager, ExclusiveOpenDegradesToSharedWhileAnotherHolderHasTheDrive)
{
    MachineFixture machine(driveXml(""));
    {
        // Scoped so the exclusive handle is closed before the shared holder below opens.
        DeviceOperationManagerWin alone;
        ASSERT_EQ(alone.open(kPath, true), resOK);
        EXPECT_TRUE(alone.isExclusive());
        EXPECT_TRUE(alone.hasWriteAccess());
        // While it holds the drive exclusively nobody else gets in.
        DeviceOperationManager other(kPath);
        EXPECT_EQ(other.getPersistentResult(), resSharingViolation);
    }
    // A read handle that shares read and write, so exclusive opens now fail.
    std::unique_ptr<Platform::Device> holder =
        Platform::openDevice(kPath, Platform::GENERIC_READ_ACCESS, Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE);
    ASSERT_TRUE(holder);
    CaptureLog log;
    DeviceOperationManagerWin impl;
    // The attempts logged as CF A 0 and CF RW 0 fail with 32 and CF A RWD succeeds, so the manager
    // ends up with shared read access.
    ASSERT_EQ(impl.open(kPath, true), resOK);
    EXPECT_FALSE(impl.isExclusive());
    EXPECT_TRUE(impl.hasReadAccess());
    EXPECT_TRUE(log.contains("Failed: CF A 0 " + kPath + ": 32"));
    EXPECT_TRUE(log.contains("Failed: CF RW 0 " + kPath + ": 32"));
    EXPECT_TRUE(log.contains("OK: CF A RWD " + kPath));
}

TEST(DeviceOperationManager, OpensOnceAndAdoptsAHandleWithoutClosingIt)
{
    MachineFixture machine(driveXml(""));
    DeviceOperationManagerWin impl;
    ASSERT_EQ(impl.open(kPath, false), resOK);
    CaptureLog log;
    // A second open on an object that already holds a handle is refused with resBusy and an error
    // log.
    EXPECT_EQ(impl.open(kPath, false), resBusy);
    EXPECT_TRUE(log.contains(Log::llError, "Already have a handle when attempting to open " + kPath));

    std::unique_ptr<Platform::Device> own = Platform::openDevice(kPath, Platform::ALL_ACCESS, 7);
    ASSERT_TRUE(own);
    {
        // The facade takes the caller's handle as its own (getHandle returns it) and still learns
        // the device type, logged as 2.
        DeviceOperationManager adopted(kPath, own.get());
        EXPECT_EQ(adopted.getPersistentResult(), resOK);
        EXPECT_EQ(adopted.getHandle(), own.get());
        EXPECT_TRUE(adopted.getFourthFlag());
        EXPECT_FALSE(adopted.isExclusive());
        EXPECT_TRUE(log.contains("setHandle for " + kPath + " succeeded, DeviceType 2"));
    }
    // The adopted handle still works after the manager is gone.
    u32 words[2];
    u32 returned = 0;
    // This call succeeds only if the handle was not closed along with the manager.
    EXPECT_TRUE(Platform::deviceIoControl(own.get(), Platform::IOCTL_STORAGE_GET_MEDIA_TYPES_EX, nullptr, 0, words,
                                          sizeof(words), &returned));
}

TEST(DeviceOperationManager, FailedOpenIsReturnedByEveryRequest)
{
    MachineFixture machine(driveXml("transport=\"none\""));
    // With transport none, open fails with resInvalidRequestType, and every later execute returns
    // that stored result.
    DeviceOperationManager manager(kPath);
    CaptureLog log;
    ATACommandIdentifyDevice identify;
    SCSICommandInquiry inquiry;
    EXPECT_EQ(manager.execute(identify), resInvalidRequestType);
    EXPECT_EQ(manager.execute(inquiry), resInvalidRequestType);
    EXPECT_TRUE(log.contains(Log::llDebug, "returning persistent result resInvalidRequestType for 0"));
    EXPECT_TRUE(log.contains(Log::llDebug, "returning persistent result resInvalidRequestType for 1"));
    // No IOCTL appears in the log, so neither request reached the drive.
    EXPECT_FALSE(log.contains("IOCTL"));
}

TEST(DeviceOperationManager, MediaTypeFailureStillProbes)
{
    // The media-types query fails; it is only warned about, and the probe still finds ATA.
    MachineFixture machine(driveXml("", "<fault request=\"media-types\" error=\"1\"/>"));
    CaptureLog log;
    DeviceOperationManager manager(kPath);
    EXPECT_EQ(manager.getPersistentResult(), resOK);
    EXPECT_EQ(manager.getDeviceType(), ddtATA);
    EXPECT_TRUE(log.contains(Log::llWarning, "IOCTL_STORAGE_GET_MEDIA_TYPES_EX failed: 1"));
}

TEST(DeviceOperationManager, FirstATACommandChoosesTheBufferedFormForGood)
{
    MachineFixture machine(driveXml("transport=\"ata-buffered\""));
    DeviceOperationManagerWin impl;
    ASSERT_EQ(impl.open(kPath, false), resOK);
    // -1: open leaves the ATA form unchosen, and the first command fixes it.
    EXPECT_EQ(impl.getATAForm(), -1);
    CaptureLog log;
    ATACommandIdentifyDevice first;
    // The direct form fails with 87, logged as a warning, and the command goes through buffered.
    // Form 1 is then kept, so the second command never tries direct again.
    EXPECT_EQ(impl.execute(first), resOK);
    EXPECT_EQ(impl.getATAForm(), 1);
    EXPECT_TRUE(log.contains(Log::llWarning, "ioctl ATA_PTD failed for IDENTIFY DEVICE (MS 0): 87"));
    EXPECT_TRUE(log.contains(Log::llDebug, "ATA IDENTIFY DEVICE (MS 0) on " + kPath + " returned resOK Status 0x50 Error 0x0"));
    // A nonzero byte 4 shows that IDENTIFY data came back.
    EXPECT_NE(first.getBuffer()[4], 0);
    log.clear();
    ATACommandIdentifyDevice second;
    EXPECT_EQ(impl.execute(second), resOK);
    EXPECT_FALSE(log.contains("ATA_PTD failed"));

    // On a drive that accepts the direct form, the first command sets form 0.
    MachineFixture direct(driveXml("transport=\"ata\""));
    DeviceOperationManagerWin other;
    ASSERT_EQ(other.open(kPath, false), resOK);
    ATACommandIdentifyDevice identify;
    EXPECT_EQ(other.execute(identify), resOK);
    EXPECT_EQ(other.getATAForm(), 0);
}

TEST(DeviceOperationManager, OperationsOfUnknownTypeAreNotSent)
{
    class Strange : public Operation {
    public:
        // An operation of type value 5, which execute does not handle; it answers
        // resNotImplemented.
        Strange() : Operation(static_cast<EOperationType>(5)) {}
        void describe(std::ostream&) const override {}
    };
    MachineFixture machine(driveXml(""));
    DeviceOperationManager manager(kPath);
    Strange strange;
    EXPECT_EQ(manager.execute(strange), resNotImplemented);
}

TEST(DeviceOperationManager, SCSIAnswerWithoutSenseIsEmptySense)
{
    MachineFixture machine(driveXml("transport=\"sat\""));
    DeviceOperationManager manager(kPath);
    CaptureLog log;
    SCSICommandInquiry inquiry;
    ASSERT_EQ(manager.execute(inquiry), resOK);
    EXPECT_TRUE(log.contains(Log::llDebug, "SCSI INQUIRY on " + kPath + " returned 0 Sense Empty sense data"));
    // Bytes 16 to 31 of standard INQUIRY data hold the product identification, here the
    // 16-character model.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inquiry.getBuffer()) + 16, 16), "Veldrin Test SSD");
}

TEST(DeviceOperationManager, ATACommandOverSCSIKeepsAMasterSlaveChoiceAlreadyMade)
{
    // A slave-only bridge, so the probe presets device number 1.
    MachineFixture machine(driveXml("transport=\"sat\" sat-devices=\"slave\""));
    DeviceOperationManager manager(kPath);
    ASSERT_EQ(manager.getDeviceType(), ddtATAOverSCSI);
    CaptureLog log;
    // A command with no master/slave choice takes the preset and comes back as msSlave.
    ATACommandIdentifyDevice preset;
    EXPECT_EQ(manager.execute(preset), resOK);
    EXPECT_TRUE(log.contains("Using preset DN 1 for IDENTIFY DEVICE (MS 0)"));
    EXPECT_EQ(preset.getMasterSlave(), msSlave);
    EXPECT_FALSE(preset.hasError());

    ATACommandIdentifyDevice master;
    // An explicit master choice is kept rather than replaced by the preset, and the command
    // reaches the empty master position.
    master.setMasterSlave(msMaster);
    EXPECT_EQ(manager.execute(master), resOK);
    EXPECT_TRUE(master.hasError());  // nothing answers as master on this bridge
    EXPECT_EQ(master.getMasterSlave(), msMaster);
}

}  // namespace DeviceOperationManagerTestUnit
