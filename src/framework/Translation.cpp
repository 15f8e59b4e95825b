/*
 * Implements one language: reading its attributes and strings from a "Translation" XML element,
 * writing them back, and turning a text ID into text. Each string is parsed into a token tree
 * once, in load or setString; expand evaluates that tree, and its references call back into expand
 * or into the manager. A lookup goes first through the ParentID chain (findEntry) and then through
 * the manager's fallback IDs. The manager also supplies the result ring, the global variables, Lua
 * evaluation and the recording of each use.
 */
#include "framework/Translation.h"

#include "framework/Controller.h"
#include "framework/LanguageDescription.h"
#include "framework/TranslationManager.h"
#include "platform/Locale.h"
#include "runtime/Log.h"
#include "runtime/StringUtils.h"
#include "runtime/UTF.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>

namespace Translation {

namespace {

// Returned by expand in place of a ring text. #1 means the ID is already being expanded in this
// language (for example, ID A whose text is "$[A]"); #2 means more than kMaxExpansionDepth IDs are
// being expanded at once.
const std::string kRecursionError1 = "[RECURSION ERROR #1]";
const std::string kRecursionError2 = "[RECURSION ERROR #2]";

// More IDs than this under expansion in one language at once stops the expansion.
constexpr std::size_t kMaxExpansionDepth = 50;

// For example, "de" with "at" gives "de/at", and "de" with an empty country gives "de".
std::string languageID(const LanguageInfo& info)
{
    return info.ISOCountryID.empty() ? info.ISOLanguageID : info.ISOLanguageID + "/" + info.ISOCountryID;
}

}  // namespace

Language::Language(TranslationManager& manager) : m_manager(manager) {}

Language::Language(TranslationManager& manager, const LanguageDescription& description) : m_manager(manager)
{
    m_attributes.ID = description.ID;
    m_attributes.ISOLanguageID = description.ISOLanguageID;
    m_attributes.ISOCountryID = description.ISOCountryID;
    m_attributes.EnglishLanguageName = description.EnglishLanguageName;
    m_attributes.EnglishCountryName = description.EnglishCountryName;
    m_attributes.LocalLanguageName = description.LocalLanguageName;
    m_attributes.LocalCountryName = description.LocalCountryName;
    m_attributes.ParentID = description.ParentID;
    m_attributes.WindowsLocaleID = description.WindowsLocaleID;
}

Language::~Language() = default;

bool Language::readInfo(const TiXmlElement& element, LanguageInfo& info)
{
    const std::string name = element.ValueStr();
    if (name != "Translation") {
        LOG_ERROR << "Invalid Translation root node";
        return false;
    }
    // All seven must be present; an empty value is still accepted here.
    static const char* const required[] = {"ISOLanguageID",     "ISOCountryID",     "EnglishLanguageName",
                                           "EnglishCountryName", "LocalLanguageName", "LocalCountryName",
                                           "WindowsLocaleID"};
    std::string values[7];
    for (int i = 0; i < 7; ++i) {
        const char* value = element.Attribute(required[i]);
        if (!value) {
            LOG_WARNING << name << " node without " << required[i] << " attribute";
            return false;
        }
        values[i] = value;
    }
    LanguageInfo read;
    read.ISOLanguageID = Utils::toLowerBytes(values[0]);
    read.ISOCountryID = Utils::toLowerBytes(values[1]);
    read.EnglishLanguageName = values[2];
    read.EnglishCountryName = values[3];
    read.LocalLanguageName = values[4];
    read.LocalCountryName = values[5];
    char* end = nullptr;
    // Base 0 reads "0x1f" as hexadecimal, a leading 0 as octal and other digits as decimal, so the
    // "0x%x" form that writeInfo writes reads back. Any text after the number rejects the element.
    // An empty value stops at once on the terminator and reads as 0.
    long localeID = std::strtol(values[6].c_str(), &end, 0);
    if (end && *end != '\0') {
        LOG_WARNING << name << " node with invalid WindowsLocaleID attribute";
        return false;
    }
    read.WindowsLocaleID = static_cast<u32>(localeID);
    // Without ParentID, a language with a country gets its bare language as parent, so "de/at"
    // falls back to "de" in findEntry. A plain language gets no parent.
    if (const char* parentID = element.Attribute("ParentID"))
        read.ParentID = Utils::toLowerBytes(parentID);
    else if (!read.ISOCountryID.empty())
        read.ParentID = read.ISOLanguageID;
    read.ID = languageID(read);
    info = read;
    return true;
}

bool Language::writeInfo(TiXmlElement& element) const
{
    const LanguageInfo& a = m_attributes;
    // Checked before anything is touched, so a failure leaves the element as it was.
    if (a.ISOLanguageID.empty() || a.EnglishLanguageName.empty() || a.LocalLanguageName.empty())
        return false;
    // Every existing attribute is removed first, so none from earlier content survives next to the
    // new ones.
    while (const TiXmlAttribute* attribute = element.FirstAttribute())
        element.RemoveAttribute(attribute->Name());
    element.SetValue("Translation");
    element.SetAttribute("ISOLanguageID", a.ISOLanguageID);
    element.SetAttribute("ISOCountryID", a.ISOCountryID);
    element.SetAttribute("EnglishLanguageName", a.EnglishLanguageName);
    element.SetAttribute("EnglishCountryName", a.EnglishCountryName);
    element.SetAttribute("LocalLanguageName", a.LocalLanguageName);
    element.SetAttribute("LocalCountryName", a.LocalCountryName);
    char localeID[16];
    std::snprintf(localeID, sizeof localeID, "0x%x", static_cast<unsigned>(a.WindowsLocaleID));
    element.SetAttribute("WindowsLocaleID", localeID);
    if (!a.ParentID.empty())
        element.SetAttribute("ParentID", a.ParentID);
    return true;
}

bool Language::load(const TiXmlElement& root)
{
    LanguageInfo info;
    if (!readInfo(root, info)) {
        LOG_ERROR << "Could not load language XML";
        return false;
    }
    const TiXmlElement* stringsElement = root.FirstChildElement("Strings");
    if (!stringsElement) {
        LOG_ERROR << "Translation " << info.ID << " contains no strings";
        return false;
    }
    // Strings go into a local map and attributes into a local LanguageInfo. Both replace the
    // members only at the end, so every early return leaves the language as it was.
    std::map<std::string, std::unique_ptr<StringEntry>> strings;
    for (const TiXmlElement* element = stringsElement->FirstChildElement("String"); element;
         element = element->NextSiblingElement("String")) {
        const char* id = element->Attribute("ID");
        if (!id) {
            LOG_ERROR << "String without ID in translation " << info.ID;
            return false;
        }
        const char* value = element->Attribute("Value");
        if (!value) {
            LOG_ERROR << "String " << id << " without Value in translation " << info.ID;
            return false;
        }
        if (strings.count(id)) {
            LOG_ERROR << "Duplicate string ID " << id << " in " << info.ID;
            return false;
        }
        // A string whose reference is unclosed or nested too deeply fails the whole language.
        std::unique_ptr<Token> token = parse(value);
        if (!token)
            return false;
        auto entry = std::make_unique<StringEntry>();
        entry->language = this;
        entry->ID = id;
        entry->token = std::move(token);
        entry->source = value;
        strings[id] = std::move(entry);
    }
    // Checked after the first section has been read; a second section still rejects the file.
    if (stringsElement->NextSiblingElement("Strings")) {
        LOG_ERROR << "Translation " << info.ID << " contains multiple Strings sections";
        return false;
    }
    m_attributes = info;
    m_strings = std::move(strings);
    return true;
}

bool Language::write(TiXmlElement& element) const
{
    // Clear drops the children, and writeInfo then replaces the attributes.
    element.Clear();
    if (!writeInfo(element))
        return false;
    TiXmlElement strings("Strings");
    for (const auto& [id, entry] : m_strings) {
        TiXmlElement string("String");
        string.SetAttribute("ID", id);
        // The stored source text is written, not text rebuilt from tokens, and the map's order
        // writes strings sorted by ID.
        string.SetAttribute("Value", entry->source);
        strings.InsertEndChild(string);
    }
    element.InsertEndChild(strings);
    return true;
}

const StringEntry* Language::ownEntry(const std::string& id) const
{
    auto it = m_strings.find(id);
    return it == m_strings.end() ? nullptr : it->second.get();
}

Language* Language::parent() const
{
    if (m_attributes.ParentID.empty())
        return nullptr;
    return m_manager.findLanguage(m_attributes.ParentID);
}

const StringEntry* Language::findEntry(const std::string& id) const
{
    // Language files may name each other (or themselves) as parents; each language is asked
    // once, so such a loop ends as "not found".
    std::set<const Language*> visited;
    // insert returns false for a language seen before, which ends the walk. parent returns null
    // for an empty or unloaded ParentID.
    for (const Language* language = this; language && visited.insert(language).second; language = language->parent()) {
        if (const StringEntry* entry = language->ownEntry(id))
            return entry;
    }
    return nullptr;
}

const std::string& Language::expand(const std::string& id, const Utils::TextVariables& variables)
{
    // m_expanding holds the IDs whose text is being evaluated right now in this language; without
    // this check, a nested reference back to one of them would recurse without end.
    if (m_expanding.count(id))
        return kRecursionError1;
    if (m_expanding.size() > kMaxExpansionDepth)
        return kRecursionError2;
    // Recorded before the lookup, so IDs that turn out to be undefined are recorded as well.
    m_manager.recordUse(id, variables);
    if (const StringEntry* entry = findEntry(id)) {
        // The ID is marked only around its own evaluation, so sibling references such as
        // "$[A]$[A]" both expand.
        m_expanding.insert(id);
        const std::string& result = entry->token->evaluate(variables);
        m_expanding.erase(id);
        return result;
    }
    // Walks the manager's fallback chain, starting after this language's own ID. With "de/at"
    // selected and this language "de/at", the chain gives "de", then "en", then empty. The first
    // loaded language on the chain takes over the whole expansion, with its own recursion checks.
    // An ID that is not on the chain gets an empty string at once, which ends the loop.
    std::string candidate = m_attributes.ID;
    while (!candidate.empty()) {
        candidate = m_manager.nextFallbackID(candidate);
        if (candidate.empty())
            break;
        if (Language* fallback = m_manager.findLanguage(candidate))
            return fallback->expand(id, variables);
    }
    // Reached when no language on either chain has the ID; "title" gives "[UDS:title]".
    std::string& result = m_manager.takeRingText();
    result = "[UDS:" + id + "]";
    return result;
}

std::unique_ptr<Token> Language::parse(const std::string& text)
{
    std::size_t end = 0;
    return tokenize(0, end, this, text);
}

bool Language::setString(const std::string& id, const std::string& text)
{
    // Parsed before the old entry is erased, so text that does not parse leaves the entry in
    // place.
    std::unique_ptr<Token> token = parse(text);
    if (!token)
        return false;
    m_strings.erase(id);
    auto entry = std::make_unique<StringEntry>();
    entry->language = this;
    entry->ID = id;
    entry->token = std::move(token);
    entry->source = text;
    m_strings[id] = std::move(entry);
    return true;
}

void setDateTimeVariables(Utils::TextVariables& variables, const std::string& prefix, const Utils::Timestamp& timestamp,
                          bool local, bool replace)
{
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const Utils::DateTime t = local ? timestamp.toLocal() : timestamp.toUTC();
    // replace chooses operator[], which overwrites, or set, which the header says keeps an
    // existing value.
    auto set = [&](const char* name, const std::string& value) {
        if (replace)
            variables[prefix + name] = value;
        else
            variables.set(prefix + name, value);
    };
    char year[16];
    // Year is padded to four digits, so 987 gives "0987". Month adds one to t.month, so 0 gives
    // "1". The weekday index is brought into 0 to 6 even when negative, so -1 gives "Sat".
    // TimeStamp is the timestamp's value divided by 1000000 in integer arithmetic.
    std::snprintf(year, sizeof year, "%04d", t.year);
    set("Year", year);
    set("Month", std::to_string(t.month + 1));
    set("Day", std::to_string(t.day));
    set("Hour", std::to_string(t.hour));
    set("Minute", std::to_string(t.minute));
    set("Second", std::to_string(t.second));
    set("WeekDay", weekdays[(t.weekday % 7 + 7) % 7]);
    set("TimeStamp", std::to_string(timestamp.value() / 1000000));
    set("Time", Platform::formatMoment(Platform::MomentFormat::timeNoSeconds, t.year, t.month, t.day, t.hour, t.minute,
                                       t.second, t.weekday));
    set("DateLong", Platform::formatMoment(Platform::MomentFormat::dateLong, t.year, t.month, t.day, t.hour, t.minute,
                                           t.second, t.weekday));
    set("DateShort", Platform::formatMoment(Platform::MomentFormat::dateShort, t.year, t.month, t.day, t.hour,
                                            t.minute, t.second, t.weekday));
}

std::u16string translateId(const std::u16string& id)
{
    Application::Controller* controller = Application::Controller::instance;
    if (!controller || !controller->hasTranslationManager())
        return std::u16string();
    // The UTF-16 ID is passed to translate as UTF-8, and the result is converted straight back, so
    // the returned text no longer depends on the ring slot.
    return Utils::fromUTF8(controller->translationManager().translate(Utils::toUTF8(id), Utils::noTextVariables));
}

}  // namespace Translation
