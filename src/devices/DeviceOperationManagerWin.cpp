/*
 * Carries single ATA and SCSI commands to one drive through the platform's device-control
 * requests. Opening tries a cascade of access and sharing modes. determineDeviceType then tells a
 * volume from a disk, and probe keeps the first access method whose test command succeeds; execute
 * later routes each operation by that choice. ATA commands use the direct or buffered ATA
 * pass-through request, or are wrapped in a SCSI ATA PASS-THROUGH command for a translation layer.
 * SCSI commands use the direct SCSI pass-through request. Every failing request stores its OS
 * error in m_cause, which open and setHandle turn into their result.
 */
#include "devices/DeviceOperationManagerWin.h"

#include "devices/DevOpFunctions.h"
#include "devices/SCSICommandATAPassThrough.h"
#include "devices/SCSICommandATAPassThroughCC.h"
#include "platform/Errors.h"
#include "platform/StorageCommands.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/StringUtils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace DevOp {

namespace {

// Bytes reserved after the SCSI header for returned sense data; executeSCSI caps the sense count
// it passes on at this size.
constexpr u32 kSenseArea = 128;
constexpr u32 kSCSIHeader = sizeof(Platform::ScsiPassThroughDirect);
// Answer buffer size for the storage property query in chooseDeviceNumber; the length handed to
// the parser is clamped to it.
constexpr u32 kStorageAnswer = 4096;

// Lower-case hexadecimal without a prefix, e.g. 0x51 gives "51"; used for the ATA status and error
// bytes in the log.
std::string hex(u32 value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

// The data of a command as the direct requests carry it.
Platform::DirectData directData(void* data, u32 size)
{
    Platform::DirectData d;
    // A zero-length transfer passes a null pointer instead of the buffer address.
    d.data = size ? data : nullptr;
    d.size = size;
    return d;
}

// Builds the ATA pass-through header from the command. The flags come from its DRDY, direction,
// 48-bit and DMA settings. The transfer length is buffer sectors times 512, so 2 sectors give 1024
// bytes. The timeout and task-file registers are copied in. The header is zeroed first, so unused
// registers and flags stay 0.
void fillATAHeader(const ATACommand& command, Platform::AtaPassThrough& h)
{
    std::memset(&h, 0, sizeof(h));
    h.length = sizeof(h);
    if (command.isDRDYRequired())
        h.ataFlags |= Platform::ATA_FLAGS_DRDY_REQUIRED;
    if (command.getDataDirection() == dirOut)
        h.ataFlags |= Platform::ATA_FLAGS_DATA_OUT;
    else if (command.getDataDirection() == dirIn)
        h.ataFlags |= Platform::ATA_FLAGS_DATA_IN;
    if (command.is48Bit())
        h.ataFlags |= Platform::ATA_FLAGS_48BIT_COMMAND;
    if (command.isDMA())
        h.ataFlags |= Platform::ATA_FLAGS_USE_DMA;
    h.dataTransferLength = static_cast<u32>(command.getBufferSectors()) * 512;
    h.timeOutValue = command.getTimeout();
    std::memcpy(h.currentTaskFile, command.inputCurrent(), 7);
    // The previous task file is filled only for 48-bit commands; otherwise it stays zero from the
    // memset.
    if (command.is48Bit())
        std::memcpy(h.previousTaskFile, command.inputPrevious(), 6);
}

// Copies both returned register sets into the command's output registers, whether or not the
// command is 48-bit.
void takeATARegisters(ATACommand& command, const Platform::AtaPassThrough& h)
{
    std::memcpy(command.outputCurrent(), h.currentTaskFile, 7);
    std::memcpy(command.outputPrevious(), h.previousTaskFile, 7);
}

}  // namespace

DeviceOperationManagerWin::~DeviceOperationManagerWin()
{
    // closeHandle releases only a device this object opened itself.
    closeHandle();
}

// Drops the owned device, if any, and forgets the handle. An adopted handle never lands in
// m_ownedDevice, so it is left open for its owner.
void DeviceOperationManagerWin::closeHandle()
{
    m_ownedDevice.reset();
    m_handle = Platform::kInvalidDeviceHandle;
}

Result DeviceOperationManagerWin::open(const std::string& path, bool exclusive)
{
    LOG_DEBUG << "open, " << static_cast<const void*>(this) << ", " << path;
    // A second open on the same object is refused with resBusy, and the existing handle is kept.
    if (m_handle != Platform::kInvalidDeviceHandle) {
        LOG_ERROR << "Already have a handle when attempting to open " << path;
        return resBusy;
    }
    m_path = path;
    // openCascade leaves the last attempt's OS error in m_cause, and that cause's result is
    // returned.
    if (!openCascade(path, exclusive)) {
        LOG_DEBUG << "Failed to open " << path << ": " << m_cause.osError;
        return m_cause.result;
    }
    if (!determineDeviceType()) {
        LOG_WARNING << "Failed to determine device type for " << path << ": " << m_cause.osError;
        // A handle whose device type cannot be determined is released again.
        closeHandle();
        // When no OS error was kept, for example after an unhandled media type, the result is
        // whatever OS error 0 maps to.
        return m_cause.osError ? m_cause.result : Utils::mapOSError(0);
    }
    // Set only after a successful probe. m_cause is cleared so that lastCause reports no failure
    // after a good open.
    m_ownsHandle = true;
    m_cause = {};
    LOG_DEBUG << "Opened " << path << " DeviceType " << static_cast<int>(m_deviceType);
    return resOK;
}

// Tries the access and sharing modes from widest to narrowest and keeps the first device that
// opens. The first three attempts share nothing and run only when exclusive is asked for; the rest
// share read, write and delete. Each attempt's flags become the exclusive, write, read and fourth
// flags, so the last attempt, with no access rights, clears them all. With exclusive false, the
// first attempt tried is "CF A RWD ".
bool DeviceOperationManagerWin::openCascade(const std::string& path, bool exclusive)
{
    struct Attempt {
        bool exclusiveOnly;
        u32 access;
        u32 share;
        const char* name;
        bool flags[4];
    };
    const u32 all = Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE | Platform::FILE_SHARE_DELETE;
    static const Attempt attempts[] = {
        {true, Platform::ALL_ACCESS, 0, "CF A 0 ", {true, true, true, true}},
        {true, Platform::GENERIC_READ_WRITE_EXECUTE_ACCESS, 0, "CF RWE 0 ", {true, true, true, true}},
        {true, Platform::GENERIC_READ_WRITE_ACCESS, 0, "CF RW 0 ", {true, true, true, true}},
        {false, Platform::ALL_ACCESS, all, "CF A RWD ", {false, true, true, true}},
        {false, Platform::GENERIC_READ_WRITE_EXECUTE_ACCESS, all, "CF RWE RWD ", {false, true, true, true}},
        {false, Platform::GENERIC_READ_WRITE_ACCESS, all, "CF RW RWD ", {false, true, true, true}},
        {false, Platform::GENERIC_READ_ACCESS, all, "CF R RWD ", {false, false, true, true}},
        {false, 0, all, "CF 0 RWD ", {false, false, false, false}},
    };
    m_cause = {};
    for (const Attempt& a : attempts) {
        if (a.exclusiveOnly && !exclusive)
            continue;
        i32 error = 0;
        std::unique_ptr<Platform::Device> device = Platform::openDevice(path, a.access, a.share, error);
        if (device) {
            LOG_DEBUG << "OK: " << a.name << path;
            m_ownedDevice = std::move(device);
            // m_handle is a non-owning view of the owned device; closeHandle resets both together.
            m_handle = m_ownedDevice.get();
            m_exclusive = a.flags[0];
            m_writeAccess = a.flags[1];
            m_readAccess = a.flags[2];
            m_fourthFlag = a.flags[3];
            return true;
        }
        // Each failure overwrites m_cause, so after the loop it holds the last attempt's error.
        keepOSError(error, std::string("open ") + path);
        LOG_DEBUG << "Failed: " << a.name << path << ": " << error;
    }
    return false;
}

// Adopts a caller's handle with the access flags the caller states, without checking them, and
// probes it. m_ownedDevice stays empty, so this object never releases the handle. On failure only
// m_handle is cleared; the path and flags keep the adopted values.
Result DeviceOperationManagerWin::setHandle(const std::string& path, Platform::DeviceHandle handle, bool exclusive,
                                            bool writeAccess, bool readAccess, bool fourthFlag)
{
    LOG_DEBUG << "setHandle, " << static_cast<const void*>(this) << ", " << path;
    if (m_handle != Platform::kInvalidDeviceHandle) {
        LOG_ERROR << "Already have a handle when attempting to set handle for " << m_path;
        return resBusy;
    }
    m_path = path;
    m_handle = handle;
    m_exclusive = exclusive;
    m_writeAccess = writeAccess;
    m_readAccess = readAccess;
    m_fourthFlag = fourthFlag;
    if (determineDeviceType()) {
        LOG_DEBUG << "setHandle for " << path << " succeeded, DeviceType " << static_cast<int>(m_deviceType);
        return resOK;
    }
    LOG_DEBUG << "Could not determine device type in setHandle for " << path;
    m_handle = Platform::kInvalidDeviceHandle;
    return m_cause.osError ? m_cause.result : Utils::mapOSError(0);
}

// A handle that answers the volume-dirty query is a volume and is not probed. Otherwise the
// media-types query must name a disk type; if that query itself fails, the error is kept but
// probing goes on. The result is true only when probe finds a device type.
bool DeviceOperationManagerWin::determineDeviceType()
{
    u32 returned = 0;
    u32 dirty = 0;
    if (Platform::deviceRequest(m_handle, Platform::FSCTL_IS_VOLUME_DIRTY, nullptr, 0, &dirty, sizeof(dirty),
                                &returned) == 0) {
        LOG_DEBUG << "DeviceType Volume";
        m_deviceType = ddtVolume;
        return true;
    }

    // Drops any cause left from earlier steps, such as failed open attempts, so only the media
    // query and the probes can set it.
    m_cause = {};
    std::vector<u8> media(65536, 0);
    if (i32 error = Platform::deviceRequest(m_handle, Platform::IOCTL_STORAGE_GET_MEDIA_TYPES_EX, nullptr, 0,
                                            media.data(), static_cast<u32>(media.size()), &returned)) {
        keepOSError(error, "IOCTL_STORAGE_GET_MEDIA_TYPES_EX on " + m_path);
        LOG_WARNING << "IOCTL_STORAGE_GET_MEDIA_TYPES_EX failed: " << error;
    } else {
        u32 type;
        // The device type is read from the first 4 bytes of the answer.
        std::memcpy(&type, media.data(), sizeof(type));
        if (type != Platform::FILE_DEVICE_DISK && type != Platform::FILE_DEVICE_DISK_FILE_SYSTEM) {
            LOG_WARNING << "Unhandled DeviceType " << type;
            // Returning here leaves m_cause empty, so the caller reports the result for OS error
            // 0.
            return false;
        }
    }
    probe();
    return m_deviceType != ddtNone;
}

// Tries the access methods in a fixed order and keeps the first that works: direct ATA
// pass-through, buffered ATA pass-through, ATA over SCSI, the SMART requests, then SCSI INQUIRY.
// Earlier methods win when several would answer. When nothing answers, the type is ddtNone with
// access method amIOCTLOnly, and determineDeviceType then fails.
void DeviceOperationManagerWin::probe()
{
    LOG_DEBUG << "=======================";
    LOG_DEBUG << "==== Starting probe of " << m_path;
    // Reset first so that a SMART-only result from an earlier probe does not linger.
    m_smartOnly = false;
    if (probeATADirect()) {
        m_deviceType = ddtATA;
        m_accessMethod = amATADirect;
    } else if (probeATAIndirect()) {
        m_deviceType = ddtATA;
        m_accessMethod = amATAIndirect;
    } else if (probeATAOverSCSI()) {
        m_deviceType = ddtATAOverSCSI;
        m_accessMethod = amATAOverSCSI;
    } else if (probeSMARTIdentify() || probeSMARTStatus()) {
        m_deviceType = ddtATA;
        m_accessMethod = amIOCTLOnly;
        m_smartOnly = true;
    } else if (probeSCSI()) {
        m_deviceType = ddtSCSI;
        m_accessMethod = amSCSI;
    } else {
        m_deviceType = ddtNone;
        m_accessMethod = amIOCTLOnly;
    }
    LOG_DEBUG << "==== Completed probe of " << m_path << " - Device type " << static_cast<int>(m_deviceType)
              << " Access method " << static_cast<int>(m_accessMethod);
    LOG_DEBUG << "=======================";
}

// Runs one test command through send and logs the outcome. Any result other than resOK counts as
// failure; the registers or sense it returned are not examined here.
bool DeviceOperationManagerWin::probeWith(const char* kind, const std::string& d, const std::function<Result()>& send)
{
    LOG_DEBUG << "Probe: " << kind << " " << d << " on " << m_path;
    const Result r = send();
    if (r != resOK) {
        LOG_DEBUG << "Probe Fail: " << kind << " " << d << " on " << m_path << " failed: " << r;
        return false;
    }
    LOG_DEBUG << "Probe OK: " << kind << " " << d << " on " << m_path << " succeeded";
    return true;
}

bool DeviceOperationManagerWin::probeATADirect()
{
    // Only the request's result counts; the identify data is not checked.
    ATACommandIdentifyDevice identify;
    return probeWith("ATA direct", identify.describeText(), [&] { return ataPassThroughDirect(identify); });
}

bool DeviceOperationManagerWin::probeATAIndirect()
{
    ATACommandIdentifyDevice identify;
    return probeWith("ATA indirect", identify.describeText(), [&] { return ataPassThrough(identify); });
}

// Sends IDENTIFY DEVICE through the SCSI wrapper to the given device number and copies its 512
// data bytes to identifyData. A request that succeeds but leaves bytes 4 and 5 both zero counts as
// no device at that number.
bool DeviceOperationManagerWin::probeOneDeviceNumber(bool slave, u8* identifyData)
{
    const char* which = slave ? " (slave)" : " (master)";
    ATACommandIdentifyDevice identify;
    identify.setMasterSlave(slave ? msSlave : msMaster);
    std::string d = identify.describeText();
    LOG_DEBUG << "Probe: ATA over SCSI " << d << " on " << m_path << which;
    Result r = executeATAOverSCSI(identify);
    if (r != resOK) {
        LOG_DEBUG << "Probe Fail: ATA over SCSI " << d << " on " << m_path << which << " failed: " << r;
        return false;
    }
    // The copy happens before the check, so identifyData holds the answer even when false is
    // returned.
    std::memcpy(identifyData, identify.getBuffer(), 512);
    if (identifyData[4] == 0 && identifyData[5] == 0) {
        LOG_DEBUG << "Probe NoData: ATA over SCSI " << d << " on " << m_path << which
                  << " succeeded, but no data returned";
        return false;
    }
    LOG_DEBUG << "Probe OK: ATA over SCSI " << d << " on " << m_path << which << " succeeded";
    return true;
}

// Both device numbers are tried. If both answer with equal model, serial and firmware fields, they
// are taken as one device and number 0 is used. If those fields differ, chooseDeviceNumber
// decides. If only one number answers, it is preset for later commands.
bool DeviceOperationManagerWin::probeATAOverSCSI()
{
    u8 master[512] = {};
    u8 slave[512] = {};
    bool hasMaster = probeOneDeviceNumber(false, master);
    bool hasSlave = probeOneDeviceNumber(true, slave);
    if (hasMaster && hasSlave) {
        bool same = std::memcmp(master + kIdentifyModelOffset, slave + kIdentifyModelOffset, 40) == 0 &&
                    std::memcmp(master + kIdentifySerialOffset, slave + kIdentifySerialOffset, 20) == 0 &&
                    std::memcmp(master + kIdentifyFirmwareOffset, slave + kIdentifyFirmwareOffset, 8) == 0;
        if (same) {
            m_presetDeviceNumber = 0;
            return true;
        }
        return chooseDeviceNumber(master, slave);
    }
    if (hasMaster) {
        m_presetDeviceNumber = 0;
        return true;
    }
    if (hasSlave) {
        m_presetDeviceNumber = 1;
        return true;
    }
    return false;
}

// Sends one SMART device-control request: a 544-byte input block holding the parameters, and an
// output block of outSize bytes preset with a buffer size. The preset is 8 when outSize is 536 and
// 512 otherwise. So smartEnable and the identify request (528) get 512, and the status request
// (536) gets 8. Returns true on success and keeps a failure in m_cause; the answer data is not
// passed back.
bool DeviceOperationManagerWin::smartRequest(u32 code, u8 features, u8 command, u32 inBufferSize, u32 outSize)
{
    std::vector<u8> in(544, 0);
    Platform::SendCmdInParams p = {};
    p.bufferSize = inBufferSize;
    p.driveRegs.featuresReg = features;
    p.driveRegs.commandReg = command;
    // Only command 0xB0 gets these fixed cylinder register values; for other commands they stay
    // zero.
    if (command == 0xB0) {
        p.driveRegs.cylLowReg = 0x4F;
        p.driveRegs.cylHighReg = 0xC2;
    }
    std::memcpy(in.data(), &p, sizeof(p));
    std::vector<u8> out(outSize, 0);
    Platform::SendCmdOutParams preset = {};
    preset.bufferSize = outSize == 536 ? 8 : 512;
    std::memcpy(out.data(), &preset, sizeof(preset));
    u32 returned = 0;
    const i32 error =
        Platform::deviceRequest(m_handle, code, in.data(), static_cast<u32>(in.size()), out.data(), outSize, &returned);
    if (error == 0)
        return true;
    keepOSError(error, "SMART request on " + m_path);
    return false;
}

// Sends the enable request (features 0xD8, command 0xB0); a failure leaves its OS error in
// m_cause.
bool DeviceOperationManagerWin::smartEnable()
{
    const char* text = "DIOCTL SMART_SEND_DRIVE_COMMAND ENABLE_SMART on ";
    LOG_DEBUG << text << m_path;
    if (smartRequest(Platform::SMART_SEND_DRIVE_COMMAND, 0xD8, 0xB0, 512, 528)) {
        LOG_DEBUG << text << m_path << " : OK";
        return true;
    }
    return false;
}

bool DeviceOperationManagerWin::probeSMARTIdentify()
{
    // A failed enable is only logged; the identify request is still tried.
    if (!smartEnable())
        LOG_ERROR << "DIOCTL SMART_SEND_DRIVE_COMMAND ENABLE_SMART on " << m_path << " : "
                  << Utils::osErrorLogText(m_cause.osError);
    LOG_DEBUG << "Probe: SMART IDENTIFY on " << m_path;
    if (!smartRequest(Platform::SMART_RCV_DRIVE_DATA, 0, Platform::AtaOpcode::IDENTIFY_DEVICE, 512, 528)) {
        LOG_DEBUG << "Probe Fail: SMART IDENTIFY on " << m_path << " failed: " << m_cause.osError;
        return false;
    }
    LOG_DEBUG << "Probe OK: SMART IDENTIFY on " << m_path << " succeeded";
    return true;
}

bool DeviceOperationManagerWin::probeSMARTStatus()
{
    // Logs at debug level when the OS reports the request as not supported, and at error level
    // otherwise.
    auto logFailure = [this](const char* text) {
        if (m_cause.osError == Platform::ERROR_NOT_SUPPORTED)
            LOG_DEBUG << text << m_path << " : " << Utils::osErrorLogText(m_cause.osError);
        else
            LOG_ERROR << text << m_path << " : " << Utils::osErrorLogText(m_cause.osError);
    };
    // A successful enable alone counts as SMART support; the status request is tried only when the
    // enable fails.
    if (smartEnable())
        return true;
    logFailure("DIOCTL SMART_SEND_DRIVE_COMMAND ENABLE_SMART on ");
    const char* text = "DIOCTL SMART_SEND_DRIVE_COMMAND RETURN_SMART_STATUS on ";
    LOG_DEBUG << text << m_path;
    // The status request uses features 0xDA, no input data and a 536-byte answer.
    if (smartRequest(Platform::SMART_SEND_DRIVE_COMMAND, 0xDA, 0xB0, 0, 536)) {
        LOG_DEBUG << text << m_path << " : OK";
        return true;
    }
    logFailure(text);
    return false;
}

bool DeviceOperationManagerWin::probeSCSI()
{
    SCSICommandInquiry inquiry;
    return probeWith("SCSI", inquiry.describeText(), [&] { return executeSCSI(inquiry); });
}

// Picks device number 0 or 1 when both numbers answer with different identities, by matching the
// drive's storage descriptor against each IDENTIFY answer. It tries the model (as given, then
// vendor and model with and without a space), then the revision, then the serial, each only when
// the two answers differ in it. A candidate decides only when it equals exactly one of the two.
// The last fallback is the path's last '&' followed by 0 or 1 and "#{". Returns false, with no
// number preset, when nothing decides.
bool DeviceOperationManagerWin::chooseDeviceNumber(const u8* masterIdentify, const u8* slaveIdentify)
{
    std::string vendor, model, revision, serial;
    LOG_DEBUG << "Attempting IOCTL_STORAGE_QUERY_PROPERTY on " << m_path;
    Platform::StoragePropertyQuery query = {};
    query.propertyId = Platform::StorageDeviceProperty;
    query.queryType = Platform::PropertyStandardQuery;
    std::vector<u8> answer(kStorageAnswer, 0);
    u32 returned = 0;
    const i32 queryError = Platform::deviceRequest(m_handle, Platform::IOCTL_STORAGE_QUERY_PROPERTY, &query,
                                                   sizeof(query), answer.data(), kStorageAnswer, &returned);
    if (queryError == 0) {
        LOG_DEBUG << "Completed IOCTL_STORAGE_QUERY_PROPERTY on " << m_path;
        Platform::StorageIdentity identity;
        // The parser is given at most the buffer size, even if returned is larger.
        Platform::parseStorageDescriptor(answer.data(), returned < kStorageAnswer ? returned : kStorageAnswer,
                                         identity);
        vendor = Utils::trim(identity.vendor);
        model = Utils::trim(identity.model);
        revision = Utils::trim(identity.revision);
        serial = Utils::trim(identity.serial);
        LOG_DEBUG << "IOCTL_STORAGE_QUERY_PROPERTY on " << m_path << " success: Model '" << model << "' Vendor '"
                  << vendor << "' Serial '" << serial << "' Revision '" << revision << "'";
    } else {
        // A failed query leaves all four strings empty, so only the path can decide; the error
        // stays in m_cause.
        keepOSError(queryError, "IOCTL_STORAGE_QUERY_PROPERTY on " + m_path);
        LOG_WARNING << "IOCTL_STORAGE_QUERY_PROPERTY on " << m_path << " failed: " << queryError;
    }

    std::string masterModel = Utils::trim(ataModelText(masterIdentify + kIdentifyModelOffset));
    std::string slaveModel = Utils::trim(ataModelText(slaveIdentify + kIdentifyModelOffset));
    std::string masterSerial = Utils::trim(ataSerialText(masterIdentify + kIdentifySerialOffset));
    std::string slaveSerial = Utils::trim(ataSerialText(slaveIdentify + kIdentifySerialOffset));
    std::string masterRevision = Utils::trim(ataFirmwareText(masterIdentify + kIdentifyFirmwareOffset));
    std::string slaveRevision = Utils::trim(ataFirmwareText(slaveIdentify + kIdentifyFirmwareOffset));

    auto choose = [this](int number, const std::string& basis) {
        m_presetDeviceNumber = number;
        LOG_DEBUG << "Using DeviceNumber " << number << " for " << m_path << " - based on " << basis;
        return true;
    };
    auto decide = [&](const std::string& candidate, const std::string& master, const std::string& slave,
                      const char* what) {
        std::string basis = std::string(what) + " '" + candidate + "' - '" + master + "' - '" + slave + "'";
        if (candidate == master && candidate != slave)
            return choose(0, basis);
        if (candidate == slave && candidate != master)
            return choose(1, basis);
        return false;
    };

    // Example: with descriptor model "X", master model "X" and slave model "Y", the first
    // candidate picks 0.
    if (masterModel != slaveModel && (!model.empty() || !vendor.empty())) {
        for (const std::string& candidate : {model, vendor + " " + model, vendor + model})
            if (decide(candidate, masterModel, slaveModel, "Models"))
                return true;
    }
    if (masterRevision != slaveRevision && !revision.empty() &&
        decide(revision, masterRevision, slaveRevision, "Revision"))
        return true;
    if (masterSerial != slaveSerial && !serial.empty() && decide(serial, masterSerial, slaveSerial, "Serial"))
        return true;
    // Example: a path ending in "...&1#{...}" gives the tag "&1#{" and number 1. Near the end of
    // the string, substr yields fewer than 4 characters, which match neither tag.
    size_t amp = m_path.rfind('&');
    if (amp != std::string::npos) {
        std::string tag = m_path.substr(amp, 4);
        if (tag == "&0#{")
            return choose(0, "Path");
        if (tag == "&1#{")
            return choose(1, "Path");
    }
    LOG_ERROR << "Could not determine device number for " << m_path;
    return false;
}

// Replaces the kept cause with this OS error and a text naming what was attempted.
void DeviceOperationManagerWin::keepOSError(i32 error, const std::string& what)
{
    m_cause = Utils::ErrorInfo::fromOSError(error, what);
}

// Records an OS failure for this operation in both m_cause and the operation's cause, and returns
// the result the error maps to.
Result DeviceOperationManagerWin::failRequest(const char* what, Operation& operation, i32 error)
{
    keepOSError(error, std::string(what) + operation.describeText() + " on " + m_path);
    operation.setCause(m_cause);
    LOG_WARNING << what << operation.describeText() << ": " << Utils::osErrorLogText(error);
    return m_cause.result;
}

// The direct form passes only the header in and out; the command's data buffer goes alongside it
// rather than inside the block. The returned registers are read from back, which starts as a copy
// of the input header.
Result DeviceOperationManagerWin::ataPassThroughDirect(ATACommand& command)
{
    Platform::AtaPassThrough h;
    fillATAHeader(command, h);
    Platform::AtaPassThrough back = h;
    u32 returned = 0;
    if (i32 error =
            Platform::deviceRequest(m_handle, Platform::IOCTL_ATA_PASS_THROUGH_DIRECT, &h, sizeof(h), &back,
                                    sizeof(back), &returned, directData(command.getBuffer(), h.dataTransferLength)))
        return failRequest("ioctl ATA_PTD failed for ", command, error);
    takeATARegisters(command, back);
    return resOK;
}

// The buffered form sends one block: the header, then dataTransferLength data bytes at
// dataBufferOffset. The same block serves as input and output. Outgoing data is copied into it
// before the request, and incoming data is copied out of it afterwards.
Result DeviceOperationManagerWin::ataPassThrough(ATACommand& command)
{
    Platform::AtaPassThrough h;
    fillATAHeader(command, h);
    h.dataBufferOffset = sizeof(h);
    std::vector<u8> block(sizeof(h) + h.dataTransferLength, 0);
    std::memcpy(block.data(), &h, sizeof(h));
    if (command.getDataDirection() == dirOut && h.dataTransferLength)
        std::memcpy(block.data() + sizeof(h), command.getBuffer(), h.dataTransferLength);
    u32 returned = 0;
    if (i32 error = Platform::deviceRequest(m_handle, Platform::IOCTL_ATA_PASS_THROUGH, block.data(),
                                            static_cast<u32>(block.size()), block.data(),
                                            static_cast<u32>(block.size()), &returned))
        return failRequest("ioctl ATA_PT failed for ", command, error);
    Platform::AtaPassThrough back;
    std::memcpy(&back, block.data(), sizeof(back));
    takeATARegisters(command, back);
    if (command.getDataDirection() == dirIn && h.dataTransferLength)
        std::memcpy(command.getBuffer(), block.data() + sizeof(h), h.dataTransferLength);
    return resOK;
}

// Sends one CDB through the direct SCSI pass-through request. The request block is the header
// followed by kSenseArea bytes for sense data, which senseInfoOffset points to; the data buffer
// travels separately. resOK means only that the request completed: the SCSI status and sense go to
// the command, and a reported error becomes its cause.
Result DeviceOperationManagerWin::executeSCSI(SCSICommand& command)
{
    std::string d = command.describeText();
    u32 cdbLength = command.getCDBLength();
    // The request's CDB field holds 16 bytes; longer CDBs cannot be carried by it.
    if (cdbLength == 0 || cdbLength > 16) {
        LOG_WARNING << "ioctl SCSI_PTD cannot carry a CDB of " << cdbLength << " bytes for " << d;
        return resInvalidParameter;
    }
    std::vector<u8> block(kSCSIHeader + kSenseArea, 0);
    Platform::ScsiPassThroughDirect h = {};
    h.length = kSCSIHeader;
    h.cdbLength = static_cast<u8>(cdbLength);
    std::memcpy(h.cdb, command.getCDB(), cdbLength);
    h.senseInfoLength = kSenseArea;
    h.senseInfoOffset = kSCSIHeader;
    h.dataIn = command.getDataDirection() == dirOut  ? Platform::SCSI_IOCTL_DATA_OUT
               : command.getDataDirection() == dirIn ? Platform::SCSI_IOCTL_DATA_IN
                                                     : Platform::SCSI_IOCTL_DATA_UNSPECIFIED;
    h.dataTransferLength = command.getBufferSize();
    h.timeOutValue = command.getTimeout();
    std::memcpy(block.data(), &h, sizeof(h));

    LOG_DEBUG << "Attempting IOCTL_SCSI_PASS_THROUGH_DIRECT on " << m_path << " for " << d;
    u32 returned = 0;
    if (i32 error = Platform::deviceRequest(m_handle, Platform::IOCTL_SCSI_PASS_THROUGH_DIRECT, block.data(),
                                            static_cast<u32>(block.size()), block.data(),
                                            static_cast<u32>(block.size()), &returned,
                                            directData(command.getBuffer(), command.getBufferSize()))) {
        LOG_DEBUG << "Failed IOCTL_SCSI_PASS_THROUGH_DIRECT on " << m_path << " for " << d;
        return failRequest("ioctl SCSI_PTD failed for ", command, error);
    }
    LOG_DEBUG << "Completed IOCTL_SCSI_PASS_THROUGH_DIRECT on " << m_path << " for " << d;
    Platform::ScsiPassThroughDirect back;
    std::memcpy(&back, block.data(), sizeof(back));
    // The sense byte count is what the request returned beyond the header, kept to its low 8 bits
    // and capped at kSenseArea. For example, header plus 18 gives 18, and anything shorter than a
    // header gives 0.
    u32 senseCount = returned >= kSCSIHeader ? ((returned - kSCSIHeader) & 0xFF) : 0;
    if (senseCount > kSenseArea)
        senseCount = kSenseArea;
    command.setSense(SCSISense(back.scsiStatus, block.data() + kSCSIHeader, senseCount));
    LOG_DEBUG << "SCSI " << d << " on " << m_path << " returned " << 0 << " Sense "
              << describeSenseText(command.getSense());
    // The request went through; a sense key the device reported goes with the command, for the
    // caller that judges the command to name. The registers an ATA PASS-THROUGH asked back come
    // as RECOVERED ERROR with "ATA pass-through information available": no failure, not kept.
    const SCSISense& sense = command.getSense();
    const bool ataReturn = sense.getSenseKey() == 0x1 && sense.getASC() == 0x00 && sense.getASCQ() == 0x1D;
    if (sense.isDecoded() && sense.getSenseKey() != 0 && !ataReturn) {
        Utils::ErrorInfo cause;
        cause.what = d + " on " + m_path;
        cause.sense = Utils::SenseCode{static_cast<u8>(sense.getSenseKey()), sense.getASC(), sense.getASCQ()};
        // What the drive said, in words, for the page that shows the cause.
        cause.detail = senseInWords(sense.getSenseKey(), sense.getASC(), sense.getASCQ());
        command.setCause(std::move(cause));
    }
    return resOK;
}

// Routes by operation type: ATA commands by the probed device type, SCSI commands straight to the
// SCSI request, and any other type gets resNotImplemented.
Result DeviceOperationManagerWin::execute(Operation& operation)
{
    switch (operation.getOperationType()) {
    case otATA: {
        ATACommand& command = static_cast<ATACommand&>(operation);
        // For ATA over SCSI, m_pseudoPassThrough selects the CC wrapper, which skips the
        // device-number preset and check.
        if (m_deviceType == ddtATAOverSCSI)
            return m_pseudoPassThrough ? executeATAOverSCSICC(command) : executeATAOverSCSI(command);
        return executeATA(command);
    }
    case otSCSI:
        return executeSCSI(static_cast<SCSICommand&>(operation));
    default:
        return resNotImplemented;
    }
}

// m_ataForm remembers which ATA request to use: -1 untried, 0 direct, 1 buffered. The first
// command tries the direct form. If that is refused as an invalid parameter or request type, it
// switches to the buffered form for good, whatever the buffered attempt returns. Any other outcome
// of the first command, failure included, fixes the direct form.
Result DeviceOperationManagerWin::executeATA(ATACommand& command)
{
    Result r;
    if (m_ataForm == -1) {
        r = ataPassThroughDirect(command);
        if (r == resInvalidParameter || r == resInvalidRequestType) {
            r = ataPassThrough(command);
            m_ataForm = 1;
        } else {
            m_ataForm = 0;
        }
    } else if (m_ataForm == 0) {
        r = ataPassThroughDirect(command);
    } else {
        r = ataPassThrough(command);
    }
    u8 status = command.getStatus();
    LOG_DEBUG << "ATA " << command.describeText() << " on " << m_path << " returned " << r << " Status 0x"
              << hex(status) << " Error 0x" << hex(command.getError());
    return r;
}

// Fills in the preset device number only when the command leaves it undefined. A command still
// without one is refused with resInvalidConfiguration before anything is sent. executeSCSI does
// not run the wrapper's before and after steps, so they are called here, as the facade's execute
// does for the outer command.
Result DeviceOperationManagerWin::executeATAOverSCSI(ATACommand& command)
{
    if (m_presetDeviceNumber != -1 && command.getMasterSlave() == msUndefined) {
        LOG_DEBUG << "Using preset DN " << m_presetDeviceNumber << " for " << command.describeText();
        command.setMasterSlave(m_presetDeviceNumber == 1 ? msSlave : msMaster);
    }
    if (command.getMasterSlave() == msUndefined) {
        LOG_DEBUG << "MS undefined for " << command.describeText();
        return resInvalidConfiguration;
    }
    SCSICommandATAPassThrough wrapper(command);
    wrapper.beforeExecute();
    Result r = executeSCSI(wrapper);
    // Copied whether or not the request failed, so a sense error on a completed request reaches
    // the ATA command.
    command.setCause(wrapper.cause());
    if (r == resOK)
        wrapper.afterSuccess();
    else
        wrapper.afterFailure();
    LOG_DEBUG << "ATA over SCSI " << command.describeText() << " on " << m_path << " returned " << r;
    return r;
}

// Same flow as executeATAOverSCSI, but with the CC wrapper and no device-number handling.
Result DeviceOperationManagerWin::executeATAOverSCSICC(ATACommand& command)
{
    SCSICommandATAPassThroughCC wrapper(command);
    wrapper.beforeExecute();
    Result r = executeSCSI(wrapper);
    command.setCause(wrapper.cause());
    if (r == resOK)
        wrapper.afterSuccess();
    else
        wrapper.afterFailure();
    LOG_DEBUG << "ATA over SCSI CC " << command.describeText() << " on " << m_path << " returned " << r;
    return r;
}

}  // namespace DevOp
