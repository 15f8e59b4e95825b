// One language of the translation system: the attributes and strings of one ".lng" file, the
// lookup of a text ID along the language's ParentID chain and the manager's fallback chain, and
// the reading and writing of the file's XML form.
#pragma once

#include "framework/Token.h"
#include "runtime/TextVariables.h"
#include "runtime/Timestamp.h"
#include "runtime/Types.h"

#include <map>
#include <memory>
#include <set>
#include <string>

class TiXmlElement;

namespace Translation {

class LanguageDescription;
class TranslationManager;

struct LanguageInfo {
    std::string ID;  // derived: ISOLanguageID, then "/" + ISOCountryID when that is not empty
    std::string ISOLanguageID;
    std::string ISOCountryID;
    std::string EnglishLanguageName;
    std::string EnglishCountryName;
    std::string LocalLanguageName;
    std::string LocalCountryName;
    std::string ParentID;
    u32 WindowsLocaleID = 0;
};

class Language;

// One string of a language: its ID, its parsed form and the source text for writing it back.
struct StringEntry {
    Language* language = nullptr;
    std::string ID;
    std::unique_ptr<Token> token;
    std::string source;
};

class Language {
public:
    // An empty language, to be filled by load.
    explicit Language(TranslationManager& manager);
    // A language with the description's attributes and no strings.
    Language(TranslationManager& manager, const LanguageDescription& description);
    ~Language();
    Language(const Language&) = delete;
    Language& operator=(const Language&) = delete;

    // Reads the attributes of a "Translation" element; false (logged) when the element is not
    // one or an attribute is missing or invalid.
    static bool readInfo(const TiXmlElement& element, LanguageInfo& info);
    // Renames the element "Translation" and writes the attributes; false, with the element
    // unchanged, when the ISO language or a language name is empty.
    bool writeInfo(TiXmlElement& element) const;
    // Reads attributes and strings; on failure the language keeps what it had.
    bool load(const TiXmlElement& root);
    // Replaces the element's content with the language.
    bool write(TiXmlElement& element) const;

    // This language, then the languages along its ParentID chain. A chain that returns to a
    // language already visited ends there.
    bool findString(const std::string& id) const { return findEntry(id) != nullptr; }
    const StringEntry* findEntry(const std::string& id) const;
    bool hasOwnString(const std::string& id) const { return ownEntry(id) != nullptr; }
    const StringEntry* ownEntry(const std::string& id) const;
    // The loaded language named by ParentID, or null.
    Language* parent() const;

    // The text of the ID with the variables; never fails (markers for undefined IDs and for
    // runaway recursion). The reference points into the manager's ring or to a static text.
    const std::string& expand(const std::string& id, const Utils::TextVariables& variables);

    // Replaces this language's own entry; false, with nothing changed, when the text does not parse.
    bool setString(const std::string& id, const std::string& text);
    std::unique_ptr<Token> parse(const std::string& text);

    TranslationManager& manager() const { return m_manager; }
    const LanguageInfo& attributes() const { return m_attributes; }
    const std::string& id() const { return m_attributes.ID; }
    const std::map<std::string, std::unique_ptr<StringEntry>>& strings() const { return m_strings; }
    void removeOwnString(const std::string& id) { m_strings.erase(id); }

private:
    TranslationManager& m_manager;
    LanguageInfo m_attributes;
    std::map<std::string, std::unique_ptr<StringEntry>> m_strings;
    std::set<std::string> m_expanding;
};

// Sets prefix + "Year", "Month", "Day", "Hour", "Minute", "Second", "WeekDay", "TimeStamp",
// "Time", "DateLong" and "DateShort" from the timestamp, in local time or UTC. With replace
// false an existing variable keeps its value.
void setDateTimeVariables(Utils::TextVariables& variables, const std::string& prefix, const Utils::Timestamp& timestamp,
                          bool local, bool replace);

// The text of an ID in the current language through the process-wide controller's translation
// manager, with no variables; empty when there is no controller or no translation manager.
std::u16string translateId(const std::u16string& id);

}  // namespace Translation
