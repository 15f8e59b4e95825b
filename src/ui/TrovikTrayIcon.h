// The main window's icon in the notification area: a left click or the menu's Show brings the
// window back, Exit closes the program through the window's normal close path. With the OEM
// options it turns closing ("Config/SysTray/CloseToSystray") and minimizing
// ("Config/SysTray/MinimizeToSystray") into hiding the window, and it refuses a log-off or
// shutdown while an operation runs. The main window creates it when the OEM enables it.
#pragma once

#include <wx/taskbar.h>

class wxCloseEvent;
class wxFrame;
class wxIconizeEvent;
class wxMenu;

namespace TrovikApp {

// Brings a frame back from the notification area or the task bar: not iconized, shown, in
// front, in that order (see the definition for why the order matters).
void restoreFrame(wxFrame& frame);

class TrovikTrayIcon : public wxTaskBarIcon {
public:
    static constexpr int kExitId = 10000;
    static constexpr int kShowId = 10001;

    explicit TrovikTrayIcon(wxFrame* frame);
    ~TrovikTrayIcon() override;

    bool closeToTray() const { return m_closeToTray; }
    bool minimizeToTray() const { return m_minimizeToTray; }
    bool exiting() const { return m_exiting; }
    // Why the icon hid the frame. The toolkit's own view of a hidden window (iconized or not,
    // even shown or not while map events are still under way) is not reliable on GTK, so the
    // frame asks this when a second start wakes it.
    enum Hidden { NotHidden, MinimizedToTray, ClosedToTray };
    Hidden hidden() const { return m_hidden; }

    // The menu of the icon; the toolkit shows and deletes it.
    wxMenu* CreatePopupMenu() override;

    // Brings the frame back: shown, not iconized, in front.
    void showFrame();

private:
    void onFrameIconize(wxIconizeEvent& event);
    void onFrameClose(wxCloseEvent& event);
    void onQueryEndSession(wxCloseEvent& event);
    void onEndSession(wxCloseEvent& event);
    void onLeftDown(wxTaskBarIconEvent& event);
    void onMenuCommand(wxCommandEvent& event);

    wxFrame* m_frame;
    bool m_closeToTray = false;
    bool m_minimizeToTray = false;
    bool m_exiting = false;
    Hidden m_hidden = NotHidden;
};

}  // namespace TrovikApp
