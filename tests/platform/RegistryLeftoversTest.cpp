// A registry writer killed between writing its temporary file and renaming it leaves
// "HKEY_LOCAL_MACHINE.xml.XXXXXX" behind; the next load removes such files, but never one that
// a live writer (the holder of the root's lock) may still be writing.
#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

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
    const std::vector<std::string> leftovers = {file + ".Ab12Cd", file + ".zzzzzz"};
    // Names that only look alike, and the lock file, stay.
    const std::vector<std::string> others = {file + ".keep1", file + ".keep123", file + ".ab-12c", folder + "/other.xml.Ab12Cd"};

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
}

}  // namespace RegistryLeftoversTestUnit
