// The user interface's object for one listed drive. It remembers what could be learnt about the
// drive when it was made (IDENTIFY data, identity strings, write-cache and removal-policy state,
// whether ATA commands reach it), creates the drive's SMART state on first use and keeps its
// self-test history across runs in the user settings, holds the drive's TRIM schedule, answers
// the pages' property list and feature questions and builds the drive-list icon.
//
// The lock is recursive; it is held around the SMART state's creation and the TRIM, firmware
// and wipe checks, and pages take it around a series of reads of the SMART state.
#pragma once

#include "devices/DeviceModel.h"
#include "devices/WinDev.h"
#include "drives/SMARTDevice.h"
#include "drives/TrimSchedule.h"
#include "runtime/Mutex.h"
#include "runtime/TextVariables.h"
#include "ui/TrovikManagerBase.h"

#include <wx/bitmap.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

class FirmwareSpec;

class TrovikDevice {
public:
    explicit TrovikDevice(Devices::PhysicalDevice* device);
    // Saves the self-test history first.
    ~TrovikDevice();
    TrovikDevice(const TrovikDevice&) = delete;
    TrovikDevice& operator=(const TrovikDevice&) = delete;

    Threads::Mutex& mutex() { return m_mutex; }
    Devices::PhysicalDevice* physicalDevice() const { return m_physicalDevice; }
    // Created on first use; never null.
    SMARTDevice* smartDevice();
    // After a write-cache or removal-policy change: the SMART state and what the constructor
    // read are read again.
    void reinitialize();
    void saveSelfTestCache();
    void closeHandles();
    // "DeviceSMARTCache/" + the drive's key in the user settings.
    std::string selfTestCachePrefix() const;

    std::string model() const;
    std::string serial() const;
    std::string firmwareRevision() const;
    bool hasIdentifyData() const { return m_hasIdentifyData; }
    bool hasDeviceStrings() const { return m_hasDeviceStrings; }
    bool ataAccessible() const { return m_ataAccessible; }
    bool driverBlock() const { return m_driverBlock; }
    bool writeCacheKnown() const { return m_writeCacheKnown; }
    bool removalPolicyKnown() const { return m_removalPolicyKnown; }
    u16 identifyWord(int word) const;

    bool supports48BitAddress() const { return bit(83, 10); }
    bool isSerialATA() const { return m_hasIdentifyData && identifyWord(76) != 0 && identifyWord(76) != 0xFFFF; }
    bool supportsDMA() const { return bit(49, 8); }
    bool supportsLBA() const { return bit(49, 9); }
    bool supportsTrim() const { return bit(169, 0); }
    bool supportsSMART() const { return bit(82, 0); }
    bool supportsSecurity() const { return bit(128, 0); }
    bool supportsNCQ() const { return bit(76, 8); }
    bool supportsAPM() const { return bit(83, 3); }
    bool supportsDeterministicReadAfterTrim() const { return bit(69, 14); }
    bool supportsZeroAfterTrim() const { return bit(69, 5); }
    bool supportsDownloadMicrocodeDMA() const { return bit(69, 8); }
    bool supportsSegmentedDownloadMicrocode() const { return bit(119, 4); }
    u64 sectorCount() const;
    u16 ataMajorVersion() const { return identifyWord(80); }
    u16 ataMinorVersion() const { return identifyWord(81); }
    u16 downloadMicrocodeMinBlocks() const { return identifyWord(234); }
    u16 downloadMicrocodeMaxBlocks() const { return identifyWord(235); }
    u64 worldWideNameCompanyId() const;
    u64 worldWideNameUniqueId() const;
    int serialATAGeneration() const;

    bool isWriteCacheEnabled() const { return m_writeCacheKnown && m_cacheInformation.writeCacheEnabled; }
    bool isRemovalPolicyEnabled() const { return m_removalPolicyKnown && m_removalPolicy; }
    Result setWriteCache(bool enabled);
    Result setRemovalPolicy(bool enabled);

    TrovikApp::TrimCapability trimSupport();
    TrovikApp::FirmwareStatus firmwareStatus();
    void applicableFirmwareSpecs(std::vector<FirmwareSpec*>& out);
    FirmwareSpec* latestFirmwareSpec();
    bool isWipeSupported();
    // True also when the system's volumes cannot be found out: such a drive is never erased.
    bool containsSystemVolume();
    // The same for any drive of the manager's device manager, listed or not (a USB stick).
    static bool holdsSystemVolume(Devices::PhysicalDevice* drive);

    // The drive's properties; "MountPoints" lists only the folders the host shows (the
    // program's own mounts are left out).
    void getProperties(Utils::TextVariables& out);
    // The drive's volumes as a user knows them, for the drive list: each volume's label, with
    // the folder it is mounted at in brackets where the host shows one (the program's own
    // mounts below its state and runtime folders are not shown), separated by ", ". A volume
    // with neither is left out.
    std::string volumesText();
    // One volume as volumesText names it: "LABEL (/media/x)", "LABEL" or "/media/x"; empty
    // when it has neither a label nor a folder the host shows.
    static std::string volumeText(Devices::LogicalDevice& volume);
    // The same for a sentence, never empty: a volume with neither is named by its size
    // ("PanelVolume.Unnamed").
    static std::string volumeName(Devices::LogicalDevice& volume);
    // True for a folder at or below the program's state or runtime folder, where it mounts
    // volumes for its own work and keeps its files; no text shown to a user names one.
    static bool isPrivateFolder(const std::string& folder);
    // A file or folder of a volume (a path below one of its mount points) as a user can find
    // it: unchanged below a folder the host shows; below the program's own mount, the same
    // place below a folder the host shows, else the path inside the volume and the volume's
    // name ("PanelVolume.FileOnVolume"). A private path outside the volume's mounts (or
    // without a volume) is cut to its last name.
    static std::string fileText(Devices::LogicalDevice* volume, const std::string& path);
    // A volume's device properties with its mount points as the host shows them: the
    // program's own mounts are left out of "MountPoints", "MountPoint" + index and
    // "MountCount".
    // The folders the host shows for a drive's volumes, separated by one blank.
    static std::string driveMountPoints(Devices::PhysicalDevice& drive);
    static void volumeProperties(Devices::LogicalDevice& volume, Utils::TextVariables& out);
    wxBitmap icon();

    TrovikApp::TrimSchedule& schedule() { return m_schedule; }

private:
    bool bit(int word, int bit) const { return m_hasIdentifyData && ((identifyWord(word) >> bit) & 1); }
    void readDriveState();

    Threads::Mutex m_mutex;
    Devices::PhysicalDevice* m_physicalDevice;
    std::unique_ptr<SMARTDevice> m_smart;
    bool m_hasIdentifyData = false;
    bool m_hasDeviceStrings = false;
    bool m_ataAccessible = false;
    bool m_writeCacheKnown = false;
    bool m_removalPolicyKnown = false;
    bool m_driverBlock = false;
    std::array<u8, 512> m_identifyData{};
    WinDev::DeviceIdentity m_identity;
    WinDev::CacheInformation m_cacheInformation;
    bool m_removalPolicy = false;
    TrovikApp::TrimSchedule m_schedule;
    bool m_iconBuilt = false;
    wxBitmap m_icon;
};
