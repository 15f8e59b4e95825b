/*
 * Turns stop signals into input. They are blocked and read through a signalfd, so readLine can
 * wait on standard input and that descriptor together. readLine keeps unread bytes between calls
 * and splits them into lines, refusing lines with a NUL or over the length limit. stopPending
 * looks for a signal without waiting and leaves it for readLine to answer first. The destructor
 * drains pending signals before it restores the old mask.
 */
#include "platform/CommandInput.h"

#include <cerrno>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace Platform {

namespace {

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        sigaddset(&set, s);
    return set;
}

}  // namespace

CommandInput::CommandInput()
{
    sigset_t set = stopSignals();
    // Blocking is required for signalfd to receive these signals; the old mask is saved so the
    // destructor can restore it.
    sigprocmask(SIG_BLOCK, &set, &m_previous);
    // Nonblocking, so drain loops stop at once when nothing is pending. If this fails, the
    // descriptor stays negative and only standard input is watched.
    m_signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

CommandInput::~CommandInput()
{
    // A stop signal still pending would act once unblocked: take it first.
    if (m_signalFd >= 0) {
        signalfd_siginfo info;
        while (::read(m_signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        }
        ::close(m_signalFd);
    }
    sigprocmask(SIG_SETMASK, &m_previous, nullptr);
}

bool CommandInput::stopPending()
{
    // Once a signal has been seen, every later call answers true.
    if (m_signal != 0)
        return true;
    signalfd_siginfo info;
    if (m_signalFd >= 0 && ::read(m_signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        m_signal = static_cast<int>(info.ssi_signo);
        m_stopTaken = true;
        return true;
    }
    return false;
}

CommandInput::Outcome CommandInput::readLine(std::string& text)
{
    // A signal taken by stopPending is answered exactly once, before any buffered line.
    if (m_stopTaken) {
        m_stopTaken = false;
        text.clear();
        return stopSignal;
    }
    for (;;) {
        // Only the bytes not yet searched are searched: reading stays linear however the line
        // arrives.
        const std::size_t end = m_buffer.find('\n', m_searched);
        if (end != std::string::npos) {
            const bool wasDiscarding = m_discarding;
            // A NUL anywhere before the line end refuses the line, even when its length is
            // acceptable.
            const bool hasNul = m_buffer.find('\0') < end;
            text.assign(m_buffer, 0, end);
            m_buffer.erase(0, end + 1);
            m_searched = 0;
            m_discarding = false;
            // For example, a line of 4097 bytes gives end 4097 > 4096 and is refused, while one of
            // exactly 4096 bytes is accepted.
            if (wasDiscarding || end > kMaxLineLength) {
                text.clear();
                return lineTooLong;
            }
            if (hasNul) {
                text.clear();
                return lineWithNul;
            }
            return line;
        }
        m_searched = m_buffer.size();
        // No line end within more than the limit means the line is already too long, so the bytes
        // are dropped rather than held.
        if (m_buffer.size() > kMaxLineLength) {
            // Too long already: drop what came, remember it, and look for the line's end.
            m_discarding = true;
            m_buffer.clear();
            m_searched = 0;
        }
        // Leftover text without a line end is given as the last line, and the next call answers
        // endOfInput.
        if (m_ended) {
            text.clear();
            if (m_discarding) {
                m_discarding = false;
                return lineTooLong;
            }
            if (m_buffer.empty())
                return endOfInput;
            text.swap(m_buffer);
            m_buffer.clear();
            m_searched = 0;
            if (text.find('\0') != std::string::npos) {
                text.clear();
                return lineWithNul;
            }
            return line;
        }
        pollfd fds[2] = {{0, POLLIN, 0}, {m_signalFd, POLLIN, 0}};
        int n = ::poll(fds, m_signalFd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A poll failure other than an interruption is treated as the end of the input.
            m_ended = true;
            continue;
        }
        // The signal is checked before standard input, so a signal that arrives together with data
        // wins, and buffered bytes are kept.
        if (m_signalFd >= 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo info;
            if (::read(m_signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                m_signal = static_cast<int>(info.ssi_signo);
                return stopSignal;
            }
        }
        // Hang-up and error states also lead to a read, so that it returns 0 or fails and the
        // input is marked ended.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            char chunk[4096];
            ssize_t got = ::read(0, chunk, sizeof(chunk));
            if (got > 0)
                m_buffer.append(chunk, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                m_ended = true;
        }
    }
}

}  // namespace Platform
