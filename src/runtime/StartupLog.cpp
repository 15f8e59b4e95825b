#include "runtime/StartupLog.h"

#include "platform/PrivateLogFile.h"

#include <cstdio>

namespace Log {

StartupLog::StartupLog(std::string path) : m_path(std::move(path)) {}

StartupLog::~StartupLog() = default;

bool StartupLog::open()
{
    if (m_tried)
        return m_file != nullptr;
    m_tried = true;
    std::string why;
    m_file = Platform::PrivateLogFile::open(m_path, why);
    // No sink exists yet to log a refusal to, so it goes to the error stream.
    if (!m_file)
        std::fprintf(stderr, "Start-up log %s not opened: %s\n", m_path.c_str(), why.c_str());
    return m_file != nullptr;
}

void StartupLog::dispatch(const LogRecord& record)
{
    if (open())
        m_file->append(record.format() + "\n");
}

}  // namespace Log
