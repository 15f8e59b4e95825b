/*
 * Erases the active drive with a background worker and follows its progress. A start click checks
 * the drive again, asks for confirmation and hands the drive to a DeviceWiper; the manager is
 * marked busy while it runs, and onTimer polls the worker to drive the gauge and the status text.
 * When the worker ends, a failure to lock the volumes leads, once per start, to a question whether
 * to erase without the strict lock. Every other end leads to a message that says how much was
 * erased and which volumes were reached. A set m_wiper marks an erase as running and gates both
 * buttons.
 */
#include "ui/pages/PanelWipe.h"

#include "framework/gui/WXText.h"
#include "framework/gui/WXUtils.h"
#include "framework/gui/WrappingText.h"
#include "platform/SystemVolumes.h"
#include "runtime/Log.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikManagerBase.h"

#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <algorithm>

wxIMPLEMENT_DYNAMIC_CLASS(PanelWipe, TrovikPanel);

wxBEGIN_EVENT_TABLE(PanelWipe, TrovikPanel)
    EVT_BUTTON(PanelWipe::kStartId, PanelWipe::onStartClicked)
    EVT_BUTTON(PanelWipe::kCancelId, PanelWipe::onCancelClicked)
wxEND_EVENT_TABLE()

namespace {

// wxYES | wxNO | wxNO_DEFAULT | wxCENTRE: only Yes goes on.
constexpr long kQuestionStyle = 139;
// wxOK | wxCENTRE.
constexpr long kMessageStyle = 5;

}  // namespace

PanelWipe::PanelWipe(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
{
    Create(parent, id, pos, size, style);
}

PanelWipe::~PanelWipe()
{
    if (m_wiper) {
        LOG_WARNING << "The erase page goes while an erase runs; the erase is stopped";
        m_wiper.reset();
    }
}

// The page always takes kWindowId and the tab-traversal style; only the parent and size come from
// the caller.
bool PanelWipe::Create(wxWindow* parent, wxWindowID, const wxPoint&, const wxSize& size, long)
{
    TrovikPanel::Create(parent, kWindowId, wxDefaultPosition, size, wxTAB_TRAVERSAL);
    createControls();
    GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
    return true;
}

void PanelWipe::createControls()
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    m_header = new WXUtils::WrappingText(this, wxID_STATIC, wxGetTranslation("Static text"), wxDefaultPosition, wxDefaultSize,
                                0, "staticText");
    top->Add(m_header, 0, wxEXPAND | wxALL, 5);
    top->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, "staticLine"), 0,
             wxEXPAND | wxALL, 5);

    auto* middle = new wxBoxSizer(wxVERTICAL);
    top->Add(middle, 1, wxEXPAND | wxALL, 5);
    m_description = new WXUtils::WrappingText(this, wxID_STATIC, wxGetTranslation("Static text"), wxDefaultPosition,
                                     wxDefaultSize, 0, "staticText");
    middle->Add(m_description, 1, wxEXPAND | wxALL, 5);
    m_status = new WXUtils::WrappingText(this, wxID_STATIC, wxGetTranslation("Static text"), wxDefaultPosition, wxDefaultSize,
                                0, "staticText");
    middle->Add(m_status, 0, wxEXPAND | wxALL, 5);

    auto* actions = new wxBoxSizer(wxHORIZONTAL);
    top->Add(actions, 0, wxEXPAND, 5);
    auto* gaugeSizer = new wxBoxSizer(wxHORIZONTAL);
    actions->Add(gaugeSizer, 1, wxEXPAND | wxALL, 5);
    m_gauge = new wxGauge(this, kGaugeId, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL, wxDefaultValidator,
                          "gauge");
    m_gauge->SetValue(0);
    gaugeSizer->Add(m_gauge, 1, wxEXPAND | wxTOP | wxBOTTOM, 5);

    // Builds a button with its caption centred underneath, in a column of its own to the right of
    // the gauge; the button and label pointers are returned through the references.
    auto column = [&](int id, const char* label, wxBitmapButton*& button, wxStaticText*& text) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        actions->Add(sizer, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        button = new wxBitmapButton(this, id, wxNullBitmap, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                                    wxDefaultValidator, "button");
        sizer->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
        text = new wxStaticText(this, wxID_STATIC, wxGetTranslation(label), wxDefaultPosition, wxDefaultSize,
                                wxALIGN_CENTRE, "staticText");
        sizer->Add(text, 0, wxEXPAND | wxALL, 5);
    };
    column(kStartId, "start", m_startButton, m_startLabel);
    column(kCancelId, "cancel", m_cancelButton, m_cancelLabel);
}

void PanelWipe::onOEMChanged()
{
    manager().applyStyle(this, "Main");
    const OEM::Group& ui = manager().uiGroup();
    WXUtils::applyButtonBitmaps(*m_startButton, ui.group("Graphics/PanelWipe/ButtonStartWipe"));
    WXUtils::applyButtonBitmaps(*m_cancelButton, ui.group("Graphics/PanelWipe/ButtonCancelWipe"));
    for (wxWindow* window : {static_cast<wxWindow*>(m_startButton), static_cast<wxWindow*>(m_startLabel),
                             static_cast<wxWindow*>(m_cancelButton), static_cast<wxWindow*>(m_cancelLabel)})
        manager().applyStyle(window, "Button");
    for (wxWindow* window : {m_description, m_status, m_header})
        manager().applyStyle(window, "Main");
    Layout();
}

void PanelWipe::onTranslationChanged()
{
    m_startLabel->SetLabel(wxFromWide(manager().translate("PanelWipe.LabelStartWipe")));
    m_cancelLabel->SetLabel(wxFromWide(manager().translate("PanelWipe.LabelCancelWipe")));
    refresh();
    Layout();
}

void PanelWipe::onActiveDeviceChanged()
{
    refresh();
    Layout();
}

// A change of state re-evaluates the buttons only; the texts stay as they are.
void PanelWipe::onStateChanged() { updateButtons(); }

// Each tick advances the page's view of a running erase; with no erase, it does nothing.
void PanelWipe::onTimer() { pollWipe(); }

TrovikApp::WipeMode PanelWipe::chooseWipeMode(TrovikDevice& drive)
{
    // Without trim, or with trim blocked by the driver, every block is overwritten. Trim alone is
    // used only when reads after trim are both deterministic and zero; otherwise the test-trim
    // mode is chosen.
    const TrovikApp::TrimCapability trim = drive.trimSupport();
    if (trim == TrovikApp::tcNotSupported || trim == TrovikApp::tcDriverBlocks)
        return TrovikApp::wmOverwrite;
    if (drive.supportsDeterministicReadAfterTrim() && drive.supportsZeroAfterTrim())
        return TrovikApp::wmTrim;
    return TrovikApp::wmTestTrim;
}

bool PanelWipe::holdsSystem(TrovikDevice& drive)
{
    if (drive.containsSystemVolume())
        return true;
    // The system's volumes may be unmounted for a while: the platform still knows the drive
    // they lie on. A drive it cannot tell about counts as holding them.
    const char* path = drive.physicalDevice()->getUniquePath();
    // holds starts true, so a call that fails to set it still counts the drive as holding system
    // volumes.
    bool holds = true;
    // Only a path the platform can check, and that it reports as free of system volumes, gives
    // false.
    return !path || !Platform::driveHoldsSystemVolume(path, holds) || holds;
}

void PanelWipe::updateButtons()
{
    TrovikDevice* drive = manager().activeDevice();
    // Start needs an active drive, no erase of this page running, no other operation, erase
    // support and no system volume. Cancel is enabled exactly while a worker is held.
    m_startButton->Enable(drive && !m_wiper && !manager().isBusy() && drive->isWipeSupported() &&
                          !holdsSystem(*drive));
    m_cancelButton->Enable(m_wiper != nullptr);
}

void PanelWipe::refresh()
{
    updateButtons();
    // The status line describes only the current erase, so a new drive or language clears it.
    m_status->SetLabel(wxEmptyString);
    TrovikDevice* drive = manager().activeDevice();
    if (!drive) {
        m_header->SetLabel(wxEmptyString);
        m_description->SetLabel(wxEmptyString);
        return;
    }
    Utils::TextVariables variables;
    drive->getProperties(variables);
    m_header->SetLabelText(wxFromWide(manager().translate("PanelWipe.Header", variables)));
    // A drive that cannot be erased says why instead of what an erase would do.
    const char* description = !drive->isWipeSupported() ? "PanelWipe.WipeNotSupported"
                              : holdsSystem(*drive)      ? "PanelWipe.WipeSystemDrive"
                                                         : "PanelWipe.WipeDescription";
    m_description->SetLabel(wxFromWide(manager().translate(description, variables)));
}

// Repeats the checks from updateButtons at the moment of the click, since the buttons may show an
// older state. Each refusal is logged with its reason, and the busy check comes first.
bool PanelWipe::mayErase(TrovikDevice& drive)
{
    const char* id = drive.physicalDevice()->getIdentifier();
    if (manager().isBusy()) {
        LOG_WARNING << "Erase of " << id << " refused: another operation runs";
        return false;
    }
    if (holdsSystem(drive)) {
        LOG_WARNING << "Erase of " << id << " refused: the drive holds a system volume";
        return false;
    }
    if (!drive.isWipeSupported()) {
        LOG_WARNING << "Erase of " << id << " refused: the drive cannot be erased";
        return false;
    }
    return true;
}

void PanelWipe::onStartClicked(wxCommandEvent&)
{
    TrovikDevice* drive = manager().activeDevice();
    // A click while a worker runs, or with no drive, does nothing.
    if (m_wiper || !drive)
        return;
    if (!mayErase(*drive)) {
        updateButtons();
        return;
    }
    Utils::TextVariables variables;
    drive->getProperties(variables);
    const int answer = manager().showMessage(manager().translate("PanelWipe.WipeWarning", variables),
                                             manager().translate("PanelWipe.WipeWarningTitle", variables),
                                             kQuestionStyle, wxTheApp->GetTopWindow());
    // Any answer but Yes leaves the drive untouched.
    if (answer != wxYES)
        return;
    // Each new start may retry once without the strict lock; the first attempt always uses it.
    m_retriedUnlocked = false;
    beginWipe(*drive, true);
}

void PanelWipe::onCancelClicked(wxCommandEvent&)
{
    // Only asks the worker to stop; pollWipe notices the end and reports it.
    if (m_wiper)
        m_wiper->cancel();
}

Result PanelWipe::startWiper(TrovikApp::DeviceWiper& wiper, bool strictLock) { return wiper.start(strictLock); }

void PanelWipe::beginWipe(TrovikDevice& drive, bool strictLock)
{
    const TrovikApp::WipeMode mode = chooseWipeMode(drive);
    LOG_INFO << "Erasing " << drive.physicalDevice()->getIdentifier() << " in mode " << static_cast<int>(mode)
             << (strictLock ? "" : " without the strict volume lock");
    // The worker needs the drive for itself: the handles the drive objects keep for their
    // queries are closed first (a later query opens its handle again).
    Devices::PhysicalDevice* physical = drive.physicalDevice();
    // The drive's size in bytes, block count times block size; reachedText uses it to cap and
    // scale the erased-part figure.
    m_driveBytes = physical->getBlockCount() * physical->getBlockSize();
    m_volumeNames.clear();
    // Volume names are collected by path before the handles are closed, for the messages after the
    // erase. Volumes with no identifier, no known device or an empty path are left out.
    for (u32 i = 0; i < physical->getLogicalDeviceCount(); ++i) {
        const char* id = physical->getLogicalDeviceIdentifier(i);
        Devices::LogicalDevice* volume = id ? manager().findLogicalDevice(id) : nullptr;
        const char* path = volume ? volume->getUniquePath() : nullptr;
        if (path && *path)
            m_volumeNames[path] = TrovikDevice::volumeName(*volume);
    }
    manager().closeDeviceHandles();
    m_wiper = std::make_unique<TrovikApp::DeviceWiper>(drive.physicalDevice(), mode);
    Result started = startWiper(*m_wiper, strictLock);
    // Only a started and active worker makes the manager busy; the timer then takes over.
    if (started == resOK && m_wiper->isActive()) {
        manager().setBusy();
        updateButtons();
        return;
    }
    // No worker runs: the erase is over before it began and must not leave the page busy or
    // report a success.
    if (started == resOK)
        started = m_wiper->result() != resOK ? m_wiper->result() : resInternalError;
    // The cause is read before the worker is released below.
    const Utils::ErrorInfo cause = m_wiper->cause();
    LOG_ERROR << "The erase of " << drive.physicalDevice()->getIdentifier()
              << " did not start: " << Utils::resultName(started);
    m_wiper.reset();
    Utils::TextVariables variables;
    // Nothing was done, so the progress variables are zero for the status and message texts.
    variables.set("Result", started);
    variables.set("Progress", static_cast<u64>(0));
    variables.set("ProgressEnd", static_cast<u64>(0));
    variables.set("ProgressPercent", static_cast<u64>(0));
    setStatus(wxFromWide(manager().translate("PanelWipe.StatusFailed", variables)));
    // An empty Reached, so the outcome message mentions no erased part.
    showOutcome(started, cause, variables, Reached{});
}

void PanelWipe::setStatus(const wxString& text)
{
    // An unchanged text is not set again on every poll.
    if (m_status->GetLabel() != text)
        m_status->SetLabel(text);
}

void PanelWipe::pollWipe()
{
    if (!m_wiper)
        return;
    m_wiper->poll();
    const u64 done = m_wiper->current();
    const u64 total = m_wiper->total();
    const Result result = m_wiper->result();
    // Percent of the total done: 0 while the total is still 0, 100 once done reaches the total;
    // otherwise 250 of 1000 gives 25.
    const u64 percent = total == 0 ? 0 : done >= total ? 100 : done * 100 / total;
    m_gauge->SetValue(static_cast<int>(percent));

    Utils::TextVariables variables;
    variables.set("Result", result);
    variables.set("Progress", done);
    variables.set("ProgressEnd", total);
    variables.set("ProgressPercent", percent);

    // The result, cause and unlocked volume of an ended worker are read here, before the reset
    // below.
    const bool ended = !m_wiper->isActive();
    // The worker's account of a failure, and of how far it got, outlives it: the outcome
    // message shows them.
    const Utils::ErrorInfo cause = ended ? m_wiper->cause() : Utils::ErrorInfo{};
    Reached reached;
    // Only a failed or cancelled erase reports how far it got.
    if (ended && result != resOK)
        reached = {m_wiper->reachedBytes(), m_wiper->reachedVolumes(), m_wiper->untouchedVolumes()};
    const std::string unlocked = ended ? m_wiper->unlockedVolume() : std::string();
    if (ended) {
        // Releasing the worker ends the erase for this page. From here on m_wiper is null, which
        // the status choice below relies on, and the busy flag is cleared.
        m_wiper.reset();
        manager().clearBusy();
        // A completed erase shows a full gauge even if the last poll was short of the total.
        if (result == resOK)
            m_gauge->SetValue(100);
    }
    // Until a pass has begun the worker unmounts the volumes and tests the drive: no block
    // count is known yet to show progress against.
    if (m_wiper && total == 0)
        setStatus(wxFromWide(manager().translate("PanelWipe.StatusPreparing", variables)));
    else if (m_wiper)
        setStatus(wxFromWide(manager().translate("PanelWipe.StatusRunning", variables)));
    else if (result == resOK)
        setStatus(wxFromWide(manager().translate("PanelWipe.StatusCompleted", variables)));
    else if (result == resCancelled)
        setStatus(wxFromWide(manager().translate(reached.bytes ? "PanelWipe.StatusStopped" : "PanelWipe.StatusCancelled",
                                                 variables)));
    else
        setStatus(wxFromWide(manager().translate("PanelWipe.StatusFailed", variables)));
    // A running erase stops here; the steps below happen once, on the poll that sees the end.
    if (!ended)
        return;

    // A lock failure is offered the unlocked retry only once per start; a second one is reported
    // like any other failure.
    if (result == resLockFailed && !m_retriedUnlocked) {
        TrovikDevice* drive = manager().activeDevice();
        Utils::TextVariables properties;
        if (drive)
            drive->getProperties(properties);
        // The question names the volume that could not be locked and what holds it, as far as
        // the worker found out.
        const char* question = "PanelWipe.WipeUnlockedWarning";
        // With a known volume, the question names it, by its collected name or else its path,
        // along with the holders the worker found. Without holders, the question that leaves them
        // out is chosen.
        if (!unlocked.empty()) {
            const auto named = m_volumeNames.find(unlocked);
            properties.set("Volume", named != m_volumeNames.end() ? named->second : unlocked);
            properties.set("Holders", cause.detail);
            question = cause.detail.empty() ? "PanelWipe.WipeUnlockedWarningVolume" : "PanelWipe.WipeUnlockedWarningHeld";
        }
        LOG_WARNING << "The volumes of the drive could not be locked: " << cause;
        const int answer =
            manager().showMessage(manager().translate(question, properties),
                                  manager().translate("PanelWipe.WipeUnlockedWarningTitle", properties),
                                  kQuestionStyle, wxTheApp->GetTopWindow());
        if (answer != wxYES) {
            // The user chose not to erase without the lock: nothing failed, and nothing was
            // started (the lock is taken before any block is written).
            LOG_INFO << "The erase without the volume lock was declined; the erase was not started";
            // The gauge is reset and the status says the erase was not started; no outcome message
            // follows.
            m_gauge->SetValue(0);
            setStatus(wxFromWide(manager().translate("PanelWipe.StatusNotStartedUnlocked", properties)));
            return;
        }
        // Set before the retry, so a second lock failure ends in showOutcome.
        m_retriedUnlocked = true;
        // The drive is looked up and checked again: the question was open for as long as the
        // user liked.
        drive = manager().activeDevice();
        // If the drive is gone or may no longer be erased, the lock failure is reported below
        // instead.
        if (drive && mayErase(*drive)) {
            beginWipe(*drive, false);
            return;
        }
    }
    showOutcome(result, cause, variables, reached);
}

std::u16string PanelWipe::reachedText(const Reached& reached)
{
    // Nothing was erased, so there is no part to report.
    if (reached.bytes == 0)
        return {};
    auto names = [this](const std::vector<std::string>& paths) {
        std::string text;
        for (const std::string& path : paths) {
            const auto named = m_volumeNames.find(path);
            // Paths are shown by their collected volume names, joined with commas; a path without
            // a name is shown as it is.
            text += (text.empty() ? "" : ", ") + (named != m_volumeNames.end() ? named->second : path);
        }
        return text;
    };
    // Erased bytes are capped at the drive's size. With a 1000-byte drive and 250 bytes reached,
    // the part is 250 bytes, 25 percent; with the size unknown, the percent is 0.
    const u64 erased = m_driveBytes ? std::min(reached.bytes, m_driveBytes) : reached.bytes;
    Utils::TextVariables variables;
    variables.set("ErasedBytes", erased);
    variables.set("ErasedPercent", m_driveBytes ? erased * 100 / m_driveBytes : static_cast<u64>(0));
    std::u16string text = manager().translate("PanelWipe.MessageErasedPart", variables);
    // A line is added for the volumes reached and one for those untouched, each only when it names
    // any.
    for (const auto& [paths, key] : {std::pair{&reached.volumes, "PanelWipe.MessageErasedVolumes"},
                                     std::pair{&reached.untouched, "PanelWipe.MessageUnreachedVolumes"}}) {
        if (paths->empty())
            continue;
        Utils::TextVariables line;
        line.set("Volumes", names(*paths));
        text += u"\n" + manager().translate(key, line);
    }
    return text;
}

void PanelWipe::showOutcome(Result result, const Utils::ErrorInfo& cause, const Utils::TextVariables& variables,
                            const Reached& reached)
{
    // A cancelled erase is no failure of the drive: it says where it stopped, and what of the
    // drive is already gone. A failed one says the same under its cause.
    const std::u16string part = result == resOK ? std::u16string() : reachedText(reached);
    const bool cancelled = result == resCancelled;
    // A completed erase, a cancel with something erased, a cancel with nothing erased and a
    // failure each get their own text; the erased part follows any result but a success.
    std::u16string message = result == resOK ? manager().translate("PanelWipe.MessageCompleted", variables)
                             : cancelled     ? manager().translate(part.empty() ? "PanelWipe.MessageCancelledUntouched"
                                                                                : "PanelWipe.MessageStoppedPartWay",
                                                                   variables)
                                             : manager().translate("PanelWipe.MessageFailed", variables);
    if (!part.empty())
        message += u"\n\n" + part;
    // What the worker knows of a failure's cause goes under the generic message: the OS
    // error's text, the drive's sense, the helper's words.
    const std::string reason = result == resOK || cancelled ? std::string() : Utils::errorReason(cause);
    if (!reason.empty()) {
        LOG_ERROR << "The erase failed: " << cause;
        Utils::TextVariables causeVariables;
        causeVariables.set("Cause", reason);
        message += u"\n\n" + manager().translate("PanelWipe.MessageFailedCause", causeVariables);
    }
    manager().showMessage(message,
                          result == resOK ? manager().translate("PanelWipe.MessageCompletedTitle")
                          : cancelled     ? manager().translate("PanelWipe.MessageCancelledTitle")
                                          : manager().translate("PanelWipe.MessageFailedTitle"),
                          kMessageStyle, wxTheApp->GetTopWindow());
    // The page is reset for another erase, and the manager's devices are refreshed so the drives
    // are read again after the erase.
    m_gauge->SetValue(0);
    m_retriedUnlocked = false;
    manager().refreshDevices();
}
