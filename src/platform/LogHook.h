// The hook through which the platform layer's log records reach the runtime's log: the layer
// calls it, the runtime's log installs it. Kept apart from PlatformLog.h, whose
// statement names are the runtime's own.
#pragma once

#include "base/Types.h"

#include <sstream>
#include <string>

namespace Platform {

// The levels of the runtime's log, in its order.
enum class LogLevel : i32 { debug = 0, verbose = 1, info = 2, notice = 3, warning = 4, error = 5 };

using LogHook = void (*)(LogLevel level, const char* sourceFile, u32 line, const std::string& text);

// Installs the hook records go to; null drops them.
void setLogHook(LogHook hook);

// One record: collects text and hands it to the hook when the statement ends.
class LogLine {
public:
    LogLine(LogLevel level, const char* sourceFile, u32 line) : m_level(level), m_file(sourceFile), m_line(line) {}
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    template <typename T>
    LogLine& operator<<(const T& value)
    {
        m_text << value;
        return *this;
    }

private:
    LogLevel m_level;
    const char* m_file;
    u32 m_line;
    std::ostringstream m_text;
};

}  // namespace Platform
