// Test helper: fills and reads registry hive files with hivex's own tools (hivexsh, hivexget),
// independent of the registry stand-in under test.
//
//   hive.addKey("\\MountedDevices") ... hive.setValues("\\MountedDevices", {{name, type, bytes}})
//   hive.commit() runs the collected hivexsh commands on the file and writes it.
#pragma once

#include "support/ToolRunner.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace TestSupport {

inline std::string bytesOf(const std::vector<unsigned char>& data) { return std::string(data.begin(), data.end()); }

// UTF-16LE bytes of an ASCII text, with the terminating zero unit when asked.
inline std::string utf16Bytes(const std::string& ascii, bool terminated = true)
{
    std::string bytes;
    for (char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    if (terminated)
        bytes += std::string(2, '\0');
    return bytes;
}

struct HiveValue {
    std::string name;
    unsigned type;
    std::string data;
};

// A hivexsh script built up by a test and run on one hive file.
class HivexScript {
public:
    explicit HivexScript(std::string hive) : m_hive(std::move(hive)) {}

    // Adds the key (and its missing parents) given as "\A\B".
    HivexScript& addKey(const std::string& path)
    {
        std::string at;
        std::size_t start = 1;
        while (start <= path.size()) {
            std::size_t end = path.find('\\', start);
            if (end == std::string::npos)
                end = path.size();
            const std::string name = path.substr(start, end - start);
            if (!name.empty()) {
                if (!m_keys.count(at + "\\" + name)) {
                    m_lines.push_back("cd " + (at.empty() ? std::string("\\") : at));
                    m_lines.push_back("add " + name);
                    m_keys[at + "\\" + name] = true;
                }
                at += "\\" + name;
            }
            start = end + 1;
        }
        return *this;
    }

    // Replaces every value of the key with these. hivexsh reads lines of up to 8 KiB, so a
    // value holds at most about 4,000 bytes.
    HivexScript& setValues(const std::string& path, const std::vector<HiveValue>& values)
    {
        m_lines.push_back("cd \\" + path.substr(1));
        m_lines.push_back("setval " + std::to_string(values.size()));
        for (const HiveValue& v : values) {
            m_lines.push_back(v.name);
            std::string hex = "hex:" + std::to_string(v.type) + ":";
            static const char digits[] = "0123456789abcdef";
            for (unsigned char c : v.data) {
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            m_lines.push_back(hex);
        }
        return *this;
    }

    // Runs the script and writes the hive; true when hivexsh succeeded.
    bool commit()
    {
        m_lines.push_back("commit");
        const std::string script = m_hive + ".hivexsh";
        {
            std::ofstream out(script, std::ios::trunc);
            for (const std::string& line : m_lines)
                out << line << '\n';
        }
        m_lines.clear();
        const bool written = runTool("hivexsh -w -f " + shellQuoted(script) + " " + shellQuoted(m_hive)).succeeded();
        std::remove(script.c_str());
        return written;
    }

private:
    std::string m_hive;
    std::vector<std::string> m_lines;
    std::map<std::string, bool> m_keys;
};

// The raw data of one value as hivexget prints it (binary values come out unchanged); false
// when hivexget fails (no such key or value).
inline bool hivexGet(const std::string& hive, const std::string& key, const std::string& value, std::string& data)
{
    const ToolResult got = runTool("hivexget " + shellQuoted(hive) + " " + shellQuoted(key) + " " + shellQuoted(value),
                                   ToolErrors::Apart);
    data = got.output;
    return got.succeeded();
}

// The values of a key as hivexsh's lsval lists them, binary forms only ("name"=hex(T):..):
// name -> {type, bytes}. Other forms (strings, numbers) are listed with type ~0u and the text.
inline std::map<std::string, HiveValue> hivexshValues(const std::string& hive, const std::string& key)
{
    std::map<std::string, HiveValue> values;
    const std::string script = hive + ".lsval";
    {
        std::ofstream out(script, std::ios::trunc);
        out << "cd \\" << key.substr(1) << "\nlsval\n";
    }
    const std::string listing =
        runTool("hivexsh -f " + shellQuoted(script) + " " + shellQuoted(hive), ToolErrors::Apart).output;
    std::remove(script.c_str());
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        // "name" with backslashes and quotes escaped, then '=' and the value.
        if (line.empty() || line[0] != '"')
            continue;
        std::string name;
        std::size_t i = 1;
        for (; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            name += line[i];
        }
        const std::string rest = line.substr(i + 2);
        HiveValue v{name, ~0u, rest};
        if (rest.rfind("hex(", 0) == 0) {
            const std::size_t close = rest.find("):");
            v.type = static_cast<unsigned>(std::stoul(rest.substr(4, close - 4), nullptr, 16));
            v.data.clear();
            for (std::size_t p = close + 2; p + 1 < rest.size(); p += 3)
                v.data += static_cast<char>(std::stoi(rest.substr(p, 2), nullptr, 16));
        }
        values[name] = v;
    }
    return values;
}

}  // namespace TestSupport
