// Command lines from the process's standard input for a console program that must clean up
// before it ends: a termination request (SIGTERM, SIGINT, SIGHUP) or a closed output pipe
// (SIGPIPE) ends the reading like the end of the input does, instead of killing the process,
// so that the program can undo what it made first.
//
// While an object exists those signals are held back from their default action; writes to a
// closed pipe then fail with an error instead.
#pragma once

#include <csignal>
#include <string>

namespace Platform {

class CommandInput {
public:
    enum Outcome { line, endOfInput, stopSignal };

    CommandInput();
    // Gives the signals their previous handling back (a stop signal that arrived is then no
    // longer pending).
    ~CommandInput();
    CommandInput(const CommandInput&) = delete;
    CommandInput& operator=(const CommandInput&) = delete;

    // Blocks until a whole line (without its line end), the end of the input (a last line
    // without a line end is given first) or a stop signal.
    Outcome readLine(std::string& text);

    // The stop signal that ended the reading; 0 when none did.
    int signalNumber() const { return m_signal; }

private:
    sigset_t m_previous;
    int m_signalFd = -1;
    int m_signal = 0;
    std::string m_buffer;
    bool m_ended = false;
};

}  // namespace Platform
