// The language dialog with a small second language (tests/fixtures/lng-second): entries in id
// order with the current one selected, a header line in every language; a pick re-labels the
// main window at once, OK stores the pick, Exit returns to the stored language or, with none
// stored, to the one in use when the dialog opened; the About dialog opens it over itself. Run under a virtual display by MainWindowRun.
#include "MainWindowTestSupport.h"

#include "framework/gui/TransparentButton.h"
#include "ui/TrovikAbout.h"
#include "ui/TrovikLanguage.h"

#include <wx/choice.h>
#include <wx/stattext.h>

namespace LanguageTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

using MainWindowTest::Manager;
using MainWindowTest::pumpUntil;
using MainWindowTest::Window;

// English and the fixture's German loaded from one folder; English selected.
void loadTwoLanguages(Manager& manager, const std::string& root)
{
    const std::string folder = root + "/lng";
    fs::create_directories(folder);
    for (const char* file : {"en.lng", "functions.lua"})
        fs::copy_file(std::string(VELDRIN_SOURCE_DIR) + "/data/lng/" + file, folder + "/" + file);
    fs::copy_file(std::string(VELDRIN_SOURCE_DIR) + "/tests/fixtures/lng-second/de.lng", folder + "/de.lng");
    ASSERT_TRUE(manager.translationManager().load(folder, false));
    ASSERT_TRUE(manager.translationManager().setLanguage("en"));
}

// The two languages loaded, then the main window over them.
struct TwoLanguagesWindow {
    TestSupport::TempRoot root{"ui"};
    Manager manager;
    bool loaded = (loadTwoLanguages(manager, root.path()), !::testing::Test::HasFatalFailure());
    Window window;
};

void pick(TrovikLanguage& dialog, const std::string& id)
{
    const auto& ids = dialog.languageIds();
    const int index = static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    dialog.languageChoice()->SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, TrovikLanguage::kChoiceId);
    event.SetEventObject(dialog.languageChoice());
    event.SetInt(index);
    dialog.languageChoice()->GetEventHandler()->ProcessEvent(event);
}

TEST(LanguageDisplay, EntriesComeInIdOrderWithTheCurrentOneSelected)
{
    NEEDS_MAIN_DISPLAY();
    TwoLanguagesWindow languages;
    ASSERT_TRUE(languages.loaded);
    Manager& manager = languages.manager;
    Window& window = languages.window;

    auto* dialog = new TrovikLanguage(window.frame, wxID_ANY, "TrovikLanguage", wxDefaultPosition, wxSize(300, -1));
    EXPECT_EQ(dialog->GetId(), TrovikLanguage::kWindowId);
    EXPECT_EQ(dialog->languageIds(), (std::vector<std::string>{"de", "en"}));
    ASSERT_EQ(dialog->languageChoice()->GetCount(), 2u);
    EXPECT_EQ(dialog->languageChoice()->GetString(0).utf8_string(), "[de] German / Deutsch");
    EXPECT_EQ(dialog->languageChoice()->GetString(1).utf8_string(), "[en] English / English");
    EXPECT_EQ(dialog->languageChoice()->GetSelection(), 1);
    EXPECT_EQ(dialog->header()->GetLabel().utf8_string(), "Bitte wählen Sie Ihre Sprache:\nPlease select your language:\n");
    EXPECT_EQ(dialog->prefix()->GetLabel().utf8_string(), "Language:");
    EXPECT_EQ(dialog->GetTitle().utf8_string(), "Language");
    dialog->Show();
    dialog->Raise();
    MainWindowTest::settle(300);
    EXPECT_TRUE(MainWindowTest::screenshot(MainWindowTest::artifactPath("language-dialog.png")));
    dialog->Destroy();

    // No loaded language is the current one: nothing is selected.
    manager.translationManager().setLanguage("xx");
    dialog = new TrovikLanguage(window.frame, wxID_ANY, "TrovikLanguage");
    EXPECT_EQ(dialog->languageChoice()->GetSelection(), wxNOT_FOUND);
    dialog->Destroy();
}

// The About dialog's language button opens the dialog over the About dialog itself, once.
TEST(LanguageDisplay, TheAboutDialogOpensItOverItself)
{
    NEEDS_MAIN_DISPLAY();
    TwoLanguagesWindow languages;
    ASSERT_TRUE(languages.loaded);
    Window& window = languages.window;
    ASSERT_TRUE(pumpUntil([&] { return window->firstTickDone(); }));
    TrovikAbout about(window.frame, wxID_ANY, "TrovikAbout", wxDefaultPosition, wxSize(500, 420));
    std::vector<wxWindow*> parents;
    MainWindowTest::WhenModal<TrovikLanguage> exit([&](TrovikLanguage& dialog) {
        parents.push_back(dialog.GetParent());
        MainWindowTest::click(dialog.FindWindow(TrovikLanguage::kExitId));
    });
    wxCommandEvent press(wxEVT_BUTTON, TrovikAbout::kLanguageId);
    press.SetEventObject(&about);
    about.GetEventHandler()->ProcessEvent(press);
    EXPECT_EQ(parents, std::vector<wxWindow*>{&about});
    EXPECT_FALSE(TrovikLanguage::isChoosing());
}

TEST(LanguageDisplay, APickRelabelsAtOnceOKStoresItExitGoesBack)
{
    NEEDS_MAIN_DISPLAY();
    struct Round {
        const char* name;
        const char* before;     // language in use when the dialog opens
        bool oemDefault;        // the OEM default "en" stays
        const char* stored;     // user setting before; "" for none
        const char* picked;
        bool ok;
        const char* after;      // language in use afterwards
        const char* storedAfter;
    };
    const Round rounds[] = {
        {"Exit returns to the OEM default", "en", true, "", "de", false, "en", ""},
        {"OK stores the pick", "en", true, "", "de", true, "de", "de"},
        {"Exit returns to the stored language", "en", true, "de", "en", false, "de", "de"},
        {"Exit without any stored language keeps the one in use", "de", false, "", "en", false, "de", ""},
    };
    for (const Round& r : rounds) {
        TestSupport::TempRoot root("ui");
        Manager manager;
        loadTwoLanguages(manager, root.path());
        if (*r.stored)
            manager.settings()->getValue("Language")->setString(r.stored);
        Window window;
        // The first tick applies the stored language; then the language in use is set (and, for
        // the last round, the OEM default taken away).
        ASSERT_TRUE(pumpUntil([&] { return window->firstTickDone() && !TrovikLanguage::isChoosing(); })) << r.name;
        manager.translationManager().setLanguage(r.before);
        if (!r.oemDefault)
            manager.oem().group("DefaultConfig").removeValue("Language");

        std::string titleInside, categoryInside, prefixInside;
        MainWindowTest::WhenModal<TrovikLanguage> work([&](TrovikLanguage& dialog) {
            pick(dialog, r.picked);
            titleInside = window->GetTitle().utf8_string();
            categoryInside = window->button(TrovikMain::kDriveInfoId)->GetLabel().utf8_string();
            prefixInside = dialog.prefix()->GetLabel().utf8_string();
            MainWindowTest::click(dialog.FindWindow(r.ok ? TrovikLanguage::kOKId : TrovikLanguage::kExitId));
        });
        TrovikLanguage::choose(window.frame);
        const bool german = std::string(r.picked) == "de";
        EXPECT_EQ(titleInside, german ? "Veldrin Trovik (Deutsch)" : "Veldrin Trovik") << r.name;
        EXPECT_EQ(categoryInside, german ? "Laufwerk" : "Drive information") << r.name;
        EXPECT_EQ(prefixInside, german ? "Sprache:" : "Language:") << r.name;

        EXPECT_EQ(manager.translationManager().selectedID(), r.after) << r.name;
        Configuration::Value* stored = manager.settings()->findValue("Language");
        EXPECT_EQ(stored ? stored->asString() : std::string(), r.storedAfter) << r.name;
        const bool germanAfter = std::string(r.after) == "de";
        EXPECT_EQ(window->GetTitle().utf8_string(), germanAfter ? "Veldrin Trovik (Deutsch)" : "Veldrin Trovik") << r.name;
    }
}

}  // namespace

}  // namespace LanguageTestUnit
