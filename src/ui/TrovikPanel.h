// The base of every page of the main window: a gradient panel (the "Main" style's gradient once
// the page applies it) that hears the manager's broadcasts while it exists. Every slot does
// nothing here; a page overrides what it needs.
#pragma once

#include "ui/TrovikManagerEventHandler.h"

#include "framework/gui/GradientPanel.h"

class TrovikPanel : public WXUtils::GradientPanel, public TrovikApp::TrovikManagerEventHandler {
    wxDECLARE_DYNAMIC_CLASS(TrovikPanel);
    wxDECLARE_EVENT_TABLE();

public:
    TrovikPanel() = default;
    TrovikPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);

    void onOEMChanged() override {}
    void onTranslationChanged() override {}
    void onSettingsChanged() override {}
    void onNotification(const std::string&) override {}
    void onTimer() override {}
    void onDeviceListChanged() override {}
    void onActivePanelChanged() override {}
    void onActiveDeviceChanged() override {}
    void onStateChanged() override {}
};
