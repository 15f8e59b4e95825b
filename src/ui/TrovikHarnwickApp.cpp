#include "ui/TrovikHarnwickApp.h"

#include "framework/OEMGroup.h"
#include "platform/Paths.h"
#include "runtime/Log.h"
#include "runtime/StringUtils.h"
#include "ui/TrovikMain.h"
#include "ui/TrovikManager.h"

#include <wx/image.h>
#include <wx/intl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// The start-up log sink: the controller replaces it at once with its own queue, so it only
// receives what is logged before; it stays open for the life of the process.
Log::LogDispatcherFILE* startupLog = nullptr;

// A lookup of a required OEM value that failed: the box names the value, the program ends.
[[noreturn]] void fatalOEMError(const OEM::OEMError& error)
{
    const std::string text = std::string("The OEM configuration is missing a required value: ") + error.what();
    if (Application::GUIController::instance)
        Application::GUIController::instance->fatalError(text, std::string(), Utils::noTextVariables);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::_Exit(1);
}

}  // namespace

std::string TrovikHarnwickApp::startupLogPath(const std::vector<std::string>& arguments, const std::string& tempFolder)
{
    std::string path;
    for (const std::string& argument : arguments) {
        // Only the switch is compared without case; a path keeps its own.
        if (argument.size() < 6 || Utils::toLowerBytes(argument.substr(0, 6)) != "/debug")
            continue;
        path = argument.size() < 8 ? tempFolder + "/trovik.log" : argument.substr(7);
    }
    return path;
}

bool TrovikHarnwickApp::OnInit()
{
    // Ended by the system or a script: the main window closes as if the user closed it, so the
    // manager writes its stores and the emulated machine's mounts are undone.
    SetSignalHandler(SIGTERM, [](int) {
        if (wxWindow* top = wxTheApp->GetTopWindow())
            top->Close(true);
        else
            wxTheApp->ExitMainLoop();
    });

    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i].utf8_string());
    const std::string logPath = startupLogPath(arguments, Platform::tempFolder());
    if (!logPath.empty()) {
        auto* sink = new Log::LogDispatcherFILE(logPath.c_str());
        Log::setDispatcher(sink);
        delete startupLog;
        startupLog = sink;
        LOG_INFO << "Start-up log " << logPath;
    }

    try {
        new TrovikManager();

        wxImage::AddHandler(new wxXPMHandler());
        wxImage::AddHandler(new wxPNGHandler());
        wxImage::AddHandler(new wxJPEGHandler());
        wxImage::AddHandler(new wxGIFHandler());

        const OEM::Variant& id = TrovikManager::instance->oem().value("Settings/InstanceID").variant();
        bool alreadyRunning = false;
        m_instanceGuard = TrovikApp::InstanceGuard::create(id.getString(), alreadyRunning);
        if (m_instanceGuard && alreadyRunning) {
            LOG_INFO << "Another instance is running; waking it";
            m_instanceGuard->wakeFirst();
            m_instanceGuard.reset();
            std::fflush(nullptr);
            std::_Exit(0);
        }

        m_mainWindow = new TrovikMain(nullptr, TrovikMain::kWindowId, wxGetTranslation("TrovikMain"), wxDefaultPosition, wxSize(400, 300));
        m_mainWindow->Show();
        SetTopWindow(m_mainWindow);
        if (m_instanceGuard)
            m_instanceGuard->listen([this] { CallAfter([this] { wakeMainWindow(); }); });
        Application::GUIController::restoreWindowGeometry(m_mainWindow, "MainWindow");
    } catch (const OEM::OEMError& error) {
        fatalOEMError(error);
    }
    return true;
}

void TrovikHarnwickApp::wakeMainWindow()
{
    if (m_mainWindow)
        m_mainWindow->wake();
}

int TrovikHarnwickApp::OnExit()
{
    m_instanceGuard.reset();
    m_mainWindow = nullptr;
    delete TrovikManager::instance;
    return wxApp::OnExit();
}

int TrovikHarnwickApp::FilterEvent(wxEvent& event)
{
    if (!TrovikManager::instance)
        return -1;
    return TrovikManager::instance->filterKeyEvent(event);
}

bool TrovikHarnwickApp::OnExceptionInMainLoop()
{
    try {
        throw;
    } catch (const OEM::OEMError& error) {
        fatalOEMError(error);
    }
}

void TrovikHarnwickApp::OnUnhandledException()
{
    try {
        throw;
    } catch (const OEM::OEMError& error) {
        fatalOEMError(error);
    } catch (...) {
        wxApp::OnUnhandledException();
    }
}
