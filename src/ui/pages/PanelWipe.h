// Page 8 of the main window: erases the whole active drive. After a warning it starts one erase
// (TrovikApp::DeviceWiper) that TRIMs every block, writes zeros over every block, or first tests
// which of the two leaves nothing behind; the GUI timer polls it and shows its progress. When the
// drive's volumes cannot be locked the user is asked once whether to erase without the lock.
// The outcome is shown in the manager's message box, then the drive list is rebuilt. While an
// erase runs the manager is busy, which keeps the user on this page.
//
// The start button is disabled for a drive that holds a system volume or cannot be erased, and
// the description says which; a disabled button is no guard: the start and the unlocked
// repetition check the drive again.
#pragma once

#include "drives/DeviceWiper.h"
#include "runtime/ErrorInfo.h"
#include "runtime/TextVariables.h"
#include "ui/TrovikPanel.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class TrovikDevice;
class wxBitmapButton;
class wxGauge;
class wxStaticText;

class PanelWipe : public TrovikPanel {
    wxDECLARE_DYNAMIC_CLASS(PanelWipe);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr int kWindowId = 11300;
    static constexpr int kGaugeId = 11301;
    static constexpr int kStartId = 11302;
    static constexpr int kCancelId = 11303;

    PanelWipe() = default;
    PanelWipe(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);
    // An erase still running (only when the page is torn down with the program) is stopped.
    ~PanelWipe() override;

    // The id, position and style given are not used: the page has its own.
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);

    void onOEMChanged() override;
    void onTranslationChanged() override;
    void onActiveDeviceChanged() override;
    void onStateChanged() override;
    void onTimer() override;

    // Overwrite for a drive that cannot TRIM (or whose driver blocks the commands); TRIM alone
    // when it reports zeros after TRIM deterministically; else the test decides.
    static TrovikApp::WipeMode chooseWipeMode(TrovikDevice& drive);

    wxStaticText* header() const { return m_header; }
    wxStaticText* description() const { return m_description; }
    wxStaticText* status() const { return m_status; }
    wxGauge* gauge() const { return m_gauge; }
    wxBitmapButton* startButton() const { return m_startButton; }
    wxBitmapButton* cancelButton() const { return m_cancelButton; }
    const TrovikApp::DeviceWiper* wiper() const { return m_wiper.get(); }
    bool retriedUnlocked() const { return m_retriedUnlocked; }

protected:
    // Starts the erase's worker (tests put in one that does not start).
    virtual Result startWiper(TrovikApp::DeviceWiper& wiper, bool strictLock);

private:
    void createControls();
    void onStartClicked(wxCommandEvent& event);
    void onCancelClicked(wxCommandEvent& event);
    void updateButtons();
    void refresh();
    void pollWipe();
    // Whether the drive holds a system volume, mounted or not; true when that cannot be told.
    static bool holdsSystem(TrovikDevice& drive);
    // Whether the drive may be erased now: no other operation runs, it holds no system volume
    // and it can be erased. Logs the reason when not.
    bool mayErase(TrovikDevice& drive);
    // Creates and starts the erase of the drive and makes the manager busy. A worker that did
    // not start ends the erase at once with a failure.
    void beginWipe(TrovikDevice& drive, bool strictLock);
    // How far an erase that did not complete got, taken from its wiper as it ended.
    struct Reached {
        u64 bytes = 0;
        std::vector<std::string> volumes;
        std::vector<std::string> untouched;
    };
    // The erase has ended with the result: its message, then the drive list is rebuilt. An erase
    // that was cancelled or failed part-way says what it has already erased.
    void showOutcome(Result result, const Utils::ErrorInfo& cause, const Utils::TextVariables& variables,
                     const Reached& reached);
    // The lines saying how much of the drive, and which volumes, an erase that stopped part-way
    // has erased; empty when it reached nothing.
    std::u16string reachedText(const Reached& reached);
    // Sets the status only when the text changes.
    void setStatus(const wxString& text);

    wxStaticText* m_header = nullptr;
    wxStaticText* m_description = nullptr;
    wxStaticText* m_status = nullptr;
    wxGauge* m_gauge = nullptr;
    wxBitmapButton* m_startButton = nullptr;
    wxStaticText* m_startLabel = nullptr;
    wxBitmapButton* m_cancelButton = nullptr;
    wxStaticText* m_cancelLabel = nullptr;
    std::unique_ptr<TrovikApp::DeviceWiper> m_wiper;
    bool m_retriedUnlocked = false;
    // Of the drive being erased, taken at the start: its size in bytes and its volumes' names by
    // unique path (the drive list loses them once the partition table is gone).
    u64 m_driveBytes = 0;
    std::map<std::string, std::string> m_volumeNames;
};
