// The event log as the service writes it: each event goes to syslog (facility daemon, the
// source name as ident, the priority from the event type) and, one line per event, to the
// source's log file in the state folder, which a person or a test reads back.
//
// Under VELDRIN_ROOT the syslog socket is $VELDRIN_ROOT/run/syslog (the root's stand-in; no
// listener means the datagram is dropped, as syslog drops it without a daemon), so nothing a
// test writes reaches the host's log.
//
// The log file is kept below 1 MiB: when an event would take it past that, the file becomes
// "<source>.log.1" (replacing an older one) and a new file is begun.
#pragma once

#include "base/Types.h"

#include <memory>
#include <mutex>
#include <string>

namespace Platform {

// Event types; Windows's values.
enum : u16 {
    EVENTLOG_ERROR_TYPE = 1,
    EVENTLOG_WARNING_TYPE = 2,
    EVENTLOG_INFORMATION_TYPE = 4,
};

constexpr u64 kEventLogFileLimit = 1024 * 1024;

// The folder of the event-log files and the file of one source.
std::string eventLogFolder();
std::string eventLogFilePath(const std::string& source);
// The datagram socket syslog listens on.
std::string syslogSocketPath();

class EventSource {
public:
    // Null (ERROR_INVALID_NAME) for a source name that cannot name a file: empty, with '/', a
    // control character, or "." / "..".
    static std::unique_ptr<EventSource> open(const std::string& source);
    ~EventSource();
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    const std::string& source() const { return m_source; }

    // Writes one event (from any thread) with its expanded text (line breaks become blanks, trailing ones are
    // dropped). ERROR_SUCCESS when the log file took it; syslog is best effort.
    i32 report(u16 type, u32 eventId, const std::string& text);

private:
    explicit EventSource(const std::string& source);

    std::mutex m_mutex;
    std::string m_source;
    int m_syslog = -1;
};

}  // namespace Platform
