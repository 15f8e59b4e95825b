#include "platform/StorageRecords.h"

#include "platform/DeviceIo.h"
#include "platform/EmulatedMachine.h"
#include "platform/LinuxStorage.h"

namespace Platform {

namespace {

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

void appendMachineRecords(EmulatedMachine& machine, std::vector<StorageRecord>& records)
{
    bool attached = machine.attachment().attach();
    for (const std::string& path : machine.drivePaths()) {
        const MachineDrive& drive = machine.drive(path)->record();
        DiskIdentity identity;
        identity.interfacePath = path;
        identity.enumeratorName = enumeratorForBus(drive.busType);
        identity.instanceId = identity.enumeratorName + "\\DISK\\" + path;
        identity.portNumber = drive.port;
        identity.removable = drive.removable;
        std::string loop = attached ? machine.attachment().loopPath(path) : std::string();
        if (!loop.empty()) {
            appendLinuxDiskRecords(loop.substr(loop.rfind('/') + 1), &identity, records);
            continue;
        }
        // A plain image: the drive and its blocks, no volumes.
        StorageRecord disk;
        disk.storageClass = StorageClass::disk;
        disk.instanceId = identity.instanceId;
        disk.deviceObjectName = drive.image;
        disk.enumeratorName = identity.enumeratorName;
        disk.className = "DiskDrive";
        disk.driverName = "image";
        disk.interfacePath = path;
        disk.dataPath = drive.mediaPresent ? drive.image : std::string();
        disk.portNumber = drive.port;
        disk.removable = drive.removable;
        if (drive.mediaPresent)
            prepareDriveImage(drive);
        records.push_back(disk);
    }
    for (const std::string& path : machine.volumePaths()) {
        StorageRecord volume;
        volume.storageClass = StorageClass::volume;
        volume.instanceId = "STORAGE\\VOLUME\\" + path;
        volume.className = "Volume";
        volume.driverName = "volume";
        volume.interfacePath = path;
        records.push_back(volume);
    }
}

// The block devices the current machine may show: on a machine file only its own loop devices
// and their partitions, never the host's disks.
DeviceFilter machineDevices()
{
    std::string machineFile = machineFilePath();
    if (machineFile.empty())
        return [](const std::string&) { return true; };
    std::shared_ptr<EmulatedMachine> machine = EmulatedMachine::forFile(machineFile);
    std::vector<std::string> loops;
    for (const std::string& path : machine->drivePaths()) {
        std::string loop = machine->attachment().loopPath(path);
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

}  // namespace

bool getVolumeName(const std::string& path, std::string& name)
{
    return linuxVolumeName(path, machineDevices(), name);
}

std::vector<std::string> listMountFolders()
{
    return linuxMountFolders(machineDevices());
}

std::vector<StorageRecord> listStorageRecords()
{
    std::vector<StorageRecord> records;
    std::string machineFile = machineFilePath();
    if (!machineFile.empty()) {
        appendMachineRecords(*EmulatedMachine::forFile(machineFile), records);
        return records;
    }
    for (const std::string& disk : listLinuxDisks())
        appendLinuxDiskRecords(disk, nullptr, records);
    return records;
}

}  // namespace Platform
