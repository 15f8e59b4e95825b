/*
 * Builds the shared download dialog and runs one download for each runFetch call. The constructor
 * lays out the status text, gauge and cancel button and binds the timer, close and cancel
 * handlers. runFetch sizes the dialog, starts the timer, adds the request to the fetcher and
 * enters the modal loop. onTimer updates the progress on each tick; once the fetcher reports this
 * request finished, it either shows the failure or passes the body to received, and finish removes
 * the request and ends the loop. Cancel and close only ask the request to cancel, so a running
 * dialog ends through onTimer.
 */
#include "ui/TrovikFetchFirmwareBase.h"

#include "framework/gui/WXText.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"
#include "ui/TrovikManagerBase.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

// The polling period, which allows at most 20 progress updates a second.
constexpr int kTimerPeriodMs = 50;

}  // namespace

wxWindow* applicationTopWindow()
{
    // The cast gives null when the application object is only a console one.
    auto* app = dynamic_cast<wxApp*>(wxAppConsole::GetInstance());
    return app ? app->GetTopWindow() : nullptr;
}

int showFirmwareMessage(const std::string& textId, const std::string& captionId,
                        const Utils::TextVariables& variables, long style)
{
    // Both IDs are translated with the same variables.
    return manager().showMessage(manager().translate(textId, variables), manager().translate(captionId, variables),
                                 style, applicationTopWindow());
}

void createFirmwareDialog(wxDialog& dialog, wxWindow* parent, wxWindowID id, const wxString& caption,
                          const wxSize& size)
{
    dialog.SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    dialog.Create(parent, id, caption, wxDefaultPosition, size, wxDEFAULT_DIALOG_STYLE | wxTAB_TRAVERSAL, "dialog");
}

wxString firmwareText(const std::string& id, const Utils::TextVariables& variables)
{
    return wxFromWide(manager().translate(id, variables));
}

TrovikFetchFirmwareBase::TrovikFetchFirmwareBase(wxWindow* parent, wxWindowID windowId, const wxString& caption,
                                                 const wxSize& size, const std::string& keys)
    : m_keys(keys)
{
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    // The style has no resize border, so the size comes only from the sizer layout.
    wxDialog::Create(parent, windowId, caption, wxDefaultPosition, size,
                     wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL, "dialog");

    auto* mainSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(mainSizer);
    auto* statusLine = new wxBoxSizer(wxHORIZONTAL);
    mainSizer->Add(statusLine, 0, wxEXPAND | wxALL, 5);
    m_statusText = new wxStaticText(this, wxID_STATIC, "status", wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE,
                                    "staticText");
    statusLine->Add(m_statusText, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // The range of 100 lets the gauge take the percentage directly.
    m_gauge = new wxGauge(this, windowId + 1, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL,
                          wxDefaultValidator, "gauge");
    m_gauge->SetValue(0);
    mainSizer->Add(m_gauge, 0, wxEXPAND | wxALL, 5);
    // This stretchable spacer takes any extra height, which keeps the button row at the bottom.
    mainSizer->Add(5, 5, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    auto* buttonLine = new wxBoxSizer(wxHORIZONTAL);
    mainSizer->Add(buttonLine, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    m_cancelButton = new wxButton(this, windowId + 2, wxGetTranslation("cancel"), wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "button");
    buttonLine->Add(m_cancelButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // Sets the dialog's minimum size from the layout.
    mainSizer->SetSizeHints(this);
    Centre();

    // Timer events go to this dialog, where the Bind below routes them to onTimer.
    m_timer.SetOwner(this);
    Bind(wxEVT_TIMER, &TrovikFetchFirmwareBase::onTimer, this);
    Bind(wxEVT_CLOSE_WINDOW, &TrovikFetchFirmwareBase::onClose, this);
    // Bound by the cancel button's id, windowId + 2.
    Bind(wxEVT_BUTTON, &TrovikFetchFirmwareBase::onCancel, this, windowId + 2);
}

// The timer stops first, then the fetcher cancels and deletes what it still holds and ends its
// thread (member order).
TrovikFetchFirmwareBase::~TrovikFetchFirmwareBase() { m_timer.Stop(); }

void TrovikFetchFirmwareBase::fillVariables(Utils::TextVariables& variables)
{
    leadingVariables(variables);
    variables.set("Progress", static_cast<i32>(m_progress));
    middleVariables(variables);
    // Both byte counts are zero while there is no request.
    variables.set("BytesTransferred", m_request ? m_request->bytesReceived() : u64{0});
    variables.set("BytesExpected", m_request ? m_request->contentLength() : u64{0});
}

void TrovikFetchFirmwareBase::showProgress()
{
    Utils::TextVariables variables;
    fillVariables(variables);
    // Keys are the family prefix plus a suffix, such as "FetchFirmwareWindow.Status".
    m_statusText->SetLabel(firmwareText(m_keys + "Status", variables));
    SetTitle(firmwareText(m_keys + "Title", variables));
    m_gauge->SetValue(m_progress);
}

void TrovikFetchFirmwareBase::showMessage(const std::string& textKey, const std::string& captionKey,
                                          const Utils::TextVariables& extra)
{
    Utils::TextVariables variables;
    for (const auto& [name, value] : extra.values())
        variables.set(name, value);
    fillVariables(variables);
    showFirmwareMessage(m_keys + textKey, m_keys + captionKey, variables, wxOK);
}

bool TrovikFetchFirmwareBase::runFetch(const std::string& url)
{
    // Cleared first so that the sizing texts below show zero byte counts and not an earlier
    // request's.
    m_request = nullptr;
    Application::GUIController& gui = *Application::GUIController::instance;
    gui.applyStyle(this, "Main");
    gui.applyStyle(m_statusText, "Main");
    gui.applyStyle(m_cancelButton, "Button");
    // Sized with the texts of a finished download.
    m_progress = 100;
    showProgress();
    // Fitting at 100 % makes room for the longest texts before progress goes back to 0.
    GetSizer()->Fit(this);
    Centre(wxBOTH);
    m_progress = 0;
    showProgress();
    m_gauge->SetValue(0);
    m_timer.Start(kTimerPeriodMs, wxTIMER_CONTINUOUS);
    m_request = m_fetcher.add(url);
    LOG_INFO << "Downloading " << url;
    const int result = ShowModal();
    // Stopped here as well for a modal loop that ended without onTimer stopping it.
    m_timer.Stop();
    return result == wxOK;
}

void TrovikFetchFirmwareBase::onTimer(wxTimerEvent&)
{
    if (!m_request)
        return;
    // A length of zero means the length is unknown; the gauge then stays where it is. For example,
    // 3,000,000 of 12,000,000 bytes gives 25.
    if (const u64 expected = m_request->contentLength(); expected != 0) {
        // The product is taken in u64 before the division, so small counts still give whole
        // percentages.
        const int percent = static_cast<int>(static_cast<u32>(m_request->bytesReceived() * 100 / expected));
        if (percent != m_progress) {
            m_progress = percent;
            showProgress();
        }
    }
    Curl::URIFetchRequest* finished = m_fetcher.takeFinished();
    // Only the run's own request ends the dialog; any other finished request taken here is
    // ignored.
    if (!finished || finished != m_request)
        return;
    // Stopped before any message box so that its nested loop gets no further ticks.
    m_timer.Stop();

    Utils::MemoryRandomAccessStream* body = m_request->data();
    const u32 curlResult = static_cast<u32>(m_request->curlResult());
    const u32 statusCode = static_cast<u32>(m_request->responseCode());
    const u64 announced = m_request->contentLength();
    const u64 size = body ? body->size() : 0;
    // An empty body, or one whose size differs from what the server announced, is no download.
    const bool complete = size != 0 && (announced == 0 || announced == size);
    // An announced length of 0 with 5000 bytes counts as complete; 6000 announced with 5000
    // received does not.
    if (curlResult != 0 || statusCode != 200 || !body || !complete) {
        LOG_WARNING << "Download of " << m_request->url() << " failed: libcurl " << curlResult << ", status "
                    << statusCode << ", " << size << " of " << announced << " bytes";
        Utils::TextVariables codes;
        codes.set("ErrorCode", curlResult);
        codes.set("StatusCode", statusCode);
        // The message says in words why: the transfer's own failure, else the server's reply or
        // a body that did not arrive whole.
        std::string reason = m_request->failureReason();
        if (reason.empty())
            reason = statusCode != 200 ? "Status" : "Incomplete";
        // For example "Download.Reason.Status", translated with the codes and stored as UTF-8
        // under "Reason".
        const std::string reasonId = "Download.Reason." + reason;
        codes.set("Reason", Utils::toUTF8(manager().translate(reasonId, codes)));
        showMessage("FetchFailedMessage", "FetchFailedTitle", codes);
        finish(wxCANCEL);
        return;
    }
    m_progress = 100;
    showProgress();
    // Rewound because received reads the body from its current position.
    body->seek(0, Utils::RandomAccessStream::seekBegin);
    // The concrete dialog's answer becomes the modal result that runFetch compares with wxOK.
    finish(received(*body));
}

void TrovikFetchFirmwareBase::finish(int result)
{
    // The request is removed from the fetcher and the pointer cleared before the loop ends, so
    // requestRunning turns false.
    if (m_request)
        m_fetcher.remove(m_request);
    m_request = nullptr;
    EndModal(result);
}

void TrovikFetchFirmwareBase::onCancel(wxCommandEvent& event)
{
    event.StopPropagation();
    // Only asks for a cancel; the request then shows up as finished and onTimer ends the dialog.
    if (m_request)
        m_request->cancel();
}

void TrovikFetchFirmwareBase::onClose(wxCloseEvent& event)
{
    if (m_request) {
        m_request->cancel();
        // The veto keeps the dialog open while a request runs. Without one, Skip lets the default
        // close handling go on.
        event.Veto();
        return;
    }
    event.Skip();
}
