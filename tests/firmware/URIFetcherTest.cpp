// The URI fetcher against servers on 127.0.0.1 that the tests start and stop.
#include "firmware/URIFetcher.h"

#include "firmware/LoopbackServer.h"
#include "firmware/ToolRun.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace URIFetcherTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using Curl::URIFetchRequest;
using TestSupport::bodyBytes;
using TestSupport::LoopbackHttpServer;
using TestSupport::waitUntil;

std::string content(URIFetchRequest* request)
{
    Utils::MemoryRandomAccessStream* data = request->data();
    if (!data)
        return "<null>";
    return std::string(data->data().begin(), data->data().end());
}

bool ended(URIFetchRequest* request)
{
    const Curl::URIFetchState s = request->state();
    return s == Curl::Done || s == Curl::Cancelled;
}

// Takes finished requests until this one comes out; false when it does not within the time.
bool takeUntil(Curl::URIFetcher& fetcher, URIFetchRequest* request)
{
    // Each poll drains everything takeFinished hands out and drops the other requests, so one
    // listed before the wanted request cannot hide it; waitUntil repeats the lambda until it
    // returns true or its time runs out.
    return waitUntil([&] {
        for (URIFetchRequest* r = fetcher.takeFinished(); r; r = fetcher.takeFinished())
            if (r == request)
                return true;
        return false;
    });
}

// Each test gets its own loopback server and a log capture that last for the whole test.
class URIFetcherTest : public ::testing::Test {
protected:
    LoopbackHttpServer m_server;
    TestSupport::CaptureLog m_log;
};

TEST_F(URIFetcherTest, FetchesAnswersIntoMemoryWithTheirCodesAndCounters)
{
    // A zero port means the server did not start, and no case below could succeed then.
    ASSERT_NE(m_server.port(), 0);
    struct Case {
        std::string path;
        i32 responseCode;
        std::string body;
    };
    // Empty, mid-sized and large bodies, one sent without a length, and an error answer whose body
    // is still stored and counted like any other.
    const Case cases[] = {
        {"/fixed/0", 200, ""},
        {"/fixed/5000", 200, bodyBytes(5000)},
        {"/fixed/300000", 200, bodyBytes(300000)},
        {"/unannounced/7000", 200, bodyBytes(7000)},
        {"/missing", 404, "not found"},
    };
    Curl::URIFetcher fetcher;
    // Ids must rise with every add, so the previous one is kept to compare with the next.
    i32 lastId = 0;
    for (const Case& c : cases) {
        URIFetchRequest* r = fetcher.add(m_server.url(c.path));
        EXPECT_GT(r->id(), lastId);
        lastId = r->id();
        // 100 is the priority a request gets when it is added without one.
        EXPECT_EQ(r->priority(), 100u);
        EXPECT_TRUE(r->isOwned());
        // ASSERT ends the test here because the checks below would read a request that never came
        // out.
        ASSERT_TRUE(takeUntil(fetcher, r)) << c.path;
        EXPECT_EQ(r->state(), Curl::Done) << c.path;
        EXPECT_EQ(r->curlResult(), CURLE_OK) << c.path;
        EXPECT_EQ(r->responseCode(), c.responseCode) << c.path;
        EXPECT_EQ(content(r), c.body) << c.path;
        EXPECT_EQ(r->bytesReceived(), c.body.size()) << c.path;
        // rfind(prefix, 0) == 0 is a prefix test: "/unannounced/7000" sends no length and expects
        // 0, while "/fixed/5000" expects 5000.
        EXPECT_EQ(r->contentLength(), c.path.rfind("/unannounced", 0) == 0 ? 0u : c.body.size()) << c.path;
        fetcher.remove(r);
    }
    // Every request was taken and removed inside the loop, so nothing may be left listed.
    EXPECT_EQ(fetcher.takeFinished(), nullptr);
}

// Requests under /hold get no answer until the server releases them, so eleven of them fill the
// ten transfers that run at once and leave one over.
TEST_F(URIFetcherTest, TenTransfersRunAtOnceAndTheEleventhStartsWhenOneEnds)
{
    Curl::URIFetcher fetcher;
    std::vector<URIFetchRequest*> requests;
    for (int i = 0; i < 11; ++i)
        requests.push_back(fetcher.add(m_server.url("/hold/" + std::to_string(i))));
    auto running = [&] { return std::count_if(requests.begin(), requests.end(), [](auto* r) { return r->isRunning(); }); };
    // Ten arrivals at the server means every running slot is in use.
    ASSERT_TRUE(waitUntil([&] { return m_server.requests().size() == 10; }));
    // Give the thread many passes: the eleventh must still wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(running(), 10);
    EXPECT_EQ(requests[10]->state(), Curl::Queued);
    EXPECT_EQ(m_server.requests().size(), 10u);

    // Releasing one held request ends its transfer and frees exactly one slot.
    m_server.release("3");
    ASSERT_TRUE(takeUntil(fetcher, requests[3]));
    EXPECT_EQ(content(requests[3]), "DONE");
    // The queued eleventh must take the freed slot and then reach the server as the eleventh path.
    ASSERT_TRUE(waitUntil([&] { return requests[10]->isRunning(); }));
    ASSERT_TRUE(waitUntil([&] { return m_server.requests().size() == 11; }));
    const auto paths = m_server.requests();
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/hold/10"), paths.end());
    // Still ten: nine held requests plus the eleventh.
    EXPECT_EQ(running(), 10);
    // Releases every held request so none is left hanging when the test ends.
    for (int i = 0; i < 11; ++i)
        m_server.release(std::to_string(i));
}

TEST_F(URIFetcherTest, LowerPriorityValuesStartFirstAndEqualOnesInOrderOfAdding)
{
    Curl::URIFetcher fetcher;
    fetcher.setMaxTransfers(0);  // counts as 1
    EXPECT_EQ(fetcher.maxTransfers(), 1u);
    // With a single slot, the held blocker keeps the four later requests queued while their
    // priorities are changed.
    URIFetchRequest* blocker = fetcher.add(m_server.url("/hold/blocker"));
    ASSERT_TRUE(waitUntil([&] { return blocker->isRunning(); }));
    URIFetchRequest* a = fetcher.add(m_server.url("/fixed/1?a"));
    URIFetchRequest* b = fetcher.add(m_server.url("/fixed/1?b"));
    URIFetchRequest* c = fetcher.add(m_server.url("/fixed/1?c"));
    URIFetchRequest* d = fetcher.add(m_server.url("/fixed/1?d"));
    // c and d get 50, below the default 100, so they start before a and b; between c and d the
    // order of adding decides.
    c->setPriority(50);
    d->setPriority(50);
    EXPECT_EQ(c->priority(), 50u);
    // Priority of a running request does not change.
    blocker->setPriority(1);
    EXPECT_EQ(blocker->priority(), 100u);
    EXPECT_EQ(blocker->data(), nullptr);  // no data while running

    m_server.release("blocker");
    for (URIFetchRequest* r : {a, b, c, d})
        ASSERT_TRUE(waitUntil([&] { return ended(r); }));
    // Start order as the server saw it: the blocker, then the two at 50 in adding order, then the
    // two at 100.
    const std::vector<std::string> expected = {"/hold/blocker", "/fixed/1?c", "/fixed/1?d", "/fixed/1?a", "/fixed/1?b"};
    EXPECT_EQ(m_server.requests(), expected);
    // Priority of a finished request does not change either.
    a->setPriority(7);
    EXPECT_EQ(a->priority(), 100u);
}

TEST_F(URIFetcherTest, CancellingKeepsWhatArrivedAndListsTheRequestOnce)
{
    Curl::URIFetcher fetcher;
    URIFetchRequest* trickle = fetcher.add(m_server.url("/trickle"));
    // Waits for three hundred bytes so the cancel below interrupts a transfer in progress.
    ASSERT_TRUE(waitUntil([&] { return trickle->bytesReceived() >= 300; }));
    // The trickle server announces ten million bytes, far more than arrive before the cancel.
    EXPECT_EQ(trickle->contentLength(), 10000000u);
    EXPECT_EQ(trickle->data(), nullptr);
    trickle->cancel();
    EXPECT_EQ(trickle->state(), Curl::Cancelled);
    // Once cancelled, the bytes received so far become readable.
    ASSERT_NE(trickle->data(), nullptr);
    EXPECT_GE(trickle->data()->size(), 300u);
    // The expected text assumes the trickle body repeats bodyBytes(100); it is built in whole
    // pieces and cut to the received size, so 347 bytes take four pieces and keep the first 347
    // characters.
    std::string pieces;
    while (pieces.size() < trickle->data()->size())
        pieces += bodyBytes(100);
    EXPECT_EQ(content(trickle), pieces.substr(0, trickle->data()->size()));
    // A cancelled running request is listed exactly once.
    EXPECT_EQ(fetcher.takeFinished(), trickle);
    EXPECT_EQ(fetcher.takeFinished(), nullptr);

    // A finished request that is cancelled turns Cancelled and is not listed again.
    URIFetchRequest* done = fetcher.add(m_server.url("/fixed/10"));
    ASSERT_TRUE(waitUntil([&] { return done->state() == Curl::Done; }));
    done->cancel();
    EXPECT_EQ(done->state(), Curl::Cancelled);
    EXPECT_EQ(content(done), bodyBytes(10));
    EXPECT_EQ(fetcher.takeFinished(), done);
    EXPECT_EQ(fetcher.takeFinished(), nullptr);
    // A second cancel of a Cancelled request lists nothing.
    done->cancel();
    EXPECT_EQ(fetcher.takeFinished(), nullptr);

    // A queued one is cancelled without ever reaching the server.
    fetcher.setMaxTransfers(1);
    URIFetchRequest* blocker = fetcher.add(m_server.url("/hold/x"));
    URIFetchRequest* queued = fetcher.add(m_server.url("/fixed/1?never"));
    ASSERT_TRUE(waitUntil([&] { return blocker->isRunning(); }));
    queued->cancel();
    EXPECT_EQ(queued->state(), Curl::Cancelled);
    EXPECT_EQ(fetcher.takeFinished(), queued);
    // cancelAll also ends the running blocker, whose expected response code is 0.
    fetcher.cancelAll();
    EXPECT_EQ(blocker->state(), Curl::Cancelled);
    EXPECT_EQ(blocker->responseCode(), 0);
    EXPECT_EQ(fetcher.takeFinished(), blocker);
    // The cancelled queued path must not be among those the server received.
    for (const std::string& path : m_server.requests())
        EXPECT_NE(path, "/fixed/1?never");
}

TEST_F(URIFetcherTest, RemovedRunningRequestIsCancelledAndNeverHandedOut)
{
    Curl::URIFetcher fetcher;
    URIFetchRequest* r = fetcher.add(m_server.url("/hold/removed"));
    ASSERT_TRUE(waitUntil([&] { return r->isRunning(); }));
    // Removing a running request cancels it, and it is not listed afterwards.
    fetcher.remove(r);
    EXPECT_EQ(fetcher.takeFinished(), nullptr);
    // The server sees the connection go.
    EXPECT_TRUE(waitUntil([&] { return m_server.closedConnections() == 1; }));
}

TEST_F(URIFetcherTest, DestroyingTheFetcherEndsRunningAndQueuedTransfers)
{
    {
        Curl::URIFetcher fetcher;
        // Two slots: once /fixed/3 is done, two of the five held requests run and three stay
        // queued.
        fetcher.setMaxTransfers(2);
        URIFetchRequest* done = fetcher.add(m_server.url("/fixed/3"));
        // One handed out and kept by the owner, the rest still with the fetcher.
        ASSERT_TRUE(takeUntil(fetcher, done));
        for (int i = 0; i < 5; ++i)
            fetcher.add(m_server.url("/hold/d" + std::to_string(i)));
        // Three arrivals: /fixed/3 and the two held requests that got slots.
        ASSERT_TRUE(waitUntil([&] { return m_server.requests().size() == 3; }));
    }
    // After the fetcher is destroyed, every connection the server accepted must be closed, held
    // ones included.
    EXPECT_TRUE(waitUntil([&] { return m_server.closedConnections() == m_server.requests().size(); }));
}

TEST_F(URIFetcherTest, UnsafeOrOversizedOrStalledTransfersFail)
{
    struct Case {
        const char* label;
        std::string url;
        i32 curlResult;
        i32 responseCode;
        const char* reason;
    };
    // The file scheme is refused outright, a redirect to a file comes back as the 302 itself,
    // bodies of 70000 bytes fail whether announced or not, exactly 65536 passes, a stall times out
    // and port 1 has no listener.
    const Case cases[] = {
        {"file scheme", "file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL, 0, "Failed"},
        {"unknown scheme", "gopher://127.0.0.1/", CURLE_UNSUPPORTED_PROTOCOL, 0, "Failed"},
        {"redirect to a file is not followed", m_server.url("/redirect-file"), CURLE_OK, 302, ""},
        {"announced body over the cap", m_server.url("/announced/70000"), CURLE_FILESIZE_EXCEEDED, 200, "TooLarge"},
        {"sent body over the cap", m_server.url("/unannounced/70000"), CURLE_FILESIZE_EXCEEDED, 200, "TooLarge"},
        {"body at the cap", m_server.url("/unannounced/65536"), CURLE_OK, 200, ""},
        {"stalled server", m_server.url("/stall"), CURLE_OPERATION_TIMEDOUT, 200, "TimedOut"},
        {"nobody listening", "http://127.0.0.1:1/", CURLE_COULDNT_CONNECT, 0, "NoConnection"},
    };
    Curl::URIFetcher fetcher;
    // The cap is inclusive: the "body at the cap" case of 65536 bytes still succeeds.
    fetcher.setMaxBodySize(65536);
    // Short limits so the stalled case ends with a timeout while takeUntil is still waiting.
    fetcher.setTimeouts(2, 1);
    for (const Case& c : cases) {
        URIFetchRequest* r = fetcher.add(c.url);
        ASSERT_TRUE(takeUntil(fetcher, r)) << c.label;
        // Failed transfers also end as Done; curlResult and failureReason tell them apart.
        EXPECT_EQ(r->state(), Curl::Done) << c.label;
        EXPECT_EQ(r->curlResult(), c.curlResult) << c.label;
        EXPECT_EQ(r->responseCode(), c.responseCode) << c.label;
        EXPECT_EQ(r->failureReason(), c.reason) << c.label;
        ASSERT_NE(r->data(), nullptr);
        // A failed body is given back; nothing of the local file arrives.
        const bool bodyExpected = c.curlResult == CURLE_OK && c.responseCode == 200;
        EXPECT_EQ(r->data()->size(), bodyExpected ? 65536u : 0u) << c.label;
        fetcher.remove(r);
    }
}

// A server that keeps sending, but slowly, never trips the stall limit; the limit on the whole
// transfer ends it.
TEST_F(URIFetcherTest, ATricklingTransferEndsAtItsTotalTimeLimit)
{
    Curl::URIFetcher fetcher;
    // Two seconds for the whole transfer: the trickle keeps sending, so only this limit can end
    // it.
    fetcher.setTotalTimeout(2);
    URIFetchRequest* r = fetcher.add(m_server.url("/trickle"));
    ASSERT_TRUE(takeUntil(fetcher, r));
    EXPECT_EQ(r->state(), Curl::Done);
    EXPECT_EQ(r->curlResult(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(r->failureReason(), "TimedOut");
    // Some bytes arrived before the limit cut the transfer off.
    EXPECT_GT(r->bytesReceived(), 0u);
    fetcher.remove(r);
}

TEST(URIFetcherFtp, SendsUserAndPassword)
{
    // Skips rather than fails where the FTP server cannot run.
    if (!TestSupport::LoopbackFtpServer::available())
        GTEST_SKIP() << "needs Debian's python3-pyftpdlib (scripts/setup installs it)";
    TestSupport::TempFolder folder;
    // The user and password the server accepts; each case passes its own pair to add.
    TestSupport::LoopbackFtpServer server(folder.path(), "fwuser", "s3cret");
    ASSERT_NE(server.port(), 0) << "the FTP server did not start";
    // The file the first case downloads, written into the server's root.
    std::ofstream(server.root() + "/image.bin", std::ios::binary) << bodyBytes(40000);

    struct Case {
        const char* label;
        const char* user;
        const char* password;
        const char* path;
        i32 curlResult;
        std::string body;
    };
    const Case cases[] = {
        {"right password", "fwuser", "s3cret", "/image.bin", CURLE_OK, bodyBytes(40000)},
        {"wrong password", "fwuser", "wrong", "/image.bin", CURLE_LOGIN_DENIED, ""},
        {"missing file", "fwuser", "s3cret", "/none.bin", CURLE_REMOTE_FILE_NOT_FOUND, ""},
    };
    // The capture starts before any fetch, so every entry written while fetching can be searched
    // for the password.
    TestSupport::CaptureLog log;
    Curl::URIFetcher fetcher;
    for (const Case& c : cases) {
        URIFetchRequest* r = fetcher.add(server.url(c.path), c.user, c.password);
        ASSERT_TRUE(takeUntil(fetcher, r)) << c.label;
        EXPECT_EQ(r->curlResult(), c.curlResult) << c.label;
        // A denied login or a missing file leaves an empty body.
        EXPECT_EQ(content(r), c.body) << c.label;
        fetcher.remove(r);
    }
    // The password never reaches the log.
    for (const auto& e : log.entries())
        EXPECT_EQ(e.text.find("s3cret"), std::string::npos);
}

}  // namespace

}  // namespace URIFetcherTestUnit
