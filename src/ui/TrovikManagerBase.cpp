/*
 * Implements the drive-service manager that the user interface sits on. start reads the OEM SMART
 * and overprovision XML and any stored firmware offers, then creates the device manager. The drive
 * list is built lazily in ensureDevices, ordered by listKey. The active drive is kept by
 * identifier, and every change goes to each TrovikManagerEventHandler through dispatch. Timer
 * ticks hand the TRIM schedules and SMART-poll settings to their stores, which are guarded by
 * locks. closeAtExit writes under finishing scopes and records what a held lock kept back, for
 * tellWhatTheLastCloseDidNotWrite to report at the next start.
 */
#include "ui/TrovikManagerBase.h"

#include "devices/DeviceManagerImpl.h"
#include "devices/DeviceProperties.h"
#include "drives/Registry.h"
#include "drives/TrimSchedule.h"
#include "platform/AtomicFile.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "platform/RecordLines.h"
#include "platform/Registry.h"
#include "framework/StoreWindowsRegistry.h"
#include "framework/gui/WXUtils.h"
#include "platform/Errors.h"
#include "platform/ServiceControl.h"
#include "platform/SystemPower.h"
#include "platform/XmlDocument.h"
#include "runtime/ErrorMap.h"
#include "runtime/FileSystem.h"
#include "runtime/Log.h"
#include "runtime/RegularExpression.h"
#include "runtime/StringUtils.h"
#include "runtime/UTF.h"
#include "ui/TrovikDevice.h"

#include <wx/app.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <cerrno>
#include <sys/stat.h>

namespace TrovikApp {

namespace {

// An OEM text; empty when the value is not a text. A missing value raises OEM::OEMError.
std::string oemText(const OEM::Group& oem, const char* path) { return oem.value(path).variant().getString(); }

// The application's top window; null without one, and under a console application object.
wxWindow* topWindow()
{
    // GetInstance returns the wxAppConsole base, and only wxApp has GetTopWindow, so the cast is
    // needed and its null result covers a console application object.
    auto* app = dynamic_cast<wxApp*>(wxAppConsole::GetInstance());
    return app ? app->GetTopWindow() : nullptr;
}

}  // namespace

TrovikManagerBase* TrovikManagerBase::instance = nullptr;

TrovikManagerBase::TrovikManagerBase()
    : m_cloneController(*this),
      m_clock([] { return Utils::Timestamp::nowMicroseconds(); }),
      m_storeFactory([](const std::string& path) { return Configuration::createRegistryStore(path); })
{
    // The destructor clears the pointer only while it still names this object.
    instance = this;
    // The folders are added in this order: resource path, executable path, startup path. An empty
    // one is skipped rather than added.
    for (const std::string& folder : {applicationResourcePath(), applicationExecutablePath(), startupPath()})
        if (!folder.empty())
            addResourceDirectory(folder);
}

TrovikManagerBase::~TrovikManagerBase()
{
    // closeAtExit sets m_closedAtExit after its own write, so a manager closed that way does not
    // write the service settings a second time here.
    if (!m_closedAtExit)
        storeServiceSettings();
    m_devices.clear();  // each saves its self-test history as it is deleted
    // The drives, built on physical devices taken from the device manager, are deleted before that
    // manager is reset.
    m_deviceManager.reset();
    if (m_smartRegistry)
        m_smartRegistry->clear();
    m_smartRegistry.reset();
    m_firmwareSpecs.clear();
    // cleanAppData runs both at start and here.
    cleanAppData();
    if (instance == this)
        instance = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Start

void TrovikManagerBase::start()
{
    GUIController::start();
    cleanAppData();
    m_deviceManager = createDeviceManager();
    // With floppies and CD-ROMs not enumerated they never reach the list, and isListedDevice also
    // keeps only fixed disks.
    m_deviceManager->setEnumerateFloppies(false);
    m_deviceManager->setEnumerateCDROMs(false);
    // These resets let a second start begin from an unbuilt list, with nothing busy and the
    // experimental mode not accepted.
    m_deviceListBuilt = false;
    m_busy = false;
    m_smartRegistry.reset();
    // The hand-over clock starts now, so the first hand-over comes a full kHandOverSeconds later.
    m_lastServiceHandOver.setValue(m_clock());
    m_experimentalAccepted = false;
    // A failed load has already called fatalError, and start then returns before reading the
    // offers or starting the timer.
    if (!loadSmartXML() || !loadOverprovisionXML())
        return;
    // Offers kept from an earlier run under the setting UpdateData are read again, and
    // loadFirmwareSpecs writes the same text back.
    if (hasStringSetting("UpdateData"))
        loadFirmwareSpecs(getStringSetting("UpdateData", std::string()));
    restartTimerFast();
}

std::unique_ptr<Devices::DeviceManager> TrovikManagerBase::createDeviceManager()
{
    // The unique_ptr takes ownership of the device manager that start uses; here it is the Win32
    // one.
    return std::unique_ptr<Devices::DeviceManager>(Devices::Win32::createDeviceManager());
}

void TrovikManagerBase::cleanAppData()
{
    const OEM::Group& root = oem();
    // Nothing is removed unless the OEM setting CleanAppData is true.
    if (!root.value("Settings/CleanAppData").variant().getBool())
        return;
    // Only with a folder of its own below the user's data: an empty AppDataPath would make the
    // folder the whole local data folder.
    if (!root.hasValue("Settings/AppDataPath") || oemText(root, "Settings/AppDataPath").empty() ||
        appUserDataPath().empty())
        return;
    std::error_code ec;
    // With an error code, a missing or unreadable folder gives an empty loop rather than an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(appUserDataPath(), ec)) {
        std::error_code statError;
        // is_regular_file follows links, so a link to a file counts as regular; the is_symlink
        // test keeps links out. A file whose status cannot be read is skipped, and subfolders are
        // never entered.
        if (!entry.is_regular_file(statError) || entry.is_symlink(statError))
            continue;
        std::error_code removeError;
        // A file that cannot be removed is logged, and the remaining files are still tried.
        if (!std::filesystem::remove(entry.path(), removeError))
            LOG_WARNING << "Could not delete " << entry.path().string() << ": " << removeError.message();
    }
}

bool TrovikManagerBase::parseBlob(const char* path, XML::TiXmlDocument& document)
{
    const OEM::Variant& blob = oem().value(path).variant();
    std::string text;
    // A value that is not a blob, or a blob with no data, leaves text empty, and it is parsed as
    // an empty document.
    if (blob.type() == OEM::vtBlob && blob.blobData())
        text.assign(reinterpret_cast<const char*>(blob.blobData()), blob.blobLength());
    std::string error;
    // Success needs both a parse and a root element. The parser's message is logged when there is
    // one; otherwise the path is logged with "has no root element".
    if (Platform::parseXml(text, path, document, error) && document.RootElement())
        return true;
    LOG_ERROR << (error.empty() ? std::string(path) + " has no root element" : error);
    return false;
}

bool TrovikManagerBase::loadSmartXML()
{
    // A fresh registry is made on each call, so a reload replaces the previous SMART data. The
    // indicator override is set before load.
    m_smartRegistry = std::make_unique<Registry>();
    if (oem().hasValue("Settings/ForceTreatSMARTAttributeAsIndicator"))
        m_smartRegistry->setForceTreatAsIndicator(
            oem().value("Settings/ForceTreatSMARTAttributeAsIndicator").variant().getBool());
    LOG_DEBUG << "Attempting to read SMART data from OEM Settings/SmartXML";
    XML::TiXmlDocument document;
    // Both failures go to fatalError and return false, which stops start.
    if (!parseBlob("Settings/SmartXML", document)) {
        fatalError(std::string("Could not load SmartXML"), std::string(), Utils::noTextVariables);
        return false;
    }
    if (!m_smartRegistry->load(*document.RootElement())) {
        fatalError(std::string("Invalid data in SmartXML"), std::string(), Utils::noTextVariables);
        return false;
    }
    return true;
}

bool TrovikManagerBase::loadOverprovisionXML()
{
    // The overprovision data is optional: without the OEM value the load counts as done.
    if (!oem().hasValue("Settings/OverprovisionXML"))
        return true;
    XML::TiXmlDocument document;
    if (!parseBlob("Settings/OverprovisionXML", document)) {
        fatalError(std::string("Could not load OverprovisionXML"), std::string(), Utils::noTextVariables);
        return false;
    }
    if (!m_overprovisionData.load(*document.RootElement())) {
        fatalError(std::string("Invalid data in OverprovisionXML"), std::string(), Utils::noTextVariables);
        return false;
    }
    return true;
}

bool TrovikManagerBase::loadFirmwareSpecs(const std::string& xml)
{
    // The document is read under the offer reader's size limit; nothing changes when it fails.
    std::map<i32, std::unique_ptr<FirmwareSpec>> offers;
    // The stored setting and m_firmwareSpecs change only after the parse succeeds. The text is
    // stored only when settings exist. After the swap the old offers sit in the local map and are
    // freed when it goes out of scope.
    if (!FirmwareSpec::readDocument(xml, offers))
        return false;
    if (Configuration::Group* tree = settings())
        tree->getValue("UpdateData")->setString(xml);
    m_firmwareSpecs.swap(offers);
    return true;
}

const OEM::Group& TrovikManagerBase::uiGroup() { return oem().group("UI"); }

const OEM::Group& TrovikManagerBase::stylesGroup() { return uiGroup().group("Styles"); }

// ---------------------------------------------------------------------------------------------
// Broadcasts and state

void TrovikManagerBase::dispatch(void (TrovikManagerEventHandler::*slot)())
{
    // dispatchTo hands each TrovikManagerEventHandler to the lambda, which calls the given member
    // on it, so this one function serves every argument-free broadcast.
    dispatchTo<TrovikManagerEventHandler>([slot](TrovikManagerEventHandler* handler) { (handler->*slot)(); });
}

void TrovikManagerBase::notifyStateChanged() { dispatch(&TrovikManagerEventHandler::onStateChanged); }

void TrovikManagerBase::onActiveDeviceChanged()
{
    // The handlers hear of the change before the clone lists are refreshed.
    dispatch(&TrovikManagerEventHandler::onActiveDeviceChanged);
    // A model still to be read gets its lists when it is read.
    if (!m_cloneStale) {
        m_cloneController.refreshTargets();
        m_cloneController.refreshSources();
    }
}

void TrovikManagerBase::resetClone()
{
    // Once stale, the model is rebuilt at the next cloneController or cloneModelReading call
    // instead of now.
    m_cloneStale = true;
    // A start's read of the drives is of the model before: it is dropped, and the page that
    // began it reads the model anew.
    m_cloneController.dropReread();
    // A read already running began before this reset, so its result is marked outdated and will
    // not be taken as current.
    if (m_cloneController.reading())
        m_cloneReadOutdated = true;
}

CloneController& TrovikManagerBase::cloneController()
{
    if (m_cloneStale) {
        m_cloneStale = false;
        // On first use after a reset, a read that is running and still current is finished and its
        // result used. Otherwise the model is refreshed at once and the outdated mark is cleared.
        if (m_cloneController.reading() && !m_cloneReadOutdated) {
            m_cloneController.finishRead();
        } else {
            m_cloneReadOutdated = false;
            m_cloneController.refresh();
        }
    }
    return m_cloneController;
}

// Returns true while a read of the model is in progress. A finished current read ends the stale
// state and returns false. A finished outdated read clears the mark and begins a fresh read, which
// returns true. If no read can begin, false is returned.
bool TrovikManagerBase::cloneModelReading()
{
    if (!m_cloneStale)
        return false;
    if (m_cloneController.takeRead()) {
        if (!m_cloneReadOutdated) {
            m_cloneStale = false;
            return false;
        }
        // Read before the last reset: read again.
        m_cloneReadOutdated = false;
    }
    if (m_cloneController.reading() || m_cloneController.beginRead())
        return true;
    // A clone runs: the model is not read again under it, as cloneController() does.
    m_cloneStale = false;
    return false;
}

void TrovikManagerBase::notifyActivePanelChanged() { dispatch(&TrovikManagerEventHandler::onActivePanelChanged); }

void TrovikManagerBase::setBusy()
{
    // setBusy and clearBusy broadcast only on a real change, so repeated calls send a single
    // onStateChanged.
    if (m_busy)
        return;
    m_busy = true;
    notifyStateChanged();
}

void TrovikManagerBase::clearBusy()
{
    if (!m_busy)
        return;
    m_busy = false;
    notifyStateChanged();
    // A box that says an operation runs would stay up after it ended, until answered.
    for (size_t depth : m_busyBoxes)
        takeDownMessageBox(depth);
}

int TrovikManagerBase::showWhileBusy(const std::u16string& text, const std::u16string& caption, long style,
                                     wxWindow* parent)
{
    // Outside an operation nothing is shown, and the caller gets wxID_CANCEL as if the user had
    // cancelled.
    if (!m_busy)
        return wxID_CANCEL;
    // The depth is the number of boxes already shown, which is the index this box takes in the
    // stack and the value clearBusy passes to takeDownMessageBox.
    m_busyBoxes.push_back(messageBoxesShown());
    const int answer = showMessage(text, caption, style, parent);
    m_busyBoxes.pop_back();
    return answer;
}

void TrovikManagerBase::askExperimentalMode()
{
    // Once accepted, the question is not asked again in this start, and it is never asked while an
    // operation runs.
    if (m_experimentalAccepted || m_busy)
        return;
    const int answer = showMessage(translate("Main.ExperimentalWarning"), translate("Main.ExperimentalWarningTitle"),
                                   wxYES_NO | wxNO_DEFAULT, topWindow());
    if (answer != wxYES)
        return;
    m_experimentalAccepted = true;
    LOG_INFO << "experimentalAccepted";
    // Running the active-drive change again lets the handlers and the clone lists update with the
    // mode now accepted.
    onActiveDeviceChanged();
}

// ---------------------------------------------------------------------------------------------
// Timer, idle

void TrovikManagerBase::onTimer()
{
    GUIController::onTimer();
    serviceHandOverTick();
}

void TrovikManagerBase::serviceHandOverTick()
{
    const u64 now = m_clock();
    // The comparison is in whole seconds. A negative difference, which happens when the clock was
    // set back, counts as due. For example, a last hand-over at 100 900 000 µs and now at 99 000
    // 000 µs gives 99 − 100 = −1, and the hand-over runs.
    const i64 difference = static_cast<i64>(now / 1000000) - static_cast<i64>(m_lastServiceHandOver.value() / 1000000);
    if (difference <= kHandOverSeconds && difference >= 0)
        return;
    // A schedule store that could not be saved is not read back: that would replace the
    // edits, which stay dirty for the next hand-over.
    if (!m_devices.empty() && storeServiceSettings())
        loadServiceSettings();
    // The time is reset whatever the outcome, and also when there are no drives, so a failed store
    // waits a full interval before the next try.
    m_lastServiceHandOver.setValue(now);
}

void TrovikManagerBase::onIdle()
{
    // The done flags are set before the request is made, so a failed restart is only logged and is
    // not retried at later idle events.
    const bool powerOff = m_powerOffRequested && !m_powerOffDone;
    const bool reboot = m_rebootRequested && !m_rebootDone;
    if (!powerOff && !reboot)
        return;
    if (!Platform::enableShutdownPrivilege()) {
        // Tried again at every idle event; said once per request.
        if (!m_privilegeRefusalLogged)
            LOG_WARNING << "AdjustTokenPrivileges: " << Utils::osErrorDescription(Platform::lastError());
        m_privilegeRefusalLogged = true;
        return;
    }
    m_privilegeRefusalLogged = false;
    bool done;
    if (powerOff) {
        m_powerOffDone = true;
        // A power off also marks the reboot as done, so a pending reboot request does not run
        // after it.
        m_rebootDone = true;
        done = Platform::requestRestart(true);
    } else {
        m_rebootDone = true;
        done = Platform::requestRestart(false);
    }
    if (!done)
        LOG_ERROR << "ExitWindowsEx: " << Utils::osErrorDescription(Platform::lastError());
}

// ---------------------------------------------------------------------------------------------
// Service hand-over

std::unique_ptr<Configuration::Group> TrovikManagerBase::openStoreTree(Configuration::Store& store)
{
    // A store that loads nothing is created and then loaded once more; a null tree after that
    // means failure.
    std::unique_ptr<Configuration::Group> tree = store.load();
    if (!tree) {
        store.create();
        tree = store.load();
    }
    return tree;
}

bool TrovikManagerBase::useStore(const std::string& path, const char* failure, const StoreUse& use)
{
    // A null store from the factory and a tree that cannot be opened both log the failure text and
    // return false without calling use.
    std::unique_ptr<Configuration::Store> store = m_storeFactory(path);
    std::unique_ptr<Configuration::Group> tree = store ? openStoreTree(*store) : nullptr;
    if (!tree) {
        LOG_ERROR << failure;
        return false;
    }
    // The result of use is not reported: true only says the store was opened.
    use(*store, *tree);
    return true;
}

bool TrovikManagerBase::useScheduleStore(const StoreUse& use)
{
    // A lock file that is not a regular file is refused (and logged) at once: the store is
    // then left alone rather than changed without the lock the service also takes.
    if (!lockScheduleStore())
        return false;
    // The lock is released whether or not the store opened.
    const bool opened = useStore(scheduleRegistryPath(oem()), "Could not create schedule registry key", use);
    closeScheduleStoreLock();
    return opened;
}

void TrovikManagerBase::useSMARTPollStore(const StoreUse& use)
{
    // Without the SMART-poll lock the store is skipped, and nothing is logged here.
    if (!m_smartPollSettings.lock())
        return;
    useStore(smartPollRegistryPath(oem()), "Could not create SMART poll registry key", use);
    m_smartPollSettings.closeLock();
}

bool TrovikManagerBase::storeServiceSettings()
{
    bool schedulesSaved = true;
    // Without the schedule store, the SMART-poll store is not written either.
    if (!storeSchedules(schedulesSaved))
        return false;
    storeSMARTPollSettings();
    return schedulesSaved;
}

// The return value says whether the schedule store opened; schedulesSaved says whether the save
// succeeded. Only dirty schedules are stored. If the save fails, the ones stored into the tree are
// marked dirty again, so the next hand-over writes them once more.
bool TrovikManagerBase::storeSchedules(bool& schedulesSaved)
{
    schedulesSaved = true;
    return useScheduleStore([&](Configuration::Store& store, Configuration::Group& tree) {
        std::vector<TrimSchedule*> stored;
        for (auto& device : m_devices) {
            TrimSchedule& schedule = device->schedule();
            if (!schedule.dirty())
                continue;
            Configuration::Group* group = tree.getGroup(scheduleDeviceKey(device->physicalDevice()));
            if (group && schedule.store(*group))
                stored.push_back(&schedule);
        }
        // Nothing is saved when no schedule was stored into the tree.
        if (!stored.empty() && !store.save(tree)) {
            LOG_ERROR << "Could not store schedule registry";
            for (TrimSchedule* schedule : stored)
                schedule->setDirty(true);
            schedulesSaved = false;
        }
    });
}

void TrovikManagerBase::storeSMARTPollSettings()
{
    // A failed SMART-poll save is only logged, and the caller does not learn of it.
    useSMARTPollStore([this](Configuration::Store& store, Configuration::Group& tree) {
        m_smartPollSettings.store(tree);
        if (!store.save(tree))
            LOG_ERROR << "Could not store SMART poll registry";
    });
}

namespace {

// The parts a close may leave unwritten, as its record names them.
constexpr const char* kNotWrittenSchedules = "schedules";
constexpr const char* kNotWrittenSMARTPoll = "smartpoll";
constexpr const char* kNotWrittenSettings = "settings";

}  // namespace

// The record lives in the folder of the per-user registry file, under a fixed name.
std::string TrovikManagerBase::notWrittenAtClosePath()
{
    return std::filesystem::path(Platform::registryFilePath(Platform::HKEY_CURRENT_USER)).parent_path().string() +
           "/trovik-not-written-at-close";
}

void TrovikManagerBase::closeAtExit()
{
    // The close is a stop of its own, also when the window was closed by hand and no signal
    // stands: a store that another process keeps locked holds the close for the finishing
    // bound at most, and what could not be written then is logged. (A wait without end kept
    // the process and its settings alive after its window had gone.)
    const Platform::ThreadStopScope closing([] { return true; });
    const Platform::FinishingScope finishing(
        "writing the settings, schedules, self-test results and SMART-poll settings at close");
    // The drives whose schedules changed in this run, named before the write takes their marks
    // (a drive without a schedule has nothing to write).
    std::vector<std::string> changed;
    for (auto& device : m_devices)
        if (const TrimSchedule& schedule = device->schedule();
            schedule.dirty() && schedule.type() != stNone && !schedule.data().empty()) {
            Devices::PhysicalDevice* drive = device->physicalDevice();
            const char* model = drive->getHardwareModel();
            const char* serial = drive->getHardwareSerial();
            changed.push_back(std::string(model ? model : "") + " (" + (serial ? serial : "") + ")");
        }
    // Each part under a scope of its own, so that what a held lock kept from being written is
    // known part by part.
    std::vector<std::string> notWritten;
    bool schedulesSaved = true;
    bool schedulesOpened = false;
    {
        const Platform::FinishingScope part("writing the TRIM schedules at close");
        // schedulesOpened is false when the store could not be opened, or when its part gave up.
        schedulesOpened = storeSchedules(schedulesSaved);
        if (part.gaveUp())
            notWritten.push_back(kNotWrittenSchedules);
    }
    // The SMART-poll store is written only after the schedule store opened, as in
    // storeServiceSettings. When the schedule part gave up, SMART-poll is counted as not written
    // too; a plain failure to open is left to the log of useStore.
    if (schedulesOpened) {
        const Platform::FinishingScope part("writing the SMART-poll settings at close");
        storeSMARTPollSettings();
        if (part.gaveUp())
            notWritten.push_back(kNotWrittenSMARTPoll);
    } else if (!notWritten.empty()) {
        notWritten.push_back(kNotWrittenSMARTPoll);
    }
    // Each drive object saves its self-test history into the settings as it is deleted: that
    // comes before they are written and closed, after which it would have no settings to keep
    // it in.
    m_devices.clear();
    {
        const Platform::FinishingScope part("writing the settings at close");
        closeSettings();
        if (part.gaveUp())
            notWritten.push_back(kNotWrittenSettings);
    }
    // The flag is set whatever the outcome, so the destructor does not write a second time.
    m_closedAtExit = true;
    if (notWritten.empty())
        return;

    std::string record;
    std::string said;
    for (const std::string& what : notWritten) {
        record += "notwritten " + what + "\n";
        said += (said.empty() ? "" : ", ") + what;
    }
    // Schedules are always pushed first when they were not written. For example, schedules and
    // smartpoll not written with one changed drive "M (S)" give the lines notwritten schedules,
    // notwritten smartpoll and drive followed by the escaped name; the log says "schedules,
    // smartpoll (the schedules changed in this run: M (S))".
    if (notWritten.front() == kNotWrittenSchedules && !changed.empty()) {
        said += " (the schedules changed in this run: ";
        for (size_t i = 0; i < changed.size(); ++i) {
            record += "drive " + Platform::escapeRecordField(changed[i]) + "\n";
            said += (i ? ", " : "") + changed[i];
        }
        said += ")";
    }
    LOG_WARNING << "Not written at close, because another process held the lock of their store: " << said
                << "; the next start says so";
    const std::string path = notWrittenAtClosePath();
    // The folder is created first, and the record is written atomically with permissions 0600.
    if (!Platform::ensureFolder(std::filesystem::path(path).parent_path().string()) ||
        !Platform::writeFileAtomically(path, record, 0600))
        LOG_ERROR << "Could not keep the record of what the close did not write in " << path << ": "
                  << Utils::osErrorDescription(Platform::lastError());
}

void TrovikManagerBase::tellWhatTheLastCloseDidNotWrite()
{
    const std::string path = notWrittenAtClosePath();
    std::vector<std::string> parts;
    std::vector<std::string> drives;
    // The filter keeps only the lines this code writes: notwritten with one of the three part
    // names, and drive with a single word whose escaping decodes. Every other line is dropped.
    for (const Platform::RecordLine& line : Platform::readWholeRecordLines(path, [](const Platform::RecordLine& l) {
             if (l.kind == "notwritten")
                 return l.rest == kNotWrittenSchedules || l.rest == kNotWrittenSMARTPoll || l.rest == kNotWrittenSettings;
             std::string name;
             return l.kind == "drive" && l.words.size() == 1 && Platform::unescapeRecordField(l.rest, name);
         })) {
        if (line.kind == "notwritten")
            parts.push_back(line.rest);
        else
            drives.push_back(Platform::recordField(line.rest));
    }
    // The file is removed after reading, so each record is told once. A file that does not exist
    // makes remove return false with no error code, and nothing is logged.
    std::error_code removeError;
    if (!std::filesystem::remove(path, removeError) && removeError)
        LOG_ERROR << "Could not remove " << path << ": " << removeError.message();
    // When no part was recorded, no message is shown.
    if (parts.empty())
        return;

    std::string list;
    for (const std::string& drive : drives)
        list += (list.empty() ? "" : ", ") + drive;
    std::string named;
    std::string logged;
    for (const std::string& part : parts) {
        Utils::TextVariables variables;
        variables["Drives"] = list;
        // Settings and SMART-poll have a text of their own. Schedules take the text that names
        // drives only when drives were recorded. Every text receives the drive list as Drives.
        const char* key = part == kNotWrittenSettings  ? "Main.NotWrittenAtClose.Settings"
                          : part == kNotWrittenSMARTPoll ? "Main.NotWrittenAtClose.SMARTPoll"
                          : drives.empty()               ? "Main.NotWrittenAtClose.Schedules"
                                                         : "Main.NotWrittenAtClose.ChangedSchedules";
        named += (named.empty() ? "" : "; ") + Utils::toUTF8(translate(key, variables));
        logged += (logged.empty() ? "" : ", ") + part;
    }
    LOG_WARNING << "The last close did not write " << logged
                << (list.empty() ? std::string() : " (the schedules changed for " + list + ")") << ": said to the user";
    Utils::TextVariables variables;
    variables["Parts"] = named;
    showMessage(translate("Main.NotWrittenAtClose", variables), translate("Main.NotWrittenAtCloseTitle"),
                wxOK | wxICON_WARNING, topWindow());
}

void TrovikManagerBase::loadServiceSettings()
{
    // A schedule is read only for a drive with a non-empty key that the store holds, and the
    // SMART-poll settings only once the schedule store has opened.
    const bool opened = useScheduleStore([this](Configuration::Store&, Configuration::Group& tree) {
        for (auto& device : m_devices) {
            const std::string key = scheduleDeviceKey(device->physicalDevice());
            if (!key.empty() && tree.hasGroup(key))
                device->schedule().load(*tree.getGroup(key));
        }
    });
    if (!opened)
        return;
    useSMARTPollStore([this](Configuration::Store&, Configuration::Group& tree) { m_smartPollSettings.load(tree); });
}

bool TrovikManagerBase::openService(std::string& name)
{
    // The name is set from the OEM setting ServiceName even when opening then fails.
    name = oemText(oem(), "Settings/ServiceName");
    if (i32 e = Platform::openServiceManager(); e != Platform::ERROR_SUCCESS) {
        LOG_ERROR << "Could not open SC Manager: " << e;
        return false;
    }
    if (i32 e = Platform::openService(name); e != Platform::ERROR_SUCCESS) {
        LOG_ERROR << "Could not open service: " << e;
        return false;
    }
    return true;
}

ServiceState TrovikManagerBase::queryServiceState()
{
    std::string name;
    // A service manager or service that cannot be opened counts as not installed; a failed status
    // query counts as not running.
    if (!openService(name))
        return ssNotInstalled;
    u32 state = 0;
    if (i32 e = Platform::queryServiceStatus(name, state); e != Platform::ERROR_SUCCESS) {
        LOG_ERROR << "Could not query service status: " << e;
        return ssNotRunning;
    }
    switch (state) {
    // Start pending and paused both count as running.
    case Platform::SERVICE_START_PENDING:
    case Platform::SERVICE_RUNNING:
    case Platform::SERVICE_PAUSED:
        return ssRunning;
    default:
        return ssNotRunning;
    }
}

bool TrovikManagerBase::startService()
{
    std::string name;
    if (!openService(name))
        return false;
    if (i32 e = Platform::startService(name); e != Platform::ERROR_SUCCESS) {
        LOG_ERROR << "Could not start service: " << e;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The drive list

std::string TrovikManagerBase::listKey(Devices::PhysicalDevice* device)
{
    // By where the drive sits, which nothing the program does changes: its port, then its
    // device path, then its identifier. Mount folders would not do: a clone or a format gives
    // a drive new ones, and the list would reorder under the user's pointer.
    const i32 port = device->getPortNumber();
    const char* pathText = device->getUniquePath();
    const std::string path = pathText ? pathText : "";
    // Drives without a port (negative) after every numbered one; a shorter path first, so that
    // /dev/sdz comes before /dev/sdaa and /dev/nvme2n1 before /dev/nvme10n1.
    char prefix[32];
    // For example, port 3 with path /dev/sda (8 characters) gives "00000000003 000008 /dev/sda "
    // followed by the identifier. Port −1 gives "10000000000 …", which sorts after every numbered
    // port because '1' follows '0'. Ten digits hold any non-negative i32.
    std::snprintf(prefix, sizeof prefix, "%c%010d %06zu ", port < 0 ? '1' : '0', port < 0 ? 0 : port, path.size());
    const char* id = device->getIdentifier();
    return prefix + path + " " + (id ? id : "");
}

void TrovikManagerBase::ensureDevices()
{
    // The list is built once, until refreshDevices clears the flag. Without a device manager the
    // list stays unbuilt, so a later call after start builds it.
    if (m_deviceListBuilt || !m_deviceManager)
        return;
    m_deviceListBuilt = true;
    // A multimap keeps drives whose keys are equal instead of dropping one of them.
    std::multimap<std::string, Devices::PhysicalDevice*> ordered;
    for (u32 i = 0; i < m_deviceManager->getPhysicalDeviceCount(); ++i)
        if (Devices::PhysicalDevice* pd = m_deviceManager->getPhysicalDevice(i))
            ordered.emplace(listKey(pd), pd);
    for (const auto& [key, pd] : ordered) {
        auto device = std::make_unique<TrovikDevice>(pd);
        // The TrovikDevice is made before the check because isListedDevice reads its strings. One
        // that is not listed is freed when device goes out of scope.
        if (isListedDevice(device.get()))
            m_devices.push_back(std::move(device));
    }
    // The stored schedules are loaded as soon as the list exists.
    loadServiceSettings();
}

bool TrovikManagerBase::isListedDevice(TrovikDevice* device)
{
    Devices::PhysicalDevice* pd = device->physicalDevice();
    if (pd->getDeviceType() != Devices::pdtFixedDisk)
        return false;
    // A drive whose identity could not be read stays listed: the checks answer for it (no
    // TRIM, no firmware), and the user still sees it.
    if (!device->hasDeviceStrings())
        LOG_WARNING << "Listing " << pd->getIdentifier() << " without identity strings";
    return true;
}

u32 TrovikManagerBase::deviceCount()
{
    ensureDevices();
    return static_cast<u32>(m_devices.size());
}

TrovikDevice* TrovikManagerBase::device(u32 index)
{
    ensureDevices();
    return index < m_devices.size() ? m_devices[index].get() : nullptr;
}

TrovikDevice* TrovikManagerBase::deviceByIdentifier(const std::string& identifier)
{
    ensureDevices();
    for (auto& device : m_devices)
        if (identifier == device->physicalDevice()->getIdentifier())
            return device.get();
    return nullptr;
}

void TrovikManagerBase::refreshDevices()
{
    // Pending schedule edits are stored before the drives that hold them are deleted.
    if (!m_devices.empty())
        storeServiceSettings();
    std::string remembered = m_activeIdentifier;
    // Clearing the identifier makes setActiveDevice see a change even when the same drive comes
    // back, so handlers always hear about the new drive objects.
    m_activeIdentifier.clear();
    m_deviceListBuilt = false;
    m_devices.clear();
    if (m_deviceManager)
        m_deviceManager->refresh();
    // The clone model is marked stale before the handlers refill their lists; their calls to
    // deviceCount rebuild the list.
    resetClone();
    dispatch(&TrovikManagerEventHandler::onDeviceListChanged);
    // With no drive remembered, the first drive in the list becomes active.
    if (remembered.empty() && deviceCount() > 0)
        remembered = m_devices.front()->physicalDevice()->getIdentifier();
    for (u32 i = 0; i < deviceCount(); ++i) {
        if (remembered == m_devices[i]->physicalDevice()->getIdentifier()) {
            setActiveDevice(static_cast<int>(i));
            return;
        }
    }
    // If the remembered drive has gone, the identifier is set to "<>" so that setActiveDevice(-1),
    // which computes an empty identifier, sees a change and broadcasts it. With an empty
    // identifier here it would return without a broadcast.
    m_activeIdentifier = "<>";
    setActiveDevice(-1);
}

void TrovikManagerBase::setActiveDevice(int index)
{
    std::string identifier;
    // An index out of range, −1 included, gives an empty identifier, meaning no active drive.
    if (index >= 0 && static_cast<u32>(index) < deviceCount())
        identifier = m_devices[static_cast<size_t>(index)]->physicalDevice()->getIdentifier();
    if (identifier == m_activeIdentifier)
        return;
    m_activeIdentifier = identifier;
    LOG_DEBUG << "activeDeviceChanged " << (identifier.empty() ? std::string("<none>") : identifier);
    onActiveDeviceChanged();
}

const char* TrovikManagerBase::activeDeviceIdentifier()
{
    if (m_activeIdentifier.empty())
        return nullptr;
    // An identifier that the device manager knows neither as a logical nor as a physical device is
    // dropped, so later calls return null at once.
    if (!m_deviceManager || (!m_deviceManager->findLogicalDevice(m_activeIdentifier.c_str()) &&
                             !m_deviceManager->findPhysicalDevice(m_activeIdentifier.c_str()))) {
        m_activeIdentifier.clear();
        return nullptr;
    }
    return m_activeIdentifier.c_str();
}

TrovikDevice* TrovikManagerBase::activeDevice()
{
    const char* identifier = activeDeviceIdentifier();
    // The lookup compares physical identifiers, so an identifier that names a volume gives null
    // here.
    return identifier ? deviceByIdentifier(identifier) : nullptr;
}

Devices::LogicalDevice* TrovikManagerBase::findLogicalDeviceByName(const std::string& name)
{
    // Without a device manager logicalDeviceCount is 0, so the loop never touches the null
    // pointer. A null volume is skipped.
    for (u32 i = 0; i < logicalDeviceCount(); ++i) {
        Devices::LogicalDevice* volume = m_deviceManager->getLogicalDevice(i);
        for (u32 n = 0; volume && n < volume->getDeviceNameCount(); ++n)
            if (const char* deviceName = volume->getDeviceName(n); deviceName && name == deviceName)
                return volume;
    }
    return nullptr;
}

u32 TrovikManagerBase::physicalDeviceCount() { return m_deviceManager ? m_deviceManager->getPhysicalDeviceCount() : 0; }

u32 TrovikManagerBase::logicalDeviceCount() { return m_deviceManager ? m_deviceManager->getLogicalDeviceCount() : 0; }

Devices::PhysicalDevice* TrovikManagerBase::physicalDevice(u32 index)
{
    return m_deviceManager ? m_deviceManager->getPhysicalDevice(index) : nullptr;
}

Devices::LogicalDevice* TrovikManagerBase::logicalDevice(u32 index)
{
    return m_deviceManager ? m_deviceManager->getLogicalDevice(index) : nullptr;
}

Devices::PhysicalDevice* TrovikManagerBase::findPhysicalDevice(const std::string& identifier)
{
    return m_deviceManager ? m_deviceManager->findPhysicalDevice(identifier.c_str()) : nullptr;
}

Devices::LogicalDevice* TrovikManagerBase::findLogicalDevice(const std::string& identifier)
{
    return m_deviceManager ? m_deviceManager->findLogicalDevice(identifier.c_str()) : nullptr;
}

void TrovikManagerBase::closeDeviceHandles()
{
    for (auto& device : m_devices)
        device->closeHandles();
}

// ---------------------------------------------------------------------------------------------
// Drive checks

std::string TrovikManagerBase::driveIconEntry(TrovikDevice* device)
{
    if (!uiGroup().hasGroup("Graphics/DriveListIcons"))
        return std::string();
    const OEM::Group& icons = uiGroup().group("Graphics/DriveListIcons");
    std::vector<std::string> names;
    for (i32 i = 0; i < icons.groupCount(); ++i)
        names.push_back(icons.groupAt(i).name());
    // The entries are tried in sorted name order, and the first whose Model and Serial patterns
    // both match wins. A missing or empty pattern matches anything, a pattern that does not
    // compile matches nothing, and a null string is matched as empty.
    std::sort(names.begin(), names.end());
    Devices::PhysicalDevice* pd = device->physicalDevice();
    auto matches = [](const OEM::Group& entry, const char* value, const char* subject) {
        std::string pattern;
        if (entry.valueIndex(value) >= 0)
            pattern = entry.value(value).variant().getString();
        if (pattern.empty())
            return true;
        Utils::RegularExpression expression(pattern, false, true);
        Utils::RegexMatch match;
        return expression.isCompiled() && expression.match(subject ? subject : "", match);
    };
    for (const std::string& name : names) {
        const OEM::Group& entry = icons.group(name);
        if (matches(entry, "Model", pd->getHardwareModel()) && matches(entry, "Serial", pd->getHardwareSerial()))
            return name;
    }
    return std::string();
}

wxBitmap TrovikManagerBase::driveIcon(TrovikDevice* device)
{
    const std::string name = driveIconEntry(device);
    if (name.empty())
        return wxBitmap();
    const OEM::Group& entry = uiGroup().group("Graphics/DriveListIcons").group(name);
    // An entry without an Icon value gives an empty bitmap.
    return entry.valueIndex("Icon") >= 0 ? WXUtils::bitmapFromValue(entry.value("Icon")) : wxBitmap();
}

TrimCapability TrovikManagerBase::checkTrimSupport(TrovikDevice* device)
{
    Devices::PhysicalDevice* pd = device->physicalDevice();
    const std::string id = pd->getIdentifier();
    const Devices::EBusType bus = pd->getBusType();
    // Only ATAPI, SATA, USB, SCSI and FireWire drives go on to the checks below.
    if (bus != Devices::btATAPI && bus != Devices::btSATA && bus != Devices::btUSB && bus != Devices::btSCSI &&
        bus != Devices::btFireWire) {
        std::ostringstream name;
        Devices::printBusType(name, bus);
        LOG_DEBUG << id << " busType " << name.str() << " not supported";
        return tcNotSupported;
    }
    if (!device->hasDeviceStrings()) {
        LOG_DEBUG << id << " PD not supported";
        return tcNotSupported;
    }
    // A drive with identify data must report TRIM support. Without identify data the answer is
    // decided per volume below.
    if (device->hasIdentifyData() && !device->supportsTrim()) {
        LOG_DEBUG << id << " lacks DSM support";
        return tcNotSupported;
    }
    if (pd->getLogicalDeviceCount() == 0) {
        LOG_DEBUG << id << " has no logical devices";
        return tcNoFileSystem;
    }
    TrimCapability result = tcNoFileSystem;
    // The first volume that is whole on this drive and mounted once decides the answer. Each
    // volume that fails sets result to its reason, so the last reason is returned when none
    // passes. A volume the manager cannot find is skipped without changing result.
    for (u32 i = 0; i < pd->getLogicalDeviceCount(); ++i) {
        const char* volumeId = pd->getLogicalDeviceIdentifier(i);
        Devices::LogicalDevice* ld = volumeId ? findLogicalDevice(volumeId) : nullptr;
        if (!ld)
            continue;
        const std::string prefix = " LD " + std::string(volumeId);
        if (ld->getPhysicalDeviceCount() != 1) {
            LOG_DEBUG << prefix << " has more than one PD";
            result = tcNotSimpleVolume;
            continue;
        }
        const char* holder = ld->getPhysicalDeviceIdentifier(0);
        if (!holder || id != holder) {
            LOG_DEBUG << prefix << " not attached to expected PD";
            result = tcNotSimpleVolume;
            continue;
        }
        if (ld->getMountPointCount() == 0) {
            LOG_DEBUG << prefix << " not mounted";
            result = tcNoFileSystem;
            continue;
        }
        if (ld->getMountPointCount() > 1) {
            LOG_DEBUG << prefix << " mounted more than once";
            result = tcNotSimpleVolume;
            continue;
        }
        if (device->driverBlock()) {
            // When the driver blocks, a SCSI drive gives tcDriverBlocks and any other bus gives
            // tcNoSAT.
            if (bus == Devices::btSCSI) {
                LOG_DEBUG << prefix << " blocked by SCSI driver";
                return tcDriverBlocks;
            }
            LOG_DEBUG << prefix << " blocked by no SAT";
            return tcNoSAT;
        }
        if (!device->hasIdentifyData()) {
            // A USB drive without identify data gives tcNoSAT; the other buses give
            // tcNotSupported.
            if (bus == Devices::btUSB) {
                LOG_DEBUG << prefix << " lacks ID Data, blocked by no SAT";
                return tcNoSAT;
            }
            LOG_DEBUG << prefix << " lacks ID Data";
            return tcNotSupported;
        }
        if (!device->ataAccessible()) {
            LOG_DEBUG << prefix << " doesn't accept ATA commands";
            return tcDriverBlocks;
        }
        return tcOK;
    }
    return result;
}

FirmwareStatus TrovikManagerBase::firmwareStatus(TrovikDevice* device)
{
    if (!device)
        return fsNoUpdateInformation;
    const Devices::EBusType bus = device->physicalDevice()->getBusType();
    // Buses other than ATAPI and SATA move each status up by 4, so every outcome has a separate
    // value for them.
    const i32 raise = (bus != Devices::btATAPI && bus != Devices::btSATA) ? 4 : 0;
    std::vector<FirmwareSpec*> offers;
    applicableFirmwareSpecs(device, offers);
    if (offers.empty())
        return static_cast<FirmwareStatus>(fsNoUpdatesAvailable + raise);
    const std::string revision = device->physicalDevice()->getHardwareRevision();
    // The offer whose version equals the drive's revision decides the status. With no such offer,
    // or with a sequence number of −1, a newer version counts as available. For example, with the
    // match at sequence 3: offers 1, 3, 5 give newer; offers 1, 3 give up to date with an older
    // one; 3 alone gives up to date.
    for (FirmwareSpec* offer : offers) {
        if (offer->version() != revision)
            continue;
        const i32 sequence = offer->sequenceNumber();
        if (sequence == -1)
            break;
        bool newer = false;
        bool older = false;
        for (FirmwareSpec* other : offers) {
            newer = newer || other->sequenceNumber() > sequence;
            older = older || other->sequenceNumber() < sequence;
        }
        if (newer)
            return static_cast<FirmwareStatus>(fsNewerAvailable + raise);
        if (older)
            return static_cast<FirmwareStatus>(fsUpToDateOlderAvailable + raise);
        return static_cast<FirmwareStatus>(fsUpToDate + raise);
    }
    return static_cast<FirmwareStatus>(fsNewerAvailable + raise);
}

void TrovikManagerBase::applicableFirmwareSpecs(TrovikDevice* device, std::vector<FirmwareSpec*>& out)
{
    if (!device || !device->hasDeviceStrings())
        return;
    Devices::PhysicalDevice* pd = device->physicalDevice();
    // The cast comes before the multiplication, so the product is 64-bit; for example 512 × 1 953
    // 525 168 = 1 000 204 886 016 bytes.
    const u64 capacity = static_cast<u64>(pd->getBlockSize()) * pd->getBlockCount();
    const std::string configurationId = device->smartDevice()->sandForceConfigurationId();
    // The offers are tested in map key order.
    for (const auto& [sequence, offer] : m_firmwareSpecs)
        if (offer->appliesTo(device->model(), device->serial(), device->firmwareRevision(), configurationId, capacity))
            out.push_back(offer.get());
}

bool TrovikManagerBase::firmwareFileExists(const FirmwareSpec* offer)
{
    if (!offer)
        return false;
    // A slash is added only between a non-empty folder that does not end in '/' and the file name;
    // an empty folder gives the bare file name.
    const std::string path = appUserDataPath() + (appUserDataPath().empty() || appUserDataPath().back() == '/' ? "" : "/")
                             + offer->fileName();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return !S_ISDIR(st.st_mode);
    // A folder with that name does not count. If stat fails for any reason other than ENOENT or
    // ENOTDIR, the file is taken to exist.
    return errno != ENOENT && errno != ENOTDIR;
}

u64 TrovikManagerBase::overprovisionBytes(Devices::PhysicalDevice* device)
{
    if (!device)
        return 0;
    const i32 sizeGB = OverprovisionData::reportedGB(static_cast<u64>(device->getBlockSize()) * device->getBlockCount());
    // The lookup gives a count of gigabytes, which is scaled by 10^9 into bytes; for example, 28
    // becomes 28 000 000 000.
    return static_cast<u64>(m_overprovisionData.lookup(device->getHardwareModel(), sizeGB)) * 1000000000ull;
}

u64 TrovikManagerBase::overprovisionBytesForVolume(Devices::LogicalDevice* volume)
{
    // Only a volume that lies on a single drive gets a size. An unknown drive identifier makes
    // findPhysicalDevice return null, and the result is 0.
    if (!volume || volume->getPhysicalDeviceCount() != 1)
        return 0;
    const char* id = volume->getPhysicalDeviceIdentifier(0);
    return id ? overprovisionBytes(findPhysicalDevice(id)) : 0;
}

}  // namespace TrovikApp
