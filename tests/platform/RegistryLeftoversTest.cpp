// A registry writer killed between writing its temporary file and renaming it leaves
// "HKEY_LOCAL_MACHINE.xml.partial-<pid>-XXXXXX" behind; the next load removes such files, but
// never one that a live writer (the holder of the root's lock, or a process still running) may
// still be writing, nor any file the writers did not make.
#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace RegistryLeftoversTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

void setValue(const std::string& text)
{
    Platform::HKEY key = nullptr;
    ASSERT_EQ(Platform::regCreateKeyEx(Platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Veldrin", 0, Platform::KEY_ALL_ACCESS,
                                       &key, nullptr),
              Platform::ERROR_SUCCESS);
    ASSERT_EQ(Platform::regSetValueEx(key, "V", Platform::REG_SZ, reinterpret_cast<const u8*>(text.c_str()),
                                      static_cast<u32>(text.size() + 1)),
              Platform::ERROR_SUCCESS);
    Platform::regCloseKey(key);
}

bool readValue()
{
    Platform::HKEY key = nullptr;
    const i32 rc = Platform::regOpenKeyEx(Platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Veldrin", 0, Platform::KEY_READ, &key);
    if (rc == Platform::ERROR_SUCCESS)
        Platform::regCloseKey(key);
    return rc == Platform::ERROR_SUCCESS;
}

}  // namespace

TEST(RegistryLeftovers, TheNextLoadRemovesDeadWritersFilesOnly)
{
    TestSupport::TempRoot root("registry-leftovers");
    setValue("first");
    const std::string file = Platform::registryFilePath(Platform::HKEY_LOCAL_MACHINE);
    const std::string folder = fs::path(file).parent_path().string();
    // A writer killed half-way: its process is gone.
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0)
        ::raise(SIGKILL);
    ::waitpid(killed, nullptr, 0);
    // A writer still at work.
    Platform::Process running;
    ASSERT_TRUE(running.start("sleep", {"600"}, std::string(), 0));
    const std::string dead = std::to_string(killed);
    const std::string live = std::to_string(running.processId());
    const std::vector<std::string> leftovers = {file + ".partial-" + dead + "-Ab12Cd", file + ".partial-" + dead + "-zzzzzz"};
    // An administrator's copies (whatever their names look like), a running writer's file,
    // names that only look alike, and the lock file, stay.
    const std::vector<std::string> others = {file + ".backup", file + ".orig12", file + ".2026v1", file + ".Ab12Cd",
                                             file + ".partial-" + live + "-Ab12Cd", file + ".partial-" + dead + "-Ab12C",
                                             file + ".partial--Ab12Cd", file + ".partial-" + dead + "-Ab12C-",
                                             folder + "/other.xml.partial-" + dead + "-Ab12Cd"};

    const struct {
        const char* what;
        std::function<void()> load;
        bool lockHeldElsewhere;
        bool removed;
    } cases[] = {
        {"a read", [] { EXPECT_TRUE(readValue()); }, false, true},
        {"a write", [] { setValue("second"); }, false, true},
        {"a read while a writer holds the lock", [] { EXPECT_TRUE(readValue()); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& path : leftovers)
            std::ofstream(path) << "<Registry";
        for (const std::string& path : others)
            std::ofstream(path) << "other";
        {
            std::unique_ptr<Platform::FileLock> writer;
            if (c.lockHeldElsewhere) {
                writer = std::make_unique<Platform::FileLock>(file + ".lock", Platform::FileLock::Exclusive);
                ASSERT_TRUE(writer->locked());
            }
            c.load();
        }
        for (const std::string& path : leftovers)
            EXPECT_EQ(fs::exists(path), !c.removed) << path;
        for (const std::string& path : others)
            EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_TRUE(fs::exists(file + ".lock"));
        EXPECT_TRUE(readValue());
    }
    // Once the writer has let go, the next read removes what it left.
    EXPECT_TRUE(readValue());
    for (const std::string& path : leftovers)
        EXPECT_FALSE(fs::exists(path)) << path;
    running.terminate(1);
    running.waitForEnd();
}

// A write goes through a temporary of its own mark, which it leaves nowhere, and a copy beside
// the file survives loads and writes.
TEST(RegistryLeftovers, ACopyBesideTheFileSurvivesLoadsAndWrites)
{
    TestSupport::TempRoot root("registry-leftovers");
    setValue("first");
    const std::string file = Platform::registryFilePath(Platform::HKEY_LOCAL_MACHINE);
    const std::string folder = fs::path(file).parent_path().string();
    fs::copy_file(file, file + ".backup");
    std::string copy;
    ASSERT_TRUE(Platform::readWholeFile(file + ".backup", copy));
    for (int round = 0; round < 3; ++round) {
        setValue("round " + std::to_string(round));
        EXPECT_TRUE(readValue());
    }
    std::string kept;
    EXPECT_TRUE(Platform::readWholeFile(file + ".backup", kept));
    EXPECT_EQ(kept, copy);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>({"HKEY_LOCAL_MACHINE.xml", "HKEY_LOCAL_MACHINE.xml.backup",
                                               "HKEY_LOCAL_MACHINE.xml.lock"}));
}

}  // namespace RegistryLeftoversTestUnit
