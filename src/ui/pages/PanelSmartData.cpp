/*
 * Fills a list with the active drive's SMART state: a status line, then one row for each vendor
 * extra-data item and one for each displayed attribute. Each attribute is judged against its
 * threshold and marked with a skin icon and a status text. updateAttributes rebuilds everything
 * while holding the drive's mutex. It then measures each column twice, once for its values and
 * once with its heading, so that fitColumns, which also runs on every resize of the list, can
 * narrow the columns to the list's width. The polling check box saves a per-drive setting in the
 * manager's poll settings, but only once the service runs and alert mail is configured.
 */
#include "ui/pages/PanelSmartData.h"

#include "drives/SMARTAttributeValue.h"
#include "framework/TranslationManager.h"
#include "framework/gui/WXUtils.h"
#include "runtime/Log.h"
#include "runtime/Mutex.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikManager.h"
#include "ui/TrovikSMARTConfig.h"
#include "ui/pages/DrivePageParts.h"

#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/imaglist.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <set>

using DrivePage::translate;

namespace {

// The names the skin's icon group is expected to supply. Each is preset to -1 in the icon index
// before the group is read, so a missing image means no icon rather than a missing key.
const char* const kIconNames[] = {"NA", "FailedEarlier", "Failed", "OK"};
constexpr const char* kIconGroup = "Graphics/PanelSmartData/AttributeIcons";
constexpr const char* kConfigureSkin = "Graphics/PanelSmartData/ButtonConfigureSmart";

// A field's value as a signed decimal, as the raw and worst cells show it without a text of
// their own.
wxString decimal(i64 value) { return wxString::Format("%" PRId64, value); }

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(PanelSmartData, TrovikPanel);

wxBEGIN_EVENT_TABLE(PanelSmartData, TrovikPanel)
    EVT_CHECKBOX(PanelSmartData::kPollingId, PanelSmartData::onPollingToggled)
    EVT_BUTTON(PanelSmartData::kConfigureId, PanelSmartData::onConfigureClicked)
wxEND_EVENT_TABLE()

PanelSmartData::PanelSmartData() = default;

PanelSmartData::PanelSmartData(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
{
    Create(parent, id, pos, size, style);
}

// The list keeps only a pointer to the image list this page owns, so the list is detached before
// m_iconList is destroyed with the page.
PanelSmartData::~PanelSmartData()
{
    if (m_list)
        m_list->SetImageList(nullptr, wxIMAGE_LIST_SMALL);
    m_iconIndex.clear();
}

// The page always takes kPageId and the tab-traversal style, whatever the caller passes; only the
// parent and size are used.
bool PanelSmartData::Create(wxWindow* parent, wxWindowID, const wxPoint&, const wxSize& size, long)
{
    TrovikPanel::Create(parent, kPageId, wxDefaultPosition, size, wxTAB_TRAVERSAL);
    createControls();
    GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
    return true;
}

// Headings, labels, tooltips and skins are left as placeholders here; onTranslationChanged and
// onOEMChanged fill them in.
void PanelSmartData::createControls()
{
    auto* main = new wxBoxSizer(wxVERTICAL);
    SetSizer(main);
    m_header = DrivePage::addHeader(this, main);
    m_smartStatus = DrivePage::wrappingLabel(this, "LabelSmartStatus");
    main->Add(m_smartStatus, 0, wxEXPAND | wxALL, 5);
    m_attributesHeader = DrivePage::wrappingLabel(this, "LabelAttributesHeader");
    main->Add(m_attributesHeader, 0, wxEXPAND | wxALL, 5);
    m_list = new wxListCtrl(this, kListId, wxDefaultPosition, wxDefaultSize, wxLC_REPORT, wxDefaultValidator, "listCtrl");
    // The list takes the page's width and no more: its columns fit it, or it scrolls.
    m_list->SetMinSize(wxSize(100, 100));
    // Every resize of the list fits the columns again; Skip lets the list handle the resize as
    // well.
    m_list->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        fitColumns();
    });
    main->Add(m_list, 1, wxEXPAND | wxALL, 5);
    // The generic list repaints its headings before it scrolls, so after a sideways scroll they
    // would stay where the values were: they are repainted once the scroll is done.
    for (const auto& type : std::initializer_list<wxEventTypeTag<wxScrollWinEvent>>{wxEVT_SCROLLWIN_TOP, wxEVT_SCROLLWIN_BOTTOM, wxEVT_SCROLLWIN_LINEUP,
                                   wxEVT_SCROLLWIN_LINEDOWN, wxEVT_SCROLLWIN_PAGEUP, wxEVT_SCROLLWIN_PAGEDOWN,
                                   wxEVT_SCROLLWIN_THUMBTRACK, wxEVT_SCROLLWIN_THUMBRELEASE})
        m_list->Bind(type, [this](wxScrollWinEvent& event) {
            event.Skip();
            // Only sideways scrolls move the headings. CallAfter runs the refresh once this event
            // and the list's own handling of it are done.
            if (event.GetOrientation() == wxHORIZONTAL)
                CallAfter([this] {
                    for (wxWindow* child : m_list->GetChildren())
                        child->Refresh();
                });
        });
    auto* polling = new wxBoxSizer(wxHORIZONTAL);
    main->Add(polling, 0, wxEXPAND, 0);
    m_polling = new wxCheckBox(this, kPollingId, "Checkbox", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                               "check");
    // Unchecked until updatePollingControls reads the drive's saved setting.
    m_polling->SetValue(false);
    polling->Add(m_polling, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    polling->Add(5, 5, 1, 0, 0);
    m_configure = new wxBitmapButton(this, kConfigureId, wxNullBitmap, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                                     wxDefaultValidator, "button");
    polling->Add(m_configure, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
}

void PanelSmartData::onOEMChanged()
{
    auto& m = manager();
    m.applyStyle(this, "Main");
    m.applyStyle(m_header, "Main");
    m.applyStyle(m_attributesHeader, "Main");
    m.applyStyle(m_smartStatus, "Data");
    m.applyStyle(m_list, "List");
    m.applyStyle(m_polling, "Main");
    m.applyStyle(m_configure, "Button");

    // The list is detached from the old image list first, because replacing m_iconList destroys
    // that image list while the list would still point at it.
    m_list->SetImageList(nullptr, wxIMAGE_LIST_SMALL);
    m_iconList = std::make_unique<wxImageList>(16, 16, true, 1);
    m_iconIndex.clear();
    for (const char* name : kIconNames)
        m_iconIndex[name] = -1;
    // A skin without the icons leaves every status without one.
    if (m.uiGroup().hasGroup(kIconGroup))
        WXUtils::addGroupImages(*m_iconList, m_iconIndex, m.uiGroup().group(kIconGroup));
    else
        LOG_WARNING << "The skin has no " << kIconGroup;
    m_list->SetImageList(m_iconList.get(), wxIMAGE_LIST_SMALL);
    Layout();
}

void PanelSmartData::onTranslationChanged()
{
    m_attributesHeader->SetLabel(translate("PanelSmartData.AttributesHeader"));
    // One heading for each Column value, in the enum's order, so headings[colName] is the name
    // heading.
    const wxString headings[colCount] = {
        translate("PanelSmartData.ColumnHeaderAttributeID"),        translate("PanelSmartData.ColumnHeaderAttributeName"),
        translate("PanelSmartData.ColumnHeaderAttributeValue"),     translate("PanelSmartData.ColumnHeaderAttributeThreshold"),
        translate("PanelSmartData.ColumnHeaderAttributeRawData"),   translate("PanelSmartData.ColumnHeaderAttributeWorst"),
        translate("PanelSmartData.ColumnHeaderAttributeStatus"),
    };
    m_list->Freeze();
    // The columns are rebuilt rather than relabelled, so the new columns start at the default
    // width until fitColumns or updateAttributes sets them.
    m_list->DeleteAllColumns();
    for (int column = 0; column < colCount; ++column)
        m_list->InsertColumn(column, headings[column], wxLIST_FORMAT_LEFT);
    m_list->Thaw();
    m_polling->SetLabel(translate("PanelSmartData.EnableSmartPolling"));
    m_configure->SetToolTip(translate("PanelSmartData.ButtonConfigureSmartPolling"));
    DrivePage::skinButton(*m_configure, kConfigureSkin);
    Layout();
}

void PanelSmartData::onActiveDeviceChanged() { updateAttributes(); }

void PanelSmartData::fitColumns()
{
    // Until updateAttributes has measured every column, and while the list does not have all
    // colCount columns, the widths are left alone.
    if (m_naturalWidths.size() != static_cast<size_t>(colCount) ||
        m_valueWidths.size() != static_cast<size_t>(colCount) || m_list->GetColumnCount() != colCount)
        return;
    std::vector<int> widths = m_naturalWidths;
    // excess is how much wider the columns are than the list's client area; a negative value means
    // they fit. For natural widths summing to 700 and a 600-pixel list, excess is 100.
    int excess = -m_list->GetClientSize().x;
    for (int width : widths)
        excess += width;
    // The name column down to a width, as far as the excess asks.
    auto shrinkName = [&](int floor) {
        // Gives only as much as excess asks and never goes below the floor. With the name at 200,
        // floor 110 and excess 100, it gives 90, leaving the name at 110 and excess at 10.
        const int give = std::clamp(widths[colName] - floor, 0, std::max(excess, 0));
        widths[colName] -= give;
        excess -= give;
    };
    // A list with no width yet keeps the natural widths.
    if (m_list->GetClientSize().x > 0) {
        shrinkName(kNameColumnFloor);
        // The other columns give up the part of their headings wider than their values, each in
        // proportion to it.
        int slack = 0;
        for (int column = 0; column < colCount; ++column)
            if (column != colName)
                slack += std::max(widths[column] - m_valueWidths[column], 0);
        // take never exceeds what the columns can give. With excess 10 and slack 40, take is 10;
        // with excess 50, it is 40, and the rest falls to the name column's second step.
        const int take = std::min(std::max(excess, 0), slack);
        int taken = 0;
        for (int column = 0; column < colCount && slack > 0; ++column) {
            if (column == colName)
                continue;
            // Each column's share is take times its own slack over the total slack, rounded down.
            // With take 10 and slacks of 30 and 10, the columns give 7 and 2, one pixel short.
            const int give = static_cast<int>(static_cast<long>(take) * std::max(widths[column] - m_valueWidths[column], 0) / slack);
            widths[column] -= give;
            taken += give;
        }
        // The pixels lost to rounding are taken one per column from the first columns still wider
        // than their values. In the example, the first such column gives the missing pixel.
        for (int column = 0; column < colCount && taken < take; ++column)
            if (column != colName && widths[column] > m_valueWidths[column]) {
                --widths[column];
                ++taken;
            }
        excess -= taken;
        // Whatever still exceeds comes from the name column, down to kNameColumnMin; anything left
        // after that makes the list scroll.
        shrinkName(kNameColumnMin);
    }
    // Only changed widths are set, so a resize that changes nothing does not touch the columns.
    for (int column = 0; column < colCount; ++column)
        if (m_list->GetColumnWidth(column) != widths[column])
            m_list->SetColumnWidth(column, widths[column]);
}

void PanelSmartData::updatePollingControls()
{
    TrovikDevice* device = manager().activeDevice();
    // Polling is offered only for a drive whose SMART can be used; the check box then shows the
    // setting saved for its physical device.
    if (device && device->smartDevice()->isSmartUsable()) {
        m_polling->Enable();
        m_configure->Enable();
        m_polling->SetValue(manager().smartPollSettings().isDeviceEnabled(device->physicalDevice()));
        return;
    }
    // Without such a drive, the box is cleared and both controls are disabled.
    m_polling->SetValue(false);
    m_polling->Disable();
    m_configure->Disable();
}

int PanelSmartData::icon(const char* name) const
{
    auto it = m_iconIndex.find(name);
    // -1 makes the row show no image, as for any name the skin gave no icon.
    return it == m_iconIndex.end() ? -1 : it->second;
}

PanelSmartData::Judgement PanelSmartData::judge(const SMARTAttributeValue& value)
{
    // Only pre-failure attributes, or attributes forced to count as indicators, are judged; all
    // others are shown as not applicable.
    if (!value.isPrefailure() && !value.forceTreatAsIndicator())
        return jNotIndicator;
    const u32 current = value.current();
    const u32 threshold = value.threshold();
    // With current 90 and threshold 100, the attribute has failed now, whatever its worst value.
    if (current < threshold)
        return jFailedNow;
    if (value.hasValue("Worst")) {
        const u64 worst = static_cast<u64>(value.value("Worst"));
        // A worst value of 0 is not taken as a past failure. Worst 95 against threshold 100 is
        // taken as one, even while current is above the threshold.
        if (worst != 0 && worst < threshold)
            return jFailedBefore;
    }
    return jOK;
}

bool PanelSmartData::isUnnamed(const std::string& name)
{
    // An empty name counts as named here, so addAttributeRow shows it as "()".
    if (name.empty())
        return false;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hex and leading-zero octal: "194" and "0xC2" count as unnamed,
    // while "0" and "Temperature" do not.
    const long long number = std::strtoll(name.c_str(), &end, 0);
    return end != name.c_str() && number != 0;
}

void PanelSmartData::addAttributeRow(const SMARTAttributeValue& value)
{
    // Both tables are indexed by Judgement in the enum's order: jNotIndicator, jFailedNow,
    // jFailedBefore, jOK.
    static const char* const kIcons[] = {"NA", "Failed", "FailedEarlier", "OK"};
    static const char* const kStatus[] = {"MainWindow.SmartStatusNA", "MainWindow.SmartStatusFailedNow",
                                          "MainWindow.SmartStatusFailedBefore", "MainWindow.SmartStatusOK"};
    Translation::TranslationManager& translations = manager().translationManager();
    const Judgement judgement = judge(value);
    const std::string& name = value.name();

    Utils::TextVariables variables;
    std::set<std::string> fields;
    value.getValueNames(fields);
    // Every field of the attribute becomes a text variable under its own name, for the column
    // texts to use.
    for (const std::string& field : fields)
        variables.set(field, static_cast<u64>(value.value(field)));
    variables.set("Normalized", static_cast<u32>(value.current()));
    if (value.hasThreshold())
        variables.set("Threshold", static_cast<u32>(value.threshold()));

    // The ID cell is the attribute's id as two upper-case hex digits, so 194 becomes C2.
    const long row = m_list->InsertItem(m_list->GetItemCount(), wxString::Format("%02X", value.id()),
                                        icon(kIcons[judgement]));
    wxString nameCell;
    // A numbered attribute gets the generic unknown name. A named one gets its translation if the
    // language has one, otherwise its raw name in parentheses.
    if (isUnnamed(name))
        nameCell = translate("SmartAttributeDefaults.UnknownAttribute");
    else if (const std::string nameId = "SmartAttribute." + name + ".Name"; translations.hasString(nameId))
        nameCell = translate(nameId);
    else
        nameCell = wxString::FromUTF8("(" + name + ")");
    m_list->SetItem(row, colName, nameCell);
    m_list->SetItem(row, colValue, translate("SmartAttributeDefaults.ColumnNormalizedValue", variables));
    m_list->SetItem(row, colThreshold, value.hasThreshold()
                                           ? translate("SmartAttributeDefaults.ColumnThreshold", variables)
                                           : translate("SmartAttributeDefaults.ColumnNoThreshold", variables));
    // Raw and worst: the language's own text for the attribute when it has one, else the field.
    auto fieldCell = [&](const char* column, const char* field) {
        const std::string id = "SmartAttribute." + name + column;
        if (translations.hasString(id))
            return translate(id, variables);
        // A field the attribute lacks leaves the cell empty.
        return value.hasValue(field) ? decimal(value.value(field)) : wxString();
    };
    m_list->SetItem(row, colRawData, fieldCell(".ColumnRaw", "Raw"));
    m_list->SetItem(row, colWorst, fieldCell(".ColumnWorst", "Worst"));
    m_list->SetItem(row, colStatus, translate(kStatus[judgement]));
}

void PanelSmartData::updateAttributes()
{
    // The polling controls are brought up to date first, so they match even when no drive is
    // active.
    updatePollingControls();
    // The page and the list stay frozen while the rows and labels change; each way out thaws the
    // list first, then the page.
    Freeze();
    m_list->Freeze();
    m_list->DeleteAllItems();
    TrovikDevice* device = manager().activeDevice();
    if (!device) {
        m_header->SetLabel(wxEmptyString);
        m_smartStatus->SetLabel(wxEmptyString);
        m_list->Thaw();
        Thaw();
        return;
    }
    {
        // The drive's SMART data is read and the rows are built while its mutex is held; the
        // measuring below runs after the lock is released.
        Threads::MutexLocker lock(device->mutex());
        SMARTDevice* smart = device->smartDevice();
        static const char* const kStatusKeys[] = {"PanelSmartData.SmartStatusOK",
                                                  "PanelSmartData.SmartStatusThresholdExceeded",
                                                  "PanelSmartData.SmartStatusUnavailable"};
        const int status = smart->updateSmartStatus();
        // Any status outside 0 to 2 is shown as unavailable.
        m_smartStatus->SetLabel(translate(kStatusKeys[status >= 0 && status <= 2 ? status : 2]));
        Utils::TextVariables properties;
        device->getProperties(properties);
        m_header->SetLabelText(translate("PanelSmartData.Header", properties));

        for (u32 i = 0; i < smart->extraDataCount(); ++i) {
            // Extra-data rows show only a name and a value, with the "NA" icon and the other cells
            // empty.
            const long row = m_list->InsertItem(m_list->GetItemCount(), wxEmptyString, icon("NA"));
            const std::string headerId = "SmartAdditionalData." + smart->extraDataName(i) + "Header";
            m_list->SetItem(row, colName, translate(headerId));
            m_list->SetItem(row, colValue, wxString::FromUTF8(smart->extraDataValue(i)));
        }
        for (const auto& value : smart->attributeValues())
            if (value->isDisplayed())
                addAttributeRow(*value);
    }
    // Each column is autosized first to its values alone, then to its heading and values, and both
    // widths are saved for fitColumns.
    m_naturalWidths.assign(colCount, 0);
    m_valueWidths.assign(colCount, 0);
    for (int column = 0; column < colCount; ++column) {
        m_list->SetColumnWidth(column, wxLIST_AUTOSIZE);
        m_valueWidths[column] = m_list->GetColumnWidth(column);
        m_list->SetColumnWidth(column, wxLIST_AUTOSIZE_USEHEADER);
        m_naturalWidths[column] = m_list->GetColumnWidth(column);
    }
    fitColumns();
    m_list->Thaw();
    Thaw();
}

void PanelSmartData::onPollingToggled(wxCommandEvent&)
{
    auto& m = manager();
    TrovikDevice* device = m.activeDevice();
    if (device) {
        // Turning polling on needs the service running; if it cannot be started, the box is
        // cleared.
        if (m_polling->GetValue() && !DrivePage::ensureServiceRunning("PanelSmartData."))
            m_polling->SetValue(false);
        // Polling also needs alert mail set up. The mail dialog is offered, and if mail is still
        // not configured after it closes, the box is cleared.
        if (m_polling->GetValue() && !m.smartPollSettings().isMailConfigured()) {
            openMailDialog();
            if (!m.smartPollSettings().isMailConfigured())
                m_polling->SetValue(false);
        }
        // The box's final value, on or off, is saved for the drive's physical device.
        m.smartPollSettings().setDeviceEnabled(device->physicalDevice(), m_polling->GetValue());
    }
    // Reads the saved setting back into the box, and disables the controls when no usable drive is
    // active.
    updatePollingControls();
}

void PanelSmartData::openMailDialog()
{
    TrovikSMARTConfig dialog(this, wxID_ANY, wxGetTranslation("TrovikSMARTConfig"), wxDefaultPosition,
                             wxSize(360, -1));
    dialog.ShowModal();
}

void PanelSmartData::onConfigureClicked(wxCommandEvent&) { openMailDialog(); }
