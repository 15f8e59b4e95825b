#include "ui/MessageWindow.h"

#include "framework/gui/GUIController.h"
#include "runtime/UTF.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

wxIMPLEMENT_DYNAMIC_CLASS(MessageWindow, wxDialog);

wxBEGIN_EVENT_TABLE(MessageWindow, wxDialog)
    EVT_WINDOW_CREATE(MessageWindow::onCreate)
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
        m_buttons.push_back(button);
        const bool isDefault = (kind.flag == wxYES && !(flags & wxNO)) || (kind.flag == wxNO && (flags & wxNO_DEFAULT)) ||
                               (kind.flag == wxCANCEL && (flags & wxCANCEL_DEFAULT));
        if (isDefault)
            button->SetDefault();
        ++id;
    }
}

int MessageWindow::showModal(const wxString& text, const wxString& caption, long flags)
{
    if (Application::GUIController* controller = Application::GUIController::instance) {
        controller->applyStyle(this, "Main");
        controller->applyStyle(m_messageText, "Main");
    }
    buildButtons(flags);
    SetTitle(caption);
    m_messageText->SetLabel(text);
    Fit();
    Centre(wxBOTH);
    return ShowModal();
}

void MessageWindow::onButton(wxCommandEvent& event)
{
    auto it = m_buttonResults.find(event.GetId());
    if (it != m_buttonResults.end())
        EndModal(it->second);
}
