/*
 * Turns each logging statement into a record that collects its text in a string stream and, when
 * destroyed, hands itself once to the process-wide sink held in an atomic pointer. A sink first
 * drops records below its minimum level, then its dispatch writes the rest: the file sink as one
 * formatted line, the queue by keeping a copy under logMutex and passing the record on to the
 * sinks attached to it. Replay hands the kept records to a sink that joins later. Records from the
 * platform layer come in through a hook installed at static initialisation.
 */
#include "runtime/Log.h"

#include "platform/LogHook.h"
#include "runtime/UTF.h"

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <iostream>

namespace Log {

Threads::Mutex logMutex;

namespace {

// Every record's destructor reads this on whatever thread it runs, and setDispatcher swaps it,
// hence atomic. While it is null, records go nowhere.
std::atomic<LogDispatcher*> g_dispatcher{nullptr};

// The platform layer below the runtime logs through a hook; its records join this log with
// their own file and line. Installed when the log is linked into a program.
void platformRecord(Platform::LogLevel level, const char* sourceFile, u32 line, const std::string& text)
{
    // The platform level is cast straight to LogLevel, so its values are read as the same numbers.
    LogRecord record(sourceFile, line, static_cast<LogLevel>(level));
    record << text;
}

// Evaluated at static initialisation. The comma yields true only so that the call has a variable
// to initialise.
[[maybe_unused]] const bool g_platformHookInstalled = (Platform::setLogHook(platformRecord), true);

}  // namespace

void writeLevelName(std::ostream& os, LogLevel level)
{
    switch (level) {
    case llDebug:
        os << "debug";
        break;
    case llVerbose:
        os << "verbose";
        break;
    case llInfo:
    case llNotice:
        os << "info";
        break;
    case llWarning:
        os << "warning";
        break;
    case llError:
        os << "error";
        break;
    default:
        os << "<unknown>";
        break;
    }
}

LogRecord::LogRecord(const char* sourceFile, u32 line, LogLevel level)
    : m_sourceFile(sourceFile ? sourceFile : ""), m_line(line), m_level(level), m_dispatched(false)
{
}

// Used when the queue keeps a record. A string stream cannot be copied, so the text is carried
// over as a string.
LogRecord::LogRecord(const LogRecord& other)
    : m_sourceFile(other.m_sourceFile),
      m_line(other.m_line),
      m_level(other.m_level),
      m_timestamp(other.m_timestamp),
      m_text(other.m_text.str()),
      m_dispatched(other.m_dispatched)
{
    // Keep appending after the copied text, not over it.
    m_text.seekp(0, std::ios_base::end);
}

LogRecord::~LogRecord()
{
    if (m_dispatched)
        return;
    // Set before the record is handed over, so the copies the queue makes during dispatch carry
    // the flag and their own destructors do not dispatch again.
    m_dispatched = true;
    // With no sink set, the record is lost.
    if (LogDispatcher* sink = g_dispatcher.load())
        sink->log(*this);
}

LogRecord& LogRecord::operator<<(const std::u16string& text)
{
    m_text << Utils::toUTF8(text);
    return *this;
}

LogRecord& LogRecord::operator<<(const wchar_t* text)
{
    writeWide(*this, text);
    return *this;
}

LogRecord& LogRecord::operator<<(const std::wstring& text)
{
    writeWideString(*this, text);
    return *this;
}

std::string LogRecord::format() const
{
    std::ostringstream line;
    line << "[" << m_timestamp.toTimeOfDayText() << "] (";
    writeLevelName(line, m_level);
    line << ") " << m_sourceFile << ":" << m_line << ": " << m_text.str();
    return line.str();
}

void writeWide(LogRecord& record, const wchar_t* text)
{
    if (!text)
        return;
    char buffer[2048];
    std::string out;
    std::mbstate_t state{};
    char one[MB_LEN_MAX];
    // Convert character by character so that the text ends before the first character that
    // cannot be converted, and never exceeds 2047 bytes.
    for (const wchar_t* p = text; *p; ++p) {
        const size_t n = std::wcrtomb(one, *p, &state);
        // wcrtomb answers (size_t)-1 for a character that has no multibyte form. Example: 1023
        // two-byte characters give 2046 bytes; the next one would make 2048, above 2047, so the
        // text stops there.
        if (n == static_cast<size_t>(-1) || out.size() + n > sizeof(buffer) - 1)
            break;
        out.append(one, n);
    }
    record << out;
}

void writeWideString(LogRecord& record, const std::wstring& text) { writeWide(record, text.c_str()); }

void LogDispatcher::log(const LogRecord& record)
{
    // With the default minimum of llDebug, every record passes.
    if (record.level() < m_minimumLevel)
        return;
    dispatch(record);
}

// A null or empty path leaves the file closed, and dispatch then writes nothing. Mode "w" empties
// an existing file.
LogDispatcherFILE::LogDispatcherFILE(const char* pathUtf8) : m_path(pathUtf8 ? pathUtf8 : ""), m_file(nullptr)
{
    if (!m_path.empty())
        m_file = std::fopen(m_path.c_str(), "w");
}

LogDispatcherFILE::~LogDispatcherFILE()
{
    if (m_file)
        std::fclose(m_file);
}

void LogDispatcherFILE::dispatch(const LogRecord& record)
{
    if (!m_file)
        return;
    const std::string line = record.format() + "\n";
    std::fwrite(line.data(), 1, line.size(), m_file);
    // Flushed after each record, so the file holds every line so far even when the process ends
    // without closing it.
    std::fflush(m_file);
}

LogDispatcherQueue::~LogDispatcherQueue()
{
    // The queue owns the sinks still attached at its end. removeDispatcher only takes a pointer
    // out of the set and does not delete it.
    Threads::MutexLocker lock(logMutex);
    for (LogDispatcher* d : m_dispatchers)
        delete d;
    m_dispatchers.clear();
}

void LogDispatcherQueue::dispatch(const LogRecord& record)
{
    // logMutex is recursive, so an attached sink that is itself a queue can take it again on this
    // thread.
    Threads::MutexLocker lock(logMutex);
    if (m_head.size() < kHeadRecords) {
        m_head.push_back(record);
    } else {
        // Example: records 1 to 5000 fill the head and the next 20000 fill the tail. Record 25001
        // pushes out the oldest tail record and raises the dropped count to 1.
        if (m_tail.size() >= kTailRecords) {
            m_tail.pop_front();
            ++m_dropped;
        }
        m_tail.push_back(record);
    }
    for (LogDispatcher* d : m_dispatchers)
        d->log(record);
}

void LogDispatcherQueue::addDispatcher(LogDispatcher* dispatcher)
{
    Threads::MutexLocker lock(logMutex);
    m_dispatchers.insert(dispatcher);
}

void LogDispatcherQueue::removeDispatcher(LogDispatcher* dispatcher)
{
    Threads::MutexLocker lock(logMutex);
    m_dispatchers.erase(dispatcher);
}

void LogDispatcherQueue::replay(LogDispatcher* dispatcher)
{
    Threads::MutexLocker lock(logMutex);
    for (const LogRecord& r : m_head)
        dispatcher->log(r);
    if (m_dropped > 0) {
        LogRecord gap(__FILE__, __LINE__, llWarning);
        gap << m_dropped << " log records of this run are no longer kept";
        // The gap record is for this dispatcher only, not for the process-wide sink.
        gap.discard();
        dispatcher->log(gap);
    }
    for (const LogRecord& r : m_tail)
        dispatcher->log(r);
}

void LogDispatcherQueue::clear()
{
    Threads::MutexLocker lock(logMutex);
    m_head.clear();
    m_tail.clear();
    m_dropped = 0;
}

size_t LogDispatcherQueue::recordCount() const
{
    Threads::MutexLocker lock(logMutex);
    return m_head.size() + m_tail.size();
}

u64 LogDispatcherQueue::droppedCount() const
{
    Threads::MutexLocker lock(logMutex);
    return m_dropped;
}

void setDispatcher(LogDispatcher* dispatcher) { g_dispatcher.store(dispatcher); }

LogDispatcher* dispatcher() { return g_dispatcher.load(); }

void printRecordToStdout(const LogRecord& record) { std::cout << record.format() << std::endl; }

void printRecordToStderr(const LogRecord& record) { std::cerr << record.format() << std::endl; }

void printRecordToDebugger(const LogRecord& record) { printRecordToStderr(record); }

}  // namespace Log
