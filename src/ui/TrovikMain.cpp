/*
 * Builds and runs the program's main frame. Its top panel holds the logo, the Help, About and
 * Refresh buttons and five page buttons; the middle holds the category column, the drive list and
 * a scrolled page area; the bottom panel shows help text. The manager holds the state: active page
 * 0 to 9, active drive and busy flag. Button handlers only ask the manager for a change, and the
 * frame redraws in onActivePanelChanged and onActiveDeviceChanged. Page 1 is drive information,
 * pages 2 to 4 are the SMART pages and pages 5 to 9 are the tools pages. The page buttons and the
 * help text follow that numbering.
 */
#include "ui/TrovikMain.h"

#include "framework/gui/WXText.h"
#include "ui/TrovikAbout.h"

#include "framework/gui/GradientPanel.h"
#include "framework/gui/TransparentBitmap.h"
#include "framework/gui/TransparentButton.h"
#include "framework/gui/TransparentText.h"
#include "framework/gui/WXUtils.h"
#include "runtime/ChildProcess.h"
#include "runtime/Log.h"
#include "ui/DeviceListBox.h"
#include "ui/PageFactory.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikLanguage.h"
#include "ui/TrovikManager.h"
#include "ui/TrovikPanel.h"
#include "ui/TrovikTrayIcon.h"

#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/icon.h>
#include <wx/intl.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>

#include <algorithm>

wxIMPLEMENT_DYNAMIC_CLASS(TrovikMain, wxFrame);

wxBEGIN_EVENT_TABLE(TrovikMain, wxFrame)
    EVT_CLOSE(TrovikMain::onClose)
    EVT_SIZE(TrovikMain::onSize)
    EVT_BUTTON(TrovikMain::kHelpId, TrovikMain::onHelp)
    EVT_BUTTON(TrovikMain::kAboutId, TrovikMain::onAbout)
    EVT_BUTTON(TrovikMain::kRefreshId, TrovikMain::onRefreshDrives)
    EVT_BUTTON(TrovikMain::kPage1Id, TrovikMain::onPageButton1)
    EVT_BUTTON(TrovikMain::kPage2Id, TrovikMain::onPageButton2)
    EVT_BUTTON(TrovikMain::kPage3Id, TrovikMain::onPageButton3)
    EVT_BUTTON(TrovikMain::kPage4Id, TrovikMain::onPageButton4)
    EVT_BUTTON(TrovikMain::kPage5Id, TrovikMain::onPageButton5)
    EVT_BUTTON(TrovikMain::kDriveInfoId, TrovikMain::onCategoryDriveInfo)
    EVT_BUTTON(TrovikMain::kSmartId, TrovikMain::onCategorySmart)
    EVT_BUTTON(TrovikMain::kToolsId, TrovikMain::onCategoryTools)
    EVT_LISTBOX(TrovikMain::kListId, TrovikMain::onDeviceSelected)
wxEND_EVENT_TABLE()

namespace {


// An OEM boolean of the group "UI"; false when the value has another type.
bool uiFlag(const char* key) { return trovikManager().uiGroup().value(key).variant().getBool(); }

// An OEM integer of the group "UI"; -1 when the value has another type.
int uiInteger(const char* key)
{
    // An absent or non-integer value gives -1, which the size limits in CreateControls then raise
    // to their floor of 100.
    const OEM::Variant& v = trovikManager().uiGroup().value(key).variant();
    return v.type() == OEM::vtInt32 ? v.getInt32() : -1;
}

const OEM::Value& uiValue(const char* key) { return trovikManager().uiGroup().value(key); }

// The page buttons by position: skin key and label key in the SMART and the tools column.
struct PageButtonFace {
    const char* smartSkin;
    const char* smartLabel;
    const char* toolsSkin;
    const char* toolsLabel;
};
// Indexed by page-button position. Positions 3 and 4 have no SMART face; updatePageButtons reads
// the SMART fields only for positions 0 to 2.
constexpr PageButtonFace kPageButtonFaces[5] = {
    {"Smart/ButtonAttributes", "MainWindow.SMARTDataButton", "Tools/ButtonOptimize", "MainWindow.OptimizeButton"},
    {"Smart/ButtonQuickDiag", "MainWindow.QuickDiagButton", "Tools/ButtonOverprovision", "MainWindow.OverprovisionButton"},
    {"Smart/ButtonFullDiag", "MainWindow.FullDiagButton", "Tools/ButtonClone", "MainWindow.CloneButton"},
    {nullptr, nullptr, "Tools/ButtonWipe", "MainWindow.WipeButton"},
    {nullptr, nullptr, "Tools/ButtonSettings", "MainWindow.SettingsButton"},
};

// Indexed as m_categoryButtons: drive information, SMART, tools. setButtonSkin adds "Down" to mark
// the pressed one.
constexpr const char* kCategorySkins[3] = {"ButtonDriveInfo", "ButtonSmart", "ButtonTools"};

}  // namespace

TrovikMain::TrovikMain() = default;

TrovikMain::TrovikMain(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                       const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

TrovikMain::~TrovikMain()
{
    // The notification-area icon goes first. The hot keys are unregistered only while a manager
    // instance still exists.
    m_trayIcon.reset();
    if (TrovikManager::instance) {
        trovikManager().unregisterHotKey("language");
        trovikManager().unregisterHotKey("experimental");
    }
}

bool TrovikMain::Create(wxWindow*, wxWindowID, const wxString& caption, const wxPoint&, const wxSize& size, long)
{
    // Parent, id, position and style arguments are ignored: the frame is always top-level, and its
    // maximize and minimize boxes come from the OEM flags.
    long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER;
    if (uiFlag("Config/MainWindow/AllowMaximize"))
        style |= wxMAXIMIZE_BOX;
    if (uiFlag("Config/MainWindow/AllowMinimize"))
        style |= wxMINIMIZE_BOX;
    wxFrame::Create(nullptr, kWindowId, caption, wxDefaultPosition, size, style, "frame");
    CreateControls();
    // The frame takes its minimum size now: centred at the size it was made with, it would hang
    // off the screen's edge where no window manager moves it.
    wxSize frameSize = GetSize();
    frameSize.IncTo(GetMinSize());
    if (frameSize != GetSize())
        SetSize(frameSize);
    Centre(wxBOTH);

    // Both hot keys share the same modifiers; experimental copies language and changes only its
    // command and key, 'L' against 'E'. Their commands arrive in onCommand.
    Application::HotKey language;
    language.modifiers = 2 | 4;
    language.command = "language";
    language.keyCodes = {'L'};
    trovikManager().registerHotKey(language);
    Application::HotKey experimental = language;
    experimental.command = "experimental";
    experimental.keyCodes = {'E'};
    trovikManager().registerHotKey(experimental);

    // Skins before texts, and both before the list is filled, so the list's item height is
    // measured with the styled font.
    applyGraphics();
    applyTexts();
    fillDeviceList();

    // The frame always opens on the drive-information page.
    if (trovikManager().activePanel() != TrovikManager::pnDriveInfo)
        trovikManager().setActivePanel(TrovikManager::pnDriveInfo);

    // With no active drive, the first drive becomes active, and the list is given the same
    // selection by hand.
    if (!trovikManager().activeDevice()) {
        trovikManager().ensureDevices();
        if (trovikManager().deviceCount() > 0) {
            trovikManager().setActiveDevice(0);
            m_driveList->SetSelection(0);
        }
    }
    return true;
}

void TrovikMain::CreateControls()
{
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(frameSizer);

    m_topPanel = new WXUtils::GradientPanel(this, kTopPanelId, wxDefaultPosition, wxDefaultSize,
                                            wxBORDER_NONE | wxTAB_TRAVERSAL | wxFULL_REPAINT_ON_RESIZE, "panel");
    frameSizer->Add(m_topPanel, 0, wxEXPAND);
    auto* topSizer = new wxBoxSizer(wxVERTICAL);
    m_topPanel->SetSizer(topSizer);
    m_logo = new WXUtils::TransparentBitmap(m_topPanel, wxID_STATIC, wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");
    topSizer->Add(m_logo, 1, wxALL, 5);
    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    topSizer->Add(buttonRow, 1, wxEXPAND);
    auto* tools = new wxBoxSizer(wxHORIZONTAL);
    buttonRow->Add(tools, 0, wxALIGN_CENTER_VERTICAL);
    auto makeButton = [](wxWindow* parent, int id) {
        return new WXUtils::TransparentButton(parent, id, wxDefaultPosition, wxDefaultSize, 0, "button");
    };
    m_helpButton = makeButton(m_topPanel, kHelpId);
    m_aboutButton = makeButton(m_topPanel, kAboutId);
    m_refreshButton = makeButton(m_topPanel, kRefreshId);
    for (wxWindow* b : {m_helpButton, m_aboutButton, m_refreshButton})
        tools->Add(b, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    buttonRow->Add(5, 5, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_pageButtonSizer = new wxBoxSizer(wxHORIZONTAL);
    buttonRow->Add(m_pageButtonSizer, 0, wxALIGN_CENTER_VERTICAL);
    const int pageIds[5] = {kPage1Id, kPage2Id, kPage3Id, kPage4Id, kPage5Id};
    for (int i = 0; i < 5; ++i) {
        m_pageButtons[i] = makeButton(m_topPanel, pageIds[i]);
        m_pageButtonSizer->Add(m_pageButtons[i], 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    }

    auto* middle = new wxBoxSizer(wxHORIZONTAL);
    frameSizer->Add(middle, 1, wxEXPAND);
    m_categoryPanel = new WXUtils::GradientPanel(this, kCategoryPanelId, wxDefaultPosition, wxDefaultSize,
                                                 wxBORDER_NONE | wxTAB_TRAVERSAL, "panel");
    middle->Add(m_categoryPanel, 0, wxEXPAND);
    auto* categorySizer = new wxBoxSizer(wxVERTICAL);
    m_categoryPanel->SetSizer(categorySizer);
    const int categoryIds[3] = {kDriveInfoId, kSmartId, kToolsId};
    for (int i = 0; i < 3; ++i) {
        m_categoryButtons[i] = makeButton(m_categoryPanel, categoryIds[i]);
        categorySizer->Add(m_categoryButtons[i], 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    }
    m_driveList = new TrovikApp::DeviceListBox(this, kListId, wxDefaultPosition, wxSize(200, -1),
                                               wxLB_SINGLE | wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE, "listBox");
    middle->Add(m_driveList, 0, wxEXPAND);
    m_pageArea = new wxScrolledWindow(this, kPageAreaId, wxDefaultPosition, wxDefaultSize,
                                      wxBORDER_NONE | wxTAB_TRAVERSAL | wxVSCROLL, "panel");
    // Vertical scrolling only, in steps of 10 pixels.
    m_pageArea->SetScrollRate(0, 10);
    // A window made smaller leaves the page its height and gives it a scroll bar; made larger,
    // the bar goes once the page fits.
    m_pageArea->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        // Deferred until the size change has been handled, so FitInside works on the new client
        // size.
        CallAfter([this] {
            if (m_pageArea)
                m_pageArea->FitInside();
        });
    });
    middle->Add(m_pageArea, 1, wxEXPAND | wxALL, 5);
    m_pageSizer = new wxBoxSizer(wxHORIZONTAL);
    m_pageArea->SetSizer(m_pageSizer);

    m_helpPanel = new WXUtils::GradientPanel(this, kHelpPanelId, wxDefaultPosition, wxDefaultSize,
                                             wxBORDER_NONE | wxTAB_TRAVERSAL, "panel");
    frameSizer->Add(m_helpPanel, 0, wxEXPAND);
    auto* helpSizer = new wxBoxSizer(wxHORIZONTAL);
    m_helpPanel->SetSizer(helpSizer);
    m_helpBitmap = new WXUtils::TransparentBitmap(m_helpPanel, wxID_STATIC, wxDefaultPosition, wxDefaultSize, 0,
                                                  "staticBitmap");
    helpSizer->Add(m_helpBitmap, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    auto* helpColumn = new wxBoxSizer(wxVERTICAL);
    helpSizer->Add(helpColumn, 1, wxEXPAND);
    m_helpText = new WXUtils::TransparentText(m_helpPanel, wxID_STATIC, wxGetTranslation("Static text"),
                                              wxDefaultPosition, wxDefaultSize, 0, "staticText");
    helpColumn->Add(m_helpText, 1, wxEXPAND | wxALL, 5);

    // Size limits: never below 100 x 100; without maximizing, the maximum is set first.
    const int minWidth = std::max(uiInteger("Config/MainWindow/MinWidth"), 100);
    const int minHeight = std::max(uiInteger("Config/MainWindow/MinHeight"), 100);
    if (!uiFlag("Config/MainWindow/AllowMaximize"))
        SetMaxSize(wxSize(std::max(uiInteger("Config/MainWindow/MaxWidth"), minWidth),
                          std::max(uiInteger("Config/MainWindow/MaxHeight"), minHeight)));
    SetMinSize(wxSize(minWidth, minHeight));

    // The saved geometry is restored only after the limits are set.
    Application::GUIController::restoreWindowGeometry(this, "MainWindow");
    m_driveList->setLayoutMode(TrovikApp::DeviceListBox::IconTopLeft);
    m_driveList->Refresh();
}

// Finds a button by window id among the tool, page and category buttons; nullptr when none has
// that id.
WXUtils::TransparentButton* TrovikMain::button(int id) const
{
    for (WXUtils::TransparentButton* b : {m_helpButton, m_aboutButton, m_refreshButton})
        if (b && b->GetId() == id)
            return b;
    for (WXUtils::TransparentButton* b : m_pageButtons)
        if (b && b->GetId() == id)
            return b;
    for (WXUtils::TransparentButton* b : m_categoryButtons)
        if (b && b->GetId() == id)
            return b;
    return nullptr;
}

void TrovikMain::applyGraphics()
{
    TrovikManager& m = trovikManager();
    const wxBitmap icon = WXUtils::bitmapFromValue(uiValue("Graphics/MainWindow/Icon"));
    // An icon that fails to load leaves the frame's icon unchanged.
    if (icon.IsOk()) {
        wxIcon frameIcon;
        frameIcon.CopyFromBitmap(icon);
        SetIcon(frameIcon);
    }

    // Rebuilt on each call, and only when the OEM enables the notification area.
    m_trayIcon.reset();
    if (uiFlag("Config/SysTray/Enabled"))
        m_trayIcon = std::make_unique<TrovikApp::TrovikTrayIcon>(this);

    m_logo->SetBitmap(WXUtils::bitmapFromValue(uiValue("Graphics/MainWindow/Logo")));
    m_helpBitmap->SetBitmap(WXUtils::bitmapFromValue(uiValue("Graphics/MainWindow/Help")));

    const OEM::Group& ui = m.uiGroup();
    // Only the three tool buttons are skinned here; category and page buttons take their skins in
    // updatePageButtons through setButtonSkin.
    WXUtils::applyButtonBitmaps(*m_refreshButton, ui.group("Graphics/MainWindow/ButtonRefreshDrives"));
    WXUtils::applyButtonBitmaps(*m_aboutButton, ui.group("Graphics/MainWindow/ButtonAbout"));
    WXUtils::applyButtonBitmaps(*m_helpButton, ui.group("Graphics/MainWindow/ButtonHelp"));

    m.applyStyle(this, "Main");
    for (wxWindow* b : {m_refreshButton, m_aboutButton, m_helpButton})
        m.applyStyle(b, "Button");
    for (wxWindow* b : m_categoryButtons)
        m.applyStyle(b, "Button");
    // All five page buttons in one style: the tools column's fourth and fifth are shown on the
    // same skins as the others and would be left in the toolkit's font and colour.
    for (WXUtils::TransparentButton* b : m_pageButtons)
        m.applyStyle(b, "Button");
    m.applyStyle(m_driveList, "List");
    for (wxWindow* panel : {static_cast<wxWindow*>(m_topPanel), static_cast<wxWindow*>(m_categoryPanel),
                            static_cast<wxWindow*>(m_helpPanel)}) {
        m.applyStyle(panel, "Main");
        // Refreshed so the panels repaint in their new style.
        panel->Refresh();
    }
    m.applyStyle(m_helpText, "Help");
    updatePageButtons();
}

void TrovikMain::applyTexts()
{
    m_refreshButton->SetLabel(translated("MainWindow.RefreshButton"));
    m_aboutButton->SetLabel(translated("MainWindow.AboutButton"));
    m_helpButton->SetLabel(translated("MainWindow.HelpButton"));
    m_categoryButtons[0]->SetLabel(translated("MainWindow.DriveInfoButton"));
    m_categoryButtons[1]->SetLabel(translated("MainWindow.SMARTCategoryButton"));
    m_categoryButtons[2]->SetLabel(translated("MainWindow.ToolsCategoryButton"));
    SetTitle(translated("MainWindow.Title"));
    // Labels change length with the language, so each child is refitted to its new content.
    relayoutChildren();
}

void TrovikMain::relayoutChildren()
{
    // Frozen while children are resized, so the window redraws once at the end; thawed in reverse
    // order.
    Freeze();
    m_driveList->Freeze();
    for (wxWindow* child : GetChildren())
        if (!dynamic_cast<wxDialog*>(child))
            child->Fit();
    m_driveList->Refresh();
    Layout();
    m_driveList->Thaw();
    Thaw();
}

void TrovikMain::fillDeviceList()
{
    TrovikManager& m = trovikManager();
    const char* activeId = m.activeDeviceIdentifier();
    const std::string active = activeId ? activeId : "";
    m_driveList->clear();

    wxMemoryDC dc;
    dc.SetFont(m_driveList->GetFont());
    // Two text lines plus 28 pixels: with a 15-pixel line, entries are 58 pixels high.
    m_driveList->setItemHeight(2 * dc.GetTextExtent("X").y + 28);

    const u32 count = m.deviceCount();
    for (u32 i = 0; i < count; ++i) {
        TrovikDevice* device = m.device(i);
        // Entries are appended in the manager's order, so a list index is also a manager device
        // index, which onDeviceSelected relies on.
        const int index = m_driveList->append();
        m_driveList->entry(index)->setDevice(device);
        if (device->physicalDevice()->getIdentifier() == active)
            m_driveList->SetSelection(index);
    }
    LOG_INFO << "Drive list shows " << count << " drives";
}

void TrovikMain::onActiveDeviceChanged()
{
    // The list follows the active drive when another window or a refresh changes it.
    const char* active = trovikManager().activeDeviceIdentifier();
    for (size_t i = 0; i < m_driveList->count(); ++i) {
        TrovikDevice* device = m_driveList->entry(i)->device();
        // With no active drive, or none listed, the selection is left as it is.
        if (active && device && device->physicalDevice()->getIdentifier() == std::string(active)) {
            // Set only when it differs.
            if (m_driveList->GetSelection() != static_cast<int>(i))
                m_driveList->SetSelection(static_cast<int>(i));
            return;
        }
    }
}

void TrovikMain::updateControlStates()
{
    TrovikManager& m = trovikManager();
    const bool idle = !m.isBusy();
    m_driveList->Enable(idle);
    m_refreshButton->Enable(idle);
    m_aboutButton->Enable(idle);
    for (WXUtils::TransparentButton* b : m_categoryButtons)
        b->Enable(idle);
    for (WXUtils::TransparentButton* b : m_pageButtons)
        b->Enable(idle);
    // Help also needs the string "Help.URL" in the translations.
    m_helpButton->Enable(idle && m.translationManager().hasString("Help.URL"));
}

void TrovikMain::onCommand(const std::string& command)
{
    // The commands of the hot keys registered in Create.
    if (command == "language")
        TrovikLanguage::choose(this);
    else if (command == "experimental")
        trovikManager().askExperimentalMode();
}

void TrovikMain::onTimer()
{
    // Only the first tick does anything.
    if (m_firstTickDone)
        return;
    m_firstTickDone = true;
    TrovikManager& m = trovikManager();
    // A stored language is applied without asking; only a first start with none opens the dialog.
    if (m.hasStringSetting("Language")) {
        m.translationManager().setLanguage(m.getStringSetting("Language", std::string()));
        return;
    }
    firstStartLanguage();
}

void TrovikMain::firstStartLanguage()
{
    LOG_INFO << "No language stored: asking for one";
    const int result = TrovikLanguage::run(this, wxSize(300, -1));
    if (result != 0) {
        // Exit on the first-start dialog closes the main window.
        Close();
        return;
    }
    TrovikLanguage::storeCurrentLanguage();
}

void TrovikMain::onHelp(wxCommandEvent&)
{
    TrovikManager& m = trovikManager();
    if (!m.oem().hasValue("Settings/HelpURL")) {
        LOG_WARNING << "No help address in the OEM configuration (Settings/HelpURL)";
        return;
    }
    const std::string url = m.oem().value("Settings/HelpURL").variant().getString();
    // A failed open is only logged.
    if (!Utils::shellOpen(url, m.applicationResourcePath()))
        LOG_WARNING << "Could not open the help address " << url;
}

void TrovikMain::onAbout(wxCommandEvent&)
{
    TrovikAbout about(this, wxID_ANY, wxGetTranslation("TrovikAbout"), wxDefaultPosition, wxSize(500, 420));
    about.ShowModal();
}

void TrovikMain::onRefreshDrives(wxCommandEvent&)
{
    // Emptied before the manager refreshes its drives.
    m_driveList->clear();
    trovikManager().refreshDevices();
}

// The list index is used directly as the manager's device index.
void TrovikMain::onDeviceSelected(wxCommandEvent& event) { trovikManager().setActiveDevice(event.GetSelection()); }

// Skipped so the toolkit's own size handling and sizer layout still run.
void TrovikMain::onSize(wxSizeEvent& event) { event.Skip(); }

void TrovikMain::onClose(wxCloseEvent& event)
{
    // A close that cannot be vetoed goes ahead even while an operation runs.
    if (trovikManager().isBusy() && event.CanVeto()) {
        // The window stays, and with it its notification-area icon.
        event.Veto();
        LOG_INFO << "Close refused: an operation is running";
        // Say why the window stays: the close box does nothing else the user could see.
        TrovikManager& m = trovikManager();
        // Taken down once the operation ends while it is up.
        m.showWhileBusy(m.translate("MainWindow.CloseWhileBusy"), m.translate("MainWindow.CloseWhileBusyTitle"), wxOK,
                        this);
        return;
    }
    // Skip lets the default close go on; the geometry is saved and the notification-area icon
    // removed with it.
    event.Skip();
    Application::GUIController::saveWindowGeometry(this, "MainWindow");
    m_trayIcon.reset();
}

void TrovikMain::wake()
{
    // A window minimized into the notification area comes back like an iconized one; one
    // that was closed into it stays hidden.
    using Tray = TrovikApp::TrovikTrayIcon;
    const Tray::Hidden hidden = m_trayIcon ? m_trayIcon->hidden() : Tray::NotHidden;
    // See wakeRestores.
    const bool restore = wakeRestores(hidden, IsIconized());
    LOG_INFO << "Woken by a second start" << (restore ? " (restoring)" : "");
    // A window minimized into the notification area is shown through its icon rather than restored
    // like an iconized frame.
    if (hidden == Tray::MinimizedToTray) {
        m_trayIcon->showFrame();
    } else if (restore) {
        TrovikApp::restoreFrame(*this);
    }
    // Attention is asked for whether or not the window was brought back.
    RequestUserAttention(wxUSER_ATTENTION_ERROR);
}

bool TrovikMain::wakeRestores(int hidden, bool iconized)
{
    using Tray = TrovikApp::TrovikTrayIcon;
    // For example, NotHidden with an iconized frame gives true, NotHidden without one gives false,
    // and any other hidden state besides MinimizedToTray gives false.
    return hidden == Tray::MinimizedToTray || (hidden == Tray::NotHidden && iconized);
}

// Page navigation.

const char* TrovikMain::helpKey(int page)
{
    static const char* const keys[10] = {
        "",
        "MainWindow.PageDriveInfoHelp",
        "MainWindow.PageSmartDataHelp",
        "MainWindow.PageQuickDiagHelp",
        "MainWindow.PageFullDiagHelp",
        "MainWindow.PageOptimizeHelp",
        "MainWindow.PageOverprovisionHelp",
        "MainWindow.PageCloneHelp",
        "MainWindow.PageWipeHelp",
        "MainWindow.PageSettings",
    };
    // Page 0 and numbers outside 0 to 9 give the empty key.
    return page >= 0 && page <= 9 ? keys[page] : "";
}

int TrovikMain::pageButtonTarget(int position, int shownPage)
{
    // Positions 0 to 2 on a SMART page map to pages 2 to 4, so position 1 on page 3 gives 3.
    // Position 3 or 4 there gives 0, meaning no page.
    if (shownPage >= 2 && shownPage <= 4)
        return position < 3 ? 2 + position : 0;
    // Positions 0 to 4 on a tools page map to pages 5 to 9, so position 4 on page 7 gives 9. Pages
    // 0 and 1 show no page buttons and give 0.
    if (shownPage >= 5 && shownPage <= 9)
        return position < 5 ? 5 + position : 0;
    return 0;
}

void TrovikMain::changePage(int page)
{
    // The same effect as the manager's setActivePanel: stored and announced only when it differs.
    trovikManager().setActivePanel(page);
}

void TrovikMain::onCategoryDriveInfo(wxCommandEvent&) { changePage(TrovikManager::pnDriveInfo); }
void TrovikMain::onCategorySmart(wxCommandEvent&) { changePage(TrovikManager::pnSmartData); }
// The tools category opens on its first page, optimize.
void TrovikMain::onCategoryTools(wxCommandEvent&) { changePage(TrovikManager::pnOptimize); }
void TrovikMain::onPageButton1(wxCommandEvent&) { onPageButton(0); }
void TrovikMain::onPageButton2(wxCommandEvent&) { onPageButton(1); }
void TrovikMain::onPageButton3(wxCommandEvent&) { onPageButton(2); }
void TrovikMain::onPageButton4(wxCommandEvent&) { onPageButton(3); }
void TrovikMain::onPageButton5(wxCommandEvent&) { onPageButton(4); }

void TrovikMain::onPageButton(int position)
{
    const int target = pageButtonTarget(position, trovikManager().activePanel());
    // A target of 0 leaves the page unchanged.
    if (target != 0)
        changePage(target);
}

void TrovikMain::onActivePanelChanged()
{
    const int page = trovikManager().activePanel();
    m_pageArea->Freeze();
    // The page being left is taken out of the sizer and destroyed before the new one is made.
    if (m_currentPage) {
        m_pageSizer->Detach(m_currentPage);
        m_currentPage->Destroy();
        m_currentPage = nullptr;
    }
    m_helpText->Freeze();
    // Page 0 shows no page and clears the help. A number outside 0 to 9 leaves no page and keeps
    // the old help text.
    if (page == 0) {
        m_helpText->SetLabel(wxString());
    } else if (page >= 1 && page <= 9) {
        m_currentPage = TrovikApp::createPage(page, m_pageArea);
        m_helpText->SetLabel(translated(helpKey(page)));
    }
    if (m_currentPage) {
        // The new page is sized to the visible area first, so its texts wrap to that width before
        // its minimum is measured.
        m_currentPage->SetSize(m_pageArea->GetClientSize());
        m_currentPage->Layout();
        // The page's minimum is what its content needs now (its texts wrap to the width they get),
        // not what it needed when it was made.
        m_currentPage->SetMinSize(wxDefaultSize);
        m_pageSizer->Add(m_currentPage, 1, wxEXPAND | wxALL, 0);
        // Sets the scrolled area's virtual size from the page's minimum; a taller page gets the
        // scroll bar.
        m_pageArea->FitInside();
        m_pageSizer->Layout();
    }
    Layout();
    if (m_currentPage) {
        // The new page is told about OEM, translation and active drive in that order, so it fills
        // itself as a page that was already open would.
        m_currentPage->onOEMChanged();
        m_currentPage->onTranslationChanged();
        m_currentPage->onActiveDeviceChanged();
    }
    updatePageButtons();
    m_helpPanel->Refresh();
    // Thawed in the reverse order of freezing.
    m_helpText->Thaw();
    m_pageArea->Thaw();
    LOG_DEBUG << "Page " << page << " shown";
}

void TrovikMain::setButtonSkin(WXUtils::TransparentButton* button, const std::string& key, bool down)
{
    // For example, "ButtonSmart" pressed becomes "ButtonSmartDown", loaded from
    // "Graphics/MainWindow/ButtonSmartDown".
    const std::string full = down ? key + "Down" : key;
    auto found = m_skinCache.find(button);
    // A button already showing that skin is not reloaded.
    if (found != m_skinCache.end() && found->second == full)
        return;
    m_skinCache[button] = full;
    WXUtils::applyButtonBitmaps(*button, trovikManager().uiGroup().group("Graphics/MainWindow/" + full));
}

void TrovikMain::updatePageButtons()
{
    const int page = trovikManager().activePanel();
    if (page < 0 || page > 9)
        return;
    // Page 0 gives no category (-1), page 1 drive information (0), pages 2 to 4 SMART (1) and
    // pages 5 to 9 tools (2).
    const int category = page == 0 ? -1 : page == 1 ? 0 : page <= 4 ? 1 : 2;
    for (int i = 0; i < 3; ++i)
        setButtonSkin(m_categoryButtons[i], kCategorySkins[i], i == category);
    if (category == 1 || category == 2) {
        const bool smart = category == 1;
        const int positions = smart ? 3 : 5;
        // The pressed position is the page's offset in its category: page 3 gives 1, and page 7
        // gives 2, the clone button.
        const int pressed = page - (smart ? 2 : 5);
        for (int i = 0; i < 5; ++i) {
            // SMART shows three buttons and tools shows all five; the rest are hidden.
            m_pageButtons[i]->Show(i < positions);
            if (i >= positions)
                continue;
            const PageButtonFace& face = kPageButtonFaces[i];
            setButtonSkin(m_pageButtons[i], smart ? face.smartSkin : face.toolsSkin, i == pressed);
            m_pageButtons[i]->SetLabel(translated(smart ? face.smartLabel : face.toolsLabel));
        }
    } else {
        // Drive information or no page: no page buttons at all.
        for (WXUtils::TransparentButton* b : m_pageButtons)
            b->Show(false);
    }
    // Relaid out because the set of shown buttons and their labels may have changed.
    m_topPanel->Layout();
    m_topPanel->Refresh();
}
