// The file copier on ordinary folders: what it copies and in which order, the root names it
// leaves out, steps started out of order or while one runs, stops in the middle of a file and
// of the root folder, and the errors that end a step.
//
// The stop tests hold the copier's thread at an exact point with fanotify permission events
// (the kernel makes a reader wait until the test allows the read), so no test depends on how
// fast the copier is; they need root and skip without it.
#include "disk/engine/FileCopyManager.h"
#include "platform/BackupStream.h"
#include "platform/Errors.h"
#include "runtime/ErrorMap.h"

#include "disk/FileCopyRun.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace FileCopyTestUnit {  // the unit's own names: test binaries are unity builds

using Clone::FileCopyManager;
using TestSupport::copyTree;
using TestSupport::describeTree;
using TestSupport::runStep;

namespace {

// Creates or truncates the file and writes the data through a temporary stream, which is closed at
// the end of the statement. A failed open is not reported here, so only a later comparison of the
// tree would notice it.
void makeFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// Sets the entry's own times rather than a link's target, because of AT_SYMLINK_NOFOLLOW. A failed
// call ends only this helper, not the calling test.
void setTimes(const std::string& path, time_t accessSeconds, time_t writeSeconds, long nanoseconds)
{
    // The write time gets the nanoseconds plus 100, so the two sub-second parts differ and a copy
    // that swapped them would show it. For example, 123456700 gives an access part of 123456700
    // and a write part of 123456800, both whole multiples of 100 ns. The sum must stay below one
    // second; 987654300 + 100 does.
    struct timespec times[2] = {{accessSeconds, nanoseconds}, {writeSeconds, nanoseconds + 100}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// Probes for user extended attributes by setting one on a scratch file in the folder, which is
// removed whether or not the call worked. Callers use the answer to leave out or skip the
// attribute checks.
bool userXattrsWork(const std::string& folder)
{
    const std::string probe = folder + "/.xattr-probe";
    makeFile(probe, "");
    const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

// A permission gate over fanotify: the kernel stops every open or read of a marked object until
// the test answers the event.
class PermissionGate {
public:
    // Permission events need the FAN_CLASS_CONTENT class, and the call fails without the privilege
    // for it. In that case m_fd is -1, usable() is false and the stop tests skip.
    PermissionGate() : m_fd(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY)) {}
    // Closing the group lets every event still waiting go on.
    ~PermissionGate()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool usable() const { return m_fd >= 0; }
    // Adds the mask to whatever the path is already marked with. With FAN_ACCESS_PERM, each read
    // of the file waits for an answer; with FAN_OPEN_PERM | FAN_ONDIR, each open of the folder
    // does.
    bool mark(const std::string& path, u64 mask)
    {
        return fanotify_mark(m_fd, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) == 0;
    }
    // Waits (at most a minute) for the next event; its descriptor, or -1.
    int next()
    {
        struct pollfd p = {m_fd, POLLIN, 0};
        // A timeout, an error or a poll with no event all give -1, so a copier that never touches
        // the object fails the test after a minute instead of hanging it.
        if (poll(&p, 1, 60000) != 1)
            return -1;
        struct fanotify_event_metadata event;
        // Reads exactly one event's metadata. The returned descriptor belongs to the event, and
        // the caller must hand it to allow(), which both answers the event and closes it.
        if (read(m_fd, &event, sizeof(event)) != static_cast<ssize_t>(sizeof(event)))
            return -1;
        return event.fd;
    }
    void allow(int eventFd)
    {
        // The response names the event by its descriptor. FAN_ALLOW lets the held open or read go
        // on in the copier's thread.
        struct fanotify_response response = {eventFd, FAN_ALLOW};
        EXPECT_EQ(write(m_fd, &response, sizeof(response)), static_cast<ssize_t>(sizeof(response)));
        close(eventFd);
    }

private:
    // The fanotify group's descriptor, or -1 when the group could not be made.
    int m_fd;
};

// A copier whose step threads wait at their start until the test opens the gate.
class GatedCopier : public FileCopyManager {
public:
    // Opens the gate before joining. Otherwise a thread still waiting in run() would hold the join
    // for up to its one-minute wait. The stop is requested so that a step already under way ends
    // before the base object is torn down.
    ~GatedCopier() override
    {
        open();
        requestStop();
        join();
    }
    // The flag stays set once opened, so the threads of later steps pass the gate without waiting.
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

protected:
    // Runs on the step's thread before any copier work. If the test never opens the gate, the wait
    // still gives up after a minute and the step goes on.
    int run() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::minutes(1), [this] { return m_open; });
        // Unlocking before the base run keeps open() and the destructor from blocking on the mutex
        // while the step works.
        lock.unlock();
        return FileCopyManager::run();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex; the condition variable is notified when it turns true.
    bool m_open = false;
};

class FileCopyTest : public ::testing::Test {
protected:
    // Both folders exist before each test, so the copier is always given a target folder that is
    // already there.
    void SetUp() override
    {
        ASSERT_EQ(0, mkdir(source.c_str(), 0755));
        ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    }

    TestSupport::TempRoot root{"file-copy"};
    TestSupport::TempFolder folder;
    TestSupport::CaptureLog log;
    // Built from folder, so these two must stay declared after it; members are initialised in
    // declaration order.
    const std::string source = folder / "source";
    const std::string target = folder / "target";
};

TEST_F(FileCopyTest, CopiesTheTreeBreadthFirstWithDataLinksAttributesAndTimes)
{
    const bool xattrs = userXattrsWork(folder.path());
    for (const char* d : {"a", "b", "a/deep", "a/deep/deeper", "b/empty"})
        ASSERT_EQ(0, mkdir((source + "/" + d).c_str(), 0755));
    makeFile(source + "/root.txt", "at the root");
    makeFile(source + "/a/one", std::string(3, '1'));
    // One buffer plus 12345 bytes, so the file takes more than one read and write.
    makeFile(source + "/a/deep/large", std::string(FileCopyManager::kCopyBufferSize + 12345, 'L'));
    makeFile(source + "/a/deep/deeper/four", "4444");
    makeFile(source + "/b/read-only", "ro");
    ASSERT_EQ(0, chmod((source + "/b/read-only").c_str(), 0444));
    // A hard link to a/one, so b/hard and a/one share data in the source.
    ASSERT_EQ(0, link((source + "/a/one").c_str(), (source + "/b/hard").c_str()));
    ASSERT_EQ(0, symlink("../a/one", (source + "/b/to-file").c_str()));
    ASSERT_EQ(0, symlink("../a", (source + "/b/to-folder").c_str()));
    // A link whose target does not exist; it is copied as a link and counted as a file of zero
    // bytes.
    ASSERT_EQ(0, symlink("/no/such/place", (source + "/dangling").c_str()));
    if (xattrs) {
        ASSERT_EQ(0, setxattr((source + "/a/one").c_str(), "user.stream", "alternate", 9, 0));
        ASSERT_EQ(0, setxattr((source + "/a/deep").c_str(), "user.folder", "on a folder", 11, 0));
        ASSERT_EQ(0, setxattr(source.c_str(), "user.root", "on the root", 11, 0));
    }
    // Times with sub-second parts, on files, links and folders (folders last: their entries
    // are complete).
    for (const char* e : {"/root.txt", "/a/one", "/a/deep/large", "/a/deep/deeper/four", "/b/read-only", "/b/to-file",
                          "/b/to-folder", "/dangling"})
        setTimes(source + e, 1500000000, 1400000000, 123456700);
    for (const char* d : {"/a/deep/deeper", "/a/deep", "/b/empty", "/a", "/b", ""})
        setTimes(source + d, 1500000000, 1300000000, 987654300);
    // Captured before the copy, so the comparison after it covers names, types, link targets,
    // sizes, data hashes, write times, write bits and user attributes of every entry below the
    // root.
    const auto expected = describeTree(source);
    // The root's files are copied first, before the copy has read any of them.
    struct stat before;
    // Taken after describeTree has read every file's data, so it holds the access time that those
    // reads left.
    ASSERT_EQ(0, lstat((source + "/root.txt").c_str(), &before));

    FileCopyManager copier;
    // An expected size of 1 is below the 11 + 3 + 5 + large + 4 bytes the scan finds. The progress
    // total is therefore the found bytes, as the scan test below shows with 10 and 5000.
    ASSERT_EQ(copyTree(copier, source, target, 1), resOK);

    // Root first, then breadth first (each folder after every shallower one); links to
    // folders are not entered.
    std::map<std::string, u64> bytes;
    size_t depth = 0;
    for (const auto& d : copier.directories()) {
        const std::string relative = d.path.substr(source.size());
        // The slashes give the depth: "/" is 1, "/a/" is 2 and "/a/deep/deeper/" is 4. A list in
        // which the depth never falls is breadth first.
        const size_t level = std::count(relative.begin(), relative.end(), '/');
        EXPECT_GE(level, depth) << relative;
        depth = level;
        bytes[relative] = d.bytes;
    }
    ASSERT_FALSE(copier.directories().empty());
    EXPECT_EQ(copier.directories().front().path, source + "/");
    const u64 large = FileCopyManager::kCopyBufferSize + 12345;
    // Each folder's bytes are the sizes of its own files only, with links adding nothing. The root
    // has root.txt (11) and the dangling link (0); /b/ has read-only (2), hard (3) and two links
    // (0). b/to-folder has no entry of its own because links to folders are not entered.
    EXPECT_EQ(bytes, (std::map<std::string, u64>{
                         {"/", 11}, {"/a/", 3}, {"/b/", 5}, {"/a/deep/", large}, {"/b/empty/", 0}, {"/a/deep/deeper/", 4}}));
    // The nine are root.txt, dangling, one, large, four, read-only, hard, to-file and to-folder.
    EXPECT_EQ(copier.fileCount(), 9u) << "files and links, the hard link counted as its own file";
    EXPECT_EQ(copier.totalBytes(), 11 + 3 + 5 + large + 4);
    const FileCopyManager::Progress p = copier.progress();
    EXPECT_EQ(p.step, 4u);
    EXPECT_EQ(p.done, copier.totalBytes());
    EXPECT_EQ(p.total, copier.totalBytes());

    struct stat copied;
    ASSERT_EQ(0, lstat((target + "/root.txt").c_str(), &copied));
    EXPECT_EQ(copied.st_atim.tv_sec, before.st_atim.tv_sec);
    // A time is cut down to a multiple of 100 ns, so a source part of, say, 123456789 is expected
    // back as 123456700.
    EXPECT_EQ(copied.st_atim.tv_nsec, before.st_atim.tv_nsec / 100 * 100) << "times are kept to 100 ns";
    struct stat rootTarget;
    // Follows the link-free root itself, since describeTree leaves the root out. Its write time of
    // 1300000000 shows that step four set the root's times.
    ASSERT_EQ(0, stat(target.c_str(), &rootTarget));
    EXPECT_EQ(rootTarget.st_mtim.tv_sec, 1300000000) << "the root is finished too";
    EXPECT_EQ(describeTree(target), expected);
    if (xattrs) {
        // Checked apart from describeTree, which does not list the root's own attributes.
        EXPECT_EQ(TestSupport::listedAttributes(target), " user.root=on the root");
    }

    struct stat one, hard;
    ASSERT_EQ(0, stat((target + "/a/one").c_str(), &one));
    ASSERT_EQ(0, stat((target + "/b/hard").c_str(), &hard));
    EXPECT_NE(one.st_ino, hard.st_ino) << "hard links become separate files";
    EXPECT_FALSE(log.contains(Log::llWarning, "")) << "no step warned";
}

TEST_F(FileCopyTest, ScanTotalIsTheLargerOfTheExpectedAndTheFoundBytes)
{
    makeFile(source + "/f", std::string(1000, 'f'));
    // With 10 expected bytes the total is the 1000 found; with 5000 expected it stays 5000. In
    // both cases the done count is the 1000 found bytes.
    for (u64 expectedBytes : {10ull, 5000ull}) {
        FileCopyManager copier;
        copier.setup(source, target, expectedBytes);
        ASSERT_EQ(runStep(copier, &FileCopyManager::startScan), resOK);
        EXPECT_EQ(copier.progress().done, 1000u);
        EXPECT_EQ(copier.progress().total, std::max<u64>(expectedBytes, 1000u));
    }
}

TEST_F(FileCopyTest, LeavesOutRootNamesTheTargetHasAndPagingFilesInAnyCase)
{
    // These names exist in the target before the copy, so the source's entries of the same names
    // are left out and the target's own content stays.
    ASSERT_EQ(0, mkdir((target + "/System Volume Information").c_str(), 0755));
    makeFile(target + "/System Volume Information/tracking", "the target's own");
    makeFile(target + "/$RECYCLE.BIN", "the target's own bin");
    ASSERT_EQ(0, mkdir((source + "/System Volume Information").c_str(), 0755));
    makeFile(source + "/System Volume Information/tracking", "the source's");
    makeFile(source + "/System Volume Information/only-in-source", "x");
    makeFile(source + "/$RECYCLE.BIN", "source bin");
    // Differs from the target's folder name only in case, so it is copied as an ordinary file.
    makeFile(source + "/system volume information", "another case: a different name");
    makeFile(source + "/PageFile.SYS", std::string(100, 'p'));
    makeFile(source + "/HIBERFIL.sys", std::string(100, 'h'));
    ASSERT_EQ(0, mkdir((source + "/sub").c_str(), 0755));
    // The paging and hibernation names, and $RECYCLE.BIN, are left out only at the root; these
    // three in sub are copied.
    makeFile(source + "/sub/pagefile.sys", "not the paging file");
    makeFile(source + "/sub/hiberfil.sys", "not the hibernation file");
    makeFile(source + "/sub/$RECYCLE.BIN", "below the root");

    FileCopyManager copier;
    ASSERT_EQ(copyTree(copier, source, target), resOK);
    EXPECT_EQ(copier.directories().size(), 2u) << "a skipped folder is not scanned";
    // Only the copied files count. "another case: a different name" is 30 bytes, and the three
    // files in sub are 19, 24 and 14. The skipped folder's files, the source bin and the two root
    // paging files add nothing.
    EXPECT_EQ(copier.totalBytes(), 30u + 19 + 24 + 14);
    EXPECT_EQ(TestSupport::fileText(target + "/System Volume Information/tracking"), "the target's own");
    EXPECT_NE(access((target + "/System Volume Information/only-in-source").c_str(), F_OK), 0);
    EXPECT_EQ(TestSupport::fileText(target + "/$RECYCLE.BIN"), "the target's own bin");
    EXPECT_EQ(TestSupport::fileText(target + "/system volume information"), "another case: a different name");
    EXPECT_NE(access((target + "/PageFile.SYS").c_str(), F_OK), 0);
    EXPECT_NE(access((target + "/HIBERFIL.sys").c_str(), F_OK), 0);
    EXPECT_EQ(TestSupport::fileText(target + "/sub/pagefile.sys"), "not the paging file");
    EXPECT_EQ(TestSupport::fileText(target + "/sub/hiberfil.sys"), "not the hibernation file");
    EXPECT_EQ(TestSupport::fileText(target + "/sub/$RECYCLE.BIN"), "below the root");
}

TEST_F(FileCopyTest, StepsStartOnlyInOrder)
{
    makeFile(source + "/f", "f");
    FileCopyManager copier;
    copier.setup(source, target, 0);
    using S = TestSupport::StartStep;
    const S scan = &FileCopyManager::startScan, create = &FileCopyManager::startCreateDirectories,
            copy = &FileCopyManager::startCopyFiles, finish = &FileCopyManager::startFinishDirectories;
    struct Call {
        S start;
        Result expected;
        u32 stepAfter;
    };
    // Only the next step in order starts. A call for any other step, including one already run,
    // gives resInvalidConfiguration and leaves the step count as it was. After the fourth step
    // every call is refused.
    const Call calls[] = {
        {copy, resInvalidConfiguration, 0},   {create, resInvalidConfiguration, 0},
        {finish, resInvalidConfiguration, 0}, {scan, resOK, 1},
        {scan, resInvalidConfiguration, 1},   {copy, resInvalidConfiguration, 1},
        {create, resOK, 2},                   {finish, resInvalidConfiguration, 2},
        {copy, resOK, 3},                     {create, resInvalidConfiguration, 3},
        {finish, resOK, 4},                   {finish, resInvalidConfiguration, 4},
        {scan, resInvalidConfiguration, 4},
    };
    int i = 0;
    for (const Call& c : calls) {
        EXPECT_EQ(runStep(copier, c.start), c.expected) << "call " << i;
        EXPECT_EQ(copier.progress().step, c.stepAfter) << "call " << i;
        ++i;
    }
    // Setup puts the step count back to 0, so the scan may run again.
    copier.setup(source, target, 0);
    EXPECT_EQ(copier.progress().step, 0u);
    EXPECT_EQ(runStep(copier, scan), resOK) << "setup starts over";
}

TEST_F(FileCopyTest, NoStepStartsWhileOneRuns)
{
    makeFile(source + "/f", "f");
    GatedCopier copier;
    copier.setup(source, target, 0);
    // The gate holds the scan's thread at its start, so the copier stays running for every call
    // that follows.
    ASSERT_EQ(copier.startScan(), resOK);
    for (TestSupport::StartStep start : TestSupport::kSteps)
        EXPECT_EQ((copier.*start)(), resBusy);
    EXPECT_TRUE(copier.isRunning());
    copier.open();
    copier.join();
    EXPECT_EQ(copier.result(), resOK);
    EXPECT_EQ(copier.fileCount(), 1u);
    EXPECT_EQ(runStep(copier, &FileCopyManager::startCreateDirectories), resOK) << "the finished thread is reaped";
}

TEST_F(FileCopyTest, StopBeforeAStepHasDoneAnythingCancelsIt)
{
    makeFile(source + "/f", "f");
    GatedCopier copier;
    copier.setup(source, target, 0);
    ASSERT_EQ(copier.startScan(), resOK);
    // The stop is requested before the gate opens, so the base run sees it before listing
    // anything. The test expects a cancelled result and an empty list of folders.
    copier.requestStop();
    copier.open();
    copier.join();
    EXPECT_EQ(copier.result(), resCancelled);
    EXPECT_TRUE(copier.directories().empty());
}

TEST_F(FileCopyTest, StopInsideALargeFileLeavesItPartlyCopied)
{
    PermissionGate gate;
    if (!gate.usable())
        GTEST_SKIP() << "needs root for fanotify permission events to hold the copier inside a file";
    // Three buffers and 1000 bytes, so the copy needs at least four reads of the file and the stop
    // lands with reads still to come.
    const u64 size = 3 * FileCopyManager::kCopyBufferSize + 1000;
    // This file sits at the root, so it is copied before z/large, and its 20 bytes come before the
    // large file's in the progress.
    makeFile(source + "/small", "before the large one");
    ASSERT_EQ(0, mkdir((source + "/z").c_str(), 0755));
    makeFile(source + "/z/large", std::string(size, 'L'));

    FileCopyManager copier;
    copier.setup(source, target, 0);
    ASSERT_EQ(runStep(copier, &FileCopyManager::startScan), resOK);
    ASSERT_EQ(runStep(copier, &FileCopyManager::startCreateDirectories), resOK);
    // Marked only after steps one and two, so the only read events come from step three's reads of
    // the large file.
    ASSERT_TRUE(gate.mark(source + "/z/large", FAN_ACCESS_PERM));
    ASSERT_EQ(copier.startCopyFiles(), resOK);

    int first = gate.next();
    ASSERT_GE(first, 0) << "the copier never read the large file";
    gate.allow(first);
    int second = gate.next();
    ASSERT_GE(second, 0);
    // The first buffer is written: the progress stands inside the large file.
    const FileCopyManager::Progress inside = copier.progress();
    // The done count must be past the small file's 20 bytes and short of all 20 + size bytes.
    EXPECT_GT(inside.done, 20u);
    EXPECT_LT(inside.done, 20u + size);
    // The stop is requested while the second read is held. Allowing that read then lets the copier
    // reach its stop before the file's end.
    copier.requestStop();
    gate.allow(second);
    copier.join();

    EXPECT_EQ(copier.result(), resCancelled);
    EXPECT_EQ(TestSupport::fileText(target + "/small"), "before the large one");
    struct stat partial;
    ASSERT_EQ(0, stat((target + "/z/large").c_str(), &partial)) << "the partial target stays";
    // The target file stays, with some but not all of its bytes.
    EXPECT_GT(static_cast<u64>(partial.st_size), 0u);
    EXPECT_LT(static_cast<u64>(partial.st_size), size);
}

TEST_F(FileCopyTest, StopWhileTheRootIsFinishedIsNotReportedAsSuccess)
{
    PermissionGate gate;
    if (!gate.usable())
        GTEST_SKIP() << "needs root for fanotify permission events to hold the copier at the root";
    if (!userXattrsWork(folder.path()))
        GTEST_SKIP() << "the root needs a stream of its own: this file system keeps no user extended attributes";
    // A user attribute on the root gives step four something to copy that needs the root opened,
    // which is the open the gate holds.
    ASSERT_EQ(0, setxattr(source.c_str(), "user.root", "r", 1, 0));
    setTimes(source, 1500000000, 1300000000, 0);

    FileCopyManager copier;
    copier.setup(source, target, 0);
    for (int step = 0; step < 3; ++step)
        ASSERT_EQ(runStep(copier, TestSupport::kSteps[step]), resOK);
    // Marked after the first three steps, so the held open is step four's open of the source root.
    ASSERT_TRUE(gate.mark(source, FAN_OPEN_PERM | FAN_ONDIR));
    ASSERT_EQ(copier.startFinishDirectories(), resOK);
    int opening = gate.next();
    ASSERT_GE(opening, 0);
    // The stop is requested while that open is held, before the root's times or attributes can be
    // set.
    copier.requestStop();
    gate.allow(opening);
    copier.join();

    // The root's times and attributes were never set, so the step did not succeed.
    EXPECT_EQ(copier.result(), resCancelled);
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_NE(st.st_mtim.tv_sec, 1300000000);
}

TEST_F(FileCopyTest, ExistingTargetFileEndsStepThreeAndIsLeftAsItWas)
{
    ASSERT_EQ(0, mkdir((source + "/sub").c_str(), 0755));
    makeFile(source + "/first", "copied before the failure");
    makeFile(source + "/sub/file", "new");
    FileCopyManager copier;
    copier.setup(source, target, 0);
    ASSERT_EQ(runStep(copier, &FileCopyManager::startScan), resOK);
    ASSERT_EQ(runStep(copier, &FileCopyManager::startCreateDirectories), resOK);
    // The target file is made after step two, once its folder exists. Step three then meets a file
    // already there and fails, after it has copied the root's file.
    makeFile(target + "/sub/file", "old");

    // The step's result is the OS error mapped through Utils::mapOSError, not a fixed result.
    EXPECT_EQ(runStep(copier, &FileCopyManager::startCopyFiles), Utils::mapOSError(Platform::ERROR_FILE_EXISTS));
    EXPECT_EQ(TestSupport::fileText(target + "/sub/file"), "old");
    EXPECT_EQ(TestSupport::fileText(target + "/first"), "copied before the failure") << "nothing copied is removed";
    EXPECT_TRUE(log.contains(Log::llWarning, "CreateFileW " + target + "/sub/file : "));
    // The open's own reason, not one left by tidying up the file that never opened.
    EXPECT_EQ(copier.cause().osError, Platform::ERROR_FILE_EXISTS) << copier.cause();
    EXPECT_EQ(copier.cause().result, copier.result());
    EXPECT_EQ(copier.cause().what, "open " + target + "/sub/file");
}

TEST_F(FileCopyTest, FoldersThatCannotBeListedOrMadeEndTheirStep)
{
    {
        FileCopyManager copier;
        // The source folder does not exist, so the scan fails on its first listing, with the
        // path's trailing slash in both the log and the cause.
        copier.setup(folder / "missing", target, 0);
        EXPECT_EQ(runStep(copier, &FileCopyManager::startScan), resDirectoryNotFound);
        EXPECT_TRUE(log.contains(Log::llError, "FindFirstFile " + folder / "missing/"));
        EXPECT_EQ(copier.cause().osError, Platform::ERROR_PATH_NOT_FOUND) << copier.cause();
        EXPECT_EQ(copier.cause().what, "list of folder " + folder / "missing/");
    }
    {
        ASSERT_EQ(0, mkdir((source + "/gone").c_str(), 0755));
        FileCopyManager copier;
        copier.setup(source, target, 0);
        ASSERT_EQ(runStep(copier, &FileCopyManager::startScan), resOK);
        ASSERT_EQ(runStep(copier, &FileCopyManager::startCreateDirectories), resOK);
        // Removed after step two, so the scan listed it and step two created its copy before it
        // went away.
        ASSERT_EQ(0, rmdir((source + "/gone").c_str()));
        // The copy takes the scan's entries and lists no folder again; the folder's own
        // streams, copied last, are where it is missed.
        EXPECT_EQ(runStep(copier, &FileCopyManager::startCopyFiles), resOK);
        EXPECT_EQ(runStep(copier, &FileCopyManager::startFinishDirectories), resDirectoryNotFound);
        EXPECT_EQ(copier.cause().what, "open " + source + "/gone/") << copier.cause();
    }
    {
        ASSERT_EQ(0, mkdir((source + "/made").c_str(), 0755));
        FileCopyManager copier;
        copier.setup(source, target, 0);
        ASSERT_EQ(runStep(copier, &FileCopyManager::startScan), resOK);
        // A file stands where step two must make the folder, so creating the folder fails with a
        // nonzero OS error.
        makeFile(target + "/made", "a file in the way");
        EXPECT_NE(runStep(copier, &FileCopyManager::startCreateDirectories), resOK);
        EXPECT_TRUE(log.contains(Log::llError, "CreateDirectoryW " + target + "/made/: "));
        EXPECT_NE(copier.cause().osError, 0) << copier.cause();
        EXPECT_EQ(copier.cause().result, copier.result());
        EXPECT_EQ(copier.cause().what, "create folder " + target + "/made/");
    }
}

}  // namespace

}  // namespace FileCopyTestUnit
