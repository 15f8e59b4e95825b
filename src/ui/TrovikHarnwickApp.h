// The wxApp of Trovik. OnInit guards the single instance first (a later start wakes the first
// one's main window and ends with code 0, before it opens a log or builds a manager; a first one
// that is ending is waited for, a bounded time, and the later start then runs as the first, or
// says why it does not), installs
// the start-up log named by "/debug[:path]", creates the one manager, registers the image
// handlers and shows the main window. Its event filter
// turns the key sequences registered with the GUI controller into commands. A missing required
// OEM value ends the program through the fatal-error box.
#pragma once

#include "platform/FileIO.h"
#include "ui/InstanceGuard.h"

#include <wx/app.h>

#include <memory>
#include <string>
#include <vector>

class TrovikManager;
class TrovikMain;

class TrovikHarnwickApp : public wxApp {
public:
    // Before the toolkit opens the display: prepareToolkitEnvironment.
    bool Initialize(int& argc, wxChar** argv) override;
    // GDK_GL=disable (nothing is drawn through OpenGL) and GTK_OVERLAY_SCROLLING=0 (scroll bars
    // stay in view), each unless the environment sets it.
    static void prepareToolkitEnvironment();
    bool OnInit() override;
    int OnExit() override;
    int FilterEvent(wxEvent& event) override;
    bool OnExceptionInMainLoop() override;
    void OnUnhandledException() override;

    // The start-up log file the arguments ask for: the last argument whose first six characters
    // are "/debug" in any case; shorter than eight characters, the temporary folder +
    // "/trovik.log", else the text from the eighth character on, as given. Empty for none.
    static std::string startupLogPath(const std::vector<std::string>& arguments, const std::string& tempFolder);

    TrovikMain* mainWindow() const { return m_mainWindow; }

    // The end of a run once its main loop is over (OnExit): the instance guard answers later
    // starts "ending", the manager's close-time writes (TrovikManagerBase::closeAtExit), the
    // manager deleted, and only then the instance guard given up, so that a later start finds
    // this one running until its settings are written.
    // A FUSE mount of the machine's own whose daemon does not answer then ends the process at
    // once (exit code 0), its mounts left to the next start's sweep: their release would wait
    // for that daemon without end.
    static void finishRun(std::unique_ptr<TrovikApp::InstanceGuard> guard);
    // The folders of the machine's own FUSE mounts whose file systems do not answer a look
    // (bounded as every look at a mount is).
    static std::vector<std::string> ownMountsNotAnswering();

    // How long a later start waits for an ending first instance: its close waits up to the
    // finishing bound for each store another process holds, then lets go of the drives.
    static constexpr u32 kEndingWaitMs = 20000;
    // How long it waits for a first instance that did not answer: one that has just let go of its
    // socket ends within moments.
    static constexpr u32 kUnreachableWaitMs = 2000;

    // The instance id of the OEM configuration linked into the program, read without a
    // manager; false when the program has no linked configuration or it names none.
    static bool linkedInstanceId(std::string& id);

private:
    void wakeMainWindow();
    // A later start: wakes the first instance and ends the process with code 0. A first that
    // does not answer is not taken as woken (refuseBesideSilentInstance). A first
    // instance that is ending (or cannot be reached) is waited for; once it has ended this start
    // holds the guard as the first and goes on. Otherwise it says why it does not start and ends
    // with code 1; asked to end while it waits, it ends with code 0.
    void meetRunningInstance(const std::string& id);
    // A later start whose wake-up the first instance took but did not answer (stopped, or not
    // answering in time): says so, naming the first's process, and ends with code 1.
    [[noreturn]] static void refuseBesideSilentInstance(bool stopped, int pid);
    [[noreturn]] static void endStart(int code);

    std::unique_ptr<TrovikApp::InstanceGuard> m_instanceGuard;
    TrovikMain* m_mainWindow = nullptr;
    // The main thread's stop: a signal asking the program to end.
    std::unique_ptr<Platform::ThreadStopScope> m_threadStop;
};

wxDECLARE_APP(TrovikHarnwickApp);
