// An application with the GUI controller and one window styled from the OEM configuration. It
// runs a fixed scenario on the controller's timer and reports each observation as a line on
// standard output, then ends.
//
//   gui_test_program first [--screenshot FILE]   sizes the window, sash and columns and saves them
//   gui_test_program second                      reports the geometry it restored
#include "framework/gui/GUIController.h"

#include "runtime/ChildProcess.h"
#include "runtime/Timestamp.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/stattext.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using Application::GUIController;

// Each observation is flushed as soon as it is printed, so the lines reach the parent's pipe in
// the order the scenario produced them.
void report(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Formats a colour as upper-case #RRGGBB; red 0xEB, green 0xF1 and blue 0xF7 give "#EBF1F7". Eight
// characters including the terminator fit in the 16-byte buffer.
std::string hex(const wxColour& c)
{
    char text[16];
    std::snprintf(text, sizeof(text), "#%02X%02X%02X", c.Red(), c.Green(), c.Blue());
    return text;
}

// Produces the face, the point size and then "bold" or "normal", for example "DejaVu Sans 16
// bold". Any weight other than wxFONTWEIGHT_BOLD is reported as normal.
std::string describeFont(const wxFont& font)
{
    return font.GetFaceName().utf8_string() + " " + std::to_string(font.GetPointSize())
           + (font.GetWeight() == wxFONTWEIGHT_BOLD ? " bold" : " normal");
}

// Watches the program's log for the message the program sends through the wx log.
class LogWatcher : public Log::LogDispatcher {
protected:
    // Only a record whose text equals the message OnInit sends through wxLogWarning is reported,
    // together with the level the program's log gave it.
    void dispatch(const Log::LogRecord& record) override
    {
        if (record.text() == "message from the widget library")
            report("wx log reached the program log at level " + std::to_string(record.level()));
    }
};

// Builds the test window: a title, a data line, a splitter with the list on the left and a panel
// on the right, and a button, all in one vertical sizer. GUIController::instance is dereferenced
// here, so the controller must already exist.
class MainWindow : public wxFrame {
public:
    MainWindow() : wxFrame(nullptr, wxID_ANY, "Veldrin GUI test", wxPoint(20, 20), wxSize(400, 300))
    {
        GUIController& gc = *GUIController::instance;
        panel = new wxPanel(this);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        title = new wxStaticText(panel, wxID_ANY, "  Veldrin", wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
        data = new wxStaticText(panel, wxID_ANY, "Samsung SSD 870 EVO 1TB (S5Y1NX0R123456)");
        splitter = new wxSplitterWindow(panel, wxID_ANY, wxDefaultPosition, wxSize(-1, 140));
        list = new wxListCtrl(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
        list->AppendColumn("Attribute");
        list->AppendColumn("Value");
        list->InsertItem(0, "Wear Leveling Count");
        list->SetItem(0, 1, "97");
        list->InsertItem(1, "Temperature");
        list->SetItem(1, 1, "34");
        auto* right = new wxPanel(splitter);
        new wxStaticText(right, wxID_ANY, "Remaining life: 97 %", wxPoint(8, 8));
        // The sash starts at 200 pixels; the sash position restored in OnInit may replace it.
        splitter->SplitVertically(list, right, 200);
        button = new wxButton(panel, wxID_ANY, "Optimize now");
        sizer->Add(title, 0, wxEXPAND);
        sizer->Add(data, 0, wxALL, 8);
        sizer->Add(splitter, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
        sizer->Add(button, 0, wxALL, 8);
        panel->SetSizer(sizer);

        // The styles are applied by name only after every child exists and the sizer is set. The
        // panel is laid out again afterwards, so the fonts and fixed heights from the styles
        // decide the sizes.
        gc.applyStyle(this, "Main");
        gc.applyStyle(panel, "Main");
        gc.applyStyle(title, "Title");
        gc.applyStyle(data, "Data");
        gc.applyStyle(list, "List");
        gc.applyStyle(right, "Main");
        gc.applyStyle(button, "Button");
        panel->Layout();
    }

    wxPanel* panel;
    wxStaticText* title;
    wxStaticText* data;
    wxSplitterWindow* splitter;
    wxListCtrl* list;
    wxButton* button;
};

// Drives the scenario from the timer broadcast and records the commands it hears.
class Scenario : public Application::GUIControllerEventHandler {
public:
    Scenario(MainWindow& window, bool first, std::string screenshot)
        : m_window(window), m_first(first), m_screenshot(std::move(screenshot))
    {
    }

    void onOEMChanged() override {}
    void onTranslationChanged() override {}
    void onSettingsChanged() override {}
    void onNotification(const std::string&) override {}
    void onCommand(const std::string& command) override { report("command " + command); }

    // Runs on every controller timer tick, one stage at a time. The third tick is reported, then
    // the splash is watched until it closes. The first tick after the splash closes reports how
    // long it stayed open, and each later tick runs the next scenario step.
    void onTimer() override
    {
        GUIController& gc = *GUIController::instance;
        ++m_ticks;
        if (m_ticks == 3)
            report("ticks reached the handler");
        // m_splashOpened doubles as the flag: zero means the splash has not been seen yet.
        // Otherwise it holds the microsecond time of the first tick that found the splash shown.
        if (!m_splashOpened && gc.splashWindow() && gc.splashWindow()->IsShown()) {
            m_splashOpened = Utils::Timestamp::nowMicroseconds();
            report("splash open " + std::to_string(gc.splashWindow()->GetSize().GetWidth()) + "x"
                   + std::to_string(gc.splashWindow()->GetSize().GetHeight()));
        }
        if (!m_splashOpened || gc.splashWindow())
            return;  // the scenario goes on once the splash has closed
        if (!m_splashClosed) {
            m_splashClosed = true;
            // The elapsed time is measured from the first tick that saw the splash, so it can fall
            // short of the splash's real lifetime by up to one timer interval.
            report("splash closed after " + std::to_string((Utils::Timestamp::nowMicroseconds() - m_splashOpened) / 1000)
                   + " ms");
            return;
        }
        // One step per tick. Steps 3 to 5 are idle ticks before the screenshot. The window is
        // closed once, guarded by m_done, because ticks can still arrive before the close takes
        // effect.
        switch (m_step++) {
        case 0: reportStyles(); break;
        case 1: pressKeys(); break;
        case 2: geometry(); break;
        case 3:
        case 4:
        case 5: break;  // let the window paint
        case 6: takeScreenshot(); break;
        default:
            if (!m_done) {
                m_done = true;
                m_window.Close(true);
            }
        }
    }

private:
    void reportStyles()
    {
        GUIController& gc = *GUIController::instance;
        report("style Main background " + hex(m_window.panel->GetBackgroundColour()) + " text "
               + hex(m_window.panel->GetForegroundColour()) + " font " + describeFont(m_window.panel->GetFont()));
        report("style Title background " + hex(m_window.title->GetBackgroundColour()) + " font "
               + describeFont(m_window.title->GetFont()) + " height " + std::to_string(m_window.title->GetSize().GetHeight()));
        report("style Button height " + std::to_string(m_window.button->GetSize().GetHeight()) + " font "
               + describeFont(m_window.button->GetFont()));
        report("style Main border " + hex(gc.styleBorderColor("Main")) + " font " + describeFont(gc.styleFont("Title")));
    }

    // Sends a synthetic key-down event to the panel's handler. ProcessEvent first passes it
    // through the application's FilterEvent, where the controller's hot keys see it. The return
    // value is true when some handler processed the event.
    bool press(int code, bool control, bool shift)
    {
        wxKeyEvent event(wxEVT_KEY_DOWN);
        event.m_keyCode = code;
        event.m_controlDown = control;
        event.m_shiftDown = shift;
        event.SetEventObject(m_window.panel);
        return m_window.panel->GetEventHandler()->ProcessEvent(event);
    }

    // The order matters. Ctrl+Shift+L matches the language hot key. A, then the unrelated X, then
    // B must still complete the sequence hot key, so X sits between them.
    void pressKeys()
    {
        report("key ctrl+shift+L consumed " + std::to_string(press('L', true, true)));
        report("key L consumed " + std::to_string(press('L', false, false)));
        report("key A consumed " + std::to_string(press('A', false, false)));
        report("key X consumed " + std::to_string(press('X', false, false)));
        report("key B consumed " + std::to_string(press('B', false, false)));
    }

    // The first run sets a known geometry and saves it under "MainWindow"; the second run only
    // reports what OnInit restored under the same name.
    void geometry()
    {
        if (m_first) {
            m_window.SetSize(130, 90, 520, 360);
            m_window.splitter->SetSashPosition(260, true);
            m_window.list->SetColumnWidth(0, 170);
            m_window.list->SetColumnWidth(1, 60);
            GUIController::saveWindowGeometry(&m_window, "MainWindow");
            GUIController::saveSashPosition(m_window.splitter, "MainWindow");
            GUIController::saveListColumns(m_window.list, "MainWindow");
            report("geometry saved");
        } else {
            const wxRect r = m_window.GetRect();
            report("geometry restored " + std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width)
                   + " " + std::to_string(r.height) + " sash " + std::to_string(m_window.splitter->GetSashPosition())
                   + " columns " + std::to_string(m_window.list->GetColumnWidth(0)) + " "
                   + std::to_string(m_window.list->GetColumnWidth(1)));
        }
    }

    // Update lets pending paints finish first. The root window is then cropped to the frame's
    // rectangle on screen, and +repage drops the crop's page offset from the PNG. The report
    // depends only on whether the file exists, so a failed start of import shows up as "missing".
    void takeScreenshot()
    {
        if (m_screenshot.empty())
            return;
        m_window.Update();
        const wxRect r = m_window.GetScreenRect();
        Utils::ChildProcess import;
        import.setProgram("/usr/bin/import");
        import.addArgument("-window");
        import.addArgument("root");
        import.addArgument("-crop");
        import.addArgument(std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+"
                           + std::to_string(r.y));
        import.addArgument("+repage");
        import.addArgument(m_screenshot);
        if (import.start())
            import.waitUntilExit();
        report(std::string("screenshot ") + (std::filesystem::exists(m_screenshot) ? "saved" : "missing"));
    }

    MainWindow& m_window;
    bool m_first;
    std::string m_screenshot;
    int m_ticks = 0;
    u64 m_splashOpened = 0;
    bool m_splashClosed = false;
    int m_step = 0;
    bool m_done = false;
};

class App : public wxApp {
public:
    bool OnInit() override
    {
        wxImage::AddHandler(new wxPNGHandler());
        wxImage::AddHandler(new wxXPMHandler());
        // Any first argument other than "first" runs the second scenario. A screenshot file is
        // taken only when argv[2] is "--screenshot" and argv[3] exists.
        bool first = argc > 1 && argv[1] == "first";
        std::string screenshot;
        if (argc > 3 && argv[2] == "--screenshot")
            screenshot = argv[3].utf8_string();

        // The controller is created and started before the window and the scenario, which both use
        // GUIController::instance.
        m_controller = std::make_unique<GUIController>();
        m_controller->start();
        report("started, timer " + std::to_string(m_controller->timerInterval()) + " ms");
        // The watcher is attached only around the single wxLogWarning, so no other record can be
        // reported through it.
        m_controller->logQueue().addDispatcher(&m_logWatcher);
        wxLogWarning("message from the widget library");
        m_controller->logQueue().removeDispatcher(&m_logWatcher);
        reportFatalErrorTexts();

        Application::HotKey language;
        language.modifiers = 2 | 4;
        language.command = "language";
        language.keyCodes = {'L'};
        m_controller->registerHotKey(language);
        // The experimental hot key copies the language key's modifiers but uses E, which the
        // scenario never presses, so its command must never be heard.
        Application::HotKey experimental = language;
        experimental.command = "experimental";
        experimental.keyCodes = {'E'};
        m_controller->registerHotKey(experimental);
        // No modifiers are set: plain A followed by B fires "sequence".
        Application::HotKey sequence;
        sequence.command = "sequence";
        sequence.keyCodes = {'A', 'B'};
        m_controller->registerHotKey(sequence);

        m_window = new MainWindow();
        // The geometry is restored before the window is shown. On the second run this is what the
        // geometry step reports.
        GUIController::restoreWindowGeometry(m_window, "MainWindow");
        GUIController::restoreSashPosition(m_window->splitter, "MainWindow");
        GUIController::restoreListColumns(m_window->list, "MainWindow");
        m_window->Show();
        m_scenario = std::make_unique<Scenario>(*m_window, first, screenshot);
        return true;
    }

    int FilterEvent(wxEvent& event) override
    {
        // -1 lets wxWidgets process the event normally; before the controller exists, or after it
        // is gone, no key is filtered.
        return GUIController::instance ? GUIController::instance->filterKeyEvent(event) : -1;
    }

    int OnExit() override
    {
        // The scenario is destroyed before the controller it handles events for, and "ended" is
        // printed only after both are gone.
        m_scenario.reset();
        m_controller.reset();
        report("ended");
        return wxApp::OnExit();
    }

private:
    // What the fatal-error box would say, without showing it (it would end the program).
    void reportFatalErrorTexts()
    {
        // Without a current language this returns and no "fatal box" line is printed. Otherwise
        // only "FatalError.NoOEM" gets a translation, with $(Edition) set to "Veldrin". The three
        // messages therefore show an empty ID, a translated ID and an unknown ID, and the caption
        // is labelled by whether the language has its own text.
        Translation::TranslationManager& texts = m_controller->translationManager();
        Translation::Language* language = texts.currentLanguage();
        if (!language)
            return;
        language->setString("FatalError.NoOEM", "The $(Edition) configuration is missing.");
        Utils::TextVariables variables;
        variables.set("Edition", "Veldrin");
        const std::string caption = texts.hasString("FatalError.Caption") ? "own" : "built-in";
        report("fatal box: " + m_controller->fatalErrorMessage("Could not load OEM", "", variables) + " | "
               + m_controller->fatalErrorMessage("Could not load OEM", "NoOEM", variables) + " | "
               + m_controller->fatalErrorMessage("Could not load OEM", "Unknown", variables) + " | "
               + m_controller->fatalErrorCaption(variables) + " (" + caption + ")");
    }

    LogWatcher m_logWatcher;
    std::unique_ptr<GUIController> m_controller;
    std::unique_ptr<Scenario> m_scenario;
    MainWindow* m_window = nullptr;
};

}  // namespace

wxIMPLEMENT_APP(App);
