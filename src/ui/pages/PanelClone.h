// Page 7 of the main window: clones partitions of the active drive onto another drive. It
// shows the active drive, lets the user choose the target, shows one row per partition of the
// active drive, says whether the set-up can be cloned and why not, starts and cancels the clone
// and follows its progress with estimated times. All choices and the job itself live in the
// manager's clone controller; the page is its listener while it exists.
#pragma once

#include "runtime/Types.h"
#include "ui/TrovikPanel.h"
#include "ui/engine/CloneController.h"

#include <wx/utils.h>

#include <optional>
#include <string>
#include <vector>

class PanelClonePartition;
class wxBitmapButton;
class wxBoxSizer;
class wxChoice;
class wxGauge;
class wxScrolledWindow;
class wxStaticText;

class PanelClone : public TrovikPanel, public TrovikApp::CloneUI {
    wxDECLARE_EVENT_TABLE();

public:
    enum { ID_PAGE = 11600, ID_LIST = 11601, ID_TARGET = 11602, ID_GAUGE = 11603, ID_START = 11604, ID_CANCEL = 11605 };

    // The texts of a running clone's progress.
    struct ProgressTexts {
        // Whether the time line has an estimate: none before the run has one to give.
        bool hasEstimate = false;
        u32 elapsed = 0;
        // The whole run as estimated: always the elapsed time and the time left together.
        u32 estimated = 0;
        u32 remaining = 0;
        std::string percent;
        std::string elapsedText;
        std::string estimatedText;
        std::string remainingText;
    };
    // Progress texts for a fraction done after a number of seconds. The time line has one
    // estimate, of the whole run; the time left is what the elapsed time leaves of it, so the
    // two always add up. There is none while the percent reads 0.0 or in the first second:
    // the fraction says nothing of the run's length yet. The time left is at least a second
    // until the fraction is whole. `shown` is the whole run as shown before (0 for none): it
    // is kept, its time left counting down, while that time left is within a fifth (at least
    // 10 s) of what the fraction now gives, so that the figures do not jump to and fro as the
    // steps report in bursts.
    static ProgressTexts progressTexts(float fraction, u32 elapsedSeconds, u32 shown = 0);
    // "h:mm:ss" with hours, else "m:ss".
    static std::string timeText(u32 seconds);

    PanelClone(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);
    ~PanelClone() override;

    void onOEMChanged() override;
    void onTranslationChanged() override;
    void onActiveDeviceChanged() override;
    void onTimer() override;
    void onStateChanged() override;

    void uiUpdateTargetDevices() override;
    void uiUpdateSourcePartitions() override;
    void uiUpdateSourceConfig(u32 index) override;

    // A row reports a change the user made.
    void onPartitionChanged(PanelClonePartition* row);
    void updateProgress();

    // For tests and the main window.
    const std::vector<PanelClonePartition*>& rows() const { return m_rows; }
    wxChoice* targetChoice() const { return m_targetChoice; }
    wxStaticText* header() const { return m_header; }
    wxStaticText* statusLine1() const { return m_status1; }
    wxStaticText* statusLine2() const { return m_status2; }
    wxGauge* gauge() const { return m_gauge; }
    wxBitmapButton* startButton() const { return m_startButton; }
    wxBitmapButton* cancelButton() const { return m_cancelButton; }
    wxStaticText* startLabel() const { return m_startLabel; }
    wxStaticText* cancelLabel() const { return m_cancelLabel; }
    wxScrolledWindow* partitionList() const { return m_list; }
    bool isRunning() const { return m_running; }
    // The clone model is being read on its own thread: the page says so until it is.
    bool readingModel() const { return m_readingModel; }
    // Start reads the drives again on a thread of their own (before its question, and before
    // the clone's set-up): the page says so, with Start off, until the timer finds it done.
    bool checking() const { return m_checking != Checking::None; }

    void onStart(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);
    void onTargetChoice(wxCommandEvent& event);

private:
    TrovikApp::CloneController& controller();
    void setStatus(const wxString& line1, const wxString& line2);
    // The end message's paragraph for each source volume the run found to need a check, each
    // after a blank line; empty when there is none.
    std::u16string sourcesNeedingCheck(const TrovikApp::CloneController& clone);
    // Gives the partition list at least the height of its first two rows.
    void keepTwoRowsInView();
    // Lays the page out again in the page area at the height its content needs now.
    void followContentHeight();
    // Why the first selected row's size box refuses its size, as the status says it; empty
    // when every box's size is taken.
    std::u16string refusedSizeText();
    // True when the verdict refuses the target whatever the sizes: the status gives that
    // reason before any size box's.
    bool targetRefusedAsAWhole();
    // What the selected partitions need of the target and the room it has, for a refusal for
    // want of room; empty when the target's room is not known.
    std::u16string spaceText();
    // Which volumes' file systems did not answer the model's read, as the status says it; empty
    // when every one answered.
    std::u16string notAnsweringText();

    // What Start's read of the drives is for: the check of the sources' figures before the
    // question, or the start itself after it.
    enum class Checking { None, Sources, Start };
    // The page says that it checks the sources, with Start off and a busy cursor, while the
    // controller's read runs; Cancel gives it up.
    void beginCheck(Checking what);
    void endCheck();
    // From the timer: goes on with Start once its read has ended (asks, starts, or shows what
    // changed); true when no check runs any more, so that the timer may follow the run.
    bool takeCheck();
    // The overwrite question; on Yes the start's own read begins.
    void askAndStart();
    // Gives up a check under way (its read dropped); true when it was the start's, whose
    // running state is undone here and whose busy flag the caller clears.
    bool dropCheck();

    // The list's least width and height without rows.
    static constexpr int kListMinHeight = 100;

    wxBoxSizer* m_mainSizer = nullptr;
    wxStaticText* m_header = nullptr;
    wxScrolledWindow* m_list = nullptr;
    wxBoxSizer* m_listSizer = nullptr;
    wxStaticText* m_targetLabel = nullptr;
    wxChoice* m_targetChoice = nullptr;
    wxStaticText* m_status1 = nullptr;
    wxStaticText* m_status2 = nullptr;
    wxBoxSizer* m_progressSizer = nullptr;
    wxGauge* m_gauge = nullptr;
    wxBitmapButton* m_startButton = nullptr;
    wxStaticText* m_startLabel = nullptr;
    wxBitmapButton* m_cancelButton = nullptr;
    wxStaticText* m_cancelLabel = nullptr;
    bool m_running = false;
    bool m_readingModel = false;
    Checking m_checking = Checking::None;
    std::optional<wxBusyCursor> m_busyCursor;
    // The page is being destroyed: the manager's news no longer reach its controls.
    bool m_closing = false;
    u64 m_startTime = 0;
    // The whole run's estimate the status line showed last in this run (seconds, 0 for none).
    u32 m_shownEstimate = 0;
    std::vector<PanelClonePartition*> m_rows;
    // The last Start found figures changed since they were shown (and showed them instead of
    // asking); cleared by the user's next change.
    bool m_sourcesChanged = false;
    // The controller refused the last start before anything was written (its end box says
    // that the clone did not start, not that it failed).
    bool m_startRefused = false;
};
