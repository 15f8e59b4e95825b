// One row of the clone page's partition list: a toggle that selects the partition for the
// clone, a description of the partition and its volume, whether it can be resized, and a size
// control for its new size. Every change the user makes goes back to the page, which hands it
// to the clone controller.
#pragma once

#include "runtime/TextVariables.h"
#include "runtime/Types.h"
#include "ui/engine/CloneController.h"

#include <wx/panel.h>

#include <memory>

class PanelClone;
class wxBoxSizer;
class wxStaticText;

namespace WXUtils {
class TransparentButton;
class WXSizeControl;
class WXSizeControlEvent;
class WXToggleButtonController;
}  // namespace WXUtils

class PanelClonePartition : public wxPanel {
    wxDECLARE_EVENT_TABLE();

public:
    enum { ID_ROW = 11700, ID_SELECT = 11701 };

    // The given id is not used: every row is 11700.
    PanelClonePartition(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                        const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);
    ~PanelClonePartition() override;

    void fill(PanelClone* page, const TrovikApp::CloneController::SourceEntry& entry);
    void update(const TrovikApp::CloneController::SourceEntry& entry);
    void updateEnabling();

    bool isSelected() const;
    void setSelected(bool selected);
    u64 selectedSize() const;
    u64 maxSize() const;
    u64 minSize() const;
    u64 defaultSize() const;
    void setSelectedSize(u64 bytes);
    void setMaxSize(u64 bytes);
    void setMinSize(u64 bytes);
    void setDefaultSize(u64 bytes);

    bool isReady() const { return m_ready; }
    wxString descriptionText() const;
    wxString resizeStatusText() const;
    WXUtils::WXSizeControl* sizeControl() const { return m_sizeControl; }
    // What is wrong with the size the row's box shows (a WXSizeControl::Refusal): Accepted for
    // a row not selected or whose size cannot be changed.
    int sizeRefusal() const;
    WXUtils::TransparentButton* selectButton() const { return m_selectButton; }
    // The variables the description was made from (for the page's tests).
    const Utils::TextVariables& variables() const { return m_variablesStore; }

private:
    void onSelect(wxCommandEvent& event);
    void onSize(WXUtils::WXSizeControlEvent& event);
    void onSizeRefused(WXUtils::WXSizeControlEvent& event);
    void report();
    // The "at least" text beside the size box where the row is wide enough for both on one
    // line, else above it; true when the placement changed.
    bool placeSizeControl(int rowWidth);
    bool isResizable(const TrovikApp::CloneController::SourceEntry& entry) const;

    WXUtils::TransparentButton* m_selectButton = nullptr;
    wxStaticText* m_description = nullptr;
    wxStaticText* m_resizeStatus = nullptr;
    wxBoxSizer* m_secondLine = nullptr;
    std::unique_ptr<WXUtils::WXToggleButtonController> m_toggle;
    WXUtils::WXSizeControl* m_sizeControl = nullptr;
    PanelClone* m_page = nullptr;
    bool m_ready = false;
    Utils::TextVariables m_variablesStore;
};
