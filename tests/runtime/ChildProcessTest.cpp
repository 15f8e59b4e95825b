/*
 * Runs /bin/sh scripts and small system programs through Utils::ChildProcess, then checks the line
 * queues, the exit codes, how arguments are passed, start failures and what the child inherits; it
 * also checks that Utils::shellOpen passes only accepted targets to an xdg-open found on PATH.
 * Each ChildProcessTest gets its own temporary folder, and ShellOpenTest adds a recording xdg-open
 * script to it and puts that folder first on PATH. A ChildProcess is configured with setProgram,
 * addArgument and setWorkingDirectory before start; after that, its output and error queues are
 * drained until a read reports nothing left.
 */
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "runtime/ChildProcess.h"
#include "support/EnvironmentGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace ChildProcessTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// A fresh folder below the test's temporary folder, removed afterwards.
class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = Platform::tempFolder() + "/child-XXXXXX";
        // mkdtemp replaces the trailing XXXXXX of the writable buffer in place and returns null on
        // failure; m_folder is set only after it succeeds.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_folder = templ;
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::string m_folder;
};

// Reads until readOutputLine returns false, so called after waitForExit it yields every line; the
// cases show that "\r\n" and a lone "\r" both end a line and are stripped.
Lines outputLines(Utils::ChildProcess& p)
{
    Lines lines;
    std::string line;
    while (p.readOutputLine(line))
        lines.push_back(line);
    return lines;
}

Lines errorLines(Utils::ChildProcess& p)
{
    Lines lines;
    std::string line;
    while (p.readErrorLine(line))
        lines.push_back(line);
    return lines;
}

// Words after the script become $0, $1 and so on for sh. A failed ASSERT here returns only from
// this helper, so the calling test goes on.
void runScript(Utils::ChildProcess& p, const std::string& script, const Lines& arguments = {})
{
    p.setProgram("/bin/sh");
    p.addArgument("-c");
    p.addArgument(script);
    for (const std::string& a : arguments)
        p.addArgument(a);
    ASSERT_TRUE(p.start()) << script;
}

// Polls until the child has written a line; bounded so that a fault cannot hang the run.
bool awaitOutputLine(Utils::ChildProcess& p, std::string& line)
{
    // 1000 tries at 10 ms bound the wait to roughly ten seconds.
    for (int i = 0; i < 1000; ++i) {
        if (p.readOutputLine(line))
            return true;
        Utils::sleepMilliseconds(10);
    }
    return false;
}

TEST_F(ChildProcessTest, ScriptsOutputErrorsAndExitCodes)
{
    struct Case {
        const char* script;
        Lines output;
        Lines errors;
        u32 exitCode;
    };
    // Each case runs in a new ChildProcess; for the last one, 128 + 9 (SIGKILL) gives 137.
    const Case cases[] = {
        {"echo one; echo two", {"one", "two"}, {}, 0},
        {"printf 'a\\r\\nb\\rc\\n'", {"a", "b", "c"}, {}, 0},
        {"echo oops >&2; exit 3", {}, {"oops"}, 3},
        {"echo out; echo err >&2; exit 255", {"out"}, {"err"}, 255},
        // The last output of a child that exits right after writing it is kept.
        {"printf 'last\\n'; exit 0", {"last"}, {}, 0},
        // A child ended by a signal reports 128 + the signal's number.
        {"kill -9 $$", {}, {}, 137},
    };
    for (const Case& c : cases) {
        Utils::ChildProcess p;
        runScript(p, c.script);
        EXPECT_TRUE(p.waitForExit()) << c.script;
        EXPECT_FALSE(p.isRunning());
        EXPECT_EQ(outputLines(p), c.output) << c.script;
        EXPECT_EQ(errorLines(p), c.errors) << c.script;
        EXPECT_EQ(p.exitCode(), c.exitCode) << c.script;
    }
}

TEST_F(ChildProcessTest, ArgumentsReachTheChildExactlyAsGiven)
{
    // Blanks, quotes, shell syntax and empty arguments: nothing may be split, joined or run.
    const Lines arguments = {"plain", "two words", "tab\there", "\"quoted\"", "a\\\"b\\", "",
                             "$HOME", "; touch " + m_folder + "/pwned", "`id`", "*"};
    Utils::ChildProcess p;
    // "sh" fills $0, so "for a" walks exactly the given arguments, and the empty one prints as
    // "[]".
    runScript(p, "for a; do printf '[%s]\\n' \"$a\"; done", [&] {
        Lines all = {"sh"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }());
    ASSERT_TRUE(p.waitForExit());
    Lines expected;
    for (const std::string& a : arguments)
        expected.push_back("[" + a + "]");
    EXPECT_EQ(outputLines(p), expected);
    // The file could appear only if an argument were run as shell text.
    EXPECT_FALSE(fs::exists(m_folder + "/pwned"));
}

TEST_F(ChildProcessTest, CommandLineIsQuotedForTheLog)
{
    struct Case {
        Lines arguments;
        const char* expected;
    };
    // The program is always quoted; an argument is quoted only when it holds a blank or a tab.
    const Case cases[] = {
        {{}, "\"/usr/bin/prog\""},
        {{"-x", "plain"}, "\"/usr/bin/prog\" -x plain"},
        {{"with blank"}, "\"/usr/bin/prog\" \"with blank\""},
        {{"with\ttab", "x"}, "\"/usr/bin/prog\" \"with\ttab\" x"},
    };
    for (const Case& c : cases) {
        Utils::ChildProcess p;
        p.setProgram("/usr/bin/prog");
        for (const std::string& a : c.arguments)
            p.addArgument(a);
        EXPECT_EQ(p.commandLine(), c.expected);
    }
}

TEST_F(ChildProcessTest, CatEchoesItsInputUntilTerminated)
{
    Utils::ChildProcess p;
    p.setProgram("/bin/cat");
    ASSERT_TRUE(p.start());
    EXPECT_TRUE(p.isRunning());
    EXPECT_FALSE(p.start());  // one child at a time

    // Settings are ignored while the child runs.
    p.setProgram("/bin/false");
    p.addArgument("ignored");
    // The command line still shows only /bin/cat, so the setProgram and addArgument calls above
    // changed nothing.
    EXPECT_EQ(p.commandLine(), "\"/bin/cat\"");

    std::string line;
    // The empty text sends only "\n", which must come back as an empty line, so a true result here
    // means a line and not its absence.
    for (const char* text : {"hello", "second line", ""}) {
        ASSERT_TRUE(p.writeInput(std::string(text) + "\n"));
        ASSERT_TRUE(awaitOutputLine(p, line));
        EXPECT_EQ(line, text);
    }
    // Three bytes without a line end make no line and stay queued for the line they begin.
    ASSERT_TRUE(p.writeInput("abc"));
    // Gives cat time to echo "abc"; no line can form until a line end arrives.
    Utils::sleepMilliseconds(100);
    EXPECT_FALSE(p.readOutputLine(line));
    ASSERT_TRUE(p.writeInput("def\r\n"));
    ASSERT_TRUE(awaitOutputLine(p, line));
    EXPECT_EQ(line, "abcdef");

    // The value given to terminate becomes the exit code, as the next check shows.
    p.terminate(7);
    EXPECT_TRUE(p.waitForExit());
    EXPECT_EQ(p.exitCode(), 7u);
    EXPECT_FALSE(p.readOutputLine(line));
    // Writing to a child that has ended fails.
    EXPECT_FALSE(p.writeInput("late\n"));
}

TEST_F(ChildProcessTest, WritingToAChildThatClosedItsInputFails)
{
    Utils::ChildProcess p;
    // The child closes its input and only then prints "ready", so the write below meets a closed
    // pipe.
    runScript(p, "exec 0<&-; echo ready; sleep 30");
    std::string line;
    ASSERT_TRUE(awaitOutputLine(p, line));
    // A large write cannot fit any pipe buffer; it must fail instead of ending this process.
    EXPECT_FALSE(p.writeInput(std::string(1 << 20, 'x')));
    EXPECT_TRUE(p.isRunning());
    p.terminate(1);
}

TEST_F(ChildProcessTest, LargeOutputPassesThroughTheQueue)
{
    // More than the output pipe holds, so the child must wait for the parent to drain it.
    const u32 total = 20'000'000;
    Utils::ChildProcess p;
    // 20,000,000 bytes of 'x'; "done" goes to the error stream only after the whole pipeline has
    // finished.
    runScript(p, "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' 'x'; echo done >&2");
    // The child can exit only if its output is drained while this waits, so the queue must fill in
    // the background during the wait.
    p.waitUntilExit();
    EXPECT_EQ(p.exitCode(), 0u);
    std::vector<char> buffer(1 << 20);
    u64 read = 0;
    bool allX = true;
    // readOutput returns the number of bytes copied, and 0 ends the loop; the sum must equal total
    // exactly.
    while (u32 n = p.readOutput(buffer.data(), static_cast<u32>(buffer.size()))) {
        for (u32 i = 0; i < n; ++i)
            allX = allX && buffer[i] == 'x';
        read += n;
    }
    EXPECT_EQ(read, total);
    EXPECT_TRUE(allX);
    EXPECT_EQ(errorLines(p), Lines{"done"});
}

TEST_F(ChildProcessTest, StartFailuresKeepTheWindowsError)
{
    // A script with mode 0644 exists but cannot run, which start reports as access denied.
    std::string plainFile = m_folder + "/not-executable";
    std::ofstream(plainFile) << "#!/bin/sh\n";
    chmod(plainFile.c_str(), 0644);
    struct Case {
        std::string program;
        std::string directory;
        u32 error;
    };
    // After a failed start, exitCode holds the error: a missing program, an empty name or a
    // missing working folder gives file-not-found, and a folder or a non-executable file gives
    // access denied.
    const Case cases[] = {
        {m_folder + "/no-such-program", "", Platform::ERROR_FILE_NOT_FOUND},
        {"no-such-program-on-the-path", "", Platform::ERROR_FILE_NOT_FOUND},
        {"", "", Platform::ERROR_FILE_NOT_FOUND},
        {m_folder, "", Platform::ERROR_ACCESS_DENIED},
        {plainFile, "", Platform::ERROR_ACCESS_DENIED},
        {"/bin/true", m_folder + "/no-such-folder", Platform::ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        Utils::ChildProcess p;
        p.setProgram(c.program);
        p.setWorkingDirectory(c.directory);
        EXPECT_FALSE(p.start()) << c.program;
        EXPECT_FALSE(p.isRunning());
        EXPECT_EQ(p.exitCode(), c.error) << c.program;
        EXPECT_FALSE(p.writeInput("x"));
        // Waiting on an object that never started returns true at once.
        EXPECT_TRUE(p.waitForExit());
    }
}

TEST_F(ChildProcessTest, WorkingDirectoryAndRestart)
{
    Utils::ChildProcess p;
    p.setProgram("/bin/pwd");
    p.setWorkingDirectory(m_folder);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.waitForExit());
    // canonical resolves any symbolic links in the temporary path, so the text can match what pwd
    // prints.
    EXPECT_EQ(outputLines(p), Lines{fs::canonical(m_folder).string()});

    // A second start of the same object runs again, with empty queues.
    p.setWorkingDirectory("");
    p.setProgram("/bin/echo");
    p.addArgument("again");
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.waitForExit());
    EXPECT_EQ(outputLines(p), Lines{"again"});
}

TEST_F(ChildProcessTest, ChildSeesOnlyItsThreeStandardStreams)
{
    Utils::ChildProcess p;
    // Lists the descriptors of the process whose id the shell reports; only 0, 1 and 2 means no
    // pipe end or other descriptor of the parent leaked into it.
    runScript(p, "ls /proc/$$/fd");
    ASSERT_TRUE(p.waitForExit());
    EXPECT_EQ(outputLines(p), (Lines{"0", "1", "2"}));
}

TEST_F(ChildProcessTest, BoundedWaitGivesUpOnALongRunningChild)
{
    Utils::ChildProcess p;
    runScript(p, "sleep 60");
    // The bounded wait returns false while sleep 60 still runs; terminate(0) then ends it with
    // exit code 0.
    EXPECT_FALSE(p.waitForExit());
    EXPECT_TRUE(p.isRunning());
    p.terminate(0);
    EXPECT_TRUE(p.waitForExit());
    EXPECT_EQ(p.exitCode(), 0u);
}

TEST_F(ChildProcessTest, DestroyingARunningChildEndsIt)
{
    std::string line;
    {
        Utils::ChildProcess p;
        // exec keeps the shell's process id, so the echoed id is the one the destructor must end.
        runScript(p, "echo $$; exec sleep 60");
        ASSERT_TRUE(awaitOutputLine(p, line));
    }
    // Signal 0 only tests whether the id exists; a child that was ended but not reaped would still
    // pass that test.
    pid_t pid = std::stoi(line);
    // Ended and reaped: the id names no process any more.
    EXPECT_NE(kill(pid, 0), 0);
}

// Points PATH at a folder holding a stand-in for the desktop's handler, which records the
// arguments it was given, so that no test opens anything on the host.
class ShellOpenTest : public ChildProcessTest {
protected:
    void SetUp() override
    {
        ChildProcessTest::SetUp();
        fs::create_directories(m_folder + "/bin");
        m_record = m_folder + "/opened";
        // The script writes to a .tmp file and renames it, so recorded(), which waits only for the
        // file to exist, never reads half a record.
        std::ofstream(m_folder + "/bin/xdg-open")
            << "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done > " << m_record << ".tmp\nmv " << m_record
            << ".tmp " << m_record << "\n";
        chmod((m_folder + "/bin/xdg-open").c_str(), 0755);
        // The guard sits in an optional so TearDown can restore PATH before the folder is deleted.
        m_path.emplace("PATH", m_folder + "/bin:/usr/bin:/bin");
    }
    void TearDown() override
    {
        m_path.reset();
        ChildProcessTest::TearDown();
    }

    // The arguments the stand-in received, once it has run.
    Lines recorded()
    {
        // Polls for about ten seconds at most and deletes the record after reading it, so the next
        // case waits for its own.
        for (int i = 0; i < 1000 && !fs::exists(m_record); ++i)
            Utils::sleepMilliseconds(10);
        Lines lines;
        std::ifstream in(m_record);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        fs::remove(m_record);
        return lines;
    }

    std::optional<TestSupport::EnvironmentGuard> m_path;
    std::string m_record;
};

TEST_F(ShellOpenTest, OpensExistingFilesAndWebAddresses)
{
    std::ofstream(m_folder + "/doc.txt") << "x";
    std::ofstream(m_folder + "/-rf") << "x";
    std::string folder = fs::canonical(m_folder).string();
    struct Case {
        std::string target;
        std::string directory;
        std::string handed;
    };
    // A relative target is resolved against the given directory, and the handler always receives
    // the canonical full path.
    const Case cases[] = {
        {m_folder + "/doc.txt", "", folder + "/doc.txt"},
        {"doc.txt", m_folder, folder + "/doc.txt"},
        // A file named like an option reaches the handler as a full path, never as an option.
        {"-rf", m_folder, folder + "/-rf"},
        {m_folder, "", folder},
        {"https://example.com/firmware?id=1&x=2", "", "https://example.com/firmware?id=1&x=2"},
        {"HTTP://example.com", "", "HTTP://example.com"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Utils::shellOpen(c.target, c.directory)) << c.target;
        EXPECT_EQ(recorded(), Lines{c.handed}) << c.target;
    }
    // The wide overload; the folder is widened byte by byte into UTF-16.
    EXPECT_TRUE(Utils::shellOpen(u"doc.txt", std::u16string(m_folder.begin(), m_folder.end())));
    EXPECT_EQ(recorded(), Lines{folder + "/doc.txt"});
}

TEST_F(ShellOpenTest, RefusesEverythingElse)
{
    struct Case {
        std::string target;
        i32 error;
    };
    // Empty targets and /dev/null give invalid-parameter; missing files, other schemes and
    // malformed addresses give file-not-found.
    const Case cases[] = {
        {m_folder + "/missing.txt", Platform::ERROR_FILE_NOT_FOUND},
        {"", Platform::ERROR_INVALID_PARAMETER},
        {"ftp://example.com/file", Platform::ERROR_FILE_NOT_FOUND},
        {"file:///etc/passwd", Platform::ERROR_FILE_NOT_FOUND},
        {"javascript:alert(1)", Platform::ERROR_FILE_NOT_FOUND},
        {"https://", Platform::ERROR_FILE_NOT_FOUND},
        {"https://example.com/a b", Platform::ERROR_FILE_NOT_FOUND},
        {"https://example.com/\n--option", Platform::ERROR_FILE_NOT_FOUND},
        {"/dev/null", Platform::ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Utils::shellOpen(c.target, "")) << c.target;
        EXPECT_EQ(Platform::lastError(), c.error) << c.target;
    }
    // After a short wait, no record file means the handler ran for none of the refused targets.
    Utils::sleepMilliseconds(100);
    EXPECT_FALSE(fs::exists(m_record));
}

TEST_F(ShellOpenTest, FailsWithoutAHandler)
{
    // PATH now names a folder that does not exist, so no xdg-open can be found.
    m_path->set(m_folder + "/empty");
    std::ofstream(m_folder + "/doc.txt") << "x";
    EXPECT_FALSE(Utils::shellOpen(m_folder + "/doc.txt", ""));
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_FILE_NOT_FOUND);
}

}  // namespace

}  // namespace ChildProcessTestUnit
