#include "platform/ServiceControl.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace Platform {

namespace {

const char* const kUnitSuffix = ".service";

std::string unitPath(const std::string& name) { return serviceUnitFolder() + "/" + name + kUnitSuffix; }

bool fileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs systemctl with the arguments (no shell) and waits for it; a non-zero exit status is
// ERROR_GEN_FAILURE. What it writes to its standard output goes to output when that is given.
i32 runSystemctl(const std::vector<std::string>& arguments, std::string* output = nullptr)
{
    const std::string program = systemctlProgram();
    if (!veldrinRoot().empty() && !fileExists(program)) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return ERROR_FILE_NOT_FOUND;
    }
    Process process;
    if (!process.start(program, arguments, std::string(), 0))
        return lastError();
    // Drained while it runs, so that it never blocks on a full pipe.
    char buffer[4096];
    auto drain = [&] {
        for (Process::Stream stream : {Process::stdOutput, Process::stdError}) {
            u32 done = 0;
            while (process.available(stream) && process.read(stream, buffer, sizeof buffer, done) && done) {
                if (output && stream == Process::stdOutput)
                    output->append(buffer, done);
            }
        }
    };
    while (!process.hasEnded()) {
        drain();
        ::usleep(5000);
    }
    // What it wrote just before it ended.
    drain();
    if (process.exitCode() != 0) {
        setLastError(ERROR_GEN_FAILURE);
        return ERROR_GEN_FAILURE;
    }
    return ERROR_SUCCESS;
}

// The command inside a double-quoted word of a unit line: '%' (specifiers) doubled. The manager
// takes '$' in a command literally and refuses quotes and backslashes, which
// isUnitExecutablePath keeps out.
std::string quotedUnitWord(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '%')
            out += c;
        out += c;
    }
    return out + "\"";
}

bool validUTF8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size() || (length == 2 && c < 0xC2))
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// An address the manager takes for Documentation=, without blanks or control characters.
bool documentationAddress(const std::string& text)
{
    static const char* const kSchemes[] = {"http://", "https://", "file:", "info:", "man:"};
    bool known = false;
    for (const char* scheme : kSchemes)
        known = known || text.rfind(scheme, 0) == 0;
    if (!known || !validUTF8(text))
        return false;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '\\')
            return false;
    }
    return true;
}

// A unit value on one line: control characters become blanks, '%' is doubled.
std::string unitLineValue(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            out += ' ';
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string serviceUnitFolder()
{
    const std::string root = veldrinRoot();
    return root.empty() ? std::string("/etc/systemd/system") : root + "/systemd/system";
}

std::string systemctlProgram()
{
    const std::string root = veldrinRoot();
    return root.empty() ? std::string("systemctl") : root + "/bin/systemctl";
}

bool isValidServiceName(const std::string& name)
{
    if (name.empty() || name.size() > 255 || name[0] == '.')
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                        c == '-' || c == '_' || c == '.' || c == '\\';
        if (!ok)
            return false;
    }
    return true;
}

bool isUnitExecutablePath(const std::string& path)
{
    if (path.empty() || path[0] != '/' || !validUTF8(path))
        return false;
    for (char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '\\')
            return false;
    }
    return true;
}

bool serviceUnitText(const ServiceDefinition& definition, std::string& text)
{
    if (!isUnitExecutablePath(definition.executablePath)) {
        setLastError(ERROR_INVALID_NAME);
        return false;
    }
    text = "[Unit]\n"
           "Description=" +
           unitLineValue(definition.description) + "\n";
    if (documentationAddress(definition.documentation))
        text += "Documentation=" + unitLineValue(definition.documentation) + "\n";
    // The drives' volumes are mounted and the mail server may be named by a host name. A
    // service that fails again and again is given up after five starts in five minutes.
    text += "After=local-fs.target network-online.target\n"
            "Wants=network-online.target\n"
            "StartLimitIntervalSec=300\n"
            "StartLimitBurst=5\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=" +
            quotedUnitWord(definition.executablePath) +
            "\n"
            "Restart=on-failure\n"
            "RestartSec=10\n"
            // A volume the service took out of the host's mounts comes back through a FUSE
            // daemon the service starts: stopping the service must not end the user's mount.
            "KillMode=process\n"
            "TimeoutStopSec=" +
            std::to_string(definition.stopTimeoutSeconds) +
            "\n"
            // The sandbox: none of it touches block devices (no DevicePolicy, all of /dev),
            // mounts (the service's own FUSE and kernel mounts stay in its namespace; the
            // host's mounts, where volumes are trimmed, are seen; a volume taken out of its
            // mounts is taken in the host's mount namespace, which the taking thread enters:
            // so mount namespaces stay allowed, and SYS_CHROOT is kept for setns), the file
            // hierarchy (TRIM writes its work files at any volume's root, /home and /boot
            // included) or the network the mail needs. The capabilities kept are those of device commands
            // (SYS_RAWIO, SYS_ADMIN), mounting and FUSE (SYS_ADMIN, SETUID, SETGID, MKNOD)
            // and root's file access. SYS_PTRACE passes the kernel's check for looking at
            // processes with more capabilities than the service: process 1's mount namespace
            // (the host's), and, under ProtectProc=invisible, those processes at all (what
            // holds a volume, in which mount namespace). The service keeps it out of its
            // effective set and raises it only on the thread that reads those /proc entries,
            // for as long as it reads them: at no other moment can it open another process's
            // memory, descriptors or root folder. Reading and writing other processes' memory
            // through calls stays refused: ptrace is in @debug, and process_vm_readv and
            // process_vm_writev are filtered by name. The programs the service starts (the
            // FUSE daemons and tools that parse the drives' volumes) would get SYS_PTRACE in
            // their effective set at exec: the service takes it, and SETPCAP, out of their
            // bounding set before the exec, which SETPCAP allows it.
            "NoNewPrivileges=yes\n"
            "PrivateTmp=yes\n"
            "PrivateMounts=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectHostname=yes\n"
            "ProtectProc=invisible\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "RestrictNamespaces=~cgroup ipc net pid user uts\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "SystemCallArchitectures=native\n"
            "SystemCallFilter=~@clock @cpu-emulation @debug @module @obsolete @reboot @swap process_vm_readv "
            "process_vm_writev\n"
            "SystemCallErrorNumber=EPERM\n"
            "# CAP_SYS_PTRACE is kept out of the effective set; it is raised only on the thread that reads\n"
            "# other processes' /proc entries (the host's mount namespace, what holds a volume), while it\n"
            "# reads them, and never opens another process's memory, descriptors or root folder.\n"
            "# CAP_SETPCAP takes CAP_SYS_PTRACE and itself out of the bounding set of every program the\n"
            "# service starts (the FUSE daemons and tools that parse the drives' volumes): they hold neither.\n"
            "CapabilityBoundingSet=" +
            std::string(kServiceCapabilities) +
            "\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n";
    return true;
}

i32 openServiceManager()
{
    if (!ensureFolder(serviceUnitFolder()))
        return lastError();
    if (::access(serviceUnitFolder().c_str(), W_OK) != 0)
        return setLastErrorFromErrno();
    return ERROR_SUCCESS;
}

i32 openService(const std::string& name)
{
    if (!isValidServiceName(name) || !fileExists(unitPath(name))) {
        setLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    return ERROR_SUCCESS;
}

i32 createService(const ServiceDefinition& definition)
{
    if (!isValidServiceName(definition.name)) {
        setLastError(ERROR_INVALID_NAME);
        return ERROR_INVALID_NAME;
    }
    const std::string path = unitPath(definition.name);
    if (fileExists(path)) {
        setLastError(ERROR_SERVICE_EXISTS);
        return ERROR_SERVICE_EXISTS;
    }
    std::string text;
    if (!serviceUnitText(definition, text))
        return lastError();
    if (!writeFileAtomically(path, text))
        return lastError() ? lastError() : ERROR_CANTWRITE;
    if (i32 e = runSystemctl({"daemon-reload"}); e != ERROR_SUCCESS) {
        ::unlink(path.c_str());
        return e;
    }
    if (definition.autoStart) {
        if (i32 e = runSystemctl({"enable", definition.name + kUnitSuffix}); e != ERROR_SUCCESS) {
            ::unlink(path.c_str());
            runSystemctl({"daemon-reload"});
            setLastError(e);
            return e;
        }
    }
    return ERROR_SUCCESS;
}

i32 deleteService(const std::string& name)
{
    if (i32 e = openService(name); e != ERROR_SUCCESS)
        return e;
    if (i32 e = runSystemctl({"disable", name + kUnitSuffix}); e != ERROR_SUCCESS)
        return e;
    if (::unlink(unitPath(name).c_str()) != 0)
        return setLastErrorFromErrno();
    return runSystemctl({"daemon-reload"});
}

i32 startService(const std::string& name)
{
    if (i32 e = openService(name); e != ERROR_SUCCESS)
        return e;
    return runSystemctl({"start", name + kUnitSuffix});
}

i32 controlService(const std::string& name, u32 control)
{
    if (i32 e = openService(name); e != ERROR_SUCCESS)
        return e;
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return runSystemctl({"stop", name + kUnitSuffix});
    case SERVICE_CONTROL_PAUSE:
        return runSystemctl({"kill", "--kill-whom=main", "--signal=SIGUSR1", name + kUnitSuffix});
    case SERVICE_CONTROL_CONTINUE:
        return runSystemctl({"kill", "--kill-whom=main", "--signal=SIGUSR2", name + kUnitSuffix});
    default:
        setLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
}

i32 queryServiceStatus(const std::string& name, u32& state)
{
    if (i32 e = openService(name); e != ERROR_SUCCESS)
        return e;
    std::string output;
    if (i32 e = runSystemctl({"show", "--property=ActiveState", "--value", name + kUnitSuffix}, &output);
        e != ERROR_SUCCESS)
        return e;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
        output.pop_back();
    if (output == "active" || output == "reloading")
        state = SERVICE_RUNNING;
    else if (output == "activating")
        state = SERVICE_START_PENDING;
    else if (output == "deactivating")
        state = SERVICE_STOP_PENDING;
    else
        state = SERVICE_STOPPED;
    return ERROR_SUCCESS;
}

bool startedByServiceManager()
{
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    return socketName && *socketName;
}

i32 notifyServiceManager(const std::string& message)
{
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (!socketName || !*socketName) {
        setLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    }
    const std::string name = socketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if ((name[0] != '/' && name[0] != '@') || name.size() >= sizeof(address.sun_path)) {
        setLastError(ERROR_INVALID_NAME);
        return ERROR_INVALID_NAME;
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    else
        ++length;  // the terminating zero of a path name

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return setLastErrorFromErrno();
    const ssize_t sent =
        ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
    const int err = errno;
    ::close(fd);
    if (sent < 0)
        return setLastErrorFromErrno(err);
    return ERROR_SUCCESS;
}

namespace {

sigset_t controlSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

}  // namespace

void blockServiceControlSignals()
{
    const sigset_t set = controlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ServiceControlThread::ServiceControlThread(Handler handler) : m_handler(std::move(handler))
{
    blockServiceControlSignals();
    m_thread = std::thread([this] { loop(); });
}

ServiceControlThread::~ServiceControlThread() { stop(); }

void ServiceControlThread::stop()
{
    m_stop = true;
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void ServiceControlThread::loop()
{
    const sigset_t set = controlSignals();
    // Waits in short steps so that stop() is seen within 50 ms.
    const timespec step{0, 50 * 1000 * 1000};
    while (!m_stop) {
        const int signal = sigtimedwait(&set, nullptr, &step);
        if (signal < 0)
            continue;
        switch (signal) {
        case SIGTERM:
        case SIGINT:
        case SIGQUIT:
            m_handler(SERVICE_CONTROL_STOP);
            break;
        case SIGHUP:
            m_handler(SERVICE_CONTROL_PARAMCHANGE);
            break;
        case SIGUSR1:
            m_handler(SERVICE_CONTROL_PAUSE);
            break;
        case SIGUSR2:
            m_handler(SERVICE_CONTROL_CONTINUE);
            break;
        default:
            break;
        }
    }
}

}  // namespace Platform
