// What the two firmware download dialogs share: a small modal dialog with a status line, a
// progress gauge and a cancel button, owning a URI fetcher whose download thread does the one
// transfer of a run; a 50 ms timer polls the request on the GUI thread. Cancel and the close box
// cancel a running request and the dialog stays until it shows up as finished; a finished
// request that failed (libcurl error, reply not 200, cancelled, an empty body, a body whose size
// differs from the announced length) ends the dialog with the failure message; a good body goes
// to the concrete dialog (the firmware offer, the firmware image).
//
// Also the firmware windows' one way to show a message: translated texts in the manager's
// message box, parented to the application's top window.
#pragma once

#include "firmware/URIFetcher.h"
#include "runtime/TextVariables.h"

#include <wx/dialog.h>
#include <wx/timer.h>

#include <string>

class wxButton;
class wxGauge;
class wxStaticText;

// The application's top window, the parent of the firmware windows' dialogs and messages; null
// without one (and under a console application object).
wxWindow* applicationTopWindow();
// The translations of the two IDs with the variables in the manager's message box; answers the
// button pressed.
int showFirmwareMessage(const std::string& textId, const std::string& captionId,
                        const Utils::TextVariables& variables, long style);
// Creates a firmware dialog window with its own id, the caption, the default position, the size
// and the style wxDEFAULT_DIALOG_STYLE | wxTAB_TRAVERSAL, blocking events from going further up.
void createFirmwareDialog(wxDialog& dialog, wxWindow* parent, wxWindowID id, const wxString& caption,
                          const wxSize& size);
// The translation of the ID, for a label.
wxString firmwareText(const std::string& id, const Utils::TextVariables& variables = Utils::noTextVariables);

class TrovikFetchFirmwareBase : public wxDialog {
public:
    ~TrovikFetchFirmwareBase() override;

    int progress() const { return m_progress; }
    bool requestRunning() const { return m_request != nullptr; }
    wxGauge* gauge() const { return m_gauge; }
    wxStaticText* statusText() const { return m_statusText; }
    // The downloader; its limits may be changed before a fetch starts.
    Curl::URIFetcher& fetcher() { return m_fetcher; }

protected:
    // keys: the family's prefix of the texts ("FetchFirmwareWindow."); the window takes
    // windowId, the gauge windowId + 1 and the cancel button windowId + 2.
    TrovikFetchFirmwareBase(wxWindow* parent, wxWindowID windowId, const wxString& caption, const wxSize& size,
                            const std::string& keys);

    // Styles, texts sized for a finished download, the timer, the request of url; then shown
    // modally. True when the dialog ended with wxOK.
    bool runFetch(const std::string& url);

    // The dialog's variables: leading ones, "Progress", the middle ones, then the byte counts.
    virtual void leadingVariables(Utils::TextVariables&) {}
    virtual void middleVariables(Utils::TextVariables&) {}
    void fillVariables(Utils::TextVariables& variables);
    // Status text and title with the variables, gauge = progress.
    void showProgress();
    // The good body of the finished request, from its start; the concrete dialog shows its
    // message and answers how the dialog ends (wxOK or wxCANCEL).
    virtual int received(Utils::MemoryRandomAccessStream& body) = 0;
    // The family's message with the dialog's variables and the extra ones.
    void showMessage(const std::string& textKey, const std::string& captionKey,
                     const Utils::TextVariables& extra = Utils::noTextVariables);

private:
    void onTimer(wxTimerEvent& event);
    void onCancel(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);
    // Gives the request up and ends the modal loop.
    void finish(int result);

    std::string m_keys;
    wxStaticText* m_statusText = nullptr;
    wxGauge* m_gauge = nullptr;
    wxButton* m_cancelButton = nullptr;
    int m_progress = 0;
    Curl::URIFetcher m_fetcher;
    Curl::URIFetchRequest* m_request = nullptr;
    wxTimer m_timer;
};
