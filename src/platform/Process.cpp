#include "platform/Process.h"

#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/Privileges.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <sstream>
#include <thread>

extern char** environ;

namespace Platform {

namespace {

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Pipe ends must not land on 0, 1 or 2: the child's standard streams are set up by dup2 in
// that order, which would overwrite an end that happened to sit there.
bool moveAboveStandardStreams(int& fd)
{
    if (fd > 2)
        return true;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return false;
    ::close(fd);
    fd = moved;
    return true;
}

// A pipe whose two ends are closed on exec: only the dup2 in the child makes an end inherited.
bool makePipe(int ends[2])
{
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    if (!moveAboveStandardStreams(ends[0]) || !moveAboveStandardStreams(ends[1])) {
        int saved = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        errno = saved;
        return false;
    }
    return true;
}

// The buffer size is a suggestion: the system caps it for unprivileged processes, so smaller
// sizes are tried until one is accepted, and the default stays when none is.
void suggestPipeSize(int fd, u32 size)
{
    for (u32 s = size; s >= 65536; s /= 2)
        if (fcntl(fd, F_SETPIPE_SZ, static_cast<int>(s)) >= 0)
            return;
}

}  // namespace

Process::~Process()
{
    if (isRunning()) {
        ::kill(m_pid, SIGKILL);
        waitForEnd();
    }
    closePipes();
}

bool Process::start(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory, u32 outputPipeSize)
{
    if (isRunning()) {
        setLastError(ERROR_BUSY);
        return false;
    }
    closePipes();
    m_exitCode = 0;
    m_terminated = false;
    if (program.empty()) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto closeAll = [&] {
        closeFd(in[0]), closeFd(in[1]), closeFd(out[0]), closeFd(out[1]), closeFd(err[0]), closeFd(err[1]);
    };
    if (!makePipe(in) || !makePipe(out) || !makePipe(err)) {
        setLastErrorFromErrno();
        closeAll();
        return false;
    }
    if (outputPipeSize)
        suggestPipeSize(out[0], outputPipeSize);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Only the three standard streams pass to the child, also of descriptors that other code
    // opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    // The child starts with no blocked signals and the default reaction to a broken pipe, so a
    // parent that ignores SIGPIPE does not pass that on.
    sigset_t none, pipeSignal;
    sigemptyset(&none);
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    bool searchPath = program.find('/') == std::string::npos;
    const auto spawn = [&] {
        return searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                          : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    };
    int rc = 0;
    if (m_withoutLookRight) {
        // A child gets the sets of the thread that starts it; this thread ends with the spawn.
        int dropped = 0;
        std::thread([&] {
            dropped = dropLookRightForPrograms();
            rc = spawn();
        }).join();
        if (dropped != 0)
            LOG_WARNING << program << " keeps the right to look at other processes (CAP_SYS_PTRACE): "
                        << std::strerror(dropped);
    } else {
        rc = spawn();
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        setLastErrorFromErrno(rc);
        closeAll();
        return false;
    }

    // The child has its ends; the parent keeps only its own, so that the child sees the end of
    // its input when the parent closes it, and a write to a child that has gone fails.
    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);
    m_input = in[1];
    m_output = out[0];
    m_error = err[0];
    fcntl(m_output, F_SETFL, fcntl(m_output, F_GETFL) | O_NONBLOCK);
    fcntl(m_error, F_SETFL, fcntl(m_error, F_GETFL) | O_NONBLOCK);
    m_pid = pid;
    setLastError(ERROR_SUCCESS);
    return true;
}

u32 Process::available(Stream stream) const
{
    int fd = stream == stdOutput ? m_output : m_error;
    int n = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0 || n < 0)
        return 0;
    return static_cast<u32>(n);
}

bool Process::read(Stream stream, void* destination, u32 n, u32& done)
{
    done = 0;
    int fd = stream == stdOutput ? m_output : m_error;
    if (fd < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    while (done < n) {
        ssize_t got = ::read(fd, static_cast<u8*>(destination) + done, n - done);
        if (got > 0) {
            done += static_cast<u32>(got);
            continue;
        }
        if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        if (errno == EINTR)
            continue;
        setLastErrorFromErrno();
        return false;
    }
    return true;
}

bool Process::writeInput(const void* data, u32 n)
{
    if (m_input < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // A write to a pipe whose reader has gone raises SIGPIPE, which would end this process.
    // The signal is blocked for the write, and one that the write raised is taken back.
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);

    bool ok = true;
    int error = 0;
    u32 written = 0;
    while (written < n) {
        ssize_t w = ::write(m_input, static_cast<const u8*>(data) + written, n - written);
        if (w >= 0) {
            written += static_cast<u32>(w);
            continue;
        }
        if (errno == EINTR)
            continue;
        ok = false;
        error = errno;
        break;
    }
    if (!ok && error == EPIPE && !wasPending) {
        timespec zero = {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!ok) {
        setLastErrorFromErrno(error);
        return false;
    }
    return true;
}

void Process::reaped(int status)
{
    if (WIFEXITED(status))
        m_exitCode = static_cast<u32>(WEXITSTATUS(status));
    else if (m_terminated && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        m_exitCode = m_terminateCode;
    else if (WIFSIGNALED(status))
        m_exitCode = 128u + static_cast<u32>(WTERMSIG(status));
    m_pid = 0;
}

bool Process::hasEnded()
{
    if (!isRunning())
        return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    if (r < 0) {
        // The child cannot be waited for (someone else reaped it): it is gone.
        m_exitCode = 0;
        m_pid = 0;
        return true;
    }
    reaped(status);
    return true;
}

void Process::waitForEnd()
{
    if (!isRunning())
        return;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        m_exitCode = 0;
        m_pid = 0;
        return;
    }
    reaped(status);
}

bool Process::terminate(u32 exitCode)
{
    if (!isRunning()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // The child is not reaped before this process waits for it, so its id still names it.
    if (::kill(m_pid, SIGKILL) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    m_terminated = true;
    m_terminateCode = exitCode;
    return true;
}

void Process::closeInput()
{
    closeFd(m_input);
}

void Process::closePipes()
{
    closeFd(m_input);
    closeFd(m_output);
    closeFd(m_error);
}

std::vector<std::string> processIds()
{
    std::vector<std::string> ids;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return ids;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos)
            ids.push_back(pid);
    }
    ::closedir(proc);
    return ids;
}

std::string processStartTicks(long pid)
{
    const ProcessLookRight look;
    const std::string line = firstLineOf("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::string();
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // After the command come the state (field 3) and the fields that follow it.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field))
            return std::string();
    return field;
}

std::string bootIdentity()
{
    return firstLineOf("/proc/sys/kernel/random/boot_id");
}

}  // namespace Platform
