#include "ui/TrovikHarnwickApp.h"

#include "framework/LinkedOEMBlock.h"
#include "framework/OEMData.h"
#include "framework/OEMGroup.h"
#include "framework/gui/WXUtils.h"
#include "platform/FileIO.h"
#include "platform/MountInfo.h"
#include "platform/emulated/MachineAttachment.h"
#include "platform/Paths.h"
#include "platform/WorkFileRecord.h"
#include "runtime/Log.h"
#include "runtime/PointerRandomAccessStream.h"
#include "runtime/StartupLog.h"
#include "runtime/StringUtils.h"
#include "ui/TrovikMain.h"
#include "ui/TrovikManager.h"

#include <wx/image.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// The start-up log sink: the controller replaces it at once with its own queue, so it only
// receives what is logged before; it stays open for the life of the process.
Log::StartupLog* startupLog = nullptr;

// A lookup of a required OEM value that failed: the box names the value, the program ends.
[[noreturn]] void fatalOEMError(const OEM::OEMError& error)
{
    const std::string text = std::string("The OEM configuration is missing a required value: ") + error.what();
    if (Application::GUIController::instance)
        Application::GUIController::instance->fatalError(text, std::string(), Utils::noTextVariables);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::_Exit(1);
}

// Set in the signal's own context when the program is asked to end, before the toolkit's
// handler runs from the main loop: the main thread's waits for locks hear it while no loop runs
// (the start-up) and whenever the loop is held in one.
volatile std::sig_atomic_t endAsked = 0;
struct sigaction toolkitHandlers[NSIG];

void noteEndAsked(int number, siginfo_t* info, void* context)
{
    endAsked = 1;
    const struct sigaction& chained = toolkitHandlers[number];
    if (chained.sa_flags & SA_SIGINFO) {
        if (chained.sa_sigaction)
            chained.sa_sigaction(number, info, context);
    } else if (chained.sa_handler != SIG_DFL && chained.sa_handler != SIG_IGN && chained.sa_handler) {
        chained.sa_handler(number);
    }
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

bool TrovikHarnwickApp::Initialize(int& argc, wxChar** argv)
{
    prepareToolkitEnvironment();
    return wxApp::Initialize(argc, argv);
}

void TrovikHarnwickApp::prepareToolkitEnvironment()
{
    // The windows draw nothing through OpenGL. Without this, opening the display probes the GL
    // visuals and loads the GL drivers, which took a third of the time from the start to the
    // first painted drive entry. A value the user set is kept.
    if (!wxGetEnv("GDK_GL", nullptr))
        wxSetEnv("GDK_GL", "disable");
    // A list with entries out of view shows its scroll bar: GTK's overlay scroll bars are drawn
    // only while the pointer moves over the list or its wheel turns, so eight drives showed six
    // and no sign of the other two. A value the user set is kept.
    if (!wxGetEnv("GTK_OVERLAY_SCROLLING", nullptr))
        wxSetEnv("GTK_OVERLAY_SCROLLING", "0");
}

bool TrovikHarnwickApp::OnInit()
{
    // Ended by the system or a script (SIGTERM), its terminal closed (SIGHUP) or interrupted
    // from it (SIGINT, SIGQUIT): the main window closes as if the user closed it, so the manager
    // writes its stores and the emulated machine's mounts are undone. An open message box or
    // dialog is answered as if closed first: destroying the main window under a dialog whose
    // loop still runs crashed the program and left its mounts behind.
    for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        SetSignalHandler(signal, [](int number) {
            LOG_INFO << "Asked to end (signal " << number << ")";
            WXUtils::endModalDialogsThen([] {
                if (wxWindow* top = wxTheApp->GetTopWindow())
                    top->Close(true);
                else
                    wxTheApp->ExitMainLoop();
            });
        });
        struct sigaction own {};
        if (::sigaction(signal, nullptr, &toolkitHandlers[signal]) == 0) {
            own.sa_sigaction = noteEndAsked;
            own.sa_flags = SA_SIGINFO | (toolkitHandlers[signal].sa_flags & SA_RESTART);
            own.sa_mask = toolkitHandlers[signal].sa_mask;
            ::sigaction(signal, &own, nullptr);
        }
    }
    m_threadStop = std::make_unique<Platform::ThreadStopScope>([] { return endAsked != 0; });

    // A later start wakes the first one before it opens any log or builds a manager: the
    // manager's start opens the debug log the settings name for writing (the first instance's
    // own file) and enumerates the drives, none of which a start that only wakes may do.
    std::string instanceId;
    bool alreadyRunning = false;
    const bool earlyCheck = linkedInstanceId(instanceId);
    if (earlyCheck) {
        m_instanceGuard = TrovikApp::InstanceGuard::create(instanceId, alreadyRunning);
        if (m_instanceGuard && alreadyRunning)
            meetRunningInstance(instanceId);
    }

    // The controller's 5 ms timer makes the toolkit run its idle processing 200 times a second.
    // Only the windows that ask for idle and update-UI events get them (the application object
    // always does): sending both to every control of the window at each tick cost more than
    // everything else the program does while it waits.
    wxIdleEvent::SetMode(wxIDLE_PROCESS_SPECIFIED);
    wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_SPECIFIED);

    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i].utf8_string());
    const std::string logPath = startupLogPath(arguments, Platform::tempFolder());
    if (!logPath.empty()) {
        // The default path lies in the temporary folder, where another user may have planted a
        // link or a file of that name: the start-up log opens only a file of this user.
        auto* sink = new Log::StartupLog(logPath);
        Log::setDispatcher(sink);
        delete startupLog;
        startupLog = sink;
        LOG_INFO << "Start-up log " << logPath;
    }

    // Work files a TRIM of an ended run left behind go, and volumes it took are mounted back.
    Platform::removeWorkFileLeftovers();

    try {
        new TrovikManager();
        // Asked to end while the start waited (for a store's lock another process holds): no
        // window is opened, and what the manager set up is undone as at a close.
        if (endAsked) {
            LOG_INFO << "Asked to end while starting; no window is opened";
            m_instanceGuard.reset();
            delete TrovikManager::instance;
            return false;
        }

        wxImage::AddHandler(new wxXPMHandler());
        wxImage::AddHandler(new wxPNGHandler());
        wxImage::AddHandler(new wxJPEGHandler());
        wxImage::AddHandler(new wxGIFHandler());

        if (!earlyCheck) {
            const OEM::Variant& id = TrovikManager::instance->oem().value("Settings/InstanceID").variant();
            m_instanceGuard = TrovikApp::InstanceGuard::create(id.getString(), alreadyRunning);
            if (m_instanceGuard && alreadyRunning)
                meetRunningInstance(id.getString());
        }

        m_mainWindow = new TrovikMain(nullptr, TrovikMain::kWindowId, wxGetTranslation("TrovikMain"), wxDefaultPosition, wxSize(400, 300));
        m_mainWindow->Show();
        SetTopWindow(m_mainWindow);
        if (m_instanceGuard)
            m_instanceGuard->listen([this] { CallAfter([this] { wakeMainWindow(); }); });
        Application::GUIController::restoreWindowGeometry(m_mainWindow, "MainWindow");
        // Once the window is up: what the last run's close could not write.
        CallAfter([] {
            if (TrovikManager::instance)
                TrovikManager::instance->tellWhatTheLastCloseDidNotWrite();
        });
    } catch (const OEM::OEMError& error) {
        fatalOEMError(error);
    }
    return true;
}

bool TrovikHarnwickApp::linkedInstanceId(std::string& id)
{
    const u8* block = nullptr;
    u32 size = 0;
    if (!OEM::linkedBlock(block, size))
        return false;
    Utils::PointerRandomAccessStream stream(block, size);
    OEM::OEMData data;
    if (!data.read(stream) || !data.root().hasValue("Settings/InstanceID"))
        return false;
    const OEM::Variant& value = data.root().value("Settings/InstanceID").variant();
    if (value.type() != OEM::vtString)
        return false;
    id = value.getString();
    return true;
}

void TrovikHarnwickApp::meetRunningInstance(const std::string& id)
{
    using TrovikApp::InstanceGuard;
    LOG_INFO << "Another instance is running; waking it";
    const InstanceGuard::WakeAnswer answer = m_instanceGuard->wakeFirst();
    const int firstProcess = m_instanceGuard->firstProcess();
    m_instanceGuard.reset();
    if (answer == InstanceGuard::WakeAnswer::Woken)
        endStart(0);
    // A first that took the wake-up but answered nothing showed nothing: ending here would leave
    // the user with no window and no word. It still holds the drives and may go on at any time,
    // so this start does not open a window beside it either; it says why.
    // (A signal to end cuts the wait for the answer short: this start then ends as asked.)
    if ((answer == InstanceGuard::WakeAnswer::Stopped || answer == InstanceGuard::WakeAnswer::Silent) &&
        Platform::threadStopRequested()) {
        LOG_INFO << "Asked to end while waiting for the other instance's answer";
        endStart(0);
    }
    if (answer == InstanceGuard::WakeAnswer::Stopped || answer == InstanceGuard::WakeAnswer::Silent)
        refuseBesideSilentInstance(answer == InstanceGuard::WakeAnswer::Stopped, firstProcess);
    // An ending instance is writing its settings (a store another process holds keeps it for up
    // to the finishing bound); ending here as well would leave the user with no window at all.
    const bool ending = answer == InstanceGuard::WakeAnswer::Ending;
    LOG_INFO << (ending ? "The other instance is ending; waiting for it to end"
                        : "The other instance could not be reached; waiting a moment for it to end");
    InstanceGuard::EndWait outcome = InstanceGuard::EndWait::StillRunning;
    m_instanceGuard = InstanceGuard::createOnceOthersEnded(id, ending ? kEndingWaitMs : kUnreachableWaitMs, outcome);
    if (outcome == InstanceGuard::EndWait::Ended) {
        LOG_INFO << "The other instance has ended; this start goes on";
        return;
    }
    if (outcome == InstanceGuard::EndWait::Stopped) {
        LOG_INFO << "Asked to end while waiting for the other instance to end";
        endStart(0);
    }
    // A start that meets a running instance loads no language file (it may not build a manager
    // while the other runs): the reason is said in English.
    const std::string why =
        ending ? "Another Trovik was still closing and did not end within " + std::to_string(kEndingWaitMs / 1000) +
                     " s, so this one was not started. Start Trovik again once the other one has ended."
               : "Another Trovik is running but could not be reached, so this one was not started.";
    LOG_WARNING << why;
    std::fprintf(stderr, "%s\n", why.c_str());
    wxMessageDialog box(nullptr, wxString::FromUTF8(why), "Trovik", wxOK | wxICON_INFORMATION | wxCENTRE);
    box.ShowModal();
    endStart(1);
}

void TrovikHarnwickApp::refuseBesideSilentInstance(bool stopped, int pid)
{
    // Said in English, as meetRunningInstance's other reasons: no language file is loaded yet.
    const std::string process = pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string();
    const std::string resume = pid > 0 ? "kill -CONT " + std::to_string(pid) : std::string("kill -CONT");
    const std::string why =
        stopped ? "Another Trovik" + process + " is stopped (suspended with Ctrl+Z or a stop signal), so this one " +
                      "was not started. Resume it (fg in its terminal, or " + resume +
                      ") or end it, then start Trovik again."
                : "Another Trovik" + process + " is running but did not answer within " +
                      std::to_string(TrovikApp::InstanceGuard::kAnswerWaitMs / 1000) +
                      " s, so this one was not started. Start Trovik again in a moment, or end the other one.";
    LOG_WARNING << why;
    std::fprintf(stderr, "%s\n", why.c_str());
    wxMessageDialog box(nullptr, wxString::FromUTF8(why), "Trovik", wxOK | wxICON_INFORMATION | wxCENTRE);
    box.ShowModal();
    endStart(1);
}

void TrovikHarnwickApp::endStart(int code)
{
    std::fflush(nullptr);
    std::_Exit(code);
}

void TrovikHarnwickApp::wakeMainWindow()
{
    if (m_mainWindow)
        m_mainWindow->wake();
}

int TrovikHarnwickApp::OnExit()
{
    m_mainWindow = nullptr;
    finishRun(std::move(m_instanceGuard));
    return wxApp::OnExit();
}

void TrovikHarnwickApp::finishRun(std::unique_ptr<TrovikApp::InstanceGuard> guard)
{
    // The window is gone: a later start is told to wait for this one's end rather than to end.
    if (guard)
        guard->setEnding();
    if (TrovikApp::TrovikManagerBase* manager = TrovikApp::TrovikManagerBase::instance) {
        manager->closeAtExit();
        delete manager;
    }
    // Given up only now: a second start made while the close waited for a store's lock ran
    // beside this one, read the settings before they were written, and wrote them over when it
    // closed.
    guard.reset();
    // The machine's own FUSE mounts are undone as the process ends. One whose daemon does not
    // answer (stopped) would hold the process for good: the kernel's last step of the unmount
    // waits for the daemon's answer, and no signal ends that wait. The process ends here
    // instead, its stores written, and leaves the machine's mounts to the next start's sweep.
    const std::vector<std::string> silent = ownMountsNotAnswering();
    if (!silent.empty()) {
        for (const std::string& folder : silent)
            LOG_WARNING << "The file system mounted at " << folder
                        << " does not answer: the machine's mounts are left to the next start";
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

std::vector<std::string> TrovikHarnwickApp::ownMountsNotAnswering()
{
    std::vector<std::string> silent;
    for (const Platform::MountEntry& mount : Platform::readMountInfo()) {
        if (mount.type.rfind("fuse", 0) != 0 || !Platform::MachineAttachment::isAttachmentFolder(mount.folder))
            continue;
        // Bounded as every look at a mount is; a look given up on before fails at once.
        Platform::MountedSpace space;
        if (Platform::mountedSpaceWithin(mount.folder, space) == ETIMEDOUT)
            silent.push_back(mount.folder);
    }
    return silent;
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
