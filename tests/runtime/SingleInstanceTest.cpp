#include "platform/Paths.h"
#include "runtime/SingleInstance.h"
#include "support/CaptureLog.h"
#include "support/EnvironmentGuard.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace SingleInstanceTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

// Counts the wake-ups it receives.
class CountingInstance : public Utils::SingleInstance {
public:
    explicit CountingInstance(const std::string& id) : Utils::SingleInstance(id) {}
    int signals = 0;

protected:
    void otherInstanceSignalled() override { ++signals; }
};

// Runs every test below a fresh VELDRIN_ROOT, so that the named objects are the test's own.
class SingleInstanceTest : public ::testing::Test {
protected:
    TestSupport::TempRoot m_tempRoot{"single"};
    const std::string m_root = m_tempRoot.path();
};

// Runs the body in a second real process and returns its exit code (-1 when it did not exit).
int inSecondProcess(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(SingleInstanceKey, KeepsOnlyLettersDigitsAndBlanks)
{
    const std::pair<const char*, const char*> cases[] = {
        {"My App 1.0", "My App 10"},
        {"MyApp 10", "MyApp 10"},
        {"Trovik-Manager_2", "TrovikManager2"},
        {"../../etc/passwd", "etcpasswd"},
        {"T\xC3\xBCr \tx", "Tr x"},
        {"...", ""},
        {"", ""},
    };
    for (const auto& [identifier, key] : cases) {
        EXPECT_EQ(Utils::SingleInstance::key(identifier), key) << identifier;
        EXPECT_EQ(Utils::SingleInstance::mutexName(identifier), std::string("KXSIM_") + key);
        EXPECT_EQ(Utils::SingleInstance::eventName(identifier), std::string("KXSIE_") + key);
    }
}

TEST_F(SingleInstanceTest, ASecondProcessIsNotFirstAndWakesTheFirstOnce)
{
    CountingInstance first("My App 1.0");
    ASSERT_TRUE(first.isFirst());
    first.poll();
    EXPECT_EQ(first.signals, 0);

    // The later copy signals twice before the first polls: one wake-up.
    int code = inSecondProcess([] {
        CountingInstance later("My App 1.0");
        if (later.isFirst())
            return 1;
        later.signalFirst();
        later.signalFirst();
        // A later copy's poll never reports a signal, not even its own.
        later.poll();
        return later.signals == 0 ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
    first.poll();
    EXPECT_EQ(first.signals, 1);
    first.poll();
    EXPECT_EQ(first.signals, 1);

    // The first copy's own signal does nothing.
    first.signalFirst();
    first.poll();
    EXPECT_EQ(first.signals, 1);
}

TEST_F(SingleInstanceTest, FilteredIdentifiersNameDifferentObjects)
{
    CountingInstance a("My App 1.0");
    EXPECT_TRUE(a.isFirst());
    int code = inSecondProcess([] {
        CountingInstance b("MyApp 10");
        CountingInstance c("My  App 1.0!");  // key "My  App 10": two blanks, another name
        CountingInstance d("My App 10");     // same key as "My App 1.0"
        return (b.isFirst() ? 0 : 1) | (c.isFirst() ? 0 : 2) | (d.isFirst() ? 4 : 0);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(SingleInstanceTest, TheNameIsFreeAgainWhenTheFirstHasEnded)
{
    // A first instance in another process that ends without cleaning up: its files stay,
    // but they hold the name no longer.
    EXPECT_EQ(inSecondProcess([] {
                  CountingInstance gone("Trovik");
                  return gone.isFirst() ? 0 : 1;
              }),
              0);
    EXPECT_TRUE(fs::exists(m_root + "/run"));
    CountingInstance now("Trovik");
    EXPECT_TRUE(now.isFirst());
    // A second object in the same process sees the name taken too.
    CountingInstance again("Trovik");
    EXPECT_FALSE(again.isFirst());
}

TEST_F(SingleInstanceTest, WhileTheFirstLivesEveryLaterProcessIsSecond)
{
    auto first = std::make_unique<CountingInstance>("Service");
    ASSERT_TRUE(first->isFirst());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(inSecondProcess([] { return CountingInstance("Service").isFirst() ? 1 : 0; }), 0);
    first.reset();
    EXPECT_EQ(inSecondProcess([] { return CountingInstance("Service").isFirst() ? 0 : 1; }), 0);
}

TEST_F(SingleInstanceTest, AnUnusableRuntimeFolderRunsAsTheFirstInstance)
{
    // VELDRIN_ROOT names a file, so the runtime folder cannot be made.
    std::string file = m_root + "/not-a-folder";
    std::ofstream(file) << "x";
    TestSupport::EnvironmentGuard unusableRoot("VELDRIN_ROOT", file);
    TestSupport::CaptureLog log;
    CountingInstance instance("Trovik");
    EXPECT_TRUE(instance.isFirst());
    EXPECT_TRUE(log.contains(Log::llError, "KXSIM_Trovik"));
    // Without an event, polling and signalling do nothing.
    instance.poll();
    instance.signalFirst();
    EXPECT_EQ(instance.signals, 0);
}

}  // namespace

}  // namespace SingleInstanceTestUnit
