#include "ui/TrovikManager.h"

#include "runtime/Log.h"
#include "runtime/UTF.h"
#include "ui/MessageWindow.h"

#include <wx/intl.h>

TrovikManager* TrovikManager::instance = nullptr;

wxString wxFromWide(const std::u16string& text) { return wxString::FromUTF8(Utils::toUTF8(text)); }

TrovikManager::TrovikManager()
{
    instance = this;
    start();
}

TrovikManager::TrovikManager(DeferStart) { instance = this; }

TrovikManager::~TrovikManager()
{
    if (instance == this)
        instance = nullptr;
}

void TrovikManager::start()
{
    TrovikManagerBase::start();
    refreshDevices();
}

int TrovikManager::showMessage(const std::u16string& text, const std::u16string& caption, long style, wxWindow* parent)
{
    LOG_DEBUG << "Message box " << Utils::toUTF8(caption);
    auto* box = new MessageWindow(parent, wxID_ANY, wxGetTranslation("MessageWindow"), wxDefaultPosition, wxSize(400, 300));
    const int result = box->showModal(wxFromWide(text), wxFromWide(caption), style);
    box->Destroy();
    return result;
}

void TrovikManager::resetClone() { cloneController().refresh(); }

bool TrovikManager::fetchFirmware(TrovikDevice*, FirmwareSpec*)
{
    LOG_WARNING << "Firmware downloads are not available in this version";
    return false;
}

bool TrovikManager::fetchFirmwareSpec()
{
    LOG_WARNING << "Firmware offer downloads are not available in this version";
    return false;
}

void TrovikManager::setActivePanel(int panel)
{
    if (panel == m_activePanel)
        return;
    m_activePanel = panel;
    dispatch(&TrovikApp::TrovikManagerEventHandler::onActivePanelChanged);
}
