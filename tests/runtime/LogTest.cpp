/*
 * Tests the logging layer: level names, the one-line record format, and LOG_ statements reaching
 * the installed sink once each. It also covers wide-text conversion, the file sink, and the queue
 * sink that keeps a bounded run of records, replays it to a late sink and owns the sinks attached
 * to it. Tests that install a sink put the previous one back, so later tests log where they
 * expect.
 */
#include "runtime/Log.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace LogTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string tempPath(const std::string& name)
{
    // Falls back to /tmp when the variable is unset.
    const char* root = std::getenv("VELDRIN_ROOT");
    std::filesystem::path dir = std::filesystem::path(root ? root : "/tmp") / "logtest";
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

// A sink that records the lines it formats.
class Lines : public Log::LogDispatcher {
public:
    // By default deleted points at the sink's own counter. A test that must check deletion after
    // the object is gone points it at a local int instead.
    ~Lines() override { ++*deleted; }
    std::vector<std::string> lines;
    int* deleted = &m_deletedLocal;

protected:
    void dispatch(const Log::LogRecord& r) override { lines.push_back(r.text()); }

private:
    int m_deletedLocal = 0;
};

TEST(LogLevelName, TextOfEveryLevel)
{
    // Levels 2 and 3 share the name info, and values outside the enum give <unknown>.
    const std::pair<i32, const char*> cases[] = {{0, "debug"},   {1, "verbose"}, {2, "info"},       {3, "info"},
                                                 {4, "warning"}, {5, "error"},   {9, "<unknown>"}, {-1, "<unknown>"}};
    for (const auto& [level, text] : cases) {
        std::ostringstream os;
        Log::writeLevelName(os, static_cast<Log::LogLevel>(level));
        EXPECT_EQ(os.str(), text) << level;
    }
}

TEST(LogRecord, FormatsTheLogLine)
{
    Log::LogRecord r("src/runtime/ErrorMap.cpp", 51, Log::llError);
    // The expected line is "[hh:mm:ss.mmm] (level) file:line: text". The largest u64 prints in
    // full, and a Result prints as its enumerator name.
    r << "X " << 42 << " " << u64(18446744073709551615ULL) << " " << resNotFound << " " << std::string("s");
    const std::string line = r.format();
    // Hand-built records are discarded after use so that they are not passed on to the installed
    // sink.
    r.discard();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \(error\) src/runtime/ErrorMap.cpp:51: X 42 18446744073709551615 resNotFound s)")))
        << line;
}

TEST(LogRecord, EmptyTextEndsWithColonBlank)
{
    Log::LogRecord r("f", 1, Log::llNotice);
    const std::string line = r.format();
    r.discard();
    EXPECT_EQ(line.substr(line.size() - 6), " f:1: ") << line;
    EXPECT_NE(line.find("(info)"), std::string::npos);
}

TEST(LogRecord, PrintsItsLineToTheStandardStreams)
{
    Log::LogRecord r("f.cpp", 3, Log::llWarning);
    r << "printed";
    r.discard();
    const std::string line = r.format() + "\n";

    testing::internal::CaptureStdout();
    Log::printRecordToStdout(r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
    testing::internal::CaptureStderr();
    Log::printRecordToStderr(r);
    Log::printRecordToDebugger(r);
    // Both the stderr and the debugger printers write to standard error here, so the line appears
    // twice.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
}

TEST(LogRecord, EachStatementDispatchesOnceAndNoSinkDropsIt)
{
    {
        TestSupport::CaptureLog log;
        LOG_WARNING << "one" << " statement";
        LOG_DEBUG << "two";
        ASSERT_EQ(log.entries().size(), 2u);
        EXPECT_EQ(log.entries()[0].text, "one statement");
        EXPECT_EQ(log.entries()[0].level, Log::llWarning);
        // The LOG_WARNING statement is five lines up, and the file is recorded as the relative
        // path the macro was given.
        EXPECT_EQ(log.entries()[0].line, static_cast<u32>(__LINE__ - 5));
        EXPECT_EQ(log.entries()[0].sourceFile, "tests/runtime/LogTest.cpp");
    }
    Log::LogDispatcher* previous = Log::dispatcher();
    // With no sink installed, a LOG_ statement must be dropped without failing.
    Log::setDispatcher(nullptr);
    LOG_ERROR << "nobody hears this";
    Log::setDispatcher(previous);
}

TEST(LogRecord, WideTextIsCutAt2047BytesAndAtUnconvertibleCharacters)
{
    TestSupport::CaptureLog log;
    std::wstring longText(3000, L'a');
    LOG_INFO << longText;
    ASSERT_EQ(log.entries().size(), 1u);
    // 3000 wide characters are cut to 2047 bytes of text.
    EXPECT_EQ(log.entries()[0].text.size(), 2047u);

    // Under the C locale only ASCII converts: the text ends before the first other character.
    std::setlocale(LC_ALL, "C");
    LOG_INFO << L"abc\u00e9def";
    EXPECT_EQ(log.entries()[1].text, "abc");

    // UTF-16 text converts to UTF-8 even under the C locale, and the surrogate pair for U+1F600
    // becomes one four-byte sequence.
    LOG_INFO << std::u16string(u"Gr\u00fc\u00dfe \U0001F600");
    EXPECT_EQ(log.entries()[2].text, "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80");
}

TEST(LogDispatcherFILE, EmptiesTheFileAndWritesOneLinePerRecord)
{
    const std::string path = tempPath("file-sink.log");
    {
        std::ofstream(path) << "old content\n";
    }
    auto* sink = new Log::LogDispatcherFILE(path.c_str());
    ASSERT_TRUE(sink->isOpen());
    Log::LogDispatcher* previous = Log::dispatcher();
    Log::setDispatcher(sink);
    LOG_INFO << "first";
    LOG_ERROR << "second";
    // The previous sink goes back before the delete, so no record can reach a deleted sink.
    Log::setDispatcher(previous);
    delete sink;
    const std::string content = readFile(path);
    EXPECT_EQ(content.find("old content"), std::string::npos);
    EXPECT_NE(content.find("(info) tests/runtime/LogTest.cpp:"), std::string::npos);
    // The old content was replaced, and each of the two records wrote one newline-terminated line.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
    EXPECT_NE(content.find(": second\n"), std::string::npos);
}

TEST(LogDispatcherFILE, UnopenableFileDropsRecordsSilently)
{
    Log::LogDispatcherFILE sink("/nonexistent-folder/x/y.log");
    EXPECT_FALSE(sink.isOpen());
    Log::LogRecord r("f", 1, Log::llError);
    sink.log(r);
    r.discard();
}

TEST(LogDispatcherQueue, ReplayThenAttachDeliversTheWholeRunInOrder)
{
    Log::LogDispatcherQueue queue;
    Log::LogDispatcher* previous = Log::dispatcher();
    Log::setDispatcher(&queue);
    LOG_INFO << "a";
    LOG_INFO << "b";
    LOG_INFO << "c";
    // late is not deleted here, because the queue deletes the sinks attached to it when it is
    // destroyed.
    auto* late = new Lines;
    // replay hands late the three stored records, and attaching it then delivers new ones. The
    // second addDispatcher is ignored, so d arrives only once.
    queue.replay(late);
    queue.addDispatcher(late);
    queue.addDispatcher(late);  // attached once only
    LOG_INFO << "d";
    Log::setDispatcher(previous);
    EXPECT_EQ(late->lines, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(queue.recordCount(), 4u);
    queue.clear();
    EXPECT_EQ(queue.recordCount(), 0u);
}

TEST(LogDispatcherQueue, DestructionDeletesAttachedSinksOnly)
{
    int attachedDeleted = 0, removedDeleted = 0;
    auto* attached = new Lines;
    attached->deleted = &attachedDeleted;
    Lines removed;
    removed.deleted = &removedDeleted;
    {
        Log::LogDispatcherQueue queue;
        queue.addDispatcher(attached);
        queue.addDispatcher(&removed);
        // A removed sink is no longer owned, so only attached is deleted.
        queue.removeDispatcher(&removed);
    }
    EXPECT_EQ(attachedDeleted, 1);
    EXPECT_EQ(removedDeleted, 0);
}

TEST(LogDispatcherQueue, KeepsTheStartAndTheLatestRecordsOfALongRun)
{
    Log::LogDispatcherQueue queue;
    const size_t total = Log::LogDispatcherQueue::kHeadRecords + Log::LogDispatcherQueue::kTailRecords + 10;
    for (size_t i = 0; i < total; ++i) {
        Log::LogRecord r("f", 1, Log::llDebug);
        r << i;
        queue.log(r);
        r.discard();
    }
    // total is head + tail + 10, so records head to head + 9 are dropped. The first kHeadRecords
    // and the latest kTailRecords are kept.
    EXPECT_EQ(queue.recordCount(), Log::LogDispatcherQueue::kHeadRecords + Log::LogDispatcherQueue::kTailRecords);
    EXPECT_EQ(queue.droppedCount(), 10u);
    Lines all;
    queue.replay(&all);
    // replay puts one extra line, giving the dropped count, between the head and the tail.
    ASSERT_EQ(all.lines.size(), queue.recordCount() + 1);
    EXPECT_EQ(all.lines.front(), "0");
    EXPECT_EQ(all.lines[Log::LogDispatcherQueue::kHeadRecords], "10 log records of this run are no longer kept");
    EXPECT_EQ(all.lines[Log::LogDispatcherQueue::kHeadRecords + 1], std::to_string(Log::LogDispatcherQueue::kHeadRecords + 10));
    EXPECT_EQ(all.lines.back(), std::to_string(total - 1));
}

TEST(LogDispatcherQueue, ThreadsLogConcurrentlyWithoutLoss)
{
    Log::LogDispatcherQueue queue;
    Log::LogDispatcher* previous = Log::dispatcher();
    Log::setDispatcher(&queue);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i)
                LOG_DEBUG << i;
        });
    for (auto& th : threads)
        th.join();
    Log::setDispatcher(previous);
    // Four threads log 500 records each, and all 2000 must be kept.
    EXPECT_EQ(queue.recordCount(), 2000u);
}

}  // namespace

}  // namespace LogTestUnit
