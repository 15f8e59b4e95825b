#include "service/SMTPSender.h"

#include "platform/SystemInfo.h"
#include "runtime/Log.h"
#include "runtime/StringUtils.h"
#include "runtime/Timestamp.h"
#include "service/Message.h"

#include <cstdlib>
#include <curl/curl.h>
#include <mutex>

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

void splitAddresses(const std::string& value, std::vector<std::string>& pieces)
{
    Utils::split(value, ",;", " ", pieces);
}

// The computer's name as the mail names it: at most 255 characters.
std::string mailComputerName() { return Platform::computerName().substr(0, 255); }

void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
            writeText(name + ": " + value + "\r\n");
        }
    }
    if (message.header("Date").empty())
        writeText("Date: " + Utils::Timestamp().toRFC2822() + "\r\n");
    if (message.header("Message-ID").empty()) {
        writeText("Message-ID: <" + std::to_string(std::rand()) + "." + std::to_string(Utils::Timestamp::nowMicroseconds()) +
                  "@" + mailComputerName() + ">\r\n");
    }
    writeText("\r\n");
    writeText(withCRLF(message.body()));
    writeText("\r\n");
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
    int composed = compose(message);
    if (composed != 0)
        return composed;

    initialiseCurl();
    CurlTransfer transfer;
    if (!transfer.handle) {
        LOG_ERROR << "Could not set up the mail transfer";
        return kTransferFailed;
    }
    std::string url = "smtp://" + server + "/" + mailComputerName();
    std::string from = oneLine(message.from());
    for (const std::string& recipient : m_recipients) {
        curl_slist* next = curl_slist_append(transfer.recipients, recipient.c_str());
        if (!next) {
            LOG_ERROR << "Could not set up the mail transfer";
            return kTransferFailed;
        }
        transfer.recipients = next;
    }

    CURL* curl = transfer.handle;
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &SMTPSender::readCallback);
    curl_easy_setopt(curl, CURLOPT_READDATA, this);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, transfer.recipients);
    // The mail goes straight to the named server, never through a proxy that the environment
    // of whoever started the service happens to name.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, m_connectTimeout);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, m_transferTimeout);

    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        LOG_WARNING << "Could not send mail through " << server << ": " << curl_easy_strerror(rc);
        return kTransferFailed;
    }
    return kSent;
}

}  // namespace Mail
