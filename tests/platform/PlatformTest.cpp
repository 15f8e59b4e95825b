/*
 * Tests the platform's error layer and folder helpers. It checks that errno values map to Windows
 * error numbers, that the last error is kept per thread, and that every mapped number has a text.
 * It also checks that the root folder setting moves every folder below it, that the module path
 * names this test program, and how ensureFolder and privateTempFolder refuse paths they cannot or
 * must not use.
 */
#include "platform/Errors.h"
#include "platform/Paths.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace PlatformTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

TEST(PlatformErrors, ErrnoMapsToTheNearestWindowsNumber)
{
    // EPERM and EACCES both map to ERROR_ACCESS_DENIED. An errno with no entry, such as 9999,
    // falls back to ERROR_GEN_FAILURE.
    const std::pair<int, i32> cases[] = {
        {ENOENT, Platform::ERROR_FILE_NOT_FOUND}, {ENOTDIR, Platform::ERROR_PATH_NOT_FOUND},
        {EACCES, Platform::ERROR_ACCESS_DENIED},  {EPERM, Platform::ERROR_ACCESS_DENIED},
        {ENOSPC, Platform::ERROR_DISK_FULL},      {EIO, Platform::ERROR_IO_DEVICE},
        {EINVAL, Platform::ERROR_INVALID_PARAMETER}, {EEXIST, Platform::ERROR_ALREADY_EXISTS},
        {EOPNOTSUPP, Platform::ERROR_NOT_SUPPORTED}, {ENOTEMPTY, Platform::ERROR_DIR_NOT_EMPTY},
        {EBUSY, Platform::ERROR_BUSY},            {9999, Platform::ERROR_GEN_FAILURE},
    };
    for (const auto& [err, code] : cases)
        EXPECT_EQ(Platform::errorFromErrno(err), code) << err;
}

TEST(PlatformErrors, LastErrorIsPerThread)
{
    Platform::setLastError(Platform::ERROR_ACCESS_DENIED);
    // A new thread starts at ERROR_SUCCESS, and what it sets does not reach the main thread, which
    // still reads ERROR_ACCESS_DENIED after the join.
    std::thread other([] {
        EXPECT_EQ(Platform::lastError(), Platform::ERROR_SUCCESS);
        Platform::setLastErrorFromErrno(ENOENT);
        EXPECT_EQ(Platform::lastError(), Platform::ERROR_FILE_NOT_FOUND);
    });
    other.join();
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_ACCESS_DENIED);
}

TEST(PlatformErrors, EveryNumberTheErrnoMapProducesHasAText)
{
    for (int err = 0; err < 134; ++err)
        EXPECT_FALSE(Platform::systemErrorText(Platform::errorFromErrno(err)).empty()) << err;
    // -5 is not a number the map produces, and its text is empty.
    EXPECT_TRUE(Platform::systemErrorText(-5).empty());
}

TEST(PlatformPaths, VeldrinRootMovesEveryFolderBelowIt)
{
    TestSupport::TempRoot guard;
    EXPECT_EQ(Platform::veldrinRoot(), guard.path());
    EXPECT_EQ(Platform::tempFolder(), guard.path() + "/tmp");
    EXPECT_EQ(Platform::homeFolder(), guard.path() + "/home");
    EXPECT_EQ(Platform::localAppDataFolder(), guard.path() + "/home/.local/share");
    EXPECT_EQ(Platform::stateFolder(), guard.path() + "/state");
    EXPECT_EQ(Platform::runtimeFolder(), guard.path() + "/run");
    // Besides returning these paths, the calls leave each folder on disk.
    for (const char* sub : {"/tmp", "/home/.local/share", "/state", "/run"})
        EXPECT_TRUE(std::filesystem::is_directory(guard.path() + sub)) << sub;
}

TEST(PlatformPaths, ModulePathIsThisTestProgram)
{
    const std::string path = Platform::modulePath();
    EXPECT_NE(path.find("veldrin_platform_tests"), std::string::npos);
    // The folder and the program's file name joined by a slash must give the full path back.
    EXPECT_EQ(Platform::moduleFolder() + "/veldrin_platform_tests", path);
}

TEST(PlatformPaths, EnsureFolderCreatesParentsAndRefusesFiles)
{
    TestSupport::TempRoot guard;
    const std::string deep = guard.path() + "/a/b/c";
    // Neither a nor b exists yet, so the parent folders must be created too.
    EXPECT_TRUE(Platform::ensureFolder(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    std::filesystem::path file = guard.path() + "/a/file";
    { FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
    // A folder cannot be made below a regular file, so this fails.
    EXPECT_FALSE(Platform::ensureFolder(file.string() + "/sub"));
    EXPECT_FALSE(Platform::ensureFolder(""));
    // The empty path is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_INVALID_PARAMETER);
}

}  // namespace

namespace {

TEST(PlatformPaths, PrivateTempFolderRefusesNamesTakenBySomeoneElse)
{
    TestSupport::TempRoot guard;
    const std::string base = guard.path();
    // Fresh: created, private to this user.
    const std::string fresh = base + "/fresh";
    EXPECT_EQ(Platform::privateTempFolder(fresh), fresh);
    // Owner-only permissions (owner_all, i.e. 0700) mean no other user can read or write the
    // folder.
    EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(Platform::privateTempFolder(fresh), fresh);  // and again, as it stands

    // A link planted under the name, a file, and a folder others may write to are refused.
    std::filesystem::create_directory(base + "/elsewhere");
    std::filesystem::create_directory_symlink(base + "/elsewhere", base + "/link");
    { FILE* f = std::fopen((base + "/file").c_str(), "w"); std::fclose(f); }
    std::filesystem::create_directory(base + "/open");
    // The permissions 0777 let anyone write to the folder, which must make it unacceptable as
    // private.
    std::filesystem::permissions(base + "/open", std::filesystem::perms::all);
    for (const char* name : {"/link", "/file", "/open"}) {
        // The last error is cleared first so the check below proves that the refusal itself set
        // ERROR_ACCESS_DENIED.
        Platform::setLastError(0);
        EXPECT_EQ(Platform::privateTempFolder(base + name), "") << name;
        EXPECT_EQ(Platform::lastError(), Platform::ERROR_ACCESS_DENIED) << name;
    }
}

}  // namespace

}  // namespace PlatformTestUnit
