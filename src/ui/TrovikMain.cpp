#include "ui/TrovikMain.h"

#include "runtime/Log.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikManager.h"

#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>

namespace {

TrovikManager& manager() { return *TrovikManager::instance; }

}  // namespace

TrovikMain::TrovikMain(wxWindow* parent, const wxString& title, const wxSize& size)
    : wxFrame(parent, kWindowId, title, wxDefaultPosition, size)
{
    auto* panel = new wxPanel(this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_list = new wxListBox(panel, kListId);
    sizer->Add(m_list, 1, wxEXPAND | wxALL, 8);
    panel->SetSizer(sizer);
    manager().applyStyle(panel, "Main");
    manager().applyStyle(m_list, "List");

    Application::HotKey language;
    language.modifiers = 2 | 4;
    language.command = "language";
    language.keyCodes = {'L'};
    manager().registerHotKey(language);
    Application::HotKey experimental = language;
    experimental.command = "experimental";
    experimental.keyCodes = {'E'};
    manager().registerHotKey(experimental);

    Bind(wxEVT_CLOSE_WINDOW, &TrovikMain::onClose, this);
    m_list->Bind(wxEVT_LISTBOX, &TrovikMain::onSelect, this);
    onTranslationChanged();
    fillList();
}

TrovikMain::~TrovikMain()
{
    if (TrovikManager::instance) {
        manager().unregisterHotKey("language");
        manager().unregisterHotKey("experimental");
    }
}

void TrovikMain::onTranslationChanged() { SetTitle(wxFromWide(manager().translate("MainWindow.Title"))); }

void TrovikMain::fillList()
{
    m_filling = true;
    m_list->Clear();
    const u32 count = manager().deviceCount();
    for (u32 i = 0; i < count; ++i) {
        TrovikDevice* device = manager().device(i);
        Utils::TextVariables variables;
        device->getProperties(variables);
        m_list->Append(wxFromWide(manager().translate("DeviceList.Entry", variables)));
    }
    const char* active = manager().activeDeviceIdentifier();
    for (u32 i = 0; active && i < count; ++i)
        if (std::string(active) == manager().device(i)->physicalDevice()->getIdentifier())
            m_list->SetSelection(static_cast<int>(i));
    m_filling = false;
    LOG_INFO << "Drive list shows " << count << " drives";
}

void TrovikMain::onDeviceListChanged() { fillList(); }

void TrovikMain::onActiveDeviceChanged()
{
    const char* active = manager().activeDeviceIdentifier();
    for (u32 i = 0; i < manager().deviceCount(); ++i)
        if (active && std::string(active) == manager().device(i)->physicalDevice()->getIdentifier())
            m_list->SetSelection(static_cast<int>(i));
}

void TrovikMain::onStateChanged() { m_list->Enable(!manager().isBusy()); }

void TrovikMain::onSelect(wxCommandEvent& event)
{
    if (!m_filling)
        manager().setActiveDevice(event.GetSelection());
}

void TrovikMain::onCommand(const std::string& command)
{
    if (command == "experimental")
        manager().askExperimentalMode();
}

void TrovikMain::wake()
{
    LOG_INFO << "Woken by a second start";
    if (IsIconized())
        Restore();
    RequestUserAttention(wxUSER_ATTENTION_INFO);
}

void TrovikMain::onClose(wxCloseEvent& event)
{
    if (manager().isBusy() && event.CanVeto()) {
        event.Veto();
        return;
    }
    Application::GUIController::saveWindowGeometry(this, "MainWindow");
    Destroy();
}
