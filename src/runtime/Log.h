// Log records and the sinks they go to.
//
// A statement makes a temporary record naming its file, line and level, streams text into it,
// and when the statement ends the record hands itself once to the process-wide sink:
//
//     LOG_ERROR << "Could not open " << path << ": " << result;
#pragma once

#include "runtime/Mutex.h"
#include "runtime/Result.h"
#include "runtime/Timestamp.h"
#include "runtime/Types.h"

#include <cstdio>
#include <deque>
#include <iosfwd>
#include <set>
#include <sstream>
#include <string>

namespace Log {

enum LogLevel : i32 {
    llDebug = 0,
    llVerbose = 1,
    llInfo = 2,
    llNotice = 3,  // notable events; prints as "info"
    llWarning = 4,
    llError = 5,
};

// "debug", "verbose", "info", "info", "warning", "error"; "<unknown>" otherwise.
void writeLevelName(std::ostream& os, LogLevel level);

class LogRecord {
public:
    LogRecord(const char* sourceFile, u32 line, LogLevel level);
    LogRecord(const LogRecord& other);
    LogRecord& operator=(const LogRecord&) = delete;
    // Dispatches the record to the sink unless that has already happened.
    ~LogRecord();

    template <typename T>
    LogRecord& operator<<(const T& value)
    {
        m_text << value;
        return *this;
    }
    LogRecord& operator<<(const char* text)
    {
        if (text)
            m_text << text;
        return *this;
    }
    LogRecord& operator<<(const std::u16string& text);
    LogRecord& operator<<(const wchar_t* text);
    LogRecord& operator<<(const std::wstring& text);

    // "[hh:mm:ss.mmm] (level) file:line: text", without a line end.
    std::string format() const;

    const std::string& sourceFile() const { return m_sourceFile; }
    u32 line() const { return m_line; }
    LogLevel level() const { return m_level; }
    const Utils::Timestamp& timestamp() const { return m_timestamp; }
    std::string text() const { return m_text.str(); }

    // Marks the record as dispatched, so that its destructor does not hand it to the sink.
    void discard() { m_dispatched = true; }

private:
    std::string m_sourceFile;
    u32 m_line;
    LogLevel m_level;
    Utils::Timestamp m_timestamp;
    std::ostringstream m_text;
    bool m_dispatched;
};

// Wide text through the C library's multibyte conversion under the current locale, cut at
// 2047 bytes and before the first character that cannot be converted.
void writeWide(LogRecord& record, const wchar_t* text);
void writeWideString(LogRecord& record, const std::wstring& text);

class LogDispatcher {
public:
    LogDispatcher() = default;
    virtual ~LogDispatcher() = default;
    LogDispatcher(const LogDispatcher&) = delete;
    LogDispatcher& operator=(const LogDispatcher&) = delete;

    // Passes records at or above the minimum level on to dispatch.
    virtual void log(const LogRecord& record);

protected:
    virtual void dispatch(const LogRecord& record) = 0;

    LogLevel m_minimumLevel = llDebug;
};

// Writes each record as one flushed line to a file, which it empties when it opens it.
class LogDispatcherFILE : public LogDispatcher {
public:
    explicit LogDispatcherFILE(const char* pathUtf8);
    ~LogDispatcherFILE() override;

    bool isOpen() const { return m_file != nullptr; }
    const std::string& path() const { return m_path; }

protected:
    void dispatch(const LogRecord& record) override;

private:
    std::string m_path;
    std::FILE* m_file;
};

// Keeps the records of the run in memory and forwards each one to the sinks attached to it.
//
// The program may run for months (the service), so the queue keeps the first kHeadRecords
// records of the run and a ring of the latest kTailRecords; replay marks the gap between them.
class LogDispatcherQueue : public LogDispatcher {
public:
    static constexpr size_t kHeadRecords = 5000;
    static constexpr size_t kTailRecords = 20000;

    LogDispatcherQueue() = default;
    // Deletes every sink still attached.
    ~LogDispatcherQueue() override;

    void addDispatcher(LogDispatcher* dispatcher);
    void removeDispatcher(LogDispatcher* dispatcher);
    // Delivers every kept record, oldest first, to the dispatcher.
    void replay(LogDispatcher* dispatcher);
    void clear();

    size_t recordCount() const;
    u64 droppedCount() const;

protected:
    void dispatch(const LogRecord& record) override;

private:
    std::deque<LogRecord> m_head;
    std::deque<LogRecord> m_tail;
    u64 m_dropped = 0;
    std::set<LogDispatcher*> m_dispatchers;
};

// The process-wide sink; not owned. Whoever replaces a sink deletes the old one.
void setDispatcher(LogDispatcher* dispatcher);
LogDispatcher* dispatcher();

// Guards every queue operation.
extern Threads::Mutex logMutex;

void printRecordToStdout(const LogRecord& record);
void printRecordToStderr(const LogRecord& record);
// Linux has no debugger output channel: the line goes to standard error.
void printRecordToDebugger(const LogRecord& record);

}  // namespace Log

#define VLOG(level) ::Log::LogRecord(__FILE__, __LINE__, ::Log::level)
#define LOG_DEBUG VLOG(llDebug)
#define LOG_VERBOSE VLOG(llVerbose)
#define LOG_INFO VLOG(llInfo)
#define LOG_NOTICE VLOG(llNotice)
#define LOG_WARNING VLOG(llWarning)
#define LOG_ERROR VLOG(llError)
