// Locale information for the language lists and the choice of the user-interface language.
//
// Linux has no locale identifiers and no language groups, so a built-in table stands in for
// them: each entry is one Windows locale identifier with its ISO codes, English and native
// names, and the Windows language group it belongs to. The user's and the system's interface
// language come from the environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
#pragma once

#include "base/Types.h"

#include <string>
#include <vector>

namespace Platform {

// Locale information types; the values are Windows's.
enum : u32 {
    LOCALE_SNATIVELANGNAME = 0x00000004,
    LOCALE_SNATIVECTRYNAME = 0x00000008,
    LOCALE_SISO639LANGNAME = 0x00000059,
    LOCALE_SISO3166CTRYNAME = 0x0000005A,
    LOCALE_SENGLANGUAGE = 0x00001001,
    LOCALE_SENGCOUNTRY = 0x00001002,
};

// Which language groups to enumerate; the values are Windows's.
enum : u32 {
    LGRPID_INSTALLED = 1,
    LGRPID_SUPPORTED = 2,
};

struct LanguageGroupInfo {
    u32 id = 0;
    std::string name;
};

// One piece of locale information as UTF-8 text. False with ERROR_INVALID_PARAMETER for an
// unknown locale or information type, with the output unchanged.
bool getLocaleInfo(u32 localeID, u32 type, std::string& out);

// The language groups in enumeration order. LGRPID_INSTALLED and LGRPID_SUPPORTED give the
// same list (every group of the table counts as installed); any other flag gives none, with
// ERROR_INVALID_PARAMETER.
std::vector<LanguageGroupInfo> enumSystemLanguageGroups(u32 flags);

// The locale identifiers of one group in table order; none for an unknown group.
std::vector<u32> enumLanguageGroupLocales(u32 groupID);

// The interface language of the user: the first set value of LANGUAGE (its first non-empty
// entry), LC_ALL, LC_MESSAGES and LANG, split into the ISO 639 and ISO 3166 parts of a name
// like "de_AT.UTF-8@euro", both as written. "C", "POSIX" and an unset environment give empty
// parts and false.
bool userUILanguage(std::string& language, std::string& country);

// The system's interface language: the session-wide default LANG alone, split the same way.
bool systemUILanguage(std::string& language, std::string& country);

// Splits a POSIX locale name ("de_AT.UTF-8@euro") into its language and country parts.
// False, with both parts empty, for the empty name, "C" and "POSIX".
bool splitLocaleName(const std::string& name, std::string& language, std::string& country);

// The kinds of text formatMoment produces: the user's time format without seconds, and the
// user's long and short date formats.
enum class MomentFormat { timeNoSeconds, dateLong, dateShort };

// One moment (month from 0, weekday from 0 = Sunday) in the user's format of that kind, as the
// user's time locale (LC_ALL, LC_TIME, LANG) writes it; the C locale's form when that locale is
// not installed.
std::string formatMoment(MomentFormat format, i32 year, i32 month, i32 day, i32 hour, i32 minute, i32 second,
                         i32 weekday);

}  // namespace Platform
