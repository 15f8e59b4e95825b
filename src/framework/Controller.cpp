/*
 * Runs the application's start-up and holds what it finds: the constructor sends logging into a
 * queue, reads the module paths, loads the OEM data, the user settings from a registry store and
 * the translations, then the home and app-data folders, and opens the debug log. Each failure that
 * start-up cannot survive goes through fatalError, which ends the process. The settings getters
 * look first at the user's settings, then at the OEM's DefaultConfig entries, then at the caller's
 * default. Handlers register for broadcasts. While m_depth is nonzero, adding and removing them is
 * held in pending sets, which endDispatch applies once the outermost broadcast ends.
 */
#include "framework/Controller.h"

#include "framework/LinkedOEMBlock.h"
#include "framework/StoreWindowsRegistry.h"
#include "framework/Version.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/SystemInfo.h"
#include "runtime/File.h"
#include "runtime/FileSystem.h"
#include "runtime/PointerRandomAccessStream.h"
#include "runtime/Result.h"
#include "runtime/UTF.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace Application {

namespace {

// Ends the process at once, as the system's process exit does: no destructors run, so nothing
// that still refers to the controller is torn down under it. Output is flushed first.
[[noreturn]] void endProcess(int code)
{
    // std::_Exit skips stdio cleanup, so buffered output such as log lines would otherwise be
    // lost.
    std::fflush(nullptr);
    std::_Exit(code);
}

void writeDebuggerOutput(const std::string& text)
{
    // Flushed at once because fatalError ends the process right after this call.
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    // The folders stored here already end in a separator, so the joined path can hold a doubled
    // one; normalizeSeparators is left to settle the form.
    std::string path = folder + "/" + name;
    Files::normalizeSeparators(path);
    return path;
}

}  // namespace

void ControllerSingleInstance::otherInstanceSignalled()
{
    // A signal may arrive before a controller exists or after the destructor has cleared instance;
    // it is then ignored.
    if (Controller::instance)
        Controller::instance->onSecondaryInstance();
}

Controller* Controller::instance = nullptr;

Controller::Controller(const std::string& oemFileName, StartWaits startWaits)
{
    // Set first, so code that reaches Controller::instance during the remaining start-up finds
    // this object.
    instance = this;

    // From here on every record of the run is kept; the sink set before (a start-up log of the
    // program) receives nothing more.
    auto queue = std::make_unique<Log::LogDispatcherQueue>();
    // Only a raw pointer is kept: the global dispatcher owns the queue from here, and the
    // destructor takes it back.
    m_logQueue = queue.get();
    Log::LogDispatcher* previous = Log::dispatcher();
    Log::setDispatcher(queue.release());
    // The old sink is deleted only after the queue has replaced it, so no record is sent to a
    // deleted dispatcher.
    std::unique_ptr<Log::LogDispatcher> discarded(previous);
    discarded.reset();

    m_oemFileName = oemFileName;

    // Comes first because readOEM searches the resource and executable folders that this sets.
    if (!determineModulePaths()) {
        // fatalError logs, writes to stderr and ends the process with code 1.
        fatalError(std::string("Could not read system information"), std::string(), Utils::noTextVariables);
        return;
    }
    loadOEM();
    // loadOEM has already raised the fatal error when no OEM data could be read.
    if (!m_oem)
        return;
    // Points at the constructor's parameter only while loadSettings runs, and is cleared right
    // after, so it never outlives the call.
    m_startWaits = &startWaits;
    // May be null (no registry path, store failure, stop during the lock wait); the controller
    // then runs without user settings, and the getters fall back to OEM defaults.
    m_settings = loadSettings();
    m_startWaits = nullptr;
    notifySettingsChanged();
    // loadTranslations raises the fatal error itself when no manager can be created.
    if (!loadTranslations(true))
        return;
    if (!determineUserHomePath()) {
        fatalError(std::string("Could not determine user home path"), std::string(), Utils::noTextVariables);
        return;
    }
    if (!determineAppDataPath()) {
        fatalError(std::string("Could not determine local app data path"), std::string(), Utils::noTextVariables);
        return;
    }
    // Last, because getDebugLogFile places the default log under m_userHomePath, which is set just
    // above.
    applyDebugLogSettings();
}

Controller::~Controller()
{
    // Cleared only while it still names this object.
    if (instance == this)
        instance = nullptr;
    // First: the translation manager was given a pointer to the OEM data, so it must be gone
    // before m_oem is reset.
    unloadTranslations();
    if (m_settings) {
        // Saved before m_oem is reset, because saveSettings reads the registry path from the OEM
        // and does nothing without it.
        saveSettings();
        m_settings.reset();
    }
    m_oem.reset();
    if (m_debugLog) {
        // Detached from the queue before the unique_ptr deletes it at the end of the block.
        m_logQueue->removeDispatcher(m_debugLog);
        std::unique_ptr<Log::LogDispatcherFILE> file(m_debugLog);
        m_debugLog = nullptr;
    }
    // Cleared only when the global dispatcher is still this queue; the queue is then deleted as
    // the function returns.
    if (Log::dispatcher() == m_logQueue)
        Log::setDispatcher(nullptr);
    std::unique_ptr<Log::LogDispatcherQueue> queue(m_logQueue);
    m_logQueue = nullptr;
}

void Controller::onTranslationsLoaded() { notifyTranslationChanged(); }

void Controller::onLanguageChanged() { notifyTranslationChanged(); }

void Controller::start()
{
    // Ends the process with code 0 when another instance already runs, so m_started is set only in
    // the first instance.
    checkSingleInstance();
    m_started = true;
    logSystemInformation();
}

void Controller::fatalError(const std::u16string& text, const std::string& id, const Utils::TextVariables& variables)
{
    fatalError(Utils::toUTF8(text), id, variables);
}

void Controller::fatalError(const std::string& text, const std::string&, const Utils::TextVariables&)
{
    // The id and variables are unused here; the text goes to the log and to stderr before exit
    // code 1.
    LOG_ERROR << text;
    writeDebuggerOutput(text);
    endProcess(1);
}

// ---------------------------------------------------------------------------------------------
// Start-up pieces

bool Controller::determineModulePaths()
{
    const std::string module = Platform::modulePath();
    if (module.empty()) {
        LOG_ERROR << "GetModuleFileName failed: " << Platform::lastError();
        return false;
    }
    // The last separator splits folder from file, e.g. with a backslash "C:\Prog\app.exe" gives
    // "C:\Prog\" and "app.exe".
    const std::size_t slash = module.rfind(Platform::kPathSeparator);
    if (slash == std::string::npos) {
        LOG_ERROR << "GetModuleFileName returned a string without " << Platform::kPathSeparator;
        return false;
    }
    m_applicationExecutablePath = module.substr(0, slash) + Platform::kPathSeparator;
    m_executableName = module.substr(slash + 1);
    // Root and resource paths are both the executable's folder.
    m_applicationRootPath = m_applicationExecutablePath;
    m_applicationResourcePath = m_applicationExecutablePath;

    const std::string current = Platform::currentDirectory();
    if (current.empty()) {
        LOG_ERROR << "GetCurrentDirectory failed: " << Platform::lastError();
        return false;
    }
    // A trailing separator is added so that names can be appended directly.
    m_startupPath = current + Platform::kPathSeparator;

    // The program's version is the build's project version.
    m_shortVersion = std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor);
    m_longVersion = m_shortVersion + "." + std::to_string(kVersionPatch) + "." + std::to_string(kVersionTweak);
    return true;
}

std::unique_ptr<OEM::OEMData> Controller::readOEM()
{
    // Only the program's own folders: a program with administrator rights must not take its
    // registry paths and download addresses from wherever it was started.
    std::vector<std::string> candidates = {
        joinPath(m_applicationResourcePath, m_oemFileName),
        joinPath(m_applicationExecutablePath, m_oemFileName),
    };
    // Appended without joinPath, so this path works as a folder only if it ends in a separator.
    if (!m_debugBasePath.empty())
        candidates.push_back(m_debugBasePath + m_oemFileName);

    const u8* block = nullptr;
    u32 blockSize = 0;
    // A block linked into the program takes precedence over any file; if it fails to parse, the
    // files are tried.
    if (OEM::linkedBlock(block, blockSize)) {
        Utils::PointerRandomAccessStream stream(block, blockSize);
        auto data = std::make_unique<OEM::OEMData>();
        if (data->read(stream)) {
            LOG_DEBUG << "Using resource OEM";
            return data;
        }
    }

    // The first candidate that exists, opens and parses wins, in the order resource folder,
    // executable folder, debug base path; files that fail are closed and skipped.
    for (const std::string& candidate : candidates) {
        if (!Files::fileExists(candidate))
            continue;
        Files::File file(candidate);
        if (!file.open(false))
            continue;
        auto data = std::make_unique<OEM::OEMData>();
        if (data->read(file)) {
            LOG_DEBUG << "Using OEM " << candidate;
            file.close();
            return data;
        }
        file.close();
    }
    // Every candidate is logged, but only when none of them gave data.
    for (const std::string& candidate : candidates)
        LOG_DEBUG << "OEM not found as " << candidate;
    return nullptr;
}

void Controller::loadOEM()
{
    std::unique_ptr<OEM::OEMData> data = readOEM();
    if (!data) {
        fatalError(std::string("Could not load OEM"), std::string(), Utils::noTextVariables);
        return;
    }
    m_oem = std::move(data);
    // Handlers are told only after m_oem is set, so they can read it.
    notifyOEMChanged();
}

std::unique_ptr<Configuration::Group> Controller::loadSettings()
{
    // Without a registry path the program runs without user settings; this is not fatal.
    if (!oem().hasValue("Settings/RegistryPath")) {
        LOG_WARNING << "OEM doesn't contain Settings/RegistryPath";
        return nullptr;
    }
    const std::string path = oem().value("Settings/RegistryPath").variant().getString();
    std::unique_ptr<Configuration::Store> store = Configuration::createRegistryStore(path);
    if (!store) {
        LOG_ERROR << "Could not create Windows Registry store for " << path;
        return nullptr;
    }
    std::unique_ptr<Configuration::Group> tree = store->load();
    // An existing tree is returned as is; only a missing one leads to creating the store.
    if (tree)
        return tree;
    // Creating the settings takes their store's lock, which another process may hold (or be
    // halted while it does). While the program starts, no stop of its own reaches this thread
    // yet: the start's stop ends the wait, and a wait of a second is told, naming the lock.
    std::optional<Platform::ThreadStopScope> startStop;
    const StartWaits* waits = m_startWaits;
    const auto began = std::chrono::steady_clock::now();
    bool told = false;
    std::string lockFile;
    // The lock file is known only for a registry store with a root; without it no warning is
    // given, though stopping still works.
    if (auto* registryStore = dynamic_cast<Configuration::StoreWindowsRegistry*>(store.get()))
        if (registryStore->root())
            lockFile = Platform::registryLockFilePath(registryStore->root());
    // A stop scope is installed only when the start supplied a stop or a waiting callback.
    if (waits && (waits->stop || waits->waiting))
        // Asked only between tries of a lock that another process holds.
        startStop.emplace([this, waits, began, &told, &lockFile] {
            // told latches, so the warning and the waiting callback happen at most once, and only
            // from a poll at least a second after began: a poll at 0.3 s does nothing, one at 1.2
            // s tells, and later polls only ask stop.
            if (!told && waits->waiting && !lockFile.empty() &&
                std::chrono::steady_clock::now() - began >= std::chrono::seconds(1)) {
                told = true;
                LOG_WARNING << "The start waits for the lock " << lockFile
                            << ", which another process holds, to create the settings";
                waits->waiting(oem(), lockFile);
            }
            return waits->stop && waits->stop();
        });
    if (!store->create()) {
        // Only with a stop scope can a failure be a requested stop; both cases give no settings.
        if (startStop && Platform::threadStopRequested()) {
            LOG_INFO << "Asked to stop while waiting for the lock " << lockFile << ": the settings " << path
                     << " are not created";
            return nullptr;
        }
        LOG_ERROR << "Could not open or create config storage" << path;
        return nullptr;
    }
    // Loaded again after creation, so the caller receives the new tree.
    return store->load();
}

std::unique_ptr<Translation::TranslationManager> Controller::createTranslationManager(bool force)
{
    Translation::TranslationStartup startup;
    startup.applicationResourcePath = m_applicationResourcePath;
    startup.applicationExecutablePath = m_applicationExecutablePath;
    startup.debugBasePath = m_debugBasePath;
    startup.shortVersion = m_shortVersion;
    startup.longVersion = m_longVersion;
    startup.oem = &oem();
    startup.handler = this;
    // force is passed through unchanged.
    return Translation::createTranslationManager(startup, force);
}

Translation::TranslationManager* Controller::loadTranslations(bool force)
{
    std::unique_ptr<Translation::TranslationManager> manager = createTranslationManager(force);
    if (!manager) {
        fatalError(std::string("Could not load translations"), std::string(), Utils::noTextVariables);
        return nullptr;
    }
    // The old manager is unloaded, with its records written, only once the new one exists.
    if (m_translationManager)
        unloadTranslations();
    m_translationManager = std::move(manager);
    // Set before notifying, so handlers that translate in response already see these variables.
    m_translationManager->globalVariables()["ComputerName"] = Platform::computerName();
    m_translationManager->globalVariables()["ApplicationBuildMode"] = "Release";
    notifyTranslationChanged();
    return m_translationManager.get();
}

void Controller::unloadTranslations()
{
    if (!m_translationManager)
        return;
    // Records are written before the manager is destroyed.
    m_translationManager->writeRecords();
    m_translationManager.reset();
}

bool Controller::determineUserHomePath()
{
    const std::string home = Platform::homeFolder();
    if (home.empty())
        return false;
    // The home folder must exist or be creatable; otherwise start-up fails.
    if (!Files::createDirectories(home))
        return false;
    m_userHomePath = home;
    return true;
}

bool Controller::determineAppDataPath()
{
    // The edition must name its folder; without it start-up ends with its fatal error rather
    // than with the lookup's exception.
    if (!oem().hasValue("Settings/AppDataPath")) {
        LOG_ERROR << "OEM doesn't contain Settings/AppDataPath";
        return false;
    }
    const std::string relative = oem().value("Settings/AppDataPath").variant().getString();
    const std::string folder = Platform::localAppDataFolder();
    if (folder.empty())
        return false;
    m_userDataPath = folder;
    // E.g. a relative value "Suite\App" gives the local app-data folder plus a separator plus
    // "Suite\App"; the result is whether that folder could be created.
    m_appUserDataPath = m_userDataPath + Platform::kPathSeparator + relative;
    return Files::createDirectories(m_appUserDataPath);
}

// ---------------------------------------------------------------------------------------------
// Settings

void Controller::saveSettings()
{
    // Does nothing without settings, OEM data or a registry path; a new store object is made for
    // each save.
    if (!m_settings || !m_oem || !oem().hasValue("Settings/RegistryPath"))
        return;
    std::unique_ptr<Configuration::Store> store =
        Configuration::createRegistryStore(oem().value("Settings/RegistryPath").variant().getString());
    if (store)
        store->save(*m_settings);
}

void Controller::reloadSettings()
{
    // Saves the current settings before reloading; handlers are told even when the reload gives
    // null.
    closeSettings();
    m_settings = loadSettings();
    notifySettingsChanged();
}

void Controller::closeSettings()
{
    if (!m_settings)
        return;
    saveSettings();
    m_settings.reset();
}

namespace {

// A value present with another type counts as absent, so the lookup falls through to the OEM
// default.
const Configuration::Value* userValue(Configuration::Group* settings, const std::string& key, Configuration::ValueType type)
{
    if (!settings || !settings->hasValue(key))
        return nullptr;
    const Configuration::Value* value = settings->findValue(key);
    return value && value->type() == type ? value : nullptr;
}

// OEM defaults live under "DefaultConfig/", e.g. key "Volume" is read from "DefaultConfig/Volume",
// and only when its type matches.
const OEM::Variant* oemDefault(const OEM::Group& oem, const std::string& key, OEM::VariantType type)
{
    const std::string path = "DefaultConfig/" + key;
    if (!oem.hasValue(path))
        return nullptr;
    const OEM::Variant& variant = oem.value(path).variant();
    return variant.type() == type ? &variant : nullptr;
}

}  // namespace

bool Controller::hasIntegerSetting(const std::string& key) const
{
    if (!m_settings)
        return false;
    return userValue(m_settings.get(), key, Configuration::vtInteger) || oemDefault(oem(), key, OEM::vtInt32);
}

// The order is the user's integer value, then the OEM Int32 default, then defaultValue; userValue
// accepts null settings.
i32 Controller::getIntegerSetting(const std::string& key, i32 defaultValue) const
{
    if (const Configuration::Value* value = userValue(m_settings.get(), key, Configuration::vtInteger))
        return value->asInteger();
    if (const OEM::Variant* variant = oemDefault(oem(), key, OEM::vtInt32))
        return variant->getInt32();
    return defaultValue;
}

bool Controller::hasStringSetting(const std::string& key) const
{
    return userValue(m_settings.get(), key, Configuration::vtString) || oemDefault(oem(), key, OEM::vtString);
}

std::string Controller::getStringSetting(const std::string& key, const std::string& defaultValue) const
{
    if (const Configuration::Value* value = userValue(m_settings.get(), key, Configuration::vtString))
        return value->asString();
    if (const OEM::Variant* variant = oemDefault(oem(), key, OEM::vtString))
        return variant->getString();
    return defaultValue;
}

bool Controller::hasFloatSetting(const std::string& key) const
{
    return userValue(m_settings.get(), key, Configuration::vtFloat) || oemDefault(oem(), key, OEM::vtFloat);
}

float Controller::getFloatSetting(const std::string& key, float defaultValue) const
{
    if (const Configuration::Value* value = userValue(m_settings.get(), key, Configuration::vtFloat))
        return value->asFloat();
    if (const OEM::Variant* variant = oemDefault(oem(), key, OEM::vtFloat))
        return variant->getFloat();
    return defaultValue;
}

// ---------------------------------------------------------------------------------------------
// Debug log

bool Controller::isDebugLogEnabled() const
{
    // The user's DebugLog integer decides when present (nonzero means on); otherwise the OEM bool
    // decides; otherwise the log is off.
    if (m_settings && m_settings->hasValue("DebugLog"))
        return m_settings->findValue("DebugLog")->asInteger() != 0;
    if (oem().hasValue("Settings/DebugLogDefault"))
        return oem().value("Settings/DebugLogDefault").variant().getBool();
    return false;
}

std::string Controller::getDebugLogFile() const
{
    // A user path is taken as is; otherwise the OEM's file name or "debug.log" is placed under the
    // home folder.
    if (m_settings && m_settings->hasValue("DebugLogFile"))
        return m_settings->findValue("DebugLogFile")->asString();
    std::string name = "debug.log";
    if (oem().hasValue("Settings/DefaultDebugLogFileName"))
        name = oem().value("Settings/DefaultDebugLogFileName").variant().getString();
    return joinPath(m_userHomePath, name);
}

void Controller::setDebugLogEnabled(bool enabled)
{
    // Stored as 1 or 0; without settings the log is only re-applied.
    if (m_settings)
        m_settings->getValue("DebugLog")->setInteger(enabled ? 1 : 0);
    applyDebugLogSettings();
}

void Controller::setDebugLogFile(const std::string& path)
{
    if (m_settings)
        m_settings->getValue("DebugLogFile")->setString(path);
    applyDebugLogSettings();
}

void Controller::applyDebugLogSettings()
{
    // Nothing happens without settings, so the debug log stays closed when they could not be
    // loaded.
    if (!m_settings)
        return;
    if (!isDebugLogEnabled()) {
        if (m_debugLog) {
            m_logQueue->removeDispatcher(m_debugLog);
            std::unique_ptr<Log::LogDispatcherFILE> file(m_debugLog);
            m_debugLog = nullptr;
        }
        return;
    }
    const std::string path = getDebugLogFile();
    // A changed path closes the old file so that a new one opens below.
    if (m_debugLog && m_debugLog->path() != path) {
        m_logQueue->removeDispatcher(m_debugLog);
        std::unique_ptr<Log::LogDispatcherFILE> file(m_debugLog);
        m_debugLog = nullptr;
    }
    // An empty path opens no file; a file already open at the same path is kept.
    if (path.empty() || m_debugLog)
        return;
    auto file = std::make_unique<Log::LogDispatcherFILE>(path.c_str());
    // The new file first gets the records the queue has kept since the constructor installed it,
    // then is added for new ones.
    m_logQueue->replay(file.get());
    m_debugLog = file.release();
    m_logQueue->addDispatcher(m_debugLog);
}

// ---------------------------------------------------------------------------------------------
// Files and folders

void Controller::addResourceDirectory(const std::string& directory)
{
    // Empty folders are ignored; lookups search in the order of adding, and the first match wins.
    if (!directory.empty())
        m_resourceDirectories.push_back(Utils::fromUTF8(directory));
}

std::u16string Controller::findResourceFile(const std::u16string& name) const
{
    for (const std::u16string& directory : m_resourceDirectories) {
        const std::string candidate = joinPath(Utils::toUTF8(directory), Utils::toUTF8(name));
        if (Files::fileExists(candidate))
            return Utils::fromUTF8(candidate);
    }
    // An empty string means not found.
    return std::u16string();
}

std::u16string Controller::findResourceDirectory(const std::u16string& name) const
{
    for (const std::u16string& directory : m_resourceDirectories) {
        const std::string candidate = joinPath(Utils::toUTF8(directory), Utils::toUTF8(name));
        if (Files::isDirectory(candidate))
            return Utils::fromUTF8(candidate);
    }
    return std::u16string();
}

std::string Controller::getExecutableFilePath() const { return joinPath(m_applicationExecutablePath, m_executableName); }

std::string Controller::expandPathVariables(const std::string& text) const
{
    auto valueOf = [this](const std::string& name) -> std::string {
        if (name == "APPROOTPATH")
            return m_applicationRootPath;
        if (name == "APPRESOURCEPATH")
            return m_applicationResourcePath;
        if (name == "APPEXEPATH")
            return m_applicationExecutablePath;
        if (name == "USERDATAPATH")
            return m_userDataPath;
        if (name == "APPUSERDATAPATH")
            return m_appUserDataPath;
        if (name == "USERHOMEPATH")
            return m_userHomePath;
        if (name == "EXENAME")
            return m_executableName;
        if (name == "EXENAMEPATH")
            return getExecutableFilePath();
        if (name == "STARTUPPATH")
            return m_startupPath;
        return std::string();
    };
    std::string result = text;
    std::size_t p = result.find('%');
    while (p != std::string::npos) {
        const std::size_t q = result.find('%', p + 1);
        if (q == std::string::npos)
            break;
        // An unknown name or an empty value leaves the text untouched: in "50%%APPROOTPATH%" the
        // empty name between the first two marks is skipped, and the second mark then opens
        // APPROOTPATH, giving "50%" followed by the root path.
        const std::string value = valueOf(result.substr(p + 1, q - p - 1));
        if (value.empty()) {
            // The closing mark may open the next name.
            p = q;
            continue;
        }
        result.replace(p, q - p + 1, value);
        // The search resumes after the inserted value, so a '%' inside a path is never expanded.
        p = result.find('%', p + value.size());
    }
    return result;
}

std::u16string Controller::translate(const std::string& id, const Utils::TextVariables& variables)
{
    // An empty text is returned when no translations are loaded.
    if (!m_translationManager)
        return std::u16string();
    return m_translationManager->translateWide(id, variables);
}

// ---------------------------------------------------------------------------------------------
// Single instance, system information

void Controller::checkSingleInstance()
{
    // Applies only when the OEM names an ID and singleInstanceWanted agrees.
    if (!oem().hasValue("Settings/SingleInstanceID") || !singleInstanceWanted())
        return;
    m_singleInstance =
        std::make_unique<ControllerSingleInstance>(oem().value("Settings/SingleInstanceID").variant().getString());
    // The first instance keeps the object so that pollSingleInstance can receive signals.
    if (m_singleInstance->isFirst())
        return;
    LOG_NOTICE << "Another instance found.";
    m_singleInstance->signalFirst();
    // Reset explicitly, because endProcess runs no destructors.
    m_singleInstance.reset();
    endProcess(0);
}

void Controller::pollSingleInstance()
{
    if (m_singleInstance && m_singleInstance->isFirst())
        m_singleInstance->poll();
}

void Controller::preloadResultCodeTexts()
{
    if (!m_translationManager)
        return;
    // Translates the texts for result values 0 through 37 once each and discards them.
    for (i32 r = 0; r <= 37; ++r)
        m_translationManager->translate(std::string(Utils::kResultCodeKeyPrefix) + Utils::resultName(static_cast<Result>(r)),
                                        Utils::noTextVariables);
}

void Controller::logSystemInformation()
{
    LOG_DEBUG << "AVF " << m_longVersion << " AVS " << m_shortVersion;
    Platform::OSVersionInfo os;
    if (Platform::osVersion(os)) {
        LOG_DEBUG << "OS: MajorVersion " << os.majorVersion << " MinorVersion " << os.minorVersion << " Build "
                  << os.buildNumber;
        LOG_DEBUG << "OS: CSDVersion " << os.csdVersion;
        LOG_DEBUG << "OS: SPMajor " << os.servicePackMajor << " SPMinor " << os.servicePackMinor;
        // Values other than 1 to 3 are logged with an empty name.
        const char* productName = os.productType == 1   ? "NT_WORKSTATION"
                                  : os.productType == 2 ? "DOMAIN_CONTROLLER"
                                  : os.productType == 3 ? "NT_SERVER"
                                                        : "";
        LOG_DEBUG << "OS: ProductType " << static_cast<u32>(os.productType) << " " << productName;
        static const struct {
            const char* name;
            u32 bit;
        } kSuites[] = {{"BACKOFFICE", 0x0004},     {"BLADE", 0x0400},
                       {"COMPUTE_SERVER", 0x4000}, {"DATACENTER", 0x0080},
                       {"ENTERPRISE", 0x0002},     {"EMBEDDEDNT", 0x0040},
                       {"PERSONAL", 0x0200},       {"SINGLEUSERTS", 0x0100},
                       {"SMALLBUSINESS", 0x0001},  {"SMALLBUSINESS_RESTRICTED", 0x0020},
                       {"STORAGE_SERVER", 0x2000}, {"TERMINAL", 0x0010},
                       {"WH_SERVER", 0x8000}};
        // Each known bit is named in table order and cleared; bits left over are printed in hex,
        // e.g. 0x10110 gives "SINGLEUSERTS TERMINAL 0x10000".
        u32 mask = os.suiteMask;
        std::string names;
        for (const auto& suite : kSuites) {
            if (!(mask & suite.bit))
                continue;
            if (!names.empty())
                names += " ";
            names += suite.name;
            mask &= ~suite.bit;
        }
        if (mask) {
            char rest[16];
            std::snprintf(rest, sizeof(rest), "0x%04x", mask);
            if (!names.empty())
                names += " ";
            names += rest;
        }
        LOG_DEBUG << "OS: SuiteMask " << os.suiteMask << " - " << names;
    }
    LOG_DEBUG << "DebugBasePath '" << m_debugBasePath << "'";
    LOG_DEBUG << "ApplicationRootPath '" << m_applicationRootPath << "'";
    LOG_DEBUG << "ApplicationResourcePath '" << m_applicationResourcePath << "'";
    LOG_DEBUG << "ApplicationExecutablePath '" << m_applicationExecutablePath << "'";
    LOG_DEBUG << "UserDataPath '" << m_userDataPath << "'";
    LOG_DEBUG << "AppUserDataPath '" << m_appUserDataPath << "'";
    LOG_DEBUG << "UserHomePath '" << m_userHomePath << "'";
    LOG_DEBUG << "ExecutableName '" << m_executableName << "' - '" << getExecutableFilePath() << "'";
    LOG_DEBUG << "StartupPath '" << m_startupPath << "'";
    if (oem().hasValue("Settings/SingleInstanceID"))
        LOG_DEBUG << "SingleInstanceID '" << oem().value("Settings/SingleInstanceID").variant().getString() << "'";
    if (oem().hasValue("Settings/RegistryPath"))
        LOG_DEBUG << "RegistryPath " << oem().value("Settings/RegistryPath").variant().getString();
}

// ---------------------------------------------------------------------------------------------
// Handler registry and broadcasts

void Controller::addEventHandler(ControllerEventHandler* handler)
{
    // Outside a broadcast the set changes at once; during one the change is held as pending.
    if (m_depth == 0) {
        m_handlers.insert(handler);
        return;
    }
    // Adding a handler cancels a pending removal, and it is queued only if not already registered;
    // a remove followed by an add in one broadcast leaves it registered with nothing pending.
    m_pendingRemovals.erase(handler);
    if (!m_handlers.count(handler))
        m_pendingAdditions.insert(handler);
}

void Controller::removeEventHandler(ControllerEventHandler* handler)
{
    if (m_depth == 0) {
        m_handlers.erase(handler);
        return;
    }
    m_pendingAdditions.erase(handler);
    // Only a registered handler gets a pending removal; add and remove keep the two pending sets
    // disjoint.
    if (m_handlers.count(handler))
        m_pendingRemovals.insert(handler);
}

bool Controller::isRegistered(const ControllerEventHandler* handler) const
{
    // The cast only serves the lookup in a set of non-const pointers.
    return m_handlers.count(const_cast<ControllerEventHandler*>(handler)) > 0;
}

void Controller::dispatch(void (ControllerEventHandler::*operation)())
{
    dispatchTo<ControllerEventHandler>([operation](ControllerEventHandler* h) { (h->*operation)(); });
}

void Controller::dispatch(void (ControllerEventHandler::*operation)(const std::string&), const std::string& text)
{
    // Copied so that every handler sees the same text even if the caller's string changes during
    // the broadcast.
    const std::string copy = text;
    dispatchTo<ControllerEventHandler>([operation, &copy](ControllerEventHandler* h) { (h->*operation)(copy); });
}

void Controller::endDispatch()
{
    --m_depth;
    // Only the end of the outermost broadcast applies pending changes; nested ends just lower the
    // depth.
    if (m_depth > 0)
        return;
    m_handlers.insert(m_pendingAdditions.begin(), m_pendingAdditions.end());
    m_pendingAdditions.clear();
    for (ControllerEventHandler* handler : m_pendingRemovals)
        m_handlers.erase(handler);
    m_pendingRemovals.clear();
}

void Controller::notifyOEMChanged() { dispatch(&ControllerEventHandler::onOEMChanged); }
void Controller::notifyTranslationChanged() { dispatch(&ControllerEventHandler::onTranslationChanged); }
void Controller::notifySettingsChanged() { dispatch(&ControllerEventHandler::onSettingsChanged); }
void Controller::broadcastNotification(const std::string& text) { dispatch(&ControllerEventHandler::onNotification, text); }
void Controller::broadcastCommand(const std::string& command) { dispatch(&ControllerEventHandler::onCommand, command); }

// Reached from otherInstanceSignalled when a later instance signals this one.
void Controller::onSecondaryInstance()
{
    LOG_DEBUG << "Signal from secondary instance";
    dispatch(&ControllerEventHandler::onSecondaryInstance);
}

}  // namespace Application
