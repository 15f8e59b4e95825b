#include "ui/MessageWindow.h"

#include "framework/gui/GUIController.h"
#include "framework/gui/WXUtils.h"
#include "runtime/UTF.h"

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include <algorithm>

wxIMPLEMENT_DYNAMIC_CLASS(MessageWindow, wxDialog);

wxBEGIN_EVENT_TABLE(MessageWindow, wxDialog)
    EVT_WINDOW_CREATE(MessageWindow::onCreate)
    EVT_SHOW(MessageWindow::onShow)
    EVT_CHAR_HOOK(MessageWindow::onCharHook)
wxEND_EVENT_TABLE()

MessageWindow::MessageWindow(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                             const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool MessageWindow::Create(wxWindow* parent, wxWindowID, const wxString& caption, const wxPoint& pos,
                           const wxSize& size, long)
{
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    wxDialog::Create(parent, kWindowId, caption, pos, size, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL,
                     "dialog");
    CreateControls();
    if (GetSizer())
        GetSizer()->SetSizeHints(this);
    return true;
}

void MessageWindow::CreateControls()
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    auto* textSizer = new wxBoxSizer(wxHORIZONTAL);
    top->Add(textSizer, 0, wxEXPAND | wxALL, 5);
    m_messageText = new wxStaticText(this, wxID_STATIC, wxGetTranslation("Static text"), wxDefaultPosition,
                                     wxDefaultSize, wxALIGN_CENTRE, "staticText");
    textSizer->Add(m_messageText, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    top->Add(5, 5, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    m_buttonSizer = new wxBoxSizer(wxHORIZONTAL);
    top->Add(m_buttonSizer, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
}

void MessageWindow::onCreate(wxWindowCreateEvent& event) { event.Skip(); }

void MessageWindow::buildButtons(long flags)
{
    Application::GUIController* controller = Application::GUIController::instance;
    struct Kind {
        long flag;
        const char* key;
        int result;
    };
    const Kind kinds[] = {
        {wxYES, "MessageBox.Yes", wxYES},
        {wxNO, "MessageBox.No", wxNO},
        {wxOK, "MessageBox.Ok", wxOK},
        {wxCANCEL, "MessageBox.Cancel", wxCANCEL},
    };
    int id = kFirstButtonId + static_cast<int>(m_buttons.size());
    for (const Kind& kind : kinds) {
        if (!(flags & kind.flag))
            continue;
        const wxString label = controller ? wxString::FromUTF8(Utils::toUTF8(controller->translate(kind.key))) : wxString(kind.key);
        auto* button = new wxButton(this, id, label, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
        m_buttonSizer->Add(button, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        m_buttonResults[id] = kind.result;
        button->Bind(wxEVT_BUTTON, &MessageWindow::onButton, this);
        if (controller)
            controller->applyStyle(button, "Button");
        // The toolkit marks a focused button with a dark dotted frame, which the skin's dark
        // button colour swallows: the focused button shows its colours swapped instead, light
        // like the box with the button's colour as its text, and the frame shows on it.
        if (button->UseBgCol()) {
            const wxColour normal = button->GetBackgroundColour(), text = button->GetForegroundColour();
            auto mark = [this, button, normal, text](wxFocusEvent& event) {
                event.Skip();
                const bool focused = event.GetEventType() == wxEVT_SET_FOCUS;
                button->SetBackgroundColour(focused ? GetBackgroundColour() : normal);
                button->SetForegroundColour(focused ? normal : text);
                button->Refresh();
            };
            button->Bind(wxEVT_SET_FOCUS, mark);
            button->Bind(wxEVT_KILL_FOCUS, mark);
        }
        m_buttons.push_back(button);
        const bool isDefault = (kind.flag == wxYES && !(flags & wxNO)) || (kind.flag == wxNO && (flags & wxNO_DEFAULT)) ||
                               (kind.flag == wxCANCEL && (flags & wxCANCEL_DEFAULT));
        if (isDefault) {
            button->SetDefault();
            m_defaultButton = button;
        }
        // Escape answers Cancel where there is one, else No: never the button that goes on.
        // A box with OK and neither of them only tells something: Escape closes it as OK.
        if (kind.flag == wxCANCEL || (kind.flag == wxNO && !(flags & wxCANCEL)) ||
            (kind.flag == wxOK && !(flags & (wxNO | wxCANCEL))))
            m_escapeResult = kind.result;
        ++id;
    }
    // The default button takes the keyboard focus, so that Enter answers it and not the first
    // button (Yes), which the toolkit would otherwise focus.
    if (m_defaultButton)
        m_defaultButton->SetFocus();
}

void MessageWindow::prepare(const wxString& text, const wxString& caption, long flags)
{
    if (Application::GUIController* controller = Application::GUIController::instance) {
        controller->applyStyle(this, "Main");
        controller->applyStyle(m_messageText, "Main");
    }
    buildButtons(flags);
    SetTitle(caption);

    // The text is broken into lines no wider than a readable width (wider only when the buttons
    // need it, narrower on a small screen), and the box grows to the text and the buttons.
    int width = std::max(kMaxTextWidth, m_buttonSizer->CalcMin().x);
    const int display = wxDisplay::GetFromWindow(this);
    const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
    if (area.width > 0)
        width = std::min(width, area.width - 60);
    const wxString wrapped =
        WXUtils::wrapLabelText(text, width, [this](const wxString& line) { return m_messageText->GetTextExtent(line).x; });
    // Shown as given: a message names drives and volumes ("Tom & Jerry"), and a label set as
    // a label takes "&" for a mnemonic mark and drops it.
    m_messageText->SetLabelText(wrapped);
    m_messageText->InvalidateBestSize();
    wxSize need = m_messageText->GetBestSize();
    wxCoord lineWidth = 0, linesHeight = 0;
    {
        wxClientDC dc(m_messageText);
        dc.SetFont(m_messageText->GetFont());
        dc.GetMultiLineTextExtent(wrapped, &lineWidth, &linesHeight);
    }
    need.IncTo(wxSize(lineWidth, linesHeight));
    m_messageText->SetMinSize(need);
    SetMinSize(wxDefaultSize);
    Fit();
    // A short text must not make the box narrower than its caption: the title bar would cut
    // the caption ("Self-t... assed"). Title bars draw the caption in a bold face beside their
    // own buttons; once shown, the box checks again (onShow).
    m_captionNeed = captionNeed(*this, caption);
    if (area.width > 0)
        m_captionNeed = std::min(m_captionNeed, area.width - 60);
    if (GetSize().x < m_captionNeed)
        SetSize(wxSize(m_captionNeed, GetSize().y));
    SetMinSize(GetSize());
    placeOnParent();
}

int MessageWindow::captionNeed(wxWindow& window, const wxString& caption)
{
    // The title bar's font is the window manager's, not the box's: the wider of the box's own
    // font and the desktop's, both in bold, stands for it (a box styled in a small font was
    // narrower than its caption under openbox). Each is measured twice, by the window (a
    // device context of a window not yet shown measures nothing) and by a memory device
    // context (the window's own measure has come back short before it was shown); the widest
    // counts.
    wxBitmap bitmap(1, 1);
    wxMemoryDC memory(bitmap);
    int widest = 0;
    for (const wxFont& font : {window.GetFont(), wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT)}) {
        if (!font.IsOk())
            continue;
        const wxFont bold = font.Bold();
        int width = 0;
        window.GetTextExtent(caption, &width, nullptr, nullptr, nullptr, &bold);
        widest = std::max(widest, width);
        memory.SetFont(bold);
        widest = std::max(widest, memory.GetTextExtent(caption).x);
    }
    // The title bar's font is the window manager's, often larger than the desktop's: a fifth
    // more.
    return widest + widest / 5 + kTitleBarButtonsWidth;
}

int MessageWindow::showModal(const wxString& text, const wxString& caption, long flags)
{
    prepare(text, caption, flags);
    return ShowModal();
}

void MessageWindow::placeOnParent()
{
    wxWindow* parent = GetParent();
    if (parent && parent->IsShown() && !(parent->IsTopLevel() && static_cast<wxTopLevelWindow*>(parent)->IsIconized()))
        CentreOnParent(wxBOTH);
    else
        CentreOnScreen(wxBOTH);
}

void MessageWindow::fitClientToContents()
{
    // Until a window is mapped the toolkit sizes its frame from a guess of the window manager's
    // decorations. A guess too small leaves the client area a few pixels short of the text: the
    // label then breaks its widest line once more and its last line falls outside the box. Once
    // mapped, the client area is made to hold what the sizer needs.
    if (!GetSizer())
        return;
    const wxSize need = GetSizer()->CalcMin();
    const wxSize have = GetClientSize();
    if (have.x >= need.x && have.y >= need.y)
        return;
    SetMinSize(wxDefaultSize);
    SetClientSize(wxSize(std::max(have.x, need.x), std::max(have.y, need.y)));
    SetMinSize(GetSize());
    Layout();
}

void MessageWindow::onCharHook(wxKeyEvent& event)
{
    // Only the key: closing the box another way still answers the toolkit's cancel code.
    if (event.GetKeyCode() == WXK_ESCAPE && m_escapeResult != 0 && IsModal()) {
        EndModal(m_escapeResult);
        return;
    }
    event.Skip();
}

void MessageWindow::onShow(wxShowEvent& event)
{
    event.Skip();
    if (!event.IsShown())
        return;
    // A window manager may place a new window by its own rule: once the box is mapped it is
    // centred again, and the default button takes the focus the toolkit gave the first one.
    CallAfter([this] {
        fitClientToContents();
        // The window manager may have framed the box narrower than it was made: the caption
        // is to be shown whole.
        if (GetSize().x < m_captionNeed) {
            SetMinSize(wxDefaultSize);
            SetSize(wxSize(m_captionNeed, GetSize().y));
            SetMinSize(GetSize());
        }
        placeOnParent();
        if (m_defaultButton)
            m_defaultButton->SetFocus();
    });
}

void MessageWindow::onButton(wxCommandEvent& event)
{
    auto it = m_buttonResults.find(event.GetId());
    if (it != m_buttonResults.end())
        EndModal(it->second);
}
