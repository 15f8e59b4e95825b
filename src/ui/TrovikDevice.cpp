/*
 * Wraps one physical drive for the user interface. The constructor creates the SMART state first,
 * because readDriveState and the driver checks query the drive through it; it then caches IDENTIFY
 * data, identity strings, write-cache and removal-policy state, and whether ATA commands get
 * through. The SMART state is created lazily under the recursive lock. Its self-test history is
 * restored from the user settings on creation and saved back on reinitialize and destruction.
 * Property text comes from IDENTIFY words and SMART attributes. The volume naming helpers hide the
 * program's private mount folders, falling back to the file system's stored label and then to the
 * partition number.
 */
#include "ui/TrovikDevice.h"

#include "devices/DevOpFunctions.h"
#include "devices/DeviceProperties.h"
#include "drives/SMARTSelfTestCache.h"
#include "platform/DeviceIo.h"
#include "platform/Paths.h"
#include "platform/StorageRecords.h"
#include "platform/SystemVolumes.h"
#include "platform/VolumeModel.h"
#include "runtime/Log.h"
#include "runtime/StringUtils.h"
#include "runtime/UTF.h"

#include <algorithm>
#include <cstdio>

using TrovikApp::TrovikManagerBase;

namespace {

// An optional OEM bool: false when missing or of another type.
bool oemBool(const char* path)
{
    const OEM::Group& oem = manager().oem();
    return oem.hasValue(path) && oem.value(path).variant().getBool();
}

// Appending the slash lets prefix tests match whole folder names only: "/media" becomes "/media/",
// and an empty string becomes "/".
std::string withSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// The volume's mount points that the host shows, in the volume's order.
std::vector<std::string> hostMountPoints(Devices::LogicalDevice& volume)
{
    // Null, empty and private mount points are dropped; the rest keep the volume's order.
    std::vector<std::string> folders;
    for (u32 m = 0; m < volume.getMountPointCount(); ++m)
        if (const char* folder = volume.getMountPoint(m); folder && *folder && !TrovikDevice::isPrivateFolder(folder))
            folders.emplace_back(folder);
    return folders;
}

}  // namespace

TrovikDevice::TrovikDevice(Devices::PhysicalDevice* device) : m_physicalDevice(device)
{
    const std::string identifier = device->getIdentifier();
    LOG_DEBUG << "=== Start TrovikDevice ctor for " << identifier;
    // Must run before readDriveState, which uses m_smart->query().
    smartDevice();
    readDriveState();

    // SMART data that arrives through another way than ATA commands means a driver between
    // the program and the drive lets SMART requests through but blocks ATA commands.
    m_driverBlock = false;
    SMARTDevice::Sector buffer{};
    WinDev::WinDev& query = m_smart->query();
    // All three must hold: the SMART read succeeds, its first two bytes are not both zero, and
    // choice 5 is non-zero.
    if (query.readSMARTData(buffer.data()) == resOK && (buffer[0] | buffer[1]) != 0 && query.getChoice(5) != 0)
        m_driverBlock = true;
    SMARTDevice::Sector log{};
    // ATA commands count as reaching the drive when reading page 0 of log 0 succeeds.
    m_ataAccessible = query.readLogExt(0, 0, log.data()) == resOK;

    // Forces icon() to build the bitmap on its first call.
    m_iconBuilt = false;
    m_schedule.setDevice(device);
    auto text = [](bool value) { return value ? "true" : "false"; };
    LOG_DEBUG << "=== HID=" << text(m_hasIdentifyData) << " HBD=" << text(m_hasDeviceStrings)
              << " DB=" << text(m_driverBlock) << " AA=" << text(m_ataAccessible) << " for " << identifier;
    LOG_DEBUG << "=== End TrovikDevice ctor for " << identifier;
}

TrovikDevice::~TrovikDevice() { saveSelfTestCache(); }

void TrovikDevice::readDriveState()
{
    WinDev::WinDev& query = m_smart->query();
    if (query.identify(m_identifyData.data()) == resOK) {
        m_hasIdentifyData = true;
    } else {
        // Zeroing the buffer means identifyWord yields 0 for a drive without IDENTIFY data, even
        // where a caller skips the m_hasIdentifyData check.
        m_identifyData.fill(0);
        m_hasIdentifyData = false;
    }
    // Each "known" flag records only whether its query succeeded; the getters test the flag before
    // trusting the value read.
    m_hasDeviceStrings = query.getIdentity(m_identity) == resOK;
    m_writeCacheKnown = query.getCacheInformation(m_cacheInformation) == resOK;
    m_removalPolicyKnown = query.getRemovalPolicy(m_removalPolicy) == resOK;
}

SMARTDevice* TrovikDevice::smartDevice()
{
    // The lock is recursive, so reinitialize can hold it and still call this.
    Threads::MutexLocker lock(m_mutex);
    if (m_smart)
        return m_smart.get();
    // The capacity is in bytes, e.g. 512-byte blocks × 1,000,000 blocks = 512,000,000.
    const u64 capacity = static_cast<u64>(m_physicalDevice->getBlockSize()) * m_physicalDevice->getBlockCount();
    m_smart = std::make_unique<SMARTDevice>(manager().smartRegistry(), m_physicalDevice->getUniquePath(), capacity,
                                           manager().smartClock());
    // Without user settings there is nothing to restore, so the history starts empty.
    if (Configuration::Group* settings = manager().settings())
        SMARTSelfTestCache::restore(*settings, manager().oem(), selfTestCachePrefix(), *m_smart);
    else
        m_smart->selfTestHistory().clear();
    // The strict flag is set only when the OEM data names it; otherwise the SMART state keeps its
    // own default.
    if (manager().oem().hasValue("Settings/StrictSMARTSelfTestRequirements"))
        m_smart->setStrictSelfTestRequirements(oemBool("Settings/StrictSMARTSelfTestRequirements"));
    return m_smart.get();
}

std::string TrovikDevice::selfTestCachePrefix() const
{
    return SMARTSelfTestCache::settingsPrefix(m_physicalDevice->getHardwareVendor(), m_physicalDevice->getHardwareModel(),
                                              m_physicalDevice->getHardwareSerial());
}

void TrovikDevice::saveSelfTestCache()
{
    // Only an existing SMART state is saved. Clearing m_iconBuilt makes the next icon() call
    // rebuild the bitmap.
    if (m_smart) {
        if (Configuration::Group* settings = manager().settings())
            SMARTSelfTestCache::save(*settings, selfTestCachePrefix(), *m_smart);
    }
    m_iconBuilt = false;
}

void TrovikDevice::reinitialize()
{
    Threads::MutexLocker lock(m_mutex);
    // The history is saved before the reset so the new SMART state restores it. The drive state is
    // then read again through that new state.
    saveSelfTestCache();
    m_smart.reset();
    smartDevice();
    readDriveState();
}

void TrovikDevice::closeHandles() { smartDevice()->closeHandle(); }

u16 TrovikDevice::identifyWord(int word) const
{
    // 512 bytes hold words 0 to 255; any other index yields 0.
    if (word < 0 || word > 255)
        return 0;
    // Words are little-endian: word 100 is byte 200 (low) plus byte 201 (high).
    return static_cast<u16>(m_identifyData[static_cast<size_t>(word) * 2] |
                            (m_identifyData[static_cast<size_t>(word) * 2 + 1] << 8));
}

std::string TrovikDevice::model() const
{
    // IDENTIFY text wins, then the identity strings; with neither, the result is empty.
    if (m_hasIdentifyData)
        return DevOp::identifyModelText(m_identifyData.data() + DevOp::kIdentifyModelOffset);
    return m_hasDeviceStrings ? m_identity.model : std::string();
}

std::string TrovikDevice::serial() const
{
    if (m_hasIdentifyData)
        return DevOp::identifySerialText(m_identifyData.data() + DevOp::kIdentifySerialOffset);
    return m_hasDeviceStrings ? m_identity.serial : std::string();
}

std::string TrovikDevice::firmwareRevision() const
{
    if (m_hasIdentifyData)
        return DevOp::identifyFirmwareText(m_identifyData.data() + DevOp::kIdentifyFirmwareOffset);
    return m_hasDeviceStrings ? m_identity.firmwareRevision : std::string();
}

u64 TrovikDevice::sectorCount() const
{
    if (!m_hasIdentifyData)
        return 0;
    // The 48-bit count comes from words 100 to 103, 16 bits each. When it is zero, the 28-bit
    // count in words 60 and 61 is used, e.g. 0x1000 and 0x0002 give 0x21000 = 135168.
    const u64 lba48 = static_cast<u64>(identifyWord(100)) | (static_cast<u64>(identifyWord(101)) << 16) |
                      (static_cast<u64>(identifyWord(102)) << 32) | (static_cast<u64>(identifyWord(103)) << 48);
    if (lba48 != 0)
        return lba48;
    return static_cast<u64>(identifyWord(60)) | (static_cast<u64>(identifyWord(61)) << 16);
}

u64 TrovikDevice::worldWideNameCompanyId() const
{
    // Word 108 shifted up 12 bits plus the top 12 bits of word 109, e.g. 0x5000 and 0xC500 give
    // 0x5000000 + 0xC50.
    return (static_cast<u64>(identifyWord(108)) << 12) + (identifyWord(109) >> 4);
}

u64 TrovikDevice::worldWideNameUniqueId() const
{
    // The low 4 bits of word 109, then words 110 and 111, make a 36-bit value.
    return (static_cast<u64>(identifyWord(109) & 0xF) << 32) + (static_cast<u64>(identifyWord(110)) << 16) +
           identifyWord(111);
}

int TrovikDevice::serialATAGeneration() const
{
    // The highest set bit among bits 1 to 3 of word 76 decides; 0 when none is set or there is no
    // IDENTIFY data.
    if (bit(76, 3))
        return 3;
    if (bit(76, 2))
        return 2;
    if (bit(76, 1))
        return 1;
    return 0;
}

Result TrovikDevice::setWriteCache(bool enabled)
{
    // The drive state is read again whether or not the change succeeded, and the change's own
    // result is returned.
    const Result result = smartDevice()->query().setCacheInformation(enabled);
    reinitialize();
    return result;
}

Result TrovikDevice::setRemovalPolicy(bool enabled)
{
    const Result result = smartDevice()->query().setRemovalPolicy(enabled);
    reinitialize();
    return result;
}

TrovikApp::TrimCapability TrovikDevice::trimSupport()
{
    Threads::MutexLocker lock(m_mutex);
    return manager().checkTrimSupport(this);
}

TrovikApp::FirmwareStatus TrovikDevice::firmwareStatus()
{
    Threads::MutexLocker lock(m_mutex);
    return manager().firmwareStatus(this);
}

void TrovikDevice::applicableFirmwareSpecs(std::vector<FirmwareSpec*>& out)
{
    Threads::MutexLocker lock(m_mutex);
    manager().applicableFirmwareSpecs(this, out);
}

FirmwareSpec* TrovikDevice::latestFirmwareSpec()
{
    Threads::MutexLocker lock(m_mutex);
    std::vector<FirmwareSpec*> offers;
    manager().applicableFirmwareSpecs(this, offers);
    // The last of the offers the manager lists; null when there is none.
    return offers.empty() ? nullptr : offers.back();
}

bool TrovikDevice::isWipeSupported()
{
    // Checked in this order: the OEM's always-zero-wipe flag, then any TRIM capability other than
    // tcNotSupported, then the OEM's zero-wipe-without-TRIM flag.
    if (oemBool("Settings/AlwaysUseZeroWipe"))
        return true;
    if (trimSupport() != TrovikApp::tcNotSupported)
        return true;
    return oemBool("Settings/UseZeroWipeIfNoTRIM");
}

bool TrovikDevice::containsSystemVolume() { return holdsSystemVolume(m_physicalDevice); }

bool TrovikDevice::holdsSystemVolume(Devices::PhysicalDevice* drive)
{
    std::vector<std::string> systemFolders;
    std::vector<std::string> swapDevices;
    // If either lookup fails, the drive counts as holding a system volume.
    if (!Platform::systemVolumeMountPoints(systemFolders) || !Platform::activeSwapDevices(swapDevices)) {
        LOG_WARNING << "The system's volumes could not be found out; " << drive->getIdentifier()
                    << " counts as holding one";
        return true;
    }
    // Both sides get a trailing slash and lowered bytes, so "/Boot" and "/boot/" compare equal.
    for (std::string& folder : systemFolders)
        folder = Utils::toLowerBytes(withSlash(folder));
    for (u32 i = 0; i < drive->getLogicalDeviceCount(); ++i) {
        const char* id = drive->getLogicalDeviceIdentifier(i);
        // Volumes the manager cannot find are skipped rather than failing the check.
        Devices::LogicalDevice* volume = id ? manager().findLogicalDevice(id) : nullptr;
        if (!volume)
            continue;
        for (u32 m = 0; m < volume->getMountPointCount(); ++m) {
            const std::string mount = Utils::toLowerBytes(withSlash(volume->getMountPoint(m)));
            if (std::find(systemFolders.begin(), systemFolders.end(), mount) != systemFolders.end())
                return true;
        }
        // A swap device matches only by an exact device name.
        for (u32 n = 0; n < volume->getDeviceNameCount(); ++n)
            if (std::find(swapDevices.begin(), swapDevices.end(), std::string(volume->getDeviceName(n))) !=
                swapDevices.end())
                return true;
    }
    return false;
}

void TrovikDevice::getProperties(Utils::TextVariables& out)
{
    // Tested before getDeviceProperties fills out. Only when the caller had not given MountPoints
    // is it replaced by the host-shown list.
    const bool mountPointsGiven = out.contains("MountPoints");
    Devices::getDeviceProperties(*m_physicalDevice, out);
    if (!mountPointsGiven)
        out["MountPoints"] = driveMountPoints(*m_physicalDevice);

    const u16 word80 = identifyWord(80);
    const char* major = "Unknown";
    // The highest version bit decides, tested from bit 8 down; e.g. word 80 = 0x01F0 gives
    // "ATA8-ACS".
    if (word80 & (1 << 8))
        major = "ATA8-ACS";
    else if (word80 & (1 << 7))
        major = "ATA/ATAPI-7";
    else if (word80 & (1 << 6))
        major = "ATA/ATAPI-6";
    else if (word80 & (1 << 5))
        major = "ATA/ATAPI-5";
    else if (word80 & (1 << 4))
        major = "ATA/ATAPI-4";
    else if (word80 & (1 << 3))
        major = "Obsolete";
    out.set("ATAMajorVersion", major);
    out.set("ATAMinorVersion", DevOp::ataMinorVersionName(identifyWord(81)));

    char wwn[32];
    // 16 hex digits from words 108 to 111, with the first word of each pair as the high half.
    std::snprintf(wwn, sizeof wwn, "%08X%08X", (static_cast<u32>(identifyWord(108)) << 16) | identifyWord(109),
                  (static_cast<u32>(identifyWord(110)) << 16) | identifyWord(111));
    out.set("WWName", wwn);
    out.set("SerialATAGen", std::to_string(serialATAGeneration()));

    SMARTDevice* smart = smartDevice();
    out.set("SandforceConfigID", smart->sandForceConfigurationId());

    // The SMART state's temperature is the default; a "Temperature" attribute with a raw value
    // overrides it with its low 32 bits read as signed.
    smart->updateTemperature();
    i64 temperature = smart->temperature();
    u64 read = 0;
    u64 written = 0;
    const u64 blockSize = m_physicalDevice->getBlockSize();
    for (const auto& attribute : smart->attributeValues()) {
        if (!attribute->hasValue("Raw"))
            continue;
        const u64 raw = static_cast<u64>(attribute->value("Raw"));
        const std::string& name = attribute->name();
        // When several attributes match, the last one in attribute order sets the total.
        if (name == "LifetimeGBRead")
            read = raw * 1000000000ull;
        else if (name == "LBASectorsRead")
            read = raw * blockSize;
        else if (name == "LifetimeGBWritten")
            written = raw * 1000000000ull;
        else if (name == "LBASectorsWritten")
            written = raw * blockSize;
        else if (name == "HostWrites32MB" || name == "SectorWrites32MB")
            written = raw * blockSize * 32768;
        else if (name == "HostReads32MB" || name == "SectorReads32MB")
            read = raw * blockSize * 32768;
        else if (name == "Temperature")
            temperature = static_cast<i32>(static_cast<u32>(raw));
    }
    // A temperature outside 1 to 119 is shown empty.
    out.set("Temperature", temperature >= 1 && temperature <= 119 ? std::to_string(temperature) : std::string());
    // A total with its top bit set, negative as i64, is shown empty.
    out.set("TotalBytesRead", static_cast<i64>(read) >= 0 ? std::to_string(read) : std::string());
    out.set("TotalBytesWritten", static_cast<i64>(written) >= 0 ? std::to_string(written) : std::string());

    std::string features;
    if (m_hasIdentifyData) {
        // Features are listed only with IDENTIFY data, in this order and joined by ", ", e.g.
        // "LBA, DMA, SMART".
        const std::pair<bool, const char*> list[] = {{supportsLBA(), "LBA"},     {supportsDMA(), "DMA"},
                                                     {supportsTrim(), "TRIM"},   {supportsSMART(), "SMART"},
                                                     {supportsSecurity(), "Security"}, {supportsNCQ(), "NCQ"},
                                                     {supportsAPM(), "APM"}};
        for (const auto& [supported, name] : list) {
            if (!supported)
                continue;
            if (!features.empty())
                features += ", ";
            features += name;
        }
    }
    out.set("Features", features);
}

bool TrovikDevice::isPrivateFolder(const std::string& folder)
{
    // An empty folder is never private.
    if (folder.empty())
        return false;
    const std::string path = withSlash(folder);
    for (const std::string& root : {Platform::stateFolder(), Platform::runtimeFolder()}) {
        // An empty root is skipped: withSlash would turn it into "/", which would make every
        // absolute path private.
        if (root.empty())
            continue;
        const std::string prefix = withSlash(root);
        // Both sides end in a slash, so a root "/a/state" does not claim "/a/stateful".
        if (path.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

std::string TrovikDevice::driveMountPoints(Devices::PhysicalDevice& drive)
{
    std::string list;
    for (u32 i = 0; i < drive.getLogicalDeviceCount(); ++i) {
        const char* id = drive.getLogicalDeviceIdentifier(i);
        // Volumes the manager cannot find add nothing.
        if (Devices::LogicalDevice* volume = id ? manager().findLogicalDevice(id) : nullptr)
            for (const std::string& folder : hostMountPoints(*volume))
                list += (list.empty() ? "" : " ") + folder;
    }
    return list;
}

std::string TrovikDevice::volumeText(Devices::LogicalDevice& volume)
{
    const std::vector<std::string> mounts = hostMountPoints(volume);
    const char* labelText = volume.getVolumeLabel();
    const std::string label = Utils::trim(labelText ? labelText : "");
    // Without a host folder only the label is returned, which may be empty; with a label and
    // folder the result is "LABEL (/media/x)".
    if (mounts.empty())
        return label;
    return label.empty() ? mounts.front() : label + " (" + mounts.front() + ")";
}

namespace {

// The number of the partition the volume is in its drive's table (from 1); 0 when the volume
// does not say (not a partition, no volume name, or it cannot be opened).
u32 partitionNumber(Devices::LogicalDevice& volume)
{
    // The volume's name ("Volume{GUID}") is its first device name; the volume is opened by it.
    const char* name = volume.getDeviceNameCount() > 0 ? volume.getDeviceName(0) : nullptr;
    // Only volumes whose first device name starts with "Volume{" can be opened this way.
    if (!name || std::string(name).rfind("Volume{", 0) != 0)
        return 0;
    const u32 share = Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE | Platform::FILE_SHARE_DELETE;
    // The name is opened through the "\\?\" prefix, read-only, sharing read, write and delete with
    // others.
    std::unique_ptr<Platform::Device> handle =
        Platform::openDevice(std::string("\\\\?\\") + name, Platform::GENERIC_READ_ACCESS, share);
    if (!handle)
        return 0;
    Platform::StorageDeviceNumber number = {};
    u32 returned = 0;
    // A failed query, or 0xFFFFFFFF as the number, yields 0.
    if (!Platform::deviceIoControl(handle.get(), Platform::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                   sizeof(number), &returned) ||
        number.partitionNumber == 0xFFFFFFFFu)
        return 0;
    return number.partitionNumber;
}

// The label the volume's file system keeps, read from its own blocks: a volume that no folder
// shows has no label through the volume functions, yet a person knows it by that label (the
// EFI and SYSTEM volumes of a drive just cloned). Empty when it has none or cannot be read.
std::string storedLabel(Devices::LogicalDevice& volume)
{
    const char* name = volume.getDeviceNameCount() > 0 ? volume.getDeviceName(0) : nullptr;
    if (!name || std::string(name).rfind("Volume{", 0) != 0)
        return std::string();
    Platform::VolumeRecord record;
    // The lookup takes the volume name with a trailing backslash and needs a device node to probe.
    if (!Platform::findVolume(std::string("\\\\?\\") + name + "\\", record) || record.deviceNode.empty())
        return std::string();
    Platform::FileSystemInfo info;
    if (!Platform::probeFileSystem(record.deviceNode, info))
        return std::string();
    return Utils::trim(info.label);
}

}  // namespace

std::string TrovikDevice::volumeName(Devices::LogicalDevice& volume)
{
    // Fallbacks in order: volumeText, then the stored label, then a translated text with the size
    // and, when known, the partition number.
    std::string text = volumeText(volume);
    if (text.empty())
        text = storedLabel(volume);
    if (text.empty()) {
        // Without a label or a folder of the host, the partition's place on its drive.
        Utils::TextVariables variables;
        // The size is in bytes: block count × block size.
        variables.set("VolumeSize", volume.getBlockCount() * volume.getBlockSize());
        const u32 partition = partitionNumber(volume);
        variables.set("PartitionNumber", partition);
        text = Utils::toUTF8(
            manager().translate(partition != 0 ? "PanelVolume.UnnamedPartition" : "PanelVolume.Unnamed", variables));
    }
    return text;
}

std::string TrovikDevice::fileText(Devices::LogicalDevice* volume, const std::string& path)
{
    // A path the host shows is returned unchanged.
    if (!isPrivateFolder(path))
        return path;
    // The first mount point that is a prefix of the path decides; with a null volume the loop is
    // skipped.
    for (u32 m = 0; volume && m < volume->getMountPointCount(); ++m) {
        const char* folder = volume->getMountPoint(m);
        if (!folder || !*folder)
            continue;
        const std::string root = withSlash(folder);
        // The slash is added to the path too, so the mount root itself matches.
        if (withSlash(path).compare(0, root.size(), root) != 0)
            continue;
        // The path inside the volume, without slashes at either end; empty for its root.
        std::string inside = path.size() > root.size() ? path.substr(root.size()) : std::string();
        while (!inside.empty() && inside.back() == '/')
            inside.pop_back();
        const std::vector<std::string> mounts = hostMountPoints(*volume);
        if (!mounts.empty())
            return inside.empty() ? mounts.front() : withSlash(mounts.front()) + inside;
        // The volume's root, with no host folder, is named by the volume alone.
        if (inside.empty())
            return volumeName(*volume);
        Utils::TextVariables variables;
        variables.set("File", inside);
        variables.set("Volume", volumeName(*volume));
        return Utils::toUTF8(manager().translate("PanelVolume.FileOnVolume", variables));
    }
    // Fallback: the last name, e.g. "/r/tmp/file.bin/" gives "file.bin".
    std::string name = path;
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    const size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void TrovikDevice::volumeProperties(Devices::LogicalDevice& volume, Utils::TextVariables& out)
{
    // Built apart and then added, so that names already in out keep their values.
    Utils::TextVariables own;
    Devices::getDeviceProperties(volume, own);
    const std::vector<std::string> mounts = hostMountPoints(volume);
    std::string list;
    // Indices run over all mount points but are filled with host mounts in order. E.g. three
    // mounts with one private give MountPoint0 and MountPoint1 set, MountPoint2 empty, and
    // MountCount "2".
    for (u32 m = 0; m < volume.getMountPointCount(); ++m) {
        own["MountPoint" + std::to_string(m)] = m < mounts.size() ? mounts[m] : std::string();
        if (m < mounts.size())
            list += (list.empty() ? "" : " ") + mounts[m];
    }
    own["MountPoints"] = list;
    own["MountCount"] = std::to_string(mounts.size());
    for (const auto& [name, value] : own.values())
        out.set(name, value);
}

std::string TrovikDevice::volumesText()
{
    std::string text;
    for (u32 i = 0; i < m_physicalDevice->getLogicalDeviceCount(); ++i) {
        const char* id = m_physicalDevice->getLogicalDeviceIdentifier(i);
        Devices::LogicalDevice* volume = id ? manager().findLogicalDevice(id) : nullptr;
        if (!volume)
            continue;
        const std::string piece = volumeText(*volume);
        // Volumes without a label or host folder are left out; the rest are joined by ", ".
        if (piece.empty())
            continue;
        if (!text.empty())
            text += ", ";
        text += piece;
    }
    return text;
}

wxBitmap TrovikDevice::icon()
{
    // The bitmap is cached until saveSelfTestCache clears m_iconBuilt.
    if (!m_iconBuilt) {
        m_icon = manager().driveIcon(this);
        m_iconBuilt = true;
    }
    return m_icon;
}
