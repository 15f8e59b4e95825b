// Helpers of the service tests: a datagram socket that plays the service manager's notify
// socket (or syslog), a stand-in systemctl that records its requests, an environment variable
// set for a scope, and a registry store filled by the test.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include "framework/Group.h"
#include "framework/StoreWindowsRegistry.h"
#include "support/EnvironmentGuard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace ServiceTest {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A datagram socket bound to a path, or to an abstract name written with a leading '@'.
class DatagramListener {
public:
    explicit DatagramListener(const std::string& name) : m_name(name)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), std::min(name.size(), sizeof(address.sun_path) - 1));
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        else {
            ::unlink(name.c_str());
            ++length;
        }
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~DatagramListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_name.empty() && m_name[0] == '/')
            ::unlink(m_name.c_str());
    }
    DatagramListener(const DatagramListener&) = delete;
    DatagramListener& operator=(const DatagramListener&) = delete;

    const std::string& name() const { return m_name; }
    bool ok() const { return m_fd >= 0; }

    // The next datagram; empty when none came within the time.
    std::string receive(int milliseconds = 5000)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (m_fd < 0 || ::poll(&p, 1, milliseconds) <= 0)
            return std::string();
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    std::string m_name;
    int m_fd = -1;
};

using TestSupport::EnvironmentGuard;

// $VELDRIN_ROOT/bin/systemctl: appends its arguments as one line to a record file and exits
// with the status the test chose (0 unless told otherwise).
class StandInSystemctl {
public:
    explicit StandInSystemctl(const std::string& root) : m_root(root)
    {
        ::mkdir((root + "/bin").c_str(), 0755);
        const std::string path = root + "/bin/systemctl";
        std::ofstream(path) << "#!/bin/sh\n"
                               "echo \"$*\" >> '"
                            << root << "/systemctl.calls'\n"
                                       "exit $(cat '"
                            << root << "/systemctl.exit' 2>/dev/null || echo 0)\n";
        ::chmod(path.c_str(), 0755);
    }
    std::vector<std::string> calls() const { return lines(readFile(m_root + "/systemctl.calls")); }
    void failWith(int status) const { std::ofstream(m_root + "/systemctl.exit") << status << "\n"; }

private:
    std::string m_root;
};

// Fills the registry store at the path (made when missing) and saves it.
inline void writeStore(const std::string& path, const std::function<void(Configuration::Group&)>& fill)
{
    std::unique_ptr<Configuration::Store> store = Configuration::createRegistryStore(path);
    ASSERT_TRUE(store);
    store->create();
    std::unique_ptr<Configuration::Group> tree = store->load();
    ASSERT_TRUE(tree);
    fill(*tree);
    ASSERT_TRUE(store->save(*tree));
}

}  // namespace ServiceTest
