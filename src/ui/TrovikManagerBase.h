// The drive-service half of the user interface's one controller object: the device manager,
// the listed drives and the active one, the SMART definitions, the over-provisioning table, the
// firmware offers, the alert-mail settings, the clone job (whose controller it hosts), the busy
// flag every window watches and the broadcasts of TrovikManagerEventHandler. Once a minute it
// hands the TRIM schedules and the alert-mail settings to the service through the two shared
// registry stores; it queries and starts the service, and asks the system for a power-off or
// reboot the user agreed to. The concrete manager (TrovikManager) adds the message box. GUI
// thread only.
#pragma once

#include "devices/DeviceModel.h"
#include "drives/SMARTClock.h"
#include "drives/SMARTPollSettings.h"
#include "firmware/FirmwareOffer.h"
#include "framework/Store.h"
#include "framework/gui/GUIController.h"
#include "platform/XmlDocument.h"
#include "runtime/Timestamp.h"
#include "ui/TrovikManagerEventHandler.h"
#include "ui/engine/CloneController.h"
#include "ui/engine/OverprovisionData.h"

#include <wx/bitmap.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Registry;
class TrovikDevice;
class wxWindow;

namespace TrovikApp {

enum ServiceState : i32 {
    ssNotInstalled = 0,
    ssNotRunning = 1,
    ssRunning = 2,
};

enum TrimCapability : i32 {
    tcOK = 0,
    tcNoDevice = 1,
    tcNotSupported = 2,
    tcNoFileSystem = 3,
    tcNotSimpleVolume = 4,
    tcDriverBlocks = 5,
    tcNoSAT = 6,
};

// Values 6..9 are 2..5 for a drive on neither an ATAPI nor a SATA bus.
enum FirmwareStatus : i32 {
    fsNoUpdateInformation = 0,
    fsNoUpdatesAvailable = 2,
    fsUpToDate = 3,
    fsUpToDateOlderAvailable = 4,
    fsNewerAvailable = 5,
    fsNoUpdatesAvailableExperimental = 6,
    fsUpToDateExperimental = 7,
    fsUpToDateOlderAvailableExperimental = 8,
    fsNewerAvailableExperimental = 9,
};

class TrovikManagerBase : public Application::GUIController, public CloneHost {
public:
    // The one manager; set by the constructor, cleared by the destructor.
    static TrovikManagerBase* instance;

    // Microseconds since 1970 UTC.
    using Clock = std::function<u64()>;
    // Opens the registry store at a path (the shared stores; tests put in their own).
    using StoreFactory = std::function<std::unique_ptr<Configuration::Store>(const std::string&)>;

    // Seconds between two hand-overs to the service.
    static constexpr i64 kHandOverSeconds = 60;

    TrovikManagerBase();
    ~TrovikManagerBase() override;

    // The GUI controller's start, then the manager's: application data cleaned, device manager,
    // SMART definitions, over-provisioning table, cached firmware offers, timer at 5 ms.
    void start() override;
    const OEM::Group& stylesGroup() override;
    void onTimer() override;
    void onIdle() override;

    // The message box: answers the flag of the button pressed.
    virtual int showMessage(const std::u16string& text, const std::u16string& caption, long style, wxWindow* parent) = 0;
    virtual void notifyStateChanged();
    virtual void onActiveDeviceChanged();
    // The clone model is read again from the drives when it is next used (cloneController()):
    // reading it takes a second device enumeration and every drive's layout, which the start
    // must not wait for, and its drives' readers keep threads that wake while the program idles.
    virtual void resetClone();

    // Broadcasts one slot to every registered handler (all are TrovikManagerEventHandler).
    void dispatch(void (TrovikManagerEventHandler::*slot)());
    void notifyActivePanelChanged();

    void setBusy();
    // The operation has ended: handlers hear the state change, and the boxes showWhileBusy
    // shows are taken down.
    void clearBusy();
    bool isBusy() const { return m_busy; }
    // A message about the operation that runs (why a close is refused): shown as showMessage,
    // and taken down (answering wxID_CANCEL) once the operation ends while it is up, since what
    // it says then no longer holds. Nothing is shown when no operation runs (wxID_CANCEL).
    int showWhileBusy(const std::u16string& text, const std::u16string& caption, long style, wxWindow* parent);
    bool experimentalAccepted() const { return m_experimentalAccepted; }
    // The experimental-features question; nothing while an operation runs or once accepted.
    void askExperimentalMode();

    // Shutdown requests carried out on the next idle event.
    void requestPowerOff()
    {
        m_powerOffRequested = true;
        requestIdle();
    }
    void requestReboot()
    {
        m_rebootRequested = true;
        requestIdle();
    }
    bool rebootPending() const { return m_rebootRequested && !m_rebootDone; }
    bool powerOffPending() const { return m_powerOffRequested && !m_powerOffDone; }

    // Service hand-over. storeServiceSettings answers false when the schedules could not be
    // written (the store could not be opened or saved); the edits then stay dirty.
    bool storeServiceSettings();
    // The writes of a close, in this order: the schedules and the SMART-poll settings, each
    // drive's self-test history (the drive objects are then deleted), and last the settings
    // (window geometry among them), which are closed. The close counts as a stop: while another
    // process holds a store's lock the waits go on up to Platform::FinishingScope's bound, also
    // when the window was closed by hand. What still cannot be written is logged, naming the
    // drives whose schedules changed in the run, and kept in a record (notWrittenAtClosePath)
    // for the next start to say. A start stopped part-way never comes here, so that stores it
    // read only in part are not written back.
    void closeAtExit();
    // Once the main window is up: what the last close could not write, from its record, is
    // logged and said in a message box, and the record removed, so that it is said once.
    void tellWhatTheLastCloseDidNotWrite();
    // The record of what a close could not write: beside the user's own registry file.
    static std::string notWrittenAtClosePath();
    void loadServiceSettings();
    // The timer's part: a hand-over when more than a minute has passed or the clock went back.
    void serviceHandOverTick();
    ServiceState queryServiceState();
    bool startService();

    // Definitions.
    const OEM::Group& uiGroup();
    Registry* smartRegistry() { return m_smartRegistry.get(); }
    OverprovisionData& overprovisionData() { return m_overprovisionData; }
    TrovikApp::SMARTPollSettings& smartPollSettings() { return m_smartPollSettings; }
    // The clone controller over a model read since the last reset (read here, on the calling
    // thread, when it was not; a read begun by cloneModelReading is waited for).
    CloneController& cloneController();
    bool cloneModelRead() const { return !m_cloneStale; }
    // For a page that must not wait for the drives: begins reading a model that was reset on a
    // thread of its own (CloneController::beginRead) and answers true while that read runs; once
    // it has ended, a call puts it in place and the model counts as read.
    bool cloneModelReading();
    // The clone controller as it is, its model not read even when it was reset.
    CloneController& cloneControllerAsItIs() { return m_cloneController; }
    bool loadFirmwareSpecs(const std::string& xml);
    bool hasFirmwareSpecs() const { return !m_firmwareSpecs.empty(); }
    const std::map<i32, std::unique_ptr<FirmwareSpec>>& firmwareSpecs() const { return m_firmwareSpecs; }

    // The drive list.
    void ensureDevices();
    u32 deviceCount();
    TrovikDevice* device(u32 index);
    TrovikDevice* deviceByIdentifier(const std::string& identifier);
    void refreshDevices();
    void setActiveDevice(int index);
    const char* activeDeviceIdentifier() override;
    TrovikDevice* activeDevice();
    Devices::LogicalDevice* findLogicalDeviceByName(const std::string& name);
    Devices::DeviceManager* deviceManager() { return m_deviceManager.get(); }
    u32 physicalDeviceCount();
    u32 logicalDeviceCount();
    Devices::PhysicalDevice* physicalDevice(u32 index);
    Devices::LogicalDevice* logicalDevice(u32 index);
    Devices::PhysicalDevice* findPhysicalDevice(const std::string& identifier);
    Devices::LogicalDevice* findLogicalDevice(const std::string& identifier);
    bool isListedDevice(TrovikDevice* device);
    // The sort key of a drive in the list: its port number (drives without one last), then its
    // device path (shorter first) and identifier; the same across refreshes, clones and formats.
    std::string listKey(Devices::PhysicalDevice* device);

    // Drive checks; the caller holds the drive's lock.
    wxBitmap driveIcon(TrovikDevice* device);
    // The name of the icon entry that fits the drive; empty when none does.
    std::string driveIconEntry(TrovikDevice* device);
    TrimCapability checkTrimSupport(TrovikDevice* device);
    FirmwareStatus firmwareStatus(TrovikDevice* device);
    void applicableFirmwareSpecs(TrovikDevice* device, std::vector<FirmwareSpec*>& out);
    bool firmwareFileExists(const FirmwareSpec* offer);
    u64 overprovisionBytes(Devices::PhysicalDevice* device);
    u64 overprovisionBytesForVolume(Devices::LogicalDevice* volume);
    void closeDeviceHandles() override;

    // Replaceable for tests.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setStoreFactory(StoreFactory factory) { m_storeFactory = std::move(factory); }
    // The clock the drives' SMART states are made with (self-test progress and polls); the
    // system's unless a test gives its own, which must outlive the drive objects.
    void setSmartClock(SMARTClock* clock) { m_smartClock = clock; }
    SMARTClock& smartClock() { return m_smartClock ? *m_smartClock : SMARTClock::system(); }
    u64 now() const { return m_clock(); }
    u64 lastServiceHandOver() const { return m_lastServiceHandOver.value(); }

protected:
    // The device manager the start makes (tests put in their own).
    virtual std::unique_ptr<Devices::DeviceManager> createDeviceManager();
    bool loadSmartXML();
    bool loadOverprovisionXML();
    void cleanAppData();
    // How many of showMessage's boxes are up now (a box shown while another is up nests above
    // it), and taking down the one at a depth (0: the first shown) as if closed. A manager
    // whose showMessage shows no window has none.
    virtual size_t messageBoxesShown() const { return 0; }
    virtual void takeDownMessageBox(size_t) {}

private:
    using StoreUse = std::function<void(Configuration::Store&, Configuration::Group&)>;
    // The store's tree at the path, made when missing; false (logged) when there is none.
    std::unique_ptr<Configuration::Group> openStoreTree(Configuration::Store& store);
    bool useStore(const std::string& path, const char* failure, const StoreUse& use);
    // Each store is used under its named lock, taken for this one access.
    bool useScheduleStore(const StoreUse& use);
    void useSMARTPollStore(const StoreUse& use);
    // The two halves of storeServiceSettings. storeSchedules answers whether the store was
    // opened; saved tells whether the changed schedules were written.
    bool storeSchedules(bool& saved);
    void storeSMARTPollSettings();
    bool parseBlob(const char* path, XML::TiXmlDocument& document);
    // The service named by the OEM, installed; false (logged) when it is not.
    bool openService(std::string& name);

    CloneController m_cloneController;
    bool m_cloneStale = true;
    // The model was reset while a read begun before ran: that read's model is not taken.
    bool m_cloneReadOutdated = false;
    std::unique_ptr<Devices::DeviceManager> m_deviceManager;
    std::vector<std::unique_ptr<TrovikDevice>> m_devices;
    std::string m_activeIdentifier;
    bool m_powerOffRequested = false;
    bool m_powerOffDone = false;
    bool m_rebootRequested = false;
    bool m_rebootDone = false;
    bool m_privilegeRefusalLogged = false;
    bool m_deviceListBuilt = false;
    bool m_closedAtExit = false;  // closeAtExit wrote the stores: the destructor does not again
    bool m_busy = false;
    // The nesting depths (messageBoxesShown) of the boxes showWhileBusy shows now.
    std::vector<size_t> m_busyBoxes;
    bool m_experimentalAccepted = false;
    std::unique_ptr<Registry> m_smartRegistry;
    OverprovisionData m_overprovisionData;
    std::map<i32, std::unique_ptr<FirmwareSpec>> m_firmwareSpecs;
    Utils::Timestamp m_lastServiceHandOver{0};
    TrovikApp::SMARTPollSettings m_smartPollSettings;
    Clock m_clock;
    StoreFactory m_storeFactory;
    SMARTClock* m_smartClock = nullptr;
};

}  // namespace TrovikApp

// The running program's manager, for the windows and pages that act through it.
inline TrovikApp::TrovikManagerBase& manager() { return *TrovikApp::TrovikManagerBase::instance; }
