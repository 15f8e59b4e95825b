// The About dialog: the agreement text from the OEM value (the shipped rich text reduced to its
// words, plain UTF-8 kept, a value that is not a blob shown as nothing), the logo, a language
// switch that relabels the open dialog, the close button, and
// a screenshot. The cases need windows: AboutRun runs them again under a virtual display.
#include "DialogsTestSupport.h"

#include "support/TempFolder.h"
#include "support/TempRoot.h"
#include "ui/RtfText.h"
#include "ui/TrovikAbout.h"

#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <fstream>
#include <sstream>

namespace AboutTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// A second language with the dialog's texts only; the rest falls back to English.
const char* const kGerman = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>
<Translation ISOLanguageID="de" ISOCountryID="" EnglishLanguageName="German" EnglishCountryName="" LocalLanguageName="Deutsch" LocalCountryName="" WindowsLocaleID="0x7">
  <Strings>
    <String ID="WindowAbout.LabelAbout2" Value="Veldrin Trovik pflegt die SSDs dieses Rechners." />
    <String ID="WindowAbout.LabelLanguage" Value="Sprache" />
    <String ID="WindowAbout.Title" Value="Über Veldrin Trovik" />
  </Strings>
</Translation>
)";

// Reads the whole file in binary mode, so its bytes reach the comparisons unchanged, and returns
// them as one string.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each case gets its own temporary VELDRIN_ROOT. m_root is declared before m_manager, so the root
// exists before the manager is built and is removed only after the manager is gone.
class AboutDisplay : public ::testing::Test {
protected:
    void SetUp() override { DIALOGS_NEEDS_DISPLAY(); }

    // Converts the manager's translation to UTF-8 so it compares directly with the labels'
    // utf8_string().
    std::string text(const char* id) { return Utils::toUTF8(m_manager.translate(id)); }
    OEM::Group& settings() { return m_manager.oem().group("Settings"); }

    TestSupport::TempRoot m_root{"ui"};
    DialogsTest::Manager m_manager;
};

// The expected agreement is the shipped rich text run through the same reduction. The checks that
// follow confirm that no RTF control word is left and that the opening line and the non-ASCII
// characters come through as UTF-8.
TEST_F(AboutDisplay, ShowsTheLogoAndTheAgreementFromTheBeginning)
{
    TrovikAbout dialog(nullptr, wxID_ANY, "TrovikAbout", wxDefaultPosition, wxSize(500, 420));
    EXPECT_EQ(dialog.GetId(), TrovikAbout::kWindowId);
    EXPECT_EQ(dialog.GetTitle().utf8_string(), text("WindowAbout.Title"));
    EXPECT_EQ(dialog.languageLabel()->GetLabel().utf8_string(), text("WindowAbout.LabelLanguage"));
    EXPECT_EQ(dialog.aboutText()->GetLabel().utf8_string(), text("WindowAbout.LabelAbout2"));
    EXPECT_TRUE(dialog.logo()->GetBitmap().IsOk());

    const std::string shipped = TrovikApp::richTextToPlain(fileText(VELDRIN_SOURCE_DIR "/data/oem/License.rtf"));
    const std::string shown = dialog.agreementText()->GetValue().utf8_string();
    EXPECT_EQ(shown, shipped);
    EXPECT_EQ(shown.find("\\rtf"), std::string::npos);
    EXPECT_EQ(shown.rfind("Veldrin Trovik \xE2\x80\x93 Terms of Use\n", 0), 0u) << shown;
    EXPECT_NE(shown.find("\xE2\x80\x9C" "as is\xE2\x80\x9D"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\xC2\xA9 Veldrin"), std::string::npos) << shown;
    // Equal selection ends and an insertion point of 0 mean the agreement opens at its start with
    // nothing selected.
    long from = -1, to = -1;
    dialog.agreementText()->GetSelection(&from, &to);
    EXPECT_EQ(from, to);
    EXPECT_EQ(dialog.agreementText()->GetInsertionPoint(), 0);

    // ShowModal blocks in its own event loop, so the screenshot and the press of the close button
    // are queued to run inside that loop. Without this the test would hang.
    dialog.CallAfter([&dialog] {
        DialogsTest::screenshot(&dialog, "about.png");
        DialogsTest::press(&dialog, TrovikAbout::kCloseId);
    });
    // The close button ends the modal loop with wxID_CANCEL.
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
}

// Only a blob value is shown as text. A text value, even one that looks like RTF, and a number are
// shown as nothing, and an empty blob shows as empty.
TEST_F(AboutDisplay, TheLicenseValueIsShownByItsType)
{
    struct Case {
        const char* name;
        OEM::Variant value;
        std::string shown;
    };
    const std::string plain = "Plain terms \xC3\xA9\nsecond line";
    const Case cases[] = {
        {"a text value is not a blob", OEM::Variant("{\\rtf1 Terms}"), ""},
        {"a number", OEM::Variant(static_cast<i32>(7)), ""},
        {"plain UTF-8 blob", OEM::Variant(plain.data(), static_cast<u32>(plain.size())), plain},
        {"empty blob", OEM::Variant("", 0u), ""},
    };
    TrovikAbout dialog(nullptr, wxID_ANY, "TrovikAbout", wxDefaultPosition, wxSize(500, 420));
    // One dialog serves every case. The old value is removed before the new one is added, so each
    // case stands alone, and applyGraphics re-reads the value into the open dialog.
    for (const Case& c : cases) {
        settings().removeValue("License");
        settings().addValue("License", c.value);
        dialog.applyGraphics();
        EXPECT_EQ(dialog.agreementText()->GetValue().utf8_string(), c.shown) << c.name;
    }
}

TEST_F(AboutDisplay, ALanguageSwitchRelabelsTheOpenDialog)
{
    // The folder holds the shipped English file and functions.lua from the source tree plus the
    // German file, so load finds both languages. German lacks most strings, and those fall back to
    // English.
    TestSupport::TempFolder folder;
    for (const char* name : {"en.lng", "functions.lua"})
        folder.write(name, fileText(std::string(VELDRIN_SOURCE_DIR "/data/lng/") + name));
    folder.write("de.lng", kGerman);
    Translation::TranslationManager& translations = m_manager.translationManager();
    ASSERT_TRUE(translations.load(folder.path(), false));
    ASSERT_TRUE(translations.setLanguage("en"));

    TrovikAbout dialog(nullptr, wxID_ANY, "TrovikAbout", wxDefaultPosition, wxSize(500, 420));
    EXPECT_EQ(dialog.GetTitle(), "About Veldrin Trovik");
    // Switching the language relabels the dialog that is already open, without building it again.
    // Switching back to "en" restores the English labels.
    ASSERT_TRUE(translations.setLanguage("de"));
    EXPECT_EQ(dialog.GetTitle().utf8_string(), "\xC3\x9C" "ber Veldrin Trovik");
    EXPECT_EQ(dialog.languageLabel()->GetLabel(), "Sprache");
    EXPECT_EQ(dialog.aboutText()->GetLabel().utf8_string(), "Veldrin Trovik pflegt die SSDs dieses Rechners.");
    ASSERT_TRUE(translations.setLanguage("en"));
    EXPECT_EQ(dialog.languageLabel()->GetLabel(), "Language");
}

// Runs every AboutDisplay case again under a virtual display, because they need windows.
TEST(AboutRun, UnderAVirtualDisplay) { UITest::runUnderDisplay("AboutDisplay.*"); }

}  // namespace

}  // namespace AboutTestUnit
