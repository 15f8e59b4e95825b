// Test helper: runs the world's disk tools (partitioners, file-system makers and checkers) from a
// shell that has the system folders on its PATH, and picks values out of what they print.
#pragma once

#include "base/Types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <regex>
#include <string>
#include <sys/wait.h>

namespace TestSupport {

inline const char* const kToolPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH ";

inline bool haveTools(std::initializer_list<const char*> tools)
{
    for (const char* tool : tools)
        if (std::system((std::string(kToolPath) + "command -v " + tool + " >/dev/null 2>&1").c_str()) != 0)
            return false;
    return true;
}

struct ToolRun {
    int status = -1;  // the exit code; -1 when the command did not exit normally
    std::string out;
};

// Runs a shell command; its standard output, with its error stream joined to it or dropped.
inline ToolRun runTool(const std::string& command, bool withErrors)
{
    ToolRun r;
    FILE* pipe = popen((kToolPath + command + (withErrors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (!pipe)
        return r;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.out.append(buffer, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The standard output of a command that must succeed; a failure of the test otherwise.
inline std::string toolOutput(const std::string& command)
{
    ToolRun r = runTool(command, false);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
    return r.out;
}

inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The first group of the pattern's first match in text; a failure of the test when none.
inline std::string matchedText(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        ADD_FAILURE() << "no match for " << pattern << " in\n" << text;
        return {};
    }
    return m[1].str();
}

inline u64 matchedNumber(const std::string& text, const std::string& pattern)
{
    const std::string digits = matchedText(text, pattern);
    return digits.empty() ? ~0ull : std::stoull(digits);
}

}  // namespace TestSupport
