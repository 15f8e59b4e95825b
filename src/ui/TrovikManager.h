// The concrete user-interface manager: the drive-service manager plus what needs windows - the
// message box, the two firmware download dialogs and the main window's page number. The
// application object creates exactly one; constructing it also starts it.
#pragma once

#include "framework/gui/WXText.h"
#include "ui/TrovikManagerBase.h"

#include <vector>

class TrovikDevice;
class FirmwareSpec;
class MessageWindow;

class TrovikManager : public TrovikApp::TrovikManagerBase {
public:
    // Page numbers of the main window.
    enum Panel : int {
        pnNone = 0,
        pnDriveInfo = 1,
        pnSmartData = 2,
        pnQuickSelfTest = 3,
        pnExtendedSelfTest = 4,
        pnOptimize = 5,
        pnOverprovision = 6,
        pnClone = 7,
        pnWipe = 8,
        pnSettings = 9,
    };

    // The one manager of the user interface; set by the constructor.
    static TrovikManager* instance;

    // Builds and starts the manager (start runs here).
    TrovikManager();
    ~TrovikManager() override;

    // The base's start, then the drive list (the first drive becomes active).
    void start() override;
    int showMessage(const std::u16string& text, const std::u16string& caption, long style, wxWindow* parent) override;
    void resetClone() override;

    // The firmware download dialogs, one of each kind at a time (a second request while one is
    // open is refused with false); true when the download succeeded.
    bool fetchFirmware(TrovikDevice* device, FirmwareSpec* offer);
    bool fetchFirmwareSpec();

    int activePanel() const { return m_activePanel; }
    // A different page number is stored and announced to every handler.
    void setActivePanel(int panel);

protected:
    // Builds the manager without starting it; a derived manager (the tests' own, with its own
    // device manager) runs start itself once it is complete.
    struct DeferStart {};
    explicit TrovikManager(DeferStart);

    size_t messageBoxesShown() const override { return m_messageBoxes.size(); }
    // A box with another above it is taken down once the one above has gone: ending a modal
    // loop that is not the innermost would end the innermost one instead.
    void takeDownMessageBox(size_t depth) override;

private:
    struct ShownBox {
        MessageWindow* box;
        bool takeDown;
    };
    std::vector<ShownBox> m_messageBoxes;
    wxWindow* m_fetchFirmwareDialog = nullptr;
    wxWindow* m_fetchFirmwareSpecDialog = nullptr;
    int m_activePanel = pnNone;
};

// The user interface's own manager (what needs windows), for the main window, the tray icon
// and the language dialog.
inline TrovikManager& trovikManager() { return *TrovikManager::instance; }

// A text of the language file in the user's language, for a window.
inline wxString translated(const char* key) { return wxFromWide(trovikManager().translate(key)); }
