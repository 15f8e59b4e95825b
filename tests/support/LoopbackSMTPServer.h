// A small SMTP server for the mail tests, on 127.0.0.1 and a port the system picks, serving a
// given number of connections (one by default) in turn on its own thread and recording the
// dialogue. It can instead accept and then say nothing, as a server that stalls, or stall in
// the middle of the dialogue: after the final dot of DATA, or at QUIT. A script per connection
// replaces the replies it names, as a relay that greylists, is busy or hangs up would answer.
// Every wait of the thread is bounded, so a test that goes wrong ends instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace MailTest {

class LoopbackSMTPServer {
public:
    enum class Mode { Answer, Stall, StallAfterData, StallAtQuit };

    // The replies of one connection that differ from the usual ones, by what they answer:
    // "greeting", "EHLO", "MAIL", "RCPT", "DATA" (the answer to the final dot), "DATA command"
    // (the answer to DATA itself, which then takes no text) or "QUIT". A reply of "close" closes
    // the connection instead.
    using Script = std::map<std::string, std::string>;

    // Answers one connection per script, in turn.
    explicit LoopbackSMTPServer(std::vector<Script> scripts)
        : LoopbackSMTPServer(Mode::Answer, static_cast<int>(scripts.size()), scripts)
    {
    }

    explicit LoopbackSMTPServer(Mode mode = Mode::Answer, int connections = 1, std::vector<Script> scripts = {})
        : m_mode(mode), m_connections(connections), m_scripts(std::move(scripts))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 4) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackSMTPServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    LoopbackSMTPServer(const LoopbackSMTPServer&) = delete;
    LoopbackSMTPServer& operator=(const LoopbackSMTPServer&) = delete;

    // "127.0.0.1:port", the server text for the sender; empty when the server could not start.
    std::string server() const { return m_port ? "127.0.0.1:" + std::to_string(m_port) : std::string(); }

    // The recorded dialogue, once the connection has ended: the client's command lines (without
    // CR LF) and the DATA text as received (up to and including the CR LF before the final ".").
    std::vector<std::string> commands()
    {
        waitUntilDone();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    std::string data()
    {
        waitUntilDone();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data;
    }
    // Waits (bounded) until the server has begun to stall; false when it did not.
    bool waitForStall()
    {
        for (int i = 0; i < kWaitMilliseconds / 5 && !m_stalled; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return m_stalled;
    }
    // Whether the client closed the stalled connection (rather than the server giving up after
    // its own bound, or the test ending it); waits (bounded) for the stall to end.
    bool clientClosed()
    {
        for (int i = 0; i < kWaitMilliseconds / 5 && !m_stallEnded; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return m_clientClosed;
    }

    // How many connections the server has taken so far.
    int connectionsTaken() const { return m_taken; }

    // The DATA texts of the messages received so far, after waiting (bounded) until there are
    // at least count of them.
    std::vector<std::string> messages(std::size_t count = 0)
    {
        for (int i = 0; i < kWaitMilliseconds / 5; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_messages.size() >= count)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    static constexpr int kWaitMilliseconds = 10000;

    void waitUntilDone()
    {
        for (int i = 0; i < kWaitMilliseconds / 5 && !m_done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Waits for the socket while the test has not stopped the server, at most kWaitMilliseconds.
    bool readable(int fd)
    {
        for (int waited = 0; waited < kWaitMilliseconds && !m_stop; waited += 20) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }

    // One line ending in CR LF, without it; false when the client closed or went quiet.
    bool readLine(int fd, std::string& line)
    {
        for (;;) {
            std::size_t end = m_buffer.find("\r\n");
            if (end != std::string::npos) {
                line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 2);
                return true;
            }
            if (!readable(fd))
                return false;
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    static void reply(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

    // Says nothing until the client closes the connection or the test ends the server.
    void stall(int fd)
    {
        m_stalled = true;
        char chunk[256];
        ssize_t n = 1;
        while (readable(fd) && (n = ::read(fd, chunk, sizeof chunk)) > 0) {
        }
        if (n <= 0)
            m_clientClosed = true;
        m_stallEnded = true;
    }

    void serve()
    {
        for (int i = 0; i < m_connections && !m_stop; ++i)
            if (!serveOne(static_cast<std::size_t>(i) < m_scripts.size() ? m_scripts[i] : Script()))
                break;
        m_done = true;
    }

    // The reply to what the script names (the usual one when it names none); false when the
    // script closes the connection there.
    static bool answer(int fd, const Script& script, const std::string& what, const std::string& usual)
    {
        auto it = script.find(what);
        if (it == script.end()) {
            reply(fd, usual);
            return true;
        }
        if (it->second == "close")
            return false;
        reply(fd, it->second + "\r\n");
        return true;
    }

    // One connection; false when none came (or the test ended the server).
    bool serveOne(const Script& script)
    {
        if (!readable(m_listen))
            return false;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        ++m_taken;
        if (m_mode == Mode::Stall) {
            // Accept and say nothing until the client gives up or the test ends.
            char chunk[256];
            while (readable(fd) && ::read(fd, chunk, sizeof chunk) > 0) {
            }
            ::close(fd);
            return true;
        }
        std::string line;
        const bool greeted = answer(fd, script, "greeting", "220 loopback ESMTP test\r\n");
        while (greeted && readLine(fd, line)) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_commands.push_back(line);
            }
            std::string verb = line.substr(0, 4);
            if (verb == "EHLO") {
                if (!answer(fd, script, "EHLO", "250-loopback\r\n250 HELP\r\n"))
                    break;
            } else if (verb == "MAIL" || verb == "RCPT") {
                if (!answer(fd, script, verb, line == "RCPT TO:<>" ? "501 empty recipient\r\n" : "250 OK\r\n"))
                    break;
            } else if (verb == "DATA" && script.count("DATA command")) {
                if (!answer(fd, script, "DATA command", ""))
                    break;
            } else if (verb == "DATA") {
                reply(fd, "354 go ahead\r\n");
                std::string text;
                while (readLine(fd, line) && line != ".")
                    text += line + "\r\n";
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_data = text;
                    m_messages.push_back(text);
                }
                if (m_mode == Mode::StallAfterData) {
                    stall(fd);
                    break;
                }
                if (!answer(fd, script, "DATA", "250 queued\r\n"))
                    break;
            } else if (verb == "QUIT" && m_mode == Mode::StallAtQuit) {
                stall(fd);
                break;
            } else if (verb == "QUIT") {
                answer(fd, script, "QUIT", "221 bye\r\n");
                break;
            } else if (line == "RCPT TO:<>") {
                reply(fd, "501 empty recipient\r\n");
            } else {
                reply(fd, "250 OK\r\n");
            }
        }
        ::close(fd);
        m_buffer.clear();
        return true;
    }

    Mode m_mode;
    int m_connections;
    std::vector<Script> m_scripts;
    std::atomic<int> m_taken{0};
    int m_listen = -1;
    unsigned m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_stalled{false};
    std::atomic<bool> m_clientClosed{false};
    std::atomic<bool> m_stallEnded{false};
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
    std::string m_data;
    std::vector<std::string> m_messages;
    std::string m_buffer;
};

// The DATA text with the transparency dots taken off again.
inline std::string unstuff(const std::string& data)
{
    std::string out;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find("\r\n", start);
        std::string line = data.substr(start, end == std::string::npos ? std::string::npos : end + 2 - start);
        if (line.rfind("..", 0) == 0)
            line.erase(0, 1);
        out += line;
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return out;
}

}  // namespace MailTest
