// Page 6 of the main window: the over-provisioning of the active drive, changed by resizing one
// of its NTFS volumes. It lists the drive's mounted volumes, shows what the analysis found for
// the chosen one (current, recommended and largest over-provisioning, the free space that
// would remain), lets the user pick a size in whole GB on a slider, starts and cancels the
// volume partitioner, shows its progress on every GUI timer tick and reports the outcome in
// the manager's message box. While a resize runs the manager's busy flag keeps the user here.
#pragma once

#include "ui/TrovikPanel.h"
#include "ui/engine/DevicePartitioner.h"
#include "ui/engine/OverprovisionAnalysis.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class wxBitmapButton;
class wxChoice;
class wxCommandEvent;
class wxGauge;
class wxSlider;
class wxStaticText;

namespace Utils {
class TextVariables;
}

class PanelOverprovision : public TrovikPanel {
    wxDECLARE_DYNAMIC_CLASS(PanelOverprovision);
    wxDECLARE_EVENT_TABLE();

public:
    enum : int {
        kPageId = 11500,
        kGaugeId = 11501,
        kStartId = 11502,
        kCancelId = 11503,
        kChoiceId = 11504,
        kSliderId = 11505,
    };

    // The analysis of a volume with the drive's factory over-provisioning (replaceable for
    // tests; TrovikApp::analyzeOverprovision on the manager's clone model otherwise).
    using Analyzer = std::function<OverprovisionInfo(Devices::LogicalDevice*, u64)>;

    PanelOverprovision() = default;
    // The id, position and style are not used: the page is always 11500 with wxTAB_TRAVERSAL.
    PanelOverprovision(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                       const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);
    ~PanelOverprovision() override;
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);

    void onOEMChanged() override;
    void onTranslationChanged() override;
    void onTimer() override;
    void onActiveDeviceChanged() override;
    void onStateChanged() override;

    void setAnalyzer(Analyzer analyzer) { m_analyzer = std::move(analyzer); }
    // Whether the platform can resize the volume while it is mounted: 0, or the error a resize
    // would fail with at once (replaceable for tests;
    // TrovikApp::DevicePartitionerThread::liveResizeRefusal otherwise).
    using ResizeProbe = std::function<i32(Devices::LogicalDevice*)>;
    void setResizeProbe(ResizeProbe probe) { m_resizeProbe = std::move(probe); }

    // The handlers, as the event table calls them.
    void onStartClicked(wxCommandEvent& event);
    void onCancelClicked(wxCommandEvent& event);
    void onVolumeSelected(wxCommandEvent& event);
    void onSliderChanged(wxCommandEvent& event);

    // What tests look at.
    wxStaticText* header() const { return m_header; }
    const OverprovisionInfo& info() const { return m_info; }
    // The clone model is being read for the chosen volume: the page says so until it is.
    bool checking() const { return m_checking; }
    bool resizeRunning() const { return m_partitioner != nullptr; }
    wxChoice* volumeChoice() const { return m_volumeChoice; }
    wxSlider* slider() const { return m_slider; }
    wxGauge* gauge() const { return m_gauge; }
    wxBitmapButton* startButton() const { return m_startButton; }
    wxBitmapButton* cancelButton() const { return m_cancelButton; }
    wxStaticText* descriptionText() const { return m_description; }
    wxStaticText* statusText() const { return m_status; }
    wxStaticText* rangeData() const { return m_rangeData; }
    wxStaticText* recommendedData() const { return m_recommendedData; }
    wxStaticText* selectedData() const { return m_selectedData; }
    wxStaticText* freeAfterData() const { return m_freeAfterData; }

private:
    void createControls();
    Devices::LogicalDevice* chosenVolume();
    void refreshVolumes();
    void refreshInformation();
    void updateSelection();
    void updateButtons();
    void finishResize(const TrovikApp::PartitionerProgress& progress);
    wxString text(const std::string& key, const Utils::TextVariables& variables);
    wxString text(const std::string& key);

    wxStaticText* m_header = nullptr;
    wxStaticText* m_description = nullptr;
    wxStaticText* m_volumeLabel = nullptr;
    wxChoice* m_volumeChoice = nullptr;
    wxStaticText* m_rangeLabel = nullptr;
    wxStaticText* m_rangeData = nullptr;
    wxStaticText* m_recommendedLabel = nullptr;
    wxStaticText* m_recommendedData = nullptr;
    wxStaticText* m_selectedLabel = nullptr;
    wxSlider* m_slider = nullptr;
    wxStaticText* m_selectedData = nullptr;
    wxStaticText* m_freeAfterLabel = nullptr;
    wxStaticText* m_freeAfterData = nullptr;
    wxStaticText* m_status = nullptr;
    wxGauge* m_gauge = nullptr;
    wxBitmapButton* m_startButton = nullptr;
    wxStaticText* m_startLabel = nullptr;
    wxBitmapButton* m_cancelButton = nullptr;
    wxStaticText* m_cancelLabel = nullptr;
    std::unique_ptr<TrovikApp::DevicePartitioner> m_partitioner;
    OverprovisionInfo m_info;
    bool m_checking = false;
    std::vector<std::string> m_volumeIdentifiers;
    Analyzer m_analyzer;
    ResizeProbe m_resizeProbe;
};
