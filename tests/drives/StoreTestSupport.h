// What the schedule and SMART-poll store tests share: a drive that has only an identity, and
// the second process (store_probe) that reads the stores as the service does.
#pragma once

#include "support/FakeDevices.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace StoreTest {

// A drive with an identity and nothing else.
class IdentityDrive : public TestSupport::FakeDrive {
public:
    IdentityDrive(std::string driveModel, std::string driveSerial) : FakeDrive(nullptr, {})
    {
        model = std::move(driveModel);
        serial = std::move(driveSerial);
    }
};

// A running store_probe with its standard output on a pipe.
class Probe {
public:
    explicit Probe(const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> all{STORE_PROBE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, STORE_PROBE, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_out = fds[0];
    }
    ~Probe()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            close(m_out);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    pid_t pid() const { return m_pid; }

    // True when the probe has ended within milliseconds; its exit code is kept.
    bool ended(int milliseconds)
    {
        for (int waited = 0; m_pid > 0; waited += 5) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                m_pid = -1;
                return true;
            }
            if (waited >= milliseconds)
                return false;
            usleep(5000);
        }
        return m_pid == -1;
    }
    void kill9()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    int exitCode() const { return m_exitCode; }

    // Everything the probe wrote (reads until it closes its output).
    std::string output()
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_out, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_exitCode = -1;
};

// Runs the probe to its end: its output, and the exit code through exitCode.
inline std::string runProbe(const std::vector<std::string>& args, int* exitCode = nullptr)
{
    Probe probe(args);
    std::string out = probe.output();
    EXPECT_TRUE(probe.ended(20000));
    if (exitCode)
        *exitCode = probe.exitCode();
    return out;
}

}  // namespace StoreTest
