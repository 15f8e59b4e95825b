// Test helper: runs the real snapshot helper program with its standard streams on pipes, in
// the environment of the test (VELDRIN_ROOT, VELDRIN_MACHINE), and reads its replies.
#pragma once

#include "platform/Process.h"

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

class OmbrixRun {
public:
    explicit OmbrixRun(const std::vector<std::string>& arguments = {})
    {
        m_started = m_process.start(VELDRIN_OMBRIX, arguments, std::string(), 1 << 20);
    }

    bool started() const { return m_started; }
    int pid() const { return m_process.processId(); }

    bool send(const std::string& text) { return m_process.writeInput(text.data(), static_cast<u32>(text.size())); }
    // Only a running helper is signalled: the process id of one that ended may be 0 or another
    // process's by now, and kill(0, ...) would reach the test runner's whole process group.
    void signal(int number)
    {
        if (m_process.isRunning() && m_process.processId() > 0)
            ::kill(m_process.processId(), number);
    }

    // The next reply line (without its line end); false when none came within the limit or
    // the program ended first.
    bool readLine(std::string& line, std::chrono::seconds limit = std::chrono::seconds(120))
    {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t end = m_output.find('\n');
            if (end != std::string::npos) {
                line = m_output.substr(0, end);
                m_output.erase(0, end + 1);
                return true;
            }
            if (!m_process.isRunning() || std::chrono::steady_clock::now() > until)
                return false;
            collect();
            if (m_process.hasEnded()) {
                collect();
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Sends a command and answers its one reply line.
    std::string ask(const std::string& command)
    {
        std::string line;
        if (!send(command + "\n") || !readLine(line))
            return "<no reply>";
        return line;
    }

    // Waits for the program's end; its exit code, and the output it wrote since the last
    // line read. A program still running after the limit is killed (exit code -1), so that a
    // helper that never ends fails the test instead of holding it.
    int wait(std::string* rest = nullptr, std::chrono::seconds limit = std::chrono::seconds(300))
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!m_process.hasEnded()) {
            if (std::chrono::steady_clock::now() > until) {
                signal(SIGKILL);
                m_process.waitForEnd();
                collect();
                m_process.closePipes();
                return -1;
            }
            collect();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        collect();
        m_process.closePipes();
        if (rest)
            *rest = m_output;
        return static_cast<int>(m_process.exitCode());
    }

    // Everything the program wrote to its standard error so far.
    const std::string& errors()
    {
        collect();
        return m_errors;
    }

    // Closes the program's standard input: the program sees the end of its input.
    void closeInput() { m_process.closeInput(); }

private:
    void collect()
    {
        for (auto [stream, text] : {std::pair{Platform::Process::stdOutput, &m_output},
                                    std::pair{Platform::Process::stdError, &m_errors}}) {
            while (u32 n = m_process.available(stream)) {
                std::vector<char> buffer(n);
                u32 done = 0;
                if (!m_process.read(stream, buffer.data(), n, done) || done == 0)
                    break;
                text->append(buffer.data(), done);
            }
        }
    }

    Platform::Process m_process;
    bool m_started = false;
    std::string m_output;
    std::string m_errors;
};

}  // namespace TestSupport
