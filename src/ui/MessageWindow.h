// The program's own modal message box, shown through TrovikManager::showMessage. It shows the
// skin's styles and translated buttons for the toolkit's message-box flags (wxYES, wxNO, wxOK,
// wxCANCEL, in that order whatever the bits' order) and answers the flag of the button pressed;
// closing it another way answers wxID_CANCEL, which is none of them. The default button has the
// keyboard focus, so Enter answers it; Escape answers Cancel, else No. A question whose Yes
// destroys something passes wxNO_DEFAULT, and Enter there answers No.
#pragma once

#include <wx/dialog.h>

#include <map>
#include <vector>

class wxBoxSizer;
class wxButton;
class wxStaticText;

class MessageWindow : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(MessageWindow);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr int kWindowId = 10300;
    static constexpr int kFirstButtonId = 20000;

    MessageWindow() = default;
    MessageWindow(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = 0);

    // The id and style given are not used: the box has its own.
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0);

    // Buttons, caption and text, then the modal loop; the result of the button pressed.
    int showModal(const wxString& text, const wxString& caption, long flags);
    // Everything showModal does before its modal loop: styles, buttons, caption, the text
    // wrapped to a readable width, the box sized to text and buttons and centred on its parent
    // (the screen when it has none shown). Kept apart so that a box can be measured unshown.
    void prepare(const wxString& text, const wxString& caption, long flags);
    // The widest a line of the message gets before it wraps.
    static constexpr int kMaxTextWidth = 460;
    // Room a title bar takes beside its caption: its close button, icon and margins.
    static constexpr int kTitleBarButtonsWidth = 140;
    // The width a box needs for its title bar to show the caption whole beside its buttons.
    static int captionNeed(wxWindow& window, const wxString& caption);
    // The buttons for the flags, with their results and the default button; showModal's first
    // step, kept apart so that it can be looked at without running the modal loop.
    void buildButtons(long flags);

    const std::map<int, int>& buttonResults() const { return m_buttonResults; }
    const std::vector<wxButton*>& buttons() const { return m_buttons; }
    wxStaticText* messageText() const { return m_messageText; }
    // What the Escape key answers: wxCANCEL, else wxNO, else 0 (Escape does nothing).
    int escapeResult() const { return m_escapeResult; }

private:
    void CreateControls();
    void onButton(wxCommandEvent& event);
    void onCreate(wxWindowCreateEvent& event);
    void onShow(wxShowEvent& event);
    void onCharHook(wxKeyEvent& event);
    void placeOnParent();
    void fitClientToContents();

    std::map<int, int> m_buttonResults;
    wxStaticText* m_messageText = nullptr;
    wxBoxSizer* m_buttonSizer = nullptr;
    std::vector<wxButton*> m_buttons;
    wxButton* m_defaultButton = nullptr;
    int m_escapeResult = 0;
    // What captionNeed gave for the caption shown (within the screen).
    int m_captionNeed = 0;
};
