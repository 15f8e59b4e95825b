/*
 * One row of the clone page's partition list: a select toggle, a description and, for a resizable
 * volume, a size box. fill builds the description's text variables once, from the clone model's
 * partition, the volume the device manager lists and the drive holding it. It then calls update,
 * which the page can also call again to push the controller's entry (selection and least,
 * greatest, chosen and default sizes) into the toggle and the size box. Clicks and size changes
 * reach the page through report, but only after fill has run to its end. The size box sits beside
 * its text, or under it when the row is too narrow.
 */
#include "ui/pages/PanelClonePartition.h"

#include "devices/DeviceModel.h"
#include "devices/DeviceProperties.h"
#include "disk/model/CloneDevice.h"
#include "disk/model/ClonePartition.h"
#include "disk/model/CloneSimpleVolume.h"
#include "disk/model/ErrorCode.h"
#include "disk/layout/GPTPartitionTypes.h"
#include "framework/OEMGroup.h"
#include "framework/gui/TransparentButton.h"
#include "framework/gui/WXSizeControl.h"
#include "framework/gui/WXText.h"
#include "framework/gui/WXToggleButtonController.h"
#include "framework/gui/WXUtils.h"
#include "framework/gui/WrappingText.h"
#include "runtime/Guid.h"
#include "runtime/Log.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikManagerBase.h"
#include "ui/pages/PanelClone.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

// Only the select button is routed by the table; the size box's events are bound in the
// constructor.
wxBEGIN_EVENT_TABLE(PanelClonePartition, wxPanel)
    EVT_BUTTON(PanelClonePartition::ID_SELECT, PanelClonePartition::onSelect)
wxEND_EVENT_TABLE()

namespace {

// The size control's five buttons and the OEM value names of their four states.
void loadSizeControlBitmaps(WXUtils::WXSizeControl& control, const OEM::Group& group)
{
    using Setter = void (WXUtils::WXSizeControl::*)(const wxBitmap&, const wxBitmap&, const wxBitmap&, const wxBitmap&);
    // Each entry pairs a name prefix with the setter for that button, so "Inc" reads the values
    // IncNormal, IncHover, IncPushing and IncDisabled.
    const struct {
        const char* name;
        Setter setter;
    } buttons[] = {{"Inc", &WXUtils::WXSizeControl::setIncBitmaps}, {"Dec", &WXUtils::WXSizeControl::setDecBitmaps},
                   {"Def", &WXUtils::WXSizeControl::setDefBitmaps}, {"Min", &WXUtils::WXSizeControl::setMinBitmaps},
                   {"Max", &WXUtils::WXSizeControl::setMaxBitmaps}};
    for (const auto& button : buttons) {
        const std::string name = button.name;
        (control.*button.setter)(WXUtils::bitmapFromValue(group.value(name + "Normal")),
                                 WXUtils::bitmapFromValue(group.value(name + "Hover")),
                                 WXUtils::bitmapFromValue(group.value(name + "Pushing")),
                                 WXUtils::bitmapFromValue(group.value(name + "Disabled")));
    }
}

}  // namespace

// The id passed in is ignored: every row takes ID_ROW.
PanelClonePartition::PanelClonePartition(wxWindow* parent, wxWindowID, const wxPoint& pos, const wxSize& size, long style)
    : wxPanel(parent, ID_ROW, pos, size, style, "panel"), m_toggle(std::make_unique<WXUtils::WXToggleButtonController>())
{
    auto* rowSizer = new wxBoxSizer(wxHORIZONTAL);
    m_selectButton = new WXUtils::TransparentButton(this, ID_SELECT, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE, "button");
    rowSizer->Add(m_selectButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    auto* column = new wxBoxSizer(wxVERTICAL);
    rowSizer->Add(column, 1, wxALIGN_CENTER_VERTICAL, 5);
    auto* firstLine = new wxBoxSizer(wxHORIZONTAL);
    column->Add(firstLine, 0, wxEXPAND);
    m_description = new WXUtils::WrappingText(this, wxID_STATIC, wxGetTranslation("LabelPartitionDescription"), wxDefaultPosition,
                                      wxDefaultSize, wxST_NO_AUTORESIZE, "staticText");
    firstLine->Add(m_description, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_secondLine = new wxBoxSizer(wxHORIZONTAL);
    column->Add(m_secondLine, 0, wxEXPAND);
    m_resizeStatus = new WXUtils::WrappingText(this, wxID_STATIC, wxGetTranslation("LabelNewSizePrefix"), wxDefaultPosition,
                                      wxDefaultSize, wxST_NO_AUTORESIZE, "staticText");
    m_secondLine->Add(m_resizeStatus, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_sizeControl = new WXUtils::WXSizeControl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "check");
    // The program sends idle events only to the windows that ask for them; the size control
    // checks typed text and its buttons' states at idle time.
    m_sizeControl->SetExtraStyle(m_sizeControl->GetExtraStyle() | wxWS_EX_PROCESS_IDLE);
    // Index 1 places the box after the resize text added at index 0; placeSizeControl later finds
    // both items by window, not by position.
    m_secondLine->Insert(1, m_sizeControl, 0, 0, 0);
    SetSizer(rowSizer);
    // A row too narrow for the "at least" text and the size box on one line puts the text above
    // the box (beside it, it would break into a column of short lines).
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        // Skipped so that the default size handling, and with it the sizer layout, still runs.
        event.Skip();
        placeSizeControl(event.GetSize().x);
    });

    // Skins and styles, once.
    const OEM::Group& graphics = manager().uiGroup().group("Graphics/PanelClone");
    // The toggle is given the select button before updateButton, so the bitmap goes onto that
    // button; the best size is then recomputed so the button fits the bitmap.
    m_toggle->loadFromGroup(graphics.group("ButtonPartitionSelected"));
    m_toggle->setWindow(m_selectButton);
    m_toggle->updateButton();
    m_selectButton->InvalidateBestSize();
    m_selectButton->SetInitialSize();
    loadSizeControlBitmaps(*m_sizeControl, graphics.group("SizeControl"));
    m_sizeControl->Bind(WXUtils::EVT_WXSIZECONTROL_CHANGED, &PanelClonePartition::onSize, this);
    m_sizeControl->Bind(WXUtils::EVT_WXSIZECONTROL_REFUSED, &PanelClonePartition::onSizeRefused, this);
    manager().applyStyle(m_description, "Data");
    manager().applyStyle(m_resizeStatus, "Data");
    Centre();
}

PanelClonePartition::~PanelClonePartition() = default;

// False when the entry has no partition or the partition has no simple volume; such a row never
// shows its size box.
bool PanelClonePartition::isResizable(const TrovikApp::CloneController::SourceEntry& entry) const
{
    Clone::SimpleVolume* volume = entry.partition ? entry.partition->simpleVolume() : nullptr;
    return volume && volume->isResizable();
}

void PanelClonePartition::fill(PanelClone* page, const TrovikApp::CloneController::SourceEntry& entry)
{
    // Cleared first so that no change made while the row is filled is reported to the page. On the
    // early return it stays false, and that row never reports at all.
    m_ready = false;
    m_page = page;
    if (!entry.partition || !entry.partition->device())
        return;
    Clone::Partition& partition = *entry.partition;
    Clone::Device& device = *partition.device();

    Utils::TextVariables variables;
    variables.set("CanClone", "true");
    Clone::SimpleVolume* volume = partition.simpleVolume();
    // Without a simple volume the partition's own size stands in for the file system size, and the
    // kind reads UNKNOWN.
    if (volume) {
        variables.set("CanResize", volume->isResizable() ? "true" : "false");
        variables.set("FileSystemSize", volume->size());
        variables.set("FileSystem", Clone::fileSystemTypeName(static_cast<u32>(volume->fileSystemType())));
    } else {
        variables.set("CanResize", "false");
        variables.set("FileSystemSize", partition.size());
        variables.set("FileSystem", "UNKNOWN");
    }
    // The file system as the system names it, for the one the clone model does not know by kind.
    variables.set("FileSystemName", partition.fileSystemName());
    variables.set("Bootable", partition.isBootable() ? "true" : "false");
    variables.set("OffsetInDevice", partition.offset());
    variables.set("PartitionSize", partition.size());
    // Schemes other than MBR and GPT leave PartitionType unset.
    switch (device.partitionScheme()) {
    case Clone::PartitionScheme::MBR:
        variables.set("PartitionType", partition.isMBRPrimary() ? "MBRPrimary"
                                       : partition.isMBRLogical() ? "MBRLogical"
                                                                  : "Unknown");
        break;
    case Clone::PartitionScheme::GPT:
        variables.set("PartitionType", Disk::gptPartitionTypeName(partition.gptPartitionType()));
        break;
    default:
        break;
    }

    // The volume as the device manager lists it, found by its stable Volume{GUID} name.
    Devices::LogicalDevice* logical = nullptr;
    if (volume && volume->osVolumeGuid()) {
        Utils::Guid guid;
        if (guid.parse(volume->osVolumeGuid())) {
            std::string lower = guid.toString();
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            logical = manager().findLogicalDeviceByName("\\\\?\\Volume{" + lower + "}\\");
        }
    }
    if (logical)
        TrovikDevice::volumeProperties(*logical, variables);
    if (Devices::PhysicalDevice* physical = manager().findPhysicalDevice(device.identifier())) {
        Utils::TextVariables own;
        own.set("MountPoints", TrovikDevice::driveMountPoints(*physical));
        Devices::getDeviceProperties(*physical, own);
        // Each drive property is copied under a prefixed name, so a property X becomes
        // ContainingDeviceX, beside the volume's own properties.
        for (const auto& [name, value] : own.values())
            variables.set("ContainingDevice" + name, value);
    }
    variables.set("VolumeStatus", !logical ? "None" : logical->getMountPointCount() > 0 ? "Mounted" : "Unmounted");

    m_description->SetLabel(wxFromWide(manager().translate("PanelPartition.PartitionDescription", variables)));

    // Kept so that update can translate the resize text again from the same variables.
    m_variablesStore = std::move(variables);
    // Layout runs after update, since update may show or hide the size box and turn the second
    // line; m_ready is set only after enabling, as the last step.
    update(entry);
    Layout();
    updateEnabling();
    m_ready = true;
}

void PanelClonePartition::update(const TrovikApp::CloneController::SourceEntry& entry)
{
    // Set only on a difference, so an unchanged selection does not repaint the toggle.
    if (entry.selected != m_toggle->getDown())
        setSelected(entry.selected);
    // The box allows no less than the engine needs; the text above it and the box holding its
    // least name that need rounded up to a figure the box shows whole, unless that figure would
    // pass the volume's own size or the room the target leaves (then they name the need itself).
    const u64 minimum = entry.minimumSize;
    setMinSize(minimum);
    Clone::SimpleVolume* volume = entry.partition ? entry.partition->simpleVolume() : nullptr;
    const u64 shown = TrovikApp::CloneController::shownLeastSize(minimum, volume ? volume->size() : minimum,
                                                                entry.maximumSize);
    m_sizeControl->setShownMinSize(static_cast<i64>(shown));
    // The resize text is translated again only when the stored least size differs from the one now
    // shown. The same key also picks the resizable or fixed wording.
    if (m_variablesStore.get("MinFileSystemSize") != std::to_string(shown)) {
        m_variablesStore["MinFileSystemSize"] = std::to_string(shown);
        m_resizeStatus->SetLabel(wxFromWide(manager().translate(
            isResizable(entry) ? "PanelPartition.ResizeStatusResizable" : "PanelPartition.ResizeStatusFixed",
            m_variablesStore)));
    }
    setMaxSize(entry.maximumSize);
    setSelectedSize(entry.newSize);
    setDefaultSize(entry.defaultSize);
    const bool resizable = isResizable(entry);
    // The box is shown or hidden only when that differs from resizability. A re-layout follows
    // when either its visibility or the line's orientation changed.
    const bool showChanged = m_sizeControl->IsShown() != resizable;
    if (showChanged)
        m_secondLine->Show(m_sizeControl, resizable);
    if (placeSizeControl(GetSize().x) || showChanged)
        Layout();
    updateEnabling();
}

// Returns true only when the orientation changed, so the caller re-lays out only then. A width of
// 0, or a hidden box, keeps the line horizontal.
bool PanelClonePartition::placeSizeControl(int rowWidth)
{
    // The room the text column gives the line: the row less the select button and its margins.
    const int room = rowWidth - m_selectButton->GetSize().x - 10;
    // The text's width plus its two 5-pixel borders plus the box's best width. For example, a
    // 400-pixel row with a 40-pixel button leaves room 350; a 250-pixel text with a 120-pixel box
    // needs 380, which exceeds 350, so the line turns vertical.
    const int oneLine = m_resizeStatus->GetTextExtent(m_resizeStatus->GetLabel()).x + 10 + m_sizeControl->GetBestSize().x;
    const int orientation = rowWidth > 0 && m_sizeControl->IsShown() && oneLine > room ? wxVERTICAL : wxHORIZONTAL;
    if (m_secondLine->GetOrientation() == orientation)
        return false;
    m_secondLine->SetOrientation(orientation);
    if (wxSizerItem* text = m_secondLine->GetItem(m_resizeStatus)) {
        // Vertically the text spans the full width at proportion 0, because a proportion in a
        // vertical sizer would stretch its height instead.
        text->SetProportion(orientation == wxHORIZONTAL ? 1 : 0);
        text->SetFlag(orientation == wxHORIZONTAL ? wxALIGN_CENTER_VERTICAL | wxALL : wxEXPAND | wxALL);
    }
    if (wxSizerItem* box = m_secondLine->GetItem(m_sizeControl)) {
        // Stacked under the text, the box takes the 5-pixel side and bottom margins the text's
        // border gives it when it sits beside it.
        box->SetFlag(orientation == wxHORIZONTAL ? 0 : wxLEFT | wxRIGHT | wxBOTTOM);
        box->SetBorder(orientation == wxHORIZONTAL ? 0 : 5);
    }
    // The row's best height changes with the orientation, and this lets the list find the new
    // height.
    InvalidateBestSize();
    return true;
}

void PanelClonePartition::updateEnabling()
{
    // While the manager is busy, both the toggle and the box are off; the box also needs the row
    // to be selected.
    const bool busy = manager().isBusy();
    m_selectButton->Enable(!busy);
    m_sizeControl->Enable(!busy && isSelected());
}

bool PanelClonePartition::isSelected() const { return m_toggle->getDown(); }

void PanelClonePartition::setSelected(bool selected)
{
    // An unchanged state returns at once, without repainting the button.
    if (selected == m_toggle->getDown())
        return;
    m_toggle->setDown(selected);
    m_toggle->updateButton();
}

// The size box keeps signed sizes; these getters and the setters below convert between them and
// the page's unsigned byte counts.
u64 PanelClonePartition::selectedSize() const { return static_cast<u64>(m_sizeControl->getSelectedSize()); }
u64 PanelClonePartition::maxSize() const { return static_cast<u64>(m_sizeControl->getMaxSize()); }
u64 PanelClonePartition::minSize() const { return static_cast<u64>(m_sizeControl->getMinSize()); }
u64 PanelClonePartition::defaultSize() const { return static_cast<u64>(m_sizeControl->getDefaultSize()); }

void PanelClonePartition::setSelectedSize(u64 bytes)
{
    // Each setter logs under the row's description, so the log shows which partition received
    // which figure.
    LOG_DEBUG << m_description->GetLabel().utf8_string() << ": setSelectedSize " << bytes;
    m_sizeControl->setSelectedSize(static_cast<i64>(bytes));
}

void PanelClonePartition::setMaxSize(u64 bytes)
{
    LOG_DEBUG << m_description->GetLabel().utf8_string() << ": setMaxSize " << bytes;
    m_sizeControl->setMaxSize(static_cast<i64>(bytes));
}

void PanelClonePartition::setMinSize(u64 bytes)
{
    LOG_DEBUG << m_description->GetLabel().utf8_string() << ": setMinSize " << bytes;
    m_sizeControl->setMinSize(static_cast<i64>(bytes));
}

void PanelClonePartition::setDefaultSize(u64 bytes)
{
    LOG_DEBUG << m_description->GetLabel().utf8_string() << ": setDefaultSize " << bytes;
    m_sizeControl->setDefaultSize(static_cast<i64>(bytes));
}

wxString PanelClonePartition::descriptionText() const { return m_description->GetLabel(); }
wxString PanelClonePartition::resizeStatusText() const { return m_resizeStatus->GetLabel(); }

// Until fill has ended, and while no page is set, changes are dropped rather than reported.
void PanelClonePartition::report()
{
    if (m_page && m_ready)
        m_page->onPartitionChanged(this);
}

void PanelClonePartition::onSelect(wxCommandEvent& event)
{
    // Skipped so that other handlers of the click still receive it.
    event.Skip();
    report();
}

void PanelClonePartition::onSize(WXUtils::WXSizeControlEvent& event)
{
    // Skipped like the click, so that the event goes on to other handlers before the page is told.
    event.Skip();
    report();
}

// A refused size is not reported as a change. Only the page's status and Start button are brought
// up to date.
void PanelClonePartition::onSizeRefused(WXUtils::WXSizeControlEvent& event)
{
    event.Skip();
    // The page's status and its Start button follow a refused size at once.
    if (m_page && m_ready)
        m_page->updateProgress();
}

// An unselected row, or one with its box hidden, always counts as accepted, so only selected
// resizable rows can block the page.
int PanelClonePartition::sizeRefusal() const
{
    if (!isSelected() || !m_sizeControl->IsShown())
        return WXUtils::WXSizeControl::Accepted;
    return m_sizeControl->refusal();
}
