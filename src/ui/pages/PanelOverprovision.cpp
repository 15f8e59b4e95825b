/*
 * Lets the user pick a mounted volume of the active drive, shows the spare-area sizes the analysis
 * finds for it, and resizes it on a worker thread to leave the spare area chosen on a slider in
 * whole gigabytes. The choice's entries map by index onto m_volumeIdentifiers, and each volume is
 * looked up again through the manager whenever it is needed. refreshInformation fills m_info, and
 * updateSelection and updateButtons decide from m_info.status which rows and buttons are usable.
 * After a Yes/No confirmation, Start creates m_partitioner and sets the manager's busy flag. Each
 * timer tick then polls the worker until finishResize reports the outcome, clears the flag and
 * rebuilds the page.
 */
#include "ui/pages/PanelOverprovision.h"

#include "devices/DeviceModel.h"
#include "devices/DeviceProperties.h"
#include "framework/gui/WXUtils.h"
#include "runtime/ErrorInfo.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/TextVariables.h"
#include "runtime/UTF.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikManagerBase.h"
#include "ui/engine/DevicePartitionerThread.h"
#include "ui/pages/DrivePageParts.h"

#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace {

// Decimal gigabytes (10^9 bytes), the unit for every GB figure the page shows and for the slider's
// steps.
constexpr u64 kGB = 1000000000ull;

// Rounds to the nearest whole gigabyte, with halves rounded up; elsewhere the page divides by kGB,
// which truncates instead.
u64 roundedGB(u64 bytes)
{
    // Example: 1,499,999,999 bytes gives 1,999,999,999 / 10^9 = 1; 1,500,000,000 bytes gives
    // 2,000,000,000 / 10^9 = 2.
    return (bytes + 500000000ull) / kGB;
}

// A volume's variables for the page's texts: its properties with the mount points the host
// shows, and "Volume", its name as a user knows it.
void volumeVariables(Devices::LogicalDevice& volume, Utils::TextVariables& variables)
{
    variables.set("Volume", TrovikDevice::volumeName(volume));
    TrovikDevice::volumeProperties(volume, variables);
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(PanelOverprovision, TrovikPanel);

// Maps the Start and Cancel buttons, the volume choice and the slider to their handlers through
// the ids the page gives them in createControls.
wxBEGIN_EVENT_TABLE(PanelOverprovision, TrovikPanel)
    EVT_BUTTON(PanelOverprovision::kStartId, PanelOverprovision::onStartClicked)
    EVT_BUTTON(PanelOverprovision::kCancelId, PanelOverprovision::onCancelClicked)
    EVT_CHOICE(PanelOverprovision::kChoiceId, PanelOverprovision::onVolumeSelected)
    EVT_SLIDER(PanelOverprovision::kSliderId, PanelOverprovision::onSliderChanged)
wxEND_EVENT_TABLE()

PanelOverprovision::PanelOverprovision(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                       long style)
{
    // Create replaces the id, position and style given here with kPageId, the default position and
    // wxTAB_TRAVERSAL; only the parent and size are used.
    Create(parent, id, pos, size, style);
}

PanelOverprovision::~PanelOverprovision() = default;

bool PanelOverprovision::Create(wxWindow* parent, wxWindowID, const wxPoint&, const wxSize& size, long)
{
    TrovikPanel::Create(parent, kPageId, wxDefaultPosition, size, wxTAB_TRAVERSAL);
    createControls();
    // The window's minimum size becomes the sizer's minimum, so every row and button column built
    // in createControls fits.
    if (GetSizer())
        GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
    return true;
}

void PanelOverprovision::createControls()
{
    // A plain static text with an optional style; the button captions pass wxALIGN_CENTRE.
    auto label = [this](wxWindow* parent, const char* text, long style = 0) {
        return new wxStaticText(parent, wxID_STATIC, text, wxDefaultPosition, wxDefaultSize, style, "staticText");
    };
    auto* main = new wxBoxSizer(wxVERTICAL);
    SetSizer(main);
    auto wrapping = [this](const char* text) { return DrivePage::wrappingLabel(this, text); };
    m_header = wrapping("LabelHeader");
    main->Add(m_header, 0, wxEXPAND | wxALL, 5);
    main->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, "staticLine"), 0,
              wxEXPAND | wxALL, 5);
    auto* middle = new wxBoxSizer(wxVERTICAL);
    main->Add(middle, 1, wxEXPAND | wxALL, 5);
    // The explanation above the rows, as tall as its lines; the rows keep their own height.
    m_description = wrapping("Static text");
    middle->Add(m_description, 0, wxEXPAND | wxALL, 5);
    // The rows close together (a small gap in place of a border above and below each cell), so
    // that a resizable volume's rows and the buttons fit the window's minimum size.
    auto* grid = new wxFlexGridSizer(2, 4, 0);
    // The grid takes each prefix and its data in turn, two per row; column 1 holds the choice, the
    // data texts and the slider line, and it takes the width the prefixes leave.
    grid->AddGrowableCol(1);
    middle->Add(grid, 0, wxEXPAND | wxALL, 5);
    const int cell = wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT;
    m_volumeLabel = label(this, "volume");
    grid->Add(m_volumeLabel, 0, cell, 5);
    m_volumeChoice = new wxChoice(this, kChoiceId, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                                  wxDefaultValidator, "choice");
    // A long volume name takes the row's width and no more: the choice shows it cut.
    m_volumeChoice->SetMinSize(wxSize(160, -1));
    const int wide = wxEXPAND | wxLEFT | wxRIGHT;
    grid->Add(m_volumeChoice, 0, wide, 5);
    m_rangeLabel = label(this, "range");
    grid->Add(m_rangeLabel, 0, cell, 5);
    m_rangeData = wrapping("rangedata");
    grid->Add(m_rangeData, 0, wide, 5);
    m_recommendedLabel = label(this, "recommended");
    grid->Add(m_recommendedLabel, 0, cell, 5);
    m_recommendedData = wrapping("recommendeddata");
    grid->Add(m_recommendedData, 0, wide, 5);
    m_selectedLabel = label(this, "selected");
    grid->Add(m_selectedLabel, 0, cell, 5);
    auto* sliderLine = new wxBoxSizer(wxHORIZONTAL);
    grid->Add(sliderLine, 0, wxEXPAND, 0);
    // The range 0..100 is a placeholder: refreshInformation sets the range from the analysis, or
    // 0..0 where there is nothing to choose.
    m_slider = new wxSlider(this, kSliderId, 0, 0, 100, wxDefaultPosition, wxDefaultSize, wxSL_HORIZONTAL,
                            wxDefaultValidator, "slider");
    sliderLine->Add(m_slider, 0, cell, 5);
    m_selectedData = wrapping("selecteddata");
    sliderLine->Add(m_selectedData, 1, cell, 5);
    m_freeAfterLabel = label(this, "freeafter");
    grid->Add(m_freeAfterLabel, 0, cell, 5);
    m_freeAfterData = wrapping("freeafterdata");
    grid->Add(m_freeAfterData, 0, wide, 5);
    // Pushes the rows to the top, so that extra height goes below them and not between them.
    middle->AddStretchSpacer(1);

    // The status and the bar in one column beside the Start and Cancel buttons: the page holds
    // a resizable volume's rows at the window's minimum size.
    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    main->Add(bottom, 0, wxEXPAND, 0);
    auto* statusColumn = new wxBoxSizer(wxVERTICAL);
    bottom->Add(statusColumn, 1, wxALIGN_CENTER_VERTICAL);
    m_status = wrapping("Static text");
    statusColumn->Add(m_status, 0, wxEXPAND | wxALL, 5);
    auto* gaugeLine = new wxBoxSizer(wxHORIZONTAL);
    statusColumn->Add(gaugeLine, 0, wxEXPAND | wxALL, 5);
    m_gauge = new wxGauge(this, kGaugeId, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL, wxDefaultValidator,
                          "gauge");
    m_gauge->SetValue(0);
    gaugeLine->Add(m_gauge, 1, wxEXPAND | wxTOP | wxBOTTOM, 5);
    // Each button is created without a bitmap and gets one in onOEMChanged; its caption sits below
    // it in the same column, to the right of the status column.
    auto buttonColumn = [&](int id, wxBitmapButton*& button, wxStaticText*& buttonLabel, const char* text) {
        auto* column = new wxBoxSizer(wxVERTICAL);
        bottom->Add(column, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 5);
        button = new wxBitmapButton(this, id, wxNullBitmap, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                                    wxDefaultValidator, "button");
        column->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
        buttonLabel = label(this, text, wxALIGN_CENTRE);
        column->Add(buttonLabel, 0, wxEXPAND | wxALL, 5);
    };
    buttonColumn(kStartId, m_startButton, m_startLabel, "start");
    buttonColumn(kCancelId, m_cancelButton, m_cancelLabel, "cancel");
}

// Every key is looked up under "PanelOverprovision.", so "Header" becomes
// "PanelOverprovision.Header"; the manager's UTF-16 text reaches wxString through UTF-8.
wxString PanelOverprovision::text(const std::string& key, const Utils::TextVariables& variables)
{
    const std::string id = "PanelOverprovision." + key;
    return wxString::FromUTF8(Utils::toUTF8(manager().translate(id, variables)));
}

wxString PanelOverprovision::text(const std::string& key)
{
    return text(key, Utils::noTextVariables);
}

void PanelOverprovision::onOEMChanged()
{
    const OEM::Group& ui = manager().uiGroup();
    const char* const kStart = "Graphics/PanelOverprovision/ButtonStartOverprovision";
    const char* const kCancel = "Graphics/PanelOverprovision/ButtonCancelOverprovision";
    // A button whose group the UI lacks keeps the bitmaps it already has, which is none before the
    // first call.
    if (ui.hasGroup(kStart))
        WXUtils::applyButtonBitmaps(*m_startButton, ui.group(kStart));
    if (ui.hasGroup(kCancel))
        WXUtils::applyButtonBitmaps(*m_cancelButton, ui.group(kCancel));
    manager().applyStyle(this, "Main");
    for (wxWindow* w : std::initializer_list<wxWindow*>{m_startButton, m_cancelButton, m_startLabel, m_cancelLabel})
        manager().applyStyle(w, "Button");
    for (wxWindow* w : std::initializer_list<wxWindow*>{m_description, m_status, m_header, m_volumeLabel, m_rangeLabel,
                                                        m_recommendedLabel, m_selectedLabel, m_freeAfterLabel})
        manager().applyStyle(w, "Main");
    for (wxWindow* w :
         std::initializer_list<wxWindow*>{m_rangeData, m_recommendedData, m_selectedData, m_freeAfterData})
        manager().applyStyle(w, "Data");
    Layout();
}

void PanelOverprovision::onTranslationChanged()
{
    m_startLabel->SetLabel(text("LabelStartOverprovision"));
    m_cancelLabel->SetLabel(text("LabelCancelOverprovision"));
    m_volumeLabel->SetLabel(text("LabelVolumePrefix"));
    m_rangeLabel->SetLabel(text("LabelRangePrefix"));
    m_recommendedLabel->SetLabel(text("LabelRecommendedPrefix"));
    m_selectedLabel->SetLabel(text("LabelSelectedPrefix"));
    m_freeAfterLabel->SetLabel(text("LabelFreeAfterPrefix"));
    // The choice's entries and the data rows are built from translated templates, so they are
    // rebuilt in the new language.
    onActiveDeviceChanged();
    Layout();
}

void PanelOverprovision::onActiveDeviceChanged()
{
    refreshVolumes();
    updateButtons();
}

void PanelOverprovision::onStateChanged()
{
    // A state change such as the busy flag only alters which controls are enabled; the sizes stay
    // as they were.
    updateButtons();
}

Devices::LogicalDevice* PanelOverprovision::chosenVolume()
{
    const int selection = m_volumeChoice->GetSelection();
    // Guards against an empty choice and against an index past the identifiers; the lookup then
    // returns null for a volume the manager no longer lists.
    if (selection == wxNOT_FOUND || static_cast<size_t>(selection) >= m_volumeIdentifiers.size())
        return nullptr;
    return manager().findLogicalDevice(m_volumeIdentifiers[static_cast<size_t>(selection)]);
}

void PanelOverprovision::refreshVolumes()
{
    // Taken before the list is cleared, so that the same volume can be chosen again once the
    // entries are rebuilt.
    Devices::LogicalDevice* remembered = chosenVolume();
    m_volumeChoice->Clear();
    m_volumeIdentifiers.clear();
    TrovikDevice* drive = manager().activeDevice();
    if (drive) {
        Utils::TextVariables variables;
        drive->getProperties(variables);
        m_header->SetLabelText(text("Header", variables));
    }
    m_status->SetLabel(wxEmptyString);
    Devices::PhysicalDevice* physical = drive ? drive->physicalDevice() : nullptr;
    for (u32 i = 0; physical && i < physical->getLogicalDeviceCount(); ++i) {
        const char* id = physical->getLogicalDeviceIdentifier(i);
        Devices::LogicalDevice* volume = id ? manager().findLogicalDevice(id) : nullptr;
        // Only volumes listed with at least one mount point are offered.
        if (!volume || volume->getMountPointCount() == 0)
            continue;
        Utils::TextVariables variables;
        volumeVariables(*volume, variables);
        const int index = m_volumeChoice->Append(text("Volume", variables));
        m_volumeIdentifiers.push_back(id);
        if (volume == remembered)
            m_volumeChoice->SetSelection(index);
    }
    // When the remembered volume is gone, the first entry is chosen, so a drive with any mounted
    // volume always has a selection.
    if (m_volumeChoice->GetSelection() == wxNOT_FOUND && m_volumeChoice->GetCount() > 0)
        m_volumeChoice->SetSelection(0);
    refreshInformation();
}

void PanelOverprovision::refreshInformation()
{
    Devices::LogicalDevice* volume = chosenVolume();
    // Cleared first, so only the branch that waits for the clone model leaves it set.
    m_checking = false;
    if (!volume) {
        m_info = OverprovisionInfo();
        m_rangeData->SetLabel(wxEmptyString);
        m_recommendedData->SetLabel(wxEmptyString);
        m_selectedData->SetLabel(wxEmptyString);
        m_description->SetLabel(text("DescriptionNoVolumes"));
        updateSelection();
        return;
    }
    Utils::TextVariables variables;
    volumeVariables(*volume, variables);
    // The analysis needs the clone model, whose read looks at every mounted file system: it is
    // read on a thread of its own while the page says so, and the timer fills the page in.
    m_checking = !m_analyzer && manager().cloneModelReading();
    if (m_checking) {
        m_info = OverprovisionInfo();
        m_slider->SetRange(0, 0);
        m_rangeData->SetLabel(wxEmptyString);
        m_recommendedData->SetLabel(wxEmptyString);
        m_selectedData->SetLabel(wxEmptyString);
        m_description->SetLabel(text("DescriptionChecking", variables));
        updateSelection();
        return;
    }
    const u64 factory = manager().overprovisionBytesForVolume(volume);
    // The injected analyzer, when set, replaces the analysis, which otherwise works from the
    // volume, the factory spare bytes and the clone model.
    m_info = m_analyzer ? m_analyzer(volume, factory)
                        : TrovikApp::analyzeOverprovision(volume, factory, manager().cloneController().cloneModel());
    LOG_DEBUG << volume->getIdentifier() << " OPInfo";
    const std::pair<const char*, u64> sizes[] = {
        {"BaselineSize", m_info.BaselineSize},         {"MinOP_VolumeSize", m_info.MinOP_VolumeSize},
        {"MinOP_VolumeFree", m_info.MinOP_VolumeFree}, {"MinOP_OPSize", m_info.MinOP_OPSize},
        {"MaxOP_VolumeSize", m_info.MaxOP_VolumeSize}, {"MaxOP_VolumeFree", m_info.MaxOP_VolumeFree},
        {"MaxOP_OPSize", m_info.MaxOP_OPSize},         {"CurOP_VolumeSize", m_info.CurOP_VolumeSize},
        {"CurOP_VolumeFree", m_info.CurOP_VolumeFree}, {"CurOP_OPSize", m_info.CurOP_OPSize},
        {"RecOP_VolumeSize", m_info.RecOP_VolumeSize}, {"RecOP_VolumeFree", m_info.RecOP_VolumeFree},
        {"RecOP_OPSize", m_info.RecOP_OPSize},
    };
    for (const auto& [name, value] : sizes)
        LOG_DEBUG << "  " << name << " " << value;
    // A change the sizes allow is offered only where the platform can resize the volume in use:
    // otherwise the description says why before anything is asked or started.
    if (m_info.status == CanOverprovision) {
        // A nonzero value is an OS error code; it changes the status to NoLiveResize, which
        // disables Start and hides the size rows while the description gives the reason.
        const i32 refusal =
            m_resizeProbe ? m_resizeProbe(volume) : TrovikApp::DevicePartitionerThread::liveResizeRefusal(volume);
        if (refusal) {
            LOG_INFO << volume->getIdentifier() << " cannot be resized while mounted: " << refusal << " ("
                     << Utils::osErrorText(refusal) << ")";
            m_info.status = NoLiveResize;
        }
    }
    // The folder the file system that does not answer is mounted at, as the analysis looked.
    if (m_info.status == NotAnswering && volume->getMountPointCount() > 0 && volume->getMountPoint(0)) {
        variables.set("Folder", std::string(volume->getMountPoint(0)));
        LOG_WARNING << volume->getIdentifier() << ": the file system mounted at " << volume->getMountPoint(0)
                    << " does not answer; its over-provisioning is not measured";
    }
    // These three statuses all measured the sizes, so their descriptions can quote them, even
    // where the rows stay hidden.
    if (m_info.status == CanOverprovision || m_info.status == CannotBeChanged || m_info.status == NoLiveResize) {
        // Current and minimum-free figures are rounded and recommended and maximum are truncated:
        // CurOP_OPSize 4.6e9 shows 5, while MaxOP_OPSize 20.9e9 shows 20.
        variables.set("CurrentOverprovisionGB", roundedGB(m_info.CurOP_OPSize));
        variables.set("RecommendedOverprovisionGB", m_info.RecOP_OPSize / kGB);
        variables.set("MaxOverprovisionGB", m_info.MaxOP_OPSize / kGB);
        variables.set("CurrentOverprovisionFreeGB", roundedGB(m_info.CurOP_VolumeFree));
        variables.set("MinOverprovisionFreeGB", roundedGB(m_info.MinOP_VolumeFree));
    }
    if (m_info.status == CanOverprovision || m_info.status == CannotBeChanged) {
        // The slider runs from the rounded minimum to the truncated maximum and starts at the
        // truncated recommendation; for example 2.5e9, 20.9e9 and 8.7e9 give 3..20, starting at 8.
        m_slider->SetRange(static_cast<int>(roundedGB(m_info.MinOP_OPSize)), static_cast<int>(m_info.MaxOP_OPSize / kGB));
        m_slider->SetValue(static_cast<int>(m_info.RecOP_OPSize / kGB));
        m_rangeData->SetLabel(text("LabelRange", variables));
        m_recommendedData->SetLabel(text("LabelRecommended", variables));
        // This holds only until updateSelection, called at the end, fills in the slider's value.
        m_selectedData->SetLabel(text("LabelSelected", variables));
    } else {
        m_slider->SetRange(0, 0);
        m_rangeData->SetLabel(wxEmptyString);
        m_recommendedData->SetLabel(wxEmptyString);
        m_selectedData->SetLabel(wxEmptyString);
    }
    // The key is "Description" followed by overprovisionStatusName of the status, so each status
    // has its own explanation, including NoLiveResize set above.
    m_description->SetLabel(text(std::string("Description") + overprovisionStatusName(m_info.status), variables));
    updateSelection();
}

void PanelOverprovision::updateSelection()
{
    Devices::LogicalDevice* volume = chosenVolume();
    if (volume) {
        Utils::TextVariables variables;
        volumeVariables(*volume, variables);
        variables.set("SelectedOverprovisionGB", static_cast<i32>(m_slider->GetValue()));
        // Computed as a signed number, so a value above the free space shows as negative instead
        // of wrapping: 30.4e9 free rounds to 30, and a slider at 8 gives 22.
        variables.set("SelectedOverprovisionFreeSpaceGB",
                      static_cast<i64>(roundedGB(m_info.MinOP_VolumeFree)) - m_slider->GetValue());
        m_selectedData->SetLabel(text("LabelSelected", variables));
        m_freeAfterData->SetLabel(text("LabelFreeAfter", variables));
    } else {
        m_selectedData->SetLabel(wxEmptyString);
        m_freeAfterData->SetLabel(wxEmptyString);
    }
    // The sizes only where the volume's spare area could be measured; for any other volume the
    // explanation says why, and empty rows would only stand in its way.
    const bool sizes = volume && !m_checking && (m_info.status == CanOverprovision || m_info.status == CannotBeChanged);
    for (wxWindow* row : std::initializer_list<wxWindow*>{m_rangeLabel, m_rangeData, m_recommendedLabel,
                                                          m_recommendedData, m_selectedLabel, m_slider, m_selectedData,
                                                          m_freeAfterLabel, m_freeAfterData})
        row->Show(sizes);
    Layout();
    updateButtons();
}

void PanelOverprovision::updateButtons()
{
    // Nothing can be started unless the analysis, after the resize probe, says CanOverprovision;
    // the choice stays usable whenever a volume is selected, so the user can try another one.
    if (m_info.status != CanOverprovision) {
        m_startButton->Enable(false);
        m_cancelButton->Enable(false);
        m_slider->Enable(false);
        m_volumeChoice->Enable(m_volumeChoice->GetSelection() != wxNOT_FOUND);
        return;
    }
    // While a resize runs, Cancel is the only control left enabled.
    if (m_partitioner) {
        m_volumeChoice->Enable(false);
        m_startButton->Enable(false);
        m_slider->Enable(false);
        m_cancelButton->Enable(true);
        return;
    }
    const bool busy = manager().isBusy();
    m_volumeChoice->Enable(true);
    m_cancelButton->Enable(false);
    m_slider->Enable(!busy);
    // Start needs a value that differs from the current spare area as rounded: with CurOP_OPSize
    // 4.6e9 the current value is 5, so the slider at 5 leaves Start disabled.
    m_startButton->Enable(!busy && static_cast<u64>(m_slider->GetValue()) != roundedGB(m_info.CurOP_OPSize));
}

void PanelOverprovision::onStartClicked(wxCommandEvent& event)
{
    // The click is handled here and does not travel on to the parent windows.
    event.StopPropagation();
    if (m_partitioner) {
        updateButtons();
        return;
    }
    Devices::LogicalDevice* volume = chosenVolume();
    // The state the button was enabled for no longer holds, so the page rebuilds itself from the
    // drive instead of starting anything.
    if (m_info.status != CanOverprovision || !manager().activeDevice() || !volume) {
        onActiveDeviceChanged();
        return;
    }
    // Resizing a volume in use puts its data at risk: asked first, No the default so that
    // Enter keeps the volume as it is.
    Utils::TextVariables variables;
    volumeVariables(*volume, variables);
    variables.set("SelectedOverprovisionGB", static_cast<i32>(m_slider->GetValue()));
    if (manager().showMessage(manager().translate("PanelOverprovision.StartWarning", variables),
                              manager().translate("PanelOverprovision.StartWarningTitle", variables),
                              wxYES | wxNO | wxNO_DEFAULT, wxTheApp->GetTopWindow()) != wxYES) {
        updateButtons();
        return;
    }
    // The slider counts in decimal gigabytes: with BaselineSize 500e9 and the slider at 20, the
    // volume's target size is 480e9 bytes.
    const u64 chosen = static_cast<u64>(m_slider->GetValue()) * kGB;
    // A choice larger than the room there is would wrap round to an enormous size.
    const u64 target = m_info.BaselineSize > chosen ? m_info.BaselineSize - chosen : 0;
    // The worker stays owned here until finishResize, and its presence is what puts updateButtons
    // and onTimer into their running branches.
    m_partitioner = std::make_unique<TrovikApp::DevicePartitioner>();
    m_partitioner->start(volume, target);
    // Setting the flag tells every window once.
    manager().setBusy();
    // With m_partitioner set, only Cancel is left enabled.
    updateButtons();
}

void PanelOverprovision::onCancelClicked(wxCommandEvent& event)
{
    event.StopPropagation();
    // This waits for the worker to stop but keeps it, so the next timer tick still reports its end
    // through finishResize.
    if (m_partitioner)
        m_partitioner->stopAndWait();
    else
        updateButtons();
}

void PanelOverprovision::onVolumeSelected(wxCommandEvent& event)
{
    event.Skip();
    // A different volume needs its own analysis, slider range and description.
    refreshInformation();
}

void PanelOverprovision::onSliderChanged(wxCommandEvent& event)
{
    event.Skip();
    // The selected and free-after figures follow the slider, and Start's enabled state depends on
    // its value.
    updateSelection();
}

void PanelOverprovision::onTimer()
{
    // Completes a page left waiting on the clone model once the manager has finished reading it.
    if (m_checking && !manager().cloneModelReading())
        refreshInformation();
    if (!m_partitioner)
        return;
    // Read before the progress, so a finished worker's progress is taken after it ended and
    // carries its final state and result.
    const bool finished = m_partitioner->isFinished();
    TrovikApp::PartitionerProgress progress;
    m_partitioner->getProgress(progress);
    m_gauge->SetValue(std::clamp(progress.percent, 0, 100));
    Utils::TextVariables variables;
    switch (progress.state) {
    case TrovikApp::psInitializing:
        m_status->SetLabel(text("StatusInitializing"));
        break;
    case TrovikApp::psScanningDrive:
        // The file being scanned or moved is shown as the user can find it on the chosen volume.
        variables.set("Filename", TrovikDevice::fileText(chosenVolume(), progress.text));
        variables.set("BytesToMove", progress.bytesToMove);
        m_status->SetLabel(text("StatusScanningDrive", variables));
        break;
    case TrovikApp::psMovingFiles:
        variables.set("Filename", TrovikDevice::fileText(chosenVolume(), progress.text));
        variables.set("BytesToMove", progress.bytesToMove);
        variables.set("BytesMoved", progress.bytesMoved);
        m_status->SetLabel(text("StatusMovingFiles", variables));
        break;
    case TrovikApp::psResizingFileSystem:
        m_status->SetLabel(text("StatusResizingFileSystem"));
        break;
    case TrovikApp::psResizingPartition:
        m_status->SetLabel(text("StatusResizingPartition"));
        break;
    case TrovikApp::psFinished:
        if (progress.result != resOK) {
            // The status line names the result; finishResize adds the worker's cause to the
            // message box.
            variables.set("Error", std::string(Utils::resultName(progress.result)));
            m_status->SetLabel(text("StatusFailed", variables));
        } else {
            m_status->SetLabel(text("StatusCompleted"));
        }
        break;
    default:
        break;
    }
    // The same snapshot decides the outcome message, so the status line and the message agree.
    if (finished)
        finishResize(progress);
}

void PanelOverprovision::finishResize(const TrovikApp::PartitionerProgress& progress)
{
    // The worker's account of a failure outlives it: the outcome message shows it.
    const Utils::ErrorInfo cause = m_partitioner->cause();
    // The cause is copied before the worker is deleted, because it is not available after that.
    m_partitioner->cancelAndDelete();
    m_partitioner.reset();
    // Clearing the flag tells every window once.
    manager().clearBusy();
    // The key names both texts: resBusy, for example, gives
    // "PanelOverprovision.OverprovisionFailedInUseMessage" and its "...Title"; results not listed
    // here get the generic failure.
    const char* key = "OverprovisionFailedGeneric";
    if (progress.result == resOK)
        key = "OverprovisionCompleted";
    else if (progress.result == resCancelled)
        key = "OverprovisionCanceled";
    else if (progress.result == resBusy)
        key = "OverprovisionFailedInUse";
    // The partition sizes have changed.
    manager().refreshDevices();
    Utils::TextVariables variables;
    variables.set("Error", std::string(Utils::resultName(progress.result)));
    std::u16string message = manager().translate(std::string("PanelOverprovision.") + key + "Message", variables);
    // What the worker knows of a failure's cause goes under the generic message; a cancelled
    // run has none to tell.
    const bool failed = progress.result != resOK && progress.result != resCancelled;
    // A cancelled run gets no cause line, and neither does a failure whose reason is empty.
    const std::string reason = failed ? Utils::errorReason(cause) : std::string();
    if (!reason.empty()) {
        LOG_ERROR << "Over-provisioning failed: " << cause;
        Utils::TextVariables causeVariables;
        causeVariables.set("Cause", reason);
        message += u"\n\n" + manager().translate("PanelOverprovision.OverprovisionFailedCause", causeVariables);
    }
    manager().showMessage(message,
                          manager().translate(std::string("PanelOverprovision.") + key + "Title", variables), wxOK,
                          wxTheApp ? wxTheApp->GetTopWindow() : nullptr);
    m_gauge->SetValue(0);
    // Rebuilds the volume list and the analysis from the refreshed devices, so the page shows the
    // new sizes.
    onActiveDeviceChanged();
}
