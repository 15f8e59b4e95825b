/*
 * Nearly every call first polls: bytes waiting on the output and error pipes are moved into the
 * two ByteQueues without blocking, and once the child has ended, finish takes its last output and
 * exit code and closes the pipes. Reads are then served from the queues, and settings change only
 * when no child runs.
 */
#include "runtime/ChildProcess.h"

#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/Shell.h"
#include "runtime/ByteQueue.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace Utils {

namespace {

// A child may write this much output while the parent is busy, where the system allows it.
constexpr u32 kOutputPipeSize = 0x1000000;
// The limit used by waitForExit.
constexpr u32 kBoundedWaitMilliseconds = 5000;

}  // namespace

class ChildProcessImpl {
public:
    // Collects what the child has written and notices its end.
    void poll()
    {
        if (!m_process.isRunning())
            return;
        drain(Platform::Process::stdOutput, m_outputQueue);
        drain(Platform::Process::stdError, m_errorQueue);
        // The pipes are drained before the end is checked, so bytes written just before the end
        // are collected either here or in finish.
        if (m_process.hasEnded())
            finish();
    }

    // After the child has ended: a pause for output still on its way, a last drain, the exit
    // code, and every pipe closed.
    void finish()
    {
        sleepMilliseconds(100);
        drain(Platform::Process::stdOutput, m_outputQueue);
        drain(Platform::Process::stdError, m_errorQueue);
        m_exitCode = m_process.exitCode();
        m_process.closePipes();
        LOG_DEBUG << "Child process " << m_processId << " ended with exit code " << m_exitCode;
        m_processId = 0;
    }

    // Reads only what the pipe holds now, so it never blocks.
    void drain(Platform::Process::Stream stream, ByteQueue& queue)
    {
        u32 available = m_process.available(stream);
        if (available == 0)
            return;
        u32 before = queue.size();
        // appendSpace grows the queue size by available at once, so a short or failed read cuts
        // the queue back to the bytes actually read: before 100, available 50 and done 30 give
        // truncate(130).
        u8* space = queue.appendSpace(available);
        u32 done = 0;
        bool ok = m_process.read(stream, space, available, done);
        if (!ok || done < available)
            queue.truncate(before + done);
        if (!ok)
            LOG_WARNING << "Could not read from child process " << m_processId << ": "
                        << osErrorDescription(Platform::lastError());
    }

    bool start()
    {
        // Polling first lets a child that has just ended be finished, with its exit code taken,
        // before the running check.
        poll();
        if (m_process.isRunning())
            return false;
        // Output of an earlier child still left in the queues is discarded.
        m_outputQueue.clear();
        m_errorQueue.clear();
        std::vector<std::string> arguments(m_arguments.begin(), m_arguments.end());
        // Built before the start, only for the log lines.
        std::string command = commandLine();
        if (!m_process.start(m_program, arguments, m_workingDirectory, kOutputPipeSize)) {
            // Holds the error of the failed start, which exitCode() then returns.
            m_exitCode = static_cast<u32>(Platform::lastError());
            LOG_WARNING << "Could not start " << command << ": " << osErrorDescription(Platform::lastError());
            return false;
        }
        m_processId = static_cast<u32>(m_process.processId());
        // Reset so that exitCode() gives 0 while this child runs.
        m_exitCode = 0;
        LOG_VERBOSE << "Started child process " << m_processId << ": " << command;
        return true;
    }

    // Polls every 10 ms until the child has ended or the time is up (no limit for 0).
    bool wait(u32 limitMilliseconds)
    {
        auto started = std::chrono::steady_clock::now();
        for (;;) {
            poll();
            if (!m_process.isRunning())
                break;
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            if (limitMilliseconds && elapsed.count() >= limitMilliseconds)
                break;
            sleepMilliseconds(10);
        }
        // A last poll after a timeout catches an end that came during the final sleep.
        poll();
        return !m_process.isRunning();
    }

    std::string commandLine() const
    {
        std::string text = "\"" + m_program + "\"";
        for (const std::string& a : m_arguments) {
            // Only blanks and tabs cause quoting: program tool with arguments -v and my file gives
            // "tool" -v "my file".
            if (a.find_first_of(" \t") != std::string::npos)
                text += " \"" + a + "\"";
            else
                text += " " + a;
        }
        return text;
    }

    std::string m_program;
    std::string m_workingDirectory;
    std::deque<std::string> m_arguments;
    ByteQueue m_outputQueue;
    ByteQueue m_errorQueue;
    Platform::Process m_process;
    u32 m_processId = 0;
    u32 m_exitCode = 0;
};

ChildProcess::ChildProcess() : m_impl(std::make_unique<ChildProcessImpl>()) {}

ChildProcess::~ChildProcess()
{
    // Polled first so that an ended child is finished normally; a running one is terminated,
    // polled, then waited for without limit, so the destructor returns only once the child no
    // longer reports running.
    m_impl->poll();
    if (m_impl->m_process.isRunning()) {
        m_impl->m_process.terminate(0xFFFFFFFFu);
        m_impl->poll();
        m_impl->wait(0);
    }
}

void ChildProcess::setProgram(const std::string& program)
{
    // Polling first lets settings change as soon as an ended child has been noticed.
    m_impl->poll();
    if (!m_impl->m_process.isRunning())
        m_impl->m_program = program;
}

void ChildProcess::setWorkingDirectory(const std::string& directory)
{
    m_impl->poll();
    if (!m_impl->m_process.isRunning())
        m_impl->m_workingDirectory = directory;
}

void ChildProcess::addArgument(const std::string& argument)
{
    m_impl->poll();
    if (!m_impl->m_process.isRunning())
        m_impl->m_arguments.push_back(argument);
}

bool ChildProcess::start() { return m_impl->start(); }

bool ChildProcess::isRunning()
{
    m_impl->poll();
    return m_impl->m_process.isRunning();
}

u32 ChildProcess::readOutput(void* destination, u32 maximum)
{
    m_impl->poll();
    ByteQueue& q = m_impl->m_outputQueue;
    // n == 0 returns before peek, which gives null for a length of 0; otherwise peek joins the
    // first n bytes into one contiguous range for the copy.
    u32 n = std::min(q.size(), maximum);
    if (n == 0)
        return 0;
    std::memcpy(destination, q.peek(0, n), n);
    q.consume(n);
    return n;
}

bool ChildProcess::readOutputLine(std::string& line)
{
    m_impl->poll();
    return m_impl->m_outputQueue.readLine(line);
}

bool ChildProcess::readErrorLine(std::string& line)
{
    m_impl->poll();
    return m_impl->m_errorQueue.readLine(line);
}

bool ChildProcess::writeInput(const std::string& text)
{
    m_impl->poll();
    if (!m_impl->m_process.isRunning())
        return false;
    if (!m_impl->m_process.writeInput(text.data(), static_cast<u32>(text.size()))) {
        LOG_WARNING << "Could not write to child process " << m_impl->m_processId << ": "
                    << osErrorDescription(Platform::lastError());
        return false;
    }
    return true;
}

void ChildProcess::terminate(u32 exitCode)
{
    m_impl->poll();
    if (!m_impl->m_process.isRunning())
        return;
    LOG_VERBOSE << "Terminating child process " << m_impl->m_processId;
    m_impl->m_process.terminate(exitCode);
    // A poll right after terminating takes the exit code if the end is already reported; otherwise
    // a later call notices it.
    m_impl->poll();
}

bool ChildProcess::waitForExit() { return m_impl->wait(kBoundedWaitMilliseconds); }

void ChildProcess::waitUntilExit() { m_impl->wait(0); }

// Not polled, so the real code of a child appears only after some call that polls has seen its
// end.
u32 ChildProcess::exitCode() { return m_impl->m_exitCode; }

std::string ChildProcess::commandLine() const { return m_impl->commandLine(); }

void sleepMilliseconds(u32 milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool shellOpen(const std::string& target, const std::string& directory)
{
    if (Platform::shellOpen(target, directory))
        return true;
    // A failed open is logged with the platform error and reported as false.
    LOG_WARNING << "Could not open " << target << ": " << osErrorDescription(Platform::lastError());
    return false;
}

bool shellOpen(const std::u16string& target, const std::u16string& directory)
{
    // Both texts go through UTF-8 to the narrow overload, which does the opening and the logging.
    return shellOpen(toUTF8(target), toUTF8(directory));
}

}  // namespace Utils
