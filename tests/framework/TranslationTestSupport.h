// Test helpers of the translation tests: language files written into a temporary folder, the
// Lua 5.1 interpreter as an independent oracle, and xmllint as the judge of written XML.
#pragma once

#include "support/TempFolder.h"
#include "support/ToolRunner.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

inline std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\n': out += "&#10;"; break;
        default: out += c;
        }
    }
    return out;
}

using StringList = std::vector<std::pair<std::string, std::string>>;

// A language file of the given codes with the strings; `attributes` replaces the standard
// attribute list when it is not empty.
inline std::string languageXML(const std::string& language, const std::string& country, const StringList& strings,
                               const std::string& attributes = std::string())
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Translation ";
    if (attributes.empty())
        xml += "ISOLanguageID=\"" + language + "\" ISOCountryID=\"" + country + "\" EnglishLanguageName=\"L-" +
               language + "\" EnglishCountryName=\"" + country + "\" LocalLanguageName=\"N-" + language +
               "\" LocalCountryName=\"" + country + "\" WindowsLocaleID=\"0\"";
    else
        xml += attributes;
    xml += ">\n  <Strings>\n";
    for (const auto& [id, value] : strings)
        xml += "    <String ID=\"" + xmlEscape(id) + "\" Value=\"" + xmlEscape(value) + "\" />\n";
    xml += "  </Strings>\n</Translation>\n";
    return xml;
}

// The result of a Lua function body run by the stand-alone interpreter, as the wrapper reports
// results: a string as is, a number in Lua's form, anything else empty. `prelude` runs first.
inline std::string luaOracle(const TempFolder& folder, const std::string& prelude, const std::string& body)
{
    std::string script = prelude + "\nfunction oracleFunction()\n" + body +
                         "\nend\nlocal ok, r = pcall(oracleFunction)\n"
                         "if type(r) == 'string' or type(r) == 'number' then io.write(r) end\n";
    std::string path = folder.write("oracle.lua", script);
    return runTool("lua5.1 '" + path + "'", ToolErrors::Apart).output;
}

// Whether xmllint accepts the file as well-formed XML.
inline bool xmllintAccepts(const std::string& path)
{
    return runTool("xmllint --noout '" + path + "'").succeeded();
}

}  // namespace TestSupport
