// The message box: its buttons for the message-box flags (order, ids from 20000, results, the
// default button), the focused button's mark, and what its modal loop answers for a button and
// for closing. These cases
// need windows: the test binary runs them again under a virtual display.
#include "UITestSupport.h"

#include "support/TempRoot.h"
#include "framework/gui/WXUtils.h"
#include "ui/MessageWindow.h"

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/settings.h>
#include <wx/stattext.h>

#include <fstream>
#include <regex>
#include <sstream>


namespace MessageWindowTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using UITest::TestManager;

#define NEEDS_DISPLAY()                                                  \
    if (!UITest::WxEnvironment::withDisplay())                           \
        GTEST_SKIP() << "run under a virtual display by MessageWindowRun"

struct Shown {
    std::vector<std::pair<int, int>> buttons;  // id, result, in creation order
    std::vector<std::string> labels;
    int defaultId = -1;
    int escapeResult = 0;  // what Escape answers; 0: nothing
};

Shown buttonsFor(long flags)
{
    auto* box = new MessageWindow(nullptr, 4711, "MessageWindow", wxDefaultPosition, wxSize(400, 300), wxRESIZE_BORDER);
    box->buildButtons(flags);
    Shown shown;
    for (wxButton* button : box->buttons()) {
        shown.buttons.emplace_back(button->GetId(), box->buttonResults().at(button->GetId()));
        shown.labels.push_back(button->GetLabel().utf8_string());
    }
    if (auto* item = dynamic_cast<wxButton*>(box->GetDefaultItem()))
        shown.defaultId = item->GetId();
    shown.escapeResult = box->escapeResult();
    EXPECT_EQ(box->GetId(), MessageWindow::kWindowId);
    box->Destroy();
    return shown;
}

TEST(MessageWindowDisplay, ButtonsFollowTheFlagsInAFixedOrder)
{
    NEEDS_DISPLAY();
    TestSupport::TempRoot root("ui");
    TestManager manager;  // the translations of the button labels
    struct Case {
        long flags;
        std::vector<std::pair<int, int>> buttons;
        int defaultId;
        int escape;  // Cancel where there is one, else No; OK in a box that only tells
    };
    const Case cases[] = {
        {wxYES | wxNO | wxNO_DEFAULT, {{20000, wxYES}, {20001, wxNO}}, 20001, wxNO},
        {wxYES | wxNO, {{20000, wxYES}, {20001, wxNO}}, -1, wxNO},
        {wxYES, {{20000, wxYES}}, 20000, 0},
        {wxOK, {{20000, wxOK}}, -1, wxOK},
        {wxOK | wxCENTRE, {{20000, wxOK}}, -1, wxOK},
        {wxOK | wxCANCEL | wxCANCEL_DEFAULT, {{20000, wxOK}, {20001, wxCANCEL}}, 20001, wxCANCEL},
        {wxCANCEL | wxOK | wxNO | wxYES | wxICON_ERROR,
         {{20000, wxYES}, {20001, wxNO}, {20002, wxOK}, {20003, wxCANCEL}}, -1, wxCANCEL},
        {wxICON_INFORMATION, {}, -1, 0},
    };
    for (const Case& c : cases) {
        const Shown shown = buttonsFor(c.flags);
        EXPECT_EQ(shown.buttons, c.buttons) << c.flags;
        EXPECT_EQ(shown.defaultId, c.defaultId) << c.flags;
        EXPECT_EQ(shown.escapeResult, c.escape) << c.flags;
    }
    EXPECT_EQ(buttonsFor(wxYES | wxNO | wxOK | wxCANCEL).labels,
              (std::vector<std::string>{"Yes", "No", "OK", "Cancel"}));
}

TEST(MessageWindowDisplay, TheModalLoopAnswersTheButtonOrTheCancelCodeWhenClosed)
{
    NEEDS_DISPLAY();
    TestSupport::TempRoot root("ui");
    TestManager manager;
    auto run = [](long flags, const std::function<void(MessageWindow*)>& action) {
        auto* box = new MessageWindow(nullptr, wxID_ANY, "MessageWindow");
        box->CallAfter([box, action] { action(box); });
        const int result = box->showModal("text", "caption", flags);
        EXPECT_EQ(box->GetTitle(), "caption");
        box->Destroy();
        return result;
    };
    auto press = [](int id) {
        return [id](MessageWindow* box) {
            wxCommandEvent click(wxEVT_BUTTON, id);
            click.SetEventObject(box->FindWindow(id));
            box->FindWindow(id)->GetEventHandler()->ProcessEvent(click);
        };
    };
    EXPECT_EQ(run(wxYES | wxNO | wxNO_DEFAULT, press(20000)), wxYES);
    EXPECT_EQ(run(wxYES | wxNO | wxNO_DEFAULT, press(20001)), wxNO);
    EXPECT_EQ(run(wxOK, press(20000)), wxOK);
    EXPECT_EQ(run(wxYES | wxNO, [](MessageWindow* box) { box->Close(); }), wxID_CANCEL);
    EXPECT_EQ(wxID_CANCEL, 5101);
}

// Every text of the language file, shown in a box as a question with two buttons: the box grows
// to the text's lines (none wider than the readable width), and the text and the buttons lie
// whole inside it.
TEST(MessageWindowDisplay, EveryTextOfTheLanguageFileFitsItsBox)
{
    NEEDS_DISPLAY();
    TestSupport::TempRoot root("ui");
    TestManager manager;
    std::ifstream in(std::string(VELDRIN_SOURCE_DIR) + "/data/lng/en.lng");
    std::stringstream file;
    file << in.rdbuf();
    const std::string language = file.str();
    const std::regex entry(R"re(<String ID="([^"]+)" Value="([^"]*)")re");
    int boxes = 0;
    for (auto it = std::sregex_iterator(language.begin(), language.end(), entry); it != std::sregex_iterator(); ++it) {
        const std::string id = (*it)[1];
        const wxString text = wxString::FromUTF8((*it)[2].str());
        auto* box = new MessageWindow(nullptr, wxID_ANY, "MessageWindow", wxDefaultPosition, wxSize(400, 300));
        box->prepare(text, "caption", wxYES | wxNO | wxNO_DEFAULT);
        const wxSize client = box->GetClientSize();
        wxStaticText* shown = box->messageText();
        wxClientDC dc(shown);
        dc.SetFont(shown->GetFont());
        wxCoord needX = 0, needY = 0;
        dc.GetMultiLineTextExtent(shown->GetLabelText(), &needX, &needY);
        const wxRect textRect = shown->GetRect();
        EXPECT_GE(textRect.width, needX) << id;
        EXPECT_GE(textRect.height, needY) << id;
        EXPECT_TRUE(wxRect(client).Contains(textRect)) << id;
        for (wxButton* button : box->buttons())
            EXPECT_TRUE(wxRect(client).Contains(button->GetRect())) << id;
        EXPECT_LE(needX, MessageWindow::kMaxTextWidth) << id;
        box->Destroy();
        ++boxes;
    }
    EXPECT_GT(boxes, 400);
}

// A short text under a longer caption (the cancelled self-test's box): the box is wide enough
// for the title bar to show the caption whole beside its buttons.
// The focused button of a question (No, the default) is marked where the eye sees it: its
// colours swapped, light like the box with the button's colour as text; the other button and
// No again once the focus left it keep the skin's colours.
TEST(MessageWindowDisplay, TheFocusedButtonShowsItsColoursSwapped)
{
    NEEDS_DISPLAY();
    TestSupport::TempRoot root("ui");
    TestManager manager;
    auto* box = new MessageWindow(nullptr, wxID_ANY, "MessageWindow", wxDefaultPosition, wxSize(400, 300));
    box->prepare("Do you want to go on?", "Question", wxYES | wxNO | wxNO_DEFAULT);
    box->Show();
    ASSERT_EQ(box->buttons().size(), 2u);
    wxButton* yes = box->buttons()[0];
    wxButton* no = box->buttons()[1];
    const wxColour skin = yes->GetBackgroundColour();
    const wxColour skinText = yes->GetForegroundColour();
    ASSERT_NE(skin, box->GetBackgroundColour()) << "the skin gives the buttons a colour of their own";
    auto pumpUntil = [](const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            wxTheApp->Yield(true);
            wxMilliSleep(10);
        }
        return done();
    };
    no->SetFocus();
    ASSERT_TRUE(pumpUntil([&] { return wxWindow::FindFocus() == no && no->GetBackgroundColour() != skin; }))
        << "No did not show its focus";
    EXPECT_EQ(no->GetBackgroundColour(), box->GetBackgroundColour());
    EXPECT_EQ(no->GetForegroundColour(), skin);
    EXPECT_EQ(yes->GetBackgroundColour(), skin);
    yes->SetFocus();
    ASSERT_TRUE(pumpUntil([&] { return no->GetBackgroundColour() == skin; }));
    EXPECT_EQ(no->GetForegroundColour(), skinText);
    EXPECT_EQ(yes->GetBackgroundColour(), box->GetBackgroundColour());
    box->Destroy();
}

TEST(MessageWindowDisplay, AShortTextKeepsTheCaptionWhole)
{
    NEEDS_DISPLAY();
    TestSupport::TempRoot root("ui");
    TestManager manager;
    auto* box = new MessageWindow(nullptr, wxID_ANY, "MessageWindow", wxDefaultPosition, wxSize(400, 300));
    const wxString caption = "Self-test not passed, a caption longer than its text";
    box->prepare("Canceled.", caption, wxOK | wxCENTRE);
    // In the box's font and in the desktop's (a window manager's title bar uses its own, often
    // the desktop's), both bold.
    for (const wxFont& font : {box->GetFont(), wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT)}) {
        const wxFont bold = font.Bold();
        int captionWidth = 0;
        box->GetTextExtent(caption, &captionWidth, nullptr, nullptr, nullptr, &bold);
        EXPECT_GT(captionWidth, 200);
        EXPECT_GE(box->GetSize().x, captionWidth + 100);
    }
    box->Destroy();
}

// A message that names a drive or a volume shows the name as it is: an "&" in it is no mnemonic
// mark (the box dropped it, "Tom  Jerry", and took "&&" for one "&").
TEST(MessageWindowDisplay, AnAmpersandInANameIsShownAsItIs)
{
    NEEDS_DISPLAY();
    TestSupport::TempRoot root("ui");
    TestManager manager;
    for (const wxString name : {"Tom & Jerry SSD", "R&D", "A&&B", "ends in &"}) {
        auto* box = new MessageWindow(nullptr, wxID_ANY, "MessageWindow", wxDefaultPosition, wxSize(400, 300));
        const wxString text = "Erase " + name + "?";
        box->prepare(text, "Erase", wxYES | wxNO);
        EXPECT_EQ(box->messageText()->GetLabelText(), text);
        box->Destroy();
    }
}

// A failure with its cause under it, as the pages show one, once the box is on the screen: the
// toolkit sizes the frame from a guess of the decorations until the window is mapped, and a
// guess a few pixels short made the label break its widest line again and lose its last one.
TEST(MessageWindowDisplay, AShownBoxHoldsAFailureAndItsCauseWhole)
{
    NEEDS_DISPLAY();
    TestSupport::TempRoot root("ui");
    TestManager manager;
    const wxString cause = "\n\nCause: The request could not be performed because of a device input/output error.";
    const wxString texts[] = {
        "The clone did not complete. The new file system could not be created." + cause,
        "The drive could not be erased: the drive did not accept the command." + cause,
        "TRIM did not complete: The operating system reported an unexpected error." + cause,
        "The clone did not complete. The target drive could not be written.\n\nCause: Illegal operation attempted on a registry key "
        "that has been marked for deletion.",
    };
    for (const wxString& text : texts) {
        auto* box = new MessageWindow(nullptr, wxID_ANY, "MessageWindow", wxDefaultPosition, wxSize(400, 300));
        box->prepare(text, "Clone failed", wxOK);
        box->Show();
        const wxSize need = box->GetSizer()->CalcMin();
        // The box settles once mapped: wait for that, bounded.
        for (int i = 0; i < 200 && (!box->IsShownOnScreen() || box->GetClientSize().x < need.x ||
                                    box->GetClientSize().y < need.y);
             ++i) {
            wxYield();
            wxMilliSleep(10);
        }
        for (int i = 0; i < 10; ++i)
            wxYield();
        wxStaticText* shown = box->messageText();
        shown->InvalidateBestSize();
        const wxSize best = shown->GetBestSize();
        const wxRect textRect = shown->GetRect();
        const wxRect client(box->GetClientSize());
        EXPECT_GE(textRect.width, best.x) << text;
        EXPECT_GE(textRect.height, best.y) << text;
        EXPECT_TRUE(client.Contains(textRect)) << text;
        for (wxButton* button : box->buttons())
            EXPECT_TRUE(client.Contains(button->GetRect())) << text;
        box->Destroy();
    }
}

// What the program does when it is told to end (SIGTERM) while a message box waits for an answer:
// the box is answered as closed and only then is its parent window closed; closing the parent
// under the box's loop destroyed it and crashed. A box the caller opens after the first is
// ended too.
TEST(MessageWindowDisplay, EndingWithAnOpenBoxAnswersItBeforeTheWindowCloses)
{
    NEEDS_DISPLAY();
    TestSupport::TempRoot root("ui");
    TestManager manager;
    auto* frame = new wxFrame(nullptr, wxID_ANY, "main");
    frame->Show();
    bool closed = false;
    bool closedWhileABoxRan = false;
    int boxesOpen = 0;
    auto ask = [&](const wxString& text) {
        auto* box = new MessageWindow(frame, wxID_ANY, "MessageWindow", wxDefaultPosition, wxSize(400, 300));
        box->prepare(text, "caption", wxYES | wxNO | wxNO_DEFAULT);
        ++boxesOpen;
        const int answer = box->ShowModal();
        --boxesOpen;
        box->Destroy();
        return answer;
    };
    frame->CallAfter([&] {
        WXUtils::endModalDialogsThen([&] {
            closedWhileABoxRan = boxesOpen > 0;
            closed = true;
        });
    });
    EXPECT_EQ(ask("Overwrite the target drive?"), wxID_CANCEL);
    EXPECT_EQ(ask("A second question while the first unwinds"), wxID_CANCEL);
    for (int i = 0; i < 200 && !closed; ++i) {
        wxYield();
        wxMilliSleep(5);
    }
    EXPECT_TRUE(closed);
    EXPECT_FALSE(closedWhileABoxRan);
    frame->Destroy();
    wxYield();
}

// Runs the cases above in this binary again, under a virtual display.
TEST(MessageWindowRun, UnderAVirtualDisplay) { UITest::runUnderDisplay("MessageWindowDisplay.*"); }

}  // namespace

}  // namespace MessageWindowTestUnit
#undef NEEDS_DISPLAY
