// Sends one mail over SMTP through libcurl, without authentication and without TLS: composes the
// wire text of a message into a memory stream, collects the recipients of To, CC and BCC, and
// hands both to the server. One sender is built per mail.
#pragma once

#include "runtime/MemoryRandomAccessStream.h"
#include "runtime/Types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Mail {

class Message;

// How long a send may wait for the server: to connect, and for the whole dialogue. A server that
// accepts and then stalls makes send fail after the second instead of blocking the service.
constexpr long kSMTPConnectTimeoutMilliseconds = 30000;
constexpr long kSMTPTransferTimeoutMilliseconds = 120000;

class SMTPSender {
public:
    enum : int {
        kSent = 0,
        kTransferFailed = 2,
    };

    SMTPSender() = default;

    // Composes the message and sends it to the server ("host" or "host:port"), announcing this
    // computer's name. kSent, kTransferFailed for any failure of the transfer, or the error of
    // compose.
    int send(const Message& message, const std::string& server);

    // Writes the wire text into the stream (rewound to its start) and fills the recipients:
    // the header fields in order (To and CC as address fields, BCC as none), Date and
    // Message-ID unless the message has its own, an empty line and the body. Line breaks in
    // header names and values become blanks, so that no text can add a field or end the
    // header block; the body's line ends go out as CR LF. Always 0.
    int compose(const Message& message);

    // Changes the time-outs of the next send.
    void setTimeouts(long connectMilliseconds, long transferMilliseconds);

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
};

}  // namespace Mail
