// Descriptions of languages as the language files name them (an ID such as "de" or "de/at",
// ISO codes, English and local names, a parent ID, a Windows locale identifier), and the list of
// every language the system supports, grouped by language group with each language's regional
// variants under a neutral entry.
#pragma once

#include "runtime/Types.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Translation {

class LanguageGroup;

class LanguageDescription {
public:
    // A neutral language: ID and ISO language are the code; each name is cut before its first
    // " (" ("English (United States)" gives "English").
    LanguageDescription(const std::string& isoLanguage, const std::string& englishName, const std::string& localName);
    // A language made from a Windows locale identifier. When any of the six queries fails, the
    // texts read before it stay and the ID is empty.
    explicit LanguageDescription(u32 windowsLocaleID);

    // "[de/at] German (Austria) / Deutsch (Österreich)"; "[de] German / Deutsch".
    std::u16string describe() const;

    u32 WindowsLocaleID = 0;
    std::string ID;
    LanguageGroup* group = nullptr;                              // not owned
    LanguageDescription* parent = nullptr;                       // not owned
    std::map<std::string, LanguageDescription*> children;        // not owned
    std::string ISOLanguageID;
    std::string ISOCountryID;
    std::string EnglishLanguageName;
    std::string EnglishCountryName;
    std::string LocalLanguageName;
    std::string LocalCountryName;
    std::string ParentID;
};

class LanguageGroup {
public:
    std::string ID;            // the group number in decimal
    u32 groupNumber = 0;       // the Windows language-group identifier
    std::string name;
    std::map<std::string, LanguageDescription*> children;  // not owned
};

// Every language group of the system with its languages. Owns the groups and the descriptions.
class SystemLanguages {
public:
    SystemLanguages();
    ~SystemLanguages();
    SystemLanguages(const SystemLanguages&) = delete;
    SystemLanguages& operator=(const SystemLanguages&) = delete;

    const std::vector<std::unique_ptr<LanguageGroup>>& groups() const { return m_groups; }
    const std::vector<std::unique_ptr<LanguageDescription>>& descriptions() const { return m_descriptions; }

private:
    std::vector<std::unique_ptr<LanguageGroup>> m_groups;
    std::vector<std::unique_ptr<LanguageDescription>> m_descriptions;
};

}  // namespace Translation
