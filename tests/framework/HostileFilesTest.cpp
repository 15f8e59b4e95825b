// The framework's XML files (settings, language files, the translation records) fed the inputs
// that broke their readers, and the settings store's reading of integers.
#include "framework/StoreXMLFile.h"
#include "framework/TranslationManager.h"
#include "framework/TranslationTestSupport.h"
#include "runtime/File.h"
#include "support/CaptureLog.h"
#include "support/HostileXml.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>

namespace HostileFilesTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Configuration;

namespace {

// One hostile input and the phrase its rejection must log; the phrase also labels failing
// assertions.
struct Hostile {
    std::string text;
    const char* reason;  // what the log says
};

TEST(SettingsFile, HostileFilesLoadNothingAndSayWhy)
{
    // One text that is not valid UTF-8 and one XML nested past the reader's limit, each paired
    // with the phrase its rejection logs.
    const Hostile cases[] = {
        {TestSupport::kTrailingLeadByte, "not UTF-8 text"},
        {TestSupport::nestedXml("<Config Type='Group'>", "G", "Type='Group'", TestSupport::kDeepNesting, "</Config>"),
         "nested deeper than 256 levels"},
    };
    for (const Hostile& c : cases) {
        // Each case gets a fresh folder, so one case's file never reaches the next.
        TestSupport::TempFolder folder;
        const std::string path = folder.write("settings.xml", c.text);
        TestSupport::CaptureLog log;
        StoreXMLFile store(path);
        // A rejected file makes load answer null rather than a partial tree.
        EXPECT_EQ(store.load(), nullptr) << c.reason;
        // The error names the file by its full path followed by ": ", ahead of the reason.
        EXPECT_TRUE(log.contains(Log::llError, path + ": ")) << c.reason;
        EXPECT_TRUE(log.contains(Log::llError, c.reason)) << c.reason;
    }
}

TEST(SettingsFile, IntegersOutOfRangeAreNotNumbers)
{
    struct Case {
        const char* text;
        i32 value;
    };
    // Values at the edges of i32 parse. One step beyond either edge, or a longer number, gives 0.
    // A leading blank and sign are accepted and trailing text is ignored, so " +12abc" gives 12.
    // Text with no digits gives 0.
    const Case cases[] = {
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"99999999999999999999999", 0},
        {" +12abc", 12},
        {"abc", 0},
    };
    TestSupport::TempFolder folder;
    for (const Case& c : cases) {
        // The same text goes into an Integer-typed and a String-typed value, so both kinds must
        // convert alike through asInteger.
        StoreXMLFile store(folder.write("settings.xml", std::string("<Config Type='Group'><N Type='Integer' Value='") +
                                                            c.text + "'/><S Type='String' Value='" + c.text +
                                                            "'/></Config>"));
        std::unique_ptr<Group> tree = store.load();
        // Every case must still load; a number that cannot be read affects only that value.
        ASSERT_NE(tree, nullptr) << c.text;
        EXPECT_EQ(tree->getValue("N")->asInteger(), c.value) << c.text;
        EXPECT_EQ(tree->getValue("S")->asInteger(), c.value) << c.text;
    }
}

// A tree deeper than a settings file may be is not saved, and the file keeps what it held.
TEST(SettingsFile, TooDeepATreeIsNotSaved)
{
    TestSupport::TempFolder folder;
    StoreXMLFile store(folder / "settings.xml");
    Group tree("", "");
    // The first save of a shallow tree writes the content that the refused save must leave in
    // place.
    tree.getValue("Kept")->setInteger(1);
    ASSERT_TRUE(store.save(tree));
    Group* group = &tree;
    // Each getGroup call adds a child named "G" to the group before it, giving a chain of 1000
    // groups under the root.
    for (std::size_t i = 0; i < 1000; ++i)
        group = group->getGroup("G");
    TestSupport::CaptureLog log;
    EXPECT_FALSE(store.save(tree));
    EXPECT_TRUE(log.contains(Log::llError, "nested deeper than"));
    std::unique_ptr<Group> loaded = store.load();
    ASSERT_NE(loaded, nullptr);
    // Zero groups and Kept still at 1 show that the earlier file survived the refused save.
    EXPECT_EQ(loaded->groupCount(), 0);
    EXPECT_EQ(loaded->getValue("Kept")->asInteger(), 1);
}

// Names and texts the file could not give back are left out of it (and logged); the rest of
// the tree is saved and loads as it was.
TEST(SettingsFile, WhatWouldNotReadBackIsLeftOut)
{
    TestSupport::TempFolder folder;
    StoreXMLFile store(folder / "settings.xml");
    Group tree("", "");
    // Holds characters XML must escape, a tab, a newline, a control character, a two-byte UTF-8
    // letter and a literal entity text; all of them must come back unchanged.
    const std::string kept = "<&>\"' \t\n\x01 \xC3\xA4 &amp;";
    tree.getValue("Kept")->setString(kept);
    // A lone byte with nothing after it is not UTF-8, so this value is left out.
    tree.getValue("NotUtf8")->setString("\xDD");
    tree.getValue("Reference")->setString("&#x41;");
    tree.getValue("with blank")->setInteger(1);
    tree.getValue("1st")->setInteger(1);
    // A group whose name is refused is left out together with everything inside it.
    tree.getGroup("bad<group")->getValue("Inside")->setInteger(1);
    tree.getGroup("Good")->getValue("Inside")->setInteger(2);
    TestSupport::CaptureLog log;
    ASSERT_TRUE(store.save(tree));
    // Each refused entry is logged by its quoted name, followed by "not saved".
    for (const char* name : {"NotUtf8", "Reference", "with blank", "1st", "bad<group"})
        EXPECT_TRUE(log.contains(Log::llError, std::string("'") + name + "' not saved")) << name;
    std::unique_ptr<Group> loaded = store.load();
    ASSERT_NE(loaded, nullptr);
    // Only Kept survives among the values and only Good among the groups; getValue takes a slash
    // path into a subgroup.
    EXPECT_EQ(loaded->valueCount(), 1);
    EXPECT_EQ(loaded->getValue("Kept")->asString(), kept);
    EXPECT_EQ(loaded->groupCount(), 1);
    EXPECT_EQ(loaded->getValue("Good/Inside")->asInteger(), 2);
}

TEST(LanguageFiles, HostileFilesAreSkippedNamingTheFile)
{
    const Hostile cases[] = {
        {TestSupport::kTrailingLeadByte, "not UTF-8 text"},
        {TestSupport::nestedXml("<Translation ISOLanguageID='fr'><Strings>", "String", "ID='x' Value='y'",
                                TestSupport::kDeepNesting, "</Strings></Translation>"),
         "nested deeper than 256 levels"},
    };
    for (const Hostile& c : cases) {
        TestSupport::TempFolder folder;
        // A valid English file sits beside the hostile French one, so loading the folder still
        // succeeds.
        std::filesystem::create_directories(folder / "lng");
        folder.write("lng/en.lng", TestSupport::languageXML("en", "", {{"Hello", "Hello"}}));
        const std::string path = folder.write("lng/fr.lng", c.text);
        TestSupport::CaptureLog log;
        Translation::TranslationManager manager;
        EXPECT_TRUE(manager.load(folder / "lng", false)) << c.reason;
        // The hostile language is skipped entirely, not loaded in part.
        EXPECT_FALSE(manager.hasLanguage("fr"));
        // The log is expected to name the file twice: first by its bare file name, then by its
        // full path together with the reason.
        EXPECT_TRUE(log.contains(Log::llError, "Could not load XML from fr.lng")) << c.reason;
        EXPECT_TRUE(log.contains(Log::llError, path + ": ")) << c.reason;
        EXPECT_TRUE(log.contains(Log::llError, c.reason)) << c.reason;
    }
}

TEST(TranslationRecords, HostileFilesAreRefused)
{
    const Hostile cases[] = {
        {TestSupport::kTrailingLeadByte, "not UTF-8 text"},
        {TestSupport::nestedXml("<TranslationDefinition>", "String", "ID='x'", TestSupport::kDeepNesting,
                                "</TranslationDefinition>"),
         "nested deeper than 256 levels"},
        {TestSupport::nestedXml("<TranslationSamples>", "String", "ID='x'", TestSupport::kDeepNesting,
                                "</TranslationSamples>"),
         "nested deeper than 256 levels"},
    };
    for (const Hostile& c : cases) {
        TestSupport::TempFolder folder;
        Translation::TranslationManager manager;
        // Each hostile text goes to both the definitions reader and the samples reader, whichever
        // root element it carries.
        for (bool definitions : {true, false}) {
            Files::File file(folder.write(definitions ? "lng.def" : "lng.smp", c.text));
            ASSERT_TRUE(file.open(false));
            TestSupport::CaptureLog log;
            // Both readers answer false and log the reason.
            EXPECT_FALSE(definitions ? manager.readDefinitions(file) : manager.readSamples(file)) << c.reason;
            EXPECT_TRUE(log.contains(Log::llError, c.reason)) << c.reason;
        }
    }
}

}  // namespace

}  // namespace HostileFilesTestUnit
