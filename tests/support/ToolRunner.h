// Test helper: runs one of the world's tools (a shell command line) and takes what it printed
// and how it ended, optionally with text on its standard input.
//
//   ToolResult r = runTool("sfdisk -d '" + image + "'");             // errors joined
//   ToolResult r = runTool("python3 parse.py", ToolErrors::Apart);    // kept apart
//   ToolResult r = runToolWithInput("sfdisk '" + image + "'", script);
//
// The command runs under /bin/sh with the system folders (/usr/sbin, /sbin) ahead on PATH, where
// the disk and file-system tools live. Its output streams go to anonymous memory files, not
// pipes, so a tool that prints much cannot block on a full pipe, its input needs no writer
// beside it, and a tool that leaves a daemon behind holding its streams still ends the run.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace TestSupport {

// Where the command's standard error goes: into `output` beside its standard output, or apart
// into `errors`.
enum class ToolErrors { Joined, Apart };

struct ToolResult {
    int exitCode = -1;   // the exit status; -1 when the command did not start or exit normally
    std::string output;  // standard output (and standard error when joined)
    std::string errors;  // standard error when kept apart

    bool succeeded() const { return exitCode == 0; }
};

// Single-quoted for the shell.
inline std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace ToolRunnerDetail {

// An anonymous memory file that closes with this.
class MemoryFile {
public:
    MemoryFile() : m_fd(::memfd_create("veldrin-test-tool", MFD_CLOEXEC)) {}
    ~MemoryFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int fd() const { return m_fd; }

    bool write(const std::string& text) const
    {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return ::lseek(m_fd, 0, SEEK_SET) == 0;
    }

    std::string contents() const
    {
        std::string text;
        if (::lseek(m_fd, 0, SEEK_SET) != 0)
            return text;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    int m_fd;
};

// The process environment with the system folders ahead on PATH.
inline std::vector<std::string> toolEnvironment()
{
    std::string path = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, "PATH=", 5) == 0)
            path += std::string(":") + (*entry + 5);
        else
            environment.emplace_back(*entry);
    }
    environment.push_back(path);
    return environment;
}

}  // namespace ToolRunnerDetail

// input: the command's standard input; /dev/null when none.
inline ToolResult runTool(const std::string& command, ToolErrors errorStream = ToolErrors::Joined,
                          const std::optional<std::string>& input = std::nullopt)
{
    using ToolRunnerDetail::MemoryFile;
    ToolResult result;
    MemoryFile stdinFile, output, errors;
    if (stdinFile.fd() < 0 || output.fd() < 0 || errors.fd() < 0)
        return result;
    if (input && !stdinFile.write(*input))
        return result;

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return result;
    if (input)
        posix_spawn_file_actions_adddup2(&actions, stdinFile.fd(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output.fd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorStream == ToolErrors::Joined ? output.fd() : errors.fd(),
                                     STDERR_FILENO);

    std::vector<std::string> environment = ToolRunnerDetail::toolEnvironment();
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string shell = "/bin/sh", dashC = "-c", line = command;
    char* argv[] = {shell.data(), dashC.data(), line.data(), nullptr};

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return result;
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = output.contents();
    result.errors = errors.contents();
    return result;
}

inline ToolResult runToolWithInput(const std::string& command, const std::string& input,
                                   ToolErrors errorStream = ToolErrors::Joined)
{
    return runTool(command, errorStream, input);
}

// The tool is on the runner's PATH.
inline bool haveTool(const std::string& tool)
{
    return runTool("command -v " + shellQuoted(tool)).succeeded();
}

}  // namespace TestSupport
