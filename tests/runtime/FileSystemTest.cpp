/*
 * Tests the text helpers for paths and file names, the attribute queries, folder creation and
 * removal, volume lookup, temporary file names, DirectoryIterator and listDirectory. The fixture
 * tests work inside a new TempFolder (m_dir): m_dir / "x" builds a path string inside it, and
 * m_dir.write creates a file and returns its path. Most checks are tables of inputs with the
 * expected answers, so adding a case only means adding a row.
 */
#include "support/TempFolder.h"

#include "platform/Paths.h"
#include "runtime/DirectoryIterator.h"
#include "runtime/File.h"
#include "runtime/FileSystem.h"
#include "runtime/Timestamp.h"
#include "support/CaptureLog.h"
#include "support/EnvironmentGuard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

namespace FileSystemTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

namespace fs = std::filesystem;

// function is the helper under test, name is used only in the failure message, and input and
// expected form the single pair being checked.
struct PathCase {
    std::string (*function)(const std::string&);
    const char* name;
    std::string input;
    std::string expected;
};

// normalizeSeparators changes its argument in place, so this wrapper copies the input to fit the
// function-pointer type of PathCase.
std::string normalized(const std::string& p)
{
    std::string copy = p;
    Files::normalizeSeparators(copy);
    return copy;
}

class PathText : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathText, SplitsOnTheSeparator)
{
    const PathCase& c = GetParam();
    EXPECT_EQ(c.function(c.input), c.expected) << c.name << "(" << c.input << ")";
}

// Some rows show the rules. extension takes the text after the last dot even across a separator,
// so "dir.d/file" gives "d/file". A trailing separator leaves an empty file-name part. baseName
// ignores dots in folder names. Any run of '/' and '\' becomes a single '/'.
INSTANTIATE_TEST_SUITE_P(
    Table, PathText,
    ::testing::Values(PathCase{Files::extension, "extension", "a.tar.gz", "gz"},
                      PathCase{Files::extension, "extension", "dir.d/file", "d/file"},
                      PathCase{Files::extension, "extension", "name", ""},
                      PathCase{Files::extension, "extension", "name.", ""},
                      PathCase{Files::directoryPart, "directoryPart", "/a/b.txt", "/a"},
                      PathCase{Files::directoryPart, "directoryPart", "b.txt", ""},
                      PathCase{Files::directoryPart, "directoryPart", "/a/", "/a"},
                      PathCase{Files::fileNamePart, "fileNamePart", "b.txt", "b.txt"},
                      PathCase{Files::fileNamePart, "fileNamePart", "/a/b.txt", "b.txt"},
                      PathCase{Files::fileNamePart, "fileNamePart", "/a/", ""},
                      PathCase{Files::baseName, "baseName", "/a/b.c.txt", "b.c"},
                      PathCase{Files::baseName, "baseName", "/a.d/b", "b"},
                      PathCase{Files::baseName, "baseName", "noext", "noext"},
                      PathCase{normalized, "normalizeSeparators", "/a//b\\\\/c", "/a/b/c"},
                      PathCase{normalized, "normalizeSeparators", "a\\b/c", "a/b/c"},
                      PathCase{normalized, "normalizeSeparators", "//", "/"},
                      PathCase{normalized, "normalizeSeparators", "", ""}));

TEST(FileNames, ValidityTable)
{
    struct Case {
        std::string name;
        bool valid;
    };
    // Leading dots, ';', ',', '*', '?', ':', both separators and control characters are rejected,
    // while '<', '>', '"' and '|' pass. At most 259 characters are allowed.
    const Case cases[] = {
        {"report.txt", true},
        {"a<b>c\"d|e", true},
        {"", false},
        {".hidden", false},
        {"a;b", false},
        {"a,b", false},
        {"a*b", false},
        {"a?b", false},
        {"a:b", false},
        {"a/b", false},
        {"a\\b", false},
        {std::string("a\tb"), false},
        {std::string(259, 'x'), true},
        {std::string(260, 'x'), false},
        // 259 characters of two bytes each are still 259 characters.
        {[] { std::string s; for (int i = 0; i < 259; ++i) s += "\xC3\xA9"; return s; }(), true},
        // Characters beyond U+FFFF take two UTF-16 units: 130 of them are 260.
        {[] { std::string s; for (int i = 0; i < 130; ++i) s += "\xF0\x9F\x98\x80"; return s; }(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Files::isValidFileName(c.name), c.valid) << c.name.substr(0, 20) << " (" << c.name.size() << ")";
}

class FileSystemTest : public ::testing::Test {
protected:
    // Without a temporary folder, every path the test builds would be wrong, so the fixture stops
    // the test at once.
    void SetUp() override { ASSERT_FALSE(m_dir.path().empty()); }
    TestSupport::TempFolder m_dir;
};

TEST_F(FileSystemTest, AttributeQueries)
{
    m_dir.write("file.bin", std::string(1234, 'x'));
    fs::create_directory(m_dir / "folder");
    // The link points to itself, so resolving it never succeeds.
    fs::create_symlink(m_dir / "loop", m_dir / "loop");  // cannot be resolved
    fs::create_symlink(m_dir / "folder", m_dir / "folder-link");
    struct Case {
        std::string path;
        bool exists, isDirectory;
        u64 size;
    };
    // fileExists answers false for folders. isDirectory follows a link to a folder. Folders,
    // missing paths and paths below a file all report size 0.
    const Case cases[] = {
        {m_dir / "file.bin", true, false, 1234},
        {m_dir / "folder", false, true, 0},
        {m_dir / "folder-link", false, true, 0},
        {m_dir / "missing", false, false, 0},
        {m_dir / "missing/below", false, false, 0},
        {m_dir / "file.bin/below", false, false, 0},
        // Something is there that cannot be looked at: it counts as existing.
        {m_dir / "loop", true, true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Files::fileExists(c.path), c.exists) << c.path;
        EXPECT_EQ(Files::isDirectory(c.path), c.isDirectory) << c.path;
        EXPECT_EQ(Files::fileSize(c.path), c.size) << c.path;
    }
}

TEST_F(FileSystemTest, CreateDirectoriesMakesEveryMissingLevel)
{
    EXPECT_TRUE(Files::createDirectories(m_dir / "x/y/z/"));
    EXPECT_TRUE(fs::is_directory(m_dir / "x/y/z"));
    EXPECT_TRUE(Files::createDirectories(m_dir / "x/y/z")) << "existing folders are fine";
    // Backslashes and doubled separators are accepted, so "\p\\q" creates p/q.
    EXPECT_TRUE(Files::createDirectories(m_dir.path() + "\\p\\\\q"));
    EXPECT_TRUE(fs::is_directory(m_dir / "p/q"));

    m_dir.write("x/y/file", "f");
    // One level of the path is a regular file, so creation fails and nothing below it is made.
    EXPECT_FALSE(Files::createDirectories(m_dir / "x/y/file/deeper"));
    EXPECT_FALSE(fs::exists(m_dir / "x/y/file/deeper"));
}

TEST_F(FileSystemTest, CreateDeleteAndRemove)
{
    EXPECT_TRUE(Files::createDirectory(m_dir / "d"));
    // createDirectory makes a single level only: it fails on an existing folder and when the
    // parent is missing.
    EXPECT_FALSE(Files::createDirectory(m_dir / "d"));
    EXPECT_FALSE(Files::createDirectory(m_dir / "none/d"));
    m_dir.write("d/f", "x");
    // removeDirectory only takes empty folders, and deleteFile only takes files; each refuses the
    // other kind.
    EXPECT_FALSE(Files::removeDirectory(m_dir / "d")) << "not empty";
    EXPECT_FALSE(Files::deleteFile(m_dir / "d")) << "a folder is no file";
    EXPECT_FALSE(Files::removeDirectory(m_dir / "d/f")) << "a file is no folder";
    EXPECT_TRUE(Files::deleteFile(m_dir / "d/f"));
    EXPECT_FALSE(Files::deleteFile(m_dir / "d/f"));
    EXPECT_TRUE(Files::removeDirectory(m_dir / "d"));
    EXPECT_FALSE(fs::exists(m_dir / "d"));
}

TEST_F(FileSystemTest, VolumePathIsTheMountFolderHoldingThePath)
{
    struct stat folder;
    ASSERT_EQ(stat(m_dir.path().c_str(), &folder), 0);
    std::string canonical = fs::canonical(m_dir.path()).string();
    // The paths are the folder itself, a path below it that does not exist yet, and a path that
    // reaches the folder through "..".
    for (const std::string& p : {m_dir.path(), m_dir / "not/yet/there.txt", m_dir / "../" + fs::path(m_dir.path()).filename().string()}) {
        std::string volume = Files::volumePathOf(p);
        ASSERT_FALSE(volume.empty()) << p;
        EXPECT_EQ(volume.back(), '/') << volume;
        // The volume without its trailing '/' must be a prefix of the canonical path. For volume
        // "/tmp/", the first 4 characters are compared. For "/", zero characters are compared,
        // which always matches.
        EXPECT_EQ(canonical.compare(0, volume.size() - 1, volume, 0, volume.size() - 1), 0) << volume;
        struct stat mount;
        ASSERT_EQ(stat(volume.c_str(), &mount), 0) << volume;
        // An equal st_dev shows that the volume path is on the same device as the folder.
        EXPECT_EQ(mount.st_dev, folder.st_dev) << volume;
    }
    EXPECT_EQ(Files::volumePathOf("/"), "/");
    // When a top-level folder is missing, the answer is the root "/", while an empty path gives an
    // empty answer.
    EXPECT_EQ(Files::volumePathOf("/no-such-top-folder-here/a/b"), "/");
    EXPECT_EQ(Files::volumePathOf(""), "");
}

TEST(TempFileName, PatternWithoutPercentGivesNothing)
{
    // A pattern without '%' gives an empty name.
    EXPECT_EQ(Files::makeTempFileName("A.IMG"), "");
}

TEST(TempFileName, TakesAFreshNameByCreatingTheFile)
{
    const std::string folder = Platform::tempFolder();
    std::set<std::string> names;
    for (int i = 0; i < 5; ++i) {
        std::string name = Files::makeTempFileName("A%.IMG");
        ASSERT_FALSE(name.empty());
        // The '%' is replaced by digits, and the name lies in Platform::tempFolder.
        EXPECT_TRUE(std::regex_match(name, std::regex(folder + "/A[0-9]+\\.IMG"))) << name;
        // symlink_status does not follow links, so this requires a real regular file, created
        // empty.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name))) << name;
        EXPECT_EQ(fs::file_size(name), 0u);
        names.insert(name);
    }
    // Each call creates its file, so five calls must give five different names.
    EXPECT_EQ(names.size(), 5u);
    // The caller takes the name over: an exclusive creation replaces the empty file.
    Files::File image(*names.begin());
    // An exclusive creation succeeds on the empty file the name call left behind.
    EXPECT_TRUE(image.create(true));
    EXPECT_TRUE(image.close());
    for (const std::string& n : names)
        fs::remove(n);
}

TEST(TempFileName, GivesNothingWhenNoFileCanBeCreated)
{
    TestSupport::TempFolder root;
    ASSERT_FALSE(root.path().empty());
    // The temporary folder of this root is a file, so nothing can be created in it.
    root.write("tmp", "not a folder");
    TestSupport::CaptureLog log;
    std::string name;
    {
        TestSupport::EnvironmentGuard unusableRoot("VELDRIN_ROOT", root.path());
        name = Files::makeTempFileName("A%.IMG");
    }
    EXPECT_EQ(name, "");
    // The failure must also be logged as an error.
    EXPECT_TRUE(log.contains(Log::llError, "temporary file"));
}

TEST_F(FileSystemTest, DirectoryIteratorDeliversEveryEntry)
{
    m_dir.write("f", "0123456789");
    fs::create_directory(m_dir / "d");
    fs::create_symlink(m_dir / "d", m_dir / "dl");
    fs::create_symlink(m_dir / "f", m_dir / "fl");
    // The current time in microseconds; the file's write time must lie within 60 seconds
    // (60'000'000 µs) on either side.
    const u64 now = Utils::Timestamp::nowMicroseconds();

    struct Seen {
        std::string path;
        u64 size;
        bool dir, reparse, file;
        u64 written;
    };
    std::map<std::string, Seen> seen;
    Files::DirectoryIterator it(m_dir.path() + "/");
    EXPECT_EQ(it.directory(), m_dir.path() + "/");
    // The iterator is at its end when name() is empty.
    for (; !it.name().empty(); it.next())
        seen[it.name()] = {it.path(), it.size(), it.isDirectory(), it.isReparsePoint(), it.isFile(),
                           it.lastWriteTime().value()};
    // Calling next at the end keeps the iterator at the end.
    it.next();
    EXPECT_TRUE(it.name().empty());

    // The six entries are ".", "..", f, d, dl and fl.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_TRUE(seen.count(".") && seen.count(".."));
    EXPECT_EQ(seen["f"].path, m_dir / "f");
    EXPECT_EQ(seen["f"].size, 10u);
    EXPECT_TRUE(seen["f"].file);
    EXPECT_FALSE(seen["f"].dir || seen["f"].reparse);
    EXPECT_GT(seen["f"].written, now - 60'000'000);
    EXPECT_LE(seen["f"].written, now + 60'000'000);
    EXPECT_TRUE(seen["d"].dir && !seen["d"].file && !seen["d"].reparse);
    // A link reports the kind of its target together with the reparse flag.
    EXPECT_TRUE(seen["dl"].dir && seen["dl"].reparse);
    EXPECT_TRUE(seen["fl"].file && seen["fl"].reparse);
}

TEST_F(FileSystemTest, DirectoryIteratorWithoutAFolderHasNoEntry)
{
    // A missing path, an empty path and a regular file each give an iterator with no entries.
    for (const std::string& p : {m_dir / "missing", std::string(), m_dir.write("file", "x")}) {
        Files::DirectoryIterator it(p);
        EXPECT_TRUE(it.name().empty()) << p;
        EXPECT_FALSE(it.isFile() || it.isDirectory());
        it.next();
        EXPECT_TRUE(it.name().empty());
    }
}

TEST_F(FileSystemTest, DirectoryIteratorReopensOnAnotherFolder)
{
    fs::create_directories(m_dir / "a");
    fs::create_directories(m_dir / "b");
    m_dir.write("a/one", "1");
    m_dir.write("b/two", "22");

    auto names = [](Files::DirectoryIterator& it) {
        std::set<std::string> seen;
        for (; !it.name().empty(); it.next())
            seen.insert(it.name());
        return seen;
    };
    Files::DirectoryIterator it(m_dir / "a");
    // directory() gives the opened path with a trailing '/'.
    ASSERT_EQ(it.directory(), m_dir.path() + "/a/");
    it.next();  // part-way through the first listing
    // Opening another folder part-way through a listing starts a complete new listing of that
    // folder.
    it.open(m_dir / "b");
    EXPECT_EQ(it.directory(), m_dir.path() + "/b/");
    EXPECT_EQ(names(it), (std::set<std::string>{".", "..", "two"}));

    it.open(m_dir / "a");
    EXPECT_EQ(names(it), (std::set<std::string>{".", "..", "one"}));
    // Opening an empty path leaves the iterator with no entries.
    it.open("");
    EXPECT_TRUE(it.name().empty());
    EXPECT_FALSE(it.isFile() || it.isDirectory());
}

TEST_F(FileSystemTest, ListDirectoryGivesRelativePathsBreadthFirst)
{
    fs::create_directories(m_dir / "r/s/t");
    fs::create_directories(m_dir / "r/e");
    m_dir.write("r/x.txt", "");
    m_dir.write("r/s/y.txt", "");
    m_dir.write("r/s/t/z.txt", "");
    // The root may be given plainly, with a trailing '/', or with doubled leading and trailing
    // backslashes.
    for (const std::string& root : {m_dir / "r", m_dir / "r/", m_dir.path() + "//r\\"}) {
        std::vector<std::string> list{"kept"};
        Files::listDirectory(root, list);
        // listDirectory appends to the list and keeps what was already there. Only files are
        // listed, so the empty folder e adds nothing.
        ASSERT_EQ(list.size(), 4u) << root;
        EXPECT_EQ(list[0], "kept");
        EXPECT_EQ(list[1], "x.txt") << root;
        EXPECT_EQ(list[2], "s/y.txt") << root;
        // The paths are relative to the root with '/' between parts. Files at one level come
        // before files one level deeper.
        EXPECT_EQ(list[3], "s/t/z.txt") << root;
    }
    std::vector<std::string> none;
    // A root that does not exist adds nothing.
    Files::listDirectory(m_dir / "absent", none);
    EXPECT_TRUE(none.empty());
}

TEST_F(FileSystemTest, ListDirectoryDoesNotEnterLinkedFolders)
{
    fs::create_directories(m_dir / "r/s");
    m_dir.write("r/s/y.txt", "");
    // up leads back to r, which would make a loop, and side is a second path to s.
    fs::create_directory_symlink(m_dir / "r", m_dir / "r/s/up");
    fs::create_directory_symlink(m_dir / "r/s", m_dir / "r/side");
    std::vector<std::string> list;
    Files::listDirectory(m_dir / "r", list);
    // Neither link is entered or listed, so y.txt appears only once.
    EXPECT_EQ(list, (std::vector<std::string>{"s/y.txt"}));
}

}  // namespace

}  // namespace FileSystemTestUnit
