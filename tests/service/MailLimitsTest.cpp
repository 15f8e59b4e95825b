// What a mail send may cost and what it may carry: every wait for the server is bounded (the
// answer to QUIT included), a cancel ends a send at once, non-ASCII text goes out as MIME that
// an independent mail parser reads back, and no address can add words to an SMTP command.
#include "service/Message.h"
#include "service/SMTPSender.h"

#include "support/LoopbackSMTPServer.h"
#include "support/TempFolder.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/wait.h>

namespace MailLimitsTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using MailTest::LoopbackSMTPServer;

Mail::Message alertMessage(const std::string& subject = "Drive alert", const std::string& body = "Body")
{
    Mail::Message m;
    m.setFrom("trovik@example.org");
    m.setTo("ops@example.org");
    m.setSubject(subject);
    m.setBody(body);
    return m;
}

// Runs a send on a thread of its own, so that the test can act while it waits.
struct BackgroundSend {
    Mail::SMTPSender sender;
    std::future<int> result;

    void start(const Mail::Message& message, const std::string& server)
    {
        result = std::async(std::launch::async, [this, message, server] { return sender.send(message, server); });
    }
};

}  // namespace

// A stall anywhere in the dialogue, also after the final dot and at QUIT (which libcurl answers
// while cleaning up, outside the transfer's own limit), ends with the client closing the
// connection after the short reply time-out, not with the server giving up first.
TEST(MailLimits, EveryStallEndsAtTheReplyTimeOut)
{
    const struct {
        const char* what;
        LoopbackSMTPServer::Mode mode;
        int expected;
    } cases[] = {
        {"stall after the final dot", LoopbackSMTPServer::Mode::StallAfterData, Mail::SMTPSender::kTransferFailed},
        {"stall at QUIT", LoopbackSMTPServer::Mode::StallAtQuit, Mail::SMTPSender::kSent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackSMTPServer server(c.mode);
        ASSERT_FALSE(server.server().empty());
        Mail::SMTPSender sender;
        // Long whole-transfer limits: only the reply time-out can end these waits in time.
        sender.setTimeouts(5000, 60000);
        sender.setResponseTimeout(1);
        EXPECT_EQ(sender.send(alertMessage(), server.server()), c.expected);
        ASSERT_TRUE(server.waitForStall());
        // The server gives up by itself after 10 s without closing from the client's side.
        EXPECT_TRUE(server.clientClosed());
    }
}

TEST(MailLimits, ACancelEndsASendThatWaitsForTheServer)
{
    const struct {
        const char* what;
        LoopbackSMTPServer::Mode mode;
        int expected;
        const char* reason;
    } cases[] = {
        {"waiting for the answer to the final dot", LoopbackSMTPServer::Mode::StallAfterData,
         Mail::SMTPSender::kTransferFailed, "the send was cancelled"},
        {"waiting for the answer to QUIT", LoopbackSMTPServer::Mode::StallAtQuit, Mail::SMTPSender::kSent, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackSMTPServer server(c.mode);
        ASSERT_FALSE(server.server().empty());
        Mail::SendCancel cancel;
        BackgroundSend send;
        send.sender.setCancel(&cancel);
        send.start(alertMessage(), server.server());
        ASSERT_TRUE(server.waitForStall());
        cancel.cancel();
        EXPECT_EQ(send.result.get(), c.expected);
        EXPECT_EQ(send.sender.failureReason(), c.reason);
        EXPECT_TRUE(server.clientClosed());

        // A cancelled sender does not start another send until reset.
        EXPECT_EQ(send.sender.send(alertMessage(), server.server()), Mail::SMTPSender::kTransferFailed);
        EXPECT_EQ(send.sender.failureReason(), "the send was cancelled");
    }
}

TEST(MailLimits, AFailedSendSaysWhy)
{
    // Nobody listens on port 1 of the loopback address.
    Mail::SMTPSender sender;
    sender.setTimeouts(2000, 5000);
    EXPECT_EQ(sender.send(alertMessage(), "127.0.0.1:1"), Mail::SMTPSender::kTransferFailed);
    EXPECT_NE(sender.failureReason().find("127.0.0.1"), std::string::npos) << sender.failureReason();
}

// A failed transfer is explained by the reply that failed it, in its own words and by its class:
// a reply libcurl did not expect there (a 354 to MAIL or RCPT among them) is no dropped
// connection, and a server that may have taken the mail is not sent it again; the answer to the
// QUIT that follows a failure explains nothing. Only a connection that ended while a reply was
// due is a dropped one. Any 2xx to the end of the mail's text means the server took it: sent.
TEST(MailLimits, AFailedTransferIsExplainedByTheReplyThatFailedIt)
{
    const struct {
        const char* what;
        LoopbackSMTPServer::Script script;
        int expected;
        const char* reason;
    } cases[] = {
        {"DATA answered 250", {{"DATA command", "250 OK"}}, Mail::SMTPSender::kTransferFailed,
         "the server answered \"250 OK\""},
        {"the text answered 252", {{"DATA", "252 2.1.5 Cannot verify"}}, Mail::SMTPSender::kSent, ""},
        {"the text answered 251", {{"DATA", "251 2.1.5 Forwarded"}}, Mail::SMTPSender::kSent, ""},
        {"MAIL answered 354", {{"MAIL", "354 go ahead"}}, Mail::SMTPSender::kTransferFailed,
         "the server answered \"354 go ahead\""},
        {"RCPT answered 354", {{"RCPT", "354 go ahead"}}, Mail::SMTPSender::kTransferFailed,
         "the server answered \"354 go ahead\""},
        {"MAIL refused for good, QUIT answered 452", {{"MAIL", "552 5.3.4 Message too big"}, {"QUIT", "452 4.3.1 Busy"}},
         Mail::SMTPSender::kTransferFailed, "the server answered \"552 5.3.4 Message too big\""},
        {"RCPT refused for now, QUIT answered 554", {{"RCPT", "451 4.7.1 Greylisted"}, {"QUIT", "554 5.0.0 Bye"}},
         Mail::SMTPSender::kTemporaryFailure, "the server answered \"451 4.7.1 Greylisted\""},
        {"closed after the text", {{"DATA", "close"}}, Mail::SMTPSender::kTemporaryFailure,
         "the server closed the connection after \"354 go ahead\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackSMTPServer server({c.script});
        ASSERT_FALSE(server.server().empty());
        Mail::SMTPSender sender;
        sender.setTimeouts(2000, 5000);
        sender.setResponseTimeout(2);
        EXPECT_EQ(sender.send(alertMessage(), server.server()), c.expected);
        EXPECT_EQ(sender.failureReason(), c.reason);
    }
}

TEST(MailAddresses, OnlyPlainAddressesReachTheCommands)
{
    const struct {
        const char* address;
        bool plain;
    } cases[] = {
        {"ops@example.org", true},
        {"first.last+tag@mail.example.org", true},
        {"a@b> SIZE=99999999999 X", false},
        {"a@b>", false},
        {"<a@b>", false},
        {"Ops <a@b>", false},
        {"a b@c", false},
        {"a@b\tX", false},
        {"a@b\r\nRCPT TO:<x@y>", false},
        {"a;b@c", false},
        {"a,b@c", false},
        {"a(b)@c", false},
        {"\"a\"@c", false},
        {"a\\b@c", false},
        {"a@[1.2.3.4]", false},
        {"\xc3\xbc@example.org", false},
        {"a", false},
        {"@b", false},
        {"a@", false},
        {"a@b@c", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Mail::isPlainAddress(c.address), c.plain) << c.address;

    // A refused sender or recipient is never sent: the server sees no connection at all.
    for (const bool badSender : {true, false}) {
        SCOPED_TRACE(badSender ? "sender" : "recipient");
        LoopbackSMTPServer server;
        Mail::Message m = alertMessage();
        if (badSender)
            m.setFrom("a@b> SIZE=99999999999 X");
        else
            m.setTo("ops@example.org; x@y> NOTIFY=NEVER");
        Mail::SMTPSender sender;
        EXPECT_EQ(sender.send(m, server.server()), Mail::SMTPSender::kInvalidAddress);
        EXPECT_NE(sender.failureReason().find("is not a plain address"), std::string::npos);
        EXPECT_TRUE(server.messages().empty());
    }
}

namespace {

// What Python's mail parser (an independent reader) makes of each wire text: the subject, the
// MIME version, the content type, the charset and the decoded body, one per line (the body
// last). One run for all texts; empty when python3 cannot be run.
std::vector<std::string> parsedByPython(const std::vector<std::string>& wires, TestSupport::TempFolder& folder)
{
    std::string paths;
    for (std::size_t i = 0; i < wires.size(); ++i) {
        const std::string path = folder.path() + "/mail" + std::to_string(i) + ".eml";
        std::ofstream(path, std::ios::binary) << wires[i];
        paths += " '" + path + "'";
    }
    const std::string script =
        "import email, email.policy, sys\n"
        "for p in sys.argv[1:]:\n"
        "    m = email.message_from_binary_file(open(p, 'rb'), policy=email.policy.default)\n"
        "    sys.stdout.buffer.write(('%s\\n%s\\n%s\\n%s\\n%s\\0' % (m['Subject'], m['MIME-Version'],"
        " m.get_content_type(), m.get_content_charset(), m.get_content())).encode('utf-8'))\n";
    std::ofstream(folder.path() + "/parse.py") << script;
    const std::string out =
        TestSupport::runTool("python3 '" + folder.path() + "/parse.py'" + paths, TestSupport::ToolErrors::Apart)
            .output;
    std::vector<std::string> parsed;
    for (std::size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1)
        parsed.push_back(out.substr(start, end - start));
    return parsed;
}

}  // namespace

TEST(MailMime, NonASCIITextIsReadBackByAnIndependentParser)
{
    TestSupport::TempFolder folder;
    const std::string longSubject = "SMART-Schwelle \xc3\xbc" "berschritten: " + std::string(40, 'x') +
                                    " \xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac \xc3\x9c" "BERHITZT SSD 2TB (S\xc3\xa9rie 7)";
    const struct {
        const char* what;
        std::string subject;
        std::string body;
        const char* encoding;
    } cases[] = {
        {"ASCII stays readable", "Drive alert", "Attribute 5\nover threshold", "7bit"},
        {"a translated subject and body", "Laufwerk \xc3\x9c" "berpr\xc3\xbc" "fung",
         "Das Laufwerk \xc3\x9c" "1 hat die Schwelle \xc3\xbc" "berschritten.\n", "base64"},
        {"a long subject folds into several words", longSubject, "x", "7bit"},
        {"a line longer than SMTP carries", "Long", std::string(1200, 'a'), "base64"},
    };
    std::vector<std::string> wires;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mail::SMTPSender sender;
        sender.compose(alertMessage(c.subject, c.body));
        const std::string wire = sender.text();
        wires.push_back(wire);
        const std::string header = wire.substr(0, wire.find("\r\n\r\n") + 2);
        // Every header line is ASCII; the lines of an encoded value, the first (with the field's
        // name) included, are at most 76 characters long.
        for (char ch : header)
            ASSERT_LT(static_cast<unsigned char>(ch), 0x80u) << header;
        std::istringstream lines(header);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("=?UTF-8?B?") != std::string::npos) {
                EXPECT_LE(line.size(), 76u + 1) << line;  // and the CR that getline leaves
            }
        }
        EXPECT_NE(header.find(std::string("Content-Transfer-Encoding: ") + c.encoding + "\r\n"), std::string::npos)
            << header;
    }

    const std::vector<std::string> parsed = parsedByPython(wires, folder);
    if (parsed.empty())
        GTEST_SKIP() << "needs python3 to read the mail back";
    ASSERT_EQ(parsed.size(), wires.size());
    for (std::size_t i = 0; i < wires.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // The parser's body has its own line ends; trailing ones are not compared.
        std::string got = parsed[i];
        got.erase(std::remove(got.begin(), got.end(), '\r'), got.end());
        std::string body = cases[i].body;
        while (!got.empty() && got.back() == '\n')
            got.pop_back();
        while (!body.empty() && body.back() == '\n')
            body.pop_back();
        EXPECT_EQ(got, cases[i].subject + "\n1.0\ntext/plain\nutf-8\n" + body) << wires[i];
    }
}

}  // namespace MailLimitsTestUnit
