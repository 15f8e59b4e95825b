// Command lines from the process's standard input for a console program that must clean up
// before it ends: a termination request (SIGTERM, SIGINT, SIGHUP) or a closed output pipe
// (SIGPIPE) ends the reading like the end of the input does, instead of killing the process,
// so that the program can undo what it made first.
//
// While an object exists those signals are held back from their default action; writes to a
// closed pipe then fail with an error instead.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

namespace Platform {

class CommandInput {
public:
    // lineWithNul and lineTooLong: a line was read and refused; its text is not given.
    enum Outcome { line, endOfInput, stopSignal, lineWithNul, lineTooLong };

    // The longest line taken, without its line end. A longer one is dropped as it arrives (never
    // held whole) and answered as lineTooLong once its end has come.
    static constexpr std::size_t kMaxLineLength = 4096;

    CommandInput();
    // Gives the signals their previous handling back (a stop signal that arrived is then no
    // longer pending).
    ~CommandInput();
    CommandInput(const CommandInput&) = delete;
    CommandInput& operator=(const CommandInput&) = delete;

    // Blocks until a whole line (without its line end), the end of the input (a last line
    // without a line end is given first) or a stop signal. A line holding a NUL byte, which
    // would cut the command short, is refused as a whole. The bytes read are looked at once.
    Outcome readLine(std::string& text);

    // Whether a stop signal has come, looked at without waiting. One that has is taken here:
    // the next readLine answers stopSignal at once, before any line still to be read.
    bool stopPending();

    // The stop signal that ended the reading; 0 when none did.
    int signalNumber() const { return m_signal; }

private:
    sigset_t m_previous;
    int m_signalFd = -1;
    int m_signal = 0;
    // stopPending took a stop signal that readLine has not answered yet.
    bool m_stopTaken = false;
    // A line's bytes read so far; where the search for its end goes on.
    std::string m_buffer;
    std::size_t m_searched = 0;
    // The line being read is too long; its bytes are dropped until its end.
    bool m_discarding = false;
    bool m_ended = false;
};

}  // namespace Platform
