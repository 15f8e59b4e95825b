/*
 * Writes each event twice: as a syslog datagram sent without waiting to the socket that
 * syslogSocketPath names, and as one line appended to the source's file under the state folder.
 * Before a line would take that file past kEventLogFileLimit, the file is renamed to
 * "<source>.log.1". EventSource::open checks the name and makes the folder before any object
 * exists. The constructor opens the datagram socket once, and report serializes callers through
 * m_mutex so that rotations and appends from several threads do not interleave.
 */
#include "platform/EventLog.h"

#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Platform {

namespace {

// syslog's facility "daemon" and the severities of the three event types.
constexpr int kFacilityDaemon = 3 << 3;
constexpr int kSeverityError = 3;
constexpr int kSeverityWarning = 4;
constexpr int kSeverityInformation = 6;

// Any type other than error or warning, unknown values included, is written as Information.
const char* eventTypeName(u16 type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
        return "Error";
    case EVENTLOG_WARNING_TYPE:
        return "Warning";
    default:
        return "Information";
    }
}

int severity(u16 type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
        return kSeverityError;
    case EVENTLOG_WARNING_TYPE:
        return kSeverityWarning;
    default:
        return kSeverityInformation;
    }
}

// Trailing breaks are dropped first, then each remaining CR or LF becomes one blank: "a\r\nb\n"
// becomes "a  b".
std::string oneLine(const std::string& text)
{
    std::string out = text;
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n'))
        out.pop_back();
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return out;
}

// Local time in the given format; the 64-byte buffer holds both formats used in this file.
std::string timeText(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

}  // namespace

std::string eventLogFolder() { return stateFolder() + "/eventlog"; }

std::string eventLogFilePath(const std::string& source) { return eventLogFolder() + "/" + source + ".log"; }

std::string syslogSocketPath()
{
    const std::string root = veldrinRoot();
    return root.empty() ? std::string("/dev/log") : root + "/run/syslog";
}

std::unique_ptr<EventSource> EventSource::open(const std::string& source)
{
    // The name becomes part of a file name under eventLogFolder(), so a name that would leave that
    // folder or carry control characters is refused before anything is created.
    bool valid = !source.empty() && source != "." && source != ".." && source.size() <= 255;
    for (char c : source)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            valid = false;
    if (!valid) {
        setLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!ensureFolder(eventLogFolder()))
        return nullptr;
    return std::unique_ptr<EventSource>(new EventSource(source));
}

EventSource::EventSource(const std::string& source) : m_source(source)
{
    // A socket that fails to open leaves m_syslog at -1; report then writes only the file.
    m_syslog = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

EventSource::~EventSource()
{
    if (m_syslog >= 0)
        ::close(m_syslog);
}

i32 EventSource::report(u16 type, u32 eventId, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string message = oneLine(text);

    if (m_syslog >= 0) {
        const std::string socketPath = syslogSocketPath();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A socket path too long for sun_path skips syslog silently, and the file line is still
        // written.
        if (socketPath.size() < sizeof(address.sun_path)) {
            std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
            // The priority is facility | severity: an error gives 24 | 3 = 27, so its datagram
            // starts with "<27>".
            const std::string datagram = "<" + std::to_string(kFacilityDaemon | severity(type)) + ">" +
                                         timeText("%b %e %H:%M:%S") + " " + m_source + "[" +
                                         std::to_string(::getpid()) + "]: " + message;
            // Dropped when nobody listens, as syslog itself drops it.
            (void)::sendto(m_syslog, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
    }

    char id[16];
    // Eight hex digits, so event 7 gives "0x00000007"; 16 bytes hold those 10 characters and the
    // terminator.
    std::snprintf(id, sizeof id, "0x%08X", eventId);
    const std::string line = timeText("%Y-%m-%d %H:%M:%S") + " " + eventTypeName(type) + " " + id + " " + message + "\n";
    const std::string path = eventLogFilePath(m_source);
    struct stat st;
    // The size is checked before writing: with the file at 1,048,500 bytes and a 100-byte line,
    // 1,048,600 > 1,048,576, so the file is renamed (any earlier .1 replaced) and the open below
    // creates a fresh one.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<u64>(st.st_size) + line.size() > kEventLogFileLimit)
        ::rename(path.c_str(), (path + ".1").c_str());
    // Written only to a regular file of its own: a link in its place is not followed, and a FIFO
    // would block open() until someone reads it, with the caller's locks held.
    const int fd = openRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return lastError();
    const ssize_t written = ::write(fd, line.data(), line.size());
    // errno is kept before close, which may change it; a short write with no error is reported as
    // ENOSPC.
    const int err = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size()))
        return setLastErrorFromErrno(written < 0 ? err : ENOSPC);
    return ERROR_SUCCESS;
}

}  // namespace Platform
