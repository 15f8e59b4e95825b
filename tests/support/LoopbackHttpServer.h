// A small HTTP server on 127.0.0.1 only, started and stopped by the test, whose answers are
// chosen by the request path: fixed and generated bodies, bodies held until the test releases
// them, bodies without a length or cut short, 404 for anything else. Every loop is bounded by the
// server's stop or by a time limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

// Waits until the condition holds, at most the given time; answers the last value.
inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Deterministic body bytes of the given size.
inline std::string bodyBytes(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Answers by path:
//   /fixed/<n>              200 with n body bytes (bodyBytes)
//   /hold/<key>             200, 4 bytes "DONE" once release(key) was called
//   /trickle                200 announcing 10 MB, 100 bytes every 20 ms
//   /announced/<n>          200 with Content-Length n and n bytes
//   /unannounced/<n>        200 without a length, n bytes, then the connection closes
//   /stall                  200 announcing 100 bytes, then silence
//   /redirect-file          302 to file:///etc/hostname
//   a path given to serve   200 with the body served for it (see Served)
//   anything else           404
// The server also stops by itself once its lifetime has passed, so a test that forgets it
// leaves nothing listening.
class LoopbackHttpServer {
public:
    static constexpr size_t kMaxConnections = 64;
    static constexpr int kLifetimeSeconds = 300;

    // A body served for a path: announced with its length, without one (the connection's end
    // ends it), or announcing a length other than the bytes sent (a body cut short).
    struct Served {
        std::string body;
        bool announce = true;
        long long announcedLength = -1;  // -1: the body's size
    };

    LoopbackHttpServer()
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        const int yes = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listen, 64) != 0)
            return;
        socklen_t length = sizeof address;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~LoopbackHttpServer() { stop(); }

    void stop()
    {
        m_stop = true;
        if (m_acceptor.joinable())
            m_acceptor.join();
        std::vector<std::thread> handlers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handlers.swap(m_handlers);
        }
        for (std::thread& t : handlers)
            t.join();
        if (m_listen >= 0)
            close(m_listen);
        m_listen = -1;
    }

    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    void serve(const std::string& path, const Served& served)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_served[path] = served;
    }
    void serve(const std::string& path, const std::string& body) { serve(path, Served{body}); }

    void release(const std::string& key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released.insert(key);
    }
    // The paths requested so far, in order of arrival.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Connections whose handler has ended.
    size_t closedConnections() const { return m_closed; }

private:
    void acceptLoop()
    {
        size_t accepted = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLifetimeSeconds);
        while (!m_stop && accepted < kMaxConnections && std::chrono::steady_clock::now() < end) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++accepted;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_handlers.emplace_back([this, fd] {
                handle(fd);
                close(fd);
                ++m_closed;
            });
        }
    }

    bool released(const std::string& key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_released.count(key) > 0;
    }

    // Waits up to ms milliseconds; false when the server stops or the peer has gone.
    bool pause(int fd, int ms)
    {
        if (m_stop)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) {
            char c;
            if (recv(fd, &c, 1, MSG_DONTWAIT) <= 0)
                return false;
        }
        return !m_stop;
    }

    static bool sendAll(int fd, const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    static std::string header(int status, const std::string& extra)
    {
        const char* text = status == 200 ? "OK" : status == 302 ? "Found" : "Not Found";
        return "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\n" + extra + "\r\n";
    }

    static size_t numberAfter(const std::string& path, const std::string& prefix)
    {
        return static_cast<size_t>(std::stoull(path.substr(prefix.size())));
    }

    void handle(int fd)
    {
        std::string request;
        char buffer[4096];
        for (int rounds = 0; request.find("\r\n\r\n") == std::string::npos && rounds < 250; ++rounds) {
            pollfd p{fd, POLLIN, 0};
            if (m_stop || poll(&p, 1, 20) < 0)
                return;
            if (p.revents == 0)
                continue;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<size_t>(n));
        }
        const size_t space = request.find(' ');
        const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(path);
        }
        const std::string close = "Connection: close\r\n";
        bool isServed = false;
        Served served;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_served.find(path);
            isServed = it != m_served.end();
            if (isServed)
                served = it->second;
        }
        if (isServed) {
            const long long length = served.announcedLength < 0 ? static_cast<long long>(served.body.size())
                                                                : served.announcedLength;
            const std::string announced = served.announce ? "Content-Length: " + std::to_string(length) + "\r\n" : "";
            sendAll(fd, header(200, close + announced) + served.body);
        } else if (path.rfind("/fixed/", 0) == 0) {
            const std::string body = bodyBytes(numberAfter(path, "/fixed/"));
            sendAll(fd, header(200, close + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
        } else if (path.rfind("/hold/", 0) == 0) {
            sendAll(fd, header(200, close + "Content-Length: 4\r\n"));
            while (!released(path.substr(6)))
                if (!pause(fd, 10))
                    return;
            sendAll(fd, "DONE");
        } else if (path == "/trickle") {
            sendAll(fd, header(200, close + "Content-Length: 10000000\r\n"));
            const std::string piece = bodyBytes(100);
            for (int i = 0; i < 100000 && sendAll(fd, piece); ++i)
                if (!pause(fd, 20))
                    return;
        } else if (path.rfind("/announced/", 0) == 0) {
            const std::string body = bodyBytes(numberAfter(path, "/announced/"));
            sendAll(fd, header(200, close + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
        } else if (path.rfind("/unannounced/", 0) == 0) {
            const std::string body = bodyBytes(numberAfter(path, "/unannounced/"));
            sendAll(fd, header(200, close) + body);
        } else if (path == "/stall") {
            sendAll(fd, header(200, close + "Content-Length: 100\r\n"));
            while (pause(fd, 20)) {
            }
        } else if (path == "/redirect-file") {
            sendAll(fd, header(302, close + "Location: file:///etc/hostname\r\nContent-Length: 0\r\n"));
        } else {
            sendAll(fd, header(404, close + "Content-Length: 9\r\n") + "not found");
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_closed{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_handlers;
    std::set<std::string> m_released;
    std::map<std::string, Served> m_served;
    std::vector<std::string> m_requests;
};

}  // namespace TestSupport
