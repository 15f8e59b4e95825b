/*
 * Builds language descriptions from the platform's locale queries and arranges every supported
 * locale into its language group. SystemLanguages first lists the groups, then for each group
 * reads its locales, sorts them by ID through a map, and puts runs of locales that share a
 * language under a new neutral description. The two vectors own the groups and descriptions; the
 * group, parent and children links between them are plain pointers into those objects.
 */
#include "framework/LanguageDescription.h"

#include "platform/Locale.h"
#include "runtime/StringUtils.h"
#include "runtime/UTF.h"

namespace Translation {

namespace {

std::string cutBeforeParenthesis(const std::string& name)
{
    // Only the first " (" counts, and a name without one is returned whole.
    std::size_t at = name.find(" (");
    return at == std::string::npos ? name : name.substr(0, at);
}

}  // namespace

LanguageDescription::LanguageDescription(const std::string& isoLanguage, const std::string& englishName,
                                         const std::string& localName)
    : ID(isoLanguage),
      ISOLanguageID(isoLanguage),
      EnglishLanguageName(cutBeforeParenthesis(englishName)),
      LocalLanguageName(cutBeforeParenthesis(localName))
{
}

LanguageDescription::LanguageDescription(u32 windowsLocaleID) : WindowsLocaleID(windowsLocaleID)
{
    // The six queries run in order and the first failure returns at once, so ID is assigned only
    // when every query has succeeded.
    std::string text;
    if (!Platform::getLocaleInfo(windowsLocaleID, Platform::LOCALE_SISO639LANGNAME, text))
        return;
    // Codes are lowercased, so platform answers "DE" and "AT" later give the ID "de/at".
    ISOLanguageID = Utils::toLowerBytes(text);
    if (!Platform::getLocaleInfo(windowsLocaleID, Platform::LOCALE_SISO3166CTRYNAME, text))
        return;
    ISOCountryID = Utils::toLowerBytes(text);
    if (!Platform::getLocaleInfo(windowsLocaleID, Platform::LOCALE_SENGLANGUAGE, EnglishLanguageName))
        return;
    if (!Platform::getLocaleInfo(windowsLocaleID, Platform::LOCALE_SENGCOUNTRY, EnglishCountryName))
        return;
    if (!Platform::getLocaleInfo(windowsLocaleID, Platform::LOCALE_SNATIVELANGNAME, LocalLanguageName))
        return;
    if (!Platform::getLocaleInfo(windowsLocaleID, Platform::LOCALE_SNATIVECTRYNAME, LocalCountryName))
        return;
    ID = ISOLanguageID + "/" + ISOCountryID;
}

std::u16string LanguageDescription::describe() const
{
    // Empty country codes and names are left out together with their separators, which is how a
    // neutral entry prints as "[de] German / Deutsch".
    std::string text = "[" + ISOLanguageID;
    if (!ISOCountryID.empty())
        text += "/" + ISOCountryID;
    text += "] " + EnglishLanguageName;
    if (!EnglishCountryName.empty())
        text += " (" + EnglishCountryName + ")";
    text += " / " + LocalLanguageName;
    if (!LocalCountryName.empty())
        text += " (" + LocalCountryName + ")";
    return Utils::fromUTF8(text);
}

SystemLanguages::SystemLanguages()
{
    for (const Platform::LanguageGroupInfo& info : Platform::enumSystemLanguageGroups(Platform::LGRPID_SUPPORTED)) {
        auto group = std::make_unique<LanguageGroup>();
        group->ID = std::to_string(info.id);
        group->groupNumber = info.id;
        group->name = info.name;
        m_groups.push_back(std::move(group));
    }
    for (const std::unique_ptr<LanguageGroup>& groupPointer : m_groups) {
        LanguageGroup& group = *groupPointer;
        // Keying by ID sorts the locales of a group, so locales of one language sit next to each
        // other; a second locale with the same ID replaces the first.
        std::map<std::string, std::unique_ptr<LanguageDescription>> locales;
        for (u32 localeID : Platform::enumLanguageGroupLocales(group.groupNumber)) {
            auto description = std::make_unique<LanguageDescription>(localeID);
            if (description->ISOLanguageID == "iv")
                continue;  // the invariant locale
            locales[description->ID] = std::move(description);
        }
        for (auto it = locales.begin(); it != locales.end();) {
            LanguageDescription* first = it->second.get();
            first->group = &group;
            auto next = std::next(it);
            // A neutral parent is made only when two neighbouring IDs share a language: "de/at",
            // "de/de", "en/us" give a neutral "de" holding the first two, while "en/us" goes
            // straight into the group.
            if (next != locales.end() && next->second->ISOLanguageID == first->ISOLanguageID) {
                auto neutral = std::make_unique<LanguageDescription>(first->ISOLanguageID, first->EnglishLanguageName,
                                                                     first->LocalLanguageName);
                LanguageDescription* parent = neutral.get();
                group.children[parent->ID] = parent;
                m_descriptions.push_back(std::move(neutral));
                const std::string language = first->ISOLanguageID;
                // Takes every following entry of the same language and moves its ownership into
                // m_descriptions; the emptied map entries are not read again before the map goes
                // out of scope at the end of the group.
                while (it != locales.end() && it->second->ISOLanguageID == language) {
                    LanguageDescription* variant = it->second.get();
                    variant->group = &group;
                    variant->parent = parent;
                    variant->ParentID = parent->ID;
                    parent->children[variant->ID] = variant;
                    m_descriptions.push_back(std::move(it->second));
                    ++it;
                }
            } else {
                group.children[first->ID] = first;
                m_descriptions.push_back(std::move(it->second));
                ++it;
            }
        }
    }
}

SystemLanguages::~SystemLanguages()
{
    // Groups are emptied before descriptions, in this explicit order.
    m_groups.clear();
    m_descriptions.clear();
}

}  // namespace Translation
