// The one application object of a program. Its constructor starts the framework in a fixed
// order: the log queue becomes the process-wide log sink, the program's folders and version are
// worked out, the OEM configuration, the user's settings and the translations are loaded, the
// home and application-data folders are found and the debug log is opened. Afterwards it answers
// typed settings queries with OEM defaults, finds resource files, keeps the single-instance
// guard, ends the process on fatal errors and delivers events to the registered handlers.
//
// Handlers are created and destroyed while events are delivered (a page that closes on a
// command, a dialog opened from a timer tick), so registrations and removals made during a
// broadcast are held back and applied when the outermost broadcast ends; the set being walked
// never changes under the walk. The controller belongs to the main thread and takes no lock.
#pragma once

#include "framework/ControllerEventHandler.h"
#include "framework/Group.h"
#include "framework/OEMData.h"
#include "framework/TranslationManager.h"
#include "runtime/Log.h"
#include "runtime/SingleInstance.h"
#include "runtime/TextVariables.h"
#include "runtime/Types.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Application {

// The single-instance guard of the program; a signal from a later start reaches the
// process-wide controller's onSecondaryInstance.
class ControllerSingleInstance : public Utils::SingleInstance {
public:
    explicit ControllerSingleInstance(const std::string& identifier) : Utils::SingleInstance(identifier) {}

protected:
    void otherInstanceSignalled() override;
};

class Controller : public Translation::TranslationEventHandler {
public:
    // The process-wide controller: set when construction starts, cleared when destruction starts.
    static Controller* instance;
    static bool exists() { return instance != nullptr; }

    // What the start hears and tells while it waits for a lock that another process holds (the
    // settings' store's, when a first start creates the settings): a stop that answers true ends
    // the wait (the settings are then not loaded), and a wait of a second is told once, with the
    // OEM already loaded and the lock file's path. Either may be left empty.
    struct StartWaits {
        using Notice = std::function<void(const OEM::Group& oem, const std::string& lockFile)>;
        std::function<bool()> stop;
        Notice waiting;
    };

    // Runs the whole start-up; a failure ends the process with exit code 1.
    explicit Controller(const std::string& oemFileName, StartWaits startWaits = {});
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    ~Controller() override;

    void onTranslationsLoaded() override;
    void onLanguageChanged() override;

    // Single-instance check (a later start ends here with exit code 0), then the system
    // information goes to the log.
    virtual void start();
    // Logs the text at level 5, writes it to the debugger output and ends the process with exit
    // code 1. The text ID and variables serve the user interface's message box.
    virtual void fatalError(const std::u16string& text, const std::string& id, const Utils::TextVariables& variables);
    virtual void fatalError(const std::string& text, const std::string& id, const Utils::TextVariables& variables);

    virtual void notifyOEMChanged();
    virtual void notifyTranslationChanged();
    virtual void notifySettingsChanged();
    virtual void broadcastNotification(const std::string& text);
    virtual void broadcastCommand(const std::string& command);
    virtual void onSecondaryInstance();
    virtual void logSystemInformation();
    // Whether the program keeps a single instance; the service answers false.
    virtual bool singleInstanceWanted() { return true; }

    // Handler registry.
    void addEventHandler(ControllerEventHandler* handler);
    void removeEventHandler(ControllerEventHandler* handler);

    // One broadcast: calls the operation on every registered handler not removed meanwhile.
    void dispatch(void (ControllerEventHandler::*operation)());
    // The text is copied once; every handler gets the same copy.
    void dispatch(void (ControllerEventHandler::*operation)(const std::string&), const std::string& text);

    // A broadcast of a derived controller to handlers of a derived kind (the timer of the user
    // interface); handlers of another kind do not hear it.
    template <typename Handler, typename Call>
    void dispatchTo(Call call)
    {
        ++m_depth;
        for (ControllerEventHandler* handler : m_handlers)
            if (!m_pendingRemovals.count(handler))
                if (Handler* h = dynamic_cast<Handler*>(handler))
                    call(h);
        endDispatch();
    }

    // Closing step of every broadcast: at the outermost one, applies the held-back changes.
    void endDispatch();

    i32 dispatchDepth() const { return m_depth; }
    bool isRegistered(const ControllerEventHandler* handler) const;

    // Paths. Folders end in the separator.
    const std::string& debugBasePath() const { return m_debugBasePath; }
    const std::string& applicationExecutablePath() const { return m_applicationExecutablePath; }
    const std::string& applicationRootPath() const { return m_applicationRootPath; }
    const std::string& applicationResourcePath() const { return m_applicationResourcePath; }
    const std::string& executableName() const { return m_executableName; }
    const std::string& startupPath() const { return m_startupPath; }
    const std::string& appUserDataPath() const { return m_appUserDataPath; }
    const std::string& userDataPath() const { return m_userDataPath; }
    const std::string& userHomePath() const { return m_userHomePath; }
    const std::string& oemFileName() const { return m_oemFileName; }
    const std::string& shortVersion() const { return m_shortVersion; }
    const std::string& longVersion() const { return m_longVersion; }

    OEM::OEMData& oemData() { return *m_oem; }
    OEM::Group& oem() { return m_oem->root(); }
    const OEM::Group& oem() const { return m_oem->root(); }
    // Null when there is no settings store.
    Configuration::Group* settings() { return m_settings.get(); }
    Translation::TranslationManager& translationManager() { return *m_translationManager; }
    bool hasTranslationManager() const { return m_translationManager != nullptr; }
    std::u16string translate(const std::string& id, const Utils::TextVariables& variables = Utils::noTextVariables);

    // Reloading later replaces the loaded object and tells the handlers.
    void loadOEM();
    Translation::TranslationManager* loadTranslations(bool force);
    void unloadTranslations();

    // Settings.
    void saveSettings();
    void reloadSettings();
    void closeSettings();
    bool hasIntegerSetting(const std::string& key) const;
    i32 getIntegerSetting(const std::string& key, i32 defaultValue) const;
    bool hasStringSetting(const std::string& key) const;
    std::string getStringSetting(const std::string& key, const std::string& defaultValue) const;
    bool hasFloatSetting(const std::string& key) const;
    float getFloatSetting(const std::string& key, float defaultValue) const;

    // Debug log.
    bool isDebugLogEnabled() const;
    std::string getDebugLogFile() const;
    void setDebugLogEnabled(bool enabled);
    void setDebugLogFile(const std::string& path);
    void applyDebugLogSettings();
    Log::LogDispatcherQueue& logQueue() { return *m_logQueue; }

    // Files and folders.
    void addResourceDirectory(const std::string& directory);
    std::u16string findResourceFile(const std::u16string& name) const;
    std::u16string findResourceDirectory(const std::u16string& name) const;
    std::string getExecutableFilePath() const;
    std::string expandPathVariables(const std::string& text) const;

    void checkSingleInstance();
    void pollSingleInstance();
    void preloadResultCodeTexts();

protected:
    bool determineModulePaths();
    std::unique_ptr<OEM::OEMData> readOEM();
    std::unique_ptr<Configuration::Group> loadSettings();
    std::unique_ptr<Translation::TranslationManager> createTranslationManager(bool force);
    bool determineUserHomePath();
    bool determineAppDataPath();

    bool m_started = false;

private:
    std::string m_debugBasePath;
    std::string m_applicationExecutablePath;
    std::string m_applicationRootPath;
    std::string m_applicationResourcePath;
    std::string m_executableName;
    std::string m_startupPath;
    std::string m_appUserDataPath;
    std::string m_userDataPath;
    std::string m_userHomePath;
    std::string m_oemFileName;
    std::unique_ptr<ControllerSingleInstance> m_singleInstance;
    std::unique_ptr<OEM::OEMData> m_oem;
    std::unique_ptr<Configuration::Group> m_settings;
    std::unique_ptr<Translation::TranslationManager> m_translationManager;
    std::vector<std::u16string> m_resourceDirectories;
    std::string m_shortVersion;
    std::string m_longVersion;
    i32 m_depth = 0;
    std::set<ControllerEventHandler*> m_handlers;
    std::set<ControllerEventHandler*> m_pendingAdditions;
    std::set<ControllerEventHandler*> m_pendingRemovals;
    Log::LogDispatcherQueue* m_logQueue = nullptr;
    Log::LogDispatcherFILE* m_debugLog = nullptr;
    // Set while the constructor runs; loadSettings takes its waits from it.
    const StartWaits* m_startWaits = nullptr;
};

}  // namespace Application
