/*
 * Covers TranslationManager from loading .lng files to start-up: selecting a language and falling
 * back from a variant to its base to English, the ring of result texts, Lua evaluation with
 * variables, saving languages, and recording definitions and samples. ManagerTest writes English,
 * German and Austrian German files into a temporary folder before each test. StartupTest adds an
 * OEM settings group and a TranslationStartup built on that folder, and it drives
 * createTranslationManager with locale variables set through LocaleEnvironment. CountingHandler
 * counts the manager's notifications. The Lua tests compare the manager's results with a
 * stand-alone interpreter through luaOracle.
 */
#include "framework/TranslationManager.h"

#include "framework/LanguageDescription.h"
#include "framework/OEMGroup.h"
#include "framework/TranslationTestSupport.h"
#include "runtime/File.h"
#include "support/CaptureLog.h"
#include "support/EnvironmentGuard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace TranslationManagerTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using namespace Translation;
using TestSupport::languageXML;
using TestSupport::StringList;

std::string readText(const std::string& path)
{
    // Binary mode keeps the bytes as they are, so the checks for the XML declaration and the
    // escaped text see exactly what was written.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Counts the notifications, so tests can check how many times loading and language changes are
// reported, including none at all.
class CountingHandler : public TranslationEventHandler {
public:
    void onTranslationsLoaded() override { ++loaded; }
    void onLanguageChanged() override { ++changed; }
    int loaded = 0;
    int changed = 0;
};

// Sets the locale variables for one test and restores them afterwards.
class LocaleEnvironment {
public:
    LocaleEnvironment(const char* language, const char* all, const char* messages, const char* lang)
    {
        const char* values[] = {language, all, messages, lang};
        for (int i = 0; i < 4; ++i)
            m_guards[i].emplace(kNames[i], values[i] ? std::optional<std::string>(values[i]) : std::nullopt);
    }

private:
    // The order matches the constructor's parameters: LANGUAGE, LC_ALL, LC_MESSAGES, LANG.
    static constexpr const char* kNames[4] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::optional<TestSupport::EnvironmentGuard> m_guards[4];
};

// A language folder with English, German and Austrian German.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(folder / "lng");
        lng = folder / "lng";
        write("en.lng", languageXML("en", "", {{"Hello", "Hello"}, {"OnlyEn", "english only"}, {"Both", "both en"}}));
        write("de.lng", languageXML("de", "", {{"Hello", "Hallo"}, {"OnlyDe", "nur deutsch"}, {"Both", "both de"}}));
        // The file is named de_at but declares language "de" with region "AT", and it loads under
        // the ID "de/at".
        write("de_at.lng", languageXML("de", "AT", {{"Hello", "Servus"}}));
    }
    void write(const std::string& name, const std::string& content) { folder.write("lng/" + name, content); }

    TestSupport::TempFolder folder;
    std::string lng;
    CountingHandler handler;
};

TEST_F(ManagerTest, LoadsEveryLanguageFileAndTellsTheHandler)
{
    // Adds three entries that are not language files: a non-.lng file, a name outside the expected
    // pattern, and a folder named like a language file. None of them may appear among the loaded
    // IDs.
    write("readme.txt", "not a language");
    write("de-ch.lng", "skipped: the name does not match");
    std::filesystem::create_directories(lng + "/fr.lng");
    TranslationManager manager(&handler);
    ASSERT_TRUE(manager.load(lng, false));
    std::set<std::string> ids;
    manager.languageIDs(ids);
    EXPECT_EQ(ids, (std::set<std::string>{"de", "de/at", "en"}));
    EXPECT_EQ(handler.loaded, 1);
    EXPECT_EQ(manager.folder(), lng);
    // A load alone selects no language, so translate gives an empty string instead of an
    // undefined-ID marker.
    EXPECT_EQ(manager.currentLanguage(), nullptr);
    EXPECT_EQ(manager.translate("Hello"), "");
}

TEST_F(ManagerTest, UnreadableFilesAreSkippedAndContradictionsFailTheLoad)
{
    {
        TestSupport::CaptureLog log;
        // Malformed XML and a wrong root element are logged and skipped, and the load still
        // succeeds with the other files.
        write("fr.lng", "<Translation");
        write("it.lng", "<Other/>");
        TranslationManager manager;
        EXPECT_TRUE(manager.load(lng, false));
        EXPECT_TRUE(log.contains(Log::llError, "Could not load XML from fr.lng"));
        EXPECT_TRUE(log.contains(Log::llError, "Could not read translation info from it.lng"));
        EXPECT_FALSE(manager.hasLanguage("fr"));
    }
    struct Case {
        const char* name;
        std::string content;
        const char* message;
    };
    // Three contradictions: a file name that disagrees with its declared ID, a string that cannot
    // be tokenized, and "EN.lng", which the log reports as a duplicate of the ID en.
    const Case cases[] = {
        {"nl.lng", languageXML("fr", "", {}), "File nl.lng contains language ID fr - expected nl"},
        {"nl.lng", languageXML("nl", "", {{"Bad", "$(unterminated"}}), "Could not load translation from nl.lng"},
        {"EN.lng", languageXML("en", "", {}), "Duplicate translation ID en"},
    };
    for (const Case& c : cases) {
        TestSupport::TempFolder other;
        // The bad file is added to copies of the valid ones. This shows that one contradiction
        // fails the whole load and leaves no languages, even when a built-in English is asked for.
        std::filesystem::copy(lng, other.path());
        other.write(c.name, c.content);
        TestSupport::CaptureLog log;
        TranslationManager manager(&handler);
        // The handler belongs to the fixture and is shared across iterations, so its count is
        // reset each time to check that a failed load sends no notification.
        handler.loaded = 0;
        EXPECT_FALSE(manager.load(other.path(), true)) << c.name;
        EXPECT_TRUE(log.contains(Log::llError, c.message)) << c.message;
        EXPECT_TRUE(manager.languages().empty());
        EXPECT_EQ(handler.loaded, 0);
    }
}

TEST_F(ManagerTest, EmptyFolderGivesTheBuiltInEnglishOnlyWhenAsked)
{
    TestSupport::TempFolder empty;
    TranslationManager manager(&handler);
    // An empty folder fails to load unless the second argument asks for the built-in English. That
    // English defines no IDs, so every lookup gives the undefined marker.
    EXPECT_FALSE(manager.load(empty.path(), false));
    EXPECT_TRUE(manager.languages().empty());
    ASSERT_TRUE(manager.load(empty.path(), true));
    EXPECT_EQ(handler.loaded, 1);
    ASSERT_TRUE(manager.setLanguage("en"));
    EXPECT_EQ(manager.currentLanguage()->attributes().EnglishLanguageName, "English");
    EXPECT_EQ(manager.translate("Anything"), "[UDS:Anything]");
}

TEST_F(ManagerTest, SelectionFallsBackToTheLanguageAndTellsTheHandlerEveryTime)
{
    TranslationManager manager(&handler);
    ASSERT_TRUE(manager.load(lng, false));
    // "de/ch" is not loaded, so selection falls back to its base "de" and reports success.
    EXPECT_TRUE(manager.setLanguage("de/ch"));
    EXPECT_EQ(manager.selectedID(), "de");
    EXPECT_EQ(handler.changed, 1);
    // An unknown ID fails, and the manager is left with no current language. The handler is still
    // told, which takes changed to 2.
    EXPECT_FALSE(manager.setLanguage("xx"));
    EXPECT_EQ(manager.currentLanguage(), nullptr);
    EXPECT_EQ(manager.selectedID(), "");
    EXPECT_EQ(handler.changed, 2);
    EXPECT_EQ(manager.translate("Hello"), "");
    EXPECT_FALSE(manager.hasString("Hello"));
    // Here the first language chosen is "de", the first of the sorted IDs de, de/at, en.
    EXPECT_TRUE(manager.selectFirstLanguage());
    EXPECT_EQ(manager.selectedID(), "de");
    EXPECT_TRUE(manager.selectEnglish());
    // Removing the current language clears the selection. A second removal of the same ID fails.
    EXPECT_TRUE(manager.removeLanguage("en"));
    EXPECT_EQ(manager.currentLanguage(), nullptr);
    EXPECT_FALSE(manager.removeLanguage("en"));
}

TEST_F(ManagerTest, LookupFallsBackFromVariantToBaseToEnglish)
{
    TranslationManager manager;
    ASSERT_TRUE(manager.load(lng, false));
    ASSERT_TRUE(manager.setLanguage("de/at"));
    struct Case {
        const char* id;
        const char* text;
        bool has;
    };
    // With "de/at" selected, each lookup tries de/at, then de, then en. "Hello" comes from the
    // variant, "OnlyDe" and "Both" from the base, and "OnlyEn" from English.
    const Case cases[] = {
        {"Hello", "Servus", true},
        {"OnlyDe", "nur deutsch", true},
        {"Both", "both de", true},
        {"OnlyEn", "english only", true},
        {"Nowhere", "[UDS:Nowhere]", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manager.translate(c.id), c.text) << c.id;
        EXPECT_EQ(manager.hasString(c.id), c.has) << c.id;
        // Language::expand with the manager's empty variables gives the same result, so the
        // fallback chain also holds when a language is asked directly.
        EXPECT_EQ(manager.findLanguage("de/at")->expand(c.id, manager.noVariables()), c.text) << c.id;
    }
    EXPECT_EQ(manager.translateWide("Hello"), u"Servus");

    // Without English, an ID only English had is undefined.
    std::filesystem::remove(lng + "/en.lng");
    ASSERT_TRUE(manager.load(lng, false));
    ASSERT_TRUE(manager.setLanguage("de/at"));
    EXPECT_EQ(manager.translate("OnlyEn"), "[UDS:OnlyEn]");
    EXPECT_FALSE(manager.hasString("OnlyEn"));
    // An empty ID starts the chain at the selected language. The chain still names "en" after de
    // even though en.lng was removed, and it ends with an empty ID. An ID outside the chain, such
    // as "fr", also gives empty.
    EXPECT_EQ(manager.nextFallbackID(""), "de/at");
    EXPECT_EQ(manager.nextFallbackID("de/at"), "de");
    EXPECT_EQ(manager.nextFallbackID("de"), "en");
    EXPECT_EQ(manager.nextFallbackID("en"), "");
    EXPECT_EQ(manager.nextFallbackID("fr"), "");
}

TEST_F(ManagerTest, ResultRingHoldsFiveHundredTwelveTexts)
{
    write("en.lng", languageXML("en", "", {{"Count", "n=$(N)"}}));
    TranslationManager manager;
    ASSERT_TRUE(manager.load(lng, false));
    ASSERT_TRUE(manager.setLanguage("en"));
    // takeRingText hands out 512 slots in turn, so the first slot comes back only on the 513th
    // call.
    std::string* first = &manager.takeRingText();
    for (int i = 0; i < 511; ++i)
        EXPECT_NE(&manager.takeRingText(), first);
    EXPECT_EQ(&manager.takeRingText(), first);

    Utils::TextVariables one;
    one.set("N", "1");
    // translate returns a reference into the ring. The reference stays valid through the next 511
    // translations, and only the following one overwrites its storage.
    const std::string& kept = manager.translate("Count", one);
    EXPECT_EQ(kept, "n=1");
    for (int i = 0; i < 511; ++i) {
        Utils::TextVariables other;
        other.set("N", std::to_string(i + 2));
        manager.translate("Count", other);
    }
    EXPECT_EQ(kept, "n=1");
    Utils::TextVariables last;
    last.set("N", "x");
    manager.translate("Count", last);
    EXPECT_EQ(kept, "n=x");  // the 513th text reuses the storage of the first

    // A load empties the ring.
    ASSERT_TRUE(manager.load(lng, false));
    EXPECT_EQ(kept, "");
}

TEST_F(ManagerTest, FunctionsScriptAndExpandAgreeWithTheInterpreter)
{
    const std::string functions = "function plural(n, one, many) if tonumber(n) == 1 then return one end return many end\n";
    // functions.lua sits next to the .lng files, and its functions are available to code in every
    // language string.
    folder.write("lng/functions.lua", functions);
    write("en.lng", languageXML("en", "", {
                                              {"Hello", "Hello"},
                                              {"Files", "$(Count) ${return plural(Count, 'file', 'files')}"},
                                              {"Greeting", "${return expand('Hello') .. ', ' .. string.rep('!', Vars.N)}"},
                                              {"Inner", "<$(Count)>"},
                                              {"UsesVariables", "${return expand('Inner') .. expand()}"},
                                              {"NumberID", "${return expand(5) .. '|'}"},
                                          }));
    TranslationManager manager;
    ASSERT_TRUE(manager.load(lng, false));
    ASSERT_TRUE(manager.setLanguage("en"));

    // The same code in the stand-alone interpreter, with expand as a table of the same texts.
    const std::string oracleExpand =
        functions +
        "local texts = { Hello = 'Hello', Inner = '<' .. (Count or '') .. '>' }\n"
        "function expand(id) if type(id) ~= 'string' then id = '' end return texts[id] or ('[UDS:' .. id .. ']') end\n";
    struct Case {
        const char* code;
        std::vector<std::pair<std::string, std::string>> variables;
    };
    // The rows cover plain functions, expand, control characters and quotes in values, which text
    // forms become numbers, a Lua arithmetic error, and variable names that are not Lua
    // identifiers.
    const Case cases[] = {
        {"return plural(Count, 'file', 'files')", {{"Count", "1"}}},
        {"return plural(Count, 'file', 'files')", {{"Count", "3"}}},
        {"return expand('Hello') .. ', ' .. string.rep('!', Vars.N)", {{"N", "3"}}},
        {"return expand('Nowhere')", {}},
        {"return expand('Inner')", {{"Count", "7"}}},
        {"return Vars.Model .. '|' .. #Vars.Model", {{"Model", "SSD \"Pro\" 2\\4\nline two\ttab\x01"}}},
        {"return type(Vars.A) .. type(Vars.B) .. type(Vars.C) .. type(Vars.D) .. type(Vars.E)",
         {{"A", "21"}, {"B", "inf"}, {"C", "+5"}, {"D", "-0.5"}, {"E", "0x10"}}},
        {"return Vars.A * 2", {{"A", "21"}}},
        {"return 'ok'", {{"Drive Model", "x"}, {"end", "y"}, {"1x", "z"}, {"_ok", "1"}}},
    };
    for (const Case& c : cases) {
        Utils::TextVariables variables;
        for (const auto& [name, value] : c.variables)
            variables.set(name, value);
        std::ostringstream prelude;
        // The prelude holds globals first and then the given variables, the same order the manager
        // uses, so the oracle sees the same names and shadowing.
        exportLuaVariables(manager.globalVariables(), prelude);
        exportLuaVariables(variables, prelude);
        std::string oracle = TestSupport::luaOracle(folder, prelude.str() + oracleExpand, prelude.str() + c.code);
        EXPECT_EQ(manager.evaluateCode(c.code, variables), oracle) << c.code;
    }

    Utils::TextVariables count;
    count.set("Count", "1");
    EXPECT_EQ(manager.translate("Files", count), "1 file");
    Utils::TextVariables n;
    n.set("N", "2");
    EXPECT_EQ(manager.translate("Greeting", n), "Hello, !!");
    Utils::TextVariables seven;
    seven.set("Count", "7");
    // expand() with no argument and expand(5) both look up the empty ID, so each gives "[UDS:]".
    EXPECT_EQ(manager.translate("UsesVariables", seven), "<7>[UDS:]");
    EXPECT_EQ(manager.translate("NumberID"), "[UDS:]|");
}

TEST_F(ManagerTest, PreludeKeepsGivenVariablesApartFromGlobals)
{
    TranslationManager manager;
    ASSERT_TRUE(manager.load(lng, false));
    manager.globalVariables().set("A", "global");
    manager.globalVariables().set("G", "only global");
    Utils::TextVariables given;
    given.set("A", "given");
    // A given variable becomes a bare global and a field of Vars, and it shadows a global of the
    // same name. Globals appear only as bare names, so Vars.G is nil.
    EXPECT_EQ(manager.evaluateCode("return A .. '|' .. Vars.A .. '|' .. G .. '|' .. tostring(Vars.G)", given),
              "given|given|only global|nil");
    // A syntax error in code passed directly gives an empty string.
    EXPECT_EQ(manager.evaluateCode("return (", given), "");
    // Values reach Lua unchanged whatever characters they hold, numerals as numbers; a name
    // that Lua cannot take is left out instead of breaking the code.
    struct Case {
        std::string value;
        const char* type;
    };
    // Only plain decimal, exponent and hex numerals become numbers. "inf", "nan", "+5" and
    // numerals with surrounding spaces stay strings.
    const Case cases[] = {
        {"SSD \"Pro\" 2\\4", "string"}, {"line one\nline two\r\n", "string"}, {std::string("a\x01" "2\tb\x7f"), "string"},
        {"", "string"}, {"]]..os.exit()..[[", "string"}, {"inf", "string"}, {"nan", "string"}, {"+5", "string"},
        {" 5", "string"}, {"5 ", "string"}, {"21", "number"}, {"-0.5", "number"}, {"1e3", "number"}, {"0x10", "number"},
        // A numeral followed by a NUL and code: the code must stay inside the text.
        {std::string("7\0 V = nil", 11), "string"},
    };
    for (const Case& c : cases) {
        Utils::TextVariables variables;
        variables.set("V", c.value);
        variables.set("Drive Model", "x");
        variables.set("end", "y");
        variables.set("1st", "z");
        EXPECT_EQ(manager.evaluateCode("return type(V) .. ':' .. type(Vars.V)", variables),
                  std::string(c.type) + ":" + c.type)
            << c.value;
        // The text is compared only for strings, since a value that became a number may print
        // differently from the text given.
        if (std::string(c.type) == "string") {
            EXPECT_EQ(manager.evaluateCode("return V", variables), c.value);
        }
    }

    // A runtime error returns its Lua message, so the text contains "stop".
    EXPECT_NE(manager.evaluateCode("error('stop')", given).find("stop"), std::string::npos);
    // Without functions.lua there is no expand; code that calls it fails in Lua.
    EXPECT_NE(manager.evaluateCode("return expand('Hello')", given).find("attempt to call"), std::string::npos);
}

TEST_F(ManagerTest, SaveLanguagesWritesWellFormedFilesAndRemovesOthers)
{
    // The quote, ampersand, angle brackets and newline must be escaped on writing and restored on
    // reading back.
    write("en.lng", languageXML("en", "", {{"Quote", "say \"hi\" & <go>"}, {"Lines", "one\ntwo"}}));
    TranslationManager manager;
    ASSERT_TRUE(manager.load(lng, false));
    LanguageDescription french("fr", "French", "fran\xc3\xa7" "ais");
    french.WindowsLocaleID = 0x040C;
    ASSERT_TRUE(manager.addLanguage(french));
    // Adding an ID that is already present fails.
    EXPECT_FALSE(manager.addLanguage(french));

    TestSupport::TempFolder out;
    // After the save, the stale .lng file must be gone while the unrelated file remains.
    out.write("xx.lng", "stale");
    out.write("keep.txt", "other");
    ASSERT_TRUE(manager.saveLanguages(out.path()));
    for (const char* name : {"en.lng", "de.lng", "de_at.lng", "fr.lng"}) {
        std::string path = out / name;
        ASSERT_TRUE(std::filesystem::exists(path)) << name;
        EXPECT_TRUE(TestSupport::xmllintAccepts(path)) << name;
        std::string text = readText(path);
        EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>", 0), 0u) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(out / "xx.lng"));
    EXPECT_TRUE(std::filesystem::exists(out / "keep.txt"));
    // The locale ID is written as lowercase hexadecimal without leading zeros, so 0x040C appears
    // as "0x40c".
    EXPECT_NE(readText(out / "fr.lng").find("WindowsLocaleID=\"0x40c\""), std::string::npos);

    // A fresh manager loads the saved folder, which proves that the escaping, the UTF-8 name and
    // the de/at variant all survive a round trip.
    TranslationManager reread;
    ASSERT_TRUE(reread.load(out.path(), false));
    ASSERT_TRUE(reread.setLanguage("en"));
    EXPECT_EQ(reread.translate("Quote"), "say \"hi\" & <go>");
    EXPECT_EQ(reread.translate("Lines"), "one\ntwo");
    EXPECT_EQ(reread.findLanguage("fr")->attributes().LocalLanguageName, "fran\xc3\xa7" "ais");
    ASSERT_TRUE(reread.setLanguage("de/at"));
    EXPECT_EQ(reread.translate("Hello"), "Servus");

    // A language that cannot be written stops the save before any file is touched.
    ASSERT_TRUE(manager.addLanguage(LanguageDescription("zz", "", "")));
    TestSupport::TempFolder untouched;
    EXPECT_FALSE(manager.saveLanguages(untouched.path()));
    EXPECT_TRUE(std::filesystem::is_empty(untouched.path()));
}

// Creation at start: candidate folders, recording switches and the language preference.
class StartupTest : public ManagerTest {
protected:
    // Points the resource and executable paths at the same folder. Tests that need them to differ
    // overwrite applicationExecutablePath.
    TranslationStartup startup(const std::string& resource)
    {
        TranslationStartup s;
        s.applicationResourcePath = resource;
        s.applicationExecutablePath = resource;
        s.shortVersion = "1.2";
        s.longVersion = "1.2.3.4";
        s.oem = &oem;
        s.handler = &handler;
        return s;
    }
    // Creates Settings and then Translation only when they are missing, so each call returns the
    // same group for adding values.
    OEM::Group& translationGroup()
    {
        if (!oem.hasGroup("Settings"))
            oem.addGroup("Settings");
        OEM::Group& settings = oem.group("Settings");
        if (!settings.hasGroup("Translation"))
            settings.addGroup("Translation");
        return settings.group("Translation");
    }
    OEM::Group oem;
};

TEST_F(StartupTest, PreferenceFromTheEnvironment)
{
    struct Case {
        const char* language;
        const char* all;
        const char* messages;
        const char* lang;
        const char* selected;
    };
    // Each row gives LANGUAGE, LC_ALL, LC_MESSAGES, LANG and the expected selection. The codeset
    // after "." and the modifier after "@" are ignored, and "de_CH" falls back to "de". Entries
    // that name no loaded language, such as pt_BR, C, POSIX and fr, are passed over. When nothing
    // matches, "en" is chosen.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "de_AT.UTF-8", "de/at"},
        {nullptr, nullptr, nullptr, "de_CH.UTF-8", "de"},
        {nullptr, nullptr, "de_AT.UTF-8", "fr_FR.UTF-8", "de/at"},
        {nullptr, "de_DE", "en_US", "fr_FR", "de"},
        {":de_AT:en", "fr_FR", nullptr, nullptr, "de/at"},
        {"pt_BR", nullptr, nullptr, "de_AT@euro", "de/at"},
        {nullptr, "C", nullptr, "de", "de"},
        {nullptr, nullptr, nullptr, nullptr, "en"},
        {"fr", nullptr, nullptr, "POSIX", "en"},
    };
    for (const Case& c : cases) {
        LocaleEnvironment environment(c.language, c.all, c.messages, c.lang);
        std::unique_ptr<TranslationManager> manager = createTranslationManager(startup(folder.path()), true);
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->selectedID(), c.selected) << (c.lang ? c.lang : "");
        // Start-up also stores both version strings as global variables.
        EXPECT_EQ(manager->globalVariables().get("ShortAppVersion"), "1.2");
        EXPECT_EQ(manager->globalVariables().get("LongAppVersion"), "1.2.3.4");
    }
}

TEST_F(StartupTest, PreferenceListFromTheConfiguration)
{
    LocaleEnvironment environment(nullptr, nullptr, nullptr, "de_AT.UTF-8");
    // With this preference list and LANG set to de_AT, "de" is selected and the handler hears two
    // language changes.
    translationGroup().addValue("LanguagePreference", OEM::Variant(" XX , any "));
    handler.changed = 0;
    std::unique_ptr<TranslationManager> manager = createTranslationManager(startup(folder.path()), true);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->selectedID(), "de");
    EXPECT_EQ(handler.changed, 2);

    OEM::Group none;
    // When no entry in the configured list can be selected, createTranslationManager returns null
    // even though the built-in fallback is allowed.
    none.addGroup("Settings")->addGroup("Translation")->addValue("LanguagePreference", OEM::Variant("xx,,zz/yy"));
    TranslationStartup s = startup(folder.path());
    s.oem = &none;
    EXPECT_EQ(createTranslationManager(s, true), nullptr);
}

TEST_F(StartupTest, CandidateFoldersAreTheProgramsOwn)
{
    LocaleEnvironment environment(nullptr, nullptr, nullptr, nullptr);
    // TranslationPath is relative and is resolved against the program's resource and executable
    // folders. Here only the executable folder has it.
    oem.addGroup("Settings")->addValue("TranslationPath", OEM::Variant("languages"));
    TestSupport::TempFolder resource, executable;
    std::filesystem::create_directories(executable / "languages");
    executable.write("languages/en.lng", languageXML("en", "", {{"Where", "executable"}}));
    TranslationStartup s = startup(resource.path());
    s.applicationExecutablePath = executable.path();
    std::unique_ptr<TranslationManager> manager = createTranslationManager(s, true);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->translate("Where"), "executable");

    // A broken first candidate is passed over.
    std::filesystem::create_directories(resource / "languages");
    // The resource candidate now holds a file that declares the wrong ID. Its load fails, so the
    // executable folder is used.
    resource.write("languages/de.lng", languageXML("fr", "", {}));
    manager = createTranslationManager(s, true);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->folder(), executable / "languages");

    // The working directory is never searched, even when it holds a language folder.
    TestSupport::TempFolder working;
    std::filesystem::create_directories(working / "languages");
    working.write("languages/en.lng", languageXML("en", "", {{"Where", "working directory"}}));
    std::string previous = std::filesystem::current_path();
    ASSERT_EQ(chdir(working.path().c_str()), 0);
    TranslationStartup onlyResource = startup(resource.path());
    std::unique_ptr<TranslationManager> fromWorking = createTranslationManager(onlyResource, true);
    ASSERT_EQ(chdir(previous.c_str()), 0);
    // The only candidate declares the wrong ID, so even the default load over it fails.
    EXPECT_EQ(fromWorking, nullptr);

    TestSupport::TempFolder bare;
    std::unique_ptr<TranslationManager> fallback = createTranslationManager(startup(bare.path()), true);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->selectedID(), "en");
    EXPECT_EQ(fallback->translate("Where"), "[UDS:Where]");
    // A bare folder gives the built-in English only when the second argument allows it; otherwise
    // the result is null.
    EXPECT_EQ(createTranslationManager(startup(bare.path()), false), nullptr);
}

TEST_F(StartupTest, SamplingKeepsDistinctSetsUnderTheLimit)
{
    LocaleEnvironment environment(nullptr, nullptr, nullptr, nullptr);
    write("en.lng", languageXML("en", "", {{"X", "x=$(A)"}, {"Y", "y"}}));
    // Only sampling is enabled, so recordDefinitions stays false.
    translationGroup().addValue("EnableSampling", OEM::Variant::fromBool(true));
    translationGroup().addValue("SamplesPerString", OEM::Variant(i32(3)));
    std::unique_ptr<TranslationManager> manager = createTranslationManager(startup(folder.path()), true);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->recordSamples());
    EXPECT_FALSE(manager->recordDefinitions());
    // Trace with a limit of 3: samples 1 and 2 are kept, the repeated 1 adds nothing, and 3 fills
    // the list. Then 4 drops the oldest, 1, which leaves 2, 3, 4.
    for (const char* value : {"1", "2", "1", "3", "4"}) {
        Utils::TextVariables variables;
        variables.set("A", value);
        manager->translate("X", variables);
    }
    ASSERT_EQ(manager->sampleCount("X"), 3u);
    const char* expected[] = {"2", "3", "4"};
    for (std::size_t i = 0; i < 3; ++i) {
        const Utils::TextVariables* sample = manager->sample("X", i);
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sample->get("A"), expected[i]);
        // Each sample also carries the global variables in effect at the time of the call.
        EXPECT_EQ(sample->get("ShortAppVersion"), "1.2");
    }
    EXPECT_EQ(manager->sample("X", 3), nullptr);
    // Globals alone make a sample too.
    manager->translate("Y");
    EXPECT_EQ(manager->sampleCount("Y"), 1u);
}

TEST_F(StartupTest, RecordsAreWrittenAndReadBack)
{
    LocaleEnvironment environment(nullptr, nullptr, nullptr, nullptr);
    write("en.lng", languageXML("en", "", {{"Copy", "$(Count) in $(Dir)"}, {"Plain", "plain"}}));
    translationGroup().addValue("EnableDefinitions", OEM::Variant::fromBool(true));
    translationGroup().addValue("EnableSampling", OEM::Variant::fromBool(true));
    // A negative limit is stored as 0, which means samples are kept without a limit.
    translationGroup().addValue("SamplesPerString", OEM::Variant(i32(-5)));
    {
        std::unique_ptr<TranslationManager> manager = createTranslationManager(startup(folder.path()), true);
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->samplesPerString(), 0);
        for (int i = 0; i < 30; ++i) {
            Utils::TextVariables variables;
            variables.set("Count", i);
            variables.set("Dir", "/tmp/\"x\" & <y>");
            manager->translate("Copy", variables);
        }
        manager->translate("Plain");
        // An undefined ID is still recorded as a definition with no variables.
        manager->translate("Undefined");
        EXPECT_EQ(manager->sampleCount("Copy"), 30u);  // no limit
        // Writes lng.def and lng.smp into the language folder. The files are then checked with
        // xmllint and read back.
        manager->writeRecords();
    }
    const std::string def = lng + "/lng.def";
    const std::string smp = lng + "/lng.smp";
    ASSERT_TRUE(TestSupport::xmllintAccepts(def));
    ASSERT_TRUE(TestSupport::xmllintAccepts(smp));
    const std::string definitions = readText(def);
    EXPECT_EQ(definitions.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>", 0), 0u);
    // A definition lists its variable names under its ID, one element per variable, in sorted
    // order.
    EXPECT_NE(definitions.find("<String ID=\"Copy\">\n    <Variable Name=\"Count\" />\n    <Variable Name=\"Dir\" />"),
              std::string::npos)
        << definitions;
    EXPECT_NE(definitions.find("<String ID=\"Undefined\" />"), std::string::npos) << definitions;

    // The next start reads both files, the samples under the built-in limit of 25.
    translationGroup().removeValue("SamplesPerString");
    translationGroup().addValue("SamplesPerString", OEM::Variant(i32(100)));
    std::unique_ptr<TranslationManager> again = createTranslationManager(startup(folder.path()), true);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->samplesPerString(), 100);
    EXPECT_EQ(again->sampleCount("Copy"), 25u);
    // Of the 30 samples written, the built-in limit keeps the last 25, so the first kept one has
    // Count 5.
    EXPECT_EQ(again->sample("Copy", 0)->get("Count"), "5");
    EXPECT_EQ(again->sample("Copy", 0)->get("Dir"), "/tmp/\"x\" & <y>");
    ASSERT_TRUE(again->definitions().count("Copy"));
    EXPECT_EQ(again->definitions().at("Copy")->variables, (std::set<std::string>{"Count", "Dir"}));
    EXPECT_TRUE(again->definitions().count("Plain"));

    // Removing a string drops its definition and samples too, and its ID becomes undefined.
    again->removeString("Copy");
    EXPECT_FALSE(again->definitions().count("Copy"));
    EXPECT_EQ(again->sampleCount("Copy"), 0u);
    EXPECT_EQ(again->translate("Copy"), "[UDS:Copy]");
}

TEST_F(ManagerTest, ReadingRecordsStopsAtAStringWithoutID)
{
    TestSupport::TempFolder files;
    TranslationManager manager;
    manager.setRecordSamples(true);
    struct Case {
        const char* content;
        bool ok;
    };
    const Case definitionCases[] = {
        {"<TranslationDefinition><String ID=\"A\"><Variable Name=\"N\"/><Variable/></String>"
         "<String><Variable Name=\"Lost\"/></String><String ID=\"B\"/></TranslationDefinition>",
         false},
        {"<TranslationSamples/>", false},
        {"not xml", false},
        {"<TranslationDefinition><String ID=\"C\"/></TranslationDefinition>", true},
    };
    // Definitions accumulate in the same manager across calls. A wrong root element or text that
    // is not XML returns false.
    for (const Case& c : definitionCases) {
        Files::File file(files.write("lng.def", c.content));
        ASSERT_TRUE(file.open(false));
        EXPECT_EQ(manager.readDefinitions(file), c.ok) << c.content;
    }
    // A stays, and its Variable without a Name is left out. Reading stopped at the String without
    // an ID, so B, which follows it, was never read.
    EXPECT_EQ(manager.definitions().at("A")->variables, std::set<std::string>{"N"});
    EXPECT_FALSE(manager.definitions().count("B"));
    EXPECT_TRUE(manager.definitions().count("C"));

    Files::File samples(files.write("lng.smp",
                                    "<TranslationSamples><String ID=\"S\">"
                                    "<Sample><Variable Name=\"A\" Value=\"1\"/><Variable Name=\"B\"/></Sample>"
                                    "<Sample><Variable Name=\"OnlyName\"/></Sample>"
                                    "<Sample><Variable Name=\"A\" Value=\"1\"/></Sample>"
                                    "</String><String/><String ID=\"T\"><Sample/></String></TranslationSamples>"));
    ASSERT_TRUE(samples.open(false));
    // A String without an ID stops the reading and the result is false, so T is never read. S
    // keeps only one sample, because the variables without values are left out and the later
    // samples add nothing new.
    EXPECT_FALSE(manager.readSamples(samples));
    EXPECT_EQ(manager.sampleCount("S"), 1u);
    EXPECT_FALSE(manager.sample("S", 0)->contains("B"));
    EXPECT_EQ(manager.sampleCount("T"), 0u);
}

TEST_F(ManagerTest, ExerciseAllStringsRecordsEveryIDOfEveryLanguage)
{
    TranslationManager manager;
    ASSERT_TRUE(manager.load(lng, false));
    Utils::TextVariables variables;
    variables.set("Name", "value");
    manager.setRecordSamples(true);
    // Recording is switched on just long enough to store one sample. exerciseAllStrings then uses
    // that sample's variables for Hello.
    manager.addSample("Hello", variables);
    manager.setRecordSamples(false);
    // Every ID of every language gets a definition, including OnlyDe, which English lacks. Both
    // recording switches are off again afterwards, and the samples are unchanged.
    manager.exerciseAllStrings();
    EXPECT_FALSE(manager.recordDefinitions());
    EXPECT_FALSE(manager.recordSamples());
    for (const char* id : {"Hello", "OnlyEn", "OnlyDe", "Both"})
        EXPECT_TRUE(manager.definitions().count(id)) << id;
    EXPECT_EQ(manager.definitions().at("Hello")->variables, std::set<std::string>{"Name"});
    EXPECT_EQ(manager.sampleCount("Hello"), 1u);
    EXPECT_EQ(manager.sampleCount("Both"), 0u);
}

}  // namespace

}  // namespace TranslationManagerTestUnit
