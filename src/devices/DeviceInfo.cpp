/*
 * Converts platform storage records into DeviceInfo values and maps platform storage classes onto
 * the interface classes the device manager lists. The constructor copies the record's identity and
 * driver fields and keeps only the low byte of the port number. It files the interface path under
 * the set for the record's own storage class and copies the extents. dump writes all of this to
 * the debug log.
 */
#include "devices/DeviceInfo.h"

#include "runtime/Log.h"

namespace Devices::Win32 {

// Each StorageClass maps to the interface class of the same kind, and a value outside the switch
// falls back to icDisk.
EInterfaceClass interfaceClassOf(Platform::StorageClass storageClass)
{
    switch (storageClass) {
    case Platform::StorageClass::disk:
        return icDisk;
    case Platform::StorageClass::cdrom:
        return icCDROM;
    case Platform::StorageClass::writeOnceDisk:
        return icWriteOnceDisk;
    case Platform::StorageClass::floppy:
        return icFloppy;
    case Platform::StorageClass::volume:
        return icVolume;
    case Platform::StorageClass::hiddenVolume:
        return icHiddenVolume;
    }
    return icDisk;
}

// listedClass is stored as given, while the interface-path set below is chosen from the record's
// storage class. portNumber keeps only the low 8 bits, so 0x0102 becomes 2.
DeviceInfo::DeviceInfo(EInterfaceClass listedClass, const Platform::StorageRecord& record)
    : interfaceClass(listedClass),
      InstanceID(record.instanceId),
      PhysicalDeviceObjectName(record.deviceObjectName),
      EnumeratorName(record.enumeratorName),
      Class(record.className),
      DriverName(record.driverName),
      DriverDate(record.driverDate),
      ProviderName(record.providerName),
      DriverVersion(record.driverVersion),
      portNumber(record.portNumber & 0xFF),
      dataPath(record.dataPath),
      removable(record.removable),
      partitionNumber(record.partitionNumber)
{
    // A record without an instance ID keeps its copied fields but gets no interface path and no
    // extents.
    if (InstanceID.empty())
        return;
    if (!record.interfacePath.empty()) {
        switch (interfaceClassOf(record.storageClass)) {
        case icDisk:
            DiskDIPath.insert(record.interfacePath);
            break;
        case icCDROM:
            CDROMDIPath.insert(record.interfacePath);
            break;
        case icWriteOnceDisk:
            WriteOnceDiskDIPath.insert(record.interfacePath);
            break;
        case icFloppy:
            FloppyDIPath.insert(record.interfacePath);
            break;
        // Visible and hidden volumes share the one VolumeDIPath set.
        case icVolume:
        case icHiddenVolume:
            VolumeDIPath.insert(record.interfacePath);
            break;
        }
    }
    // Extents keep the record's order, and the manager later compares them by disk number, offset
    // and length.
    for (const Platform::StorageExtent& e : record.extents)
        extents.push_back({e.diskNumber, e.offset, e.length});
}

// Extents print with their index, and then each interface-path set prints one line per path. An
// empty set prints nothing.
void DeviceInfo::dump() const
{
    LOG_DEBUG << "### START DUMP InstanceID: " << InstanceID << "####";
    LOG_DEBUG << "  PhysicalDeviceObjectName " << PhysicalDeviceObjectName;
    LOG_DEBUG << "  EnumeratorName " << EnumeratorName;
    LOG_DEBUG << "  Class " << Class;
    for (size_t i = 0; i < extents.size(); ++i) {
        LOG_DEBUG << "  DiskNumber[" << i << "] " << extents[i].DiskNumber;
        LOG_DEBUG << "  Offset[" << i << "] " << extents[i].Offset;
        LOG_DEBUG << "  Length[" << i << "] " << extents[i].Length;
    }
    LOG_DEBUG << "  DriverName " << DriverName;
    LOG_DEBUG << "  ProviderName " << ProviderName;
    LOG_DEBUG << "  DriverDate " << DriverDate;
    LOG_DEBUG << "  DriverVersion " << DriverVersion;
    for (const std::string& p : VolumeDIPath)
        LOG_DEBUG << "  VolumeDIPath " << p;
    for (const std::string& p : DiskDIPath)
        LOG_DEBUG << "  DiskDIPath " << p;
    for (const std::string& p : CDROMDIPath)
        LOG_DEBUG << "  CDROMDIPath " << p;
    for (const std::string& p : WriteOnceDiskDIPath)
        LOG_DEBUG << "  WriteOnceDiskDIPath " << p;
    for (const std::string& p : FloppyDIPath)
        LOG_DEBUG << "  FloppyDIPath " << p;
    LOG_DEBUG << "### END DUMP ####";
}

}  // namespace Devices::Win32
