#include "runtime/CaseMapping.h"

#include "runtime/UTF.h"

#include <unordered_map>

namespace Utils {

namespace {

#include "runtime/CaseTable.inc"

using CaseMap = std::unordered_map<u32, u32>;

CaseMap buildMap(const CasePair* table)
{
    CaseMap map;
    for (const CasePair* p = table; p->first != 0 || p->second != 0; ++p)
        map.emplace(p->first, p->second);  // a key already present keeps its first value
    return map;
}

// Built once, on the first case conversion; the initialisation of a function-local static is
// thread-safe, and afterwards the maps are only read.
const CaseMap& lowerMap()
{
    static const CaseMap map = buildMap(kLowerCaseTable);
    return map;
}

const CaseMap& upperMap()
{
    static const CaseMap map = buildMap(kUpperCaseTable);
    return map;
}

std::u16string mapUnits(const std::u16string& text, const CaseMap& map)
{
    std::u16string out(text);
    for (char16_t& unit : out) {
        const auto it = map.find(unit);
        // Every mapping of a unit in the Basic Multilingual Plane stays in it (the generator
        // checks), so the mapped value fits one unit.
        if (it != map.end() && it->second <= 0xFFFF)
            unit = static_cast<char16_t>(it->second);
    }
    return out;
}

}  // namespace

const CasePair* lowerCaseTable() { return kLowerCaseTable; }
const CasePair* upperCaseTable() { return kUpperCaseTable; }
const char* caseTableUnicodeVersion() { return kCaseTableUnicodeVersion; }

std::u16string toLowerWide(const std::u16string& text) { return mapUnits(text, lowerMap()); }
std::u16string toUpperWide(const std::u16string& text) { return mapUnits(text, upperMap()); }

std::string toLower(const std::string& text) { return toUTF8(toLowerWide(fromUTF8(text))); }
std::string toUpper(const std::string& text) { return toUTF8(toUpperWide(fromUTF8(text))); }

bool isLower(const std::string& text) { return text == toLower(text); }
bool isUpper(const std::string& text) { return text == toUpper(text); }
bool isLowerWide(const std::u16string& text) { return text == toLowerWide(text); }
bool isUpperWide(const std::u16string& text) { return text == toUpperWide(text); }

}  // namespace Utils
