// The alert-mail dialog: which texts enable OK (blanks trimmed, control characters refused in
// every field, the at signs and a server required), what OK and Cancel leave in the manager's
// settings, and a screenshot. The dialog cases need windows: SmartConfigRun runs them again
// under a virtual display.
#include "DialogsTestSupport.h"

#include "support/TempRoot.h"
#include "ui/TrovikSMARTConfig.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include <algorithm>

namespace SmartConfigTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// acceptable is static, so these cases need no window. Each row gives the sender, the recipient
// list and the server exactly as typed.
TEST(SmartConfig, OKNeedsPlainAddressesAServerAndNoControlCharacter)
{
    struct Case {
        const char* from;
        const char* to;
        const char* server;
        bool accepted;
    };
    // Recipients split at both ; and , and each non-blank piece must be a plain address. A
    // trailing separator is allowed, but a text of only blanks and separators, or any piece
    // without an at sign, refuses the whole field. Blanks and tabs around a field are trimmed
    // before the check, while a tab inside one counts as a control character.
    const Case cases[] = {
        {"alerts@example.org", "admin@example.org", "mail.example.org", true},
        // The service sends only to plain addresses: what it would refuse is refused here.
        {"@", "x@", "m", false},
        {"alerts@example.org", "Admin <admin@example.org>", "mail", false},
        {"Alerts <alerts@example.org>", "admin@example.org", "mail", false},
        {"alerts@example.org", "admin@example.org; ops@example.org,x@y", "mail", true},
        {"alerts@example.org", "admin@example.org;", "mail", true},
        {"alerts@example.org", " ; ", "mail", false},
        {"alerts@example.org", "admin@example.org; ops", "mail", false},
        {"  alerts@example.org\t", " admin@example.org ", "\tmail.example.org  ", true},
        {"alerts@example.org", "admin@example.org", "", false},
        {"alerts@example.org", "admin@example.org", " \t ", false},
        {"alerts.example.org", "admin@example.org", "mail", false},
        {"alerts@example.org", "admin.example.org", "mail", false},
        {"  @ ", "@", "mail", false},
        // Control characters would end or split an SMTP command or a header line.
        {"a@b\r\nRCPT TO:<x@y>", "admin@example.org", "mail", false},
        {"alerts@example.org", "admin@example.org\nBcc: x@y", "mail", false},
        {"alerts@example.org", "admin@example.org", "mail\r", false},
        {"alerts@example.org", "admin@example.org", "mail\rx", false},
        {"al\terts@example.org", "admin@example.org", "mail", false},
        {"alerts@example.org", "ad\x7Fmin@example.org", "mail", false},
        {"alerts@example.org", "admin@example.org", "mail\xC2\x85x", false},  // NEL, a C1 control
        {"\xC3\xA9l\xC3\xA8ve@example.org", "admin@example.org", "mail", false},  // SMTP without SMTPUTF8
    };
    for (const Case& c : cases)
        EXPECT_EQ(TrovikSMARTConfig::acceptable(c.from, c.to, c.server), c.accepted)
            << "'" << c.from << "' '" << c.to << "' '" << c.server << "'";
    // Built with length 5 so the NUL stays inside the server text; a plain literal would end at
    // the NUL and test only ma.
    EXPECT_FALSE(TrovikSMARTConfig::acceptable("a@b", "c@d", std::string("ma\0il", 5)));
}

// refusal gives a translation key and the offending text; the key is empty when nothing is
// refused.
TEST(SmartConfig, RefusalNamesTheReasonAndTheAddress)
{
    struct Case {
        const char* from;
        const char* to;
        const char* server;
        const char* textId;
        const char* address;
    };
    const Case cases[] = {
        {"a@b", "c@d", " ", "SMARTConfigWindow.NoServer", ""},
        {"a@b", "c@d", "ma\nil", "SMARTConfigWindow.ServerNotPlain", ""},
        {" ", "c@d", "mail", "SMARTConfigWindow.NoSender", ""},
        {" Alerts <a@b> ", "c@d", "mail", "SMARTConfigWindow.SenderNotPlain", "Alerts <a@b>"},
        {"a@b", "c@d; Ops <o@p>", "mail", "SMARTConfigWindow.RecipientNotPlain", "Ops <o@p>"},
        {"a@b", ";", "mail", "SMARTConfigWindow.NoRecipient", ""},
        {"a@b", "c@d", "mail", "", ""},
    };
    for (const Case& c : cases) {
        const TrovikSMARTConfig::Refusal why = TrovikSMARTConfig::refusal(c.from, c.to, c.server);
        EXPECT_EQ(why.textId, c.textId) << c.from << " / " << c.to;
        // address is the trimmed field for the sender, and only the refused piece of a recipient
        // list, so c@d does not appear in it. It stays empty when the reason names no address.
        EXPECT_EQ(why.address, c.address) << c.from << " / " << c.to;
    }
}

// Each case starts from stored settings that pass the check, with the startup mail off, so a case
// can see which values OK or Cancel changed.
class SmartConfigDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        DIALOGS_NEEDS_DISPLAY();
        TrovikApp::SMARTPollSettings& settings = m_manager.smartPollSettings();
        settings.setFromAddress("alerts@example.org");
        settings.setToAddress("admin@example.org");
        settings.setMailServer("mail.example.org");
        settings.setStartupMail(false);
    }

    // Runs the dialog modally; `act` runs inside its modal loop and must end it.
    int run(const std::function<void(TrovikSMARTConfig&)>& act)
    {
        TrovikSMARTConfig dialog(nullptr, wxID_ANY, "TrovikSMARTConfig", wxDefaultPosition, wxSize(360, -1));
        // CallAfter queues act until the modal loop below handles events, so act sees the dialog
        // already shown. Capturing the stack dialog by reference holds because ShowModal returns
        // only after act ends the loop.
        dialog.CallAfter([&dialog, act] { act(dialog); });
        // Returns the id the dialog ended with: wxOK or wxCANCEL in these cases.
        return dialog.ShowModal();
    }

    // Members are built in declaration order, so the temporary root exists before the manager and
    // outlives it.
    TestSupport::TempRoot m_root{"ui"};
    DialogsTest::Manager m_manager;
};

TEST_F(SmartConfigDisplay, PrefilledSettingsShowAndEnableOKAtOnce)
{
    bool enabled = false;
    std::string title;
    std::vector<std::string> texts;
    int id = 0;
    EXPECT_EQ(run([&](TrovikSMARTConfig& d) {
                  enabled = d.okButton()->IsEnabled();
                  title = d.GetTitle().utf8_string();
                  texts = {d.mailServerText()->GetValue().utf8_string(), d.fromText()->GetValue().utf8_string(),
                           d.toText()->GetValue().utf8_string(), d.okButton()->GetLabel().utf8_string()};
                  id = d.GetId();
                  DialogsTest::screenshot(&d, "smart-config.png");
                  // Ending with Cancel so the case stores nothing.
                  DialogsTest::press(&d, TrovikSMARTConfig::kCancelId);
              }),
              wxCANCEL);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(id, TrovikSMARTConfig::kWindowId);
    EXPECT_EQ(title, Utils::toUTF8(m_manager.translate("SMARTConfigWindow.Title")));
    EXPECT_EQ(texts, (std::vector<std::string>{"mail.example.org", "alerts@example.org", "admin@example.org",
                                               Utils::toUTF8(m_manager.translate("SMARTConfigWindow.ButtonOK"))}));
}

// Typing into a field re-checks the texts; the typed texts are what OK stores, trimmed.
TEST_F(SmartConfigDisplay, EachEditRechecksAndOKStoresTheTrimmedTexts)
{
    struct Edit {
        int field;
        const char* text;
        bool enabled;
    };
    // Edits accumulate: each row changes one field, and the expected state depends on all three
    // fields at that point. After the recipient gets a trailing LF, OK stays off even for a server
    // given as a tab plus a name, which alone would be trimmed and accepted. Only the next
    // recipient edit clears it.
    const Edit edits[] = {
        {TrovikSMARTConfig::kMailServerId, "", false},
        {TrovikSMARTConfig::kMailServerId, " smtp.example.net ", true},
        {TrovikSMARTConfig::kFromId, "nobody", false},
        {TrovikSMARTConfig::kFromId, "watch@example.net\r\nDATA", false},
        {TrovikSMARTConfig::kFromId, "watch@example.net", true},
        {TrovikSMARTConfig::kToId, "ops@example.net\n", false},
        {TrovikSMARTConfig::kMailServerId, "smtp\n.example.net", false},
        {TrovikSMARTConfig::kMailServerId, "\tsmtp.example.net", false},  // the recipient still holds a LF
        {TrovikSMARTConfig::kToId, "ops@example.net ", true},
    };
    std::vector<bool> seen;
    EXPECT_EQ(run([&](TrovikSMARTConfig& d) {
                  for (const Edit& e : edits) {
                      // wxTextCtrl::SetValue sends a text event, which is what makes the dialog
                      // re-check. The cast holds because each of the three ids names a text field.
                      static_cast<wxTextCtrl*>(d.FindWindow(e.field))->SetValue(wxString::FromUTF8(e.text));
                      seen.push_back(d.okButton()->IsEnabled());
                  }
                  DialogsTest::press(&d, TrovikSMARTConfig::kOKId);
              }),
              wxOK);
    // seen gets one entry per edit, pushed in the loop above, so its indexes line up with edits.
    for (size_t i = 0; i < std::size(edits); ++i)
        EXPECT_EQ(seen[i], edits[i].enabled) << i << ": '" << edits[i].text << "'";
    const TrovikApp::SMARTPollSettings& settings = m_manager.smartPollSettings();
    // Each stored value is the last typed text, trimmed: the server was last given with a leading
    // tab, and the recipient with a trailing blank.
    EXPECT_EQ(settings.mailServer(), "smtp.example.net");
    EXPECT_EQ(settings.fromAddress(), "watch@example.net");
    EXPECT_EQ(settings.toAddress(), "ops@example.net");
}

// A refused address is named under the fields, in words, with the reason; the line empties once
// the texts can be stored.
TEST_F(SmartConfigDisplay, ARefusedAddressIsNamedWithItsReason)
{
    std::string refused;
    std::string cleared;
    bool enabled = true;
    EXPECT_EQ(run([&](TrovikSMARTConfig& d) {
                  d.toText()->SetValue("Admin <admin@example.org>");
                  enabled = d.okButton()->IsEnabled();
                  // GetLabelText gives the label without mnemonic marks, so an & in the address is
                  // compared as typed.
                  refused = d.reasonText()->GetLabelText().utf8_string();
                  DialogsTest::screenshot(&d, "smart-config-refused.png");
                  d.toText()->SetValue("admin@example.org");
                  cleared = d.reasonText()->GetLabelText().utf8_string();
                  DialogsTest::press(&d, TrovikSMARTConfig::kCancelId);
              }),
              wxCANCEL);
    EXPECT_FALSE(enabled);
    // The line is wrapped to the dialog's width at blanks.
    std::replace(refused.begin(), refused.end(), '\n', ' ');
    Utils::TextVariables variables;
    variables.set("Address", "Admin <admin@example.org>");
    // The expected line comes from the same translation key with Address filled in, so wording
    // changes in the translations do not break the case.
    EXPECT_EQ(refused, Utils::toUTF8(m_manager.translate("SMARTConfigWindow.RecipientNotPlain", variables)));
    // Checks the quoting apart from the translation: the address must appear in double quotes.
    EXPECT_NE(refused.find("\"Admin <admin@example.org>\""), std::string::npos) << refused;
    EXPECT_EQ(cleared, "");
}

TEST_F(SmartConfigDisplay, CancelAndARefusedOKLeaveTheSettings)
{
    EXPECT_EQ(run([](TrovikSMARTConfig& d) {
                  // An empty server alone is enough to refuse, so OK is off below.
                  d.mailServerText()->SetValue("");
                  d.fromText()->SetValue("other@example.org");
                  d.startupMailBox()->SetValue(true);
                  EXPECT_FALSE(d.okButton()->IsEnabled());
                  // A disabled button is no guard: a click that reaches the handler stores nothing.
                  DialogsTest::press(&d, TrovikSMARTConfig::kOKId);
                  // Still modal means the refused OK did not end the dialog; Cancel then ends it.
                  EXPECT_TRUE(d.IsModal());
                  DialogsTest::press(&d, TrovikSMARTConfig::kCancelId);
              }),
              wxCANCEL);
    const TrovikApp::SMARTPollSettings& settings = m_manager.smartPollSettings();
    // None of the edits, the ticked check box included, reached the settings.
    EXPECT_EQ(settings.mailServer(), "mail.example.org");
    EXPECT_EQ(settings.fromAddress(), "alerts@example.org");
    EXPECT_FALSE(settings.startupMail());
}

TEST_F(SmartConfigDisplay, TogglingOnlyTheCheckBoxStoresOnlyIt)
{
    TrovikApp::SMARTPollSettings& settings = m_manager.smartPollSettings();
    UITest::DeviceManager devices;
    UITest::Drive& drive = devices.addDrive("PD:watched", {});
    drive.model = "M";
    drive.serial = "S";
    // One watched device gives the list something to lose; its snapshot is taken before the dialog
    // runs.
    settings.setDeviceEnabled(&drive, true);
    const std::vector<std::string> watched = settings.enabledDevices();
    ASSERT_EQ(watched.size(), 1u);
    EXPECT_EQ(run([](TrovikSMARTConfig& d) {
                  d.startupMailBox()->SetValue(true);
                  DialogsTest::press(&d, TrovikSMARTConfig::kOKId);
              }),
              wxOK);
    EXPECT_TRUE(settings.startupMail());
    EXPECT_EQ(settings.mailServer(), "mail.example.org");
    EXPECT_EQ(settings.fromAddress(), "alerts@example.org");
    EXPECT_EQ(settings.toAddress(), "admin@example.org");
    // OK stores the texts and the check box without touching the watched devices.
    EXPECT_EQ(settings.enabledDevices(), watched);
}

// The filter matches every case of the SmartConfigDisplay fixture, but none of the static
// SmartConfig cases and not this one.
TEST(SmartConfigRun, UnderAVirtualDisplay) { UITest::runUnderDisplay("SmartConfigDisplay.*"); }

}  // namespace

}  // namespace SmartConfigTestUnit
