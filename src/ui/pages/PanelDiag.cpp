/*
 * Runs one kind of SMART self-test on the active drive, from a page with a header, a description,
 * a status line, a last-result line and a start/cancel row with a gauge. The start button asks the
 * drive to begin the test and marks the page running. From then on each timer tick calls pollTest,
 * which reads progress into the gauge and status under the device mutex. Once the drive no longer
 * reports this kind as running, pollTest records the result, clears the manager's busy flag and
 * shows a message. updateState fills the texts from the drive, and updateButtons decides which of
 * the two buttons can be pressed.
 */
#include "ui/pages/PanelDiag.h"

#include "runtime/Mutex.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikManager.h"
#include "ui/pages/DrivePageParts.h"

#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

using DrivePage::translate;

wxIMPLEMENT_DYNAMIC_CLASS(PanelDiag, TrovikPanel);

wxBEGIN_EVENT_TABLE(PanelDiag, TrovikPanel)
    EVT_BUTTON(PanelDiag::kStartId, PanelDiag::onStartClicked)
    EVT_BUTTON(PanelDiag::kCancelId, PanelDiag::onCancelClicked)
wxEND_EVENT_TABLE()

PanelDiag::PanelDiag() : PanelDiag(SMARTDevice::stNone) {}

// The kind's name is worked out once here and then used as SelfTestType in every translated text
// the page builds.
PanelDiag::PanelDiag(int kind) : m_kind(kind), m_kindName(kindName(kind)) {}

PanelDiag::PanelDiag(int kind, wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
    : PanelDiag(kind)
{
    Create(parent, id, pos, size, style);
}

std::string PanelDiag::kindName(int kind)
{
    // A kind indexes this table directly, so kind 1 gives "QuickSelfTest"; a negative kind or one
    // past the last entry gives an empty name.
    static const char* const kNames[] = {"None", "QuickSelfTest", "ExtendedSelfTest", "ConveyanceSelfTest",
                                         "OfflineDataCollection"};
    return kind >= 0 && kind < static_cast<int>(std::size(kNames)) ? kNames[kind] : "";
}

std::string PanelDiag::resultName(int result)
{
    // Results are shifted by three before the status-name lookup, so the accepted results run from
    // -3 (index 0) to 15 (index 18). Widening to i64 keeps the addition from overflowing, and
    // anything outside that range becomes "UnknownStatus".
    const i64 index = static_cast<i64>(result) + 3;
    return index >= 0 && index <= 18 ? SMARTDevice::selfTestStatusName(static_cast<int>(index)) : "UnknownStatus";
}

bool PanelDiag::Create(wxWindow* parent, wxWindowID, const wxPoint&, const wxSize& size, long)
{
    // The id, position and style passed in are ignored: the page always takes kPageId, the default
    // position and tab traversal.
    TrovikPanel::Create(parent, kPageId, wxDefaultPosition, size, wxTAB_TRAVERSAL);
    createControls();
    // Size hints come from the sizer that createControls fills, so this call must follow it.
    GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
    return true;
}

void PanelDiag::createControls()
{
    using DrivePage::label;
    auto* main = new wxBoxSizer(wxVERTICAL);
    SetSizer(main);
    m_header = DrivePage::addHeader(this, main);
    m_description = DrivePage::wrappingLabel(this, "Static text");
    // The description gets proportion 1 so that it takes the page's spare height; the other rows
    // keep their natural height.
    main->Add(m_description, 1, wxEXPAND | wxALL, 5);
    m_status = DrivePage::wrappingLabel(this, "Static text");
    main->Add(m_status, 0, wxEXPAND | wxALL, 5);
    auto* last = new wxBoxSizer(wxHORIZONTAL);
    main->Add(last, 0, wxEXPAND | wxALL, 5);
    m_lastStatusLabel = label(this, "laststatus");
    last->Add(m_lastStatusLabel, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM | wxRIGHT, 5);
    m_lastStatusValue = DrivePage::wrappingLabel(this, "Static text");
    last->Add(m_lastStatusValue, 2, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_row = DrivePage::addActionRow(this, main, kGaugeId, kStartId, kCancelId);
}

void PanelDiag::onOEMChanged()
{
    auto& m = manager();
    m.applyStyle(this, "Main");
    DrivePage::styleActionRow(m_row, "Graphics/PanelDiag/ButtonStartDiag", "Graphics/PanelDiag/ButtonCancelDiag");
    m.applyStyle(m_description, "Button");
    m.applyStyle(m_status, "Button");
    m.applyStyle(m_lastStatusLabel, "Main");
    m.applyStyle(m_lastStatusValue, "Data");
    m.applyStyle(m_header, "Main");
    Layout();
}

void PanelDiag::onTranslationChanged()
{
    m_row.startLabel->SetLabel(translate("PanelDiag.LabelStartDiag"));
    m_row.cancelLabel->SetLabel(translate("PanelDiag.LabelCancelDiag"));
    m_lastStatusLabel->SetLabel(translate("PanelDiag.LabelLastDiagStatus"));
    // updateState is run again because every text it sets is translated.
    updateState();
    Layout();
}

void PanelDiag::onActiveDeviceChanged()
{
    updateButtons();
    updateState();
}

void PanelDiag::onStateChanged() { updateButtons(); }

void PanelDiag::onTimer() { pollTest(); }

void PanelDiag::setStatus(const wxString& text)
{
    // Setting the label only when the text changes keeps every timer poll that repeats the same
    // progress text from relabelling.
    if (m_status->GetLabel() != text)
        m_status->SetLabel(text);
}

void PanelDiag::updateState()
{
    // All four labels are cleared first, so with no active device, no usable SMART or no self-test
    // support, the page shows only what was filled before the early return.
    m_status->SetLabel(wxEmptyString);
    m_description->SetLabel(wxEmptyString);
    m_lastStatusValue->SetLabel(wxEmptyString);
    m_header->SetLabel(wxEmptyString);
    TrovikDevice* device = manager().activeDevice();
    if (!device)
        return;
    // The lock is held to the end of the method and covers every read of the drive's properties
    // and SMART state.
    Threads::MutexLocker lock(device->mutex());
    Utils::TextVariables properties;
    device->getProperties(properties);
    properties.set("SelfTestType", m_kindName);
    m_header->SetLabelText(translate("PanelDiag.Header", properties));

    SMARTDevice* smart = device->smartDevice();
    if (!smart->isSmartUsable()) {
        m_description->SetLabel(translate("PanelDiag.SMARTNotSupported"));
        return;
    }
    Utils::TextVariables variables;
    variables.set("SelfTestType", m_kindName);
    if (!smart->isSelfTestSupported(m_kind)) {
        m_description->SetLabel(translate("PanelDiag.SelfTestNotSupported", variables));
        return;
    }
    variables.set("PollingInterval", static_cast<u32>(smart->selfTestDuration(m_kind)));
    m_description->SetLabel(translate("PanelDiag.SelfTestDescription", variables));
    // While a test runs, the last result stays empty: onStartClicked cleared it, and pollTest
    // fills it again through this method once the test ends.
    if (m_running)
        return;
    const int result = smart->lastSelfTestResult(m_kind);
    variables.set("DiagnosticsStatus", static_cast<i32>(result));
    // For example, a result of -3 looks up "PanelDiag.SelfTest" followed by status name 0, as
    // resultName maps it.
    const std::string lastId = "PanelDiag.SelfTest" + resultName(result);
    m_lastStatusValue->SetLabel(translate(lastId, variables));
}

void PanelDiag::updateButtons()
{
    TrovikDevice* device = manager().activeDevice();
    SMARTDevice* smart = device ? device->smartDevice() : nullptr;
    if (smart && smart->isSmartUsable() && smart->isSelfTestSupported(m_kind)) {
        // Start needs no test of any kind running on the drive and an idle manager. Cancel is
        // enabled only while the running test is this page's own kind, so another self-test page
        // cannot abort it.
        m_row.start->Enable(smart->runningSelfTestKind() == SMARTDevice::stNone && !manager().isBusy());
        m_row.cancel->Enable(smart->runningSelfTestKind() == m_kind);
        return;
    }
    m_row.start->Disable();
    m_row.cancel->Disable();
}

void PanelDiag::onStartClicked(wxCommandEvent&)
{
    TrovikDevice* device = manager().activeDevice();
    if (!device)
        return;
    Utils::TextVariables variables;
    variables.set("SelfTestType", m_kindName);
    bool started = false;
    {
        Threads::MutexLocker lock(device->mutex());
        // The lock covers only the start request; the status texts are set after it is released.
        started = device->smartDevice()->startSelfTest(m_kind);
    }
    if (!started) {
        setStatus(translate("PanelDiag.SelfTestNotStarted", variables));
        return;
    }
    // Busy is set only if it is not already set; pollTest clears it when the test ends.
    if (!manager().isBusy())
        manager().setBusy();
    // Setting m_running is what lets the pollTest calls made from onTimer do any work.
    m_running = true;
    m_row.gauge->SetValue(0);
    variables.set("Progress", static_cast<u32>(0));
    setStatus(translate("PanelDiag.SelfTestRunning", variables));
    m_lastStatusValue->SetLabel(wxEmptyString);
    updateButtons();
}

void PanelDiag::onCancelClicked(wxCommandEvent&)
{
    TrovikDevice* device = manager().activeDevice();
    if (!device)
        return;
    {
        Threads::MutexLocker lock(device->mutex());
        device->smartDevice()->abortSelfTest();
    }
    // pollTest sees that the aborted test no longer runs and finishes it, which clears busy and
    // shows the result message. The canceled status is set afterwards because that path runs
    // updateState, which clears the status line.
    pollTest();
    m_row.gauge->SetValue(0);
    Utils::TextVariables variables;
    variables.set("SelfTestType", m_kindName);
    setStatus(translate("PanelDiag.SelfTestCanceled", variables));
}

void PanelDiag::pollTest()
{
    if (!m_running)
        return;
    TrovikDevice* device = manager().activeDevice();
    if (!device)
        return;
    SMARTDevice* smart = device->smartDevice();
    Utils::TextVariables variables;
    variables.set("SelfTestType", m_kindName);
    int result = SMARTDevice::kResultNeverStarted;
    {
        Threads::MutexLocker lock(device->mutex());
        smart->pollSelfTest();
        // The test counts as running only while the drive reports this page's kind. Once it
        // reports another kind or none, the code below treats the test as finished.
        if (smart->runningSelfTestKind() == m_kind) {
            const SMARTDevice::SelfTestProgress progress = smart->selfTestProgress();
            m_row.gauge->SetValue(progress.percent);
            variables.set("Progress", static_cast<u32>(progress.percent));
            // progress.state picks one of three wordings of the running status, each carrying the
            // same Progress percentage.
            if (progress.state == 1)
                setStatus(translate("PanelDiag.SelfTestRunningInaccurate", variables));
            else if (progress.state == 2)
                setStatus(translate("PanelDiag.SelfTestRunningUnreliable", variables));
            else
                setStatus(translate("PanelDiag.SelfTestRunning", variables));
            updateButtons();
            return;
        }
        result = smart->lastSelfTestResult(m_kind);
    }
    variables.set("DiagnosticsStatus", static_cast<i32>(result));
    m_running = false;
    if (manager().isBusy())
        manager().clearBusy();
    updateState();
    const std::string messageId = "PanelDiag.MessageSelfTest" + resultName(result);
    const std::u16string message = manager().translate(messageId, variables);
    // Only result 0 counts as success: the gauge shows full and the caption is the completed
    // title, while any other result gets the failed title.
    if (result == 0)
        m_row.gauge->SetValue(100);
    const std::u16string caption = result == 0 ? manager().translate("PanelDiag.MessageCompletedTitle")
                                               : manager().translate("PanelDiag.MessageFailedTitle");
    manager().showMessage(message, caption, wxOK | wxCENTRE, DrivePage::topWindow());
    // The gauge goes back to 0 after the message, so the next test starts from empty.
    m_row.gauge->SetValue(0);
    updateButtons();
}
