// The one top-level frame of Trovik: the skin strip with the logo and the help, About and
// refresh buttons, the page buttons, the column of category buttons, the drive list, the page
// area that holds one page at a time and the help strip under it. It follows the manager: new
// skins on onOEMChanged, new labels on onTranslationChanged, a refilled drive list on
// onDeviceListChanged, a new page on onActivePanelChanged, navigation greyed while an
// operation runs (onStateChanged). It refuses to close while an operation runs, asks for the
// language on its first timer tick when none is stored, and answers the key commands
// "language" and "experimental". A second start wakes it (wake).
#pragma once

#include "ui/TrovikManagerEventHandler.h"

#include <wx/frame.h>

#include <array>
#include <map>
#include <memory>

class TrovikPanel;
class wxBoxSizer;
class wxPanel;
class wxScrolledWindow;

namespace WXUtils {
class GradientPanel;
class TransparentBitmap;
class TransparentButton;
class TransparentText;
}  // namespace WXUtils

namespace TrovikApp {
class DeviceListBox;
class TrovikTrayIcon;
}  // namespace TrovikApp

class TrovikMain : public wxFrame, public TrovikApp::TrovikManagerEventHandler {
    wxDECLARE_DYNAMIC_CLASS(TrovikMain);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr int kWindowId = 10800;
    static constexpr int kTopPanelId = 10801;
    static constexpr int kHelpId = 10802;
    static constexpr int kAboutId = 10803;
    static constexpr int kRefreshId = 10804;
    static constexpr int kPage1Id = 10805;
    static constexpr int kPage2Id = 10806;
    static constexpr int kPage3Id = 10807;
    static constexpr int kCategoryPanelId = 10808;
    static constexpr int kDriveInfoId = 10809;
    static constexpr int kSmartId = 10810;
    static constexpr int kToolsId = 10811;
    static constexpr int kListId = 10812;
    static constexpr int kPageAreaId = 10813;
    static constexpr int kHelpPanelId = 10814;
    static constexpr int kPage4Id = 10815;
    static constexpr int kPage5Id = 10816;

    TrovikMain();
    TrovikMain(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxSize(400, 300), long style = wxDEFAULT_FRAME_STYLE);
    ~TrovikMain() override;

    // The frame always takes id 10800, no parent and the default position.
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxSize(400, 300), long style = wxDEFAULT_FRAME_STYLE);
    void CreateControls();

    // What a second start asks of the first one: an iconized window is restored (a hidden one
    // stays hidden), then the window asks for attention.
    void wake();
    // Whether wake brings the window back, by why the tray icon hid it (0 not hidden,
    // 1 minimized into the notification area, 2 closed into it) and the iconized state.
    static bool wakeRestores(int hidden, bool iconized);

    void onOEMChanged() override { applyGraphics(); }
    void onTranslationChanged() override { applyTexts(); }
    void onSettingsChanged() override {}
    void onNotification(const std::string&) override {}
    void onCommand(const std::string& command) override;
    void onTimer() override;
    void onDeviceListChanged() override { fillDeviceList(); }
    void onActivePanelChanged() override;
    void onActiveDeviceChanged() override;
    void onStateChanged() override { updateControlStates(); }

    void applyGraphics();
    void applyTexts();
    void fillDeviceList();
    void updateControlStates();
    void updatePageButtons();
    void setButtonSkin(WXUtils::TransparentButton* button, const std::string& key, bool down);

    // The help key of a page number; empty for 0 and any number without a page.
    static const char* helpKey(int page);
    // The page a page button (position 0..4) leads to from the page shown; 0 for none.
    static int pageButtonTarget(int position, int shownPage);

    TrovikApp::DeviceListBox* driveList() const { return m_driveList; }
    TrovikPanel* currentPage() const { return m_currentPage; }
    WXUtils::TransparentText* helpText() const { return m_helpText; }
    WXUtils::TransparentButton* button(int id) const;
    TrovikApp::TrovikTrayIcon* trayIcon() const { return m_trayIcon.get(); }
    const std::map<wxWindow*, std::string>& skinCache() const { return m_skinCache; }
    bool firstTickDone() const { return m_firstTickDone; }

private:
    void relayoutChildren();
    void changePage(int page);
    void onClose(wxCloseEvent& event);
    void onSize(wxSizeEvent& event);
    void onHelp(wxCommandEvent& event);
    void onAbout(wxCommandEvent& event);
    void onRefreshDrives(wxCommandEvent& event);
    void onCategoryDriveInfo(wxCommandEvent& event);
    void onCategorySmart(wxCommandEvent& event);
    void onCategoryTools(wxCommandEvent& event);
    void onPageButton1(wxCommandEvent& event);
    void onPageButton2(wxCommandEvent& event);
    void onPageButton3(wxCommandEvent& event);
    void onPageButton4(wxCommandEvent& event);
    void onPageButton5(wxCommandEvent& event);
    void onPageButton(int position);
    void onDeviceSelected(wxCommandEvent& event);
    void firstStartLanguage();

    WXUtils::GradientPanel* m_topPanel = nullptr;
    WXUtils::TransparentBitmap* m_logo = nullptr;
    WXUtils::TransparentButton* m_helpButton = nullptr;
    WXUtils::TransparentButton* m_aboutButton = nullptr;
    WXUtils::TransparentButton* m_refreshButton = nullptr;
    wxBoxSizer* m_pageButtonSizer = nullptr;
    std::array<WXUtils::TransparentButton*, 5> m_pageButtons{};
    WXUtils::GradientPanel* m_categoryPanel = nullptr;
    std::array<WXUtils::TransparentButton*, 3> m_categoryButtons{};
    TrovikApp::DeviceListBox* m_driveList = nullptr;
    // Scrolls vertically when a page needs more height than the window gives it.
    wxScrolledWindow* m_pageArea = nullptr;
    wxBoxSizer* m_pageSizer = nullptr;
    WXUtils::GradientPanel* m_helpPanel = nullptr;
    WXUtils::TransparentBitmap* m_helpBitmap = nullptr;
    WXUtils::TransparentText* m_helpText = nullptr;
    std::unique_ptr<TrovikApp::TrovikTrayIcon> m_trayIcon;
    bool m_firstTickDone = false;
    std::map<wxWindow*, std::string> m_skinCache;
    TrovikPanel* m_currentPage = nullptr;
};
