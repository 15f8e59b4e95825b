/*
 * Keeps the main frame's notification-area icon in step with the frame. The constructor binds the
 * frame's iconize and close events, the application's session-end events and the icon's left
 * click, reads two OEM flags and sets the icon; the destructor unbinds the same handlers and
 * removes the icon. A close or minimize can be turned into hiding, recorded in m_hidden, while
 * m_exiting lets a close through after Exit or a session end. While the manager is busy, Exit is
 * disabled and a log-off is refused.
 */
#include "ui/TrovikTrayIcon.h"

#include "framework/gui/WXText.h"
#include "runtime/Log.h"
#include "ui/TrovikManager.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/menu.h>

namespace TrovikApp {

namespace {

// Reads an OEM option from the manager's UI group as a boolean.
bool oemFlag(const char* key)
{
    return trovikManager().uiGroup().value(key).variant().getBool();
}

}  // namespace

void restoreFrame(wxFrame& frame)
{
    // A frame the window manager iconified keeps that state while it is hidden. Shown first, it
    // would be mapped iconified again (the toolkit asks for an iconic start), and a deiconify
    // sent before the map arrives is lost: the user had to click twice. Deiconified while still
    // unmapped, it is mapped as a normal window.
    frame.Iconize(false);
    frame.Show();
    frame.Raise();
}

TrovikTrayIcon::TrovikTrayIcon(wxFrame* frame) : m_frame(frame)
{
    m_frame->Bind(wxEVT_ICONIZE, &TrovikTrayIcon::onFrameIconize, this);
    m_frame->Bind(wxEVT_CLOSE_WINDOW, &TrovikTrayIcon::onFrameClose, this);
    wxTheApp->Bind(wxEVT_QUERY_END_SESSION, &TrovikTrayIcon::onQueryEndSession, this);
    wxTheApp->Bind(wxEVT_END_SESSION, &TrovikTrayIcon::onEndSession, this);
    Bind(wxEVT_TASKBAR_LEFT_DOWN, &TrovikTrayIcon::onLeftDown, this);
    // A failure is only logged; the handlers stay bound and the flags are still read.
    if (!SetIcon(wxBitmapBundle(m_frame->GetIcon()), wxFromWide(trovikManager().translate("SysTray.ToolTip"))))
        LOG_WARNING << "The notification-area icon could not be set";
    m_closeToTray = oemFlag("Config/SysTray/CloseToSystray");
    m_minimizeToTray = oemFlag("Config/SysTray/MinimizeToSystray");
    m_exiting = false;
}

TrovikTrayIcon::~TrovikTrayIcon()
{
    m_frame->Unbind(wxEVT_ICONIZE, &TrovikTrayIcon::onFrameIconize, this);
    m_frame->Unbind(wxEVT_CLOSE_WINDOW, &TrovikTrayIcon::onFrameClose, this);
    wxTheApp->Unbind(wxEVT_QUERY_END_SESSION, &TrovikTrayIcon::onQueryEndSession, this);
    wxTheApp->Unbind(wxEVT_END_SESSION, &TrovikTrayIcon::onEndSession, this);
    Unbind(wxEVT_TASKBAR_LEFT_DOWN, &TrovikTrayIcon::onLeftDown, this);
    RemoveIcon();
}

wxMenu* TrovikTrayIcon::CreatePopupMenu()
{
    auto* menu = new wxMenu();
    menu->Append(kShowId, wxFromWide(trovikManager().translate("SysTray.Show")));
    menu->Append(kExitId, wxFromWide(trovikManager().translate("SysTray.Exit")));
    // Exit is greyed while the manager is busy, so a running operation cannot be left through the
    // menu.
    menu->Enable(kExitId, !trovikManager().isBusy());
    menu->Bind(wxEVT_MENU, &TrovikTrayIcon::onMenuCommand, this);
    return menu;
}

void TrovikTrayIcon::showFrame()
{
    m_hidden = NotHidden;
    TrovikApp::restoreFrame(*m_frame);
}

void TrovikTrayIcon::onFrameIconize(wxIconizeEvent& event)
{
    // Only an iconize, not a restore, hides the frame, and only with the OEM option on.
    if (event.IsIconized() && m_minimizeToTray) {
        m_frame->Show(false);
        m_hidden = MinimizedToTray;
    }
}

void TrovikTrayIcon::onFrameClose(wxCloseEvent& event)
{
    // A close that cannot be vetoed, or one asked for by Exit or a session end, passes through
    // instead of hiding.
    if (m_closeToTray && !m_exiting && !trovikManager().isBusy() && event.CanVeto()) {
        event.Veto();
        event.StopPropagation();
        m_frame->Show(false);
        m_hidden = ClosedToTray;
        LOG_INFO << "Main window hidden in the notification area";
        return;
    }
    event.Skip();
    // Cleared once used, so the next close is judged afresh.
    m_exiting = false;
}

void TrovikTrayIcon::onQueryEndSession(wxCloseEvent& event)
{
    TrovikManager& m = trovikManager();
    if (m.isBusy()) {
        m.showWhileBusy(m.translate("SysTray.CancelOperationBeforeShutdown"),
                        m.translate("SysTray.CancelOperationBeforeShutdownHeader"), wxOK, wxTheApp->GetTopWindow());
        // Vetoed only where the toolkit allows it.
        if (event.CanVeto())
            event.Veto();
        return;
    }
    event.Skip();
    // The frame close that follows must not be turned into hiding.
    m_exiting = true;
}

void TrovikTrayIcon::onEndSession(wxCloseEvent& event)
{
    event.Skip();
    m_exiting = true;
    // The session is ending and cannot be refused, so no later close may hide the frame.
    m_closeToTray = false;
}

void TrovikTrayIcon::onLeftDown(wxTaskBarIconEvent&) { showFrame(); }

void TrovikTrayIcon::onMenuCommand(wxCommandEvent& event)
{
    switch (event.GetId()) {
    case kShowId:
        showFrame();
        break;
    case kExitId: {
        m_exiting = true;
        // The close goes through the frame's normal close path once the menu is gone.
        wxFrame* frame = m_frame;
        frame->CallAfter([frame] { frame->Close(); });
        break;
    }
    default:
        // Other ids are left to other handlers.
        event.Skip();
        break;
    }
}

}  // namespace TrovikApp
