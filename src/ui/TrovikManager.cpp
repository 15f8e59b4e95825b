/*
 * Implements the window side of the manager. Each constructor registers the static instance, and
 * the plain one also starts the base and reads the drive list. Message boxes are shown modally on
 * a stack; a box asked to close while another lies above it is marked, and is ended when the box
 * above returns. Each firmware download dialog has its own pointer, set while it runs, which turns
 * away a second request. setActivePanel stores the page number and broadcasts the change.
 */
#include "ui/TrovikManager.h"

#include "framework/gui/WXText.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"
#include "ui/MessageWindow.h"
#include "ui/TrovikFetchFirmware.h"
#include "ui/TrovikFetchFirmwareOffer.h"

#include <wx/intl.h>

TrovikManager* TrovikManager::instance = nullptr;

TrovikManager::TrovikManager()
{
    instance = this;
    start();
}

TrovikManager::TrovikManager(DeferStart) { instance = this; }

TrovikManager::~TrovikManager()
{
    // The pointer is cleared only while it still names this manager, so destroying an older
    // manager after a newer one registered leaves the newer one reachable.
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
    // The box is pushed before its modal loop starts, so during that loop messageBoxesShown counts
    // it and takeDownMessageBox can reach it by its index.
    m_messageBoxes.push_back({box, false});
    int result = box->showModal(wxFromWide(text), wxFromWide(caption), style);
    // The box is popped before it is destroyed, so the stack never holds a destroyed window.
    m_messageBoxes.pop_back();
    box->Destroy();
    // The box below was to be taken down while this one was up.
    if (!m_messageBoxes.empty() && m_messageBoxes.back().takeDown && m_messageBoxes.back().box->IsModal())
        m_messageBoxes.back().box->EndModal(wxID_CANCEL);
    return result;
}

void TrovikManager::takeDownMessageBox(size_t depth)
{
    // A depth past the top of the stack names a box that has already closed, and it is ignored.
    if (depth >= m_messageBoxes.size())
        return;
    ShownBox& shown = m_messageBoxes[depth];
    if (depth + 1 < m_messageBoxes.size() || !shown.box->IsModal()) {
        // showMessage checks this mark on the box that becomes the top once the box above returns,
        // and ends that box with wxID_CANCEL.
        shown.takeDown = true;
        return;
    }
    LOG_DEBUG << "Message box taken down: what it said no longer holds";
    shown.box->EndModal(wxID_CANCEL);
}

void TrovikManager::resetClone() { TrovikManagerBase::resetClone(); }

bool TrovikManager::fetchFirmware(TrovikDevice* device, FirmwareSpec* offer)
{
    if (m_fetchFirmwareDialog)
        return false;
    auto* dialog = new TrovikFetchFirmware(applicationTopWindow(), wxID_ANY, wxGetTranslation("TrovikFetchFirmware"),
                                           wxDefaultPosition, wxSize(400, 300));
    // The pointer is set before fetch runs its loop, so a request made from inside that loop gets
    // false.
    m_fetchFirmwareDialog = dialog;
    const bool fetched = dialog->fetch(device, offer);
    dialog->Destroy();
    m_fetchFirmwareDialog = nullptr;
    return fetched;
}

bool TrovikManager::fetchFirmwareSpec()
{
    if (m_fetchFirmwareSpecDialog)
        return false;
    auto* dialog = new TrovikFetchFirmwareSpec(applicationTopWindow(), wxID_ANY,
                                               wxGetTranslation("TrovikFetchFirmwareSpec"), wxDefaultPosition,
                                               wxSize(400, 300));
    m_fetchFirmwareSpecDialog = dialog;
    const bool fetched = dialog->fetch();
    dialog->Destroy();
    m_fetchFirmwareSpecDialog = nullptr;
    return fetched;
}

void TrovikManager::setActivePanel(int panel)
{
    // An unchanged number sends no broadcast.
    if (panel == m_activePanel)
        return;
    m_activePanel = panel;
    dispatch(&TrovikApp::TrovikManagerEventHandler::onActivePanelChanged);
}
