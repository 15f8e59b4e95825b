// What the schedule and SMART-poll store tests share: a drive that has only an identity, and
// the second process (store_probe) that reads the stores as the service does.
#pragma once

#include "devices/DeviceImplBase.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// posix_spawn gets this process's environment through environ.
extern char** environ;

namespace StoreTest {

// A fixed-disk SATA stub whose model and serial are the only values that vary. Reads fail with
// resNotReady, writes with resReadOnly, and it reports no logical devices.
class IdentityDrive : public Devices::Win32::DeviceImplBase<Devices::PhysicalDevice> {
public:
    IdentityDrive(std::string model, std::string serial)
        : DeviceImplBase(nullptr, Devices::dcPhysical), m_model(std::move(model)), m_serial(std::move(serial))
    {
    }
    void refresh() override {}
    Result createBlockReader(Utils::BlockReader*&) override { return resNotReady; }
    Result createBlockWriter(Utils::BlockWriter*&) override { return resReadOnly; }
    bool isHardwareDevice() override { return true; }
    bool containsPath(const char*) override { return false; }
    Devices::EPhysicalDeviceType getDeviceType() override { return Devices::pdtFixedDisk; }
    const char* getHardwareVendor() override { return ""; }
    const char* getHardwareModel() override { return m_model.c_str(); }
    const char* getHardwareSerial() override { return m_serial.c_str(); }
    const char* getHardwareRevision() override { return "1.0"; }
    const char* getMediaSerial() override { return ""; }
    bool isDevicePresent() override { return true; }
    bool isMediaPresent() override { return true; }
    Devices::EBusType getBusType() override { return Devices::btSATA; }
    u32 getLogicalDeviceCount() override { return 0; }
    const char* getLogicalDeviceIdentifier(u32) override { return nullptr; }
    i32 getPortNumber() override { return 0; }

private:
    std::string m_model;
    std::string m_serial;
};

// A running store_probe with its standard output on a pipe.
class Probe {
public:
    explicit Probe(const std::vector<std::string>& args)
    {
        int fds[2];
        // If pipe fails, both m_pid and m_out stay -1. The destructor then does nothing, and
        // output reads from -1 and returns empty text.
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the pipe's write end becomes standard output, and the read end is closed
        // so the child does not hold it.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // argv[0] is the probe's own path, followed by the caller's arguments.
        std::vector<std::string> all{STORE_PROBE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers point into the strings of all, which live until posix_spawn has returned.
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Even when the spawn fails, the parent's write end is still closed below, so reading sees
        // end of file at once.
        if (posix_spawn(&m_pid, STORE_PROBE, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Without this close, output() would never see end of file, because the parent itself
        // would still hold a writer.
        close(fds[1]);
        m_out = fds[0];
    }
    ~Probe()
    {
        // A probe that was never reaped is killed and waited for, so no child outlives the test as
        // a zombie.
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
        // The loop polls every 5 ms and counts sleeps, not real time. For ended(12), checks run at
        // 0, 5, 10 and 15, and the last returns false. With no child (m_pid -1), it returns true
        // and the exit code stays -1.
        for (int waited = 0; m_pid > 0; waited += 5) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // A probe ended by a signal reports exit code -1.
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
        // After kill9, ended returns true, and exitCode keeps its earlier value.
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
        // The loop ends when read returns 0 (every writer is closed) or -1, so it blocks while the
        // probe runs.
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
    // Reading to the end first drains the pipe, so a probe that writes a lot cannot block on a
    // full pipe before exiting. Then ended waits up to 20 s.
    std::string out = probe.output();
    EXPECT_TRUE(probe.ended(20000));
    if (exitCode)
        *exitCode = probe.exitCode();
    return out;
}

}  // namespace StoreTest
