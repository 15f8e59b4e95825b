// Test servers on 127.0.0.1 only, started and stopped by the test: the shared HTTP server, and
// an FTP server with a user and password run by Debian's pyftpdlib.
#pragma once

#include "support/LoopbackHttpServer.h"
#include "support/ToolRunner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Declared so posix_spawn can hand the test's own environment to the Python child.
extern char** environ;

namespace TestSupport {

// pyftpdlib on 127.0.0.1 serving one folder to one user; runs Debian's python3.
class LoopbackFtpServer {
public:
    static constexpr const char* kPython = "/usr/bin/python3";

    // True only when python3 exits successfully after importing pyftpdlib, so a test can skip when
    // the module is absent.
    static bool available()
    {
        return runTool(std::string(kPython) + " -c 'import pyftpdlib'").succeeded();
    }

    // The script gets root, user, password and port file as argv[1..4]. It grants read-only rights
    // ('elr': change folder, list, retrieve) and binds port 0 so the kernel picks a free one. If
    // spawning fails, m_pid is -1 and the port stays 0.
    LoopbackFtpServer(const std::string& folder, const std::string& user, const std::string& password)
    {
        const std::string script = folder + "/ftpserver.py";
        m_portFile = folder + "/ftpserver.port";
        std::ofstream(script) << "import sys, logging\n"
                                 "from pyftpdlib.authorizers import DummyAuthorizer\n"
                                 "from pyftpdlib.handlers import FTPHandler\n"
                                 "from pyftpdlib.servers import FTPServer\n"
                                 "logging.disable(logging.CRITICAL)\n"
                                 "a = DummyAuthorizer()\n"
                                 "a.add_user(sys.argv[2], sys.argv[3], sys.argv[1], perm='elr')\n"
                                 "h = FTPHandler\n"
                                 "h.authorizer = a\n"
                                 "h.passive_ports = range(40000, 40100)\n"
                                 "s = FTPServer(('127.0.0.1', 0), h)\n"
                                 "open(sys.argv[4] + '.tmp', 'w').write(str(s.address[1]))\n"
                                 "import os; os.rename(sys.argv[4] + '.tmp', sys.argv[4])\n"
                                 "s.serve_forever(timeout=0.2)\n";
        const std::string root = folder + "/ftproot";
        std::filesystem::create_directories(root);
        m_root = root;
        std::vector<std::string> args = {kPython, script, root, user, password, m_portFile};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, kPython, nullptr, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
            return;
        }
        // The script writes the port to a .tmp file and renames it, so this reader sees either no
        // file or the whole number, never a partial one.
        waitUntil([this] {
            std::ifstream in(m_portFile);
            return static_cast<bool>(in >> m_port);
        });
    }
    // Sends SIGTERM and then reaps the child with waitpid, so no zombie outlives the test. Nothing
    // is done when the spawn failed.
    ~LoopbackFtpServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }

    // Stays 0 when no port number could be read from the port file.
    int port() const { return m_port; }
    const std::string& root() const { return m_root; }
    std::string url(const std::string& path) const { return "ftp://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_portFile;
    std::string m_root;
};

}  // namespace TestSupport
