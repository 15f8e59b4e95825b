// The modal dialog that writes a bootable firmware-update medium for one drive and one firmware
// offer: an ISO image file at a path the user chooses, or a USB stick that it overwrites after
// a warning naming the stick's mount points. The image builder runs on its own thread; a 50 ms
// timer follows its progress, joins it once it ended and reports the result.
//
// Sticks come and go: a device-change source polled on a timer refreshes the stick list while
// the dialog is choosing; while it asks about a stick or builds, changes wait until it chooses
// again. Offered are USB sticks with a removable medium that do not answer IDENTIFY (a drive in
// a USB enclosure does) and hold no volume of the running system. Closing the window or Escape
// while building asks the builder to stop, and the dialog ends only after the builder's thread
// has been joined.
#pragma once

#include "firmware/ImageBuilder.h"
#include "platform/DeviceChangeSource.h"
#include "ui/FirmwareFileList.h"

#include <wx/dialog.h>
#include <wx/timer.h>

#include <memory>
#include <string>

class FirmwareSpec;
class TrovikDevice;
class wxButton;
class wxCheckBox;
class wxGauge;
class wxListBox;
class wxStaticText;
class wxTextCtrl;

namespace Devices {
class PhysicalDevice;
}
namespace Utils {
class TextVariables;
}

class TrovikCreateFirmwareImage : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(TrovikCreateFirmwareImage);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr wxWindowID kWindowId = 10700;
    static constexpr wxWindowID kISOPanelId = 10701;
    static constexpr wxWindowID kISOCheckId = 10702;
    static constexpr wxWindowID kISOPathId = 10703;
    static constexpr wxWindowID kBrowseId = 10704;
    static constexpr wxWindowID kUSBPanelId = 10705;
    static constexpr wxWindowID kUSBCheckId = 10706;
    static constexpr wxWindowID kStickListId = 10707;
    static constexpr wxWindowID kGaugeId = 10708;
    static constexpr wxWindowID kCreateId = 10709;
    static constexpr wxWindowID kCancelId = 10710;
    static constexpr int kTimerPeriodMs = 50;

    TrovikCreateFirmwareImage();
    TrovikCreateFirmwareImage(wxWindow* parent, wxWindowID id, const wxString& caption,
                              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 340),
                              long style = wxDEFAULT_DIALOG_STYLE | wxTAB_TRAVERSAL);
    ~TrovikCreateFirmwareImage() override;
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxSize(400, 340), long style = wxDEFAULT_DIALOG_STYLE | wxTAB_TRAVERSAL);

    // Fills the dialog for the drive and the offer and shows it modally until it ends. Returns
    // at once, without showing it, when the drive is no longer there.
    void run(TrovikDevice* drive, FirmwareSpec* offer);

    // The firmware file as "firmware.bin", then the update description as "fwspec.xml".
    static FirmwareFileList buildFileList(TrovikDevice* drive, FirmwareSpec* offer);

    // A stick as the list shows it: its model, serial and its volumes as the drive list names
    // them (label, or the folder the host mounts it at); the program's own mount folders never.
    static std::string stickEntry(Devices::PhysicalDevice& stick);
    // "a, b, c": the stick's mounted volumes by their names (label, the host's folder, or the
    // size of one without either), in volume order, for the question before it is erased.
    static std::string mountList(Devices::PhysicalDevice* stick);

    // Rebuilds the drive list and the stick list; false (reported, and the dialog ended when
    // shown) when the drive to update is gone.
    bool refreshStickList();
    void updateControls();

    // For tests and the page: the controls and the state.
    wxStaticText* header() const { return m_header; }
    wxCheckBox* isoCheck() const { return m_isoCheck; }
    wxCheckBox* usbCheck() const { return m_usbCheck; }
    wxTextCtrl* isoPath() const { return m_isoPath; }
    wxListBox* stickList() const { return m_stickList; }
    wxButton* createButton() const { return m_createButton; }
    wxButton* cancelButton() const { return m_cancelButton; }
    wxGauge* gauge() const { return m_gauge; }
    bool building() const { return m_builder != nullptr; }
    bool questionOpen() const { return m_questionOpen; }
    TrovikDevice* updateDevice() const { return m_updateDevice; }

private:
    void CreateControls();
    void fillVariables(Utils::TextVariables& variables);
    void onISOChecked(wxCommandEvent& event);
    void onBrowse(wxCommandEvent& event);
    void onUSBChecked(wxCommandEvent& event);
    void onStickSelected(wxCommandEvent& event);
    void onCreate(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);
    void onProgressTimer(wxTimerEvent& event);
    void onDeviceTimer(wxTimerEvent& event);
    // The builder's end: joined, deleted, the result reported, the dialog ended.
    void finishBuild();
    // A USB stick the medium may be written to.
    bool qualifies(Devices::PhysicalDevice* device);

    wxStaticText* m_header = nullptr;
    wxCheckBox* m_isoCheck = nullptr;
    wxStaticText* m_isoLabel = nullptr;
    wxTextCtrl* m_isoPath = nullptr;
    wxButton* m_browseButton = nullptr;
    wxCheckBox* m_usbCheck = nullptr;
    wxListBox* m_stickList = nullptr;
    wxGauge* m_gauge = nullptr;
    wxStaticText* m_statusText = nullptr;
    wxButton* m_createButton = nullptr;
    wxButton* m_cancelButton = nullptr;
    TrovikDevice* m_updateDevice = nullptr;
    FirmwareSpec* m_firmwareSpec = nullptr;
    std::unique_ptr<TrovikApp::ImageBuilder> m_builder;
    bool m_questionOpen = false;
    wxTimer m_progressTimer;
    Devices::PhysicalDevice* m_selectedStick = nullptr;
    // Device changes, polled on their own timer while the dialog is shown.
    std::unique_ptr<Platform::DeviceChangeSource> m_deviceChanges;
    wxTimer m_deviceTimer;
};
