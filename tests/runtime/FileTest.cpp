/*
 * Tests Files::File, which wraps one path and at most one open handle. Calls report failure
 * through their return value (false, 0, or kAllOnes for positions and sizes) and keep the matching
 * Platform error code in lastError. The tests also show how exclusive creation and shared openings
 * of the same path keep each other out, and that flock locks taken elsewhere do not affect this.
 */
#include "support/TempFolder.h"

#include "platform/Errors.h"
#include "runtime/File.h"
#include "runtime/Timestamp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace FileTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using Platform::ERROR_ACCESS_DENIED;
using Platform::ERROR_FILE_NOT_FOUND;
using Platform::ERROR_INVALID_PARAMETER;
using Platform::ERROR_PATH_NOT_FOUND;
using Platform::ERROR_SHARING_VIOLATION;

// All ones is the failure answer of position, size and seek.
constexpr u64 kAllOnes = ~u64(0);

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_dir.path().empty()); }
    TestSupport::TempFolder m_dir;
};

TEST_F(FileTest, CreateWriteSeekReadAndResize)
{
    Files::File f(m_dir / "a.bin");
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(f.isWritable());
    ASSERT_TRUE(f.create(false));
    EXPECT_TRUE(f.isOpen());
    EXPECT_TRUE(f.isWritable());
    EXPECT_EQ(f.lastError(), 0u);

    EXPECT_EQ(f.write("hello world", 11), 11u);
    EXPECT_EQ(f.position(), 11u);
    EXPECT_EQ(f.size(), 11u);
    EXPECT_FALSE(f.dataAvailable());
    // The second argument of seek is the origin: 0 is the start, 1 the current position and 2 the
    // end. For an 11-byte file, seek(-5, 2) gives 6, and seek(-2, 1) from 6 gives 4.
    EXPECT_EQ(f.seek(6, 0), 6u);
    EXPECT_TRUE(f.dataAvailable());
    char buf[16] = {};
    EXPECT_EQ(f.read(buf, 16), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f.read(buf, 16), 0u);
    EXPECT_EQ(f.lastError(), 0u);  // the end of the file is no error

    EXPECT_EQ(f.seek(-5, 2), 6u);
    EXPECT_EQ(f.seek(-2, 1), 4u);
    // skip(3) from position 4 reaches 7.
    EXPECT_EQ(f.skip(3), 3u);
    EXPECT_EQ(f.position(), 7u);
    EXPECT_TRUE(f.setPosition(1));
    EXPECT_EQ(f.position(), 1u);

    EXPECT_TRUE(f.setSize(20));
    // Growing the file to 20 bytes also moves the position to 20.
    EXPECT_EQ(f.position(), 20u);
    EXPECT_EQ(f.size(), 20u);
    EXPECT_TRUE(f.setSize(5));
    EXPECT_EQ(f.size(), 5u);
    // A size the file cannot seek to changes nothing (all ones is also the failure answer).
    EXPECT_FALSE(f.setSize(kAllOnes));
    EXPECT_EQ(f.lastError(), u32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(f.size(), 5u);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(contentOf(m_dir / "a.bin"), "hello");
    // After reopening read-only, the flag is false again.
    EXPECT_TRUE(f.isWritable()) << "closing keeps the writable flag";

    ASSERT_TRUE(f.open(false));
    EXPECT_FALSE(f.isWritable());
    EXPECT_EQ(f.size(), 5u);
}

TEST_F(FileTest, CreateEmptiesAnExistingFile)
{
    std::string path = m_dir.write("old.txt", "previous content");
    Files::File f(path);
    ASSERT_TRUE(f.create(true));
    // create(true) empties an existing file.
    EXPECT_EQ(f.size(), 0u);
}

TEST_F(FileTest, RefusalsKeepTheirErrors)
{
    std::string path = m_dir.write("x.txt", "abc");
    Files::File f(path);

    EXPECT_FALSE(f.close());
    // Closing a file that was never opened fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(f.lastError(), u32(ERROR_FILE_NOT_FOUND));

    ASSERT_TRUE(f.open(false));
    EXPECT_FALSE(f.open(true));
    EXPECT_EQ(f.lastError(), u32(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(f.isOpen()) << "the first handle stays open";
    char c;
    EXPECT_EQ(f.read(&c, 1), 1u);
    // While a handle is open, create and remove are refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(f.create(false));
    EXPECT_EQ(f.lastError(), u32(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(f.remove());
    EXPECT_EQ(f.lastError(), u32(ERROR_INVALID_PARAMETER));

    // Writing through a handle opened for reading.
    EXPECT_EQ(f.write("z", 1), 0u);
    EXPECT_EQ(f.lastError(), u32(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(f.setSize(1));
    EXPECT_EQ(f.lastError(), u32(ERROR_ACCESS_DENIED));

    // Origin 3 is not valid, and neither is a target before the start of the file.
    EXPECT_EQ(f.seek(0, 3), kAllOnes);
    EXPECT_EQ(f.lastError(), u32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(f.seek(-10, 0), kAllOnes);
    EXPECT_EQ(f.lastError(), u32(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(f.setPosition(kAllOnes));

    EXPECT_TRUE(f.close());
    // A successful close resets lastError to 0.
    EXPECT_EQ(f.lastError(), 0u);
    EXPECT_FALSE(f.close());
    EXPECT_EQ(f.lastError(), u32(ERROR_FILE_NOT_FOUND));
    // remove deletes the file once no handle is open; a second remove fails with
    // ERROR_FILE_NOT_FOUND.
    EXPECT_TRUE(f.remove());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(f.remove());
    EXPECT_EQ(f.lastError(), u32(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileTest, OperationsOnAClosedFileAnswerInvalidParameter)
{
    Files::File f(m_dir / "never-opened");
    char buf[4];
    struct Case {
        const char* what;
        bool failed;
    };
    // Every call runs, in order, while the array is built; each one must fail. lastError then
    // holds the error of the last call.
    const Case cases[] = {
        {"position", f.position() == kAllOnes}, {"size", f.size() == kAllOnes},
        {"seek", f.seek(0, 0) == kAllOnes},     {"read", f.read(buf, 4) == 0},
        {"write", f.write(buf, 4) == 0},        {"setSize", !f.setSize(0)},
        {"setPosition", !f.setPosition(0)},     {"dataAvailable", !f.dataAvailable()},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.failed) << c.what;
    }
    EXPECT_EQ(f.lastError(), u32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(f.skip(4), 0u);
}

TEST_F(FileTest, OpenFailuresKeepTheSystemError)
{
    struct Case {
        std::string path;
        bool writable;
        u32 error;
    };
    std::filesystem::create_directory(m_dir / "folder");
    // A missing file and a missing parent folder give different errors. Opening a folder fails
    // with ERROR_ACCESS_DENIED in both modes.
    const Case cases[] = {
        {m_dir / "missing.txt", false, u32(ERROR_FILE_NOT_FOUND)},
        {m_dir / "no-folder/missing.txt", false, u32(ERROR_PATH_NOT_FOUND)},
        {m_dir / "folder", false, u32(ERROR_ACCESS_DENIED)},
        {m_dir / "folder", true, u32(ERROR_ACCESS_DENIED)},
    };
    for (const Case& c : cases) {
        Files::File f(c.path);
        EXPECT_FALSE(f.open(c.writable)) << c.path;
        EXPECT_EQ(f.lastError(), c.error) << c.path;
        EXPECT_FALSE(f.isOpen());
    }
    Files::File inMissingFolder(m_dir / "no-folder/new.txt");
    EXPECT_FALSE(inMissingFolder.create(false));
    EXPECT_EQ(inMissingFolder.lastError(), u32(ERROR_PATH_NOT_FOUND));
}

TEST_F(FileTest, ExclusiveCreationKeepsOthersOut)
{
    std::string path = m_dir / "locked.img";
    Files::File owner(path);
    ASSERT_TRUE(owner.create(true));
    ASSERT_EQ(owner.write("data", 4), 4u);

    Files::File reader(path);
    // While an exclusive creator holds the file, openings in both modes fail with
    // ERROR_SHARING_VIOLATION.
    EXPECT_FALSE(reader.open(false));
    EXPECT_EQ(reader.lastError(), u32(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(reader.open(true));
    EXPECT_EQ(reader.lastError(), u32(ERROR_SHARING_VIOLATION));
    Files::File rival(path);
    EXPECT_FALSE(rival.create(true));
    EXPECT_EQ(rival.lastError(), u32(ERROR_SHARING_VIOLATION));
    // The refused non-exclusive creation must not empty the file either.
    EXPECT_FALSE(rival.create(false));
    EXPECT_EQ(owner.size(), 4u) << "a refused creation must not empty the file";

    ASSERT_TRUE(owner.close());
    // After the owner closes, a shared opening succeeds.
    EXPECT_TRUE(reader.open(false));
    // A shared opening in turn keeps an exclusive creator out, and loses nothing to it.
    EXPECT_FALSE(rival.create(true));
    EXPECT_EQ(rival.lastError(), u32(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(contentOf(path), "data");
    Files::File second(path);
    EXPECT_TRUE(second.open(false)) << "shared openings coexist";
}

TEST_F(FileTest, SharingIsIndependentOfFlockLocks)
{
    // Callers lock files with flock for their own purposes; that must not look like a file
    // held without sharing.
    std::string path = m_dir.write("registry.xml", "<r/>");
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A non-blocking exclusive flock lock is held on a separate descriptor for the rest of the
    // test.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    Files::File f(path);
    EXPECT_TRUE(f.open(true));
    EXPECT_TRUE(f.close());
    // Even exclusive creation succeeds while the flock lock is held.
    EXPECT_TRUE(f.create(true));
    ::close(fd);
}

}  // namespace

}  // namespace FileTestUnit
