/*
 * Builds and runs the firmware page: a header, a two-column grid of prefixes and drive values, a
 * wrapping status line, and three bitmap buttons with a caption under each. Each refresh starts
 * with refreshSpecList, which rebuilds m_applicableSpecs from the manager while holding the active
 * drive's lock; updateButtons and refreshInfo both call it first. The manager's firmware status
 * for the drive decides which buttons are enabled and which status key is shown. Experimental
 * statuses only count as their plain twins once experimental features are accepted. The update and
 * manual-update handlers both end in createMedium, which runs the image dialog and then refreshes
 * the device list.
 */
#include "ui/pages/PanelFirmware.h"

#include "firmware/FirmwareOffer.h"
#include "framework/Group.h"
#include "framework/gui/GUIController.h"
#include "framework/gui/WXUtils.h"
#include "framework/gui/WrappingText.h"
#include "runtime/Log.h"
#include "ui/TrovikCreateFirmwareImage.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikFetchFirmwareBase.h"
#include "ui/TrovikManager.h"
#include "ui/TrovikSelectFirmware.h"

#include <wx/bmpbuttn.h>
#include <wx/datetime.h>
#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <vector>

using TrovikApp::FirmwareStatus;

wxIMPLEMENT_DYNAMIC_CLASS(PanelFirmware, TrovikPanel);

wxBEGIN_EVENT_TABLE(PanelFirmware, TrovikPanel)
    EVT_BUTTON(PanelFirmware::kCheckId, PanelFirmware::onCheckForUpdates)
    EVT_BUTTON(PanelFirmware::kUpdateId, PanelFirmware::onUpdate)
    EVT_BUTTON(PanelFirmware::kManualId, PanelFirmware::onUpdateManual)
wxEND_EVENT_TABLE()

namespace {

bool isExperimental(FirmwareStatus status)
{
    // Every status from fsNoUpdatesAvailableExperimental through fsNewerAvailableExperimental
    // counts as experimental, so a status added between them in the enumeration would count as
    // experimental too.
    return status >= TrovikApp::fsNoUpdatesAvailableExperimental && status <= TrovikApp::fsNewerAvailableExperimental;
}

// The drive's status under its lock.
FirmwareStatus statusOf(TrovikDevice* drive)
{
    // The lock is held only for the status query and is released when the function returns.
    Threads::MutexLocker lock(drive->mutex());
    return manager().firmwareStatus(drive);
}

// The status line's text for a status: the plain one, or its "Experimental" twin while the
// experimental features are not accepted; empty for no update information.
const char* statusKey(FirmwareStatus status, bool accepted)
{
    switch (status) {
    case TrovikApp::fsNoUpdatesAvailable:
        return "PanelFirmware.NoUpdatesAvailable";
    case TrovikApp::fsUpToDate:
        return "PanelFirmware.UpToDate";
    case TrovikApp::fsUpToDateOlderAvailable:
        return "PanelFirmware.UpToDateOlderAvailable";
    case TrovikApp::fsNewerAvailable:
        return "PanelFirmware.NewerAvailable";
    case TrovikApp::fsNoUpdatesAvailableExperimental:
        return accepted ? "PanelFirmware.NoUpdatesAvailable" : "PanelFirmware.NoUpdatesAvailableExperimental";
    case TrovikApp::fsUpToDateExperimental:
        return accepted ? "PanelFirmware.UpToDate" : "PanelFirmware.UpToDateExperimental";
    case TrovikApp::fsUpToDateOlderAvailableExperimental:
        return accepted ? "PanelFirmware.UpToDateOlderAvailable" : "PanelFirmware.UpToDateOlderAvailableExperimental";
    case TrovikApp::fsNewerAvailableExperimental:
        return accepted ? "PanelFirmware.NewerAvailable" : "PanelFirmware.NewerAvailableExperimental";
    default:
        return "";
    }
}

}  // namespace

// The order matters: the window must exist before controls can be parented to it, and SetSizeHints
// needs the sizer that CreateControls installs.
PanelFirmware::PanelFirmware(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
{
    TrovikPanel::Create(parent, id, pos, size, style);
    CreateControls();
    GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
}

// Clearing a list of raw pointers does not delete the specs they point to.
PanelFirmware::~PanelFirmware() { m_applicableSpecs.clear(); }

void PanelFirmware::CreateControls()
{
    auto* page = new wxBoxSizer(wxVERTICAL);
    SetSizer(page);
    m_header = new WXUtils::WrappingText(this, wxID_STATIC, "header");
    page->Add(m_header, 0, wxEXPAND | wxALL, 5);
    page->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
              wxEXPAND | wxALL, 5);
    auto* inner = new wxPanel(this, kInnerPanelId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    page->Add(inner, 0, wxEXPAND | wxALL, 5);
    // Two columns, prefix and value; column 1 grows, so the values take any extra width.
    auto* grid = new wxFlexGridSizer(2, 0, 0);
    grid->AddGrowableCol(1);
    inner->SetSizer(grid);
    // Each call appends one prefix and one value, so the grid fills row by row in the order of the
    // calls below. The placeholder texts stay until onTranslationChanged and refreshInfo replace
    // them.
    auto row = [inner, grid](wxStaticText*& label, wxStaticText*& value) {
        label = new wxStaticText(inner, wxID_STATIC, "label");
        grid->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT | wxTOP | wxBOTTOM, 5);
        value = new wxStaticText(inner, wxID_STATIC, "value");
        grid->Add(value, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);
    };
    row(m_modelLabel, m_modelValue);
    row(m_serialLabel, m_serialValue);
    row(m_firmwareLabel, m_firmwareValue);
    row(m_sizeLabel, m_sizeValue);
    row(m_lastUpdateLabel, m_lastUpdateValue);

    auto* statusLine = new wxBoxSizer(wxHORIZONTAL);
    page->Add(statusLine, 1, wxEXPAND, 0);
    m_statusText = new WXUtils::WrappingText(this, wxID_STATIC, "status");
    statusLine->Add(m_statusText, 1, wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    page->Add(buttons, 0, wxEXPAND, 0);
    // This stretchable spacer takes up the free width and pushes the three button columns to the
    // right.
    buttons->Add(5, 5, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // Each button is created with an empty bitmap; its images arrive in onOEMChanged.
    auto action = [this, buttons](wxWindowID id, wxBitmapButton*& button, wxStaticText*& caption) {
        auto* column = new wxBoxSizer(wxVERTICAL);
        buttons->Add(column, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        button = new wxBitmapButton(this, id, wxBitmap(), wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
        column->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
        caption = new wxStaticText(this, wxID_STATIC, "caption", wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE);
        column->Add(caption, 0, wxEXPAND | wxALL, 5);
    };
    action(kCheckId, m_checkButton, m_checkCaption);
    action(kUpdateId, m_updateButton, m_updateCaption);
    action(kManualId, m_manualButton, m_manualCaption);
}

// The labels, status and header share the "Main" style; the drive values get "Data", so they can
// be styled apart from their prefixes.
void PanelFirmware::onOEMChanged()
{
    Application::GUIController& gui = *Application::GUIController::instance;
    gui.applyStyle(this, "Main");
    const OEM::Group& ui = manager().uiGroup();
    WXUtils::applyButtonBitmaps(*m_checkButton, ui.group("Graphics/PanelFirmware/ButtonCheckForUpdates"));
    WXUtils::applyButtonBitmaps(*m_updateButton, ui.group("Graphics/PanelFirmware/ButtonUpdate"));
    WXUtils::applyButtonBitmaps(*m_manualButton, ui.group("Graphics/PanelFirmware/ButtonUpdateManual"));
    for (wxWindow* window : std::vector<wxWindow*>{m_checkButton, m_updateButton, m_manualButton, m_checkCaption,
                                                   m_updateCaption, m_manualCaption})
        gui.applyStyle(window, "Button");
    for (wxWindow* window : std::vector<wxWindow*>{m_modelLabel, m_serialLabel, m_firmwareLabel, m_sizeLabel,
                                                   m_lastUpdateLabel, m_statusText, m_header})
        gui.applyStyle(window, "Main");
    for (wxWindow* window : std::vector<wxWindow*>{m_modelValue, m_serialValue, m_firmwareValue, m_sizeValue,
                                                   m_lastUpdateValue})
        gui.applyStyle(window, "Data");
}

// Only the prefixes and captions are set here; the values come from refreshInfo.
void PanelFirmware::onTranslationChanged()
{
    m_modelLabel->SetLabel(firmwareText("PanelFirmware.ModelPrefix"));
    m_serialLabel->SetLabel(firmwareText("PanelFirmware.SerialPrefix"));
    m_firmwareLabel->SetLabel(firmwareText("PanelFirmware.FirmwarePrefix"));
    m_sizeLabel->SetLabel(firmwareText("PanelFirmware.SizePrefix"));
    m_lastUpdateLabel->SetLabel(firmwareText("PanelFirmware.LastUpdatePrefix"));
    m_updateCaption->SetLabel(firmwareText("PanelFirmware.LabelUpdate"));
    m_manualCaption->SetLabel(firmwareText("PanelFirmware.LabelUpdateManual"));
    m_checkCaption->SetLabel(firmwareText("PanelFirmware.LabelCheckForUpdates"));
}

// Both calls rebuild the offer list, so the second sees the same drive as the first.
void PanelFirmware::onActiveDeviceChanged()
{
    updateButtons();
    refreshInfo();
}

void PanelFirmware::onStateChanged() { updateButtons(); }

void PanelFirmware::refreshSpecList()
{
    // The list is cleared first, so it stays empty when there is no active drive or no firmware
    // specs.
    m_applicableSpecs.clear();
    TrovikDevice* drive = manager().activeDevice();
    if (!drive || !manager().hasFirmwareSpecs())
        return;
    Threads::MutexLocker lock(drive->mutex());
    std::vector<FirmwareSpec*> offers;
    manager().applicableFirmwareSpecs(drive, offers);
    // The manager fills a vector under the lock; the page keeps its own copy as a list.
    m_applicableSpecs.assign(offers.begin(), offers.end());
}

void PanelFirmware::updateButtons()
{
    refreshSpecList();
    // The check button depends only on whether the manager is busy, even when no drive is active.
    const bool busy = manager().isBusy();
    m_checkButton->Enable(!busy);
    TrovikDevice* drive = manager().activeDevice();
    if (!drive) {
        m_updateButton->Enable(false);
        m_manualButton->Enable(false);
        return;
    }
    // While busy, only the update button is switched off; the manual button keeps whatever state
    // it had.
    if (busy) {
        m_updateButton->Enable(false);
        return;
    }
    // For example, fsNewerAvailableExperimental with experimental features not accepted leaves
    // both buttons disabled; once they are accepted, both are enabled.
    const bool accepted = manager().experimentalAccepted();
    bool update = false;
    bool manual = false;
    switch (statusOf(drive)) {
    case TrovikApp::fsNoUpdatesAvailable:
    case TrovikApp::fsUpToDate:
        manual = true;
        break;
    case TrovikApp::fsUpToDateOlderAvailable:
    case TrovikApp::fsNewerAvailable:
        update = manual = true;
        break;
    case TrovikApp::fsNoUpdatesAvailableExperimental:
    case TrovikApp::fsUpToDateExperimental:
        manual = accepted;
        break;
    case TrovikApp::fsUpToDateOlderAvailableExperimental:
    case TrovikApp::fsNewerAvailableExperimental:
        update = manual = accepted;
        break;
    // Any other status, such as no update information, leaves both buttons disabled.
    default:
        break;
    }
    m_updateButton->Enable(update);
    m_manualButton->Enable(manual);
}

void PanelFirmware::refreshInfo()
{
    refreshSpecList();
    TrovikDevice* drive = manager().activeDevice();
    Utils::TextVariables variables;
    if (drive) {
        drive->getProperties(variables);
        Devices::PhysicalDevice* device = drive->physicalDevice();
        // The drive's own words are shown as they are: an "&" in them is no mnemonic mark.
        m_modelValue->SetLabelText(firmwareText("PanelFirmware.DriveTypeModel", variables));
        m_serialValue->SetLabelText(wxString::FromUTF8(device->getHardwareSerial() ? device->getHardwareSerial() : ""));
        m_firmwareValue->SetLabelText(
            wxString::FromUTF8(device->getHardwareRevision() ? device->getHardwareRevision() : ""));
        // Unlike the model, the size goes through SetLabel, so an "&" in its translation is read
        // as a mnemonic mark.
        m_sizeValue->SetLabel(firmwareText("PanelFirmware.DriveSize", variables));
        m_header->SetLabelText(firmwareText("PanelFirmware.Header", variables));
    } else {
        // Without a drive, every drive value and the header are blanked. The last-check row below
        // is still filled, because it does not depend on the drive.
        for (wxStaticText* text : {m_header, m_modelValue, m_serialValue, m_firmwareValue, m_sizeValue})
            text->SetLabel(wxString());
    }

    // Stored as the low 32 bits of the seconds: read back unsigned, a time after 2038 stays
    // right.
    if (manager().hasIntegerSetting("LastUpdateCheck")) {
        const u32 seconds = static_cast<u32>(manager().getIntegerSetting("LastUpdateCheck", 0));
        // "%c" gives the date and time in the locale's own format.
        m_lastUpdateValue->SetLabel(wxDateTime(static_cast<time_t>(seconds)).Format("%c"));
    } else {
        m_lastUpdateValue->SetLabel(firmwareText("PanelFirmware.LastUpdateNever"));
    }

    if (!drive) {
        m_statusText->SetLabel(wxString());
    } else if (!manager().hasFirmwareSpecs()) {
        m_statusText->SetLabel(firmwareText("PanelFirmware.NoUpdateInformation"));
    } else if (const FirmwareStatus status = statusOf(drive); status != TrovikApp::fsNoUpdateInformation) {
        const std::string key = statusKey(status, manager().experimentalAccepted());
        Utils::TextVariables latest;
        // Only the two newer-available statuses get variables, and only when an offer exists. They
        // are the drive's properties plus the version of the last offer in the list; every other
        // key is translated with no variables.
        if ((status == TrovikApp::fsNewerAvailable || status == TrovikApp::fsNewerAvailableExperimental) &&
            !m_applicableSpecs.empty()) {
            latest = variables;
            latest["LatestFirmwareVersion"] = m_applicableSpecs.back()->version();
        }
        m_statusText->SetLabel(firmwareText(key, latest));
    }
    // Layout is needed because the wrapping texts may now need a different height.
    Layout();
}

void PanelFirmware::onCheckForUpdates(wxCommandEvent& event)
{
    event.StopPropagation();
    // The fetch is skipped when there is no manager instance; the page is refreshed either way, so
    // any change the fetch made shows at once.
    if (TrovikManager::instance)
        TrovikManager::instance->fetchFirmwareSpec();
    updateButtons();
    refreshInfo();
}

bool PanelFirmware::experimentalAgreed()
{
    TrovikDevice* drive = manager().activeDevice();
    // No drive, or a status that is not experimental, means there is nothing to ask, so the answer
    // is yes.
    if (!drive || !isExperimental(statusOf(drive)))
        return true;
    // No is the default button, and only an explicit Yes counts as agreement.
    return showFirmwareMessage("PanelFirmware.ExperimentalWarning", "PanelFirmware.ExperimentalWarningTitle",
                               Utils::noTextVariables, wxYES | wxNO | wxNO_DEFAULT | wxCENTRE) == wxYES;
}

void PanelFirmware::createMedium(FirmwareSpec* offer)
{
    auto* dialog = new TrovikCreateFirmwareImage(applicationTopWindow(), wxID_ANY,
                                                 wxGetTranslation("TrovikCreateFirmwareImage"), wxDefaultPosition,
                                                 wxSize(400, 340));
    dialog->run(manager().activeDevice(), offer);
    // The dialog is destroyed as soon as run returns. The devices are then read again, since
    // building the medium may have changed them.
    dialog->Destroy();
    manager().refreshDevices();
}

void PanelFirmware::onUpdate(wxCommandEvent& event)
{
    event.StopPropagation();
    refreshSpecList();
    // With no offers, the buttons are recalculated so that the update button matches the empty
    // list.
    if (m_applicableSpecs.empty()) {
        updateButtons();
        return;
    }
    if (!experimentalAgreed())
        return;
    TrovikDevice* drive = manager().activeDevice();
    if (!drive)
        return;
    auto* select = new TrovikSelectFirmware(applicationTopWindow(), wxID_ANY, wxGetTranslation("TrovikSelectFirmware"),
                                            wxDefaultPosition, wxSize(400, 300));
    // A null result means the user chose nothing.
    FirmwareSpec* offer = select->selectFirmware(drive, m_applicableSpecs);
    select->Destroy();
    if (!offer)
        return;
    // The offers may have been replaced while the dialog was open.
    refreshSpecList();
    // The chosen pointer must still be one of the current offers; this is checked by identity, not
    // by version.
    bool present = false;
    for (FirmwareSpec* applicable : m_applicableSpecs)
        present = present || applicable == offer;
    if (!present)
        return;
    // The firmware is downloaded only when its file is not already there; the update stops if no
    // manager exists or the download fails.
    if (!manager().firmwareFileExists(offer) &&
        (!TrovikManager::instance || !TrovikManager::instance->fetchFirmware(drive, offer)))
        return;
    createMedium(offer);
}

void PanelFirmware::onUpdateManual(wxCommandEvent& event)
{
    event.StopPropagation();
    refreshSpecList();
    if (!experimentalAgreed())
        return;
    TrovikDevice* drive = manager().activeDevice();
    if (!drive)
        return;
    Utils::TextVariables variables;
    drive->getProperties(variables);
    const wxString prompt = firmwareText("PanelFirmware.OpenFirmwarePrompt", variables);
    Configuration::Group* settings = manager().settings();
    const std::string last = settings ? settings->getValue("ManualFirmwareFile")->asString() : std::string();
    // For example, "/data/fw/drive.bin" opens the dialog in "/data/fw" with that file preselected.
    // A path without '/' gives an empty folder.
    const size_t cut = last.rfind('/');
    const std::string folder = cut == std::string::npos ? std::string() : last.substr(0, cut);
    const wxString answer = wxFileSelector(prompt, wxString::FromUTF8(folder), wxString::FromUTF8(last), wxString(),
                                           "*", wxFD_OPEN | wxFD_FILE_MUST_EXIST, this);
    if (answer.empty())
        return;
    // The choice is stored before the medium is built, so the next prompt starts from it even if
    // building fails.
    if (settings)
        settings->getValue("ManualFirmwareFile")->setString(answer.utf8_string());
    const char* model = drive->physicalDevice()->getHardwareModel();
    // The spec lives on the stack and holds the chosen path and the drive's model, which is empty
    // when the drive reports none. It is only valid until createMedium returns.
    FirmwareSpec manual(answer.utf8_string(), model ? model : "");
    createMedium(&manual);
}
