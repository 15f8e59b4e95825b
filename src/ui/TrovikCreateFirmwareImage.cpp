/*
 * Builds an update medium for a drive from a firmware offer, written either to an ISO file or to a
 * USB stick the user picks. run() labels the dialog, fills the stick list and holds the modal
 * loop, while a device timer polls for hot-plug changes and rebuilds the list. onCreate asks for
 * confirmation, then hands a list of files to an ImageBuilder that runs on its own. A progress
 * timer mirrors the builder's progress into the gauge and calls finishBuild once it stops running.
 * While a builder exists, all device refreshes are held back and closing only asks it to stop,
 * because the builder writes through the stick's device object.
 */
#include "ui/TrovikCreateFirmwareImage.h"

#include "devices/DeviceProperties.h"
#include "devices/WinDev.h"
#include "firmware/FirmwareOffer.h"
#include "framework/Group.h"
#include "runtime/File.h"
#include "runtime/FileSystem.h"
#include "runtime/Log.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "runtime/StringUtils.h"
#include "runtime/UTF.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikFetchFirmwareBase.h"
#include "ui/TrovikManagerBase.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <array>
#include <filesystem>
#include <system_error>

wxIMPLEMENT_DYNAMIC_CLASS(TrovikCreateFirmwareImage, wxDialog);

wxBEGIN_EVENT_TABLE(TrovikCreateFirmwareImage, wxDialog)
    EVT_CHECKBOX(TrovikCreateFirmwareImage::kISOCheckId, TrovikCreateFirmwareImage::onISOChecked)
    EVT_BUTTON(TrovikCreateFirmwareImage::kBrowseId, TrovikCreateFirmwareImage::onBrowse)
    EVT_CHECKBOX(TrovikCreateFirmwareImage::kUSBCheckId, TrovikCreateFirmwareImage::onUSBChecked)
    EVT_LISTBOX(TrovikCreateFirmwareImage::kStickListId, TrovikCreateFirmwareImage::onStickSelected)
    EVT_BUTTON(TrovikCreateFirmwareImage::kCreateId, TrovikCreateFirmwareImage::onCreate)
    EVT_BUTTON(TrovikCreateFirmwareImage::kCancelId, TrovikCreateFirmwareImage::onCancel)
    EVT_CLOSE(TrovikCreateFirmwareImage::onClose)
wxEND_EVENT_TABLE()


TrovikCreateFirmwareImage::TrovikCreateFirmwareImage()
{
    // The ids the timers hold after this are the ones CreateControls binds by, so each timer's
    // ticks reach its own handler.
    m_progressTimer.SetOwner(this, wxID_ANY);
    m_deviceTimer.SetOwner(this, wxID_ANY);
}

// Delegating to the default constructor gives both timers their owner before Create builds the
// controls that bind them.
TrovikCreateFirmwareImage::TrovikCreateFirmwareImage(wxWindow* parent, wxWindowID id, const wxString& caption,
                                                     const wxPoint& pos, const wxSize& size, long style)
    : TrovikCreateFirmwareImage()
{
    Create(parent, id, caption, pos, size, style);
}

// A builder that still runs (the dialog destroyed by other means than its own end) is asked to
// stop and joined by its destructor before the stick it writes can go.
TrovikCreateFirmwareImage::~TrovikCreateFirmwareImage()
{
    // The timers stop before the builder goes, so no tick can reach a handler while the builder is
    // being torn down.
    m_progressTimer.Stop();
    m_deviceTimer.Stop();
    m_builder.reset();
}

bool TrovikCreateFirmwareImage::Create(wxWindow* parent, wxWindowID, const wxString& caption, const wxPoint&,
                                       const wxSize& size, long)
{
    // The id, position and style given are not used: the dialog always takes kWindowId, and
    // placement comes from Centre below.
    createFirmwareDialog(*this, parent, kWindowId, caption, size);
    CreateControls();
    Centre(wxBOTH);
    return true;
}

// The labels given here are placeholders that run() replaces with the translated texts.
void TrovikCreateFirmwareImage::CreateControls()
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(sizer);
    m_header = new wxStaticText(this, wxID_STATIC, "header");
    sizer->Add(m_header, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    auto* isoPanel = new wxPanel(this, kISOPanelId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_SUNKEN);
    sizer->Add(isoPanel, 0, wxEXPAND | wxALL, 5);
    auto* isoSizer = new wxBoxSizer(wxVERTICAL);
    isoPanel->SetSizer(isoSizer);
    m_isoCheck = new wxCheckBox(isoPanel, kISOCheckId, "iso");
    isoSizer->Add(m_isoCheck, 0, wxALL, 5);
    auto* pathLine = new wxBoxSizer(wxHORIZONTAL);
    isoSizer->Add(pathLine, 0, wxEXPAND, 0);
    m_isoLabel = new wxStaticText(isoPanel, wxID_STATIC, "file");
    pathLine->Add(m_isoLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_isoPath = new wxTextCtrl(isoPanel, kISOPathId, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    pathLine->Add(m_isoPath, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_browseButton = new wxButton(isoPanel, kBrowseId, "browse");
    pathLine->Add(m_browseButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    auto* usbPanel = new wxPanel(this, kUSBPanelId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_SUNKEN);
    sizer->Add(usbPanel, 0, wxEXPAND | wxALL, 5);
    auto* usbSizer = new wxBoxSizer(wxVERTICAL);
    usbPanel->SetSizer(usbSizer);
    m_usbCheck = new wxCheckBox(usbPanel, kUSBCheckId, "usb");
    usbSizer->Add(m_usbCheck, 0, wxALL, 5);
    m_stickList = new wxListBox(usbPanel, kStickListId, wxDefaultPosition, wxSize(350, 100), 0, nullptr, wxLB_SINGLE);
    usbSizer->Add(m_stickList, 0, wxFIXED_MINSIZE | wxEXPAND | wxALL, 5);
    m_gauge = new wxGauge(usbPanel, kGaugeId, 100);
    m_gauge->SetValue(0);
    usbSizer->Add(m_gauge, 0, wxEXPAND | wxALL, 5);
    m_statusText = new wxStaticText(usbPanel, wxID_STATIC, "status", wxDefaultPosition, wxDefaultSize,
                                    wxALIGN_CENTRE | wxST_NO_AUTORESIZE);
    usbSizer->Add(m_statusText, 0, wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(buttons, 0, wxALIGN_RIGHT, 0);
    m_createButton = new wxButton(this, kCreateId, "create");
    buttons->Add(m_createButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_cancelButton = new wxButton(this, kCancelId, "cancel");
    buttons->Add(m_cancelButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    // Binding by timer id keeps the two periodic handlers apart, even though both events are
    // wxEVT_TIMER sent to this dialog.
    Bind(wxEVT_TIMER, &TrovikCreateFirmwareImage::onProgressTimer, this, m_progressTimer.GetId());
    Bind(wxEVT_TIMER, &TrovikCreateFirmwareImage::onDeviceTimer, this, m_deviceTimer.GetId());
}

// With no drive, no device properties are set; with no offer, both version variables are empty
// strings.
void TrovikCreateFirmwareImage::fillVariables(Utils::TextVariables& variables)
{
    if (m_updateDevice)
        m_updateDevice->getProperties(variables);
    variables.set("NewFirmwareVersion", m_firmwareSpec ? m_firmwareSpec->version() : std::string());
    variables.set("NewFirmwareDisplayVersion", m_firmwareSpec ? m_firmwareSpec->displayVersion() : std::string());
}

// The drive and offer must outlive the call, because the pointers are kept for building. If the
// drive is already gone when the list is first filled, the user has been told and the dialog is
// never shown.
void TrovikCreateFirmwareImage::run(TrovikDevice* drive, FirmwareSpec* offer)
{
    m_updateDevice = drive;
    m_firmwareSpec = offer;
    Application::GUIController& gui = *Application::GUIController::instance;
    for (wxWindow* window : std::array<wxWindow*, 6>{this, m_header, m_statusText, m_isoCheck, m_usbCheck, m_isoLabel})
        gui.applyStyle(window, "Main");
    gui.applyStyle(m_isoPath, "Data");
    for (wxWindow* window : std::array<wxWindow*, 3>{m_browseButton, m_cancelButton, m_createButton})
        gui.applyStyle(window, "Button");
    gui.applyStyle(m_stickList, "List");

    Utils::TextVariables variables;
    fillVariables(variables);
    SetTitle(firmwareText("WindowCreateImage.Title", variables));
    // The header names the drive's model, which may hold an "&": shown as it is.
    m_header->SetLabelText(firmwareText("WindowCreateImage.Header", variables));
    m_isoCheck->SetLabel(firmwareText("WindowCreateImage.RadioButtonCreateISO", variables));
    m_usbCheck->SetLabel(firmwareText("WindowCreateImage.RadioButtonWriteUSBStick", variables));
    m_isoLabel->SetLabel(firmwareText("WindowCreateImage.LabelISOFileName", variables));
    m_browseButton->SetLabel(firmwareText("WindowCreateImage.ButtonBrowse", variables));
    m_cancelButton->SetLabel(firmwareText("WindowCreateImage.ButtonCancel", variables));
    m_createButton->SetLabel(firmwareText("WindowCreateImage.ButtonCreate", variables));
    m_statusText->SetLabel(wxString());
    // LastISO is the path onBrowse stored, so the ISO path starts where the last choice left it.
    if (manager().hasStringSetting("LastISO"))
        m_isoPath->SetValue(wxString::FromUTF8(manager().getStringSetting("LastISO", std::string())));

    // Changes from here on are heard; the refresh below already covers the ones before.
    m_deviceChanges = std::make_unique<Platform::DeviceChangeSource>();
    // Before ShowModal the dialog is not modal, so refreshStickList only reports the lost drive
    // here and does not try to end a modal loop.
    if (!refreshStickList())
        return;
    // The USB mode is chosen first; the ISO path is kept but its controls stay disabled until that
    // mode is picked.
    m_usbCheck->SetValue(true);
    m_isoCheck->SetValue(false);
    updateControls();
    // Fit comes before Centre, so the centring uses the dialog's final size.
    GetSizer()->Fit(this);
    Centre(wxBOTH);
    // The device timer runs only while the modal loop does, and it is stopped as soon as ShowModal
    // returns.
    m_deviceTimer.Start(kTimerPeriodMs, wxTIMER_CONTINUOUS);
    ShowModal();
    m_deviceTimer.Stop();
}

// A device qualifies only if it is a removable USB disk that does not answer IDENTIFY and does not
// hold a system volume.
bool TrovikCreateFirmwareImage::qualifies(Devices::PhysicalDevice* device)
{
    if (device->getDeviceType() != Devices::pdtRemovableDisk || device->getBusType() != Devices::btUSB)
        return false;
    // A drive in a USB enclosure answers IDENTIFY; a flash stick does not.
    WinDev::WinDev query(device->getUniquePath() ? device->getUniquePath() : "");
    // The 512-byte buffer takes the IDENTIFY answer. Only the result code matters here; the bytes
    // are never read.
    std::array<u8, 512> identify{};
    const bool answers = query.identify(identify.data()) == resOK;
    // The handle is closed before any return, so probing a device never leaves it open.
    query.closeHandle();
    if (answers)
        return false;
    // A live system running from a stick keeps its stick.
    if (TrovikDevice::holdsSystemVolume(device)) {
        LOG_INFO << device->getIdentifier() << " holds a system volume and is not offered";
        return false;
    }
    return true;
}

// Returns false, after telling the user and ending a modal dialog, when the drive to update is no
// longer among the manager's devices. The list then stays empty.
bool TrovikCreateFirmwareImage::refreshStickList()
{
    m_stickList->Clear();
    const std::string remembered = m_updateDevice ? m_updateDevice->physicalDevice()->getIdentifier() : std::string();
    // The drive is looked up again by identifier after the refresh, so the pointer kept is one
    // that the refreshed device list holds.
    m_updateDevice = nullptr;
    manager().refreshDevices();
    for (u32 i = 0; i < manager().deviceCount(); ++i) {
        TrovikDevice* device = manager().device(i);
        if (device && remembered == device->physicalDevice()->getIdentifier())
            m_updateDevice = device;
    }
    if (!m_updateDevice) {
        LOG_WARNING << "The drive to update, " << remembered << ", is gone";
        showFirmwareMessage("WindowCreateImage.TargetDeviceLost", "WindowCreateImage.TargetDeviceLostTitle",
                            Utils::noTextVariables, wxOK);
        if (IsModal())
            EndModal(wxCANCEL);
        return false;
    }
    Devices::DeviceManager* devices = manager().deviceManager();
    // Each entry's client data is the PhysicalDevice pointer, which onCreate reads back. A missing
    // device manager leaves the list empty.
    for (u32 i = 0; devices && i < devices->getPhysicalDeviceCount(); ++i) {
        Devices::PhysicalDevice* device = devices->getPhysicalDevice(i);
        if (!device || !qualifies(device))
            continue;
        m_stickList->Append(wxString::FromUTF8(stickEntry(*device)), device);
    }
    return true;
}

// While a builder exists, every input and Create are disabled, but Cancel stays enabled so it can
// request a stop. In USB mode, Create needs a selected stick. Otherwise it needs the directory
// part of the ISO path to be an existing directory: for "/home/u/update.iso", "/home/u" must
// exist, and the file itself need not.
void TrovikCreateFirmwareImage::updateControls()
{
    const bool busy = m_builder != nullptr;
    const bool iso = m_isoCheck->GetValue();
    const bool usb = m_usbCheck->GetValue();
    m_browseButton->Enable(!busy && iso);
    m_isoLabel->Enable(!busy && iso);
    m_isoPath->Enable(!busy && iso);
    m_stickList->Enable(!busy && usb);
    if (usb) {
        m_createButton->Enable(!busy && m_stickList->GetSelection() != wxNOT_FOUND);
        return;
    }
    const std::string folder = Files::directoryPart(m_isoPath->GetValue().utf8_string());
    m_createButton->Enable(!busy && !folder.empty() && Files::isDirectory(folder));
}

// Either box's click clears the other box, so the two checkboxes act as one choice of mode.
void TrovikCreateFirmwareImage::onISOChecked(wxCommandEvent& event)
{
    event.Skip();
    m_usbCheck->SetValue(false);
    updateControls();
}

void TrovikCreateFirmwareImage::onUSBChecked(wxCommandEvent& event)
{
    event.Skip();
    m_isoCheck->SetValue(false);
    updateControls();
}

void TrovikCreateFirmwareImage::onStickSelected(wxCommandEvent& event)
{
    event.StopPropagation();
    updateControls();
}

// The file dialog opens in the folder of the current path. Cancelling it leaves both the path and
// the stored setting unchanged.
void TrovikCreateFirmwareImage::onBrowse(wxCommandEvent& event)
{
    event.StopPropagation();
    Utils::TextVariables variables;
    fillVariables(variables);
    const wxString current = m_isoPath->GetValue();
    const std::string folder = Files::directoryPart(current.utf8_string());
    // GTK matches the patterns case-sensitively. An existing file is not asked about here but
    // when the image is written (the toolkit's own question would replace it on Enter).
    const wxString answer = wxFileSelector(firmwareText("WindowCreateImage.SaveISOPrompt", variables),
                                           wxString::FromUTF8(folder), current, wxString(), "*.iso;*.ISO", wxFD_SAVE,
                                           this);
    if (answer.empty())
        return;
    m_isoPath->SetValue(answer);
    // Without a settings group the choice is still used, but it is not remembered for the next
    // run.
    if (Configuration::Group* settings = manager().settings())
        settings->getValue("LastISO")->setString(answer.utf8_string());
    updateControls();
}

namespace {

// The stick's volumes in its order; those the device manager no longer knows are left out.
std::vector<Devices::LogicalDevice*> stickVolumes(Devices::PhysicalDevice& stick)
{
    std::vector<Devices::LogicalDevice*> volumes;
    Devices::DeviceManager* devices = stick.getDeviceManager();
    for (u32 i = 0; devices && i < stick.getLogicalDeviceCount(); ++i) {
        const char* id = stick.getLogicalDeviceIdentifier(i);
        // A null identifier, or one the manager cannot find, is skipped rather than ending the
        // list.
        if (Devices::LogicalDevice* volume = id ? devices->findLogicalDevice(id) : nullptr)
            volumes.push_back(volume);
    }
    return volumes;
}

}  // namespace

// Builds one list line from the stick's device properties. MountPoints is replaced by the
// comma-joined volume texts, with empty texts skipped: two volumes named "A" and "B" give "A, B".
std::string TrovikCreateFirmwareImage::stickEntry(Devices::PhysicalDevice& stick)
{
    Utils::TextVariables variables;
    Devices::getDeviceProperties(stick, variables);
    // The device properties list every mount folder, the program's own among them.
    std::string volumes;
    for (Devices::LogicalDevice* volume : stickVolumes(stick)) {
        const std::string name = TrovikDevice::volumeText(*volume);
        if (!name.empty())
            volumes += (volumes.empty() ? "" : ", ") + name;
    }
    variables["MountPoints"] = volumes;
    // The translated line is trimmed, so blanks left by empty variables do not show in the list.
    return Utils::trim(firmwareText("WindowCreateImage.USBStickEntry", variables).utf8_string());
}

// Names only the volumes that have a mount point. An empty result makes onCreate choose the
// warning without a mount list.
std::string TrovikCreateFirmwareImage::mountList(Devices::PhysicalDevice* stick)
{
    std::string list;
    for (Devices::LogicalDevice* volume : stickVolumes(*stick)) {
        if (volume->getMountPointCount() == 0)
            continue;
        if (!list.empty())
            list += ", ";
        list += TrovikDevice::volumeName(*volume);
    }
    return list;
}

// The list holds the firmware file under kFirmwareName and an in-memory text describing the update
// under kDescriptionName.
FirmwareFileList TrovikCreateFirmwareImage::buildFileList(TrovikDevice* drive, FirmwareSpec* offer)
{
    FirmwareFileList list;
    auto firmware = std::make_unique<Files::File>(FirmwareFileList::firmwarePath(*offer, manager().appUserDataPath()));
    // A file that cannot be opened goes to the builder unopened; its result reports it.
    if (!firmware->open(false))
        LOG_WARNING << "Could not open the firmware file " << firmware->path();
    list.add(FirmwareFileList::kFirmwareName, std::move(firmware));
    const std::string text =
        FirmwareFileList::describeUpdate(manager().experimentalAccepted(), *offer, *drive->physicalDevice());
    auto description = std::make_unique<Utils::MemoryRandomAccessStream>();
    description->write(text.data(), static_cast<u32>(text.size()));
    // The description stream is rewound after writing, so the builder reads it from its start.
    description->seek(0, Utils::RandomAccessStream::seekBegin);
    list.add(FirmwareFileList::kDescriptionName, std::move(description));
    return list;
}

// A second click while a builder exists does nothing. A stick is written only after the user
// answers Yes to the warning, and an existing ISO file is replaced only after Yes, with No as the
// default for both.
void TrovikCreateFirmwareImage::onCreate(wxCommandEvent& event)
{
    event.StopPropagation();
    if (m_builder)
        return;
    m_selectedStick = nullptr;
    const bool usb = m_usbCheck->GetValue();
    if (usb) {
        const int selection = m_stickList->GetSelection();
        if (selection == wxNOT_FOUND)
            return;
        // The client data was set by refreshStickList. The pointer remains the one listed, because
        // m_questionOpen keeps the device timer from rebuilding the list while the warning is
        // open.
        m_selectedStick = static_cast<Devices::PhysicalDevice*>(m_stickList->GetClientData(static_cast<u32>(selection)));
        Utils::TextVariables variables;
        Devices::getDeviceProperties(*m_selectedStick, variables);
        const std::string mounts = mountList(m_selectedStick);
        std::string text = "WindowCreateImage.USBStickWarningNoMounts";
        if (!mounts.empty()) {
            variables.set("MountList", mounts);
            text = "WindowCreateImage.USBStickWarningWithMounts";
        }
        m_questionOpen = true;
        const int answer =
            showFirmwareMessage(text, "WindowCreateImage.USBStickWarningTitle", variables, wxYES_NO | wxNO_DEFAULT);
        // Any answer other than Yes clears the flag and the chosen stick, so the device timer
        // resumes and no stale stick is kept.
        if (answer != wxYES) {
            m_questionOpen = false;
            m_selectedStick = nullptr;
            return;
        }
    }
    if (!usb) {
        // Replacing a file loses it: asked first, No the default so that Enter keeps it.
        const std::string path = m_isoPath->GetValue().utf8_string();
        std::error_code error;
        // With the error_code form, a path whose existence cannot be checked counts as absent, so
        // no question is asked and the builder meets the path as it is.
        if (std::filesystem::exists(path, error)) {
            Utils::TextVariables variables;
            variables.set("Path", path);
            m_questionOpen = true;
            const int answer = showFirmwareMessage("WindowCreateImage.ReplaceFileWarning",
                                                   "WindowCreateImage.ReplaceFileWarningTitle", variables,
                                                   wxYES_NO | wxNO_DEFAULT);
            m_questionOpen = false;
            if (answer != wxYES)
                return;
        }
    }
    // The list's entries are taken out as a plain vector, which is the form the builder's
    // constructors accept.
    std::vector<TrovikApp::ImageBuilderFile> files = buildFileList(m_updateDevice, m_firmwareSpec).release();
    // The builder's resource folder is the directory that holds the bzImage resource file.
    const std::string resources =
        Files::directoryPart(Utils::toUTF8(manager().findResourceFile(u"bzImage")));
    if (usb)
        m_builder = std::make_unique<TrovikApp::ImageBuilder>(resources, m_selectedStick, files);
    else
        m_builder = std::make_unique<TrovikApp::ImageBuilder>(resources, m_isoPath->GetValue().utf8_string(), files);
    // For the USB path the flag stayed set from the warning until now. From here, the existing
    // builder keeps the device timer idle.
    m_questionOpen = false;
    LOG_INFO << "Building the update medium " << (usb ? m_selectedStick->getIdentifier() : m_isoPath->GetValue().utf8_string());
    m_builder->start();
    // updateControls runs after m_builder is set, so it disables the inputs for the whole build.
    updateControls();
    m_progressTimer.Start(kTimerPeriodMs, wxTIMER_CONTINUOUS);
}

// The range is set after the value each tick. The status line shows the numeric progress and the
// stage's name.
void TrovikCreateFirmwareImage::onProgressTimer(wxTimerEvent&)
{
    if (!m_builder) {
        m_progressTimer.Stop();
        updateControls();
        return;
    }
    const TrovikApp::ImageBuilder::Progress progress = m_builder->progress();
    m_gauge->SetValue(static_cast<int>(progress.value));
    m_gauge->SetRange(static_cast<int>(progress.maximum));
    Utils::TextVariables variables;
    variables.set("Progress", progress.value);
    variables.set("State", TrovikApp::imageBuilderStateName(progress.stage));
    m_statusText->SetLabel(firmwareText("WindowCreateImage.ProgressLabel", variables));
    // Once the builder has stopped, whether it finished, failed or was stopped on request, the
    // same finishing path runs.
    if (m_builder->isRunning())
        return;
    finishBuild();
}

// Joins the builder, then reads its result before the builder is destroyed. It reports the outcome
// by mode and by success or failure, and ends the dialog with wxOK even when the build failed.
void TrovikCreateFirmwareImage::finishBuild()
{
    m_builder->join();
    const Result result = m_builder->result();
    m_builder.reset();
    m_progressTimer.Stop();
    updateControls();

    const bool usb = m_usbCheck->GetValue();
    Utils::TextVariables variables;
    // In USB mode without a chosen stick, only Result is set for the message.
    if (usb && m_selectedStick)
        Devices::getDeviceProperties(*m_selectedStick, variables);
    else if (!usb)
        variables.set("FileName", m_isoPath->GetValue().utf8_string());
    variables.set("Result", result);
    LOG_INFO << "Update medium built: " << Utils::resultName(result);
    if (result == resOK) {
        if (usb)
            showFirmwareMessage("WindowCreateImage.USBStickCompleted", "WindowCreateImage.USBStickCompletedTitle",
                                variables, wxOK);
        else
            showFirmwareMessage("WindowCreateImage.ISOCompleted", "WindowCreateImage.ISOCompletedTitle", variables,
                                wxOK);
    } else if (usb) {
        showFirmwareMessage("WindowCreateImage.USBStickFailed", "WindowCreateImage.USBStickFailedTitle", variables, wxOK);
    } else {
        showFirmwareMessage("WindowCreateImage.ISOFailed", "WindowCreateImage.ISOFailedTitle", variables, wxOK);
    }
    m_selectedStick = nullptr;
    if (IsModal())
        EndModal(wxOK);
}

// Without a builder, Cancel ends the dialog. With one, it only requests a stop, and the dialog
// ends later through finishBuild when the progress timer sees the builder has stopped.
void TrovikCreateFirmwareImage::onCancel(wxCommandEvent& event)
{
    event.StopPropagation();
    if (!m_builder) {
        if (IsModal())
            EndModal(wxCANCEL);
        return;
    }
    m_builder->requestStop();
}

void TrovikCreateFirmwareImage::onClose(wxCloseEvent& event)
{
    // The builder writes the stick through its device object: the dialog ends only once the
    // timer has joined it.
    if (m_builder) {
        m_builder->requestStop();
        event.Veto();
        return;
    }
    // Skip hands the close to the dialog's default handling.
    event.Skip();
}

void TrovikCreateFirmwareImage::onDeviceTimer(wxTimerEvent&)
{
    // While asking or building the stick and the drive objects stay as they are; a change is
    // heard once the dialog chooses again.
    if (m_builder || m_questionOpen || !m_deviceChanges || !m_deviceChanges->poll())
        return;
    // A false result means the drive to update is gone and the dialog has been ended. Otherwise
    // the rebuilt list has no selection, so updateControls disables Create in USB mode.
    if (refreshStickList())
        updateControls();
}
