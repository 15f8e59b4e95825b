// Runs a program as a child process with its standard input, output and error on pipes.
// Everything the child writes is collected into two byte queues without ever blocking on a
// read; the caller takes bytes or whole lines from them and writes text to the child's input.
// The program and its arguments reach the child as separate arguments, never through a
// command line that could be split differently.
//
// Also here: sleeping, and opening a document or address with the desktop's default handler.
#pragma once

#include "runtime/Types.h"

#include <memory>
#include <string>

namespace Utils {

class ChildProcessImpl;

class ChildProcess {
public:
    ChildProcess();
    // A child that still runs is terminated with exit code 0xFFFFFFFF and waited for.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Settings, ignored while a child runs. An empty working directory means the parent's.
    void setProgram(const std::string& program);
    void setWorkingDirectory(const std::string& directory);
    void addArgument(const std::string& argument);

    // Starts the program; false when a child still runs or the start failed (exitCode() then
    // gives the Windows error of the failure).
    bool start();
    bool isRunning();

    // Copies up to maximum bytes from the front of the collected output and drops them.
    u32 readOutput(void* destination, u32 maximum);
    // One line of the collected output or error text (see Utils::ByteQueue::readLine).
    bool readOutputLine(std::string& line);
    bool readErrorLine(std::string& line);

    // Writes all the text's bytes to the child's input, blocking while the pipe is full.
    // False when no child runs or it no longer reads its input.
    bool writeInput(const std::string& text);

    // Ends a running child at once with that exit code.
    void terminate(u32 exitCode);
    // Waits at most 5 seconds; true when the child has ended.
    bool waitForExit();
    // Waits without limit.
    void waitUntilExit();
    // The exit code of the child that ended, or the Windows error of the last failed start.
    u32 exitCode();

    // The command as text, program in double quotes and each argument holding a blank or a
    // tab in double quotes. For log lines only: it is never run.
    std::string commandLine() const;

private:
    std::unique_ptr<ChildProcessImpl> m_impl;
};

// Sleeps for that many milliseconds.
void sleepMilliseconds(u32 milliseconds);

// Opens a local file or folder that exists, or an http or https address, with the desktop's
// default handler; directory (when not empty) is where a relative target is looked for and
// where the handler starts. True when the handler was started; any other target is refused.
bool shellOpen(const std::string& target, const std::string& directory);
// The same for UTF-16 texts.
bool shellOpen(const std::u16string& target, const std::u16string& directory);

}  // namespace Utils
