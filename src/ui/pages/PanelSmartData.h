// Page 2 of the main window: the active drive's overall SMART status, one list row per vendor
// extra-data item and per displayed SMART attribute (ID, name, value, threshold, raw data,
// worst value, status and its icon), and the check box that has the service mail an alert for
// this drive, with the button that opens the alert-mail dialog.
#pragma once

#include "ui/TrovikPanel.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class SMARTAttributeValue;
class wxBitmapButton;
class wxCheckBox;
class wxCommandEvent;
class wxImageList;
class wxListCtrl;
class wxStaticText;

class PanelSmartData : public TrovikPanel {
    wxDECLARE_DYNAMIC_CLASS(PanelSmartData);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr int kPageId = 11000;
    static constexpr int kListId = 11001;
    static constexpr int kPollingId = 11002;
    static constexpr int kConfigureId = 11003;

    enum Column : int { colID, colName, colValue, colThreshold, colRawData, colWorst, colStatus, colCount };
    enum Judgement : int { jNotIndicator, jFailedNow, jFailedBefore, jOK };

    PanelSmartData();
    PanelSmartData(wxWindow* parent, wxWindowID id = kPageId, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);
    ~PanelSmartData() override;
    bool Create(wxWindow* parent, wxWindowID id = kPageId, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);

    void onOEMChanged() override;
    void onTranslationChanged() override;
    void onActiveDeviceChanged() override;

    void updatePollingControls();
    void updateAttributes();

    // How an attribute stands against its threshold; unsigned comparisons throughout.
    static Judgement judge(const SMARTAttributeValue& value);
    // A name that begins with a number other than 0 is a number the definition did not name.
    static bool isUnnamed(const std::string& name);

    wxStaticText* header() const { return m_header; }
    wxStaticText* smartStatus() const { return m_smartStatus; }
    wxListCtrl* list() const { return m_list; }
    wxCheckBox* pollingCheck() const { return m_polling; }
    wxBitmapButton* configureButton() const { return m_configure; }
    const std::map<std::string, int>& iconIndex() const { return m_iconIndex; }

    // The columns at the widths their headings and values need; where they are wider than the
    // list, the name column gives up the difference down to kNameColumnFloor, then the columns
    // whose headings are wider than their values down to their values, then the name column
    // down to kNameColumnMin (texts that do not fit end in an ellipsis); the list scrolls only
    // for the rest.
    void fitColumns();
    static constexpr int kNameColumnFloor = 110;
    static constexpr int kNameColumnMin = 60;

private:
    void createControls();
    void onPollingToggled(wxCommandEvent& event);
    void onConfigureClicked(wxCommandEvent& event);
    void openMailDialog();
    void addAttributeRow(const SMARTAttributeValue& value);
    int icon(const char* name) const;

    wxStaticText* m_header = nullptr;
    wxStaticText* m_smartStatus = nullptr;
    wxStaticText* m_attributesHeader = nullptr;
    wxListCtrl* m_list = nullptr;
    std::vector<int> m_naturalWidths;  // the wider of heading and values, per column
    std::vector<int> m_valueWidths;    // the values alone
    wxCheckBox* m_polling = nullptr;
    wxBitmapButton* m_configure = nullptr;
    std::unique_ptr<wxImageList> m_iconList;
    std::map<std::string, int> m_iconIndex;
};
