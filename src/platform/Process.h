// A child process started from an argument vector, with its standard input, output and error
// on pipes. The program and its arguments go to the child exactly as given: no shell and no
// quoting rule ever splits or joins them.
//
// Windows semantics the callers rely on: a failed call leaves a Windows error number as the
// last OS error; the exit code of a child that terminate() ended is the code given to it.
#pragma once

#include "base/Types.h"

#include <string>
#include <vector>

namespace Platform {

class Process {
public:
    enum Stream { stdOutput, stdError };

    Process() = default;
    // Closes the pipes; a child that still runs is killed and reaped.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts program (searched along PATH when it names no folder) with the arguments, in the
    // working directory (the parent's when empty). The output pipe is given outputPipeSize
    // bytes of buffer where the system allows it. False with the last OS error set on failure;
    // nothing stays open then. Fails with ERROR_BUSY while a child runs.
    bool start(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& workingDirectory, u32 outputPipeSize);

    // The program start() starts next goes without the right to look at other processes (see
    // dropLookRightForPrograms): it is started from a thread of its own that lets go of the
    // right, so that the caller's threads keep theirs. Where the right cannot be taken from it,
    // it is started all the same, and that is logged.
    void setWithoutLookRight(bool without) { m_withoutLookRight = without; }

    // Started and not yet seen to have ended.
    bool isRunning() const { return m_pid > 0; }
    i32 processId() const { return m_pid; }

    // Bytes that can be read from the stream now without blocking; 0 when none or closed.
    u32 available(Stream stream) const;
    // Reads up to n bytes without blocking; done is what was read. False with the last OS
    // error on a failed read.
    bool read(Stream stream, void* destination, u32 n, u32& done);
    // Writes all n bytes to the child's input, blocking while the pipe is full. False with
    // the last OS error when the child no longer reads it or no child was started.
    bool writeInput(const void* data, u32 n);

    // True when the child has ended (it is then reaped and exitCode() is kept). Never blocks.
    bool hasEnded();
    // Blocks until the child has ended.
    void waitForEnd();
    // Ends the child at once; the exit code it reports is exitCode.
    bool terminate(u32 exitCode);
    // The exit code of the child that ended: its own exit status, the code given to
    // terminate(), or 128 + the number of a signal that ended it otherwise.
    u32 exitCode() const { return m_exitCode; }

    // Closes the parent's end of the child's input: the child reads the end of its input.
    void closeInput();
    // Closes the parent's ends of the three pipes.
    void closePipes();

private:
    void reaped(int status);

    i32 m_pid = 0;
    int m_input = -1;
    int m_output = -1;
    int m_error = -1;
    u32 m_exitCode = 0;
    bool m_terminated = false;
    u32 m_terminateCode = 0;
    bool m_withoutLookRight = false;
};

// The ids of the processes this one can see (the numbered folders of /proc), as /proc names
// them; empty when /proc cannot be read.
std::vector<std::string> processIds();

// When the process with that id started, in clock ticks after boot (field 22 of its stat line):
// with bootIdentity() it tells a process from a later one given the same id. Empty where there
// is no such process.
std::string processStartTicks(long pid);

// This boot's identity (the kernel's random boot id).
std::string bootIdentity();

}  // namespace Platform
