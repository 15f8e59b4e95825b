// The main window. This version is a plain frame that lists the drives the manager shows (model,
// serial, mount points) and keeps the window-level duties: the key sequences for the language
// dialog and the experimental-features question, the wake-up by a second start (restore when
// iconized, then ask for attention), and the closing rule (refused while an operation runs;
// the geometry is saved).
#pragma once

#include "ui/TrovikManagerEventHandler.h"

#include <wx/frame.h>

class wxListBox;

class TrovikMain : public wxFrame, public TrovikApp::TrovikManagerEventHandler {
public:
    static constexpr int kWindowId = 10800;
    static constexpr int kListId = 10801;

    TrovikMain(wxWindow* parent, const wxString& title, const wxSize& size);
    ~TrovikMain() override;

    // What a second start asks of the first one.
    void wake();

    void onOEMChanged() override {}
    void onTranslationChanged() override;
    void onSettingsChanged() override {}
    void onNotification(const std::string&) override {}
    void onCommand(const std::string& command) override;
    void onTimer() override {}
    void onDeviceListChanged() override;
    void onActivePanelChanged() override {}
    void onActiveDeviceChanged() override;
    void onStateChanged() override;

    wxListBox* driveList() const { return m_list; }

private:
    void onClose(wxCloseEvent& event);
    void onSelect(wxCommandEvent& event);
    void fillList();

    wxListBox* m_list = nullptr;
    bool m_filling = false;
};
