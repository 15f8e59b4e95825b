// Test helper: installs itself as the process-wide log sink for its lifetime and keeps the
// records it receives, restoring the previous sink afterwards.
#pragma once

#include "runtime/Log.h"

#include <string>
#include <vector>

namespace TestSupport {

class CaptureLog : public Log::LogDispatcher {
public:
    CaptureLog() : m_previous(Log::dispatcher()) { Log::setDispatcher(this); }
    ~CaptureLog() override { Log::setDispatcher(m_previous); }

    struct Entry {
        std::string sourceFile;
        u32 line;
        Log::LogLevel level;
        std::string text;
    };

    const std::vector<Entry>& entries() const { return m_entries; }

    // True when some record at the level contains the text.
    bool contains(Log::LogLevel level, const std::string& part) const
    {
        for (const Entry& e : m_entries)
            if (e.level == level && e.text.find(part) != std::string::npos)
                return true;
        return false;
    }
    bool contains(const std::string& part) const
    {
        for (const Entry& e : m_entries)
            if (e.text.find(part) != std::string::npos)
                return true;
        return false;
    }
    void clear() { m_entries.clear(); }

protected:
    void dispatch(const Log::LogRecord& r) override
    {
        Threads::MutexLocker lock(m_mutex);
        m_entries.push_back({r.sourceFile(), r.line(), r.level(), r.text()});
    }

private:
    Log::LogDispatcher* m_previous;
    Threads::Mutex m_mutex;
    std::vector<Entry> m_entries;
};

}  // namespace TestSupport
