// The step records of the snapshot store and of the machine attachment, read back after their
// writer ended: a line cut short by a power cut or a full disk, garbage bytes or a missing line
// end are logged with the file and skipped, and what the readable lines name is still undone.
// A TRIM work file's record is read the same way.
#include "platform/emulated/MachineAttachment.h"
#include "platform/linux/VolumeSnapshotProvider.h"
#include "platform/MountInfo.h"
#include "platform/Paths.h"
#include "platform/RecordLines.h"
#include "platform/WorkFileRecord.h"
#include "platform/Process.h"
#include "support/CaptureLog.h"
#include "support/PrivateMounts.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace RecordLinesTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

// The start time /proc gives a process (field 22 of its stat line).
std::string startTime(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field, started;
    for (int index = 3; index <= 22 && fields >> field; ++index)
        if (index == 22)
            started = field;
    return started;
}

struct Torn {
    const char* what;
    std::string text;
    int damaged;  // lines the reader must log as damaged
};

// Each record is of a process that has ended; "{readable}" stands for a readable line the test
// checks is still undone.
const Torn kTorn[] = {
    {"a hold without its path", "pid 999999999 1\nhold\n{readable}\n", 1},
    {"a read-only hold without its path", "pid 999999999 1\nhold readonly\n{readable}\n", 1},
    {"a hold cut after its kind, no line end", "pid 999999999 1\n{readable}\nhold freeze", 1},
    {"a mount without its path", "pid 999999999 1\nmount\n{readable}\nmount \n", 2},
    {"a record of nothing but a torn mount", "{readable}\nmount", 1},
    {"a cut loop line and a bare pid", "pid\n{readable}\nloop /dev/loop9\nloop\n", 3},
    {"a pid that is no number", "pid 12ab\n{readable}\n", 1},
    {"garbage bytes", std::string(1, '\0') + "\xff\xfe garbage\n{readable}\n\x01\x02", 2},
    {"a line far longer than any record line", "pid 999999999 1\n{readable}\nmount /" + std::string(300000, 'a') + "\n", 1},
    {"an empty record", "{readable}\n", 0},
};

// The record with its readable line in place, and its owner's line as the reader writes it
// (an attachment names the process alone, a snapshot also its start time).
std::string withReadable(const std::string& text, const std::string& readable, bool startTimes)
{
    std::string out = text;
    const std::size_t at = out.find("{readable}");
    if (at != std::string::npos)
        out.replace(at, 10, readable);
    const std::size_t owner = out.find("pid 999999999 1\n");
    if (!startTimes && owner != std::string::npos)
        out.replace(owner, 16, "pid 999999999\n");
    return out;
}

// The damaged lines of the file that the log names (a record may be read more than once).
int damagedLines(const TestSupport::CaptureLog& log, const std::string& file)
{
    std::set<std::string> lines;
    for (const auto& entry : log.entries())
        if (entry.text.rfind("Skipping damaged line ", 0) == 0 && entry.text.find(" of " + file + ": ") != std::string::npos)
            lines.insert(entry.text.substr(0, entry.text.find(" of ")));
    return static_cast<int>(lines.size());
}

}  // namespace

// A snapshot's record: the tool a readable line names is ended and the snapshot's folder goes.
TEST(RecordLines, TornSnapshotRecordsAreSkippedAndTheRestIsUndone)
{
    TestSupport::TempRoot root("records");
    ASSERT_TRUE(Platform::VolumeSnapshotProvider::prepareStore());
    for (const Torn& c : kTorn) {
        SCOPED_TRACE(c.what);
        Platform::Process tool;
        ASSERT_TRUE(tool.start("sleep", {"600"}, std::string(), 0));
        const std::string folder = Platform::snapshotStoreFolder() + "/" + Platform::kSnapshotNamePrefix + "torn";
        fs::create_directories(folder + "/mnt");
        const std::string record = folder + "/record";
        std::ofstream(record, std::ios::binary)
            << withReadable(c.text, "tool " + std::to_string(tool.processId()) + " " + startTime(tool.processId()), true);
        TestSupport::CaptureLog log;
        Platform::VolumeSnapshotProvider::sweepLeftovers();
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(damagedLines(log, record), c.damaged);
        for (int i = 0; i < 1000 && !tool.hasEnded(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(tool.hasEnded()) << "the tool the record names still runs";
        if (!tool.hasEnded()) {
            tool.terminate(1);
            tool.waitForEnd();
        }
    }
}

// An attachment's record: the mount folder a readable line names is removed with the record.
TEST(RecordLines, TornAttachmentRecordsAreSkippedAndTheRestIsUndone)
{
    TestSupport::TempRoot root("records");
    const std::string attachments = Platform::stateFolder() + "/attachments";
    for (const Torn& c : kTorn) {
        SCOPED_TRACE(c.what);
        const std::string mounted = Platform::stateFolder() + "/mounts/999999999-0/sda1";
        fs::create_directories(mounted);
        fs::create_directories(attachments);
        const std::string record = attachments + "/999999999-0.rec";
        std::ofstream(record, std::ios::binary) << withReadable(c.text, "mount " + mounted + " /dev/loop9p1", false);
        TestSupport::CaptureLog log;
        Platform::MachineAttachment::cleanLeftovers();
        EXPECT_FALSE(fs::exists(record));
        EXPECT_FALSE(fs::exists(mounted));
        EXPECT_EQ(damagedLines(log, record), c.damaged);
    }
}

// A TRIM work file's record of an ended run whose volume is gone: its damaged lines are logged
// and skipped, a name that would lead out of the mount folder is refused, and the record goes
// once nothing it names can be undone.
TEST(RecordLines, TornWorkFileRecordsAreSkipped)
{
    TestSupport::TempRoot root("records");
    const std::string head = "volume \ndevice /dev/veldrin-gone\nfolder /mnt/gone\nfilesystem ext4\n";
    const Torn cases[] = {
        {"a pid that is no number", head + "pid 12ab\nstart 1\n", 1},
        {"a name that leads out of the folder", head + "pid 999999999\nstart 1\nfile ../../etc/passwd\ninode 12\n", 1},
        {"a mount cut short and a bare inode", head + "pid 999999999\nstart 1\nmount rw\ninode\n", 2},
        // The last line has no line end: it was cut short and proves nothing.
        {"garbage bytes and no line end", head + std::string(1, '\0') + "\xff garbage\npid 999999999\nfile veldrin", 2},
        {"a line far longer than any record line", head + "pid 999999999\nfolder /" + std::string(300000, 'a') + "\n", 1},
        {"cluster lines without a first and a count to free",
         head + "pid 999999999\nstart 1\nclusters 12\nclusters a 5\nclusters 5 0\nclusters 1 2 3\n", 4},
    };
    for (const Torn& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(Platform::workFileRecordFolder());
        const std::string record = Platform::workFileRecordFolder() + "/torn.record";
        std::ofstream(record, std::ios::binary) << c.text;
        TestSupport::CaptureLog log;
        EXPECT_EQ(Platform::removeWorkFileLeftovers(), 0);
        EXPECT_FALSE(fs::exists(record));
        EXPECT_EQ(damagedLines(log, record), c.damaged);
    }
}

// A run killed while it replaced its record leaves the new record's temporary file, its own
// record gone or not: the next sweep removes it with the rest. A temporary file of a writer that
// still runs, and a file that only looks like one, stay.
TEST(RecordLines, AKilledWritersTemporaryRecordIsSwept)
{
    TestSupport::TempRoot root("records");
    const std::string folder = Platform::workFileRecordFolder();
    fs::create_directories(folder);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string gone = std::to_string(child), own = std::to_string(::getpid());
    const std::string killed[] = {folder + "/" + gone + "-0.record.partial-" + gone + "-Ab12Cd",
                                  folder + "/" + gone + "-3.record.partial-" + gone + "-xyZ789"};
    const std::string kept[] = {folder + "/" + own + "-0.record.partial-" + own + "-Ab12Cd",
                                folder + "/" + gone + "-1.record.partial-notapid"};
    for (const std::string& file : killed)
        std::ofstream(file) << "volume \ndevice /dev/veldrin-gone\n";
    for (const std::string& file : kept)
        std::ofstream(file) << "volume \n";
    Platform::removeWorkFileLeftovers();
    for (const std::string& file : killed)
        EXPECT_FALSE(fs::exists(file)) << file;
    for (const std::string& file : kept)
        EXPECT_TRUE(fs::exists(file)) << file;
}

namespace {

// A tmpfs at the folder (made when missing) whose mount table entry names source.
bool mountStandIn(const std::string& folder, const std::string& source)
{
    fs::create_directories(folder);
    return ::mount(source.c_str(), folder.c_str(), "tmpfs", 0, "size=64k") == 0;
}

// A record whose last line is cut at one byte: what it must leave mounted and what its whole
// lines prove must be gone.
struct CutRecord {
    std::string what;
    std::string file;
    std::string whole;     // the lines written in full
    std::string lastLine;  // cut after every one of its bytes, line end included
    std::function<void()> sweep;
    std::string proven;    // a mount of the whole lines, made again for every cut
    std::string provenSource;
};

// Each cut of each record in a mount namespace of this child's own, so that whatever the
// sweep unmounts, "/" included, the host's mounts are never touched. The failures, as text.
std::string sweepEveryCut()
{
    // The root first: the namespace keeps only what lies below VELDRIN_ROOT, and until then that
    // is the whole suite's folder, with every other test's mounts.
    TestSupport::TempRoot root("cut-records");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "no private mount namespace";
    // The copies of the other tests' mounts would keep their volumes (and FUSE daemons) busy.
    if (!TestSupport::leaveOthersMounts())
        return "could not let go of the other tests' mounts";
    const std::string mounts = Platform::stateFolder() + "/mounts";
    const std::string outside = root.path() + "/victim-mnt";     // a mount outside the program's folders
    // One in another attachment's folder, of the very device a whole line names at that folder:
    // a live program's mount that an ended one's record names.
    const std::string inside = mounts + "/t/victim";
    if (!mountStandIn(outside, "victim") || !mountStandIn(inside, "/dev/veldrin-test-sda2"))
        return "cannot mount the victims";
    const std::string attachments = Platform::stateFolder() + "/attachments";
    fs::create_directories(attachments);
    if (!Platform::VolumeSnapshotProvider::prepareStore())
        return "no snapshot store";
    const std::string snapshot = Platform::snapshotStoreFolder() + "/" + Platform::kSnapshotNamePrefix + "cut";
    std::vector<CutRecord> records;
    for (const std::string& last : {"mount " + outside + "/sda2 /dev/veldrin-test-sda2\n",
                                    "mount " + inside + "/sda2 /dev/veldrin-test-sda2\n",
                                    "mount " + inside + " /dev/veldrin-test-sda2\n"})
        records.push_back({"attachment record ending \"" + last.substr(0, last.size() - 1) + "\"",
                           attachments + "/999999999-0.rec", "pid 999999999\nmount " + mounts + "/999999999-0/sda1 /dev/veldrin-test-sda1\n",
                           last, [] { Platform::MachineAttachment::cleanLeftovers(); }, mounts + "/999999999-0/sda1",
                           "/dev/veldrin-test-sda1"});
    for (const std::string& last : {"mount " + snapshot + "/mnt /dev/loop12\n", "mount " + outside + "/mnt /dev/loop12\n",
                                    "hold readonly " + outside + "\n"})
        records.push_back({"snapshot record ending \"" + last.substr(0, last.size() - 1) + "\"", snapshot + "/record",
                           "pid 999999999 1\nvolume /dev/veldrin-test-sda1\nmount " + snapshot + "/mnt /dev/veldrin-test-snap\n",
                           last, [] { Platform::VolumeSnapshotProvider::sweepLeftovers(); }, snapshot + "/mnt",
                           "/dev/veldrin-test-snap"});
    std::string failures;
    for (const CutRecord& r : records) {
        for (std::size_t cut = 0; cut <= r.lastLine.size(); ++cut) {
            const std::string at = r.what + " cut after " + std::to_string(cut) + " bytes: ";
            if (!mountStandIn(r.proven, r.provenSource))
                return failures + at + "cannot mount " + r.proven;
            std::ofstream(r.file, std::ios::binary) << r.whole + r.lastLine.substr(0, cut);
            r.sweep();
            for (const std::string& victim : {std::string("/"), outside, inside})
                if (!Platform::isMountPoint(victim))
                    failures += at + victim + " was unmounted\n";
            if (Platform::isMountPoint(r.proven)) {
                failures += at + r.proven + " that a whole line names is still mounted\n";
                ::umount2(r.proven.c_str(), MNT_DETACH);
            }
            if (fs::exists(r.file))
                failures += at + "the record is still there\n";
            if (failures.size() > 4000)
                return failures;
        }
    }
    return failures;
}

}  // namespace

// A record cut anywhere in its last line (a power cut, a full disk) undoes what its whole lines
// name and nothing else: no mount outside the record's own folder (another program's mount of
// the very device a whole line names included), none of another device, never "/". Needs root for the mounts; runs in a child with its own mount namespace.
TEST(RecordLines, CutRecordsUndoOnlyWhatTheirWholeLinesProve)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount the stand-in volumes";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failures = sweepEveryCut();
            std::fputs(failures.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Paths are written escaped: a blank, a line end or a backslash in a folder's name keeps its
// line and its field; a damaged escape is refused.
TEST(RecordLines, FieldsAreEscapedAndDamagedEscapesRefused)
{
    for (const std::string& text : {std::string("/plain/path"), std::string("/a b\tc"), std::string("/x\nmount /"),
                                    std::string("/back\\slash\\040"), std::string("/\x7f\x01\xff\xc3\xa9")}) {
        const std::string field = Platform::escapeRecordField(text);
        EXPECT_EQ(field.find_first_of(" \t\n\r"), std::string::npos) << field;
        std::string back;
        EXPECT_TRUE(Platform::unescapeRecordField(field, back)) << field;
        EXPECT_EQ(back, text);
    }
    std::string back;
    for (const char* damaged : {"/a\\", "/a\\04", "/a\\08x", "/a\\000", "/a\\400"})
        EXPECT_FALSE(Platform::unescapeRecordField(damaged, back)) << damaged;
}

// A record read for whole lines takes no line whose end is missing, wherever it was cut; the
// lines before it are taken, and the cut line is logged.
TEST(RecordLines, AWholeRecordReaderTakesNoLineCutShort)
{
    TestSupport::TempRoot root("records");
    const std::string file = Platform::stateFolder() + "/cut.record";
    fs::create_directories(Platform::stateFolder());
    const std::string head = "pid 4711\nfolder /mnt/a b\n", last = "mount rw /mnt/user/place";
    auto all = [](const Platform::RecordLine&) { return true; };
    for (size_t cut = 0; cut <= last.size() + 1; ++cut) {
        const std::string text = head + (last + "\n").substr(0, cut);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        TestSupport::CaptureLog log;
        const std::vector<Platform::RecordLine> lines = Platform::readWholeRecordLines(file, all);
        const bool whole = cut == last.size() + 1;
        ASSERT_EQ(lines.size(), whole ? 3u : 2u) << cut;
        EXPECT_EQ(lines[1].rest, "/mnt/a b");
        if (whole) {
            EXPECT_EQ(lines[2].rest, "rw /mnt/user/place");
        }
        EXPECT_EQ(log.contains("Skipping damaged line 3") && log.contains("(cut short)"), cut > 0 && !whole) << cut;
        // The reader of records written a line at a time still takes a last line without its end.
        EXPECT_EQ(Platform::readRecordLines(file, all).size(), cut > 0 ? 3u : 2u) << cut;
    }
}

// Escaped fields keep every byte and never hold a line end; text no escaping gives is refused.
TEST(RecordLines, EscapedFieldsComeBackAsTheyWere)
{
    const std::string fields[] = {"/mnt/plain", "/mnt/with blank", "/mnt/a\nmount rw /home", "/mnt/back\\slash\\n",
                                  std::string("/mnt/ctl\x01\x7f\r\t", 12), "/mnt/\xc3\xa9t\xc3\xa9"};
    for (const std::string& field : fields) {
        const std::string escaped = Platform::escapeRecordField(field);
        EXPECT_EQ(escaped.find('\n'), std::string::npos) << escaped;
        EXPECT_EQ(escaped.find('\r'), std::string::npos) << escaped;
        std::string back;
        ASSERT_TRUE(Platform::unescapeRecordField(escaped, back)) << escaped;
        EXPECT_EQ(back, field);
    }
    for (const char* bad : {"/mnt/a\\", "/mnt/\\q", "/mnt/\\x4", "/mnt/\\xZZ"}) {
        std::string back;
        EXPECT_FALSE(Platform::unescapeRecordField(bad, back)) << bad;
    }
}

// A work file's record keeps a folder with a line end in it on its own line: no line of the
// record can be made to say something else (here a mount of the user's home).
TEST(RecordLines, AFolderWithALineEndStaysInItsLine)
{
    TestSupport::TempRoot root("records");
    const std::string folder = "/mnt/a\nmount rw /home";
    std::unique_ptr<Platform::WorkFileRecord> record =
        Platform::WorkFileRecord::begin("/dev/veldrin-none", folder + "/", "NTFS", "trovik.0.bin", {{folder, false, "/", 0, "", ""}});
    ASSERT_TRUE(record);
    std::ifstream in(record->path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "mount rw /home"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "folder /mnt/a\\012mount\\040rw\\040/home/"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "mount rw /mnt/a\\012mount\\040rw\\040/home"), 1);
}

}  // namespace RecordLinesTestUnit
