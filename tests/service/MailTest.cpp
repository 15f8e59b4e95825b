// The mail message, its wire text, and sending it to a loopback SMTP server.
#include "service/Message.h"
#include "service/SMTPSender.h"

#include "support/LoopbackSMTPServer.h"
#include "platform/SystemInfo.h"
#include "support/CaptureLog.h"
#include "support/TempRoot.h"

#include "support/ZoneGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>

namespace MailTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using MailTest::LoopbackSMTPServer;

// Composes with a fresh sender and returns its wire text, copying the recipient list into
// `recipients` when one is given; EXPECT rather than ASSERT is used because a fatal assertion
// cannot stand in a function that returns a value.
std::string composed(const Mail::Message& message, std::vector<std::string>* recipients = nullptr)
{
    Mail::SMTPSender sender;
    EXPECT_EQ(sender.compose(message), 0);
    if (recipients)
        *recipients = sender.recipients();
    return sender.text();
}

// What every mail of ASCII text declares after its Date and Message-ID.
const char* const kMimeFields =
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n";

// A message whose Date and Message-ID are its own, so that its wire text is fixed.
Mail::Message fixedMessage()
{
    Mail::Message m;
    m.setFrom("trovik@example.org");
    // Setting Date and Message-ID here stops compose from adding its own, so the wire text of this
    // message is fixed.
    m.setHeader("Date", "Sun, 13 Dec 2026 17:00:00 +0000");
    m.setHeader("Message-ID", "<1.2@host>");
    return m;
}

}  // namespace

TEST(MailMessage, HeadersKeepTheirOrderAndOneValuePerName)
{
    Mail::Message m;
    m.setFrom("a@b");
    m.setTo("c@d");
    m.setSubject("Hello");
    m.setHeader("subject", "lower case is another field");
    m.setSubject("Changed");
    // From, To and Subject, plus the lower-case "subject", which is a field of its own because
    // names are matched case-sensitively; the second setSubject replaces the value in place at
    // index 2.
    ASSERT_EQ(m.headerCount(), 4u);
    EXPECT_EQ(m.headerName(2), "Subject");
    EXPECT_EQ(m.headerValue(2), "Changed");
    EXPECT_EQ(m.from(), "a@b");
    // An empty value removes the field, and the later fields move up one place, so the lower-case
    // "subject" is now at index 2.
    m.setSubject("");
    EXPECT_EQ(m.headerCount(), 3u);
    EXPECT_EQ(m.header("Subject"), "");
    // An empty value for a name that is not present adds nothing.
    m.setHeader("X-Nothing", "");
    EXPECT_EQ(m.headerCount(), 3u);
    EXPECT_EQ(m.headerName(2), "subject");
}

TEST(MailCompose, GoldenWireTexts)
{
    // A null to, cc, bcc or subject means that field is never set on the message.
    struct Case {
        const char* what;
        const char* to;
        const char* cc;
        const char* bcc;
        const char* subject;
        const char* body;
        const char* fields;    // the wire lines between From and Date
        const char* wireBody;  // the body as it goes out
        std::vector<std::string> recipients;
    };
    // Addresses split on ';' or ',' with spaces trimmed and rejoin as ",\t" (for example "a, b ,c"
    // gives "a,\tb,\tc"). Each CR and each LF in a value becomes one space, so "\r\n\r\n" turns
    // into four spaces.
    const Case cases[] = {
        {"two addresses on one folded line", "a@x; b@y", nullptr, nullptr, "S", "Body",
         "To: a@x,\tb@y\r\nSubject: S\r\n", "Body", {"a@x", "b@y"}},
        {"three addresses", "a, b ,c", nullptr, nullptr, nullptr, "", "To: a,\tb,\tc\r\n", "", {"a", "b", "c"}},
        {"an empty last piece stays in the field but is no recipient", "a@x;", nullptr, nullptr, nullptr, "B",
         "To: a@x,\t\r\n", "B", {"a@x"}},
        {"CC is a field, BCC only a recipient", "a@x", "c@y", "hidden@z", nullptr, "B", "To: a@x\r\nCC: c@y\r\n", "B",
         {"a@x", "c@y", "hidden@z"}},
        {"a blank To gives neither field nor recipient", "   ", nullptr, nullptr, nullptr, "B", "", "B", {}},
        {"body line ends become CR LF", "a@x", nullptr, nullptr, nullptr, "one\ntwo\r\nthree\rfour", "To: a@x\r\n",
         "one\r\ntwo\r\nthree\r\nfour", {"a@x"}},
        {"a line break cannot add a field or end the block", "a@x", nullptr, nullptr,
         "SMART alert\r\nBcc: evil@z\r\n\r\nforged", "B", "To: a@x\r\nSubject: SMART alert  Bcc: evil@z    forged\r\n", "B",
         {"a@x"}},
        {"nor can it in an address", "a@x\nX-Evil: 1", nullptr, nullptr, nullptr, "B", "To: a@x X-Evil: 1\r\n", "B",
         {"a@x X-Evil: 1"}},
    };
    for (const Case& c : cases) {
        Mail::Message m;
        m.setFrom("trovik@example.org");
        if (c.to)
            m.setTo(c.to);
        if (c.cc)
            m.setHeader("CC", c.cc);
        if (c.bcc)
            m.setHeader("BCC", c.bcc);
        if (c.subject)
            m.setSubject(c.subject);
        // A caller's own Date and Message-ID are written where they stand in the list.
        m.setHeader("Date", "Sun, 13 Dec 2026 17:00:00 +0000");
        m.setHeader("Message-ID", "<1.2@host>");
        m.setBody(c.body);
        std::vector<std::string> recipients;
        std::string text = composed(m, &recipients);
        // The expected layout is From, the case's fields, Date, Message-ID, the MIME fields, a
        // blank line, then the body with a closing CR LF, which is added even when the body is
        // empty.
        EXPECT_EQ(text, std::string("From: trovik@example.org\r\n") + c.fields +
                            "Date: Sun, 13 Dec 2026 17:00:00 +0000\r\nMessage-ID: <1.2@host>\r\n" + kMimeFields + "\r\n" +
                            c.wireBody + "\r\n")
            << c.what;
        EXPECT_EQ(recipients, c.recipients) << c.what;
    }
}

TEST(MailCompose, DateAndMessageIdAreAddedWhenMissing)
{
    // With the zone fixed at UTC, the generated Date ends in "+0000" as the pattern requires.
    TestSupport::ZoneGuard zone("UTC0");
    Mail::Message m;
    m.setFrom("trovik@example.org");
    m.setTo("ops@example.org");
    m.setSubject("Started");
    m.setBody("Body");
    std::string text = composed(m);
    // The host is cut to 255 characters, as compose cuts it after the '@' of the Message-ID it
    // makes.
    std::string host = Platform::computerName().substr(0, 255);
    std::regex shape("From: trovik@example\\.org\r\nTo: ops@example\\.org\r\nSubject: Started\r\n"
                     "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{1,2} "
                     "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000\r\n"
                     "Message-ID: <[0-9]+\\.[0-9]+@([^>\r\n]*)>\r\n" +
                     std::string(kMimeFields) + "\r\nBody\r\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, shape)) << text;
    // Group 3 is the Message-ID host, because groups 1 and 2 are the weekday and the month.
    EXPECT_EQ(match[3].str(), host);

    // A caller's own Message-ID is not added again.
    m.setHeader("Message-ID", "<own@id>");
    text = composed(m);
    // The first "Message-ID" in the text is the caller's own value, and the next check finds no
    // second one.
    EXPECT_EQ(text.find("Message-ID: <own@id>\r\n"), text.find("Message-ID"));
    EXPECT_EQ(text.find("Message-ID", text.find("Message-ID") + 1), std::string::npos);
}

TEST(MailCompose, ReadCallbackCopiesWholeItems)
{
    Mail::Message m = fixedMessage();
    Mail::SMTPSender sender;
    sender.compose(m);
    const std::string text = sender.text();
    std::string got;
    // Seven bytes hold two 3-byte items, the count each call asks for.
    char buffer[7];
    for (;;) {
        std::size_t items = Mail::SMTPSender::readCallback(buffer, 3, 2, &sender);
        if (items == 0)
            break;
        ASSERT_LE(items, 2u);
        // Each item is 3 bytes. For a 200-byte text, 66 items make 198 bytes, and the last 2 bytes
        // are never handed out.
        got.append(buffer, items * 3);
    }
    // Only whole 3-byte items go out; what is left is less than one item.
    EXPECT_EQ(got, text.substr(0, text.size() / 3 * 3));
    // A zero item size gives zero items, even when items are asked for.
    EXPECT_EQ(Mail::SMTPSender::readCallback(buffer, 0, 5, &sender), 0u);
}

TEST(MailSend, TheLoopbackServerReceivesTheDialogue)
{
    TestSupport::TempRoot root("mail");
    LoopbackSMTPServer server;
    // An empty address means the loopback server could not start.
    ASSERT_FALSE(server.server().empty());
    Mail::Message m;
    m.setFrom("trovik@example.org");
    // The trailing ';' leaves an empty piece in the To field but sends no RCPT for it.
    m.setTo("first@example.org; second@example.org;");
    m.setHeader("CC", "copy@example.org");
    m.setHeader("BCC", "hidden@example.org");
    m.setSubject("Drive alert\r\nBcc: evil@example.org");
    // Lines that begin with a dot reach the server stuffed and come back whole.
    m.setBody("Attribute 5 over threshold\n.hidden line\n.\nend");
    Mail::SMTPSender sender;
    ASSERT_EQ(sender.send(m, server.server()), Mail::SMTPSender::kSent);

    std::vector<std::string> commands = server.commands();
    // The order is EHLO, MAIL, one RCPT for each of the four addresses, then DATA; BCC gets an
    // RCPT but no header line.
    ASSERT_GE(commands.size(), 7u);
    EXPECT_EQ(commands[0], "EHLO " + Platform::computerName().substr(0, 255));
    EXPECT_EQ(commands[1], "MAIL FROM:<trovik@example.org>");
    EXPECT_EQ(commands[2], "RCPT TO:<first@example.org>");
    EXPECT_EQ(commands[3], "RCPT TO:<second@example.org>");
    EXPECT_EQ(commands[4], "RCPT TO:<copy@example.org>");
    EXPECT_EQ(commands[5], "RCPT TO:<hidden@example.org>");
    EXPECT_EQ(commands[6], "DATA");

    const std::string data = server.data();
    // Each line that starts with a dot gains a second dot, so the lone "." line cannot end the
    // DATA early.
    EXPECT_NE(data.find("\r\n..hidden line\r\n..\r\nend\r\n"), std::string::npos) << data;
    // With the stuffing undone, the server holds exactly the composed text.
    EXPECT_EQ(MailTest::unstuff(data), sender.text());
    // The header block runs up to and including the CR LF that comes before the blank line.
    const std::string header = data.substr(0, data.find("\r\n\r\n") + 2);
    EXPECT_EQ(header.find("hidden@example.org"), std::string::npos);
    // The injected "Bcc:" was flattened into the Subject line, so no header line starts with it.
    EXPECT_EQ(header.find("\r\nBcc:"), std::string::npos);
    EXPECT_NE(header.find("To: first@example.org,\tsecond@example.org,\t\r\n"), std::string::npos);
}

TEST(MailSend, AClosedPortFails)
{
    // A port that was free a moment ago and that nobody listens on.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A zeroed port lets the kernel pick a free loopback port; getsockname reads it back, and
    // closing the socket leaves nothing listening on it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);

    TestSupport::CaptureLog log;
    Mail::Message m = fixedMessage();
    m.setTo("ops@example.org");
    Mail::SMTPSender sender;
    sender.setTimeouts(2000, 5000);
    EXPECT_EQ(sender.send(m, "127.0.0.1:" + std::to_string(ntohs(address.sin_port))), Mail::SMTPSender::kTransferFailed);
    // The warning names the server that could not be reached.
    EXPECT_TRUE(log.contains(Log::llWarning, "Could not send mail through 127.0.0.1:"));
}

TEST(MailSend, AStallingServerFailsWithinTheTimeOut)
{
    LoopbackSMTPServer server(LoopbackSMTPServer::Mode::Stall);
    ASSERT_FALSE(server.server().empty());
    Mail::Message m = fixedMessage();
    m.setTo("ops@example.org");
    Mail::SMTPSender sender;
    // The second value is the 1.5 s bound that the check below relies on.
    sender.setTimeouts(1000, 1500);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sender.send(m, server.server()), Mail::SMTPSender::kTransferFailed);
    // Bounded by the time-out (1.5 s), far below the defaults; the margin is for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The default transfer time-out is above the 10 s bound, so passing within it shows that
    // setTimeouts took effect.
    static_assert(Mail::kSMTPTransferTimeoutMilliseconds > 10000);
}

}  // namespace MailTestUnit
