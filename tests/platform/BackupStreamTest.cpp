// Backup streams on an ordinary Linux file system: the record layout, what a file, a folder and
// a link turn into, restoring records that arrive in any split, and records a target must
// refuse. The ntfs-3g side is exercised end to end by the file-copy tests of the disk tests.
#include "platform/BackupStream.h"
#include "platform/Errors.h"

#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace BackupStreamTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using Platform::BackupContext;
using Platform::BackupFile;
using Platform::StreamId;

// One decoded record: the header, the UTF-16 name read from the bytes after the header, and the
// data bytes; parse fills it and record builds the reverse.
struct Record {
    StreamId id;
    std::u16string name;
    std::string data;
};

// Reads a whole backup stream in pieces of the given size.
bool readAll(BackupFile& file, u32 piece, std::string& out, bool processSecurity = true)
{
    // Each call gets a fresh context, so readAll always starts from the first record and keeps
    // reading in pieces until backupRead reports zero bytes.
    BackupContext context;
    std::vector<u8> buffer(piece);
    for (;;) {
        u32 done = 0;
        // A failed read returns at once and leaves the context active; passing false for abort
        // keeps the walk going between pieces.
        if (!Platform::backupRead(file, buffer.data(), piece, done, false, processSecurity, context))
            return false;
        // Zero bytes marks the end of the stream, not an error.
        if (done == 0)
            break;
        out.append(reinterpret_cast<const char*>(buffer.data()), done);
    }
    u32 ignored;
    // The final call, with abort set and no buffer, releases the context; its own result is
    // ignored, and success depends only on the context being inactive afterwards.
    Platform::backupRead(file, nullptr, 0, ignored, true, processSecurity, context);
    return !context.isActive();
}

// Writes a stream in pieces of the given size; false (with the last error) at the first refusal.
bool writeAll(BackupFile& file, const std::string& stream, u32 piece, bool processSecurity = true)
{
    // The context is fresh here too, so every restore starts at a record header.
    BackupContext context;
    bool ok = true;
    // The loop steps by piece and stops at the first refusal; for example, 10 bytes with a piece
    // of 4 are written as 4, 4 and 2.
    for (size_t at = 0; at < stream.size() && ok; at += piece) {
        const u32 n = static_cast<u32>(std::min<size_t>(piece, stream.size() - at));
        u32 done = 0;
        ok = Platform::backupWrite(file, reinterpret_cast<const u8*>(stream.data()) + at, n, done, false,
                                   processSecurity, context);
        if (ok) {
            // A write that succeeds must take the whole piece, because this helper never resubmits
            // a tail.
            EXPECT_EQ(done, n);
        }
    }
    // The error is saved before the abort call and restored after it, so callers see the refusal's
    // code rather than anything the abort left behind.
    const i32 error = Platform::lastError();
    u32 ignored;
    Platform::backupWrite(file, nullptr, 0, ignored, true, processSecurity, context);
    Platform::setLastError(error);
    return ok;
}

// Walks header, name and data in turn; if a record's size runs past the end, substr returns only
// what is there, and the gap check then fails because at ends beyond the stream size.
std::vector<Record> parse(const std::string& stream)
{
    std::vector<Record> records;
    size_t at = 0;
    // The loop stops once a full header no longer fits, and any leftover bytes then fail the gap
    // check.
    while (at + Platform::kStreamIdSize <= stream.size()) {
        Record r;
        r.id = Platform::decodeStreamId(reinterpret_cast<const u8*>(stream.data()) + at);
        at += Platform::kStreamIdSize;
        // The name is little-endian UTF-16, built low byte first from each pair of bytes.
        for (u32 i = 0; i < r.id.streamNameSize; i += 2)
            r.name.push_back(static_cast<char16_t>(static_cast<u8>(stream[at + i]) | (static_cast<u8>(stream[at + i + 1]) << 8)));
        at += r.id.streamNameSize;
        r.data = stream.substr(at, r.id.size);
        at += r.id.size;
        records.push_back(r);
    }
    EXPECT_EQ(at, stream.size()) << "records must follow each other without gaps";
    return records;
}

// Builds one record in the layout parse reads, so tests can feed restore hand-made and malformed
// records. The name size is in bytes, two per UTF-16 unit, so u":x" gives 4.
std::string record(u32 id, const std::u16string& name, const std::string& data)
{
    StreamId sid;
    sid.streamId = id;
    sid.size = data.size();
    sid.streamNameSize = static_cast<u32>(name.size() * 2);
    std::string out(Platform::kStreamIdSize, '\0');
    Platform::encodeStreamId(sid, reinterpret_cast<u8*>(out.data()));
    // Each unit is written low byte then high byte, matching parse.
    for (char16_t c : name) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out + data;
}

// Returns the whole file content, or "<missing>" when the file cannot be opened, so a missing
// target fails a comparison with a readable value.
std::string content(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

std::string userXattr(const std::string& path, const std::string& name)
{
    char buf[65536];
    ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof(buf));
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// Checks whether the folder's file system accepts user attributes by creating an empty file,
// setting one attribute on it and removing it again. Tests that need attributes skip when this
// returns false.
bool userXattrsWork(const std::string& folder)
{
    const std::string probe = folder + "/.xattr-probe";
    close(open(probe.c_str(), O_CREAT | O_WRONLY, 0644));
    bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

// Every test gets its own temporary root and a folder to work in; the members are built in
// declaration order, root before folder.
class BackupStreamTest : public ::testing::Test {
protected:
    TestSupport::TempRoot root{"backup-stream"};
    TestSupport::TempFolder folder;
};

// Pins the header byte by byte: a four-byte id, four-byte attributes, an eight-byte size and a
// four-byte name size, each little-endian, so size 0x0102030405060708 appears as 8, 7, … 1.
// Decoding must give back every field.
TEST(BackupStreamLayout, StreamIdIsTwentyLittleEndianBytes)
{
    StreamId id;
    id.streamId = Platform::BACKUP_ALTERNATE_DATA;
    id.streamAttributes = Platform::STREAM_CONTAINS_SECURITY;
    id.size = 0x0102030405060708ull;
    id.streamNameSize = 0x1A;
    u8 bytes[Platform::kStreamIdSize];
    Platform::encodeStreamId(id, bytes);
    const u8 expected[] = {4, 0, 0, 0, 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x1A, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof(expected)));
    const StreamId back = Platform::decodeStreamId(bytes);
    EXPECT_EQ(back.streamId, id.streamId);
    EXPECT_EQ(back.streamAttributes, id.streamAttributes);
    EXPECT_EQ(back.size, id.size);
    EXPECT_EQ(back.streamNameSize, id.streamNameSize);
}

// FILETIME counts 100 ns ticks from 1601; each case is converted both ways, including instants
// before 1970.
TEST(BackupStreamLayout, FileTimesKeepHundredNanosecondsBothSidesOfNineteenSeventy)
{
    struct Case {
        i64 seconds;
        u32 nanoseconds;
        u64 fileTime;
    };
    // Worked example: 1 s plus 123456789 ns adds 10,000,000 plus 1,234,567 ticks to the 1970
    // value; -1 s plus 0.9 s is -0.1 s, which is 1,000,000 ticks below it.
    const Case cases[] = {
        {0, 0, 116444736000000000ull},
        {1, 123456789, 116444736011234567ull},   // below 100 ns is cut
        {-1, 900000000, 116444735999000000ull},  // 1969-12-31 23:59:59.9
        {-11644473600, 100, 1},                  // 100 ns after 1601-01-01
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::fileTimeFromUnix(c.seconds, c.nanoseconds), c.fileTime) << c.seconds;
        i64 s;
        u32 ns;
        ASSERT_TRUE(Platform::unixFromFileTime(c.fileTime, s, ns)) << c.seconds;
        EXPECT_EQ(s, c.seconds);
        // The round trip keeps only whole hundreds of nanoseconds, so 123456789 comes back as
        // 123456700.
        EXPECT_EQ(ns, c.nanoseconds / 100 * 100);
    }
    // One second before 1601 cannot be expressed, and the conversion yields 0 for it.
    EXPECT_EQ(Platform::fileTimeFromUnix(-11644473601, 0), 0u) << "before 1601 there is no FILETIME";
    i64 s;
    u32 ns;
    // 0 stands for "no time", so the reverse conversion refuses it even though it would fall on
    // 1601-01-01.
    EXPECT_FALSE(Platform::unixFromFileTime(0, s, ns)) << "0 means no time";
}

// A file reads as its data record first, followed by one alternate record per user attribute, with
// user.X named ":X:$DATA".
TEST_F(BackupStreamTest, FileCarriesDataThenEveryUserAttributeAsAlternateStream)
{
    if (!userXattrsWork(folder.path()))
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    const std::string data(100000, 'd');
    const std::string source = folder.write("source", data);
    ASSERT_EQ(0, setxattr(source.c_str(), "user.Zone.Identifier", "[ZoneTransfer]", 14, 0));
    // The UTF-8 name must come out as UTF-16, and the empty value must still produce a record.
    ASSERT_EQ(0, setxattr(source.c_str(), "user.\xC3\xA9t\xC3\xA9", "", 0, 0));

    BackupFile file;
    ASSERT_TRUE(file.open(source, false)) << Platform::lastError();
    EXPECT_EQ(file.kind(), BackupFile::Kind::file);
    std::string stream;
    // A piece of 4096 is much smaller than the 100000 data bytes, so the data record spans many
    // reads.
    ASSERT_TRUE(readAll(file, 4096, stream));
    const std::vector<Record> records = parse(stream);
    // Exactly three records: the data plus the two attributes set above.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id.streamId, Platform::BACKUP_DATA);
    EXPECT_TRUE(records[0].name.empty());
    EXPECT_EQ(records[0].data, data);
    std::vector<std::pair<std::u16string, std::string>> alternates;
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].id.streamId, Platform::BACKUP_ALTERNATE_DATA);
        alternates.emplace_back(records[i].name, records[i].data);
    }
    // The order of the alternate records is not fixed, so they are sorted; ':' comes before 'é',
    // which is U+00E9.
    std::sort(alternates.begin(), alternates.end());
    EXPECT_EQ(alternates[0].first, u":Zone.Identifier:$DATA");
    EXPECT_EQ(alternates[0].second, "[ZoneTransfer]");
    EXPECT_EQ(alternates[1].first, u":\u00E9t\u00E9:$DATA");
    EXPECT_EQ(alternates[1].second, "");
}

TEST_F(BackupStreamTest, RestoreTakesRecordsSplitAnywhere)
{
    if (!userXattrsWork(folder.path()))
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    const std::string data = std::string(70000, 'x') + "end";
    const std::string source = folder.write("source", data);
    ASSERT_EQ(0, setxattr(source.c_str(), "user.side", "side stream", 11, 0));
    BackupFile in;
    ASSERT_TRUE(in.open(source, false));
    std::string stream;
    // The stream is about 70000 bytes, so a piece of 65536 reads it in two calls.
    ASSERT_TRUE(readAll(in, 65536, stream));

    // A piece of 1 cuts every header and name; 7 and 21 fall across record borders.
    for (u32 piece : {1u, 7u, 21u, 4194304u}) {
        // Each piece size gets its own target, so one failure cannot disturb the next.
        const std::string target = folder / ("target-" + std::to_string(piece));
        BackupFile out;
        ASSERT_TRUE(out.create(target));
        ASSERT_TRUE(writeAll(out, stream, piece)) << piece << ": " << Platform::lastError();
        // The target is closed before its content and attributes are checked.
        out.close();
        EXPECT_EQ(content(target), data) << piece;
        EXPECT_EQ(userXattr(target, "user.side"), "side stream") << piece;
    }
}

TEST_F(BackupStreamTest, LinkIsReadAsItselfAndRestoredAsLink)
{
    // One relative target that exists, one dangling relative target and one dangling absolute
    // target; the link must be read the same way in all three.
    for (const std::string linkTarget : {"source", "../no/such/place", "/abs/dangling"}) {
        SCOPED_TRACE(linkTarget);
        folder.write("source", "data");
        const std::string link = folder / "link";
        // The previous pass's link is removed first, because symlink fails on an existing name.
        unlink(link.c_str());
        ASSERT_EQ(0, symlink(linkTarget.c_str(), link.c_str()));

        Platform::BackupFindData found;
        ASSERT_TRUE(Platform::getBackupFindData(link, found));
        // A link lists as exactly a reparse point with size 0, whatever its target holds.
        EXPECT_EQ(found.fileAttributes, Platform::FILE_ATTRIBUTE_REPARSE_POINT);
        EXPECT_EQ(found.fileSize, 0u);

        BackupFile in;
        ASSERT_TRUE(in.open(link, false));
        EXPECT_EQ(in.kind(), BackupFile::Kind::link);
        std::string stream;
        ASSERT_TRUE(readAll(in, 4096, stream));
        const std::vector<Record> records = parse(stream);
        ASSERT_EQ(records.size(), 1u) << "a link has no data of its own";
        EXPECT_EQ(records[0].id.streamId, Platform::BACKUP_REPARSE_DATA);
        const std::vector<u8> expected = Platform::linkReparseData(linkTarget);
        EXPECT_EQ(records[0].data, std::string(expected.begin(), expected.end()));

        const std::string copy = folder / "copy";
        unlink(copy.c_str());
        BackupFile out;
        ASSERT_TRUE(out.create(copy));
        // A piece of 5 splits the header across several writes.
        ASSERT_TRUE(writeAll(out, stream, 5)) << Platform::lastError();
        // The reparse record turned the placeholder created as a file into a link.
        EXPECT_EQ(out.kind(), BackupFile::Kind::link);
        // A zero creation time leaves that time as it is; the access and write times are applied
        // to the link itself.
        ASSERT_TRUE(out.setFileTime(0, Platform::fileTimeFromUnix(1000000000, 100),
                                    Platform::fileTimeFromUnix(1100000000, 200)));
        out.close();
        char buf[256] = {};
        // The buffer is zeroed and one byte short, because readlink adds no terminator.
        ASSERT_GT(readlink(copy.c_str(), buf, sizeof(buf) - 1), 0);
        EXPECT_EQ(std::string(buf), linkTarget);
        struct stat st;
        ASSERT_EQ(0, lstat(copy.c_str(), &st));
        // lstat reads the link's own times, which is what setFileTime had to change.
        EXPECT_EQ(st.st_mtim.tv_sec, 1100000000) << "times belong to the link, not its target";
        EXPECT_EQ(st.st_mtim.tv_nsec, 200);
        EXPECT_EQ(content(folder / "source"), "data") << "the link's target is never touched";
    }
}

TEST_F(BackupStreamTest, ListingReportsEntriesWithoutFollowingLinks)
{
    ASSERT_EQ(0, mkdir((folder / "sub").c_str(), 0755));
    folder.write("file", "12345");
    // Removing every write bit is what makes the file list as read-only.
    ASSERT_EQ(0, chmod((folder / "file").c_str(), 0444));
    ASSERT_EQ(0, symlink("sub", (folder / "to-sub").c_str()));

    Platform::BackupFind find;
    Platform::BackupFindData data;
    std::map<std::string, Platform::BackupFindData> seen;
    ASSERT_TRUE(find.findFirst(folder.path(), data));
    // do/while, because findFirst has already filled data with the first entry.
    do
        seen[data.name] = data;
    while (find.findNext(data));
    // The end of the listing is reported through the last error, ERROR_NO_MORE_FILES.
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_NO_MORE_FILES);
    // The listing includes "." and "..".
    EXPECT_TRUE(seen.count(".") && seen.count(".."));
    EXPECT_EQ(seen["sub"].fileAttributes, Platform::FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(seen["file"].fileAttributes, Platform::FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(seen["file"].fileSize, 5u);
    EXPECT_EQ(seen["to-sub"].fileAttributes, Platform::FILE_ATTRIBUTE_REPARSE_POINT)
        << "a link to a folder is a reparse point, not a folder to enter";
    struct stat st;
    ASSERT_EQ(0, stat((folder / "file").c_str(), &st));
    // lastWriteTime must equal stat's modification time converted to FILETIME.
    EXPECT_EQ(seen["file"].lastWriteTime, Platform::fileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));

    // A folder that does not exist gives ERROR_PATH_NOT_FOUND, not an empty listing.
    EXPECT_FALSE(find.findFirst(folder / "missing", data));
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_PATH_NOT_FOUND);
}

TEST_F(BackupStreamTest, OpeningRefusesWhatIsNeitherFileFolderNorLink)
{
    const std::string fifo = folder / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    BackupFile file;
    // A pipe without a writer would block an ordinary open for ever.
    EXPECT_FALSE(file.open(fifo, false));
    // Each kind of failure has its own code: a pipe gives NOT_SUPPORTED, a missing final name
    // gives FILE_NOT_FOUND, and a missing parent gives PATH_NOT_FOUND.
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(file.open(folder / "missing", false));
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(file.open(folder / "no/such", false));
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_PATH_NOT_FOUND);
}

TEST_F(BackupStreamTest, CreateNewRefusesAnyExistingNameAndNeverFollowsALink)
{
    folder.write("file", "keep");
    ASSERT_EQ(0, symlink("elsewhere", (folder / "dangling").c_str()));
    for (const char* name : {"file", "dangling"}) {
        BackupFile file;
        // A dangling link counts as an existing name even though its target is absent.
        EXPECT_FALSE(file.create(folder / name)) << name;
        EXPECT_EQ(Platform::lastError(), Platform::ERROR_FILE_EXISTS) << name;
    }
    EXPECT_EQ(content(folder / "file"), "keep");
    // -1 from access means the link's target was never created.
    EXPECT_EQ(access((folder / "elsewhere").c_str(), F_OK), -1) << "the link's target was created";
}

TEST_F(BackupStreamTest, ReadingFailsWhenTheFileShrinksBelowTheAnnouncedSize)
{
    const std::string path = folder.write("shrinking", std::string(10000, 's'));
    BackupFile file;
    ASSERT_TRUE(file.open(path, false));
    BackupContext context;
    u8 buffer[100];
    u32 done = 0;
    // The first 100 bytes take the header and the start of the data, which announces 10000 bytes;
    // truncate then leaves only 50 of them.
    ASSERT_TRUE(Platform::backupRead(file, buffer, sizeof(buffer), done, false, true, context));
    ASSERT_EQ(0, truncate(path.c_str(), 50));
    bool ok = true;
    // 200 reads of 100 bytes cover twice the announced size, so the loop can only end by failing
    // or by reaching zero bytes.
    for (int i = 0; i < 200 && ok && done != 0; ++i)
        ok = Platform::backupRead(file, buffer, sizeof(buffer), done, false, true, context);
    EXPECT_FALSE(ok) << "a short file must not pass for a whole one";
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_HANDLE_EOF);
}

TEST_F(BackupStreamTest, AbortReleasesTheContextAndTheNextReadStartsOver)
{
    const std::string path = folder.write("file", "0123456789");
    BackupFile file;
    ASSERT_TRUE(file.open(path, false));
    BackupContext context;
    u8 first[25];
    u32 done = 0;
    // 25 bytes requested and 25 delivered leaves the stream part-way through, with the context
    // still active.
    ASSERT_TRUE(Platform::backupRead(file, first, sizeof(first), done, false, true, context));
    EXPECT_EQ(done, 25u);
    EXPECT_TRUE(context.isActive());
    u8 other[4] = {};
    EXPECT_FALSE(Platform::backupWrite(file, other, 4, done, false, true, context))
        << "a reading context cannot restore";
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_INVALID_PARAMETER);
    // The abort succeeds, moves no bytes and releases the context, so the next readAll starts
    // again from the header.
    ASSERT_TRUE(Platform::backupRead(file, nullptr, 0, done, true, true, context));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(context.isActive());
    std::string again;
    // Reading again in pieces of 3 gives the whole data, showing that nothing was left over from
    // the aborted walk.
    ASSERT_TRUE(readAll(file, 3, again));
    EXPECT_EQ(parse(again)[0].data, "0123456789");
}

TEST_F(BackupStreamTest, RestoreRefusesRecordsTheTargetCannotHoldOrThatAreMalformed)
{
    const std::string fourBytes = "\x01\x02\x03\x04";
    // Copies the first 13 bytes of a link record made by linkReparseData and sets byte 8 to 1;
    // this case must fail with ERROR_INVALID_DATA.
    std::string lxBadVersion(reinterpret_cast<const char*>(Platform::linkReparseData("t").data()), 13);
    lxBadVersion[8] = 1;
    // Eight header bytes followed by four data bytes; off NTFS this must give NOT_SUPPORTED.
    std::string symlinkTag = std::string("\x0C\x00\x00\xA0\x04\x00\x00\x00", 8) + fourBytes;
    struct Case {
        const char* what;
        std::string stream;
        i32 error;
    };
    // Each case is one record with the error its refusal must leave; only the 65537-byte case
    // needs more than one piece.
    const Case cases[] = {
        {"unknown stream id", record(42, u"", fourBytes), Platform::ERROR_INVALID_DATA},
        {"object id", record(Platform::BACKUP_OBJECT_ID, u"", fourBytes), Platform::ERROR_INVALID_DATA},
        {"data with a name", record(Platform::BACKUP_DATA, u":x:$DATA", fourBytes), Platform::ERROR_INVALID_DATA},
        {"alternate stream without a name", record(Platform::BACKUP_ALTERNATE_DATA, u"", fourBytes), Platform::ERROR_INVALID_DATA},
        {"alternate stream name without :$DATA", record(Platform::BACKUP_ALTERNATE_DATA, u":x", fourBytes), Platform::ERROR_INVALID_DATA},
        {"alternate stream name with a colon", record(Platform::BACKUP_ALTERNATE_DATA, u":a:b:$DATA", fourBytes), Platform::ERROR_INVALID_DATA},
        {"alternate stream name of unpaired surrogate", record(Platform::BACKUP_ALTERNATE_DATA, std::u16string(u":") + char16_t(0xD800) + u":$DATA", fourBytes), Platform::ERROR_NO_UNICODE_TRANSLATION},
        {"alternate stream over 64 KiB", record(Platform::BACKUP_ALTERNATE_DATA, u":big:$DATA", std::string(65537, 'b')), Platform::ERROR_NOT_SUPPORTED},
        {"security descriptor off NTFS", record(Platform::BACKUP_SECURITY_DATA, u"", fourBytes), Platform::ERROR_NOT_SUPPORTED},
        {"extended attributes off NTFS", record(Platform::BACKUP_EA_DATA, u"", fourBytes), Platform::ERROR_NOT_SUPPORTED},
        {"NTFS symbolic link off NTFS", record(Platform::BACKUP_REPARSE_DATA, u"", symlinkTag), Platform::ERROR_NOT_SUPPORTED},
        {"Linux link record of another version", record(Platform::BACKUP_REPARSE_DATA, u"", lxBadVersion), Platform::ERROR_INVALID_DATA},
        {"reparse data shorter than its header", record(Platform::BACKUP_REPARSE_DATA, u"", fourBytes), Platform::ERROR_INVALID_DATA},
    };
    // n gives every case a fresh target.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = folder / ("target-" + std::to_string(n++));
        BackupFile out;
        ASSERT_TRUE(out.create(target));
        // The refusal's error survives writeAll's abort call, so it can be compared here.
        EXPECT_FALSE(writeAll(out, c.stream, 4096));
        EXPECT_EQ(Platform::lastError(), c.error);
        // A refused record must leave the target a plain file.
        EXPECT_EQ(out.kind(), BackupFile::Kind::file) << "the placeholder stays what it was";
    }

    // Data cannot go into a folder.
    ASSERT_EQ(0, mkdir((folder / "dir").c_str(), 0755));
    BackupFile dir;
    // A folder opened with true still refuses a data record, with ERROR_INVALID_DATA.
    ASSERT_TRUE(dir.open(folder / "dir", true));
    EXPECT_FALSE(writeAll(dir, record(Platform::BACKUP_DATA, u"", fourBytes), 4096));
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_INVALID_DATA);

    // A handle opened for reading is no restore target.
    BackupFile readOnly;
    // Opened with false as the second argument, the handle refuses any restore with
    // ERROR_ACCESS_DENIED, before the record is even looked at.
    ASSERT_TRUE(readOnly.open(folder.write("plain", "x"), false));
    EXPECT_FALSE(writeAll(readOnly, record(Platform::BACKUP_DATA, u"", fourBytes), 4096));
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_ACCESS_DENIED);
}

TEST_F(BackupStreamTest, SecurityRecordIsPassedOverWithoutSecurityProcessing)
{
    const std::string target = folder / "target";
    BackupFile out;
    ASSERT_TRUE(out.create(target));
    const std::string stream = record(Platform::BACKUP_SECURITY_DATA, u"", "\x01\x00\x04\x80") +
                               record(Platform::BACKUP_DATA, u"", "after");
    // With security processing off, the security record is skipped rather than refused, so the
    // data record after it still lands; a piece of 3 splits both records.
    ASSERT_TRUE(writeAll(out, stream, 3, false)) << Platform::lastError();
    out.close();
    EXPECT_EQ(content(target), "after");
}

TEST_F(BackupStreamTest, AttributesAndTimesOffNtfs)
{
    const std::string path = folder.write("file", "x");
    ASSERT_TRUE(Platform::setBackupAttributes(path, Platform::FILE_ATTRIBUTE_READONLY | Platform::FILE_ATTRIBUTE_HIDDEN));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // READONLY clears every write bit, and HIDDEN is accepted without an error.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_TRUE(Platform::setBackupAttributes(path, Platform::FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Setting ARCHIVE alone gives the owner's write bit back.
    EXPECT_NE(st.st_mode & 0200, 0u);

    BackupFile file;
    ASSERT_TRUE(file.open(path, true));
    const u64 access = Platform::fileTimeFromUnix(1200000000, 987654300);
    // -86400 is one day before 1970, which checks negative seconds on the way back.
    const u64 write = Platform::fileTimeFromUnix(-86400, 100);  // before 1970
    // Only the access and write times are checked back; the creation time passed here is not
    // compared.
    ASSERT_TRUE(file.setFileTime(12345, access, write));
    // Zero leaves each time as it is, so the values set just before must survive this call.
    ASSERT_TRUE(file.setFileTime(0, 0, 0)) << "zeros leave every time as it is";
    u64 c, a, w;
    ASSERT_TRUE(file.getFileTime(c, a, w));
    EXPECT_EQ(a, access);
    EXPECT_EQ(w, write);
}

}  // namespace

}  // namespace BackupStreamTestUnit
