// Sends one mail over SMTP through libcurl, without authentication and without TLS: composes the
// wire text of a message into a memory stream, collects the recipients of To, CC and BCC, and
// hands both to the server. One sender is built per mail.
#pragma once

#include "runtime/MailAddress.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "runtime/Types.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Mail {

class Message;

// How long a send may wait for the server: to connect, for the whole dialogue, and for any one
// reply (which also bounds the wait for the answer to QUIT when the connection is closed,
// after the dialogue's own limit). A server that accepts and then stalls makes send fail after
// at most kSMTPSendBoundSeconds instead of blocking the service.
constexpr long kSMTPConnectTimeoutMilliseconds = 20000;
constexpr long kSMTPTransferTimeoutMilliseconds = 90000;
constexpr long kSMTPResponseTimeoutSeconds = 20;
constexpr long kSMTPSendBoundSeconds = kSMTPTransferTimeoutMilliseconds / 1000 + kSMTPResponseTimeoutSeconds;

// Lets another thread end a send at once: cancel() makes the running send (and every later one
// until reset()) fail, and shuts the send's connection down so that no wait for the server,
// the closing QUIT included, goes on. Safe to use from any thread.
class SendCancel {
public:
    void cancel();
    void reset() { m_cancelled = false; }
    bool cancelled() const { return m_cancelled; }

    // The sockets of running sends, so that cancel can shut them down.
    void addSocket(int fd);
    void removeSocket(int fd);

private:
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    std::set<int> m_sockets;
};

// A header value as it goes on the wire: unchanged when it is printable ASCII, else as RFC 2047
// encoded words (UTF-8, base64) folded onto continuation lines, each line at most 76 characters
// long. lineStart is what stands before the value on its first line ("Subject: ", 9).
std::string encodeHeaderValue(const std::string& value, std::size_t lineStart = 0);

class SMTPSender {
public:
    enum : int {
        kSent = 0,
        // The transfer failed for good: a 5xx reply, no connection, a time-out, a cancel.
        kTransferFailed = 2,
        // The sender or a recipient is no plain address; nothing was sent.
        kInvalidAddress = 3,
        // The server refused for now (a 4xx reply, a 421 greeting included) or closed the
        // connection before the mail was accepted: the same mail may be sent again later.
        kTemporaryFailure = 4,
    };

    SMTPSender() = default;

    // Composes the message and sends it to the server ("host" or "host:port"), announcing this
    // computer's name. kSent, kTemporaryFailure or kTransferFailed for a failed transfer, or the
    // error of compose.
    int send(const Message& message, const std::string& server);

    // Writes the wire text into the stream (rewound to its start) and fills the recipients:
    // the header fields in order (To and CC as address fields, BCC as none), Date and
    // Message-ID unless the message has its own, an empty line and the body. Line breaks in
    // header names and values become blanks, so that no text can add a field or end the
    // header block; non-ASCII header text goes out as encoded words. The body is declared as
    // UTF-8 plain text (MIME-Version, Content-Type) and goes out as 7bit when it is ASCII with
    // short lines, else base64; its line ends go out as CR LF. Always 0.
    int compose(const Message& message);

    // Changes the time-outs of the next send.
    void setTimeouts(long connectMilliseconds, long transferMilliseconds);
    void setResponseTimeout(long seconds) { m_responseTimeout = seconds; }
    // A cancel that ends this sender's sends (may be null).
    void setCancel(SendCancel* cancel) { m_cancel = cancel; }

    // Why the last send failed ("" after a success): where the server refused, its own reply.
    const std::string& failureReason() const { return m_failureReason; }

    // The header function handed to libcurl, which passes it every reply line of the server.
    static std::size_t replyCallback(char* buffer, std::size_t size, std::size_t count, void* sender);
    // What libcurl sends: a command or the mail's text makes a reply due; QUIT ends the
    // dialogue whose replies explain a failure.
    void sent(const char* text, std::size_t length, bool command);

    const std::vector<std::string>& recipients() const { return m_recipients; }
    // The composed wire text.
    std::string text() const;

    // The read function handed to libcurl: copies whole items from the stream.
    static std::size_t readCallback(char* buffer, std::size_t size, std::size_t count, void* sender);

private:
    void writeText(const std::string& text);
    void writeAddressField(const std::string& name, const std::vector<std::string>& pieces);

    Utils::MemoryRandomAccessStream m_stream;
    std::vector<std::string> m_recipients;
    long m_connectTimeout = kSMTPConnectTimeoutMilliseconds;
    long m_transferTimeout = kSMTPTransferTimeoutMilliseconds;
    long m_responseTimeout = kSMTPResponseTimeoutSeconds;
    SendCancel* m_cancel = nullptr;
    std::string m_failureReason;
    // The server's last reply before QUIT (libcurl says QUIT after a failed command, and the
    // answer to it explains nothing), its lines joined by blanks, as the log may show them.
    std::string m_lastReply;
    bool m_replyEnded = true;
    // A command or the mail's text was sent and no whole reply has come since (the greeting is
    // due at the start).
    bool m_replyDue = true;
    bool m_quitSent = false;
    // The word of the last command sent (a 354 is a go-ahead only as the answer to DATA).
    std::string m_lastCommand;
    // The mail's text went out, and the whole reply to its end when it came.
    bool m_textSent = false;
    std::string m_textReply;
};

}  // namespace Mail
