// The guarded allocator replaces the global operator new, so each case runs the probe program
// (linked with the allocator) in a process of its own, with the environment switches it names,
// and checks what the probe prints and how it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// runProgram copies the test's own environment from this into each probe, minus the allocator's
// switches.
extern char** environ;

namespace {

using Env = std::map<std::string, std::string>;

// In the sanitizer build AddressSanitizer owns the heap below the allocator: a case that
// overruns a block past what the allocator took from malloc, or exhausts the address space on
// purpose, ends in the sanitizer's report, not in the allocator's behaviour under test.
#ifdef VELDRIN_SANITIZED
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// A probe that could not be spawned leaves exitCode -1, signal 0 and both outputs empty.
struct Outcome {
    int exitCode = -1;   // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as the empty string. trackerLog relies on this after a
    // case has unlinked the log, or when no tracker wrote one.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text)
{
    // The text is split on '\n', and a final newline adds no empty element, so "a\nb\n" gives two
    // lines.
    std::vector<std::string> result;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

class AllocatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // When VELDRIN_ROOT is unset or empty, the folder is made under /tmp.
        const char* root = std::getenv("VELDRIN_ROOT");
        std::string pattern = std::string(root && *root ? root : "/tmp") + "/allocator.XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        m_folder = buffer.data();
        m_trackerLog = m_folder + "/tracker.log";
    }

    void TearDown() override
    {
        // Only the three files a run can leave are removed. rmdir leaves the folder in place if
        // anything else is left in it, which is why the prefix case removes the folders it makes.
        for (const char* name : {"/out", "/err", "/tracker.log"})
            unlink((m_folder + name).c_str());
        rmdir(m_folder.c_str());
    }

    // Runs the probe with the allocator's switches cleared, then set as given.
    Outcome run(const std::vector<std::string>& args, const Env& env = {}) { return runProgram(ALLOCATOR_PROBE, args, env); }

    Outcome runProgram(const char* program, const std::vector<std::string>& args, const Env& env)
    {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            // An entry without '=' is taken whole as its name.
            std::string name = entry.substr(0, entry.find('='));
            // A case sees only the switches it sets. LD_LIBRARY_PATH is dropped too, because it
            // decides whether the fake tracker library can be found.
            if (name != "ALLOCFILL" && name != "ALLOCSIGNATURE" && name != "HEAPWARDEN" && name != "LD_LIBRARY_PATH"
                && name != "FAKE_HEAPWARDEN_LOG")
                environment.push_back(entry);
        }
        // The log path is set for every probe, so whatever a tracker writes lands in this case's
        // folder.
        environment.push_back("FAKE_HEAPWARDEN_LOG=" + m_trackerLog);
        for (const auto& [name, value] : env)
            environment.push_back(name + "=" + value);

        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        // argv and envp point into argStrings and environment, which must outlive the posix_spawn
        // call.
        std::vector<char*> argv;
        for (auto& a : argStrings)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string outPath = m_folder + "/out";
        const std::string errPath = m_folder + "/err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout and stderr go to files that are truncated on each run, so a second
        // run in one case never sees the first run's output.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        // posix_spawn takes the path as given, without searching PATH, and returns an error number
        // rather than setting errno.
        int rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        Outcome outcome;
        if (rc != 0) {
            ADD_FAILURE() << "cannot start the probe: " << std::strerror(rc);
            return outcome;
        }
        int status = 0;
        // The test waits for the probe to end before reading its files, so the outputs are
        // complete.
        waitpid(pid, &status, 0);
        if (WIFEXITED(status))
            outcome.exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            outcome.signal = WTERMSIG(status);
        outcome.out = readFile(outPath);
        outcome.err = readFile(errPath);
        return outcome;
    }

    std::vector<std::string> trackerLog() const { return lines(readFile(m_trackerLog)); }

    std::string m_folder;
    std::string m_trackerLog;
};

// Parses "fill=1 guards=0 ..." into its numbers.
std::map<std::string, unsigned long long> parseSettings(const std::string& text)
{
    std::map<std::string, unsigned long long> values;
    std::stringstream in(text);
    // Fields without '=' are skipped. A key the probe did not print reads as 0 later, through the
    // map's operator[].
    for (std::string field; in >> field;) {
        auto eq = field.find('=');
        if (eq != std::string::npos)
            values[field.substr(0, eq)] = std::stoull(field.substr(eq + 1));
    }
    return values;
}

TEST_F(AllocatorTest, ProgramsGetTheAllocatorOnlyWhenTheBuildSwitchIsOn)
{
    Outcome o = runProgram(LINK_PROBE, {}, {});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, LINK_PROBE_EXPECTED "\n");
}

TEST_F(AllocatorTest, SwitchesReadYesTrueOneInAnyCaseAsOnAndAnythingElseAsOff)
{
    struct Case {
        Env env;
        int fill;
        int guards;
    };
    // The defaults are fill off and guards on. Only yes, true or 1 in any case count as on. "yes
    // please", "2" and the empty value count as off, so an unset ALLOCSIGNATURE keeps guards while
    // any other value switches them off.
    const Case cases[] = {
        {{}, 0, 1},
        {{{"ALLOCFILL", "yes"}}, 1, 1},
        {{{"ALLOCFILL", "True"}}, 1, 1},
        {{{"ALLOCFILL", "1"}}, 1, 1},
        {{{"ALLOCFILL", "no"}}, 0, 1},
        {{{"ALLOCFILL", ""}}, 0, 1},
        {{{"ALLOCFILL", "yes please"}}, 0, 1},
        {{{"ALLOCSIGNATURE", "0"}}, 0, 0},
        {{{"ALLOCSIGNATURE", "NO"}}, 0, 0},
        {{{"ALLOCSIGNATURE", "2"}}, 0, 0},
        {{{"ALLOCSIGNATURE", "TRUE"}}, 0, 1},
        {{{"ALLOCSIGNATURE", "yEs"}}, 0, 1},
        {{{"ALLOCFILL", "1"}, {"ALLOCSIGNATURE", "false"}}, 1, 0},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& [name, value] : c.env)
            label += name + "=" + value + " ";
        SCOPED_TRACE(label);
        Outcome o = run({"settings"}, c.env);
        ASSERT_EQ(o.exitCode, 0) << o.err;
        auto s = parseSettings(o.out);
        EXPECT_EQ(s["fill"], static_cast<unsigned long long>(c.fill));
        EXPECT_EQ(s["guards"], static_cast<unsigned long long>(c.guards));
        // HEAPWARDEN is stripped from the environment here, so no tracker may be reported.
        EXPECT_EQ(s["tracker"], 0u);
    }
}

TEST_F(AllocatorTest, BlockCarriesGuardsAndSizeInAnAlignedPrefix)
{
    Outcome o = run({"layout", "100"});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    // shift 0, slack 0, front guard 0x01020304, size 100; all little-endian.
    EXPECT_NE(o.out.find("prefix 00000000000000000403020164000000\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("back 0c0d0e0f\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("aligned 1\n"), std::string::npos) << o.out;
}

TEST_F(AllocatorTest, WithoutGuardWordsOnlyTheSizeIsKept)
{
    Outcome o = run({"layout", "100"}, {{"ALLOCSIGNATURE", "NO"}});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    // Without guard words the guard's bytes are zero, while the size word is unchanged.
    EXPECT_NE(o.out.find("prefix 00000000000000000000000064000000\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("back "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("aligned 1\n"), std::string::npos) << o.out;
}

TEST_F(AllocatorTest, FillMarksNewBlocks)
{
    Outcome o = run({"layout", "100"}, {{"ALLOCFILL", "yes"}});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.out.find("fill cc\n"), std::string::npos) << o.out;
}

TEST_F(AllocatorTest, DamagedGuardEndsTheProgramWithItsText)
{
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    // Even a zero-byte block has a back guard for an overrun to hit.
    const Case cases[] = {
        {{"overrun-back", "100"}, "Buffer overflow(back)"},
        {{"overrun-back", "0"}, "Buffer overflow(back)"},
        {{"overrun-back", "1000000"}, "Buffer overflow(back)"},  // a block mapped from the system
        {{"overrun-front"}, "Buffer overflow(front)"},
        {{"overrun-aligned"}, "Buffer overflow(back)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Outcome o = run(c.args);
        // The probe must die by SIGABRT with the guard's text on stderr, before it can print
        // "survived".
        EXPECT_EQ(o.signal, SIGABRT) << o.out;
        EXPECT_NE(o.err.find(c.text), std::string::npos) << o.err;
        EXPECT_EQ(o.out.find("survived"), std::string::npos);
    }
}

TEST_F(AllocatorTest, WithoutGuardWordsAnOverrunGoesUnnoticed)
{
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "without guard words the overrun leaves the malloc block: AddressSanitizer stops it";
    Outcome o = run({"overrun-back", "100"}, {{"ALLOCSIGNATURE", "0"}});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.out.find("survived"), std::string::npos);
}

TEST_F(AllocatorTest, ZeroByteRequestsGetBlocksOfTheirOwn)
{
    // Zero-byte requests are checked with guard words on and off.
    for (const char* signature : {"1", "0"}) {
        SCOPED_TRACE(signature);
        Outcome o = run({"zero"}, {{"ALLOCSIGNATURE", signature}});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out, "nonnull 1 distinct 1 aligned 1\n");
    }
}

TEST_F(AllocatorTest, RequestsBeyondTheSizeWordAreRefused)
{
    Outcome o = run({"refuse"});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out.find("granted"), std::string::npos) << o.out;
    // 4294967296 is 2^32, the first size a 32-bit size word cannot hold. The probe must report it
    // as refused and never as granted.
    EXPECT_NE(o.out.find("refused 4294967296\n"), std::string::npos) << o.out;
}

TEST_F(AllocatorTest, OverAlignedRequestsAreAlignedAndFreedByEveryForm)
{
    for (const char* signature : {"1", "0"}) {
        SCOPED_TRACE(signature);
        Outcome o = run({"aligned"}, {{"ALLOCSIGNATURE", signature}, {"ALLOCFILL", "1"}});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        EXPECT_NE(o.out.find("aligned-blocks ok\n"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("odd-alignment null\n"), std::string::npos) << o.out;
    }
}

TEST_F(AllocatorTest, LargeBlocksComeFromTheSystemWholePages)
{
    for (const char* signature : {"1", "0"}) {
        SCOPED_TRACE(signature);
        Outcome o = run({"large"}, {{"ALLOCSIGNATURE", signature}, {"ALLOCFILL", "1"}});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        auto found = lines(o.out);
        // The probe reports exactly three blocks, and each must be aligned, page-based and filled.
        ASSERT_EQ(found.size(), 3u) << o.out;
        for (const std::string& line : found)
            EXPECT_NE(line.find("aligned 1 page 1 filled 1"), std::string::npos) << line;
    }
}

TEST_F(AllocatorTest, LargeBlockMappingsCannotRunOutBeforeMemoryDoes)
{
    Outcome o = run({"settings"});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    auto s = parseSettings(o.out);
    EXPECT_GE(s["threshold"], 8192u);
    ASSERT_GT(s["limit"], 0u);
    // A memory size of 0 skips the check.
    if (s["memory"] > 0) {
        // Filling memory with blocks just at the threshold takes at most half the mappings.
        EXPECT_LE(s["memory"] / s["threshold"], s["limit"] / 2) << o.out;
    }
}

TEST_F(AllocatorTest, TrackerHearsEveryCallInOrder)
{
    // LD_LIBRARY_PATH points at the fake tracker, which writes each call it hears into
    // m_trackerLog.
    Outcome o = run({"track"}, {{"HEAPWARDEN", "1"}, {"ALLOCFILL", "1"}, {"LD_LIBRARY_PATH", FAKE_TRACKER_DIR}});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.out.find("set-prefix 7\n"), std::string::npos) << o.out;
    // The first output line, past its first six characters, is taken as the block as the tracker
    // log names it.
    std::string block = lines(o.out).at(0).substr(6);

    auto log = trackerLog();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0], "loaded");
    // The probe's path has no extension, so the prefix is the whole path.
    EXPECT_EQ(log[1], std::string("prefix ") + ALLOCATOR_PROBE);
    EXPECT_EQ(log.back(), "dump");

    // Returns the index of the first exact match, or -1 when the line is absent, so the order
    // checks below also fail on a missing line.
    auto at = [&](const std::string& line) {
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i] == line)
                return static_cast<long>(i);
        return -1L;
    };
    long alloc = at("alloc " + block + " 12345");
    long dealloc = at("dealloc " + block + " dd");  // filled before the tracker hears of the free
    long prefix = at("prefix custom");
    // The allocation must come after "loaded" and the first prefix line.
    EXPECT_GT(alloc, 1) << readFile(m_trackerLog);
    EXPECT_GT(dealloc, alloc) << readFile(m_trackerLog);
    EXPECT_GT(prefix, dealloc) << readFile(m_trackerLog);
}

TEST_F(AllocatorTest, ReportPrefixDropsOnlyTheFileNamesExtension)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* program;  // below the test's folder
        const char* prefix;
    };
    const Case cases[] = {
        {"tools.d/trovik", "tools.d/trovik"},
        {"tools.d/trovik.bin", "tools.d/trovik"},
        {"tools/.trovik", "tools/.trovik"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const fs::path program = fs::path(m_folder) / c.program;
        fs::create_directories(program.parent_path());
        fs::copy_file(ALLOCATOR_PROBE, program, fs::copy_options::overwrite_existing);
        // The log is removed so that it holds only this run's lines.
        unlink(m_trackerLog.c_str());
        Outcome o = runProgram(program.c_str(), {"settings"}, {{"HEAPWARDEN", "1"}, {"LD_LIBRARY_PATH", FAKE_TRACKER_DIR}});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        auto log = trackerLog();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[1], "prefix " + m_folder + "/" + c.prefix);
        // The case's top folder is removed whole, so the next case starts without it.
        fs::remove_all(program.parent_path());
    }
}

TEST_F(AllocatorTest, FailedAllocationAsksTrackerForItsReport)
{
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "the probe limits its address space to 1 GiB, which AddressSanitizer's own mappings need";
    // "yes" switches the tracker on like "1" does.
    Outcome o = run({"oom"}, {{"HEAPWARDEN", "yes"}, {"LD_LIBRARY_PATH", FAKE_TRACKER_DIR}});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "nothrow null\nbad_alloc\n");
    int dumps = 0;
    for (const std::string& line : trackerLog())
        dumps += line == "dump";
    EXPECT_EQ(dumps, 3);  // two failures and the exit
}

TEST_F(AllocatorTest, WithoutAUsableTrackerNothingChanges)
{
    struct Case {
        const char* name;
        Env env;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"switch off", {{"HEAPWARDEN", "no"}, {"LD_LIBRARY_PATH", FAKE_TRACKER_DIR}}, {}},
        {"library missing", {{"HEAPWARDEN", "1"}}, {}},
        {"export missing", {{"HEAPWARDEN", "1"}, {"LD_LIBRARY_PATH", PARTIAL_TRACKER_DIR}}, {"loaded"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(m_trackerLog.c_str());
        Outcome o = run({"track"}, c.env);
        ASSERT_EQ(o.exitCode, 0) << o.err;
        EXPECT_NE(o.out.find("set-prefix 0\n"), std::string::npos) << o.out;
        EXPECT_EQ(trackerLog(), c.log);
        Outcome s = run({"settings"}, c.env);
        // The settings run must also report no tracker in each case.
        EXPECT_EQ(parseSettings(s.out)["tracker"], 0u) << s.out;
    }
}

}  // namespace
