/*
 * Answers locale queries from two fixed tables rather than from the operating system: kLocales
 * maps each Windows locale identifier to its ISO codes, English and native names and a language
 * group, and kGroups lists those groups. getLocaleInfo and enumLanguageGroupLocales look through
 * kLocales, and enumSystemLanguageGroups copies kGroups. The interface languages come from
 * environment variables: environmentLocale picks one value and splitLocaleName cuts it into
 * language and country. formatMoment writes a moment with strftime under the environment's time
 * locale, or the C locale when that one cannot be made.
 */
#include "platform/Locale.h"

#include "platform/Errors.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <langinfo.h>
#include <locale.h>

namespace Platform {

namespace {

// One row of kLocales. group must equal an id in kGroups for the locale to be listed under that
// group. Every string is a static literal, and the native names are written as UTF-8 byte escapes.
struct LocaleEntry {
    u32 id;
    u32 group;
    const char* iso639;
    const char* iso3166;
    const char* englishLanguage;
    const char* englishCountry;
    const char* nativeLanguage;
    const char* nativeCountry;
};

// Windows language groups (identifiers are Windows's) in its enumeration order.
const LanguageGroupInfo kGroups[] = {
    {1, "Western Europe and United States"},
    {2, "Central Europe"},
    {3, "Baltic"},
    {4, "Greek"},
    {5, "Cyrillic"},
    {6, "Turkic"},
    {7, "Japanese"},
    {8, "Korean"},
    {9, "Traditional Chinese"},
    {10, "Simplified Chinese"},
    {11, "Thai"},
    {12, "Hebrew"},
    {13, "Arabic"},
    {14, "Vietnamese"},
};

// The locales the suite knows, with their Windows identifiers. The invariant locale is listed
// as Windows lists it, so that callers that skip it see it.
const LocaleEntry kLocales[] = {
    {0x007F, 1, "iv", "IV", "Invariant Language", "Invariant Country", "Invariant Language", "Invariant Country"},
    {0x0409, 1, "en", "US", "English", "United States", "English", "United States"},
    {0x0809, 1, "en", "GB", "English", "United Kingdom", "English", "United Kingdom"},
    {0x0C09, 1, "en", "AU", "English", "Australia", "English", "Australia"},
    {0x1009, 1, "en", "CA", "English", "Canada", "English", "Canada"},
    {0x0407, 1, "de", "DE", "German", "Germany", "Deutsch", "Deutschland"},
    {0x0C07, 1, "de", "AT", "German", "Austria", "Deutsch", "\xc3\x96sterreich"},
    {0x0807, 1, "de", "CH", "German", "Switzerland", "Deutsch", "Schweiz"},
    {0x040C, 1, "fr", "FR", "French", "France", "fran\xc3\xa7" "ais", "France"},
    {0x080C, 1, "fr", "BE", "French", "Belgium", "fran\xc3\xa7" "ais", "Belgique"},
    {0x0C0C, 1, "fr", "CA", "French", "Canada", "fran\xc3\xa7" "ais", "Canada"},
    {0x100C, 1, "fr", "CH", "French", "Switzerland", "fran\xc3\xa7" "ais", "Suisse"},
    {0x0C0A, 1, "es", "ES", "Spanish", "Spain", "espa\xc3\xb1ol", "Espa\xc3\xb1" "a"},
    {0x080A, 1, "es", "MX", "Spanish", "Mexico", "espa\xc3\xb1ol", "M\xc3\xa9xico"},
    {0x0410, 1, "it", "IT", "Italian", "Italy", "italiano", "Italia"},
    {0x0413, 1, "nl", "NL", "Dutch", "Netherlands", "Nederlands", "Nederland"},
    {0x0813, 1, "nl", "BE", "Dutch", "Belgium", "Nederlands", "Belgi\xc3\xab"},
    {0x0416, 1, "pt", "BR", "Portuguese", "Brazil", "portugu\xc3\xaas", "Brasil"},
    {0x0816, 1, "pt", "PT", "Portuguese", "Portugal", "portugu\xc3\xaas", "Portugal"},
    {0x0406, 1, "da", "DK", "Danish", "Denmark", "dansk", "Danmark"},
    {0x041D, 1, "sv", "SE", "Swedish", "Sweden", "svenska", "Sverige"},
    {0x0414, 1, "nb", "NO", "Norwegian (Bokm\xc3\xa5l)", "Norway", "norsk (bokm\xc3\xa5l)", "Norge"},
    {0x040B, 1, "fi", "FI", "Finnish", "Finland", "suomi", "Suomi"},
    {0x0415, 2, "pl", "PL", "Polish", "Poland", "polski", "Polska"},
    {0x0405, 2, "cs", "CZ", "Czech", "Czech Republic", "\xc4\x8d" "e\xc5\xa1tina", "\xc4\x8c" "esk\xc3\xa1 republika"},
    {0x040E, 2, "hu", "HU", "Hungarian", "Hungary", "magyar", "Magyarorsz\xc3\xa1g"},
    {0x041B, 2, "sk", "SK", "Slovak", "Slovakia", "sloven\xc4\x8dina", "Slovensk\xc3\xa1 republika"},
    {0x0425, 3, "et", "EE", "Estonian", "Estonia", "eesti", "Eesti"},
    {0x0408, 4, "el", "GR", "Greek", "Greece", "\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac",
     "\xce\x95\xce\xbb\xce\xbb\xce\xac\xce\xb4\xce\xb1"},
    {0x0419, 5, "ru", "RU", "Russian", "Russia", "\xd1\x80\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9",
     "\xd0\xa0\xd0\xbe\xd1\x81\xd1\x81\xd0\xb8\xd1\x8f"},
    {0x0422, 5, "uk", "UA", "Ukrainian", "Ukraine",
     "\xd1\x83\xd0\xba\xd1\x80\xd0\xb0\xd1\x97\xd0\xbd\xd1\x8c\xd1\x81\xd0\xba\xd0\xb0",
     "\xd0\xa3\xd0\xba\xd1\x80\xd0\xb0\xd1\x97\xd0\xbd\xd0\xb0"},
    {0x041F, 6, "tr", "TR", "Turkish", "Turkey", "T\xc3\xbcrk\xc3\xa7" "e", "T\xc3\xbcrkiye"},
    {0x0411, 7, "ja", "JP", "Japanese", "Japan", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe6\x97\xa5\xe6\x9c\xac"},
    {0x0412, 8, "ko", "KR", "Korean", "Korea", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4",
     "\xeb\x8c\x80\xed\x95\x9c\xeb\xaf\xbc\xea\xb5\xad"},
    {0x0404, 9, "zh", "TW", "Chinese", "Taiwan", "\xe4\xb8\xad\xe6\x96\x87", "\xe5\x8f\xb0\xe7\x81\xa3"},
    {0x0C04, 9, "zh", "HK", "Chinese", "Hong Kong S.A.R.", "\xe4\xb8\xad\xe6\x96\x87",
     "\xe9\xa6\x99\xe6\xb8\xaf\xe7\x89\xb9\xe5\x88\xa5\xe8\xa1\x8c\xe6\x94\xbf\xe5\x8d\x80"},
    {0x0804, 10, "zh", "CN", "Chinese", "People's Republic of China", "\xe4\xb8\xad\xe6\x96\x87",
     "\xe4\xb8\xad\xe5\x8d\x8e\xe4\xba\xba\xe6\xb0\x91\xe5\x85\xb1\xe5\x92\x8c\xe5\x9b\xbd"},
    {0x1004, 10, "zh", "SG", "Chinese", "Singapore", "\xe4\xb8\xad\xe6\x96\x87", "\xe6\x96\xb0\xe5\x8a\xa0\xe5\x9d\xa1"},
    {0x041E, 11, "th", "TH", "Thai", "Thailand", "\xe0\xb9\x84\xe0\xb8\x97\xe0\xb8\xa2", "\xe0\xb9\x84\xe0\xb8\x97\xe0\xb8\xa2"},
    {0x040D, 12, "he", "IL", "Hebrew", "Israel", "\xd7\xa2\xd7\x91\xd7\xa8\xd7\x99\xd7\xaa",
     "\xd7\x99\xd7\xa9\xd7\xa8\xd7\x90\xd7\x9c"},
    {0x0401, 13, "ar", "SA", "Arabic", "Saudi Arabia", "\xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9",
     "\xd8\xa7\xd9\x84\xd8\xb3\xd8\xb9\xd9\x88\xd8\xaf\xd9\x8a\xd8\xa9"},
    {0x042A, 14, "vi", "VN", "Vietnamese", "Vietnam", "Ti\xe1\xba\xbfng Vi\xe1\xbb\x87t", "Vi\xe1\xbb\x87t Nam"},
};

// Scans linearly in table order, so the first row with that id wins. Null means the id is not in
// the table, which getLocaleInfo turns into ERROR_INVALID_PARAMETER.
const LocaleEntry* findLocale(u32 id)
{
    for (const LocaleEntry& entry : kLocales)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

// The first environment variable of the list that is set and not empty; LANGUAGE may hold a
// colon-separated list, of which the first non-empty entry counts.
std::string environmentLocale(const char* const* names, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const char* value = std::getenv(names[i]);
        if (!value || !*value)
            continue;
        std::string text(value);
        // For LANGUAGE the colon list is scanned for its first non-empty entry, so "::fr:de" gives
        // "fr". A value made only of colons, such as ":", yields nothing, and the next variable is
        // tried.
        if (std::string(names[i]) == "LANGUAGE") {
            std::size_t start = 0;
            // The bound is <= so that a trailing colon still yields one last, empty piece at start
            // == size; the loop then stops because no colon follows.
            while (start <= text.size()) {
                std::size_t colon = text.find(':', start);
                std::string entry = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
                if (!entry.empty())
                    return entry;
                if (colon == std::string::npos)
                    break;
                start = colon + 1;
            }
            continue;
        }
        // Any other variable is returned whole, encoding and modifier included, for
        // splitLocaleName to trim.
        return text;
    }
    // Empty when no variable gave a value, which makes splitLocaleName answer false.
    return std::string();
}

}  // namespace

bool getLocaleInfo(u32 localeID, u32 type, std::string& out)
{
    const LocaleEntry* entry = findLocale(localeID);
    // An unknown id and an unknown type both leave text null, so the two failures share the path
    // below, and out is assigned only on success.
    const char* text = nullptr;
    if (entry) {
        switch (type) {
        case LOCALE_SISO639LANGNAME: text = entry->iso639; break;
        case LOCALE_SISO3166CTRYNAME: text = entry->iso3166; break;
        case LOCALE_SENGLANGUAGE: text = entry->englishLanguage; break;
        case LOCALE_SENGCOUNTRY: text = entry->englishCountry; break;
        case LOCALE_SNATIVELANGNAME: text = entry->nativeLanguage; break;
        case LOCALE_SNATIVECTRYNAME: text = entry->nativeCountry; break;
        default: break;
        }
    }
    if (!text) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    out = text;
    return true;
}

std::vector<LanguageGroupInfo> enumSystemLanguageGroups(u32 flags)
{
    // The check is exact, so a combination of both flags (value 3) is rejected too.
    if (flags != LGRPID_INSTALLED && flags != LGRPID_SUPPORTED) {
        setLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    return std::vector<LanguageGroupInfo>(std::begin(kGroups), std::end(kGroups));
}

std::vector<u32> enumLanguageGroupLocales(u32 groupID)
{
    std::vector<u32> ids;
    // Table order is kept, so group 1 starts with the invariant locale 0x007F. An unknown group
    // gives an empty list without setting an error.
    for (const LocaleEntry& entry : kLocales)
        if (entry.group == groupID)
            ids.push_back(entry.id);
    return ids;
}

bool splitLocaleName(const std::string& name, std::string& language, std::string& country)
{
    language.clear();
    country.clear();
    // Everything from the first '.' or '@' is dropped: "de_AT.UTF-8@euro" becomes "de_AT", which
    // gives language "de" and country "AT". "en" gives "en" with an empty country.
    std::string base = name.substr(0, name.find_first_of(".@"));
    // "C.UTF-8" is cut to "C" here and so counts as no language.
    if (base.empty() || base == "C" || base == "POSIX")
        return false;
    std::size_t underscore = base.find('_');
    language = base.substr(0, underscore);
    if (underscore != std::string::npos)
        country = base.substr(underscore + 1);
    // A name that starts with '_', such as "_AT", gives an empty language and false, even though
    // country has been set.
    return !language.empty();
}

bool userUILanguage(std::string& language, std::string& country)
{
    // The order in which the C library picks the language of messages.
    static const char* const names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    return splitLocaleName(environmentLocale(names, 4), language, country);
}

bool systemUILanguage(std::string& language, std::string& country)
{
    // Only LANG is read, so LANGUAGE, LC_ALL and LC_MESSAGES set in the session do not change this
    // answer.
    static const char* const names[] = {"LANG"};
    return splitLocaleName(environmentLocale(names, 1), language, country);
}

std::string formatMoment(MomentFormat format, i32 year, i32 month, i32 day, i32 hour, i32 minute, i32 second,
                         i32 weekday)
{
    // Only the fields strftime reads are filled, and the struct is never normalised. The caller
    // must therefore pass a weekday that matches the date, because %A reads tm_wday and not the
    // day.
    std::tm moment{};
    moment.tm_year = year - 1900;
    moment.tm_mon = month;
    moment.tm_mday = day;
    moment.tm_hour = hour;
    moment.tm_min = minute;
    moment.tm_sec = second;
    moment.tm_wday = weekday;
    // An empty name takes LC_TIME from the environment (LC_ALL, LC_TIME, then LANG). If that
    // locale is not installed the C locale is used, and locale stays null only when both fail,
    // which selects the "%m/%d/%y" and plain strftime paths.
    locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (!locale)
        locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    // The time kind uses this fixed hours:minutes pattern in every locale. Only the short date
    // takes its pattern from the locale; the long date has a fixed layout whose weekday and month
    // names come from the locale.
    const char* pattern = "%H:%M";
    if (format == MomentFormat::dateShort)
        pattern = locale ? nl_langinfo_l(D_FMT, locale) : "%m/%d/%y";
    else if (format == MomentFormat::dateLong)
        pattern = "%A, %d %B %Y";
    // A result longer than the 128-byte buffer makes strftime return 0, so an empty string is
    // returned.
    char buffer[128] = {};
    std::size_t length = locale ? strftime_l(buffer, sizeof buffer, pattern, &moment, locale)
                                : std::strftime(buffer, sizeof buffer, pattern, &moment);
    // The locale is freed only after formatting, because the short-date pattern from nl_langinfo_l
    // may point into that locale's data.
    if (locale)
        freelocale(locale);
    return std::string(buffer, length);
}

}  // namespace Platform
