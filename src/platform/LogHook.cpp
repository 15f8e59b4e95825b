/*
 * Keeps one atomic log hook; each LogLine hands its text to it when destroyed, and the text is
 * dropped while no hook is set.
 */
#include "platform/LogHook.h"

#include <atomic>

namespace Platform {

namespace {

std::atomic<LogHook> g_hook{nullptr};

}  // namespace

void setLogHook(LogHook hook)
{
    g_hook.store(hook);
}

LogLine::~LogLine()
{
    if (LogHook hook = g_hook.load())
        hook(m_level, m_file, m_line, m_text.str());
}

}  // namespace Platform
