/*
 * Builds a physical drive from its device record and reads everything the device model reports
 * about it. The constructor picks the interface path by interface class and derives the drive type
 * and bus type. It then calls refresh for the medium serial and geometry, and
 * readStorageDescriptor for the identity. readStorageDescriptor opens the drive with the widest
 * access it can get and queries the storage descriptor. It then lets readIdentify replace the
 * identity with the drive's own IDENTIFY data, tried first as a SMART request and then as an ATA
 * command through a DeviceOperationManager. Volumes are only identifiers; each use looks them up
 * through the manager.
 */
#include "devices/PhysicalDeviceImpl.h"

#include "devices/ATACommand.h"
#include "devices/DevOpFunctions.h"
#include "devices/DeviceOperationManager.h"
#include "devices/DeviceProperties.h"
#include "platform/DeviceIo.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/StorageRecords.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Devices::Win32 {

namespace {

constexpr u32 IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER = 0x002D0C10;

}  // namespace

PhysicalDeviceImpl::PhysicalDeviceImpl(DeviceManager* manager, const DeviceInfo& record,
                                       std::vector<std::string> volumes)
    : DeviceImplBase(manager, dcPhysical), m_portNumber(record.portNumber), m_volumes(std::move(volumes))
{
    // The identifier is "PD:" followed by the record's InstanceID.
    m_identifier = "PD:" + record.InstanceID;
    // Only disk, CD-ROM and floppy interface classes give a path set; any other class leaves paths
    // null.
    const std::set<std::string>* paths = nullptr;
    switch (record.interfaceClass) {
    case icDisk:
        paths = &record.DiskDIPath;
        m_deviceType = pdtFixedDisk;
        break;
    case icCDROM:
        paths = &record.CDROMDIPath;
        m_deviceType = pdtCDDVD;
        break;
    case icFloppy:
        paths = &record.FloppyDIPath;
        m_deviceType = pdtFloppy;
        break;
    default:
        break;
    }
    // An unknown class or an empty path set returns here. m_devicePresent stays false, no paths
    // are set, and neither refresh nor the descriptor read runs.
    if (!paths || paths->empty()) {
        m_deviceType = pdtUnknown;
        return;
    }
    // std::set keeps its elements ordered, so this is the lexicographically smallest path.
    m_devicePath = *paths->begin();
    m_dataPath = record.dataPath;
    // A fixed disk becomes removable if any of its volumes that the manager knows reports
    // ldtRemovableDisk. Unknown volumes, or a null manager, leave it fixed.
    if (m_deviceType == pdtFixedDisk) {
        for (const std::string& id : m_volumes) {
            LogicalDevice* volume = manager ? manager->findLogicalDevice(id.c_str()) : nullptr;
            if (volume && volume->getDeviceType() == ldtRemovableDisk)
                m_deviceType = pdtRemovableDisk;
        }
    }
    m_devicePresent = true;
    // readIdentify opens m_uniquePath, so it must be set before readStorageDescriptor runs.
    m_uniquePath = m_devicePath;
    m_busType = busTypeOf(record.EnumeratorName);
    // The first refresh reads the medium serial and geometry with the chosen paths, before the
    // identity is known.
    refresh();
    if (i32 error = readStorageDescriptor()) {
        LOG_WARNING << "No storage descriptor from " << m_devicePath << ": " << Utils::osErrorLogText(error);
        // Without its descriptor the drive is not opened again: no readers, never ready.
        m_devicePath.clear();
        m_dataPath.clear();
        // With both paths empty, refresh skips the serial read and the geometry query. It leaves
        // the medium serial empty, the drive not ready with zero geometry, and read-only.
        refresh();
    } else {
        LOG_DEBUG << m_identifier << ": Vendor '" << m_vendor << "' Model '" << m_model << "' Serial '" << m_serial
                  << "' Revision '" << m_revision << "'";
    }
}

EBusType PhysicalDeviceImpl::busTypeOf(const std::string& name)
{
    if (name == "USBSTOR")
        return btUSB;
    if (name == "SCSI")
        return btSCSI;
    if (name == "IDE")
        return btATAPI;
    if (name == "FDC")
        return btFloppy;
    if (name == "SBP2" || name == "1394")
        return btFireWire;
    return btOther;
}

std::string PhysicalDeviceImpl::decodeDescriptorSerial(const std::string& text)
{
    return Platform::decodeDescriptorSerial(text);
}

bool PhysicalDeviceImpl::isPlausibleSerial(const std::string& serial)
{
    return Platform::isPlausibleSerial(serial);
}

void PhysicalDeviceImpl::refresh()
{
    // readMediaSerial clears the serial itself only once the device opens, so a failure is cleared
    // here.
    if (!readMediaSerial())
        m_mediaSerial.clear();
    u32 blockSize = 0;
    u64 blockCount = 0;
    i32 error = 0;
    // Geometry is queried on m_dataPath but only while m_devicePath is set. An ERROR_NOT_READY
    // failure is not logged; any other failure is.
    if (!m_devicePath.empty() && Platform::queryGeometry(m_dataPath, blockSize, blockCount, error)) {
        m_ready = true;
        m_blockSize = blockSize;
        m_blockCount = blockCount;
    } else {
        if (!m_devicePath.empty() && error != Platform::ERROR_NOT_READY)
            LOG_WARNING << "DGDG " << m_devicePath << ": " << Utils::osErrorLogText(error);
        m_ready = false;
        m_blockSize = 0;
        m_blockCount = 0;
    }
    // Writable only when ready and not a CD/DVD. A not-ready disk is read-only, and so is a ready
    // CD/DVD.
    m_readOnly = !(m_ready && m_deviceType != pdtCDDVD);
}

bool PhysicalDeviceImpl::readMediaSerial()
{
    if (m_devicePath.empty())
        return false;
    i32 error = 0;
    std::unique_ptr<Platform::Device> device = Platform::openDevice(
        m_devicePath, Platform::GENERIC_READ_ACCESS,
        Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE | Platform::FILE_SHARE_DELETE, error);
    if (!device) {
        LOG_WARNING << "CreateFile " << m_devicePath << ": " << Utils::osErrorLogText(error);
        return false;
    }
    m_mediaSerial.clear();
    // One 2048-byte buffer serves as both input and output. Its first four bytes carry the length
    // 1024 in host byte order.
    std::vector<u8> buffer(2048, 0);
    u32 length = 1024;
    std::memcpy(buffer.data(), &length, 4);
    u32 returned = 0;
    // Any request error returns false with m_mediaSerial empty.
    if (Platform::deviceRequest(device.get(), IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER, buffer.data(), 2048,
                                buffer.data(), 2048, &returned) != 0)
        return false;
    u32 serialLength = 0;
    // The reply is read as a 32-bit serial length at offset 0, with the serial bytes from offset
    // 16.
    std::memcpy(&serialLength, buffer.data(), 4);
    // The serial must fit within what was returned after those 16 bytes. Otherwise it stays empty,
    // yet the call still returns true.
    if (returned >= 16 && serialLength <= returned - 16) {
        char digits[3];
        for (u32 i = 0; i < serialLength; ++i) {
            // Each byte becomes two lowercase hex digits, so bytes 0x0A, 0xFF give "0aff". digits
            // holds the two digits and the terminating NUL.
            std::snprintf(digits, sizeof(digits), "%02hhx", buffer[16 + i]);
            m_mediaSerial += digits;
        }
    }
    return true;
}

i32 PhysicalDeviceImpl::readStorageDescriptor()
{
    const u32 share = Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE | Platform::FILE_SHARE_DELETE;
    // The access flags record which open succeeded: read-write sets both, read-only sets only
    // m_readAccess, and the attributes-only open sets neither.
    m_readAccess = m_writeAccess = false;
    i32 error = 0;
    std::unique_ptr<Platform::Device> device =
        Platform::openDevice(m_devicePath, Platform::GENERIC_READ_WRITE_ACCESS, share, error);
    if (device) {
        m_readAccess = m_writeAccess = true;
    } else {
        device = Platform::openDevice(m_devicePath, Platform::GENERIC_READ_ACCESS, share, error);
        if (device)
            m_readAccess = true;
        else
            device = Platform::openDevice(m_devicePath, 0x80 /* FILE_READ_ATTRIBUTES */, share, error);
    }
    if (!device) {
        LOG_WARNING << "CreateFile " << m_devicePath << ": " << Utils::osErrorLogText(error);
        // The error returned is the one from the last open attempted.
        return error;
    }
    // The identity is cleared only after the drive opens, so an open failure keeps the earlier
    // values.
    m_vendor.clear();
    m_model.clear();
    m_serial.clear();
    m_revision.clear();
    Platform::StoragePropertyQuery query = {Platform::StorageDeviceProperty, Platform::PropertyStandardQuery, {}};
    std::vector<u8> block(4096, 0);
    u32 returned = 0;
    if (i32 queryError = Platform::deviceRequest(device.get(), Platform::IOCTL_STORAGE_QUERY_PROPERTY, &query,
                                                 sizeof(query), block.data(), static_cast<u32>(block.size()),
                                                 &returned))
        return queryError;
    Platform::StorageIdentity identity;
    // The parser sees at most the bytes returned, capped at the 4096-byte block.
    Platform::parseStorageDescriptor(block.data(), std::min<u32>(returned, static_cast<u32>(block.size())), identity);
    LOG_DEBUG << "STORAGE_DEVICE_DESCRIPTOR: " << identity.busType << " " << m_devicePath;
    m_storageBusType = identity.busType;
    m_model = identity.model;
    m_revision = identity.revision;
    m_serial = identity.serial;
    m_vendor = identity.vendor;
    // Closed before readIdentify, which opens the drive again on m_uniquePath through its own
    // manager.
    device.reset();

    std::vector<u8> identify;
    // IDENTIFY data overrides the descriptor's model, serial and revision and clears the vendor.
    // The numbers are byte offsets into the 512-byte IDENTIFY block. If IDENTIFY fails, the
    // descriptor values stay and the call still returns 0.
    if (readIdentify(identify) == resOK) {
        m_model = DevOp::identifyModelText(identify.data() + 54);
        m_serial = DevOp::identifySerialText(identify.data() + 20);
        m_revision = DevOp::identifyFirmwareText(identify.data() + 46);
        m_vendor.clear();
    }
    return 0;
}

Result PhysicalDeviceImpl::readIdentify(std::vector<u8>& data)
{
    DevOp::DeviceOperationManager manager(m_uniquePath);
    // A failure to open the drive through the manager is returned as it is, before any request.
    if (manager.getPersistentResult() != resOK)
        return manager.getPersistentResult();
    // Each buffer is the parameter header followed by 512 data bytes.
    const u32 inSize = sizeof(Platform::SendCmdInParams) + 512;
    const u32 outSize = sizeof(Platform::SendCmdOutParams) + 512;
    std::vector<u8> in(inSize, 0), out(outSize, 0);
    // First request: the enable-SMART command, as the log names it. Its outcome is only logged,
    // and a failure does not stop the IDENTIFY attempt.
    Platform::SendCmdInParams params = {};
    params.bufferSize = 512;
    params.driveRegs.featuresReg = 0xD8;
    params.driveRegs.cylLowReg = 0x4F;
    params.driveRegs.cylHighReg = 0xC2;
    params.driveRegs.commandReg = 0xB0;
    std::memcpy(in.data(), &params, sizeof(params));
    u32 returned = 0;
    LOG_DEBUG << m_uniquePath << " DIOCTL SMART_SEND_DRIVE_COMMAND ENABLE_SMART";
    const i32 enableError = Platform::deviceRequest(manager.getHandle(), Platform::SMART_SEND_DRIVE_COMMAND, in.data(),
                                                    inSize, out.data(), outSize, &returned);
    if (enableError == 0)
        LOG_DEBUG << m_uniquePath << " DIOCTL SMART_SEND_DRIVE_COMMAND ENABLE_SMART OK";
    else
        LOG_ERROR << m_uniquePath << " DIOCTL SMART_SEND_DRIVE_COMMAND ENABLE_SMART: " << Utils::osErrorLogText(enableError);

    // The second request reuses both buffers with fresh registers, only the command register set.
    // out is cleared so no stale data from the first request remains.
    params = {};
    params.bufferSize = 512;
    params.driveRegs.commandReg = 0xEC;
    std::memcpy(in.data(), &params, sizeof(params));
    std::fill(out.begin(), out.end(), 0);
    LOG_DEBUG << "Attempting SMART IDENTIFY on " << m_uniquePath;
    // A drive that refuses the command still completes the request, with a driver error and no
    // data: that is a failure too, not an identity of blanks.
    Platform::SendCmdOutParams status = {};
    const i32 identifyError = Platform::deviceRequest(manager.getHandle(), Platform::SMART_RCV_DRIVE_DATA, in.data(),
                                                      inSize, out.data(), outSize, &returned);
    bool identified = identifyError == 0;
    if (identified) {
        std::memcpy(&status, out.data(), sizeof(status));
        identified = status.driverError == 0;
    }
    if (identified) {
        LOG_DEBUG << "SMART IDENTIFY on " << m_uniquePath << " succeeded, DeviceType is "
                  << physicalDeviceTypeToString(m_deviceType);
        // The IDENTIFY data starts right after the SendCmdOutParams header in out.
        data.assign(out.begin() + sizeof(Platform::SendCmdOutParams), out.end());
        return resOK;
    }
    // status stays zeroed when the request itself failed, so this test tells a driver error from
    // an OS error.
    if (status.driverError != 0)
        LOG_DEBUG << "SMART IDENTIFY on " << m_uniquePath << " failed: driver error "
                  << static_cast<u32>(status.driverError) << ", IDE error " << static_cast<u32>(status.ideError);
    else
        LOG_DEBUG << "SMART IDENTIFY on " << m_uniquePath << " failed: " << Utils::osErrorLogText(identifyError);
    // Fallback: an ATA IDENTIFY DEVICE command through the same manager. A delivery failure
    // returns the manager's result, and an ERR status returns resInvalidRequestType.
    DevOp::ATACommandIdentifyDevice command;
    Result result = manager.execute(command);
    if (result != resOK) {
        LOG_WARNING << "Could not send IDENTIFY to " << m_uniquePath << ": " << command.cause();
        return result;
    }
    if (command.getStatus() & DevOp::kStatusERR) {
        LOG_WARNING << "ATA error retrieving IDENTIFY data from " << m_uniquePath << ": error "
                    << static_cast<u32>(command.getError()) << " status " << static_cast<u32>(command.getStatus());
        return resInvalidRequestType;
    }
    data.assign(command.getBuffer(), command.getBuffer() + 512);
    return resOK;
}

const char* PhysicalDeviceImpl::getLogicalDeviceIdentifier(u32 index)
{
    // An index past the last volume gives nullptr.
    return index < m_volumes.size() ? m_volumes[index].c_str() : nullptr;
}

bool PhysicalDeviceImpl::containsPath(const char* path)
{
    // True if any volume the manager knows contains the path. With no volumes or no manager the
    // result is false.
    for (const std::string& id : m_volumes) {
        LogicalDevice* volume = m_manager ? m_manager->findLogicalDevice(id.c_str()) : nullptr;
        if (volume && volume->containsPath(path))
            return true;
    }
    return false;
}

}  // namespace Devices::Win32
