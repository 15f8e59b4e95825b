// Page 5 of the main window: TRIMs the free space of every volume of the active drive on a
// worker thread and edits the drive's TRIM schedule (TrimScheduleEditor). It tells whether the
// drive can be trimmed and why not, starts and cancels one job, shows its progress and state on
// every timer tick and reports the outcome in the manager's message box. While a job runs the
// manager is busy, which keeps the user on this page.
#pragma once

#include "ui/TrovikManagerBase.h"
#include "ui/TrovikPanel.h"
#include "ui/pages/DrivePageParts.h"
#include "ui/pages/TrimScheduleEditor.h"

#include <functional>
#include <map>
#include <memory>

class wxBitmapButton;
class wxCheckBox;
class wxChoice;
class wxCommandEvent;
class wxGauge;
class wxSpinButton;
class wxSpinEvent;
class wxStaticText;
class wxTextCtrl;

namespace TRIM {
class DeviceTrimmer;
}

class PanelOptimize : public TrovikPanel {
    wxDECLARE_DYNAMIC_CLASS(PanelOptimize);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr int kPageId = 11200;
    static constexpr int kScheduleCheckId = 11201;
    static constexpr int kDayChoiceId = 11202;
    static constexpr int kTimeTextId = 11203;
    static constexpr int kSpinId = 11204;
    static constexpr int kGaugeId = 11205;
    static constexpr int kStartId = 11206;
    static constexpr int kCancelId = 11207;
    // The status text of the job is read into a buffer of this size.
    static constexpr int kStatusTextSize = 256;

    // Called with every job the page makes, before it starts (tests give it their worker).
    using JobSetup = std::function<void(TRIM::DeviceTrimmer&)>;

    PanelOptimize();
    PanelOptimize(wxWindow* parent, wxWindowID id = kPageId, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);
    ~PanelOptimize() override;
    bool Create(wxWindow* parent, wxWindowID id = kPageId, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);

    void onOEMChanged() override;
    void onTranslationChanged() override;
    void onActiveDeviceChanged() override;
    void onStateChanged() override;
    void onTimer() override;

    void updateCapability();
    void updateControls();
    void refresh();
    void pollJob();

    void setJobSetup(JobSetup setup) { m_jobSetup = std::move(setup); }

    TrovikApp::TrimCapability capability() const { return m_capability; }
    bool hasJob() const { return m_job != nullptr; }
    wxStaticText* header() const { return m_header; }
    wxStaticText* description() const { return m_description; }
    wxStaticText* status() const { return m_status; }
    wxGauge* gauge() const { return m_row.gauge; }
    wxBitmapButton* startButton() const { return m_row.start; }
    wxBitmapButton* cancelButton() const { return m_row.cancel; }
    wxCheckBox* scheduleCheck() const { return m_scheduleCheck; }
    wxChoice* dayChoice() const { return m_dayChoice; }
    wxStaticText* scheduleAtLabel() const { return m_scheduleAt; }
    wxTextCtrl* timeText() const { return m_timeText; }
    wxSpinButton* spinButton() const { return m_spin; }
    const TrimScheduleEditor& scheduleEditor() const { return m_editor; }

private:
    void createControls();
    void startTrim();
    // Before Start: the volumes of the drive a run would pass over, each with the reason the
    // end message would give; empty when it would pass over none.
    wxString skipNote(TrovikDevice& device);
    void onStartClicked(wxCommandEvent& event);
    void onCancelClicked(wxCommandEvent& event);
    void onScheduleCheck(wxCommandEvent& event);
    void onDayChoice(wxCommandEvent& event);
    void onTimeText(wxCommandEvent& event);
    void onSpin(wxSpinEvent& event);
    void onSpinUp(wxSpinEvent& event);
    void onSpinDown(wxSpinEvent& event);
    TrovikDevice* activeDevice();

    wxStaticText* m_header = nullptr;
    wxStaticText* m_description = nullptr;
    wxCheckBox* m_scheduleCheck = nullptr;
    wxChoice* m_dayChoice = nullptr;
    wxStaticText* m_scheduleAt = nullptr;
    wxTextCtrl* m_timeText = nullptr;
    wxSpinButton* m_spin = nullptr;
    wxStaticText* m_status = nullptr;
    DrivePage::ActionRow m_row;
    TrovikApp::TrimCapability m_capability = TrovikApp::tcNotSupported;
    std::unique_ptr<TRIM::DeviceTrimmer> m_job;
    // The run's volumes by identifier, named as the user knows them when it started: the end
    // report names a volume gone meanwhile by this name.
    std::map<std::string, std::string> m_volumeNames;
    TrimScheduleEditor m_editor;
    JobSetup m_jobSetup;
};
