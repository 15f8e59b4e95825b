/*
 * Checks that LanguageDescription builds neutral descriptions from names and regional ones from
 * Windows locale numbers. It checks that SystemLanguages files the system's locales into numbered
 * groups, with neutral entries holding a language's variants. It also checks that
 * Platform::splitLocaleName splits environment locale names into language and country.
 */
#include "framework/LanguageDescription.h"

#include "platform/Locale.h"

#include <gtest/gtest.h>

namespace LanguageDescriptionTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using Translation::LanguageDescription;
using Translation::SystemLanguages;

// A neutral ID keeps only the part of each name before the region in parentheses. It has no locale
// number, no country and no parent, and describe() formats it as "[ID] English / Local".
TEST(LanguageDescriptionTest, NeutralDescriptionCutsRegionalNames)
{
    LanguageDescription en("en", "English (United States)", "English (United States)");
    EXPECT_EQ(en.ID, "en");
    EXPECT_EQ(en.ISOLanguageID, "en");
    EXPECT_EQ(en.EnglishLanguageName, "English");
    EXPECT_EQ(en.LocalLanguageName, "English");
    EXPECT_EQ(en.WindowsLocaleID, 0u);
    EXPECT_EQ(en.ISOCountryID, "");
    EXPECT_EQ(en.parent, nullptr);
    EXPECT_EQ(en.describe(), u"[en] English / English");
}

TEST(LanguageDescriptionTest, DescriptionFromALocale)
{
    // A description built from a locale number takes its ID from the language and the lowercased
    // country, joined by a slash. Its names keep the region.
    LanguageDescription at(0x0C07);
    EXPECT_EQ(at.ID, "de/at");
    EXPECT_EQ(at.WindowsLocaleID, 0x0C07u);
    EXPECT_EQ(at.ISOCountryID, "at");
    EXPECT_EQ(at.describe(), u"[de/at] German (Austria) / Deutsch (\u00d6sterreich)");
    LanguageDescription de("de", "German", "Deutsch");
    EXPECT_EQ(de.describe(), u"[de] German / Deutsch");

    // A number the platform does not know keeps the number but leaves every ID empty.
    LanguageDescription unknown(0x7777);
    EXPECT_EQ(unknown.ID, "");
    EXPECT_EQ(unknown.ISOLanguageID, "");
    EXPECT_EQ(unknown.WindowsLocaleID, 0x7777u);
}

TEST(LanguageDescriptionTest, SystemListsGroupVariantsUnderNeutralLanguages)
{
    SystemLanguages languages;
    // The first group is numbered 1, and its ID is that number as text.
    ASSERT_FALSE(languages.groups().empty());
    const Translation::LanguageGroup& western = *languages.groups().front();
    EXPECT_EQ(western.ID, "1");
    EXPECT_EQ(western.groupNumber, 1u);

    // Several German locales: a neutral entry holds them.
    ASSERT_TRUE(western.children.count("de"));
    const LanguageDescription& german = *western.children.at("de");
    EXPECT_EQ(german.group, nullptr);
    EXPECT_EQ(german.EnglishLanguageName, "German");
    ASSERT_EQ(german.children.size(), 3u);
    for (const auto& [id, variant] : german.children) {
        EXPECT_EQ(variant->parent, &german) << id;
        EXPECT_EQ(variant->ParentID, "de") << id;
        EXPECT_EQ(variant->group, &western) << id;
    }
    EXPECT_FALSE(western.children.count("de/at"));

    // One Italian locale: listed directly.
    ASSERT_TRUE(western.children.count("it/it"));
    EXPECT_EQ(western.children.at("it/it")->parent, nullptr);
    EXPECT_EQ(western.children.at("it/it")->ParentID, "");

    // The invariant locale is in no list; Chinese has a neutral entry in each of its groups.
    int chineseNeutrals = 0;
    for (const auto& description : languages.descriptions()) {
        EXPECT_NE(description->ISOLanguageID, "iv");
        if (description->ID == "zh")
            ++chineseNeutrals;
    }
    EXPECT_EQ(chineseNeutrals, 2);
    for (const auto& group : languages.groups())
        for (const auto& [id, description] : group->children)
            EXPECT_NE(id, "iv/iv");
}

TEST(LanguageDescriptionTest, LocaleNamesFromTheEnvironmentSplitIntoParts)
{
    struct Case {
        const char* name;
        bool ok;
        const char* language;
        const char* country;
    };
    // The encoding after '.' and the modifier after '@' are dropped. "C", "POSIX", "C.UTF-8" and
    // the empty name are refused.
    const Case cases[] = {
        {"de_AT.UTF-8", true, "de", "AT"}, {"de_AT@euro", true, "de", "AT"}, {"fr", true, "fr", ""},
        {"pt_BR.ISO-8859-1@x", true, "pt", "BR"}, {"C", false, "", ""}, {"POSIX", false, "", ""},
        {"C.UTF-8", false, "", ""}, {"", false, "", ""},
    };
    for (const Case& c : cases) {
        // Both outputs are seeded with "old", so the expected empty strings show that a refused or
        // language-only name also clears them.
        std::string language = "old", country = "old";
        EXPECT_EQ(Platform::splitLocaleName(c.name, language, country), c.ok) << c.name;
        EXPECT_EQ(language, c.language) << c.name;
        EXPECT_EQ(country, c.country) << c.name;
    }
}

}  // namespace

}  // namespace LanguageDescriptionTestUnit
