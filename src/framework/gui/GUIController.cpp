/*
 * Runs the GUI side of the application controller. A GLib timeout source calls tick, which sends a
 * wx timer event through the event sink to onTimer and wakes the toolkit's idle processing now and
 * then. onTimer shows the OEM splash on the first tick, polls the single-instance check, closes
 * the splash at its deadline and notifies every GUIControllerEventHandler. Around this loop sit
 * fatal-error dialogs with translated texts, window styling from the OEM group "UI/Styles", window
 * geometry kept in the settings group "Windows/<name>" through the static instance, and multi-key
 * hot keys matched in filterKeyEvent.
 */
#include "framework/gui/GUIController.h"
#include "framework/gui/GradientPanel.h"
#include "framework/gui/WrappingText.h"
#include "framework/gui/StateIndicator.h"

#include "framework/gui/WXLogHandler.h"
#include "framework/gui/WXUtils.h"
#include "runtime/Timestamp.h"
#include "runtime/UTF.h"

#include <wx/anybutton.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Application {

namespace {

// The tick's main-loop source. wxTimer's own source wakes the toolkit's idle processing after
// every tick, which walks all windows: at 200 ticks a second that walk and the main-loop round
// it needs cost more than everything the program does while it waits.
gboolean tickSourceCallback(gpointer data)
{
    // The data pointer is the controller that startTicks registered; returning G_SOURCE_CONTINUE
    // keeps the source firing until stopTicks removes it.
    static_cast<GUIController*>(data)->tick();
    return G_SOURCE_CONTINUE;
}

const char* const kForcedFontName = "ForcedFontName";
// The forced font name of this platform: the plain key followed by the platform's name.
const char* const kPlatformForcedFontName = "ForcedFontNameLinux";
// Fatal-error texts are looked up under this prefix followed by the caller's ID, e.g.
// "FatalError.DiskFull" for the ID "DiskFull".
const char* const kFatalErrorPrefix = "FatalError.";
const char* const kFatalErrorCaption = "FatalError.Caption";

// Every persisted geometry, sash and column value lives under this group, e.g. "Main" gives
// "Windows/Main/X".
std::string windowsGroup(const std::string& name) { return "Windows/" + name; }

}  // namespace

void GUIControllerWXEventHandler::onTimerEvent(wxTimerEvent&) { m_controller.onTimer(); }

void GUIControllerWXEventHandler::onIdleEvent(wxIdleEvent& event)
{
    m_controller.onIdle();
    // Skipping lets other idle handlers of the application still see the event.
    event.Skip();
}

GUIController* GUIController::instance = nullptr;

GUIController::GUIController() : Controller("Trovik.oem"), m_eventSink(std::make_unique<GUIControllerWXEventHandler>(*this))
{
    // The static geometry helpers reach the settings through this pointer; the destructor clears
    // it only while it still points at this controller.
    instance = this;
}

GUIController::~GUIController()
{
    // The tick source is removed first so that no tick can reach a controller that is being torn
    // down.
    stopTicks();
    m_eventSink->Unbind(wxEVT_TIMER, &GUIControllerWXEventHandler::onTimerEvent, m_eventSink.get());
    // The application may be a console one (tests, tools): wxTheApp would cast it to wxApp.
    if (wxAppConsole* app = wxAppConsole::GetInstance(); m_idleBound && app)
        app->Unbind(wxEVT_IDLE, &GUIControllerWXEventHandler::onIdleEvent, m_eventSink.get());
    m_hotKeys.clear();
    closeSplash();
    if (instance == this)
        instance = nullptr;
}

void GUIController::start()
{
    // The single-instance check runs before the timer, the log target or the idle hook are set up.
    checkSingleInstance();
    m_started = true;
    logSystemInformation();

    // wx owns its log target and deletes it when the application ends.
    delete wxLog::SetActiveTarget(new WXUtils::WXLogHandler());

    // The binding exists before the first tick, so every tick's timer event reaches onTimer.
    m_eventSink->Bind(wxEVT_TIMER, &GUIControllerWXEventHandler::onTimerEvent, m_eventSink.get());
    startTicks(kTimerPeriodMs);
    if (wxAppConsole* app = wxAppConsole::GetInstance()) {
        app->Bind(wxEVT_IDLE, &GUIControllerWXEventHandler::onIdleEvent, m_eventSink.get());
        // Remembered so that the destructor unbinds only what was bound.
        m_idleBound = true;
    }
}

void GUIController::restartTimerFast() { startTicks(kFastTimerPeriodMs); }

void GUIController::startTicks(i32 milliseconds)
{
    // Removing the old source first means a second call, as from restartTimerFast, changes the
    // period and never leaves two sources running.
    stopTicks();
    m_tickSource = g_timeout_add(static_cast<guint>(milliseconds), tickSourceCallback, this);
    m_tickInterval = milliseconds;
}

void GUIController::stopTicks()
{
    // GLib never hands out zero as a source ID, so zero marks "no source" and makes stopTicks
    // harmless to repeat.
    if (m_tickSource != 0)
        g_source_remove(m_tickSource);
    m_tickSource = 0;
}

void GUIController::tick()
{
    // The event carries m_timer, so handlers see the same timer object a wxTimer tick would give
    // them.
    wxTimerEvent event(m_timer);
    m_eventSink->SafelyProcessEvent(event);
    // The toolkit's deferred work (windows shown from a tick, pending deletions, its log) is
    // never held back for long, and at once when a handler asked for the idle hook. Events
    // queued by a handler and every input event wake it by themselves.
    const u32 ticksPerWakeUp = static_cast<u32>(std::max(1, kIdleWakeUpPeriodMs / std::max(1, m_tickInterval)));
    if (m_idleRequested || ++m_ticksSinceIdle >= ticksPerWakeUp) {
        m_idleRequested = false;
        m_ticksSinceIdle = 0;
        if (wxAppConsole* app = wxAppConsole::GetInstance())
            app->WakeUpIdle();
    }
}

void GUIController::onTimer()
{
    // showSplash looks at the OEM configuration once; after that this flag skips the call.
    if (!m_splashLookedUp)
        showSplash();
    pollSingleInstance();
    // The deadline is in microseconds, the same unit nowMicroseconds returns.
    if (m_splashWindow && m_splashAutoClose && Utils::Timestamp::nowMicroseconds() >= m_splashDeadline)
        closeSplash();
    dispatchTo<GUIControllerEventHandler>([](GUIControllerEventHandler* handler) { handler->onTimer(); });
}

void GUIController::showSplash()
{
    // The OEM configuration is read at the first tick only: it does not change while the
    // program runs.
    if (m_splashShown || m_splashLookedUp)
        return;
    m_splashLookedUp = true;
    // The flag above is already set, so a missing or non-boolean Enabled value leaves the splash
    // off for the whole run.
    if (!oem().hasValue("UI/Config/Splash/Enabled"))
        return;
    const OEM::Variant& enabled = oem().value("UI/Config/Splash/Enabled").variant();
    if (enabled.type() != OEM::vtBool || !enabled.getBool())
        return;
    m_splashShown = true;

    // The frame is a top-level window: wx deletes it when it is destroyed.
    m_splashWindow = new wxFrame(nullptr, kSplashFrameId, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxBORDER_NONE | wxSTAY_ON_TOP, "frame");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_splashWindow->SetSizer(sizer);
    auto* bitmap = new wxStaticBitmap(m_splashWindow, kSplashBitmapId, wxNullBitmap, wxDefaultPosition, wxDefaultSize,
                                      0, "staticBitmap");
    sizer->Add(bitmap, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
    bitmap->SetBitmap(WXUtils::bitmapFromValue(oem().value("UI/Graphics/Splash")));
    m_splashWindow->Fit();
    m_splashWindow->Centre(wxBOTH);
    // A hook for the window before it is shown; it does nothing here.
    prepareWindow(m_splashWindow);
    m_splashWindow->Show();
    // Asking for the idle hook makes the next tick wake the toolkit, so the frame appears without
    // waiting for the regular wake-up.
    requestIdle();

    m_splashAutoClose = oem().value("UI/Config/Splash/AutoClose").variant().getBool();
    if (m_splashAutoClose) {
        const OEM::Variant& time = oem().value("UI/Config/Splash/DisplayTime").variant();
        // A DisplayTime that is not an int32 counts as -1 second, putting the deadline in the past
        // so the next tick closes the splash. With 3 seconds at 10,000 ms, the deadline is (10,000
        // + 3,000) × 1000 = 13,000,000 µs.
        const i64 seconds = time.type() == OEM::vtInt32 ? time.getInt32() : -1;
        const i64 nowMs = static_cast<i64>(Utils::Timestamp::nowMicroseconds() / 1000);
        m_splashDeadline = static_cast<u64>((nowMs + seconds * 1000) * 1000);
    }
}

void GUIController::closeSplash()
{
    if (!m_splashWindow)
        return;
    // Hiding takes the frame off screen at once, since wx deletes a destroyed top-level window
    // only later; clearing the pointer keeps a second call from destroying it again.
    m_splashWindow->Hide();
    m_splashWindow->Destroy();
    m_splashWindow = nullptr;
}

void GUIController::prepareWindow(wxTopLevelWindow*) {}

// ---------------------------------------------------------------------------------------------
// Fatal errors

std::string GUIController::fatalErrorMessage(const std::string& text, const std::string& id,
                                             const Utils::TextVariables& variables)
{
    // Checking hasString first keeps the "[UDS:" marker that translate returns for an unknown ID
    // out of the dialog; without a manager or an ID the caller's text is shown unchanged.
    if (!hasTranslationManager() || id.empty())
        return text;
    const std::string key = kFatalErrorPrefix + id;
    if (!translationManager().hasString(key))
        return text;
    return translationManager().translate(key, variables);
}

std::string GUIController::fatalErrorCaption(const Utils::TextVariables& variables)
{
    const std::string key = kFatalErrorCaption;
    if (hasTranslationManager() && translationManager().hasString(key))
        return translationManager().translate(key, variables);
    // The untranslated caption, used while no manager exists or no language defines the key.
    return "Fatal Error";
}

void GUIController::fatalError(const std::u16string& text, const std::string& id, const Utils::TextVariables& variables)
{
    fatalError(Utils::toUTF8(text), id, variables);
}

void GUIController::fatalError(const std::string& text, const std::string& id, const Utils::TextVariables& variables)
{
    // The text goes to the log and stderr before any dialog, so it is recorded even if the dialog
    // cannot appear.
    LOG_ERROR << text;
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
    const std::string message = fatalErrorMessage(text, id, variables);
    const std::string caption = fatalErrorCaption(variables);
    wxMessageBox(wxString::FromUTF8(message), wxString::FromUTF8(caption), wxOK | wxCENTRE, nullptr);
    // std::_Exit runs no atexit handlers or static destructors and flushes no C streams, so every
    // stream is flushed here by hand.
    std::fflush(nullptr);
    std::_Exit(1);
}

// ---------------------------------------------------------------------------------------------
// Styles

const OEM::Group& GUIController::stylesGroup() { return oem().group("UI/Styles"); }

wxColour GUIController::styleBackgroundColor(const std::string& name)
{
    return WXUtils::colourFromValue(stylesGroup().group(name).value("BackgroundColor"));
}

wxColour GUIController::styleTextColor(const std::string& name)
{
    return WXUtils::colourFromValue(stylesGroup().group(name).value("TextColor"));
}

wxColour GUIController::styleBorderColor(const std::string& name)
{
    return WXUtils::colourFromValue(stylesGroup().group(name).value("BorderColor"));
}

wxFont GUIController::styleFont(const std::string& name)
{
    wxFont font = WXUtils::fontFromGroup(stylesGroup().group(name).group("Font"));
    applyForcedFont(font);
    return font;
}

void GUIController::applyForcedFont(wxFont& font)
{
    // Candidates are tried in order: the translated platform key, the translated plain key, then
    // the same two keys from the styles group; the first face name that wx accepts wins and empty
    // names are skipped.
    const std::string platformKey = kPlatformForcedFontName;
    const std::string plainKey = kForcedFontName;
    std::vector<std::string> names;
    if (hasTranslationManager()) {
        for (const std::string& key : {platformKey, plainKey})
            if (translationManager().hasString(key))
                names.push_back(translationManager().translate(key));
    }
    const OEM::Group& styles = stylesGroup();
    for (const std::string& key : {platformKey, plainKey})
        if (styles.hasValue(key))
            names.push_back(styles.value(key).variant().getString());
    for (const std::string& name : names) {
        if (name.empty())
            continue;
        // The face is set on a copy, so a name that fails leaves the font as it was for the next
        // candidate.
        wxFont copy = font;
        if (copy.SetFaceName(wxString::FromUTF8(name)) && copy.IsOk()) {
            font = copy;
            return;
        }
    }
}

void GUIController::applyStyle(wxWindow* window, const std::string& name)
{
    const OEM::Group& g = stylesGroup().group(name);
    auto has = [&g](const char* value) { return g.hasValue(value); };
    auto colour = [&g](const char* value) { return WXUtils::colourFromValue(g.value(value)); };
    auto integer = [&g](const char* value) { return g.value(value).variant().getInt32(); };

    // The window's own font is the starting point, so the forced font applies even to styles
    // without a Font group.
    wxFont font = window->GetFont();
    if (g.hasGroup("Font"))
        font = WXUtils::fontFromGroup(g.group("Font"));
    applyForcedFont(font);
    window->SetFont(font);

    if (has("BackgroundColor"))
        window->SetBackgroundColour(colour("BackgroundColor"));
    if (has("TextColor"))
        window->SetForegroundColour(colour("TextColor"));

    // A wrapping text takes the height of its lines: a fixed height would cut them.
    if ((has("FixedHeight") || has("FixedWidth")) && !dynamic_cast<WXUtils::WrappingText*>(window)) {
        const int w = has("FixedWidth") ? integer("FixedWidth") : -1;
        const int h = has("FixedHeight") ? integer("FixedHeight") : -1;
        // A dimension of -1 keeps the window's current size on that side because of
        // wxSIZE_USE_EXISTING; equal minimum and maximum sizes stop sizers from changing it.
        window->SetSize(wxDefaultCoord, wxDefaultCoord, w, h, wxSIZE_USE_EXISTING);
        window->SetMinSize(wxSize(w, h));
        window->SetMaxSize(wxSize(w, h));
    }

    if (auto* button = dynamic_cast<wxAnyButton*>(window); button && button->GetBitmap().IsOk()) {
        button->SetBitmapPosition(wxTOP);
        // Clearing wxBU_NOTEXT lets the label show under the bitmap placed on top.
        button->SetWindowStyleFlag(button->GetWindowStyleFlag() & ~static_cast<long>(wxBU_NOTEXT));
        if (has("BitmapMargin"))
            button->SetBitmapMargins(0, integer("BitmapMargin"));
    }

    if (auto* panel = dynamic_cast<WXUtils::GradientPanel*>(window)) {
        panel->setStartColour(colour("GradientStartColor"));
        panel->setEndColour(colour("GradientEndColor"));
        // Without a GradientStyle value the panel gets a horizontal gradient.
        panel->setGradientStyle(has("GradientStyle") ? integer("GradientStyle") : WXUtils::GradientPanel::Horizontal);
    }

    if (auto* indicator = dynamic_cast<WXUtils::StateIndicator*>(window)) {
        indicator->setOnImage(WXUtils::bitmapFromValue(g.value("OnImage")));
        indicator->setOffImage(WXUtils::bitmapFromValue(g.value("OffImage")));
    }

    if (auto* grid = dynamic_cast<wxGrid*>(window)) {
        if (g.hasGroup("HeaderFont"))
            grid->SetLabelFont(WXUtils::fontFromGroup(g.group("HeaderFont")));
        if (has("HeaderTextColor"))
            grid->SetLabelTextColour(colour("HeaderTextColor"));
        if (has("HeaderBackgroundColor"))
            grid->SetLabelBackgroundColour(colour("HeaderBackgroundColor"));
        if (has("GridLineColor"))
            grid->SetGridLineColour(colour("GridLineColor"));
        if (has("TextColor"))
            grid->SetDefaultCellTextColour(colour("TextColor"));
        // The cells take the font and background already set on the window above, so they match
        // the rest of the style.
        grid->SetDefaultCellFont(window->GetFont());
        grid->SetDefaultCellBackgroundColour(window->GetBackgroundColour());
        if (has("CellHeight"))
            grid->SetDefaultRowSize(integer("CellHeight"), true);
        if (has("HeaderHeight"))
            grid->SetColLabelSize(integer("HeaderHeight"));
    }

    window->Refresh(true);
}

// ---------------------------------------------------------------------------------------------
// Geometry

void GUIController::saveWindowGeometry(wxTopLevelWindow* window, const std::string& name)
{
    // Saving needs a settings object to write into; restoring only reads through the
    // integer-setting getters.
    if (!instance || !window || !instance->settings())
        return;
    const wxRect rect = window->GetRect();
    Configuration::Group* group = instance->settings()->getGroup(windowsGroup(name));
    group->getValue("X")->setInteger(rect.GetLeft());
    group->getValue("Y")->setInteger(rect.GetTop());
    group->getValue("W")->setInteger(rect.GetWidth());
    group->getValue("H")->setInteger(rect.GetHeight());
}

void GUIController::restoreWindowGeometry(wxTopLevelWindow* window, const std::string& name)
{
    if (!instance || !window)
        return;
    const std::string prefix = windowsGroup(name) + "/";
    // All four values must be present; with any one missing the window keeps its position and
    // size.
    for (const char* value : {"X", "Y", "W", "H"})
        if (!instance->hasIntegerSetting(prefix + value))
            return;
    const int x = instance->getIntegerSetting(prefix + "X", 0);
    const int y = instance->getIntegerSetting(prefix + "Y", 0);
    const int w = instance->getIntegerSetting(prefix + "W", 0);
    const int h = instance->getIntegerSetting(prefix + "H", 0);
    window->Move(x, y);
    // Only windows with a resize border take the stored size; fixed windows keep the size their
    // layout gives them.
    if (window->GetWindowStyleFlag() & wxRESIZE_BORDER)
        window->SetSize(w, h);
}

void GUIController::saveSashPosition(wxSplitterWindow* splitter, const std::string& name)
{
    if (!instance || !splitter || !instance->settings())
        return;
    instance->settings()->getGroup(windowsGroup(name))->getValue("SashPosition")->setInteger(splitter->GetSashPosition());
}

void GUIController::restoreSashPosition(wxSplitterWindow* splitter, const std::string& name)
{
    if (!instance || !splitter)
        return;
    // The splitter's current position is the default when nothing was stored.
    splitter->SetSashPosition(
        instance->getIntegerSetting(windowsGroup(name) + "/SashPosition", splitter->GetSashPosition()), true);
}

namespace {

std::string columnName(int column)
{
    char name[24];
    // Two digits at least, e.g. 3 gives "Column03" and 12 gives "Column12".
    std::snprintf(name, sizeof(name), "Column%02i", column);
    return name;
}

}  // namespace

void GUIController::saveListColumns(wxListCtrl* list, const std::string& name)
{
    if (!instance || !list || !instance->settings())
        return;
    Configuration::Group* group = instance->settings()->getGroup(windowsGroup(name));
    for (int i = 0; i < list->GetColumnCount(); ++i)
        group->getValue(columnName(i))->setInteger(list->GetColumnWidth(i));
}

void GUIController::restoreListColumns(wxListCtrl* list, const std::string& name)
{
    if (!instance || !list)
        return;
    for (int i = 0; i < list->GetColumnCount(); ++i)
        list->SetColumnWidth(
            i, instance->getIntegerSetting(windowsGroup(name) + "/" + columnName(i), list->GetColumnWidth(i)));
}

// ---------------------------------------------------------------------------------------------
// Hot keys

void GUIController::registerHotKey(const HotKey& hotKey)
{
    auto copy = std::make_unique<HotKey>(hotKey);
    // The copy starts at the first key of its sequence; registering a command again replaces its
    // earlier hot key.
    copy->position = 0;
    m_hotKeys[hotKey.command] = std::move(copy);
}

void GUIController::unregisterHotKey(const std::string& command) { m_hotKeys.erase(command); }

int GUIController::filterKeyEvent(wxEvent& event)
{
    if (event.GetEventType() != wxEVT_KEY_DOWN || m_hotKeys.empty())
        return -1;
    const auto& key = static_cast<const wxKeyEvent&>(event);
    // Modifier bits: Alt 1, Control 2, Shift 4, Meta 8; e.g. Control+Shift gives 6, which must
    // equal the hot key's modifiers exactly.
    u32 held = 0;
    if (key.AltDown())
        held |= 1;
    if (key.ControlDown())
        held |= 2;
    if (key.ShiftDown())
        held |= 4;
    if (key.MetaDown())
        held |= 8;
    const i32 code = key.GetKeyCode();

    std::vector<std::string> completed;
    for (auto& [command, hotKey] : m_hotKeys) {
        // A key counts only when it is the next expected code of the sequence under the same
        // modifiers.
        if (hotKey->keyCodes.empty() || held != hotKey->modifiers || code != hotKey->keyCodes[hotKey->position])
            continue;
        // For a sequence {K, C}: K moves the position to 1, then C moves it to 2, which completes
        // the command and resets the position to 0.
        if (++hotKey->position >= hotKey->keyCodes.size()) {
            completed.push_back(command);
            hotKey->position = 0;
        }
    }
    if (completed.empty())
        return -1;
    // Commands go out only after the loop, so a handler that registers or unregisters hot keys
    // does not change the map while it is being walked.
    for (const std::string& command : completed)
        broadcastCommand(command);
    // 1 tells wx the key was handled; -1 above lets it be processed as usual.
    return 1;
}

}  // namespace Application
