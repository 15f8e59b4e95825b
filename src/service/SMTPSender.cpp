#include "service/SMTPSender.h"

#include "platform/SystemInfo.h"
#include "runtime/Log.h"
#include "runtime/StringUtils.h"
#include "runtime/Timestamp.h"
#include "service/Message.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <curl/curl.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace Mail {

namespace {

// A header text on one line: every CR and LF becomes a blank. Texts from drives (model, serial)
// reach the subject; a line break there could add header fields or end the header block.
std::string oneLine(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    return out;
}

// The body with every line end (CR LF, a lone LF or a lone CR) written as CR LF.
std::string withCRLF(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string base64(const std::string& bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const u32 a = static_cast<u8>(bytes[i]);
        const u32 b = i + 1 < bytes.size() ? static_cast<u8>(bytes[i + 1]) : 0;
        const u32 c = i + 2 < bytes.size() ? static_cast<u8>(bytes[i + 2]) : 0;
        const u32 n = (a << 16) | (b << 8) | c;
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

// Text that may stand in a header as it is: printable ASCII and tabs.
bool plainHeaderText(const std::string& text)
{
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u >= 0x7F)
            return false;
    }
    return true;
}

// The longest line SMTP carries, without its CR LF.
constexpr std::size_t kMaxSMTPLine = 998;

// A body (line ends already CR LF) that SMTP carries as it is: ASCII without NUL, short lines.
bool sevenBitBody(const std::string& text)
{
    std::size_t lineLength = 0;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == 0 || u >= 0x80)
            return false;
        if (c == '\n') {
            lineLength = 0;
        } else if (c == '\r') {
            continue;
        } else if (++lineLength > kMaxSMTPLine) {
            return false;
        }
    }
    return true;
}

// base64 in lines of 76 characters, each ended with CR LF.
std::string base64Lines(const std::string& bytes)
{
    const std::string encoded = base64(bytes);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        out += encoded.substr(i, 76) + "\r\n";
    return out;
}

// The computer's name as the mail names it: at most 255 characters.
std::string mailComputerName() { return Platform::computerName().substr(0, 255); }

void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

curl_socket_t openSocket(void* cancel, curlsocktype, curl_sockaddr* address)
{
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0 && cancel)
        static_cast<SendCancel*>(cancel)->addSocket(fd);
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int closeSocket(void* cancel, curl_socket_t fd)
{
    if (cancel)
        static_cast<SendCancel*>(cancel)->removeSocket(fd);
    return ::close(fd);
}

// Called by libcurl at least once a second while it transfers: a cancelled send ends.
int transferProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return cancel && static_cast<SendCancel*>(cancel)->cancelled() ? 1 : 0;
}

// The longest piece of a server's reply that a failure reason carries.
constexpr std::size_t kMaxReplyText = 300;

// A server's reply line as a log or an event may show it: printable ASCII, anything else as
// '?', without the line end.
std::string printableReply(const char* text, std::size_t length)
{
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n')
            continue;
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return out;
}

// The failures of a connection that the server (or the network) closed while a reply was due:
// libcurl read its end, or could not send on it.
bool connectionDropped(CURLcode rc)
{
    return rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING;
}

// libcurl's debug function: tells the sender what goes out on the connection.
int transferTrace(CURL*, curl_infotype type, char* text, std::size_t length, void* sender)
{
    if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT)
        static_cast<SMTPSender*>(sender)->sent(text, length, type == CURLINFO_HEADER_OUT);
    return 0;
}

// Frees a libcurl handle and recipient list when the send ends.
struct CurlTransfer {
    CURL* handle = curl_easy_init();
    curl_slist* recipients = nullptr;
    ~CurlTransfer()
    {
        if (handle)
            curl_easy_cleanup(handle);
        curl_slist_free_all(recipients);
    }
};

}  // namespace

void SendCancel::cancel()
{
    m_cancelled = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_sockets)
        ::shutdown(fd, SHUT_RDWR);
}

void SendCancel::addSocket(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sockets.insert(fd);
    // A cancel that came while the socket was being made has not seen it.
    if (m_cancelled)
        ::shutdown(fd, SHUT_RDWR);
}

void SendCancel::removeSocket(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sockets.erase(fd);
}

std::string encodeHeaderValue(const std::string& value, std::size_t lineStart)
{
    if (plainHeaderText(value))
        return value;
    // A line of at most 76 characters: a continuation line is a blank and a word, the first
    // line what stands before the value and a word. A word is "=?UTF-8?B?", four base64
    // characters for every three bytes, and "?=". 45 bytes give a word of 72. Words end
    // between characters, never inside one.
    constexpr std::size_t kMaxLine = 76;
    constexpr std::size_t kWordFrame = 12;
    constexpr std::size_t kWordBytes = 45;
    const std::size_t firstRoom = lineStart + kWordFrame < kMaxLine ? kMaxLine - lineStart - kWordFrame : 0;
    const std::size_t firstWordBytes = std::clamp<std::size_t>(firstRoom / 4 * 3, 3, kWordBytes);
    std::string out;
    std::size_t start = 0;
    while (start < value.size()) {
        std::size_t end = std::min(start + (out.empty() ? firstWordBytes : kWordBytes), value.size());
        while (end > start + 1 && end < value.size() && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
            --end;
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + base64(value.substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

void SMTPSender::writeText(const std::string& text)
{
    if (!text.empty())
        m_stream.write(text.data(), static_cast<u32>(text.size()));
}

void SMTPSender::writeAddressField(const std::string& name, const std::vector<std::string>& pieces)
{
    if (pieces.empty())
        return;
    std::string line = name + ": ";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            line += "\t";
        line += pieces[i];
        line += i + 1 < pieces.size() ? "," : "\r\n";
    }
    writeText(line);
}

int SMTPSender::compose(const Message& message)
{
    m_stream.setSize(0);
    m_stream.seek(0, 0);
    m_recipients.clear();

    for (u32 i = 0; i < message.headerCount(); ++i) {
        std::string name = oneLine(message.headerName(i));
        std::string value = oneLine(message.headerValue(i));
        if (name == "To" || name == "CC" || name == "BCC") {
            std::vector<std::string> pieces;
            splitAddresses(value, pieces);
            if (name != "BCC")
                writeAddressField(name, pieces);
            // An empty piece (a trailing ";") stays in the field but is no recipient: the server
            // would refuse it and with it the whole mail.
            for (const std::string& piece : pieces) {
                if (!piece.empty())
                    m_recipients.push_back(piece);
            }
        } else {
            writeText(name + ": " + encodeHeaderValue(value, name.size() + 2) + "\r\n");
        }
    }
    if (message.header("Date").empty())
        writeText("Date: " + Utils::Timestamp().toRFC2822() + "\r\n");
    if (message.header("Message-ID").empty()) {
        writeText("Message-ID: <" + std::to_string(std::rand()) + "." + std::to_string(Utils::Timestamp::nowMicroseconds()) +
                  "@" + mailComputerName() + ">\r\n");
    }
    const std::string body = withCRLF(message.body());
    const bool sevenBit = sevenBitBody(body);
    if (message.header("MIME-Version").empty())
        writeText("MIME-Version: 1.0\r\n");
    if (message.header("Content-Type").empty())
        writeText("Content-Type: text/plain; charset=UTF-8\r\n");
    if (message.header("Content-Transfer-Encoding").empty())
        writeText(std::string("Content-Transfer-Encoding: ") + (sevenBit ? "7bit" : "base64") + "\r\n");
    writeText("\r\n");
    if (sevenBit) {
        writeText(body);
        writeText("\r\n");
    } else {
        writeText(base64Lines(body));
    }
    m_stream.seek(0, 0);
    return 0;
}

void SMTPSender::setTimeouts(long connectMilliseconds, long transferMilliseconds)
{
    m_connectTimeout = connectMilliseconds;
    m_transferTimeout = transferMilliseconds;
}

std::string SMTPSender::text() const
{
    const std::vector<u8>& data = m_stream.data();
    return std::string(data.begin(), data.end());
}

std::size_t SMTPSender::replyCallback(char* buffer, std::size_t size, std::size_t count, void* sender)
{
    SMTPSender& self = *static_cast<SMTPSender*>(sender);
    const std::size_t length = size * count;
    if (self.m_quitSent)
        return length;
    const std::string line = printableReply(buffer, length);
    // A reply's lines all but the last have a '-' after the code: the next line after the last
    // begins a new reply.
    if (self.m_replyEnded)
        self.m_lastReply.clear();
    else if (!line.empty())
        self.m_lastReply += ' ';
    if (self.m_lastReply.size() < kMaxReplyText)
        self.m_lastReply += line.substr(0, kMaxReplyText - self.m_lastReply.size());
    self.m_replyEnded = !(line.size() > 3 && line[3] == '-');
    if (self.m_replyEnded) {
        if (self.m_textSent && self.m_textReply.empty())
            self.m_textReply = self.m_lastReply;
        // A go-ahead to DATA leaves a reply due: the one to the mail's text. A 354 to any
        // other command is a reply the dialogue did not expect, and nothing more is due.
        self.m_replyDue = self.m_lastCommand == "DATA" && !self.m_textSent && self.m_lastReply.rfind("354", 0) == 0;
    }
    return length;
}

void SMTPSender::sent(const char* text, std::size_t length, bool command)
{
    if (command) {
        const std::string line(text, length);
        m_lastCommand = line.substr(0, line.find_first_of(" \r\n"));
        for (char& c : m_lastCommand)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
        m_textSent = true;
    }
    if (command && m_lastCommand == "QUIT")
        m_quitSent = true;
    else
        m_replyDue = true;
}

std::size_t SMTPSender::readCallback(char* buffer, std::size_t size, std::size_t count, void* sender)
{
    if (size == 0)
        return 0;
    Utils::MemoryRandomAccessStream& stream = static_cast<SMTPSender*>(sender)->m_stream;
    u64 remaining = stream.size() - stream.position();
    std::size_t n = size * count;
    if (remaining < n)
        n = size * static_cast<std::size_t>(remaining / size);
    u32 got = stream.read(buffer, static_cast<u32>(n));
    return got / size;
}

int SMTPSender::send(const Message& message, const std::string& server)
{
    m_failureReason.clear();
    m_lastReply.clear();
    m_replyEnded = true;
    m_replyDue = true;
    m_quitSent = false;
    m_lastCommand.clear();
    m_textSent = false;
    m_textReply.clear();
    int composed = compose(message);
    if (composed != 0)
        return composed;
    // An address is a word of the SMTP command; a ">" or a blank in it would end the address
    // and add parameters to MAIL FROM or RCPT TO.
    const std::string from = oneLine(message.from());
    if (!isPlainAddress(from)) {
        m_failureReason = "the sender address '" + from + "' is not a plain address";
        LOG_WARNING << "Mail not sent: " << m_failureReason;
        return kInvalidAddress;
    }
    for (const std::string& recipient : m_recipients) {
        if (!isPlainAddress(recipient)) {
            m_failureReason = "the recipient address '" + recipient + "' is not a plain address";
            LOG_WARNING << "Mail not sent: " << m_failureReason;
            return kInvalidAddress;
        }
    }
    if (m_cancel && m_cancel->cancelled()) {
        m_failureReason = "the send was cancelled";
        return kTransferFailed;
    }

    initialiseCurl();
    CurlTransfer transfer;
    if (!transfer.handle) {
        m_failureReason = "the mail transfer could not be set up";
        LOG_ERROR << "Could not set up the mail transfer";
        return kTransferFailed;
    }
    std::string url = "smtp://" + server + "/" + mailComputerName();
    for (const std::string& recipient : m_recipients) {
        curl_slist* next = curl_slist_append(transfer.recipients, recipient.c_str());
        if (!next) {
            m_failureReason = "the mail transfer could not be set up";
            LOG_ERROR << "Could not set up the mail transfer";
            return kTransferFailed;
        }
        transfer.recipients = next;
    }

    CURL* curl = transfer.handle;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    // The progress function lets a cancel end the dialogue; the socket functions let it shut
    // the connection down, which also ends the wait for the answer to QUIT in the clean-up.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &transferProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, m_cancel);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, m_cancel);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, m_cancel);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &SMTPSender::readCallback);
    curl_easy_setopt(curl, CURLOPT_READDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &SMTPSender::replyCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    // Only to see the commands go out (the debug function takes libcurl's verbose text).
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &transferTrace);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, transfer.recipients);
    // The mail goes straight to the named server, never through a proxy that the environment
    // of whoever started the service happens to name.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, m_connectTimeout);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, m_transferTimeout);
    // Each reply, and the answer to QUIT when the handle is cleaned up (which the whole-transfer
    // limit does not cover).
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, m_responseTimeout);

    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK)
        return kSent;
    const std::string summary = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc));
    int result = kTransferFailed;
    // libcurl takes only 250 for the end of the mail's text; any 2xx there means the server
    // took the mail, and sending it again would deliver it twice.
    if (!m_textReply.empty() && m_textReply[0] == '2') {
        LOG_INFO << "Mail sent through " << server << ": the server took it with \"" << m_textReply << "\"";
        return kSent;
    }
    if (m_cancel && m_cancel->cancelled()) {
        m_failureReason = "the send was cancelled";
    } else if (!m_replyDue && !m_lastReply.empty()) {
        // The server's last reply failed the transfer: a refusal, or one libcurl did not
        // expect there (250 to DATA). Its own words say why; only a 4xx is for now: a server
        // that answered otherwise may have taken the mail.
        m_failureReason = "the server answered \"" + m_lastReply + "\"";
        if (m_lastReply[0] == '4')
            result = kTemporaryFailure;
    } else if (connectionDropped(rc)) {
        // libcurl's text for this names the socket's last errno, which has nothing to do with
        // a connection the other side closed.
        m_failureReason = "the server closed the connection" +
                          (m_lastReply.empty() ? std::string() : " after \"" + m_lastReply + "\"");
        result = kTemporaryFailure;
    } else {
        m_failureReason = summary;
    }
    LOG_WARNING << "Could not send mail through " << server << ": " << m_failureReason << " (" << summary << ")";
    return result;
}

}  // namespace Mail
