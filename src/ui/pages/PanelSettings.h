// Page 9 of the main window: switches two caches of the active drive. The device write cache is
// the drive's own volatile cache, switched through the disk cache-information request; the
// system write cache follows the drive's removal policy, which takes effect after a restart, so
// a change of it offers one (the manager carries it out; the page only asks for it). For each
// cache the page shows whether it is on, off or unknown, an explanation wrapped to the page's
// width, and an enable and a disable button of which only the one that changes something is
// enabled. The drive object is read again after every change, so the page always shows the
// drive's actual state.
#pragma once

#include "ui/TrovikPanel.h"

class wxBitmapButton;
class wxStaticText;

class PanelSettings : public TrovikPanel {
    wxDECLARE_DYNAMIC_CLASS(PanelSettings);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr int kWindowId = 11800;
    static constexpr int kEnableDeviceCacheId = 11801;
    static constexpr int kDisableDeviceCacheId = 11802;
    static constexpr int kEnableSystemCacheId = 11803;
    static constexpr int kDisableSystemCacheId = 11804;

    PanelSettings() = default;
    PanelSettings(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);

    // The id, position and style given are not used: the page has its own.
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);

    void onOEMChanged() override;
    void onTranslationChanged() override;
    void onActiveDeviceChanged() override;

    wxStaticText* header() const { return m_header; }
    wxStaticText* deviceHeader() const { return m_deviceHeader; }
    wxStaticText* systemHeader() const { return m_systemHeader; }
    wxStaticText* deviceExplanation() const { return m_deviceExplanation; }
    wxStaticText* systemExplanation() const { return m_systemExplanation; }
    wxBitmapButton* button(int id) const;

private:
    void createControls();
    void updateState();
    // Layout again, and a size event posted so that the explanations wrap to the final width.
    void relayout();
    void onEnableDeviceCache(wxCommandEvent& event);
    void onDisableDeviceCache(wxCommandEvent& event);
    void onEnableSystemCache(wxCommandEvent& event);
    void onDisableSystemCache(wxCommandEvent& event);
    void switchDeviceCache(bool enable);
    void switchSystemCache(bool enable);

    wxStaticText* m_header = nullptr;
    wxStaticText* m_deviceHeader = nullptr;
    wxBitmapButton* m_enableDeviceButton = nullptr;
    wxStaticText* m_enableDeviceLabel = nullptr;
    wxBitmapButton* m_disableDeviceButton = nullptr;
    wxStaticText* m_disableDeviceLabel = nullptr;
    wxStaticText* m_deviceExplanation = nullptr;
    wxStaticText* m_systemHeader = nullptr;
    wxBitmapButton* m_enableSystemButton = nullptr;
    wxStaticText* m_enableSystemLabel = nullptr;
    wxBitmapButton* m_disableSystemButton = nullptr;
    wxStaticText* m_disableSystemLabel = nullptr;
    wxStaticText* m_systemExplanation = nullptr;
};
