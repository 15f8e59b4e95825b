// Page 5 of the main window: TRIMs the free space of every volume of the active drive on a
// worker thread and edits the drive's TRIM schedule (TrimScheduleEditor). It tells whether the
// drive can be trimmed and why not, starts and cancels one job, shows its progress and state on
// every timer tick and reports the outcome in the manager's message box. While a job runs the
// manager is busy, which keeps the user on this page.
#pragma once

#include "drives/TrimReport.h"
#include "ui/TrovikManagerBase.h"
#include "ui/TrovikPanel.h"
#include "ui/pages/DrivePageParts.h"
#include "ui/pages/TrimScheduleEditor.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A look that may wait on a file system (a mount whose daemon does not answer holds each look
// for up to its bound) made off the window's thread: run starts it on a thread of its own, and the
// window's thread takes its answer once it is there (take, on the next timer tick). A look that
// outlives its owner, or that a newer one replaced, ends on its own and its answer is dropped.
template <class Answer>
class OffWindowLook {
public:
    void run(std::function<Answer()> look)
    {
        auto slot = std::make_shared<Slot>();
        m_slot = slot;
        std::thread([slot, look = std::move(look)] {
            Answer answer = look();
            std::lock_guard<std::mutex> lock(slot->mutex);
            slot->answer = std::move(answer);
        }).detach();
    }
    // Forgets the look under way, if any: its answer is never taken.
    void drop() { m_slot.reset(); }
    bool pending() const { return m_slot != nullptr; }
    // The answer once it is there; empty while the look goes on or when none was started.
    std::optional<Answer> take()
    {
        if (!m_slot)
            return std::nullopt;
        std::optional<Answer> answer;
        {
            std::lock_guard<std::mutex> lock(m_slot->mutex);
            answer.swap(m_slot->answer);
        }
        if (answer)
            m_slot.reset();
        return answer;
    }

private:
    struct Slot {
        std::mutex mutex;
        std::optional<Answer> answer;
    };
    std::shared_ptr<Slot> m_slot;
};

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
    // Whether the note before Start is still being found out (the volumes' mounts are looked
    // at off the window's thread; the note is filled in on a timer tick once they answered).
    bool checkingVolumes() const { return m_noteLook.pending(); }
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
    // A volume of the drive as the note before Start needs it, taken from the listing on the
    // window's thread: what is looked at off it, and the name the note gives it.
    struct NoteVolume {
        std::string identifier;
        std::string folder;  // its first mount folder; empty when listed at none
        std::string path;    // its device node
        std::string name;
    };
    // What the look off the window's thread found: the volumes a run would pass over, each with
    // the name the note gives it.
    using NoteAnswer = std::vector<std::pair<TRIM::VolumeReport, std::string>>;
    // Before Start: looks at the drive's volumes off the window's thread, and says meanwhile
    // that it checks them.
    void startSkipNote(TrovikDevice& device);
    // Once the look has answered: the volumes a run would pass over, each with why; nothing when
    // it would pass over none.
    void fillSkipNote();
    static NoteAnswer lookAtVolumes(const std::vector<NoteVolume>& volumes);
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
    OffWindowLook<NoteAnswer> m_noteLook;
};
