// Test helpers of the translation tests: language files written into a temporary folder, the
// Lua 5.1 interpreter as an independent oracle, and xmllint as the judge of written XML.
#pragma once

#include "support/TempFolder.h"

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

// Runs a command and answers its standard output; the exit status goes to `status`.
inline std::string runCommand(const std::string& command, int& status)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return output;
    }
    std::array<char, 4096> buffer;
    std::size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), got);
    status = pclose(pipe);
    return output;
}

// The result of a Lua function body run by the stand-alone interpreter, as the wrapper reports
// results: a string as is, a number in Lua's form, anything else empty. `prelude` runs first.
inline std::string luaOracle(const TempFolder& folder, const std::string& prelude, const std::string& body)
{
    std::string script = prelude + "\nfunction oracleFunction()\n" + body +
                         "\nend\nlocal ok, r = pcall(oracleFunction)\n"
                         "if type(r) == 'string' or type(r) == 'number' then io.write(r) end\n";
    std::string path = folder.write("oracle.lua", script);
    int status = 0;
    return runCommand("lua5.1 '" + path + "'", status);
}

// Whether xmllint accepts the file as well-formed XML.
inline bool xmllintAccepts(const std::string& path)
{
    int status = 0;
    runCommand("xmllint --noout '" + path + "' 2>&1", status);
    return status == 0;
}

}  // namespace TestSupport
