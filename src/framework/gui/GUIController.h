// The user interface's application controller: ties the controller to the wxWidgets event loop
// (a repeating tick that polls the single-instance guard, runs the splash screen and broadcasts
// onTimer; an idle hook), shows fatal errors in a message box, keeps window, sash and
// column geometry in the user's settings, turns key sequences into command broadcasts, routes
// the library's log into the program's log and applies the OEM styles to windows.
#pragma once

#include "framework/Controller.h"

#include <wx/colour.h>
#include <wx/event.h>
#include <wx/font.h>
#include <wx/timer.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class wxFrame;
class wxListCtrl;
class wxSplitterWindow;
class wxTopLevelWindow;
class wxWindow;

namespace Application {

class GUIController;

// The GUI controller's receiver of timer and idle events.
class GUIControllerWXEventHandler : public wxEvtHandler {
public:
    explicit GUIControllerWXEventHandler(GUIController& controller) : m_controller(controller) {}

    void onTimerEvent(wxTimerEvent& event);
    // Other idle handlers still see the event.
    void onIdleEvent(wxIdleEvent& event);

private:
    GUIController& m_controller;
};

// One key sequence: the modifiers that must be held (1 Alt, 2 Control, 4 Shift, 8 Meta), the
// key codes in order (a letter is its upper-case character code) and the command broadcast when
// the sequence completes.
struct HotKey {
    u32 modifiers = 0;
    std::string command;
    std::vector<i32> keyCodes;
    u32 position = 0;
};

class GUIController : public Controller {
public:
    static constexpr i32 kTimerPeriodMs = 50;
    static constexpr i32 kFastTimerPeriodMs = 5;
    static constexpr i32 kSplashFrameId = 12345;
    static constexpr i32 kSplashBitmapId = 5105;

    static GUIController* instance;

    // Runs the whole start-up with the OEM file name "Trovik.oem".
    GUIController();
    ~GUIController() override;

    // Single-instance check, system information, log target, timer every 50 ms, idle hook.
    void start() override;
    void restartTimerFast();
    bool isTimerRunning() const { return m_tickSource != 0; }
    int timerInterval() const { return m_tickInterval; }
    // The longest time between two wake-ups of the toolkit's idle processing that the ticks
    // ask for by themselves (see tick()).
    static constexpr i32 kIdleWakeUpPeriodMs = 100;
    // Wakes the toolkit's idle processing after the next tick (the idle hook's work waits).
    void requestIdle() { m_idleRequested = true; }

    void showSplash();
    void closeSplash();
    wxFrame* splashWindow() const { return m_splashWindow; }
    bool splashShown() const { return m_splashShown; }

    // The message box comes first: the translation of "FatalError." + id when the current
    // language has it, else the text; then the process ends with exit code 1.
    void fatalError(const std::u16string& text, const std::string& id, const Utils::TextVariables& variables) override;
    void fatalError(const std::string& text, const std::string& id, const Utils::TextVariables& variables) override;
    std::string fatalErrorMessage(const std::string& text, const std::string& id, const Utils::TextVariables& variables);
    std::string fatalErrorCaption(const Utils::TextVariables& variables);

    // Called for each top-level window this class creates (the splash frame).
    virtual void prepareWindow(wxTopLevelWindow* window);

    // Styles: child groups of the styles group, named by the style name.
    virtual const OEM::Group& stylesGroup();
    virtual void applyStyle(wxWindow* window, const std::string& name);
    virtual wxColour styleBackgroundColor(const std::string& name);
    virtual wxColour styleTextColor(const std::string& name);
    virtual wxColour styleBorderColor(const std::string& name);
    virtual wxFont styleFont(const std::string& name);
    // Replaces the face by the first forced font name (language, then OEM) that gives a valid font.
    void applyForcedFont(wxFont& font);

    virtual void onTimer();
    virtual void onIdle() {}
    // One tick of the timer: onTimer through the toolkit's event processing (an exception
    // reaches the application as from any event), then the idle wake-up when one is due.
    void tick();

    // Geometry in the settings group "Windows/" + name of the process-wide GUI controller. The
    // save operations store nothing while there is no settings tree.
    static void saveWindowGeometry(wxTopLevelWindow* window, const std::string& name);
    static void restoreWindowGeometry(wxTopLevelWindow* window, const std::string& name);
    static void saveSashPosition(wxSplitterWindow* splitter, const std::string& name);
    static void restoreSashPosition(wxSplitterWindow* splitter, const std::string& name);
    static void saveListColumns(wxListCtrl* list, const std::string& name);
    static void restoreListColumns(wxListCtrl* list, const std::string& name);

    // Hot keys, at most one per command; registering a command again replaces its sequence.
    void registerHotKey(const HotKey& hotKey);
    void unregisterHotKey(const std::string& command);
    // For the application's event filter: -1 lets the event go on, 1 means it was consumed.
    int filterKeyEvent(wxEvent& event);
    const std::map<std::string, std::unique_ptr<HotKey>>& hotKeys() const { return m_hotKeys; }

private:
    void startTicks(i32 milliseconds);
    void stopTicks();

    std::unique_ptr<GUIControllerWXEventHandler> m_eventSink;
    // Never started: the ticks come from the main loop's own timeout source, and this object
    // only gives their events an origin.
    wxTimer m_timer;
    unsigned m_tickSource = 0;
    i32 m_tickInterval = 0;
    u32 m_ticksSinceIdle = 0;
    bool m_idleRequested = false;
    bool m_splashLookedUp = false;
    std::map<std::string, std::unique_ptr<HotKey>> m_hotKeys;
    bool m_splashShown = false;
    bool m_splashAutoClose = false;
    u64 m_splashDeadline = 0;
    wxFrame* m_splashWindow = nullptr;
    bool m_idleBound = false;
};

}  // namespace Application
