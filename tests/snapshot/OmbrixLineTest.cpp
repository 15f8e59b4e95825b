// The snapshot helper's command lines as a hostile or broken client could send them: a NUL byte
// that would cut a command short, a line longer than any command, a line that never ends.
#include "platform/CommandInput.h"

#include "OmbrixRun.h"
#include "SnapshotMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace OmbrixLineTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::OmbrixRun;

namespace {

class OmbrixLines : public ::testing::Test {
protected:
    TestSupport::TempRoot m_root;
    TestSupport::MachineFixture m_machine{""};
};

// The peak resident memory of a process in KiB (VmHWM), 0 when unknown.
long peakMemoryKiB(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

}  // namespace

TEST_F(OmbrixLines, RefusedLinesAreAnsweredAndTheLoopGoesOn)
{
    constexpr std::size_t kMax = Platform::CommandInput::kMaxLineLength;
    const struct {
        const char* what;
        std::string line;  // without its line end
        const char* reply;
    } cases[] = {
        {"a NUL byte after the command", std::string("quit\0 and more", 14), "ERR: resInvalidParameter Line holds a NUL byte"},
        {"a NUL byte in a volume", std::string("del 1\0", 6), "ERR: resInvalidParameter Line holds a NUL byte"},
        {"the longest line taken", "x" + std::string(kMax - 1, 'y'), "ERR: resInvalidParameter Unknown command"},
        {"one byte more", "x" + std::string(kMax, 'y'), "ERR: resInvalidParameter Line too long"},
        {"a path far beyond any volume's", "add /" + std::string(64 * 1024, 'a'), "ERR: resInvalidParameter Line too long"},
    };
    OmbrixRun ombrix;
    ASSERT_TRUE(ombrix.started());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ombrix.ask(c.line), c.reply);
        // The next line is read from its own start.
        EXPECT_EQ(ombrix.ask("list"), "LIST END");
    }
    // A last line without its end that holds a NUL is refused too, and the input's end then
    // ends the program.
    ASSERT_TRUE(ombrix.send(std::string("exit\0", 5)));
    ombrix.closeInput();
    std::string line;
    ASSERT_TRUE(ombrix.readLine(line));
    EXPECT_EQ(line, "ERR: resInvalidParameter Line holds a NUL byte");
    EXPECT_EQ(ombrix.wait(), 0);
}

// 64 MiB without a line end: the helper holds none of it (its memory stays far below the size
// of the line) and answers once the end comes.
TEST_F(OmbrixLines, ALineWithoutAnEndIsNotKept)
{
    OmbrixRun ombrix;
    ASSERT_TRUE(ombrix.started());
    const std::string block(1 << 20, 'a');
    ASSERT_TRUE(ombrix.send("add "));
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(ombrix.send(block));
    EXPECT_EQ(ombrix.ask(""), "ERR: resInvalidParameter Line too long");
    EXPECT_LT(peakMemoryKiB(ombrix.pid()), 32 * 1024);
    EXPECT_EQ(ombrix.ask("quit"), "DONE");
    EXPECT_EQ(ombrix.wait(), 0);
}

}  // namespace OmbrixLineTestUnit
