#include "platform/emulated/EmulatedMachine.h"

#include "platform/Paths.h"
#include "platform/DeviceRequests.h"
#include "platform/emulated/EmulatedSatBridge.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/linux/LinuxStorage.h"
#include "platform/linux/LoopDevice.h"
#include "platform/emulated/MachineFile.h"
#include "platform/emulated/RunningWindowsRegistry.h"
#include "platform/PlatformLog.h"
#include "platform/StorageCommands.h"
#include "platform/VolumeModel.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <mutex>

namespace Platform {

namespace {

// An open emulated drive: hands the primitives to the drive's personality, through a SAT
// bridge when the machine file puts one in front of it, and refuses what its transport does
// not carry.
class EmulatedDriveTarget : public StorageTarget {
public:
    EmulatedDriveTarget(const std::string& path, std::shared_ptr<EmulatedDrive> drive, bool exclusive, u32 diskNumber)
        : m_path(path), m_drive(std::move(drive)), m_exclusive(exclusive), m_diskNumber(diskNumber)
    {
    }
    ~EmulatedDriveTarget() override { m_drive->release(m_exclusive); }

    const std::string& path() const override { return m_path; }

    i32 admit(u32 code) override
    {
        const char* kind = requestKind(code);
        if (!kind)
            return ERROR_INVALID_FUNCTION;
        if (i32 fault = m_drive->requestFault(kind))
            return fault;
        return transportRefusal(code);
    }

    i32 ataCommand(const AtaTaskFile& in, bool is48, u8* data, u32 dataSize, AtaTaskFile& out) override
    {
        AtaOutcome o = m_drive->executeAta(in, is48, data, dataSize);
        if (o.timedOut)
            return ERROR_SEM_TIMEOUT;
        if (o.error)
            return o.error;
        out = o.registers;
        return 0;
    }

    i32 scsiCommand(const u8* cdb, u32 cdbLength, ScsiDirection, u8* data, u32 dataSize, u32,
                    ScsiReply& reply) override
    {
        ScsiOutcome o = m_drive->record().transport == MachineTransport::sat
                            ? EmulatedSatBridge(*m_drive).executeScsi(cdb, cdbLength, data, dataSize)
                            : m_drive->executeScsi(cdb, cdbLength, data, dataSize);
        if (o.timedOut)
            return ERROR_SEM_TIMEOUT;
        if (o.error)
            return o.error;
        reply.status = o.status;
        reply.sense = std::move(o.sense);
        reply.transferred = o.transferred;
        return 0;
    }

    i32 identity(StorageIdentity& out) override
    {
        const MachineDrive& s = m_drive->record();
        out = StorageIdentity();
        out.busType = s.busType;
        out.vendor = s.vendor;
        out.model = s.model;
        out.revision = s.firmware;
        out.serial = s.serial;
        return 0;
    }

    // The drive's caches: look-ahead is always on, the write cache is the drive's own flag; a
    // SET FEATURES switch is not kept over a power cycle, so the parameters are not savable.
    i32 getCache(DiskCacheInformation& info) override
    {
        info = {};
        info.parametersSavable = 0;
        info.readCacheEnabled = 1;
        info.writeCacheEnabled = m_drive->writeCacheEnabled() ? 1 : 0;
        return 0;
    }

    // Switches the write cache the way the disk driver does for an ATA drive: SET FEATURES.
    i32 setCache(const DiskCacheInformation& info) override
    {
        AtaTaskFile regs, back;
        regs.current[0] = info.writeCacheEnabled ? SetFeature::ENABLE_WRITE_CACHE : SetFeature::DISABLE_WRITE_CACHE;
        regs.current[6] = AtaOpcode::SET_FEATURES;
        if (i32 error = ataCommand(regs, false, nullptr, 0, back))
            return error;
        return (back.current[6] & AtaStatus::ERR) ? ERROR_IO_DEVICE : 0;
    }

    // The failure prediction of an ATA drive: SMART RETURN STATUS gives the verdict, SMART READ
    // DATA the vendor-specific bytes (zeros when it cannot be read).
    i32 predictFailure(StoragePredictFailure& reply) override
    {
        AtaTaskFile regs = smartRegisters(SmartFeature::RETURN_STATUS), status;
        if (i32 error = ataCommand(regs, false, nullptr, 0, status))
            return error;
        if (status.current[6] & AtaStatus::ERR)
            return ERROR_IO_DEVICE;
        reply = {};
        reply.predictFailure =
            status.current[3] == SmartFeature::EXCEEDED_MID && status.current[4] == SmartFeature::EXCEEDED_HIGH;
        regs.current[0] = SmartFeature::READ_DATA;
        AtaTaskFile data;
        if (ataCommand(regs, false, reply.vendorSpecific, sizeof(reply.vendorSpecific), data) != 0 ||
            (data.current[6] & AtaStatus::ERR))
            std::memset(reply.vendorSpecific, 0, sizeof(reply.vendorSpecific));
        return 0;
    }

    i32 deviceNumber(StorageDeviceNumber& out) override
    {
        out.deviceType = FILE_DEVICE_DISK;
        out.deviceNumber = m_diskNumber;
        out.partitionNumber = 0;
        return 0;
    }

private:
    static const char* requestKind(u32 code)
    {
        switch (code) {
        case IOCTL_STORAGE_GET_DEVICE_NUMBER:
            return "device-number";
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
            return "volume-extents";
        case IOCTL_ATA_PASS_THROUGH_DIRECT:
            return "ata-direct";
        case IOCTL_ATA_PASS_THROUGH:
            return "ata-buffered";
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
            return "scsi";
        case SMART_SEND_DRIVE_COMMAND:
        case SMART_RCV_DRIVE_DATA:
            return "smart";
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return "storage-query";
        case IOCTL_STORAGE_GET_MEDIA_TYPES_EX:
            return "media-types";
        case IOCTL_DISK_GET_CACHE_INFORMATION:
            return "get-cache";
        case IOCTL_DISK_SET_CACHE_INFORMATION:
            return "set-cache";
        case IOCTL_STORAGE_PREDICT_FAILURE:
            return "predict-failure";
        default:
            return nullptr;
        }
    }

    // The Windows error a request fails with because the drive's transport does not carry it.
    i32 transportRefusal(u32 code) const
    {
        MachineTransport t = m_drive->record().transport;
        switch (code) {
        case IOCTL_ATA_PASS_THROUGH_DIRECT:
            if (t == MachineTransport::ataBuffered)
                return ERROR_INVALID_PARAMETER;
            return t == MachineTransport::ata ? 0 : ERROR_INVALID_FUNCTION;
        case IOCTL_ATA_PASS_THROUGH:
            return (t == MachineTransport::ata || t == MachineTransport::ataBuffered) ? 0 : ERROR_INVALID_FUNCTION;
        case SMART_SEND_DRIVE_COMMAND:
        case SMART_RCV_DRIVE_DATA:
            return (t == MachineTransport::ata || t == MachineTransport::ataBuffered || t == MachineTransport::smart)
                       ? 0
                       : ERROR_INVALID_FUNCTION;
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
            return (t == MachineTransport::smart || t == MachineTransport::none) ? ERROR_INVALID_FUNCTION : 0;
        case IOCTL_DISK_GET_CACHE_INFORMATION:
        case IOCTL_DISK_SET_CACHE_INFORMATION:
            return t == MachineTransport::none ? ERROR_INVALID_FUNCTION : 0;
        case IOCTL_STORAGE_PREDICT_FAILURE:
            // The disk driver answers it through SMART, which only a drive that speaks ATA has.
            return (t == MachineTransport::scsi || t == MachineTransport::none) ? ERROR_INVALID_FUNCTION : 0;
        default:
            return 0;
        }
    }

    std::string m_path;
    std::shared_ptr<EmulatedDrive> m_drive;
    bool m_exclusive;
    u32 m_diskNumber;
};

// An open emulated volume: it only answers that it is a volume.
class EmulatedVolumeTarget : public VolumeOnlyTarget {
public:
    explicit EmulatedVolumeTarget(const std::string& path) : VolumeOnlyTarget(path) {}

    i32 admit(u32 code) override { return code == FSCTL_IS_VOLUME_DIRTY ? 0 : ERROR_INVALID_FUNCTION; }
};

// The Windows enumerator name of a machine drive's bus.
std::string enumeratorForBus(u32 busType)
{
    switch (busType) {
    case BusTypeUsb:
        return "USBSTOR";
    case BusTypeAta:
    case BusTypeSata:
    case BusTypeAtapi:
        return "IDE";
    case BusTypeScsi:
    case BusTypeNvme:
        return "SCSI";
    default:
        return "BLOCK";
    }
}

}  // namespace

namespace {

std::mutex& machinesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::shared_ptr<EmulatedMachine>>& machines()
{
    static std::map<std::string, std::shared_ptr<EmulatedMachine>> all;
    return all;
}

}  // namespace

void EmulatedMachine::release(const std::string& path)
{
    std::shared_ptr<EmulatedMachine> machine;
    {
        std::lock_guard<std::mutex> lock(machinesMutex());
        auto it = machines().find(path);
        if (it == machines().end())
            return;
        machine = std::move(it->second);
        machines().erase(it);
    }
    if (machine->m_attachment)
        machine->m_attachment->release();
}

bool EmulatedMachine::attachDrives(i32& error)
{
    if (attachment().attach()) {
        error = ERROR_SUCCESS;
        return true;
    }
    error = lastError() != ERROR_SUCCESS ? lastError() : ERROR_NOT_READY;
    return false;
}

MachineAttachment& EmulatedMachine::attachment()
{
    std::lock_guard<std::mutex> lock(machinesMutex());
    if (!m_attachment) {
        std::vector<MachineDrive> records;
        for (const auto& entry : m_drives)
            records.push_back(entry.second->record());
        m_attachment = std::make_unique<MachineAttachment>(records);
    }
    return *m_attachment;
}

std::shared_ptr<EmulatedMachine> EmulatedMachine::forFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(machinesMutex());
    auto& machines = Platform::machines();
    std::shared_ptr<EmulatedMachine>& machine = machines[path];
    if (!machine)
        machine = std::make_shared<EmulatedMachine>(path);
    return machine;
}

EmulatedMachine::EmulatedMachine(const std::string& path) : m_path(path)
{
    MachineFile file;
    m_loaded = loadMachineFile(path, file, m_error);
    if (!m_loaded) {
        LOG_ERROR << "The machine has no drives: " << m_error;
        return;
    }
    for (const MachineDrive& d : file.drives) {
        // The partition table goes into a new image before anything opens the drive (opening
        // creates a blank image).
        if (!d.table.empty() && d.mediaPresent)
            prepareDriveImage(d);
        m_drives[d.path] = std::make_shared<EmulatedDrive>(d);
    }
    for (const MachineVolume& v : file.volumes)
        m_volumes.push_back(v.path);
    m_hasWindows = file.hasWindows;
    m_windows = file.windows;
    std::vector<VolumeSource> sources;
    for (const std::string& path : drivePaths()) {
        const MachineDrive& d = drive(path)->record();
        if (d.mediaPresent)
            sources.push_back({path, d.image, diskNumber(path)});
    }
    m_volumeIdentities = buildVolumeRecords(sources, m_hasWindows ? &m_windows : nullptr);
    if (m_hasWindows)
        publishRunningWindows(m_windows, m_volumeIdentities);
    for (const MachineNtfsModel& m : file.ntfsModels) {
        std::shared_ptr<EmulatedDrive> d = drive(m.volume.drive);
        std::string reason;
        std::shared_ptr<EmulatedNtfsModel> model =
            d && d->record().mediaPresent ? EmulatedNtfsModel::create(m, d->record(), reason) : nullptr;
        if (model)
            m_ntfsModels.push_back(model);
        else
            LOG_ERROR << "The machine has no NTFS model " << m.path << ": "
                      << (reason.empty() ? std::string("its drive has no medium") : reason);
    }
}

std::shared_ptr<EmulatedNtfsModel> EmulatedMachine::ntfsModel(const std::string& path) const
{
    for (const auto& model : m_ntfsModels)
        if (model->path() == path)
            return model;
    return nullptr;
}

bool EmulatedMachine::listFolder(const std::string& directory, std::vector<FindData>& entries, i32& error)
{
    std::string rest;
    for (const auto& model : m_ntfsModels)
        if (model->below(directory, rest)) {
            error = model->listFolder(rest, entries);
            return true;
        }
    return false;
}

std::vector<VolumeRecord> EmulatedMachine::volumeIdentities()
{
    // The tables are read again, since the programs write them (a clone's new partitions must
    // show up as volumes). A volume keeps its number while it exists; a new one gets the next
    // number after the highest, as Windows numbers the volumes that arrive.
    std::vector<VolumeSource> sources;
    std::string stamp;  // the images' sizes and change times: the tables are read only when it moves
    for (const std::string& path : drivePaths()) {
        const MachineDrive& d = drive(path)->record();
        if (!d.mediaPresent)
            continue;
        sources.push_back({path, d.image, diskNumber(path)});
        struct stat st {};
        if (::stat(d.image.c_str(), &st) == 0)
            stamp += std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                     std::to_string(st.st_mtim.tv_nsec) + ";";
    }
    {
        std::lock_guard<std::mutex> lock(m_identitiesMutex);
        if (stamp == m_identitiesStamp)
            return m_volumeIdentities;
    }
    std::vector<VolumeRecord> fresh = buildVolumeRecords(sources, m_hasWindows ? &m_windows : nullptr);
    std::lock_guard<std::mutex> lock(m_identitiesMutex);
    m_identitiesStamp = stamp;
    u32 highest = 0;
    for (const VolumeRecord& known : m_volumeIdentities)
        highest = std::max(highest, known.number);
    for (VolumeRecord& v : fresh) {
        auto known = std::find_if(m_volumeIdentities.begin(), m_volumeIdentities.end(),
                                  [&v](const VolumeRecord& k) {
                                      return v.guid.empty() ? k.guid.empty() && k.drivePath == v.drivePath &&
                                                                  k.partitionNumber == v.partitionNumber
                                                            : k.guid == v.guid;
                                  });
        v.number = known != m_volumeIdentities.end() ? known->number : ++highest;
    }
    m_volumeIdentities = fresh;
    return fresh;
}

u32 EmulatedMachine::diskNumber(const std::string& drivePath) const
{
    u32 number = 0;
    for (const auto& entry : m_drives) {
        if (entry.first == drivePath)
            return number;
        ++number;
    }
    return 0xFFFFFFFF;
}

std::vector<VolumeRecord> EmulatedMachine::volumes()
{
    std::vector<VolumeRecord> list;
    if (!attachment().attach())
        return list;
    std::set<std::string> removed;
    {
        std::lock_guard<std::mutex> lock(m_lettersMutex);
        removed = m_removedLetters;
    }
    for (VolumeRecord v : volumeIdentities()) {
        v.deviceNode = partitionNode(attachment().loopPath(v.drivePath), v.partitionNumber);
        if (v.deviceNode.empty())
            continue;
        std::string node = v.deviceNode;
        v.mountFolders = linuxMountFolders([&node](const std::string& device) { return device == node; });
        if (removed.count(v.letter))
            v.letter.clear();
        list.push_back(v);
    }
    return list;
}

bool EmulatedMachine::removeMountPoint(const std::string& mountPoint, i32& error)
{
    std::string letterRoot;
    std::vector<VolumeRecord> list = volumes();
    if (letterVolumePathName(mountPoint, letterRoot) && (mountPoint.size() <= 3)) {
        std::string letter(1, static_cast<char>(std::toupper(static_cast<unsigned char>(mountPoint[0]))));
        for (const VolumeRecord& v : list)
            if (v.letter == letter) {
                std::lock_guard<std::mutex> lock(m_lettersMutex);
                m_removedLetters.insert(letter);
                return true;
            }
    } else {
        std::string folder = (!mountPoint.empty() && mountPoint.back() == '/') ? mountPoint : mountPoint + "/";
        for (const VolumeRecord& v : list)
            for (const std::string& f : v.mountFolders)
                if (f == folder) {
                    if (::umount2(folder.c_str(), 0) == 0)
                        return true;
                    error = errorFromErrno(errno);
                    return false;
                }
    }
    error = ERROR_INVALID_PARAMETER;
    return false;
}

bool EmulatedMachine::volumeFolder(const VolumeRecord& volume, std::string& folder, i32& error)
{
    if (!volume.mountFolders.empty()) {
        folder = volume.mountFolders.front();
        return true;
    }
    return attachment().mountPrivately(volume.deviceNode, folder, error);
}

bool EmulatedMachine::writableVolumeFolder(const VolumeRecord& volume, std::string& folder, i32& error)
{
    // A read-only mount (the private one a reader made) does not do: the private mount is then
    // made again for writing.
    for (const std::string& mounted : volume.mountFolders) {
        struct statvfs st;
        if (::statvfs(mounted.c_str(), &st) == 0 && !(st.f_flag & ST_RDONLY)) {
            folder = mounted;
            return true;
        }
    }
    return attachment().mountPrivately(volume.deviceNode, folder, error, true);
}

std::vector<std::string> EmulatedMachine::drivePaths() const
{
    std::vector<std::string> paths;
    for (const auto& entry : m_drives)
        paths.push_back(entry.first);
    return paths;
}

std::vector<std::string> EmulatedMachine::volumePaths() const
{
    return m_volumes;
}

std::shared_ptr<EmulatedDrive> EmulatedMachine::drive(const std::string& path) const
{
    auto it = m_drives.find(path);
    return it == m_drives.end() ? nullptr : it->second;
}

std::unique_ptr<StorageTarget> EmulatedMachine::openTarget(const std::string& path, u32 access, u32 shareMode,
                                                          i32& error)
{
    // The NTFS volume models: their device paths, and the files below their roots.
    std::string rest;
    for (const auto& model : m_ntfsModels) {
        if (model->path() == path)
            return model->openVolume();
        if (model->below(path, rest))
            return model->openFile(rest, access, shareMode, error);
    }
    if (isVolumeName(path)) {
        // Only a fault named for volume extents reaches the drive's volumes, not "any".
        auto extentsFault = [this](const VolumeRecord& v) {
            std::shared_ptr<EmulatedDrive> d = drive(v.drivePath);
            if (d)
                for (const MachineFault& f : d->record().faults)
                    if (f.kind == MachineFault::requestError && f.request == "volume-extents")
                        return f.error;
            return 0;
        };
        // A name that none of the machine's volumes has is refused before the volumes are read
        // (a global-name scan tries a thousand of them).
        if (!openVolumeTarget(volumeIdentities(), path, extentsFault, error)) {
            error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        std::unique_ptr<StorageTarget> target = openVolumeTarget(volumes(), path, extentsFault, error);
        if (!target && error == 0)
            error = ERROR_FILE_NOT_FOUND;
        return target;
    }
    if (std::find(m_volumes.begin(), m_volumes.end(), path) != m_volumes.end())
        return std::make_unique<EmulatedVolumeTarget>(path);
    std::shared_ptr<EmulatedDrive> d = drive(path);
    if (!d) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    bool exclusive = shareMode == 0;
    if (!d->acquire(exclusive)) {
        error = ERROR_SHARING_VIOLATION;
        return nullptr;
    }
    return std::make_unique<EmulatedDriveTarget>(path, d, exclusive, diskNumber(path));
}

std::unique_ptr<Device> EmulatedMachine::open(const std::string& path, u32 access, u32 shareMode)
{
    i32 error = 0;
    std::unique_ptr<StorageTarget> target = openTarget(path, access, shareMode, error);
    if (!target) {
        setLastError(error);
        return nullptr;
    }
    return std::make_unique<DeviceRequests>(std::move(target));
}

std::vector<StorageRecord> EmulatedMachine::storageRecords()
{
    std::vector<StorageRecord> records;
    bool attached = attachment().attach();
    for (const std::string& path : drivePaths()) {
        const MachineDrive& d = drive(path)->record();
        DiskIdentity identity;
        identity.interfacePath = path;
        identity.enumeratorName = enumeratorForBus(d.busType);
        identity.instanceId = identity.enumeratorName + "\\DISK\\" + path;
        identity.portNumber = d.port;
        identity.removable = d.removable;
        identity.diskNumber = diskNumber(path);
        std::string loop = attached ? attachment().loopPath(path) : std::string();
        if (!loop.empty()) {
            appendLinuxDiskRecords(loop.substr(loop.rfind('/') + 1), &identity, records);
            continue;
        }
        // A plain image: the drive and its blocks, no volumes.
        StorageRecord disk;
        disk.storageClass = StorageClass::disk;
        disk.instanceId = identity.instanceId;
        disk.deviceObjectName = d.image;
        disk.enumeratorName = identity.enumeratorName;
        disk.className = "DiskDrive";
        disk.driverName = "image";
        describeDriver(disk, std::string());
        disk.interfacePath = path;
        disk.dataPath = d.mediaPresent ? d.image : std::string();
        disk.portNumber = d.port;
        disk.removable = d.removable;
        if (d.mediaPresent)
            prepareDriveImage(d);
        records.push_back(disk);
    }
    for (const std::string& path : volumePaths()) {
        StorageRecord volume;
        volume.storageClass = StorageClass::volume;
        volume.instanceId = "STORAGE\\VOLUME\\" + path;
        volume.className = "Volume";
        volume.driverName = "volume";
        describeDriver(volume, std::string());
        volume.interfacePath = path;
        records.push_back(volume);
    }
    return records;
}

// The block devices this machine may show: its own loop devices and their partitions, never
// the host's disks.
DeviceFilter EmulatedMachine::ownDevices()
{
    std::vector<std::string> loops;
    for (const std::string& path : drivePaths()) {
        std::string loop = attachment().loopPath(path);
        if (!loop.empty())
            loops.push_back(loop);
    }
    return [loops](const std::string& device) {
        for (const std::string& loop : loops)
            if (device == loop || device.rfind(loop + "p", 0) == 0)
                return true;
        return false;
    };
}

bool EmulatedMachine::volumeName(const std::string& path, std::string& name, i32& error)
{
    if (linuxVolumeName(path, ownDevices(), name))
        return true;
    error = lastError();
    return false;
}

std::vector<std::string> EmulatedMachine::mountFolders()
{
    return linuxMountFolders(ownDevices());
}

namespace {

// The write gate and failing blocks of one machine drive, for a write of length bytes at the
// byte offset (as BlockWriteGuard::beforeWrite answers).
class DriveWriteGuard : public BlockWriteGuard {
public:
    explicit DriveWriteGuard(std::shared_ptr<EmulatedDrive> drive) : m_drive(std::move(drive)) {}

    i32 beforeWrite(u64 offset, u64 length, u64& writable) override
    {
        writable = length;
        if (length == 0)
            return 0;
        const u64 blockSize = m_drive->blockSize();
        const u64 first = offset / blockSize;
        u64 failing = 0;
        i32 failure = m_drive->beforeBlockWrite(first, (offset + length - 1) / blockSize - first + 1, failing);
        if (failure)
            writable = failing * blockSize > offset ? failing * blockSize - offset : 0;
        return failure;
    }

private:
    std::shared_ptr<EmulatedDrive> m_drive;
};

// The machine file's text; empty when it cannot be read.
std::string fileText(const std::string& file)
{
    std::string text;
    return readRegularFile(file, text, FileLinks::follow) ? text : std::string();
}

// The whole text, read or not: a file that went away reads as empty, which is a change too.
std::string anyText(const std::string& file)
{
    std::string text;
    readRegularFile(file, text, FileLinks::follow);
    return text;
}

OSVersion readOSVersion(const std::string& file)
{
    OSVersion version;
    MachineFile machine;
    std::string error;
    if (!loadMachineFile(file, machine, error))
        return version;
    // The running Windows's own version wins over the machine's os-version.
    std::string text = machine.hasWindows && !machine.windows.version.empty() ? machine.windows.version
                                                                              : machine.osVersion;
    if (text.empty())
        return version;
    if (!parseOSVersion(text.c_str(), version))
        LOG_WARNING << "Machine file " << file << " names no usable Windows version: " << text;
    return version;
}

// A test plugs a drive in or out by rewriting the machine file: the next poll reports the change
// and lets the machine go, so that the next enumeration reads the file afresh.
class MachineFileWatch : public DeviceChangeWatch {
public:
    explicit MachineFileWatch(std::string file) : m_file(std::move(file)), m_text(anyText(m_file)) {}

    bool poll() override
    {
        std::string text = anyText(m_file);
        if (text == m_text)
            return false;
        // The machine keeps its drives from the text it was loaded from; once let go, the next
        // enumeration loads the file again.
        EmulatedMachine::release(m_file);
        m_text = std::move(text);
        return true;
    }

private:
    std::string m_file;
    std::string m_text;
};

}  // namespace

bool EmulatedMachine::exclusiveSource(const std::string& drivePath, ExclusiveSource& source, i32& error)
{
    std::shared_ptr<EmulatedDrive> d = drive(drivePath);
    if (!d) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (!d->record().mediaPresent) {
        error = ERROR_NOT_READY;
        return false;
    }
    // Attached first where the machine may be: the attachment locks each image while it
    // attaches it, which must not meet the holder's own lock of the image.
    attachment().attach();
    source.dataPath = attachment().loopPath(drivePath);
    if (source.dataPath.empty())
        source.dataPath = d->record().image;
    source.blockSize = d->blockSize();
    source.guard = std::make_shared<DriveWriteGuard>(std::move(d));
    return true;
}

std::shared_ptr<BlockWriteGuard> EmulatedMachine::writeGuard(const std::string& path)
{
    const std::string resolved = resolvedPath(path);
    for (const auto& [drivePath, d] : m_drives)
        if (drivePath == path || attachment().loopPath(drivePath) == path || resolvedPath(d->record().image) == resolved)
            return std::make_shared<DriveWriteGuard>(d);
    return nullptr;
}

std::string EmulatedMachine::driveBlockDevice(const std::string& drivePath)
{
    return drive(drivePath) ? attachment().loopPath(drivePath) : drivePath;
}

bool EmulatedMachine::driveLoopDevice(const std::string& drivePath, std::string& loop, i32& error)
{
    loop = attachment().loopPath(drivePath);
    if (loop.empty()) {
        error = ERROR_NOT_READY;
        return false;
    }
    return true;
}

bool EmulatedMachine::ownVolumeDisk(const std::string& node, std::string& disk, i32& error)
{
    const std::string real = resolvedPath(node);
    for (const std::string& drivePath : drivePaths()) {
        const std::string loop = attachment().loopPath(drivePath);
        if (loop.empty())
            continue;
        const bool partition = real.size() > loop.size() + 1 && real.compare(0, loop.size(), loop) == 0 &&
                               real[loop.size()] == 'p';
        if (real == loop || partition) {
            disk = loop;
            return true;
        }
    }
    error = ERROR_FILE_NOT_FOUND;
    return false;
}

bool EmulatedMachine::attachedLoopDevices(std::vector<std::string>& loops, i32&)
{
    loops.clear();
    for (const auto& entry : m_drives) {
        std::string loop = LoopDevice::findAttached(resolvedPath(entry.second->record().image));
        if (!loop.empty())
            loops.push_back(loop);
    }
    return true;
}

bool EmulatedMachine::refusesUnmount(const std::string& node)
{
    return attachment().refusesUnmount(node);
}

bool EmulatedMachine::systemMountFolders(std::vector<std::string>& folders)
{
    // Never the host's own system: the volumes the machine file marks, as the live mount table
    // shows them, whichever process attached the drives.
    folders.clear();
    for (std::string folder : attachment().systemMountFolders()) {
        if (folder.empty() || folder.back() != '/')
            folder += '/';
        folders.push_back(folder);
    }
    return true;
}

bool EmulatedMachine::driveHoldsSystemVolume(const std::string& drivePath, bool& holds)
{
    holds = attachment().holdsSystemVolume(drivePath);
    return true;
}

bool EmulatedMachine::activeSwapDevices(std::vector<std::string>& devices)
{
    devices.clear();
    return true;
}

OSVersion EmulatedMachine::osVersion()
{
    // Kept with the text it was read from, so that callers do not parse the whole file on every
    // call. The text, not the file's change time, tells whether the file was written anew: a
    // rewrite within one tick of the file system's clock leaves the time as it was.
    std::string text = fileText(m_path);
    std::lock_guard<std::mutex> lock(m_versionMutex);
    if (text.empty() || !m_versionKnown || text != m_versionText) {
        m_version = readOSVersion(m_path);
        m_versionKnown = true;
        m_versionText = std::move(text);
    }
    return m_version;
}

std::unique_ptr<DeviceChangeWatch> EmulatedMachine::watchDeviceChanges()
{
    return std::make_unique<MachineFileWatch>(m_path);
}

}  // namespace Platform
