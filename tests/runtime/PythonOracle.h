// Runs a small Python 3 script as an independent reference for text conversions: the tests
// hand it inputs as hexadecimal bytes and compare our results with what Python's codecs say.
#pragma once

#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace PythonOracle {

// Lower-case hexadecimal of raw bytes.
inline std::string hex(const void* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0x0F];
    }
    return out;
}

inline std::string hex(const std::string& s) { return hex(s.data(), s.size()); }
inline std::string hex(const std::u16string& s) { return hex(s.data(), s.size() * sizeof(char16_t)); }
inline std::string hex(const std::u32string& s) { return hex(s.data(), s.size() * sizeof(char32_t)); }

// Runs `script` (which must not hold a single quote) with one argument per input: "x" + the
// input's hex, so that an empty input is still an argument. Returns one text per output line.
inline std::vector<std::string> run(const std::string& script, const std::vector<std::string>& hexInputs)
{
    EXPECT_EQ(script.find('\''), std::string::npos);
    std::string command = "python3 -c '" + script + "'";
    for (const std::string& h : hexInputs)
        command += " x" + h;
    std::vector<std::string> lines;
    const std::string out = TestSupport::runTool(command, TestSupport::ToolErrors::Apart).output;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    if (start < out.size())
        lines.push_back(out.substr(start));
    return lines;
}

// Splits "a|b|c" into its fields.
inline std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::string::size_type start = 0;
    for (;;) {
        const auto bar = line.find('|', start);
        out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            return out;
        start = bar + 1;
    }
}

}  // namespace PythonOracle
