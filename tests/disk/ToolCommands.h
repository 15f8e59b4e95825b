// Test helper: runs the world's disk tools (partitioners, file-system makers and checkers) from a
// shell that has the system folders on its PATH, and picks values out of what they print.
#pragma once

#include "base/Types.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <regex>
#include <string>

namespace TestSupport {

// The system folders ahead on PATH, for a command line handed to a shell of its own (the tool
// runner puts them there itself).
inline const char* const kToolPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH ";

inline bool haveTools(std::initializer_list<const char*> tools)
{
    for (const char* tool : tools)
        if (!haveTool(tool))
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
    ToolResult result = TestSupport::runTool(command, withErrors ? ToolErrors::Joined : ToolErrors::Apart);
    return {result.exitCode, std::move(result.output)};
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
