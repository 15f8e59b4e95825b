#include "ui/pages/PanelOptimize.h"

#include "drives/DeviceTrimmer.h"
#include "drives/DeviceTrimmerThread.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/StorageRecords.h"
#include "platform/VolumeAccess.h"
#include "runtime/ErrorInfo.h"
#include "runtime/Log.h"
#include "runtime/Mutex.h"
#include "runtime/UTF.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikManager.h"
#include "ui/pages/DrivePageParts.h"

#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/wrapsizer.h>
#include <wx/spinbutt.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

using DrivePage::topWindow;
using DrivePage::translate;

namespace {

// The drive's volume that is mounted at the folder; null when none is.
Devices::LogicalDevice* volumeMountedAt(TrovikDevice* device, const std::string& folder)
{
    Devices::PhysicalDevice* drive = device ? device->physicalDevice() : nullptr;
    for (u32 i = 0; drive && !folder.empty() && i < drive->getLogicalDeviceCount(); ++i) {
        const char* id = drive->getLogicalDeviceIdentifier(i);
        Devices::LogicalDevice* volume = id ? manager().findLogicalDevice(id) : nullptr;
        for (u32 m = 0; volume && m < volume->getMountPointCount(); ++m)
            if (const char* mount = volume->getMountPoint(m); mount && folder == mount)
                return volume;
    }
    return nullptr;
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(PanelOptimize, TrovikPanel);

wxBEGIN_EVENT_TABLE(PanelOptimize, TrovikPanel)
    EVT_CHECKBOX(PanelOptimize::kScheduleCheckId, PanelOptimize::onScheduleCheck)
    EVT_CHOICE(PanelOptimize::kDayChoiceId, PanelOptimize::onDayChoice)
    EVT_TEXT(PanelOptimize::kTimeTextId, PanelOptimize::onTimeText)
    EVT_SPIN(PanelOptimize::kSpinId, PanelOptimize::onSpin)
    EVT_SPIN_UP(PanelOptimize::kSpinId, PanelOptimize::onSpinUp)
    EVT_SPIN_DOWN(PanelOptimize::kSpinId, PanelOptimize::onSpinDown)
    EVT_BUTTON(PanelOptimize::kStartId, PanelOptimize::onStartClicked)
    EVT_BUTTON(PanelOptimize::kCancelId, PanelOptimize::onCancelClicked)
wxEND_EVENT_TABLE()

PanelOptimize::PanelOptimize() = default;

PanelOptimize::PanelOptimize(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
{
    Create(parent, id, pos, size, style);
}

PanelOptimize::~PanelOptimize()
{
    // The main window does not change pages while a job runs; should the page go anyway, the
    // job is stopped and the manager is not left busy.
    if (m_job) {
        m_job.reset();
        if (TrovikApp::TrovikManagerBase::instance && manager().isBusy())
            manager().clearBusy();
    }
}

bool PanelOptimize::Create(wxWindow* parent, wxWindowID, const wxPoint&, const wxSize& size, long)
{
    TrovikPanel::Create(parent, kPageId, wxDefaultPosition, size, wxTAB_TRAVERSAL);
    createControls();
    GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
    return true;
}

void PanelOptimize::createControls()
{
    auto label = [this](const char* text) { return DrivePage::label(this, text); };
    auto* main = new wxBoxSizer(wxVERTICAL);
    SetSizer(main);
    m_header = DrivePage::addHeader(this, main);
    auto* middle = new wxBoxSizer(wxVERTICAL);
    main->Add(middle, 1, wxEXPAND | wxALL, 5);
    m_description = DrivePage::wrappingLabel(this, "Static text");
    middle->Add(m_description, 1, wxEXPAND | wxALL, 5);

    // The schedule's controls go on a second line where the page is too narrow for one.
    auto* schedule = new wxWrapSizer(wxHORIZONTAL);
    middle->Add(schedule, 0, wxEXPAND, 5);
    m_scheduleCheck = new wxCheckBox(this, kScheduleCheckId, "Checkbox", wxDefaultPosition, wxDefaultSize, 0,
                                     wxDefaultValidator, "check");
    m_scheduleCheck->SetValue(false);
    schedule->Add(m_scheduleCheck, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_dayChoice = new wxChoice(this, kDayChoiceId, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator,
                               "choice");
    schedule->Add(m_dayChoice, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 5);
    // "at", the time and its spin button go to the next line together: the button stays beside
    // the time it steps.
    auto* time = new wxBoxSizer(wxHORIZONTAL);
    schedule->Add(time, 0, wxALIGN_CENTER_VERTICAL);
    m_scheduleAt = label("scheduleat");
    time->Add(m_scheduleAt, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_timeText = new wxTextCtrl(this, kTimeTextId, wxEmptyString, wxDefaultPosition, wxSize(60, -1), 0,
                                wxDefaultValidator, "text");
    time->Add(m_timeText, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    auto* spinColumn = new wxBoxSizer(wxVERTICAL);
    time->Add(spinColumn, 0, wxALIGN_CENTER_VERTICAL, 5);
    spinColumn->Add(1, 1, 0, wxALIGN_CENTER_HORIZONTAL, 1);
    // Wrapping: GTK greys an arrow at the limit, so 23:59 up to 00:00 would be out of reach.
    // GTK's vertical spin button has a minimum height of its own, above 23 pixels: it keeps it.
    m_spin = new wxSpinButton(this, kSpinId, wxDefaultPosition, wxDefaultSize, wxSP_VERTICAL | wxSP_WRAP,
                              "wxSpinButton");
    m_spin->SetRange(0, TrimScheduleEditor::kLastMinute);
    m_spin->SetValue(0);
    // GTK sizes the button for the digits of its range: the size measured before the range was
    // set is too narrow, and GTK complains at every allocation below its own minimum.
    m_spin->InvalidateBestSize();
    spinColumn->Add(m_spin, 0, wxALIGN_CENTER_HORIZONTAL, 5);
    m_editor.attach(m_scheduleCheck, m_dayChoice, m_timeText, m_spin);

    m_status = DrivePage::wrappingLabel(this, "Static text");
    middle->Add(m_status, 0, wxEXPAND | wxALL, 5);

    m_row = DrivePage::addActionRow(this, main, kGaugeId, kStartId, kCancelId);
}

void PanelOptimize::onOEMChanged()
{
    auto& m = manager();
    m.applyStyle(this, "Main");
    DrivePage::styleActionRow(m_row, "Graphics/PanelOptimize/ButtonStartOptimize",
                              "Graphics/PanelOptimize/ButtonCancelOptimize");
    for (wxWindow* window : std::initializer_list<wxWindow*>{m_status, m_description, m_header, m_scheduleCheck, m_scheduleAt})
        m.applyStyle(window, "Main");
    m.applyStyle(m_dayChoice, "Data");
    m.applyStyle(m_timeText, "Data");
    Layout();
}

void PanelOptimize::onTranslationChanged()
{
    m_row.startLabel->SetLabel(translate("PanelOptimize.LabelStartOptimize"));
    m_row.cancelLabel->SetLabel(translate("PanelOptimize.LabelCancelOptimize"));
    m_scheduleCheck->SetLabel(translate("PanelOptimize.CBSchedule"));
    m_scheduleAt->SetLabel(translate("PanelOptimize.LabelScheduleAt"));
    m_editor.fillDays();
    Layout();
}

void PanelOptimize::onActiveDeviceChanged()
{
    updateCapability();
    updateControls();
    refresh();
}

void PanelOptimize::onStateChanged()
{
    updateCapability();
    updateControls();
}

void PanelOptimize::onTimer()
{
    fillSkipNote();
    pollJob();
}

TrovikDevice* PanelOptimize::activeDevice() { return manager().activeDevice(); }

void PanelOptimize::updateCapability()
{
    TrovikDevice* device = activeDevice();
    if (!device) {
        m_capability = TrovikApp::tcNoDevice;
        return;
    }
    Threads::MutexLocker lock(device->mutex());
    m_capability = manager().checkTrimSupport(device);
}

void PanelOptimize::updateControls()
{
    wxWindow* schedule[] = {m_dayChoice, m_timeText, m_spin};
    if (m_capability != TrovikApp::tcOK) {
        for (wxWindow* window : {static_cast<wxWindow*>(m_row.start), static_cast<wxWindow*>(m_row.cancel),
                                 static_cast<wxWindow*>(m_scheduleCheck), static_cast<wxWindow*>(m_scheduleAt)})
            window->Disable();
        for (wxWindow* window : schedule)
            window->Disable();
        return;
    }
    if (m_job) {
        m_row.start->Disable();
        m_row.cancel->Enable();
        m_scheduleCheck->Disable();
        m_scheduleAt->Disable();
        for (wxWindow* window : schedule)
            window->Disable();
        return;
    }
    const bool idle = !manager().isBusy();
    m_row.start->Enable(idle);
    m_scheduleCheck->Enable(idle);
    m_scheduleAt->Enable(idle);
    m_row.cancel->Disable();
    const bool editable = m_scheduleCheck->IsEnabled() && m_scheduleCheck->GetValue();
    for (wxWindow* window : schedule)
        window->Enable(editable);
}

void PanelOptimize::refresh()
{
    TrovikDevice* device = activeDevice();
    Utils::TextVariables properties;
    if (device) {
        Threads::MutexLocker lock(device->mutex());
        m_capability = manager().checkTrimSupport(device);
        device->getProperties(properties);
        m_header->SetLabelText(translate("PanelOptimize.Header", properties));
    } else {
        m_capability = TrovikApp::tcNoDevice;
        m_header->SetLabel(wxEmptyString);
    }
    m_status->SetLabel(wxEmptyString);
    m_description->SetLabel(wxEmptyString);
    m_noteLook.drop();
    if (device) {
        switch (m_capability) {
        case TrovikApp::tcOK:
            m_description->SetLabel(translate("PanelOptimize.OptimizeDescription"));
            break;
        case TrovikApp::tcNoDevice:
            m_description->SetLabel(translate("PanelOptimize.OptimizeNoDeviceSelected"));
            break;
        case TrovikApp::tcNoFileSystem:
            m_description->SetLabel(translate("PanelOptimize.OptimizeNoRecognizedFileSystem"));
            break;
        case TrovikApp::tcNotSimpleVolume:
            m_description->SetLabel(translate("PanelOptimize.OptimizeNotSimpleVolume"));
            break;
        case TrovikApp::tcDriverBlocks:
            m_description->SetLabel(translate("PanelOptimize.OptimizeDescriptionDriverBlocks"));
            break;
        case TrovikApp::tcNoSAT:
            m_description->SetLabel(translate("PanelOptimize.OptimizeNoSAT"));
            break;
        default:
            m_description->SetLabel(translate("PanelOptimize.OptimizeNotSupported"));
            break;
        }
        if (m_capability == TrovikApp::tcOK && !m_job) {
            Threads::MutexLocker lock(device->mutex());
            startSkipNote(*device);
        }
        m_editor.showSchedule(device->schedule(), true);
    } else {
        m_editor.showSchedule(TrovikApp::TrimSchedule(), true);
    }
    Layout();
    updateControls();
}

void PanelOptimize::startSkipNote(TrovikDevice& device)
{
    // What the listing knows is read here; everything that reaches a mounted file system is left
    // to the look, which may wait on one that does not answer.
    std::vector<NoteVolume> volumes;
    Devices::PhysicalDevice* drive = device.physicalDevice();
    for (u32 i = 0; i < drive->getLogicalDeviceCount(); ++i) {
        const char* id = drive->getLogicalDeviceIdentifier(i);
        Devices::LogicalDevice* volume = id ? manager().findLogicalDevice(id) : nullptr;
        if (!volume)
            continue;
        NoteVolume v;
        v.identifier = id;
        if (const char* mount = volume->getMountPointCount() > 0 ? volume->getMountPoint(0) : nullptr)
            v.folder = mount;
        if (const char* path = volume->getUniquePath())
            v.path = path;
        v.name = TrovikDevice::volumeName(*volume);
        volumes.push_back(std::move(v));
    }
    m_status->SetLabel(translate("PanelOptimize.SkipNoteChecking"));
    m_noteLook.run([volumes = std::move(volumes)] { return lookAtVolumes(volumes); });
}

PanelOptimize::NoteAnswer PanelOptimize::lookAtVolumes(const std::vector<NoteVolume>& volumes)
{
    // The run's own decision per volume (TRIM::volumeSkip) on what the volume shows now, and its
    // words for a mount that does not reach its file system or does not answer.
    NoteAnswer skipped;
    for (const NoteVolume& volume : volumes) {
        TRIM::VolumeReport report;
        report.identifier = volume.identifier;
        report.outcome = TRIM::VolumeOutcome::notMounted;
        // Wherever the mount table lists the volume, each of its mounts is looked at within the
        // bound: a stale one (its daemon has ended) and one that does not answer are said as the
        // run says them, whether the listing shows the volume there or not.
        const TRIM::UnreachedMount unreached = TRIM::unreachedMount(volume.path);
        i32 code = 0;
        if (!unreached.cause.empty()) {
            report.mountPoint = unreached.folder;
            report.cause = unreached.cause;
            if (unreached.code == Platform::ERROR_TIMEOUT) {
                report.outcome = TRIM::VolumeOutcome::failed;
                report.result = resTimeout;
            }
        } else if (volume.folder.empty()) {
            // Listed at no folder, and the table lists it at none that does not answer.
        } else if (!Platform::volumeFileSystemName(volume.folder, report.fileSystem, code)) {
            // A file system above the folder does not answer: its path does not resolve.
            if (code == Platform::ERROR_TIMEOUT) {
                report.outcome = TRIM::VolumeOutcome::failed;
                report.result = resTimeout;
                report.cause = TRIM::unansweredCause();
            }
        } else {
            u64 totalFree = 0, available = 0;
            if (!Platform::getDiskFreeSpace(volume.folder, totalFree, available, code))
                available = TRIM::kFreeNotMeasured;
            report.outcome = TRIM::volumeSkip(report.fileSystem, available);
            // The run passes over a volume whose file system does not answer, and says so.
            if (code == Platform::ERROR_TIMEOUT && report.outcome == TRIM::VolumeOutcome::notReached) {
                report.outcome = TRIM::VolumeOutcome::failed;
                report.result = resTimeout;
                report.cause = TRIM::unansweredCause();
            }
        }
        if (report.outcome != TRIM::VolumeOutcome::notReached)
            skipped.emplace_back(std::move(report), volume.name);
    }
    return skipped;
}

void PanelOptimize::fillSkipNote()
{
    std::optional<NoteAnswer> answer = m_noteLook.take();
    // A run started meanwhile shows its own status.
    if (!answer || m_job)
        return;
    wxString note;
    if (!answer->empty()) {
        TRIM::VolumeReports skipped;
        for (const auto& entry : *answer)
            skipped.push_back(entry.first);
        note = translate("PanelOptimize.SkipNote");
        auto lines = TRIM::noteLines(skipped);
        for (size_t i = 0; i < lines.size(); ++i) {
            auto& [key, variables] = lines[i];
            variables["Volume"] = (*answer)[i].second;
            note += "\n" + translate(key, variables);
        }
    }
    m_status->SetLabel(note);
    Layout();
}

void PanelOptimize::startTrim()
{
    TrovikDevice* device = activeDevice();
    if (!device)
        return;
    {
        Threads::MutexLocker lock(device->mutex());
        m_capability = manager().checkTrimSupport(device);
    }
    if (m_capability != TrovikApp::tcOK)
        return;
    m_noteLook.drop();
    m_volumeNames.clear();
    Devices::PhysicalDevice* drive = device->physicalDevice();
    for (u32 i = 0; i < drive->getLogicalDeviceCount(); ++i) {
        const char* id = drive->getLogicalDeviceIdentifier(i);
        if (Devices::LogicalDevice* volume = id ? manager().findLogicalDevice(id) : nullptr)
            m_volumeNames[id] = TrovikDevice::volumeName(*volume);
    }
    m_job = std::make_unique<TRIM::DeviceTrimmer>(drive->getIdentifier());
    if (m_jobSetup)
        m_jobSetup(*m_job);
    if (!manager().isBusy())
        manager().setBusy();
    // A job that could not start has no worker; the next tick ends it with its result.
    m_job->start();
}

void PanelOptimize::onStartClicked(wxCommandEvent&)
{
    if (m_job) {
        updateControls();
        return;
    }
    startTrim();
}

void PanelOptimize::onCancelClicked(wxCommandEvent&)
{
    if (m_job)
        m_job->cancel();
    else
        updateControls();
}

void PanelOptimize::pollJob()
{
    if (!m_job)
        return;
    const float progress = m_job->progress();
    const Result result = m_job->result();
    const TRIM::TrimState state = m_job->state();
    char buffer[kStatusTextSize];
    const std::string rootPath = m_job->statusText(buffer, kStatusTextSize) == resOK ? buffer : "";
    const TRIM::VolumeReports reports = m_job->volumeReports();

    // The bar shows the whole percent. Stepping one past it and back makes the native bar show
    // the new value at once instead of sliding to it; at the end of the range there is no
    // step past it.
    const int percent = std::clamp(static_cast<int>(progress * 100), 0, m_row.gauge->GetRange());
    if (percent != m_row.gauge->GetValue()) {
        if (percent < m_row.gauge->GetRange())
            m_row.gauge->SetValue(percent + 1);
        m_row.gauge->SetValue(percent);
    }

    Utils::TextVariables variables;
    variables.set("Result", result);
    variables.set("State", TRIM::stateName(state));
    variables.set("Progress", Utils::toText(progress * 100));
    variables.set("ProgressEnd", static_cast<i32>(100));
    variables.set("ProgressPercent", static_cast<i32>(percent));
    variables.set("Shared", "true");
    if (TrovikDevice* device = activeDevice()) {
        Threads::MutexLocker lock(device->mutex());
        // The volume being worked on by its name, not by the folder it is mounted at, which
        // may be the program's own.
        Devices::LogicalDevice* volume = volumeMountedAt(device, rootPath);
        variables.set("RootPath", volume ? TrovikDevice::volumeName(*volume) : TrovikDevice::fileText(nullptr, rootPath));
        device->getProperties(variables);
    }
    variables.set("RootPath", TrovikDevice::fileText(nullptr, rootPath));

    bool ended = false;
    // The run's account of a failure outlives the job: the outcome message shows it.
    Utils::ErrorInfo cause;
    if (!m_job->isRunning()) {
        cause = m_job->cause();
        m_job.reset();
        ended = true;
        if (manager().isBusy())
            manager().clearBusy();
    }

    // Each volume of the report as the user knows it: never the report's raw identifier or
    // private folder, but the volume's name now, else the name it had when the run started, else
    // the folder the host showed it at.
    auto& m = manager();
    const auto shownName = [this, &m](const TRIM::VolumeReport& report) {
        const auto named = m_volumeNames.find(report.identifier);
        if (Devices::LogicalDevice* volume = m.findLogicalDevice(report.identifier))
            return TrovikDevice::volumeName(*volume);
        if (named != m_volumeNames.end())
            return named->second;
        if (!report.mountPoint.empty() && !TrovikDevice::isPrivateFolder(report.mountPoint))
            return report.mountPoint;
        return Utils::toUTF8(m.translate("PanelVolume.Gone"));
    };
    // A run that went past volumes (their file systems do not answer) names them and says why.
    const std::string leftOut = m_job ? std::string() : TRIM::leftOutCause(reports, result, shownName);

    wxString status;
    if (m_job)
        // Before the worker names the volume it works on, the state and percentage stand alone.
        status = translate(rootPath.empty() ? "PanelOptimize.StatusRunningDrive" : "PanelOptimize.StatusRunning",
                           variables);
    else if (!leftOut.empty()) {
        variables["Cause"] = TRIM::sentenceEnd(leftOut);
        status = translate("PanelOptimize.StatusFailedCause", variables);
    } else if (const std::string kept = TRIM::skippedCause(reports, result, shownName);
               result != resOK && !kept.empty()) {
        // Every volume skipped: the line says what keeps them (the programs, a copy of a mount
        // held in another namespace, a capability the process lacks), not the result's words.
        variables["Cause"] = TRIM::sentenceEnd(kept);
        status = translate("PanelOptimize.StatusFailedCause", variables);
    } else if (result != resOK)
        status = translate("PanelOptimize.StatusFailed", variables);
    else
        status = translate("PanelOptimize.StatusCompleted", variables);
    if (m_status->GetLabel() != status)
        m_status->SetLabel(status);

    if (!ended)
        return;
    m_row.gauge->SetRange(101);
    m_row.gauge->SetValue(101);
    m_row.gauge->SetRange(100);
    // The headline follows the result and what the run did with each volume; one line per
    // volume then says whether it was trimmed, or why not.
    const TRIM::MessageKeys keys = TRIM::messageKeys(result, reports);
    std::u16string message = m.translate(keys.message, variables);
    const std::u16string caption = m.translate(keys.caption);
    if (!reports.empty())
        message += u"\n";
    // Each volume by its name and its files as a user can find them: the report gives the
    // folders the run worked in, which may be the program's own mounts.
    auto lines = TRIM::reportLines(reports);
    for (size_t i = 0; i < lines.size() && i < reports.size(); ++i) {
        auto& [key, lineVariables] = lines[i];
        Devices::LogicalDevice* volume = m.findLogicalDevice(reports[i].identifier);
        lineVariables["Volume"] = shownName(reports[i]);
        lineVariables["File"] = TrovikDevice::fileText(volume, reports[i].file);
        message += u"\n" + m.translate(key, lineVariables);
    }
    // What the run knows of a failure's cause goes under the message and its volume lines,
    // unless the line of the volume it failed on gives it already (each volume left out has its
    // own line).
    const std::string reason = result == resOK ? std::string() : Utils::errorReason(cause);
    const bool onVolumeLine =
        !leftOut.empty() || std::any_of(reports.begin(), reports.end(), [&reason](const TRIM::VolumeReport& r) {
            return r.outcome == TRIM::VolumeOutcome::failed && r.file.empty() && r.cause == reason;
        });
    if (!reason.empty())
        LOG_ERROR << "TRIM failed: " << cause;
    if (!reason.empty() && !onVolumeLine) {
        Utils::TextVariables causeVariables;
        causeVariables.set("Cause", reason);
        message += u"\n\n" + m.translate("PanelOptimize.MessageFailedCause", causeVariables);
    }
    m.showMessage(message, caption, wxOK | wxCENTRE, topWindow());
    m_row.gauge->SetValue(0);
}

void PanelOptimize::onScheduleCheck(wxCommandEvent&)
{
    m_editor.onScheduleCheck(activeDevice());
    updateControls();
}

void PanelOptimize::onDayChoice(wxCommandEvent& event)
{
    event.Skip();
    m_editor.onDayChoice(activeDevice());
    updateControls();
}

void PanelOptimize::onTimeText(wxCommandEvent&) { m_editor.onTimeText(activeDevice()); }

void PanelOptimize::onSpin(wxSpinEvent&) { m_editor.onSpin(activeDevice()); }

void PanelOptimize::onSpinUp(wxSpinEvent& event) { m_editor.onSpinUp(event, activeDevice()); }

void PanelOptimize::onSpinDown(wxSpinEvent& event) { m_editor.onSpinDown(event, activeDevice()); }
