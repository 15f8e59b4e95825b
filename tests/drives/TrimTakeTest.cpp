// How a TRIM run takes an NTFS volume (mounted through ntfs-3g) out of its mounts and gives it
// back, and which volumes it does not take at all (needs root and loop devices; skipped without
// them): the user's mount options come back (also for a folder typed relative to its parent),
// the folder refuses writes while the volume is away and a write there never lands under the
// volume, whatever holds the volume is named before anything is unmounted, two runs wait for each
// other, the service under its own unit's sandbox reaches the host's volume, and read-only or
// btrfs volumes are skipped with their reason while the run goes on (a read-only bind of a folder
// does not make a volume read-only), the volume and the mounts lifted off its folder go back
// only onto the folder they left, never where a link put in its path leads, and a give-back that
// fails (or brings the volume back read-only) says so and leaves the volume to the next start.
#include "devices/DeviceManagerImpl.h"
#include "drives/DeviceTrimmer.h"
#include "drives/DeviceTrimmerThreadATA.h"
#include "drives/DeviceTrimmerThreadFSCTL.h"
#include "drives/TrimReport.h"
#include "platform/MountInfo.h"
#include "platform/Paths.h"
#include "platform/RecordLines.h"
#include "platform/ServiceControl.h"
#include "platform/VolumeLock.h"
#include "platform/WorkFileRecord.h"
#include "platform/linux/LoopDevice.h"
#include "runtime/ErrorInfo.h"
#include "support/CaptureLog.h"
#include "TrimTestSupport.h"
#include "support/MachineFixture.h"
#include "support/PrivateMounts.h"
#include "support/TempRoot.h"
#include "support/TmpfsMount.h"
#include "support/ToolRunner.h"
#include "support/Unmount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <mutex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>

namespace TrimTakeTestUnit {
namespace {

// What the step hook below does at the step of that name, where armed: the step's name, and the
// action (run once; a process that arms it in a child of its own kills itself there).
std::mutex& namedStepLock()
{
    static std::mutex lock;
    return lock;
}
std::pair<std::string, std::function<void()>>& namedStepAction()
{
    static std::pair<std::string, std::function<void()>> action;
    return action;
}

// What the step hook below runs at every step, where set (with the step's name).
std::mutex& everyStepLock()
{
    static std::mutex lock;
    return lock;
}
std::function<void(const char*)>& everyStepAction()
{
    static std::function<void(const char*)> action;
    return action;
}

// What the hook below does when a volume given back has just been mounted, once, where armed.
std::mutex& mountedBackLock()
{
    static std::mutex lock;
    return lock;
}
std::function<void(const std::string&)>& mountedBackAction()
{
    static std::function<void(const std::string&)> action;
    return action;
}

// Whether uniqueMountIdAt answers as a kernel without unique mount ids (MountIdHooks).
std::atomic<bool>& oldMountIds()
{
    static std::atomic<bool> forced{false};
    return forced;
}

}  // namespace
}  // namespace TrimTakeTestUnit

void Platform::VolumeLockSteps::mountStepReached(const char* step)
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> hold(TrimTakeTestUnit::namedStepLock());
        auto& armed = TrimTakeTestUnit::namedStepAction();
        if (armed.second && armed.first == step)
            action.swap(armed.second);
    }
    if (action)
        action();
    std::function<void(const char*)> watch;
    {
        std::lock_guard<std::mutex> hold(TrimTakeTestUnit::everyStepLock());
        watch = TrimTakeTestUnit::everyStepAction();
    }
    if (watch)
        watch(step);
    {
        std::lock_guard<std::mutex> hold(TrimTestSupport::mountStepWatchLock());
        watch = TrimTestSupport::mountStepWatch();
    }
    if (watch)
        watch(step);
    std::optional<long>& kill = TrimTestSupport::mountStepKill();
    if (kill && --*kill <= 0)
        ::kill(::getpid(), SIGKILL);
}

bool Platform::MountIdHooks::withoutUniqueIds()
{
    return TrimTakeTestUnit::oldMountIds();
}

void Platform::volumeMountedBack(const std::string& folder)
{
    std::function<void(const std::string&)> action;
    {
        std::lock_guard<std::mutex> hold(TrimTakeTestUnit::mountedBackLock());
        action.swap(TrimTakeTestUnit::mountedBackAction());
    }
    if (action)
        action(folder);
}

namespace TrimTakeTestUnit {  // the unit's own names: test binaries are unity builds

using namespace TRIM;
using namespace TrimTestSupport;

namespace {

const char* const kDrive = "PD:IDE\\DISK\\/dev/veldrin/sdt";

// An NTFS volume and an ext4 volume, each with room for a work file.
const char* const kMachine = R"(<drive path="/dev/veldrin/sdt" size="1600M" table="gpt" serial="TRIMTAKE1">
    <partition size="760M" fs="ntfs" label="DATA"/>
    <partition fs="ext4" label="LINUX"/>
  </drive>)";

// The options of a user's own mount of an NTFS volume.
const char* const kUserOptions = "uid=1000,gid=1000,umask=027,windows_names,noatime,nosuid,nodev";

std::string run(const std::string& command)
{
    return TestSupport::runTool(command).output;
}

// The calling thread's mount table with what a mount gets afresh taken out: the mount ids, the
// numbers of the peer groups and the order (a mount made again comes last), as sorted lines.
std::string mountTable()
{
    // Only the mounts below this test's own root: the tests that run beside it mount and
    // unmount their own volumes meanwhile.
    const char* root = std::getenv("VELDRIN_ROOT");
    const std::string own = root ? std::string(root) + "/" : std::string("/");
    std::ifstream in("/proc/thread-self/mountinfo");
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, top, folder, field, kept;
        fields >> id >> parent >> device >> top >> folder;
        if (folder.rfind(own, 0) != 0)
            continue;
        kept = " " + device + " " + top + " " + folder;
        while (fields >> field) {
            const size_t colon = field.find(':');
            if ((field.rfind("shared:", 0) == 0 || field.rfind("master:", 0) == 0 ||
                 field.rfind("propagate_from:", 0) == 0) && colon != std::string::npos)
                field = field.substr(0, colon);
            kept += " " + field;
        }
        lines.push_back(kept);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

// mountTable's lines that name any of those words (a device node, folders): the mounts of one
// volume, untouched by what other processes mount meanwhile.
std::string mountTableOf(const std::vector<std::string>& words)
{
    std::istringstream all(mountTable());
    std::string out;
    for (std::string line; std::getline(all, line);)
        if (std::any_of(words.begin(), words.end(), [&line](const std::string& w) { return line.find(w) != std::string::npos; }))
            out += line + "\n";
    return out;
}

// The id of the mount at the folder ("" when none).
std::string mountId(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    for (const Platform::MountEntry& e : Platform::readMountInfo())
        if (e.folder == folder)
            return std::to_string(e.id);
    return "";
}

// Waits until nothing holds the device exclusively (a FUSE daemon lets go a moment after its
// mount is gone).
void waitForDevice(const std::string& node)
{
    for (int i = 0; i < 500; ++i) {
        const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A file-level worker that runs an action on the volume's thread while its work file exists
// (an NTFS volume is out of its mounts then).
class AwayWorker : public DeviceTrimmerThreadFSCTL {
public:
    AwayWorker(Devices::PhysicalDevice* drive, i32 parameter, std::function<void(const VolumeEntry&)> action)
        : DeviceTrimmerThreadFSCTL(drive, parameter), m_action(std::move(action))
    {
    }
    ~AwayWorker() override
    {
        requestStop();
        join();
    }

protected:
    void reached(const VolumeEntry& volume, const Platform::WorkFile&, WorkPhase phase) override
    {
        if (phase == WorkPhase::sized)
            m_action(volume);
    }

private:
    std::function<void(const VolumeEntry&)> m_action;
};

class TrimTake : public ::testing::Test {
protected:
    void attach(const std::string& body = kMachine)
    {
        if (!Platform::LoopDevice::available())
            GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
        // The volume must be held by nobody: its mounts are made where no other namespace gets
        // a copy of them.
        m_namespace = std::make_unique<TestSupport::OwnMountNamespace>();
        if (!m_namespace->failure().empty())
            GTEST_SKIP() << m_namespace->failure();
        m_machine = std::make_unique<TestSupport::MachineFixture>(body, "trim");
        ASSERT_TRUE(m_machine->attach());
        refresh();
    }

    void refresh()
    {
        m_manager.reset(Devices::Win32::createDeviceManager());
        ASSERT_EQ(m_manager->refresh(), resOK);
    }

    void TearDown() override
    {
        m_manager.reset();
        if (m_machine) {
            m_machine->release();
            m_machine.reset();
        }
        m_namespace.reset();
    }

    // The mount folder (with its trailing slash) and device node of the volume with that label.
    std::string mountOf(const std::string& label, std::string* node = nullptr)
    {
        const std::string mount = mountOfLabel(*m_manager, kDrive, label);
        if (node && !mount.empty())
            for (const Platform::MountEntry& e : Platform::readMountInfo())
                if (e.folder + "/" == mount)
                    *node = e.source;
        return mount;
    }

    // The DATA volume's device node, with the machine's mount of it taken off, so that the test
    // mounts it where a user would.
    void takeDataOffItsFolder(std::string& node)
    {
        const std::string mount = mountOf("DATA", &node);
        ASSERT_FALSE(mount.empty());
        ASSERT_EQ(::umount2(mount.substr(0, mount.size() - 1).c_str(), 0), 0);
        waitForDevice(node);
    }

    // A FUSE file system (PausableFuse) mounted at the machine's folder "above", and the folder
    // p/um made in it, where the test mounts the user's volume.
    void mountFuseAbove(PausableFuse& fuse, std::string& above, std::string& folder)
    {
        above = m_machine->folder() + "/above";
        folder = above + "/p/um";
        ASSERT_TRUE(fuse.mount(m_machine->folder() + "/above.img", above));
        ASSERT_EQ(::mkdir((above + "/p").c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
    }

    // Mounts the NTFS volume again as a user would: through ntfs-3g with those options.
    void remountNtfs(const std::string& mount, const std::string& node, const std::string& options)
    {
        const std::string folder = mount.substr(0, mount.size() - 1);
        ASSERT_EQ(::umount2(folder.c_str(), 0), 0) << folder;
        waitForDevice(node);
        ASSERT_EQ(TestSupport::runTool("ntfs-3g -o " + options + " " + node + " " + folder).exitCode, 0);
        refresh();
    }

    // The DATA volume mounted again with the user's own options (remountNtfs), and a read-only,
    // no-exec bind of it at the machine's folder "view": its mount folder, node and the bind.
    void mountAsUserWithBind(std::string& mount, std::string& node, std::string& bind)
    {
        mount = mountOf("DATA", &node);
        ASSERT_FALSE(mount.empty());
        remountNtfs(mount, node, kUserOptions);
        bind = m_machine->folder() + "/view";
        ASSERT_EQ(::mkdir(bind.c_str(), 0755), 0);
        ASSERT_EQ(::mount(mount.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount(nullptr, bind.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOEXEC, nullptr), 0);
    }

    TestSupport::TempRoot m_root;
    std::unique_ptr<TestSupport::OwnMountNamespace> m_namespace;
    std::unique_ptr<TestSupport::MachineFixture> m_machine;
    std::unique_ptr<Devices::DeviceManager> m_manager;
};

}  // namespace

// A volume the user mounted with options of their own (owner, mode, name rules, atime and
// set-id flags), and a read-only bind of it elsewhere, come back exactly as they were: the
// mount table after the run equals the one before but for the mounts' ids.
TEST_F(TrimTake, AUsersOwnMountComesBackWithItsOptions)
{
    attach();
    std::string mount, node, bind;
    ASSERT_NO_FATAL_FAILURE(mountAsUserWithBind(mount, node, bind));
    const std::string before = mountTable();
    struct stat st {};
    ASSERT_EQ(::stat(mount.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 1000u);

    TestSupport::CaptureLog log;
    DeviceTrimmer job(kDrive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << logText(log);
    EXPECT_EQ(mountTable(), before);
    ASSERT_EQ(::stat(mount.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ::umount2(bind.c_str(), 0);
}

namespace {

// Runs a TRIM of the drive in a child process that kills itself with SIGKILL at the first step
// of the NTFS work file's sizing, while the volume is out of its mounts. False when the run
// ended without being killed.
bool killWhileAway()
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        sizingKill() = SizingKill{Platform::NtfsWorkFile::SizingPoint::step, 1};
        DeviceTrimmer job(kDrive);
        job.start();
        while (job.isRunning()) {
            job.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The records left in the state folder.
std::vector<std::string> recordFiles()
{
    std::vector<std::string> found;
    const std::string folder = Platform::workFileRecordFolder();
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                found.push_back(folder + "/" + e->d_name);
        ::closedir(d);
    }
    return found;
}

// Replaces the record's daemon line with one naming those words (escaped); the record keeps the
// rest of what the killed run wrote, the line's seal too.
bool plantDaemon(const std::string& record, const std::vector<std::string>& words)
{
    std::ifstream in(record);
    std::string text, line;
    bool found = false;
    while (std::getline(in, line)) {
        if (line.rfind("daemon ", 0) == 0) {
            found = true;
            const std::string seal = line.substr(7, line.find(' ', 7) - 7);
            line = seal.size() == 64 ? "daemon " + seal : "daemon";
            for (const std::string& w : words)
                line += " " + Platform::escapeRecordField(w);
        }
        text += line + "\n";
    }
    in.close();
    std::ofstream(record, std::ios::trunc) << text;
    return found;
}

}  // namespace

// A run killed while the volume is away leaves a record from which the next start's sweep
// mounts it back exactly as the run itself would have: through ntfs-3g with the user's options
// (owner, mode, name rules), each mount with its own flags, the read-only bind as a bind. The
// mount table after the sweep equals the one before but for the mounts' ids.
TEST_F(TrimTake, AKilledRunsVolumeComesBackWithItsOptions)
{
    attach();
    std::string mount, node, bind;
    ASSERT_NO_FATAL_FAILURE(mountAsUserWithBind(mount, node, bind));
    const std::string folder = mount.substr(0, mount.size() - 1);
    const std::vector<std::string> volume = {" " + node + " ", " " + folder + " ", " " + bind + " "};
    const std::string before = mountTableOf(volume);
    ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 2) << before;

    ASSERT_TRUE(killWhileAway());
    ASSERT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty()) << "the killed run had taken the volume";
    ASSERT_EQ(recordFiles().size(), 1u);

    TestSupport::CaptureLog log;
    EXPECT_EQ(Platform::removeWorkFileLeftovers(), 1) << logText(log);
    EXPECT_EQ(mountTableOf(volume), before) << logText(log);
    struct stat st {};
    ASSERT_EQ(::stat(mount.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // windows_names came back: a name Windows cannot have is refused.
    EXPECT_NE(::mkdir((mount + "a:b").c_str(), 0755), 0);
    EXPECT_TRUE(recordFiles().empty());
    ::umount2(bind.c_str(), 0);
}

// A volume mounted at a folder whose escaped name is long (each blank in it is written as four
// bytes) is recorded whole by a run killed while the volume is away, and the next start mounts
// it back at that folder as it was.
TEST_F(TrimTake, AVolumeAtAFolderOfALongEscapedPathComesBackAfterAKilledRun)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    ASSERT_EQ(::umount2(mount.substr(0, mount.size() - 1).c_str(), 0), 0);
    waitForDevice(node);
    std::string folder = m_machine->folder() + "/long";
    while (folder.size() < 3600)
        folder += "/" + std::string(200, ' ') + "x";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    ASSERT_GT(Platform::escapeRecordField(folder).size(), 3u * 4096);
    ASSERT_EQ(TestSupport::runTool("ntfs-3g -o " + std::string(kUserOptions) + " " + node + " '" + folder + "'").exitCode, 0);
    struct Unmount {
        std::string folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{folder};
    refresh();
    const std::vector<std::string> volume = {" " + node + " "};
    const std::string before = mountTableOf(volume);
    ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 1) << before;

    ASSERT_TRUE(killWhileAway());
    ASSERT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty()) << "the killed run had taken the volume";
    ASSERT_EQ(recordFiles().size(), 1u);

    TestSupport::CaptureLog log;
    EXPECT_EQ(Platform::removeWorkFileLeftovers(), 1) << logText(log);
    EXPECT_EQ(mountTableOf(volume), before) << logText(log);
    EXPECT_FALSE(log.contains("Skipping damaged line")) << logText(log);
    EXPECT_TRUE(recordFiles().empty());
}

namespace {

// The mounts at exactly the folder, the top one first, as "type source" words.
std::vector<std::string> stackAt(const std::string& folder)
{
    const std::vector<Platform::MountEntry> mounts = Platform::readMountInfo();
    std::vector<std::string> stack;
    Platform::MountEntry at;
    if (!Platform::topMountAt(mounts, folder, at))
        return stack;
    for (size_t n = 0; n <= mounts.size(); ++n) {
        stack.push_back(at.type + " " + at.source);
        const auto below = std::find_if(mounts.begin(), mounts.end(), [&](const Platform::MountEntry& e) {
            return e.id == at.parent && e.folder == folder;
        });
        if (below == mounts.end())
            break;
        at = *below;
    }
    return stack;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " | ") + w;
    return out;
}

// The cause a run gives for a volume it left off its folder, whose file system does not answer.
std::string notMountedBackCause(const std::string& folder)
{
    return folder + ": the file system this folder is in does not answer, so the volume was not mounted back "
                    "there; the next start mounts it back";
}

// The sweep of the next start mounts the volume back at its folder, alone there, and leaves no
// record.
void expectTheNextStartMountsItBack(const std::string& node, const std::string& folder)
{
    TestSupport::CaptureLog sweep;
    Platform::removeWorkFileLeftovers();
    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder}) << logText(sweep);
    EXPECT_EQ(stackAt(folder).size(), 1u) << joined(stackAt(folder));
    EXPECT_TRUE(recordFiles().empty()) << logText(sweep);
}

// Lets go (lazily) of the tmpfs "users-tmpfs" a test mounts on the folder, where the test left it
// on top (an assertion that failed before the test's own unmount).
struct UsersTmpfsGuard {
    std::string folder;
    ~UsersTmpfsGuard()
    {
        for (int i = 0; i < 4; ++i) {
            const std::vector<std::string> stack = stackAt(folder);
            if (stack.empty() || stack[0] != "tmpfs users-tmpfs" || ::umount2(folder.c_str(), MNT_DETACH) != 0)
                return;
        }
    }
};

}  // namespace

// A killed run's record whose mount line for the folder it worked at is cut (damaged, or cut
// short inside the folder's name) mounts nothing back, but its placeholder does not stay over
// the folder: the next start takes it off and says that the volume was not mounted back, and
// why.
TEST_F(TrimTake, AKilledRunsPlaceholderNeverStaysWhenItsMountLineIsCut)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    struct Case {
        const char* what;
        std::string line;  // the mount line the record is left with
    } cases[] = {
        {"cut inside the folder's name", "mount rw " + Platform::escapeRecordField(folder.substr(0, folder.size() - 2))},
        {"cut after the folder", "mount rw " + Platform::escapeRecordField(folder) + " 1"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(killWhileAway()) << c.what;
        ASSERT_EQ(stackAt(folder).front(), "tmpfs trovik-placeholder") << c.what;
        const std::vector<std::string> records = recordFiles();
        ASSERT_EQ(records.size(), 1u) << c.what;
        {
            std::ifstream in(records[0]);
            std::string text, line;
            while (std::getline(in, line))
                text += (line.rfind("mount ", 0) == 0 ? c.line : line) + "\n";
            in.close();
            std::ofstream(records[0], std::ios::trunc) << text;
        }
        TestSupport::CaptureLog log;
        Platform::removeWorkFileLeftovers();
        EXPECT_TRUE(recordFiles().empty()) << c.what;
        const std::vector<std::string> stack = stackAt(folder);
        EXPECT_TRUE(std::none_of(stack.begin(), stack.end(),
                                 [](const std::string& m) { return m.find("trovik-placeholder") != std::string::npos; }))
            << c.what << ": " << joined(stack) << "\n" << logText(log);
        EXPECT_TRUE(log.contains("Not mounting " + node + " back at " + folder)) << c.what << "\n" << logText(log);
        // Mounted again by hand for the next case.
        waitForDevice(node);
        ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + folder).exitCode, 0) << c.what;
    }
}

// The command line of the ntfs-3g daemon that serves the device ("" when none does).
std::string daemonOf(const std::string& node)
{
    const std::string pid = run("pgrep -f '^ntfs-3g .*" + node + "( |$)' | head -n 1");
    return pid.empty() ? std::string() : run("tr '\\0' ' ' < /proc/" + pid.substr(0, pid.size() - 1) + "/cmdline");
}

// A record is a state file someone could have planted: a daemon command line that is not
// ntfs-3g mounting the recorded device at the recorded folder, or that is ntfs-3g with options
// its live daemon did not have (one that deletes Windows's hibernation file, one that opens the
// volume to everybody with set-id programs and devices), runs nothing, and the volume comes back
// with the defaults and its own mount flags, the reason logged.
TEST_F(TrimTake, APlantedDaemonInARecordRunsNothing)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    remountNtfs(mount, node, kUserOptions);
    const std::string folder = mount.substr(0, mount.size() - 1);
    const std::string marker = m_machine->folder() + "/ran";
    const std::string program = m_machine->folder() + "/planted.sh";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\ntouch " << marker << "\n";
    }
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::vector<std::string> daemon;  // the folder it names, then the command line
    } cases[] = {
        {"another program", {folder, program, node, folder}},
        {"ntfs-3g with a program of its own", {folder, "ntfs-3g", program, node, folder}},
        {"ntfs-3g for another device", {folder, "ntfs-3g", "/dev/null", folder}},
        {"ntfs-3g removing the hibernation file",
         {folder, "ntfs-3g", "-o", std::string(kUserOptions) + ",remove_hiberfile", node, folder}},
        {"ntfs-3g open to everybody", {folder, "ntfs-3g", "-o", "umask=0,dev,suid", node, folder}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(killWhileAway()) << c.what;
        const std::vector<std::string> records = recordFiles();
        ASSERT_EQ(records.size(), 1u) << c.what;
        ASSERT_TRUE(plantDaemon(records[0], c.daemon)) << c.what;

        TestSupport::CaptureLog log;
        EXPECT_EQ(Platform::removeWorkFileLeftovers(), 1) << c.what << "\n" << logText(log);
        EXPECT_NE(::access(marker.c_str(), F_OK), 0) << c.what << ": the planted program ran";
        EXPECT_TRUE(log.contains("which is not run")) << c.what << "\n" << logText(log);
        EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder}) << c.what;
        // The daemon that serves it now has none of the planted options; the mount has its own
        // flags all the same.
        const std::string daemon = daemonOf(node);
        EXPECT_EQ(daemon.find("remove_hiberfile"), std::string::npos) << c.what << ": " << daemon;
        EXPECT_EQ(daemon.find("umask=0,"), std::string::npos) << c.what << ": " << daemon;
        const std::string table = mountTableOf({" " + folder + " "});
        EXPECT_NE(table.find("nosuid,nodev,noatime"), std::string::npos) << c.what << ": " << table;
        // Back with the defaults, for the next case to take again.
        remountNtfs(mount, node, kUserOptions);
    }
}

// While the volume is away, its folder refuses what a program writes there (a file, a folder)
// instead of taking it into the folder below, where it would vanish once the volume is back.
TEST_F(TrimTake, AWriteIntoTheFolderWhileTheVolumeIsAwayFails)
{
    attach();
    const std::string mount = mountOf("DATA");
    ASSERT_FALSE(mount.empty());
    std::atomic<int> fileError{0}, folderError{0};
    std::atomic<bool> reached{false};
    DeviceTrimmer job(kDrive);
    job.impl().setThreadFactory([&](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
        return new AwayWorker(drive, parameter, [&](const DeviceTrimmerThread::VolumeEntry& v) {
            if (v.mountPoint != mount)
                return;
            reached = true;
            const int fd = ::open((mount + "note.txt").c_str(), O_WRONLY | O_CREAT, 0644);
            fileError = fd < 0 ? errno : 0;
            if (fd >= 0)
                ::close(fd);
            folderError = ::mkdir((mount + "notes").c_str(), 0755) != 0 ? errno : 0;
        });
    });
    TestSupport::CaptureLog log;
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    ASSERT_TRUE(reached);
    EXPECT_EQ(fileError, EROFS);
    EXPECT_EQ(folderError, EROFS);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount)));
    // Back, with nothing left over the folder and nothing hidden under the volume.
    EXPECT_NE(::access((mount + "note.txt").c_str(), F_OK), 0);
    const std::string folder = mount.substr(0, mount.size() - 1);
    int onFolder = 0;
    for (const Platform::MountEntry& e : Platform::readMountInfo())
        if (e.folder == folder)
            ++onFolder;
    EXPECT_EQ(onFolder, 1) << run("grep " + folder + " /proc/self/mountinfo");
}

// Someone mounts a file system of their own on the folder while the volume is away (an
// automounter, a script: a tmpfs holding a file). It survives the give-back with its file, on
// top of the volume, which is back beneath it; no placeholder stays, and the log says so.
TEST_F(TrimTake, AMountMadeOnTheFolderWhileTheVolumeIsAwayIsKeptWithItsFile)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    std::atomic<int> mountError{-1};
    DeviceTrimmer job(kDrive);
    job.impl().setThreadFactory([&](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
        return new AwayWorker(drive, parameter, [&](const DeviceTrimmerThread::VolumeEntry& v) {
            if (v.mountPoint != mount)
                return;
            if (::mount("users-tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
                mountError = errno;
                return;
            }
            std::ofstream(mount + "kept.txt") << "the user's own";
            mountError = 0;
        });
    });
    TestSupport::CaptureLog log;
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    ASSERT_EQ(mountError, 0) << std::strerror(mountError);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << logText(log);
    std::string kept;
    std::getline(std::ifstream(mount + "kept.txt"), kept);
    EXPECT_EQ(kept, "the user's own") << logText(log);
    const std::vector<std::string> stack = stackAt(folder);
    ASSERT_EQ(stack.size(), 2u) << joined(stack) << "\n" << logText(log);
    EXPECT_EQ(stack[0], "tmpfs users-tmpfs");
    EXPECT_EQ(stack[1].rfind("fuseblk ", 0), 0u) << joined(stack);
    EXPECT_TRUE(log.contains("Kept what was mounted on " + folder)) << logText(log);
    ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder});
}

namespace {

// Ends a child of the test within two minutes: its exit status, or -1 where it had to be
// killed.
int statusWithin2Minutes(pid_t child)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

bool killedBySigkill(int status)
{
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A user's tmpfs holding a file, mounted on the folder; false when it could not be.
bool mountUsersTmpfs(const std::string& folder)
{
    if (::mount("users-tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0)
        return false;
    std::ofstream(folder + "/kept.txt") << "the user's own";
    return true;
}

// Runs a TRIM of the drive in a child process that mounts as a user would on the folder while
// the volume is away (a tmpfs holding a file, mountUsersTmpfs) and then kills itself: at that
// step of the mount table's changes from then on (the give-back), or with none given at once
// (the volume away). Whether it was killed (false: it ended first).
bool killWithAUsersMount(const std::string& folder, std::optional<long> step,
                         const std::function<bool(const std::string&)>& mountAsUser = mountUsersTmpfs)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        DeviceTrimmer job(kDrive);
        job.impl().setThreadFactory([&](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
            return new AwayWorker(drive, parameter, [&](const DeviceTrimmerThread::VolumeEntry& v) {
                if (v.mountPoint != folder + "/")
                    return;
                if (!mountAsUser(folder))
                    ::_exit(3);
                if (!step)
                    ::kill(::getpid(), SIGKILL);
                mountStepKill() = step;
            });
        });
        job.start();
        while (job.isRunning()) {
            job.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::_exit(0);
    }
    return killedBySigkill(statusWithin2Minutes(child));
}

// Runs the start's sweep in a child process that kills itself at that step of its mount table's
// changes; whether it was killed (false: the sweep ended first).
bool killInTheSweep(long step)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        mountStepKill() = step;
        Platform::removeWorkFileLeftovers();
        ::_exit(0);
    }
    return killedBySigkill(statusWithin2Minutes(child));
}

// What is left below the runtime folder of mounts lifted off a folder.
std::vector<std::string> liftsLeft()
{
    std::vector<std::string> found;
    const std::string folder = Platform::runtimeFolder() + "/lifted";
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                found.push_back(e->d_name);
        ::closedir(d);
    }
    return found;
}

}  // namespace

// A kill at any step of the give-back that changes the mount table, while a user's tmpfs is on
// the placeholder, and a kill at any such step of the next start's sweep after a kill while the
// volume is away: after each, the next start leaves the tmpfs on top of the folder with its file
// and the volume mounted beneath it, and no placeholder, record or lifted mount behind.
TEST_F(TrimTake, AKillAtAnyStepOfTheGiveBackOrTheSweepKeepsTheUsersMountOnTheFolder)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const auto checkKept = [&](const std::string& what) {
        TestSupport::CaptureLog log;
        Platform::removeWorkFileLeftovers();
        const std::vector<std::string> stack = stackAt(folder);
        EXPECT_EQ(joined(stack).rfind("tmpfs users-tmpfs | fuseblk ", 0), 0u)
            << what << ": " << joined(stack) << "\n" << logText(log);
        std::string kept;
        std::getline(std::ifstream(mount + "kept.txt"), kept);
        EXPECT_EQ(kept, "the user's own") << what;
        EXPECT_EQ(stack.size(), 2u) << what << ": " << joined(stack);
        EXPECT_TRUE(recordFiles().empty()) << what;
        EXPECT_TRUE(liftsLeft().empty()) << what << ": " << joined(liftsLeft());
        // The tmpfs goes; the volume stays at its folder for the next case.
        for (const std::string& s : stackAt(folder)) {
            if (s.rfind("fuseblk ", 0) == 0)
                break;
            ASSERT_EQ(::umount2(folder.c_str(), 0), 0) << what << ": " << s;
        }
        ASSERT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder}) << what;
    };
    long steps = 0;
    for (long step = 1; step <= 24; ++step) {
        const std::string what = "give-back step " + std::to_string(step);
        if (!killWithAUsersMount(folder, step)) {
            // The run ended before that step: every step has been killed at.
            checkKept(what + " (the run ended)");
            break;
        }
        ++steps;
        checkKept(what);
        if (HasFatalFailure())
            return;
    }
    EXPECT_GE(steps, 6);
    long sweepSteps = 0;
    for (long step = 1; step <= 16; ++step) {
        const std::string what = "sweep step " + std::to_string(step);
        ASSERT_TRUE(killWithAUsersMount(folder, std::nullopt)) << what;
        ASSERT_EQ(joined(stackAt(folder)).rfind("tmpfs users-tmpfs | tmpfs trovik-placeholder", 0), 0u)
            << what << ": " << joined(stackAt(folder));
        const bool killed = killInTheSweep(step);
        checkKept(what);
        if (HasFatalFailure() || !killed)
            break;
        ++sweepSteps;
    }
    EXPECT_GE(sweepSteps, 4);
}

// A run killed while the volume is away, after the user mounted on its folder: on the
// placeholder, or at the bare folder once they took the placeholder off by hand (the folder is
// still the machine's mount of the volume), one tmpfs or two stacked. The next start mounts the
// volume back beneath their mounts, which stay on top in their order with their files; no
// placeholder, record or lifted mount is left.
TEST_F(TrimTake, AKilledRunsVolumeComesBackBeneathAMountMadeInThePlaceholdersPlace)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const auto placeholderOff = [](const std::string& at) { return ::umount2(at.c_str(), 0) == 0; };
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> mountAsUser;
        const char* stack;  // the folder's mounts from the top down, the volume's last
    };
    const Case cases[] = {
        {"a tmpfs on the placeholder", mountUsersTmpfs, "tmpfs users-tmpfs | fuseblk "},
        {"a tmpfs at the folder, the placeholder taken off",
         [&](const std::string& at) { return placeholderOff(at) && mountUsersTmpfs(at); },
         "tmpfs users-tmpfs | fuseblk "},
        {"two tmpfs stacked at the folder, the placeholder taken off",
         [&](const std::string& at) {
             return placeholderOff(at) && ::mount("users-lower", at.c_str(), "tmpfs", 0, "size=1m") == 0 &&
                    mountUsersTmpfs(at);
         },
         "tmpfs users-tmpfs | tmpfs users-lower | fuseblk "},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(killWithAUsersMount(folder, std::nullopt, c.mountAsUser)) << c.what;
        ASSERT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty()) << c.what << ": the killed run had taken the volume";
        TestSupport::CaptureLog log;
        Platform::removeWorkFileLeftovers();
        const std::vector<std::string> stack = stackAt(folder);
        EXPECT_EQ(joined(stack).rfind(c.stack, 0), 0u) << c.what << ": " << joined(stack) << "\n" << logText(log);
        EXPECT_EQ(stack.size(), std::count(c.stack, c.stack + std::strlen(c.stack), '|') + 1u) << c.what;
        std::string kept;
        std::getline(std::ifstream(mount + "kept.txt"), kept);
        EXPECT_EQ(kept, "the user's own") << c.what;
        EXPECT_TRUE(recordFiles().empty()) << c.what << "\n" << logText(log);
        EXPECT_TRUE(liftsLeft().empty()) << c.what << ": " << joined(liftsLeft());
        for (const std::string& s : stackAt(folder)) {
            if (s.rfind("fuseblk ", 0) == 0)
                break;
            ASSERT_EQ(::umount2(folder.c_str(), 0), 0) << c.what << ": " << s;
        }
        ASSERT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder}) << c.what;
        refresh();
    }
    // At a folder of the user's own, once the placeholder is off nothing proves that the folder
    // is still the volume's: their mount is left alone, the log says why and the record stays.
    ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
    waitForDevice(node);
    const std::string mine = m_machine->folder() + "/mine";
    ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
    ASSERT_EQ(TestSupport::runTool("ntfs-3g -o " + std::string(kUserOptions) + " " + node + " " + mine).exitCode, 0);
    refresh();
    ASSERT_TRUE(killWithAUsersMount(mine, std::nullopt,
                                    [&](const std::string& at) { return placeholderOff(at) && mountUsersTmpfs(at); }));
    TestSupport::CaptureLog log;
    Platform::removeWorkFileLeftovers();
    EXPECT_EQ(joined(stackAt(mine)), "tmpfs users-tmpfs") << logText(log);
    EXPECT_EQ(recordFiles().size(), 1u) << logText(log);
    EXPECT_TRUE(log.contains("nothing proves that the folder is still the volume's")) << logText(log);
    EXPECT_TRUE(liftsLeft().empty()) << joined(liftsLeft());
    ASSERT_EQ(::umount2(mine.c_str(), 0), 0);
}

// The user takes the placeholder off by hand while the volume is away, and may mount a tmpfs of
// their own on the bare folder (which likely gets the placeholder's old id in the mount table).
// The volume comes back at the folder, beneath that tmpfs, which keeps its file, and above what
// it sat on where that was a mount at the folder itself (a bind of the folder onto itself); the
// log says what happened, and the volume is reported trimmed, the drive's other volume too.
TEST_F(TrimTake, APlaceholderUnmountedByHandWhileTheVolumeIsAwayGetsTheVolumeBack)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string linux = mountOf("LINUX");
    ASSERT_FALSE(linux.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const UsersTmpfsGuard guard{folder};
    struct Case {
        const char* what;
        bool usersMount;
        bool folderMounted;
    };
    // The last case leaves the bind beneath the volume; it comes last.
    const Case cases[] = {
        {"the folder left bare", false, false},
        {"a tmpfs mounted in its place", true, false},
        {"a tmpfs mounted in its place on a folder that is a mount itself", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string base;
        if (c.folderMounted) {
            ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
            waitForDevice(node);
            ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
            base = stackAt(folder).front();
            ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + folder).exitCode, 0);
            refresh();
        }
        std::atomic<bool> reached{false};
        std::string placeholderSeen;
        std::atomic<int> error{-1};
        DeviceTrimmer job(kDrive);
        job.impl().setThreadFactory([&](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
            return new AwayWorker(drive, parameter, [&](const DeviceTrimmerThread::VolumeEntry& v) {
                if (v.mountPoint != mount)
                    return;
                reached = true;
                const std::vector<std::string> stack = stackAt(folder);
                placeholderSeen = stack.empty() ? std::string() : stack[0];
                if (::umount2(folder.c_str(), UMOUNT_NOFOLLOW) != 0) {
                    error = errno;
                    return;
                }
                if (c.usersMount) {
                    if (::mount("users-tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
                        error = errno;
                        return;
                    }
                    std::ofstream(mount + "kept.txt") << "the user's own";
                }
                error = 0;
            });
        });
        TestSupport::CaptureLog log;
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << logText(log);
        ASSERT_TRUE(reached);
        ASSERT_EQ(error, 0) << std::strerror(error);
        EXPECT_EQ(placeholderSeen, "tmpfs trovik-placeholder");
        EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << logText(log);
        EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), linux))) << logText(log);
        EXPECT_TRUE(log.contains("The placeholder at " + folder + " was taken off while " + node + " was away"))
            << logText(log);
        // Top first: the user's tmpfs, the volume, what the volume sat on at the folder.
        const std::vector<std::string> stack = stackAt(folder);
        ASSERT_EQ(stack.size(), 1u + c.usersMount + c.folderMounted) << joined(stack) << "\n" << logText(log);
        if (c.usersMount) {
            EXPECT_EQ(stack.front(), "tmpfs users-tmpfs");
        }
        EXPECT_EQ(stack[c.usersMount ? 1 : 0].rfind("fuseblk ", 0), 0u) << joined(stack);
        if (c.folderMounted) {
            EXPECT_EQ(stack.back(), base) << joined(stack);
        }
        if (c.usersMount) {
            std::string kept;
            std::getline(std::ifstream(mount + "kept.txt"), kept);
            EXPECT_EQ(kept, "the user's own") << logText(log);
            ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
        }
        EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder});
        if (c.folderMounted) {
            // The volume again where the machine mounted it, without the bind beneath.
            ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
            waitForDevice(node);
            ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
            ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + folder).exitCode, 0);
        }
        refresh();
    }
}


namespace {

// A folder of a user's, in a folder the user owns: <root>/home/m/um. While the volume mounted
// there is away, the user renames m to m.old and puts in its place a link to <root>/elsewhere
// (which holds a folder um too, as /etc would for a folder named etc), or a folder m of their
// own with a fresh um in it.
struct UsersFolder {
    enum class Form { link, folder };

    explicit UsersFolder(const std::string& root)
        : home(root + "/home"), parent(home + "/m"), folder(parent + "/um"), renamed(home + "/m.old"),
          moved(renamed + "/um"), elsewhere(root + "/elsewhere"), target(elsewhere + "/um")
    {
    }
    bool make() const
    {
        for (const std::string& f : {home, parent, folder, elsewhere, target})
            if (::mkdir(f.c_str(), 0755) != 0)
                return false;
        return true;
    }
    bool replace(Form form) const
    {
        if (::rename(parent.c_str(), renamed.c_str()) != 0)
            return false;
        if (form == Form::link)
            return ::symlink(elsewhere.c_str(), parent.c_str()) == 0;
        return ::mkdir(parent.c_str(), 0755) == 0 && ::mkdir(folder.c_str(), 0755) == 0;
    }
    // The folder back under its own name.
    bool restore() const
    {
        struct stat st {};
        if (::lstat(parent.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::unlink(parent.c_str());
        else if (::rmdir(folder.c_str()) != 0 || ::rmdir(parent.c_str()) != 0)
            return false;
        return ::rename(renamed.c_str(), parent.c_str()) == 0;
    }

    std::string home, parent, folder, renamed, moved, elsewhere, target;
};

}  // namespace

// The user who owns the parent of the volume's folder renames it while the volume is away, and
// puts a link to another place in its place, or a folder of their own: the volume goes back onto
// the folder it left, under its new name, with the user's tmpfs made on the placeholder on top
// of it where there was one. Nothing is mounted where the link leads or in the new folder, no
// placeholder stays, and the drive's other volume is trimmed too.
TEST_F(TrimTake, AVolumeGoesBackOnlyOntoTheFolderItLeftWhenItsParentIsReplaced)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    const std::string linux = mountOf("LINUX");
    ASSERT_FALSE(mount.empty());
    ASSERT_FALSE(linux.empty());
    ASSERT_EQ(::umount2(mount.substr(0, mount.size() - 1).c_str(), 0), 0);
    waitForDevice(node);
    const UsersFolder users(m_machine->folder());
    ASSERT_TRUE(users.make()) << std::strerror(errno);
    ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + users.folder).exitCode, 0);
    refresh();
    struct Case {
        const char* what;
        UsersFolder::Form form;
        bool usersMount;
    };
    const Case cases[] = {
        {"a link in the parent's place", UsersFolder::Form::link, false},
        {"a folder in the parent's place", UsersFolder::Form::folder, false},
        {"a link in the parent's place, a tmpfs on the placeholder", UsersFolder::Form::link, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> replaced{false};
        DeviceTrimmer job(kDrive);
        job.impl().setThreadFactory([&](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
            return new AwayWorker(drive, parameter, [&](const DeviceTrimmerThread::VolumeEntry& v) {
                if (v.mountPoint == users.folder + "/")
                    replaced = (!c.usersMount || mountUsersTmpfs(users.folder)) && users.replace(c.form);
            });
        });
        TestSupport::CaptureLog log;
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << logText(log);
        ASSERT_TRUE(replaced);
        EXPECT_TRUE(stackAt(users.target).empty()) << joined(stackAt(users.target)) << "\n" << logText(log);
        EXPECT_TRUE(stackAt(users.folder).empty()) << joined(stackAt(users.folder));
        const std::vector<std::string> stack = stackAt(users.moved);
        EXPECT_EQ(joined(stack).rfind(c.usersMount ? "tmpfs users-tmpfs | fuseblk " : "fuseblk ", 0), 0u)
            << joined(stack) << "\n" << logText(log);
        EXPECT_EQ(stack.size(), c.usersMount ? 2u : 1u) << joined(stack);
        EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{users.moved});
        EXPECT_TRUE(log.contains("The folder " + users.folder + " was renamed to " + users.moved)) << logText(log);
        EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), users.folder + "/"))) << logText(log);
        EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), linux))) << logText(log);
        EXPECT_TRUE(recordFiles().empty());
        EXPECT_TRUE(liftsLeft().empty()) << joined(liftsLeft());
        // The folder under its own name again, the volume on it, for the next case.
        for (const std::string& s : stackAt(users.moved))
            ASSERT_EQ(::umount2(users.moved.c_str(), 0), 0) << s;
        ASSERT_TRUE(users.restore()) << std::strerror(errno);
        waitForDevice(node);
        ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + users.folder).exitCode, 0);
        refresh();
    }
    ASSERT_EQ(::umount2(users.folder.c_str(), 0), 0);
}

// The link is put in place of the folder's parent in the instant between the give-back finding
// the folder and the daemon mounting the volume. The daemon mounts it at a folder of the run's
// own, from where it goes onto the folder it left through the descriptor held since the take:
// nothing is ever mounted where the link leads, the volume is on the folder under its new name,
// no placeholder is left, and the run reports it trimmed with no record kept.
TEST_F(TrimTake, ALinkPutInThePathWhileTheDaemonStartsLeadsTheVolumeNowhereElse)
{
    attach();
    std::string node;
    ASSERT_NO_FATAL_FAILURE(takeDataOffItsFolder(node));
    const UsersFolder users(m_machine->folder());
    ASSERT_TRUE(users.make()) << std::strerror(errno);
    ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + users.folder).exitCode, 0);
    refresh();
    std::atomic<bool> replaced{false};
    std::string targetWhileMounting;
    {
        std::lock_guard<std::mutex> hold(namedStepLock());
        namedStepAction() = {"mount the volume", [&] { replaced = users.replace(UsersFolder::Form::link); }};
    }
    {
        std::lock_guard<std::mutex> hold(mountedBackLock());
        mountedBackAction() = [&](const std::string&) { targetWhileMounting = joined(stackAt(users.target)); };
    }
    DeviceTrimmer job(kDrive);
    TestSupport::CaptureLog log;
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    {
        std::lock_guard<std::mutex> hold(namedStepLock());
        namedStepAction() = {};
    }
    ASSERT_TRUE(replaced);
    EXPECT_EQ(targetWhileMounting, "") << logText(log);
    EXPECT_TRUE(stackAt(users.target).empty()) << joined(stackAt(users.target)) << "\n" << logText(log);
    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{users.moved}) << logText(log);
    EXPECT_EQ(stackAt(users.moved).size(), 1u) << joined(stackAt(users.moved));
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), users.folder + "/"))) << logText(log);
    EXPECT_TRUE(recordFiles().empty()) << logText(log);

    ASSERT_EQ(::umount2(users.moved.c_str(), 0), 0);
    ASSERT_TRUE(users.restore());
}

// A record of an older writer notes no folder's device and inode: the sweep mounts its volume
// back at the recorded folder all the same.
TEST_F(TrimTake, AKilledRunsRecordThatNotesNoFolderStillGetsItsVolumeBack)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    ASSERT_TRUE(killWhileAway());
    const std::vector<std::string> records = recordFiles();
    ASSERT_EQ(records.size(), 1u);
    std::ifstream in(records[0]);
    std::string text, line;
    int noted = 0;
    while (std::getline(in, line)) {
        if (line.rfind("folderid ", 0) == 0)
            ++noted;
        else
            text += line + "\n";
    }
    in.close();
    ASSERT_EQ(noted, 1) << "the killed run noted its folder";
    std::ofstream(records[0], std::ios::trunc) << text;
    TestSupport::CaptureLog log;
    Platform::removeWorkFileLeftovers();
    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder}) << logText(log);
    EXPECT_EQ(stackAt(folder).size(), 1u) << joined(stackAt(folder));
    EXPECT_TRUE(recordFiles().empty());
}

// A run killed while the volume is away, or at any step of its give-back that changes the mount
// table, with a user's tmpfs on the placeholder; then the folder's parent is renamed and a link
// to another place put in its place. The next start's sweep mounts nothing where the link leads
// (neither the volume nor the user's lifted tmpfs) and keeps what it could not put back; once
// the folder has its own name again, the sweep after puts the volume back with the tmpfs on top
// and leaves no record or lifted mount behind.
TEST_F(TrimTake, AKilledRunsVolumeAndLiftedMountsGoBackOnlyOntoTheFolderTheyLeft)
{
    attach();
    std::string node;
    ASSERT_NO_FATAL_FAILURE(takeDataOffItsFolder(node));
    const UsersFolder users(m_machine->folder());
    ASSERT_TRUE(users.make()) << std::strerror(errno);
    ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + users.folder).exitCode, 0);
    refresh();
    const UsersTmpfsGuard guard{users.folder};
    const auto sweepWithTheParentReplaced = [&](const std::string& what) {
        ASSERT_TRUE(users.replace(UsersFolder::Form::link)) << what;
        {
            TestSupport::CaptureLog log;
            Platform::removeWorkFileLeftovers();
            EXPECT_TRUE(stackAt(users.target).empty())
                << what << ": " << joined(stackAt(users.target)) << "\n" << logText(log);
            EXPECT_EQ(recordFiles().size(), 1u) << what << "\n" << logText(log);
            EXPECT_TRUE(log.contains("no longer the one the volume left")) << what << "\n" << logText(log);
        }
        ASSERT_TRUE(users.restore()) << what;
        TestSupport::CaptureLog log;
        Platform::removeWorkFileLeftovers();
        const std::vector<std::string> stack = stackAt(users.folder);
        EXPECT_EQ(joined(stack).rfind("tmpfs users-tmpfs | fuseblk ", 0), 0u)
            << what << ": " << joined(stack) << "\n" << logText(log);
        EXPECT_EQ(stack.size(), 2u) << what << ": " << joined(stack);
        std::string kept;
        std::getline(std::ifstream(users.folder + "/kept.txt"), kept);
        EXPECT_EQ(kept, "the user's own") << what;
        EXPECT_TRUE(recordFiles().empty()) << what;
        EXPECT_TRUE(liftsLeft().empty()) << what << ": " << joined(liftsLeft());
        for (const std::string& s : stackAt(users.folder)) {
            if (s.rfind("fuseblk ", 0) == 0)
                break;
            ASSERT_EQ(::umount2(users.folder.c_str(), 0), 0) << what << ": " << s;
        }
        ASSERT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{users.folder}) << what;
    };
    ASSERT_TRUE(killWithAUsersMount(users.folder, std::nullopt));
    sweepWithTheParentReplaced("killed while the volume is away");
    if (HasFatalFailure())
        return;
    long steps = 0;
    for (long step = 1; step <= 24; ++step) {
        if (!killWithAUsersMount(users.folder, step)) {
            // The run ended before that step: every step has been killed at.
            ASSERT_EQ(::umount2(users.folder.c_str(), 0), 0);
            break;
        }
        ++steps;
        sweepWithTheParentReplaced("give-back step " + std::to_string(step));
        if (HasFatalFailure())
            return;
    }
    EXPECT_GE(steps, 6);
    ASSERT_EQ(::umount2(users.folder.c_str(), 0), 0);
}

namespace {

// A worker of either form of the TRIM (file-level, or DATA SET MANAGEMENT) that runs an action
// on the volume's thread while its work file exists.
template <class Method>
class AwayWorkerOf : public Method {
public:
    AwayWorkerOf(Devices::PhysicalDevice* drive, i32 parameter, std::function<void(const DeviceTrimmerThread::VolumeEntry&)> action)
        : Method(drive, parameter), m_action(std::move(action))
    {
    }
    ~AwayWorkerOf() override
    {
        this->requestStop();
        this->join();
    }

protected:
    void reached(const DeviceTrimmerThread::VolumeEntry& volume, const Platform::WorkFile&,
                 DeviceTrimmerThread::WorkPhase phase) override
    {
        if (phase == DeviceTrimmerThread::WorkPhase::sized)
            m_action(volume);
    }

private:
    std::function<void(const DeviceTrimmerThread::VolumeEntry&)> m_action;
};

// Runs the action at the step of that name, once, while the object lives; and the watch at
// every step.
struct ArmedStep {
    ArmedStep(const char* step, std::function<void()> action, std::function<void(const char*)> watch)
    {
        std::lock_guard<std::mutex> hold(namedStepLock());
        namedStepAction() = {step, std::move(action)};
        std::lock_guard<std::mutex> holdWatch(everyStepLock());
        everyStepAction() = std::move(watch);
    }
    ~ArmedStep()
    {
        std::lock_guard<std::mutex> hold(namedStepLock());
        namedStepAction() = {};
        std::lock_guard<std::mutex> holdWatch(everyStepLock());
        everyStepAction() = {};
    }
};

}  // namespace

// Another process looks into the volume for an instant just as the take unmounts it (a scan of
// open files following /proc's links to them, a stat of a path on it): the unmount is busy for
// that instant only, and the volume is taken and trimmed all the same. A holder that stays is
// still named (AHeldVolumeIsSkippedAtOnceWithTheHolderNamed).
TEST_F(TrimTake, AnInstantsLookIntoTheVolumeAsItIsUnmountedDoesNotSkipIt)
{
    attach();
    const std::string mount = mountOf("DATA");
    ASSERT_FALSE(mount.empty());
    std::thread letGo;
    std::atomic<bool> held{false};
    TestSupport::CaptureLog log;
    DeviceTrimmer job(kDrive);
    {
        const ArmedStep armed("unmount the volume",
                              [&] {
                                  if (held)
                                      return;
                                  const int fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                                  if (fd < 0)
                                      return;
                                  held = true;
                                  letGo = std::thread([fd] {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(150));
                                      ::close(fd);
                                  });
                              },
                              {});
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    }
    if (letGo.joinable())
        letGo.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << logText(log);
    EXPECT_TRUE(recordFiles().empty());
}

// The user who owns the parent of the volume's folder (<root>/home/m/um) swaps it for a link to a
// folder that holds a mount of root's under the folder's name (a tmpfs with a file) in the
// instant before a step that unmounts, copies or attaches a mount: in the give-back of both
// forms of the TRIM, with and without a tmpfs of hers on the placeholder, and in the next
// start's sweep after a run killed while the volume was away. Root's tmpfs keeps its file and
// nothing is mounted on it or takes it away, not even for a moment (it is looked at before
// every step); the volume is mounted nowhere but on the folder it left (under its new name),
// and where it is not there the run does not call it trimmed and its record stays. Once the
// folder has its own name again, the next start leaves no record or lifted mount behind.
TEST_F(TrimTake, AParentSwappedForALinkBeforeAnyStepNeverMakesTheRunTouchAMountElsewhere)
{
    attach();
    std::string node;
    ASSERT_NO_FATAL_FAILURE(takeDataOffItsFolder(node));
    const UsersFolder users(m_machine->folder());
    ASSERT_TRUE(users.make()) << std::strerror(errno);
    ASSERT_EQ(::mount("roots-tmpfs", users.target.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    std::ofstream(users.target + "/roots.txt") << "root's own";
    struct Unmount {
        std::string folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } roots{users.target};
    const UsersTmpfsGuard guardFolder{users.folder};
    const UsersTmpfsGuard guardMoved{users.moved};
    const auto rootsIntact = [&users] {
        std::string text;
        std::getline(std::ifstream(users.target + "/roots.txt"), text);
        return joined(stackAt(users.target)) == "tmpfs roots-tmpfs" && text == "root's own";
    };
    const auto noUsersMount = [](const std::string&) { return true; };
    ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + users.folder).exitCode, 0);
    refresh();

    enum class Where { fileLevel, dataSetManagement, sweep };
    struct Case {
        Where where;
        bool usersMount;
        const char* step;
    };
    std::vector<Case> cases;
    for (Where where : {Where::fileLevel, Where::dataSetManagement, Where::sweep})
        for (bool usersMount : {false, true}) {
            std::vector<const char*> steps = {"take the placeholder off", "mount the volume", "move the volume onto its folder"};
            if (where != Where::sweep)
                steps.insert(steps.end(), {"detach the mount on the placeholder", "attach beneath the placeholder"});
            if (usersMount)
                steps.insert(steps.end(), {"keep a copy", "lift", "put a kept copy back"});
            for (const char* step : steps)
                cases.push_back({where, usersMount, step});
        }
    for (const Case& c : cases) {
        const std::string what = std::string(c.where == Where::sweep ? "the sweep" : c.where == Where::fileLevel ? "file-level" : "data set management") +
                                 (c.usersMount ? ", a tmpfs on the placeholder" : "") + ", swapped before \"" + c.step + "\"";
        SCOPED_TRACE(what);
        if (c.where == Where::sweep) {
            ASSERT_TRUE(killWithAUsersMount(users.folder, std::nullopt, c.usersMount ? mountUsersTmpfs : noUsersMount));
        }
        std::atomic<bool> swapped{false};
        std::mutex seenLock;
        std::string touchedAt;
        TestSupport::CaptureLog log;
        bool trimmed = false;
        {
            const ArmedStep armed(
                c.step, [&] { swapped = users.replace(UsersFolder::Form::link); },
                [&](const char* step) {
                    if (!rootsIntact()) {
                        std::lock_guard<std::mutex> hold(seenLock);
                        touchedAt += std::string(touchedAt.empty() ? "" : ", ") + step;
                    }
                });
            if (c.where == Where::sweep) {
                Platform::removeWorkFileLeftovers();
            } else {
                DeviceTrimmer job(kDrive);
                const auto action = [&](const DeviceTrimmerThread::VolumeEntry& v) {
                    if (v.mountPoint == users.folder + "/" && c.usersMount)
                        mountUsersTmpfs(users.folder);
                };
                job.impl().setThreadFactory([&](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
                    if (c.where == Where::dataSetManagement)
                        return new AwayWorkerOf<DeviceTrimmerThreadATA>(drive, parameter, action);
                    return new AwayWorkerOf<DeviceTrimmerThreadFSCTL>(drive, parameter, action);
                });
                ASSERT_EQ(job.start(), resOK);
                runToEnd(job);
                trimmed = wasTrimmed(reportFor(job.volumeReports(), users.folder + "/"));
            }
        }
        EXPECT_TRUE(swapped) << "the step was not reached\n" << logText(log);
        EXPECT_EQ(touchedAt, "") << logText(log);
        EXPECT_TRUE(rootsIntact()) << joined(stackAt(users.target)) << "\n" << logText(log);
        const std::vector<std::string> at = Platform::VolumeLock::mountPointsOf(node);
        EXPECT_TRUE(at.empty() || at == std::vector<std::string>{users.moved}) << joined(at) << "\n" << logText(log);
        if (recordFiles().empty()) {
            EXPECT_EQ(at, std::vector<std::string>{users.moved}) << logText(log);
            if (c.where != Where::sweep) {
                EXPECT_TRUE(trimmed) << logText(log);
            }
            const std::vector<std::string> stack = stackAt(users.moved);
            EXPECT_EQ(joined(stack).rfind(c.usersMount ? "tmpfs users-tmpfs | fuseblk " : "fuseblk ", 0), 0u)
                << joined(stack) << "\n" << logText(log);
        } else {
            EXPECT_FALSE(trimmed) << logText(log);
        }
        if (c.usersMount && joined(stackAt(users.moved)).rfind("tmpfs users-tmpfs", 0) == 0) {
            std::string kept;
            std::getline(std::ifstream(users.moved + "/kept.txt"), kept);
            EXPECT_EQ(kept, "the user's own");
        }
        // The folder under its own name again: the next start leaves nothing behind, and the
        // volume is mounted there afresh for the next case.
        for (size_t n = stackAt(users.moved).size(); n > 0; --n)
            ASSERT_EQ(::umount2(users.moved.c_str(), MNT_DETACH), 0);
        if (swapped) {
            ASSERT_TRUE(users.restore()) << std::strerror(errno);
        }
        {
            TestSupport::CaptureLog sweep;
            Platform::removeWorkFileLeftovers();
            EXPECT_TRUE(recordFiles().empty()) << logText(log) << "\n" << logText(sweep);
            EXPECT_TRUE(liftsLeft().empty()) << joined(liftsLeft()) << "\n" << logText(sweep);
        }
        for (size_t n = stackAt(users.folder).size(); n > 0; --n)
            ASSERT_EQ(::umount2(users.folder.c_str(), MNT_DETACH), 0);
        waitForDevice(node);
        ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + users.folder).exitCode, 0);
        refresh();
        if (HasFatalFailure())
            return;
    }
    ASSERT_EQ(::umount2(users.folder.c_str(), 0), 0);
}

// The user renames the parent of the volume's folder back and forth with a link to a folder that
// holds a mount of root's under the folder's name (renameat2 with RENAME_EXCHANGE, a few hundred
// microseconds apart) for as long as the volume is away and given back, through twenty runs,
// every other one with a tmpfs of hers on the placeholder. Root's tmpfs keeps its file and
// nothing touches it at any step; the volume is mounted only on its folder (under either name of
// the parent); a run that calls it trimmed leaves it there with no placeholder and no record,
// one that does not keeps its record, and the next start leaves no record or lifted mount.
TEST_F(TrimTake, AUsersRenameLoopBetweenTheParentAndALinkNeverMakesTheRunTouchAMountElsewhere)
{
    attach();
    std::string node;
    ASSERT_NO_FATAL_FAILURE(takeDataOffItsFolder(node));
    const UsersFolder users(m_machine->folder());
    ASSERT_TRUE(users.make()) << std::strerror(errno);
    ASSERT_EQ(::mount("roots-tmpfs", users.target.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    std::ofstream(users.target + "/roots.txt") << "root's own";
    struct Unmount {
        std::string folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } roots{users.target};
    const UsersTmpfsGuard guard{users.folder};
    // The link that the parent is exchanged with, and the folder's path while they are exchanged.
    const std::string link = users.home + "/mx";
    const std::string exchanged = link + "/um";
    ASSERT_EQ(::symlink(users.elsewhere.c_str(), link.c_str()), 0);
    const auto exchange = [&] {
        ::syscall(SYS_renameat2, AT_FDCWD, users.parent.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    };
    const auto parentIsLink = [&] {
        struct stat st {};
        return ::lstat(users.parent.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };
    const auto rootsIntact = [&users] {
        std::string text;
        std::getline(std::ifstream(users.target + "/roots.txt"), text);
        return joined(stackAt(users.target)) == "tmpfs roots-tmpfs" && text == "root's own";
    };
    ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + users.folder).exitCode, 0);
    refresh();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool usersMount = round % 2 == 1;
        std::atomic<bool> away{false}, done{false};
        std::thread renamer([&] {
            while (!away && !done)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (!done) {
                exchange();
                std::this_thread::sleep_for(std::chrono::microseconds(200 + (round * 53) % 400));
            }
        });
        std::mutex seenLock;
        std::string touchedAt;
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kDrive);
        job.impl().setThreadFactory([&](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
            return new AwayWorker(drive, parameter, [&](const DeviceTrimmerThread::VolumeEntry& v) {
                if (v.mountPoint != users.folder + "/")
                    return;
                if (usersMount)
                    mountUsersTmpfs(users.folder);
                away = true;
            });
        });
        {
            const ArmedStep watch("", {}, [&](const char* step) {
                if (!rootsIntact()) {
                    std::lock_guard<std::mutex> hold(seenLock);
                    touchedAt += std::string(touchedAt.empty() ? "" : ", ") + step;
                }
            });
            ASSERT_EQ(job.start(), resOK);
            runToEnd(job);
        }
        done = true;
        renamer.join();
        if (parentIsLink())
            exchange();
        EXPECT_EQ(touchedAt, "") << logText(log);
        EXPECT_TRUE(rootsIntact()) << joined(stackAt(users.target)) << "\n" << logText(log);
        const std::vector<std::string> at = Platform::VolumeLock::mountPointsOf(node);
        EXPECT_TRUE(at.empty() || at == std::vector<std::string>{users.folder}) << joined(at) << "\n" << logText(log);
        bool trimmed = false;
        for (const VolumeReport& r : job.volumeReports())
            if (r.mountPoint == users.folder + "/" || r.mountPoint == exchanged + "/")
                trimmed = wasTrimmed(r);
        if (trimmed) {
            const std::vector<std::string> stack = stackAt(users.folder);
            EXPECT_EQ(joined(stack).rfind(usersMount ? "tmpfs users-tmpfs | fuseblk " : "fuseblk ", 0), 0u)
                << joined(stack) << "\n" << logText(log);
            EXPECT_EQ(stack.size(), usersMount ? 2u : 1u) << joined(stack);
            EXPECT_TRUE(recordFiles().empty()) << logText(log);
        } else {
            EXPECT_EQ(recordFiles().size(), 1u) << logText(log);
            for (size_t n = stackAt(users.folder).size(); n > 0; --n)
                ASSERT_EQ(::umount2(users.folder.c_str(), MNT_DETACH), 0);
        }
        {
            TestSupport::CaptureLog sweep;
            Platform::removeWorkFileLeftovers();
            EXPECT_TRUE(recordFiles().empty()) << logText(sweep);
            EXPECT_TRUE(liftsLeft().empty()) << joined(liftsLeft()) << "\n" << logText(sweep);
        }
        // The volume alone on its folder for the next round.
        for (size_t n = stackAt(users.folder).size(); n > 0; --n)
            ASSERT_EQ(::umount2(users.folder.c_str(), MNT_DETACH), 0);
        waitForDevice(node);
        ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + users.folder).exitCode, 0);
        refresh();
        if (HasFatalFailure())
            return;
    }
    ASSERT_EQ(::umount2(users.folder.c_str(), 0), 0);
    ::unlink(link.c_str());
}

// The volume's copy cannot take the placeholder's place once the volume is detached from the
// placeholder: the placeholder is taken off by hand in that instant, so that the copy can go
// neither beneath it nor in its place (with and without a user's tmpfs on the placeholder). The
// volume goes back where it was, onto its folder, beneath the user's tmpfs where there was one;
// the run does not call it trimmed and its record stays, and the next start lets the record go.
// In the next start's sweep after a run killed while the volume was away, keeping a copy of the
// user's tmpfs fails (the folder for kept copies is a file): the record stays with the tmpfs on
// the folder, and once copies can be kept again the sweep after gives the volume back beneath it.
TEST_F(TrimTake, AVolumeThatCannotTakeItsPlaceholdersPlaceIsPutBackAndNeverCalledTrimmed)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const UsersTmpfsGuard guard{folder};
    const auto keptFile = [&] {
        std::string kept;
        std::getline(std::ifstream(mount + "kept.txt"), kept);
        return kept;
    };
    for (bool usersMount : {false, true}) {
        SCOPED_TRACE(usersMount ? "a tmpfs on the placeholder" : "nothing on the placeholder");
        std::atomic<int> unmounted{-1};
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kDrive);
        job.impl().setThreadFactory([&](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
            return new AwayWorker(drive, parameter, [&](const DeviceTrimmerThread::VolumeEntry& v) {
                if (v.mountPoint == mount && usersMount)
                    mountUsersTmpfs(folder);
            });
        });
        {
            const ArmedStep armed("attach beneath the placeholder",
                                  [&] { unmounted = ::umount2(folder.c_str(), MNT_DETACH) == 0 ? 0 : errno; }, {});
            ASSERT_EQ(job.start(), resOK);
            runToEnd(job);
        }
        ASSERT_EQ(unmounted, 0) << std::strerror(unmounted) << "\n" << logText(log);
        EXPECT_FALSE(wasTrimmed(reportFor(job.volumeReports(), mount))) << logText(log);
        EXPECT_EQ(reportFor(job.volumeReports(), mount).cause,
                  folder + ": the volume could not be given back to it as it was; the next start sets it right");
        EXPECT_TRUE(log.contains("could not take the placeholder's place")) << logText(log);
        EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder}) << logText(log);
        const std::vector<std::string> stack = stackAt(folder);
        EXPECT_EQ(joined(stack).rfind(usersMount ? "tmpfs users-tmpfs | fuseblk " : "fuseblk ", 0), 0u)
            << joined(stack) << "\n" << logText(log);
        if (usersMount) {
            EXPECT_EQ(keptFile(), "the user's own");
        }
        EXPECT_EQ(recordFiles().size(), 1u) << logText(log);
        {
            TestSupport::CaptureLog sweep;
            Platform::removeWorkFileLeftovers();
            EXPECT_TRUE(recordFiles().empty()) << logText(sweep);
            EXPECT_TRUE(liftsLeft().empty()) << joined(liftsLeft());
        }
        if (usersMount) {
            ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
        }
        ASSERT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder});
        refresh();
    }

    ASSERT_TRUE(killWithAUsersMount(folder, std::nullopt));
    const std::string store = Platform::runtimeFolder() + "/lifted";
    {
        TestSupport::CaptureLog log;
        {
            const ArmedStep armed("keep a copy",
                                  [&] {
                                      std::filesystem::remove_all(store);
                                      std::ofstream(store) << "not a folder";
                                  },
                                  {});
            Platform::removeWorkFileLeftovers();
        }
        ASSERT_TRUE(std::filesystem::is_regular_file(store)) << logText(log);
        EXPECT_EQ(recordFiles().size(), 1u) << logText(log);
        EXPECT_EQ(keptFile(), "the user's own") << logText(log);
        EXPECT_EQ(joined(stackAt(folder)).rfind("tmpfs users-tmpfs", 0), 0u) << joined(stackAt(folder));
        const std::vector<std::string> at = Platform::VolumeLock::mountPointsOf(node);
        EXPECT_TRUE(at.empty() || at == std::vector<std::string>{folder}) << joined(at);
    }
    ASSERT_TRUE(std::filesystem::remove(store));
    TestSupport::CaptureLog log;
    Platform::removeWorkFileLeftovers();
    const std::vector<std::string> stack = stackAt(folder);
    EXPECT_EQ(joined(stack).rfind("tmpfs users-tmpfs | fuseblk ", 0), 0u) << joined(stack) << "\n" << logText(log);
    EXPECT_EQ(stack.size(), 2u) << joined(stack);
    EXPECT_EQ(keptFile(), "the user's own");
    EXPECT_TRUE(recordFiles().empty()) << logText(log);
    EXPECT_TRUE(liftsLeft().empty()) << joined(liftsLeft());
    ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder});
}

// The user's volume is mounted at f/p/um, where f is a FUSE file system (a FAT image through
// fusefat) whose daemon is stopped while the volume is away, and stays stopped. The give-back's
// looks at the folder are given up on after 5 s: the run ends within a bound, does not call the
// volume trimmed, says that the folder does not answer (a time-out), and keeps its record; once
// the daemon goes on, the next start mounts the volume back there.
TEST_F(TrimTake, AStoppedFileSystemAboveTheFolderHoldsTheGiveBackOnlyForABoundedTime)
{
    if (!PausableFuse::available())
        GTEST_SKIP() << "needs fusefat and mkfs.vfat for a FUSE mount of a FAT image";
    attach();
    std::string node;
    ASSERT_NO_FATAL_FAILURE(takeDataOffItsFolder(node));
    // The file system goes on (SIGCONT) and is unmounted as the test ends, whatever it found.
    PausableFuse fuse;
    std::string above, folder;
    ASSERT_NO_FATAL_FAILURE(mountFuseAbove(fuse, above, folder));
    const pid_t daemon = fuse.daemon();
    ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + folder).exitCode, 0);
    refresh();

    std::atomic<bool> stopped{false};
    DeviceTrimmer job(kDrive);
    job.impl().setThreadFactory([&](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
        return new AwayWorker(drive, parameter, [&](const DeviceTrimmerThread::VolumeEntry& v) {
            if (v.mountPoint != folder + "/")
                return;
            stopped = ::kill(daemon, SIGSTOP) == 0;
            // The daemon has taken the signal before the volume comes back.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        });
    });
    TestSupport::CaptureLog log;
    ASSERT_EQ(job.start(), resOK);
    const auto began = std::chrono::steady_clock::now();
    pollWhileRunning(job, std::chrono::seconds(60));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    ::kill(daemon, SIGCONT);
    // Headed as a time-out, not as an error the system did not explain.
    EXPECT_EQ(runToEnd(job), resTimeout) << logText(log);
    ASSERT_TRUE(stopped);
    EXPECT_LT(took.count(), 25) << logText(log);
    EXPECT_FALSE(wasTrimmed(reportFor(job.volumeReports(), folder + "/"))) << logText(log);
    EXPECT_EQ(reportFor(job.volumeReports(), folder + "/").result, resTimeout);
    EXPECT_TRUE(log.contains("does not answer")) << logText(log);
    // The run says why in words, where the user reads it.
    EXPECT_EQ(reportFor(job.volumeReports(), folder + "/").cause, notMountedBackCause(folder));
    EXPECT_EQ(recordFiles().size(), 1u) << logText(log);

    // The daemon goes on: the next start gives the volume back at its folder.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    expectTheNextStartMountsItBack(node, folder);
    ::umount2(folder.c_str(), MNT_DETACH);
}

namespace {

// A worker of either form of the TRIM that, when the work of the volume mounted at folder
// reaches the phase, runs the action and waits there for the job's cancel: a user's Cancel
// while the work file is sized, or once its ranges are handed on.
template <class Method>
class CancelledAt : public Method {
public:
    CancelledAt(Devices::PhysicalDevice* drive, i32 parameter, DeviceTrimmerThread::WorkPhase phase, std::string folder,
                std::function<void()> action)
        : Method(drive, parameter), m_phase(phase), m_folder(std::move(folder)), m_action(std::move(action))
    {
    }
    ~CancelledAt() override
    {
        this->requestStop();
        this->join();
    }

protected:
    void reached(const DeviceTrimmerThread::VolumeEntry& volume, const Platform::WorkFile&,
                 DeviceTrimmerThread::WorkPhase phase) override
    {
        if (phase != m_phase || volume.mountPoint != m_folder)
            return;
        m_action();
        while (!this->stopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

private:
    DeviceTrimmerThread::WorkPhase m_phase;
    std::string m_folder;
    std::function<void()> m_action;
};

}  // namespace

// The user's volume is mounted at f/p/um, where f is a FUSE file system whose daemon pauses for
// half a second as the volume is moved back onto its folder (a home on a network file system, a
// busy machine). A Cancel while the work file is sized or once its ranges are handed on comes
// before the give-back, and the service's stop (it cancels the TRIMs it runs as it stops) comes
// in the middle of it: the give-back's looks at the folder wait for the file system all the
// same. The volume ends on its folder with nothing under or over it, the run is cancelled, no
// record is left, and no look is said to have gone 5 s unanswered. Where the daemon stays paused
// until the run has ended, the cancelled run says that the volume was not mounted back, on its
// volume's line and in its cause (which the service's event carries), and keeps its record; the
// next start mounts the volume back.
TEST_F(TrimTake, AStopBeforeOrDuringTheGiveBackWaitsForASlowFileSystemAboveTheFolder)
{
    if (!PausableFuse::available())
        GTEST_SKIP() << "needs fusefat and mkfs.vfat for a FUSE mount of a FAT image";
    attach();
    std::string node;
    ASSERT_NO_FATAL_FAILURE(takeDataOffItsFolder(node));
    PausableFuse fuse;
    std::string above, folder;
    ASSERT_NO_FATAL_FAILURE(mountFuseAbove(fuse, above, folder));

    using Phase = DeviceTrimmerThread::WorkPhase;
    enum class Stop { cancelAtPhase, serviceStopInTheGiveBack };
    struct Case {
        const char* what;
        Stop stop;
        Phase phase;
        bool dataSetManagement;
        bool pausedPastTheRun;
    };
    const Case cases[] = {
        {"a cancel while the work file is sized", Stop::cancelAtPhase, Phase::sized, false, false},
        {"a cancel once its ranges are handed on", Stop::cancelAtPhase, Phase::handedOn, true, false},
        {"the service's stop in the give-back", Stop::serviceStopInTheGiveBack, Phase::sized, false, false},
        {"a cancel while the work file is sized, the daemon paused past the run", Stop::cancelAtPhase, Phase::sized,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + folder).exitCode, 0);
        refresh();
        std::atomic<bool> reached{false};
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kDrive);
        if (c.stop == Stop::cancelAtPhase) {
            const auto action = [&fuse, &reached, held = c.pausedPastTheRun] {
                if (held)
                    fuse.pause(true);
                reached = true;
            };
            job.impl().setThreadFactory([&, action](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
                if (c.dataSetManagement)
                    return new CancelledAt<DeviceTrimmerThreadATA>(drive, parameter, c.phase, folder + "/", action);
                return new CancelledAt<DeviceTrimmerThreadFSCTL>(drive, parameter, c.phase, folder + "/", action);
            });
        }
        if (!c.pausedPastTheRun)
            fuse.pauseAt("move the volume onto its folder");
        ASSERT_EQ(job.start(), resOK);
        if (c.stop == Stop::cancelAtPhase) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!reached && job.isRunning() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(reached) << logText(log);
        } else {
            // As the service does once its loop ends: each TRIM it runs is cancelled.
            ASSERT_TRUE(fuse.waitPaused()) << logText(log);
        }
        fuse.stopAsked();
        EXPECT_EQ(job.cancel(), resOK);
        EXPECT_FALSE(job.isRunning());
        EXPECT_EQ(job.result(), resCancelled) << logText(log);
        EXPECT_TRUE(fuse.paused());
        if (!c.pausedPastTheRun) {
            fuse.settle();
            EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder}) << logText(log);
            EXPECT_EQ(joined(stackAt(folder)).rfind("fuseblk ", 0), 0u) << joined(stackAt(folder));
            EXPECT_EQ(stackAt(folder).size(), 1u) << joined(stackAt(folder));
            EXPECT_TRUE(recordFiles().empty()) << logText(log);
            EXPECT_FALSE(log.contains("has not answered")) << logText(log);
        } else {
            const std::string said = notMountedBackCause(folder);
            EXPECT_EQ(reportFor(job.volumeReports(), folder + "/").cause, said) << logText(log);
            EXPECT_EQ(Utils::errorReason(job.cause()), said) << logText(log);
            EXPECT_EQ(recordFiles().size(), 1u) << logText(log);
            fuse.settle();
            // The looks given up on come back once the daemon goes on.
            for (int i = 0; i < 1000 && Platform::mountLookHeld(above); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            expectTheNextStartMountsItBack(node, folder);
        }
        const int unmounted = TestSupport::unmountWhenNotBusy(folder);
        ASSERT_EQ(unmounted, 0) << std::strerror(unmounted);
        waitForDevice(node);
    }
}

// The user's volume is mounted at f/p/um, where f is a FUSE file system (a FAT image through
// fusefat) whose daemon is stopped before Start and stays stopped: every lookup of the folder's
// path waits on it. Start returns at once (the window's thread calls it), and the run passes the
// volume over within the looks' bound, naming its folder and saying that its file system does
// not answer, with the volume left on its folder.
TEST_F(TrimTake, AStoppedFileSystemAboveTheFolderNeverHoldsTheStart)
{
    if (!PausableFuse::available())
        GTEST_SKIP() << "needs fusefat and mkfs.vfat for a FUSE mount of a FAT image";
    attach();
    std::string node;
    ASSERT_NO_FATAL_FAILURE(takeDataOffItsFolder(node));
    // The kernel keeps no name of the file system's folders: every lookup through it asks the
    // daemon. The daemon goes on (SIGCONT) and the file system is unmounted as the test ends.
    PausableFuse fuse;
    std::string above, folder;
    ASSERT_NO_FATAL_FAILURE(mountFuseAbove(fuse, above, folder));
    const pid_t daemon = fuse.daemon();
    ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + folder).exitCode, 0);
    struct UnmountVolume {
        std::string folder;
        ~UnmountVolume() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmountVolume{folder};
    refresh();
    // The job's device manager lists the volume at its folder while the daemon still answers.
    DeviceTrimmer job(kDrive);

    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    // The signal is taken at the daemon's next return to user space.
    const auto stopping = std::chrono::steady_clock::now();
    const auto state = [daemon] {
        std::ifstream in("/proc/" + std::to_string(daemon) + "/stat");
        std::string line;
        std::getline(in, line);
        const size_t end = line.rfind(") ");
        return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
    };
    while (state() != 'T' && std::chrono::steady_clock::now() - stopping < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(state(), 'T');
    TestSupport::CaptureLog log;
    std::atomic<bool> returned{false};
    std::atomic<Result> started{resInternalError};
    const auto began = std::chrono::steady_clock::now();
    std::thread starter([&] {
        started = job.start();
        returned = true;
    });
    while (!returned && std::chrono::steady_clock::now() - began < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto took = std::chrono::steady_clock::now() - began;
    if (!returned)
        ::kill(daemon, SIGCONT);  // lets the held start go, so that the test ends
    starter.join();
    // Well under the looks' 5 s bound: no look at the folder is made on the caller's thread.
    EXPECT_LT(took, std::chrono::seconds(3)) << logText(log);
    ASSERT_EQ(started.load(), resOK);

    const bool ended = pollWhileRunning(job, std::chrono::seconds(120));
    ::kill(daemon, SIGCONT);
    runToEnd(job);
    EXPECT_TRUE(ended) << "the run waited on the stopped daemon\n" << logText(log);
    const VolumeReport report = reportFor(job.volumeReports(), folder + "/");
    EXPECT_EQ(report.outcome, VolumeOutcome::failed) << logText(log);
    EXPECT_EQ(report.result, resTimeout) << logText(log);
    EXPECT_EQ(report.cause, unansweredCause()) << logText(log);
    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder});
    EXPECT_TRUE(recordFiles().empty()) << logText(log);
}

// Someone mounts a tmpfs on the folder in the very instant the volume comes back, before the
// volume has taken the placeholder's place. The tmpfs stays on top with its file, the volume is
// beneath it in the placeholder's place, no placeholder is left, and the run reports the volume
// trimmed.
TEST_F(TrimTake, AMountMadeTheInstantTheVolumeComesBackStaysOnTopOfIt)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const UsersTmpfsGuard guard{folder};
    std::atomic<int> mountError{-1};
    std::string mountedOn;
    {
        std::lock_guard<std::mutex> hold(mountedBackLock());
        mountedBackAction() = [&](const std::string& at) {
            mountedOn = at;
            mountError = ::mount("users-tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0 ? 0 : errno;
            if (mountError == 0)
                std::ofstream(at + "/kept.txt") << "the user's own";
        };
    }
    struct Disarm {
        ~Disarm()
        {
            std::lock_guard<std::mutex> hold(mountedBackLock());
            mountedBackAction() = nullptr;
        }
    } disarm;
    TestSupport::CaptureLog log;
    DeviceTrimmer job(kDrive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    ASSERT_EQ(mountedOn, folder) << logText(log);
    ASSERT_EQ(mountError, 0) << std::strerror(mountError);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << logText(log);
    const std::vector<std::string> stack = stackAt(folder);
    ASSERT_EQ(stack.size(), 2u) << joined(stack) << "\n" << logText(log);
    EXPECT_EQ(stack[0], "tmpfs users-tmpfs");
    EXPECT_EQ(stack[1].rfind("fuseblk ", 0), 0u) << joined(stack);
    std::string kept;
    std::getline(std::ifstream(mount + "kept.txt"), kept);
    EXPECT_EQ(kept, "the user's own");
    ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder});
    refresh();
}

// A FUSE mount of a user's own whose source is simply the volume's device name ("/dev/sdb1",
// over a FAT image of theirs) is not one of the volume's mounts: it is not listed as the
// volume's, and a TRIM neither unmounts nor mounts over it: it stays with its file.
TEST_F(TrimTake, AFuseMountNamedAsTheVolumesDeviceIsNotTheVolumes)
{
    if (!TestSupport::haveTool("fusefat") || !TestSupport::haveTool("mkfs.vfat"))
        GTEST_SKIP() << "needs fusefat and mkfs.vfat for a FUSE mount of a FAT image";
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const std::string image = m_machine->folder() + "/users.img";
    const std::string fake = m_machine->folder() + "/users-mount";
    ASSERT_EQ(::mkdir(fake.c_str(), 0755), 0);
    ASSERT_EQ(TestSupport::runTool("mkfs.vfat -C " + image + " 2048").exitCode, 0);
    ASSERT_EQ(TestSupport::runTool("fusefat -o rw+,fsname=" + node + " " + image + " " + fake).exitCode, 0);
    std::ofstream(fake + "/THEIRS.TXT") << "theirs";
    const std::vector<std::string> fakeStack = stackAt(fake);
    ASSERT_FALSE(fakeStack.empty());
    EXPECT_EQ(fakeStack[0].substr(fakeStack[0].find(' ') + 1), node) << "the user's mount names the volume's device";

    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder});
    refresh();
    EXPECT_EQ(mountOf("DATA"), mount);
    // ntfs-3g would not mount the volume back while a mount names its device: it is skipped
    // with that reason, and stays where it is.
    TestSupport::CaptureLog log;
    DeviceTrimmer job(kDrive);
    ASSERT_EQ(job.start(), resOK);
    runToEnd(job);
    const VolumeReport report = reportFor(job.volumeReports(), mount);
    EXPECT_EQ(report.outcome, VolumeOutcome::inUse) << logText(log);
    EXPECT_TRUE(log.contains("another mount, at " + fake + ", names its device")) << logText(log);
    EXPECT_EQ(stackAt(fake), fakeStack) << logText(log);
    std::string theirs;
    std::getline(std::ifstream(fake + "/THEIRS.TXT"), theirs);
    EXPECT_EQ(theirs, "theirs");
    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder});
    ::umount2(fake.c_str(), 0);
}

namespace {

// A mount of a file system that has no device (tmpfs, ramfs) made with a source of the test's
// choosing, let go (lazily) when the guard goes.
class NamedVirtualMount {
public:
    NamedVirtualMount(const std::string& type, const std::string& source, const std::string& folder) : m_folder(folder)
    {
        m_error = ::mount(source.c_str(), folder.c_str(), type.c_str(), 0, nullptr) == 0 ? 0 : errno;
    }
    ~NamedVirtualMount()
    {
        if (m_error == 0)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    NamedVirtualMount(const NamedVirtualMount&) = delete;
    NamedVirtualMount& operator=(const NamedVirtualMount&) = delete;
    int error() const { return m_error; }

private:
    std::string m_folder;
    int m_error = 0;
};

}  // namespace

// A tmpfs or ramfs mounted with the volume's device as its source ("mount -t tmpfs /dev/sdb1 f")
// holds files of its own: it is not one of the volume's mounts, so the take neither unmounts it
// nor mounts the volume there. The NTFS volume is skipped as in use with that mount named (it
// could not be mounted back while a mount names its device), the ext4 volume is trimmed, and the
// mount stays with its file.
TEST_F(TrimTake, AVirtualMountNamedAsTheVolumesDeviceIsLeftWithItsFiles)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const std::string linux = mountOf("LINUX");
    ASSERT_FALSE(linux.empty());
    for (const char* type : {"tmpfs", "ramfs"}) {
        SCOPED_TRACE(type);
        const std::string named = m_machine->folder() + "/named-" + type;
        ASSERT_EQ(::mkdir(named.c_str(), 0755), 0);
        NamedVirtualMount virtualMount(type, node, named);
        ASSERT_EQ(virtualMount.error(), 0) << std::strerror(virtualMount.error());
        std::ofstream(named + "/theirs.txt") << "theirs";
        const std::vector<std::string> namedStack = stackAt(named);
        EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder});
        refresh();
        const std::string before = mountTableOf({node, folder});

        TestSupport::CaptureLog log;
        DeviceTrimmer job(kDrive);
        ASSERT_EQ(job.start(), resOK);
        runToEnd(job);
        const VolumeReport report = reportFor(job.volumeReports(), mount);
        EXPECT_EQ(report.outcome, VolumeOutcome::inUse) << logText(log);
        EXPECT_NE(report.cause.find("another mount, at " + named + ", names its device"), std::string::npos)
            << report.cause;
        EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), linux))) << logText(log);
        EXPECT_FALSE(log.contains(node + ": unmounted")) << logText(log);
        EXPECT_EQ(stackAt(named), namedStack) << logText(log);
        std::string theirs;
        std::getline(std::ifstream(named + "/theirs.txt"), theirs);
        EXPECT_EQ(theirs, "theirs");
        EXPECT_EQ(mountTableOf({node, folder}), before);
    }
}

// A volume the user mounted with a folder typed relative to the folder they were in ("ntfs-3g
// -o ... /dev/sdb1 data" in its parent) comes back as it was, from the run and from a killed
// run's record alike: its mount table lines equal but for the mounts' ids, its owner and mode.
TEST_F(TrimTake, AUsersMountWithARelativeFolderComesBackAsItWas)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const std::string parent = folder.substr(0, folder.rfind('/'));
    const std::string name = folder.substr(folder.rfind('/') + 1);
    const std::vector<std::string> volume = {" " + node + " ", " " + folder + " "};
    for (const bool killed : {false, true}) {
        const char* what = killed ? "killed run" : "run";
        ASSERT_EQ(::umount2(folder.c_str(), 0), 0) << what;
        waitForDevice(node);
        ASSERT_EQ(TestSupport::runTool("cd " + parent + " && ntfs-3g -o " + kUserOptions + " " + node + " " + name).exitCode, 0);
        refresh();
        const std::string before = mountTableOf(volume);
        ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 1) << before;

        TestSupport::CaptureLog log;
        if (killed) {
            ASSERT_TRUE(killWhileAway());
            ASSERT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty()) << "the killed run had taken the volume";
            EXPECT_EQ(Platform::removeWorkFileLeftovers(), 1) << logText(log);
        } else {
            DeviceTrimmer job(kDrive);
            ASSERT_EQ(job.start(), resOK);
            EXPECT_EQ(runToEnd(job), resOK) << logText(log);
            EXPECT_EQ(reportFor(job.volumeReports(), mount).outcome, VolumeOutcome::trimmed) << logText(log);
        }
        EXPECT_EQ(mountTableOf(volume), before) << what << "\n" << logText(log);
        struct stat st {};
        ASSERT_EQ(::stat(mount.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1000u) << what;
        EXPECT_EQ(st.st_gid, 1000u) << what;
        EXPECT_EQ(st.st_mode & 07777, 0750u) << what;
    }
}

// A program that writes into the volume's folder through whole runs (a file created, written and
// closed every few milliseconds) finds every file it wrote with success on the volume afterwards:
// while the volume is taken and given back, each write either fails or lands on the volume, none
// in the folder under it, where it would vanish once the volume is back.
TEST_F(TrimTake, AWriterThroughWholeRunsFindsEveryWriteOnTheVolume)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    remountNtfs(mount, node, kUserOptions);
    std::atomic<bool> stop{false};
    std::vector<std::string> written;
    int failed = 0;
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            const std::string name = "w" + std::to_string(i);
            const int fd = ::open((mount + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            bool ok = fd >= 0 && ::write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size());
            if (fd >= 0)
                ok = ::close(fd) == 0 && ok;
            if (ok)
                written.push_back(name);
            else
                ++failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    // Runs that found a file open and skipped the volume do not count.
    int trimmed = 0;
    std::string logs;
    for (int runs = 0; runs < 12 && trimmed < 3; ++runs) {
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kDrive);
        ASSERT_EQ(job.start(), resOK);
        runToEnd(job);
        if (reportFor(job.volumeReports(), mount).outcome == VolumeOutcome::trimmed)
            ++trimmed;
        logs += logText(log);
    }
    stop = true;
    writer.join();
    EXPECT_GE(trimmed, 1) << logs;
    EXPECT_GT(failed, 0) << "no write fell into a run";
    std::vector<std::string> lost;
    for (const std::string& name : written)
        if (::access((mount + name).c_str(), F_OK) != 0)
            lost.push_back(name);
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << written.size() << " written files are gone, the first "
                              << lost.front();
    EXPECT_EQ(mountTableOf({" " + mount.substr(0, mount.size() - 1) + " "}).find("trovik-placeholder"),
              std::string::npos);
}

// A read-only bind of one of the volume's folders whose own folder sorts before the volume's
// mount point (as containers and sandboxes make them) does not make the volume read-only: it is
// trimmed, and the bind comes back as it was.
TEST_F(TrimTake, AReadOnlyBindOfAFolderSortingFirstDoesNotStopTheTrim)
{
    attach();
    const std::string mount = mountOf("DATA");
    ASSERT_FALSE(mount.empty());
    ASSERT_EQ(::mkdir((mount + "shared").c_str(), 0755), 0);
    const std::string bind = Platform::stateFolder() + "/!view";
    ASSERT_LT(bind + "/", mount);
    ASSERT_EQ(::mkdir(bind.c_str(), 0755), 0);
    ASSERT_EQ(::mount((mount + "shared").c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, bind.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    refresh();
    const std::string before = mountTable();

    TestSupport::CaptureLog log;
    DeviceTrimmer job(kDrive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    EXPECT_EQ(reportFor(job.volumeReports(), mount).outcome, VolumeOutcome::trimmed) << logText(log);
    EXPECT_EQ(mountTable(), before);
    ::umount2(bind.c_str(), 0);
}

// A volume something holds is skipped at once, before anything is unmounted, and the cause names
// the holder: a program with the partition's device open (an imaging tool, a virtual machine),
// a shell whose working folder is on the volume, a program started from the volume, a file of it
// mapped into memory whose descriptor was closed, and a sandbox whose own mount namespace (made
// with private propagation) holds a copy of the volume's mount that no unmount here reaches.
TEST_F(TrimTake, AHeldVolumeIsSkippedAtOnceWithTheHolderNamed)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string work = mount + "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    // A program, and a library that the loader maps and whose descriptor it closes at once.
    ASSERT_EQ(TestSupport::runTool("cp /bin/sleep " + work + "/nap && for f in /lib/*/libm.so.6 /lib64/libm.so.6 "
                                   "/usr/lib/libm.so.6; do [ -e \"$f\" ] && cp -L \"$f\" " + work +
                                   "/lib.so && break; done; [ -e " + work + "/lib.so ]")
                  .exitCode,
              0);
    const auto procFile = [](pid_t pid, const char* name) { return run("cat /proc/" + std::to_string(pid) + "/" + name); };
    const auto link = [](pid_t pid, const char* name) {
        char target[4096] = {};
        const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
        return ::readlink(path.c_str(), target, sizeof(target) - 1) > 0 ? std::string(target) : std::string();
    };
    const std::string ownNamespace = link(::getpid(), "ns/mnt");
    // The sandbox lets go of every other mount in its copy: only the NTFS volume's stays held.
    const std::string sandbox = m_machine->folder() + "/sandbox.sh";
    std::ofstream(sandbox) << TestSupport::kLeaveOthersMountsScript << "\nexec sleep 600\n";
    struct Case {
        const char* what;
        std::string command;  // run by sh; what it execs is the holder
        std::string name;     // the holder's name
        std::string named;    // what the cause must name after "name (pid)"
        std::function<bool(pid_t)> holds;
    };
    const Case cases[] = {
        {"device held open", "exec sleep 600 3<>" + node, "sleep", ": device " + node,
         [&](pid_t p) { return !link(p, "fd/3").empty(); }},
        {"working folder on the volume", "cd " + work + " && exec sleep 600", "sleep", ": working folder " + work,
         [&](pid_t p) { return link(p, "cwd") == work; }},
        {"program on the volume", "exec " + work + "/nap 600", "nap", ": program " + work + "/nap",
         [&](pid_t p) { return link(p, "exe") == work + "/nap"; }},
        {"mapped file, descriptor closed", "LD_PRELOAD=" + work + "/lib.so exec sleep 600", "sleep",
         ": mapped file " + work + "/lib.so",
         [&](pid_t p) { return procFile(p, "maps").find(work + "/lib.so") != std::string::npos; }},
        {"copy of the mount in another mount namespace",
         "VELDRIN_ROOT=" + mount.substr(0, mount.size() - 1) + " exec unshare --mount --propagation private sh " + sandbox,
         "sleep", "", [&](pid_t p) { return link(p, "ns/mnt") != ownNamespace && procFile(p, "comm") == "sleep\n"; }},
    };
    for (const Case& c : cases) {
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            ::execl("/bin/sh", "sh", "-c", c.command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Wait until the holder holds what it should.
        for (int i = 0; i < 500 && !(c.holds(holder) && procFile(holder, "comm") == c.name + "\n"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string id = mountId(mount);
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kDrive);
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << c.what << "\n" << logText(log);  // the ext4 volume is trimmed
        const VolumeReport report = reportFor(job.volumeReports(), mount);
        EXPECT_EQ(report.outcome, VolumeOutcome::inUse) << c.what;
        EXPECT_NE(report.cause.find(c.name + " (" + std::to_string(holder) + ")" + c.named), std::string::npos)
            << c.what << ": " << report.cause;
        if (c.named.empty()) {
            EXPECT_NE(report.cause.find("another mount namespace"), std::string::npos) << report.cause;
        }
        // Never unmounted: the very mount is still there, and nothing was waited for.
        EXPECT_EQ(mountId(mount), id) << c.what;
        EXPECT_FALSE(log.contains(node + ": unmounted")) << c.what << "\n" << logText(log);
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
}

// The volume's mount made shared under a private parent (a bind of it in a private tmpfs), and a
// sandbox whose namespace holds a slave copy of it: an unmount here does not reach that copy,
// since the kernel carries an unmount along the parent's peers and slaves, not the mount's own.
// The take names the sandbox before anything is unmounted, never after waiting for the device.
TEST_F(TrimTake, ACopyOfItsMountThatTheUnmountMissesIsNamedAtOnce)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const std::string parent = m_machine->folder() + "/private";
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    TestSupport::TmpfsMount tmpfs(parent, "size=64k");
    ASSERT_TRUE(tmpfs.mounted());
    ASSERT_EQ(::mount(nullptr, parent.c_str(), nullptr, MS_PRIVATE, nullptr), 0);
    const std::string bind = parent + "/vol";
    ASSERT_EQ(::mkdir(bind.c_str(), 0755), 0);
    ASSERT_EQ(::mount(folder.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, bind.c_str(), nullptr, MS_SHARED, nullptr), 0);
    // The sandbox keeps only the copy of the bind: its copy of the volume's own mount goes.
    const std::string sandbox = m_machine->folder() + "/sandbox.sh";
    std::ofstream(sandbox) << TestSupport::kLeaveOthersMountsScript << "\numount -l " << folder
                           << "\nexec sleep 600\n";
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const std::string command = "VELDRIN_ROOT=" + m_machine->folder() +
                                    " exec unshare --mount --propagation slave sh " + sandbox;
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string pid = std::to_string(holder);
    const auto ready = [&] {
        const std::string table = run("cat /proc/" + pid + "/mountinfo");
        return run("cat /proc/" + pid + "/comm") == "sleep\n" && table.find(" " + bind + " ") != std::string::npos &&
               table.find(" " + folder + " ") == std::string::npos;
    };
    for (int i = 0; i < 500 && !ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ready()) << run("cat /proc/" + pid + "/mountinfo");
    refresh();
    TestSupport::CaptureLog log;
    const auto started = std::chrono::steady_clock::now();
    DeviceTrimmer job(kDrive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);  // the ext4 volume is trimmed
    const auto took = std::chrono::steady_clock::now() - started;
    const VolumeReport report = reportFor(job.volumeReports(), mount);
    EXPECT_EQ(report.outcome, VolumeOutcome::inUse) << report.cause;
    EXPECT_NE(report.cause.find("another mount namespace"), std::string::npos) << report.cause;
    EXPECT_NE(report.cause.find("sleep (" + pid + ")"), std::string::npos) << report.cause;
    EXPECT_FALSE(log.contains(node + ": unmounted")) << logText(log);
    EXPECT_LT(took, std::chrono::seconds(25)) << logText(log);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::umount2(bind.c_str(), MNT_DETACH);
}

// A sandbox made after the take looked at the other namespaces, before its unmount, keeps a copy
// of the volume's mount that the unmount misses: the take names it within seconds of the unmount
// (not after waiting 30 s for the device), and the volume comes back at its folder from that copy.
TEST_F(TrimTake, ACopyMadeAfterTheCheckIsNamedAtOnceAndTheVolumeGivenBackFromIt)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    std::ofstream(mount + "marker") << "here";
    // A program holding the device only keeps the take waiting (a second at most) after it
    // looked at the other namespaces: the sandbox is made then.
    const pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec sleep 30 3<" + node).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string fd3 = "/proc/" + std::to_string(probe) + "/fd/3";
    for (int i = 0; i < 500 && ::access(fd3.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::access(fd3.c_str(), F_OK), 0) << "the probe never held the device";
    // The sandbox lets go of every mount but its copy of the volume's, after it has made it.
    const std::string script = "VELDRIN_ROOT=" + folder + "; " + TestSupport::kLeaveOthersMountsScript + "; exec sleep 600";
    int made[2];
    ASSERT_EQ(::pipe2(made, O_CLOEXEC), 0);
    TestSupport::CaptureLog log;
    Platform::VolumeLock lock;
    ASSERT_TRUE(lock.open(node)) << lock.holders();
    std::atomic<pid_t> holder{-1};
    std::thread maker([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!log.contains("other mount namespaces looked at") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const pid_t child = ::fork();
        if (child == 0) {
            // Only system calls between the fork and the exec: the test process has threads.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_PRIVATE | MS_REC, nullptr) != 0)
                ::_exit(126);
            (void)!::write(made[1], "M", 1);
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        holder = child;
        ::close(made[1]);
        char byte = 0;
        if (child > 0)
            (void)!::read(made[0], &byte, 1);
        ::kill(probe, SIGKILL);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.lock()) << logText(log);
    const auto took = std::chrono::steady_clock::now() - started;
    maker.join();
    ::close(made[0]);
    ::waitpid(probe, nullptr, 0);
    ASSERT_GT(holder.load(), 0);
    const std::string holders = lock.holders();
    EXPECT_NE(holders.find("another mount namespace"), std::string::npos) << holders << "\n" << logText(log);
    EXPECT_NE(holders.find("(" + std::to_string(holder.load()) + ")"), std::string::npos) << holders;
    EXPECT_LT(took, std::chrono::seconds(10)) << logText(log);
    lock.close();
    EXPECT_TRUE(lock.mountAgain()) << logText(log);
    std::string marker;
    std::getline(std::ifstream(mount + "marker"), marker);
    EXPECT_EQ(marker, "here") << logText(log);
    const std::vector<std::string> folders = Platform::VolumeLock::mountPointsOf(node);
    EXPECT_NE(std::find(folders.begin(), folders.end(), folder), folders.end());
    ::kill(holder.load(), SIGKILL);
    ::waitpid(holder.load(), nullptr, 0);
}

// A volume whose folder another mount hides (a tmpfs mounted over it, holding a file): the run
// does not take it, says so, and the mount over it stays with its file. Also where the volume is
// listed through a second, visible mount: an unmount at the hidden folder would take the tmpfs
// away instead of the volume.
TEST_F(TrimTake, AVolumeHiddenUnderAnotherMountIsSkippedWithThatCause)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    for (const bool visibleElsewhere : {false, true}) {
        SCOPED_TRACE(visibleElsewhere ? "also mounted where it shows" : "mounted under the tmpfs only");
        std::string visible;
        if (visibleElsewhere) {
            visible = m_machine->folder() + "/shown";
            ASSERT_EQ(::mkdir(visible.c_str(), 0755), 0);
            ASSERT_EQ(::mount(folder.c_str(), visible.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        }
        {
            TestSupport::TmpfsMount over(folder, "size=64k");
            ASSERT_TRUE(over.mounted());
            std::ofstream(folder + "/kept.txt") << "the user's file";
            refresh();
            TestSupport::CaptureLog log;
            DeviceTrimmer job(kDrive);
            ASSERT_EQ(job.start(), resOK);
            runToEnd(job);
            bool found = false;
            for (const VolumeReport& r : job.volumeReports()) {
                if (r.cause.find("hidden under another mount") == std::string::npos)
                    continue;
                found = true;
                EXPECT_EQ(r.outcome, VolumeOutcome::inUse);
                EXPECT_NE(r.cause.find(folder), std::string::npos) << r.cause;
            }
            EXPECT_TRUE(found) << logText(log);
            EXPECT_FALSE(log.contains(node + ": unmounted")) << logText(log);
            std::string kept;
            std::getline(std::ifstream(folder + "/kept.txt"), kept);
            EXPECT_EQ(kept, "the user's file");
        }
        if (visibleElsewhere) {
            ASSERT_EQ(::umount2(visible.c_str(), 0), 0);
            ::rmdir(visible.c_str());
        }
        // The volume is at its folder again once the tmpfs is gone.
        EXPECT_FALSE(mountId(mount).empty());
    }
}

// A program that opens the device only for a moment (the listing of another run that is about
// to wait for the drive, a probe of the file system) is not a holder: the take goes on once it
// has let go, and the volume comes back as it was.
TEST_F(TrimTake, AProgramThatOnlyProbesTheDeviceIsNotAHolder)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const std::string before = mountTableOf({" " + node + " ", " " + folder + " "});
    const pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec sleep 0.3 3<" + node).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string fd3 = "/proc/" + std::to_string(probe) + "/fd/3";
    for (int i = 0; i < 500 && ::access(fd3.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::access(fd3.c_str(), F_OK), 0) << "the probe never held the device";
    TestSupport::CaptureLog log;
    {
        Platform::VolumeLock lock;
        ASSERT_TRUE(lock.open(node)) << lock.holders();
        EXPECT_TRUE(lock.lock()) << lock.holders() << "\n" << logText(log);
        lock.close();
        EXPECT_TRUE(lock.mountAgain());
    }
    ::waitpid(probe, nullptr, 0);
    EXPECT_EQ(mountTableOf({" " + node + " ", " " + folder + " "}), before);
}

// Two runs on the drive started together, here and in another process, wait for each other:
// both trim the volume, and it is mounted where it was at the end.
TEST_F(TrimTake, TwoRunsStartedTogetherBothTrimTheVolume)
{
    attach();
    const std::string mount = mountOf("DATA");
    ASSERT_FALSE(mount.empty());
    const std::string before = mountTable();
    int result[2], ready[2];
    ASSERT_EQ(::pipe(result), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(result[0]);
        ::close(ready[0]);
        std::unique_ptr<Devices::DeviceManager> manager(Devices::Win32::createDeviceManager());
        char outcome = 'x';
        const bool listed = manager->refresh() == resOK;
        // Both runs start now.
        (void)!::write(ready[1], "R", 1);
        if (listed) {
            DeviceTrimmer job(kDrive);
            if (job.start() == resOK) {
                while (job.isRunning()) {
                    job.poll();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                for (const VolumeReport& r : job.volumeReports())
                    if (r.mountPoint == mount)
                        outcome = static_cast<char>('0' + static_cast<int>(r.outcome));
            }
        }
        (void)!::write(result[1], &outcome, 1);
        ::_exit(0);
    }
    ::close(result[1]);
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    TestSupport::CaptureLog log;
    DeviceTrimmer job(kDrive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << logText(log);
    char outcome = 0;
    EXPECT_EQ(::read(result[0], &outcome, 1), 1);
    ::close(result[0]);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(outcome, '0' + static_cast<int>(VolumeOutcome::trimmed)) << "the other run's outcome";
    EXPECT_EQ(mountTable(), before);
}

// A run started while another has the NTFS volume out of its mounts (its listing finds the
// volume's folder empty) waits for the drive, lists the volumes again once it holds it, and
// trims the volume the first run gave back.
TEST_F(TrimTake, ARunStartedWhileAnotherHoldsTheVolumeTrimsItAfterTheLock)
{
    attach();
    const std::string mount = mountOf("DATA");
    ASSERT_FALSE(mount.empty());
    int go[2], waiting[2], result[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(waiting), 0);
    ASSERT_EQ(::pipe(result), 0);
    // The second run, in a process of its own as the service's would be.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(go[1]);
        ::close(waiting[0]);
        ::close(result[0]);
        char byte = 0;
        char outcome = 'x';
        if (::read(go[0], &byte, 1) == 1) {
            TestSupport::CaptureLog log;
            DeviceTrimmer job(kDrive);
            if (job.start() == resOK) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!log.contains("Waiting for another run") && job.isRunning() &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                (void)!::write(waiting[1], "W", 1);
                while (job.isRunning()) {
                    job.poll();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                outcome = 'n';  // no report of the volume at its folder: listed as not mounted
                for (const VolumeReport& r : job.volumeReports())
                    if (r.mountPoint == mount)
                        outcome = static_cast<char>('0' + static_cast<int>(r.outcome));
            }
        }
        (void)!::write(waiting[1], "W", 1);
        (void)!::write(result[1], &outcome, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(waiting[1]);
    ::close(result[1]);
    std::atomic<bool> reached{false};
    DeviceTrimmer job(kDrive);
    job.impl().setThreadFactory([&](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
        return new AwayWorker(drive, parameter, [&](const DeviceTrimmerThread::VolumeEntry& v) {
            if (v.mountPoint != mount)
                return;
            reached = true;
            // The volume is away: the second run starts now, and this one goes on once that one
            // waits for the drive.
            (void)!::write(go[1], "G", 1);
            char byte = 0;
            (void)!::read(waiting[0], &byte, 1);
        });
    });
    TestSupport::CaptureLog log;
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    EXPECT_TRUE(reached);
    ::close(go[1]);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << logText(log);
    char outcome = 0;
    EXPECT_EQ(::read(result[0], &outcome, 1), 1);
    ::close(result[0]);
    ::close(waiting[0]);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(outcome, '0' + static_cast<int>(VolumeOutcome::trimmed)) << "the second run's outcome";
}

namespace {

// The number of a capability as a unit names it ("CAP_SYS_ADMIN"); -1 for a name not known here.
int capabilityNumber(const std::string& name)
{
#define VELDRIN_CAPABILITY(c) {#c, c}
    static const std::pair<const char*, int> known[] = {
        VELDRIN_CAPABILITY(CAP_CHOWN),           VELDRIN_CAPABILITY(CAP_DAC_OVERRIDE),
        VELDRIN_CAPABILITY(CAP_DAC_READ_SEARCH), VELDRIN_CAPABILITY(CAP_FOWNER),
        VELDRIN_CAPABILITY(CAP_FSETID),          VELDRIN_CAPABILITY(CAP_KILL),
        VELDRIN_CAPABILITY(CAP_SETGID),          VELDRIN_CAPABILITY(CAP_SETUID),
        VELDRIN_CAPABILITY(CAP_SETPCAP),         VELDRIN_CAPABILITY(CAP_NET_ADMIN),
        VELDRIN_CAPABILITY(CAP_NET_BIND_SERVICE), VELDRIN_CAPABILITY(CAP_NET_RAW),
        VELDRIN_CAPABILITY(CAP_SYS_MODULE),      VELDRIN_CAPABILITY(CAP_SYS_RAWIO),
        VELDRIN_CAPABILITY(CAP_SYS_CHROOT),      VELDRIN_CAPABILITY(CAP_SYS_PTRACE),
        VELDRIN_CAPABILITY(CAP_SYS_ADMIN),       VELDRIN_CAPABILITY(CAP_SYS_BOOT),
        VELDRIN_CAPABILITY(CAP_SYS_NICE),        VELDRIN_CAPABILITY(CAP_SYS_RESOURCE),
        VELDRIN_CAPABILITY(CAP_SYS_TIME),        VELDRIN_CAPABILITY(CAP_MKNOD),
        VELDRIN_CAPABILITY(CAP_AUDIT_WRITE),     VELDRIN_CAPABILITY(CAP_SYSLOG),
    };
#undef VELDRIN_CAPABILITY
    for (const auto& [text, number] : known)
        if (name == text)
            return number;
    return -1;
}

// Leaves the calling process the capabilities a unit's CapabilityBoundingSet names (less those
// left out) and NoNewPrivileges, as the service manager starts the service: what
// "setpriv --nnp --bounding-set -all,+..." before running it as root gives. Its permitted and
// effective sets are the bounding set then. False where that could not be done.
bool keepOnlyCapabilities(const std::string& unitSet, const std::vector<std::string>& leftOut)
{
    std::vector<int> kept;
    std::istringstream names(unitSet);
    for (std::string name; names >> name;) {
        const int number = capabilityNumber(name);
        if (number < 0)
            return false;
        if (std::find(leftOut.begin(), leftOut.end(), name) == leftOut.end())
            kept.push_back(number);
    }
    for (int c = 0; c < 64; ++c)
        if (std::find(kept.begin(), kept.end(), c) == kept.end() && ::prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0 &&
            errno != EINVAL)
            return false;
    // Those of the set the test itself does not hold stay out (a container may lack some).
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct held[2] = {};
    if (::syscall(SYS_capget, &header, held) != 0)
        return false;
    __user_cap_data_struct data[2] = {};
    for (int c : kept) {
        data[c / 32].permitted |= held[c / 32].permitted & (1u << (c % 32));
        data[c / 32].effective |= held[c / 32].permitted & (1u << (c % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0 &&
           ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// Runs a TRIM of the drive as the service's unit runs it, and answers "<outcome> <cause>" of
// its NTFS volume, then "\n" and whether the host's mount table after the run equals the one
// before ("same", else both tables).
//
// The host is made for the test, so that nothing of this machine's own namespaces changes: a
// process with a mount namespace whose mounts are shared (as a systemd host's are) mounts the
// volume there through ntfs-3g, and starts a process-id namespace whose first process stays in
// those mounts (it holds every capability, as process 1 does). The run goes in a second process
// of it with the unit's sandbox: mounts of its own (slaves of the host's, PrivateMounts), a
// /proc of that process-id namespace that hides the processes it may not look at
// (ProtectProc=invisible), and the unit's capability bounding set less leftOut, with
// NoNewPrivileges. Both namespaces let go of the other tests' mounts at once.
std::string runAsTheService(const std::string& mount, const std::string& node, const std::vector<std::string>& leftOut)
{
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0)
        return "pipe";
    const pid_t outer = ::fork();
    if (outer < 0)
        return "fork";
    if (outer == 0) {
        ::close(result[0]);
        std::string answer = "host";
        const std::string folder = mount.substr(0, mount.size() - 1);
        if (::unshare(CLONE_NEWNS) == 0 && TestSupport::leaveOthersMounts() &&
            ::mount(nullptr, "/", nullptr, MS_SHARED | MS_REC, nullptr) == 0 &&
            TestSupport::runTool("ntfs-3g " + node + " " + folder).exitCode == 0 && ::unshare(CLONE_NEWPID) == 0) {
            const std::string before = mountTable();
            int inner[2];
            (void)!::pipe2(inner, O_CLOEXEC);
            const pid_t host = ::fork();  // process 1 of the new namespace, in the host's mounts
            if (host == 0) {
                ::close(inner[1]);
                ::close(result[1]);
                for (;;)
                    ::pause();
            }
            const pid_t service = ::fork();
            if (service == 0) {
                ::close(inner[0]);
                std::string said = "sandbox";
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0)
                    said = "sandbox: mounts of its own";
                else if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") != 0)
                    said = std::string("sandbox: /proc: ") + std::strerror(errno);
                else if (!keepOnlyCapabilities(Platform::kServiceCapabilities, leftOut))
                    said = std::string("sandbox: capabilities: ") + std::strerror(errno);
                else {
                    said = "run";
                    std::unique_ptr<Devices::DeviceManager> manager(Devices::Win32::createDeviceManager());
                    if (manager->refresh() == resOK) {
                        DeviceTrimmer job(kDrive);
                        if (job.start() == resOK) {
                            while (job.isRunning()) {
                                job.poll();
                                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            }
                            for (const VolumeReport& r : job.volumeReports())
                                if (r.mountPoint == mount)
                                    said = std::to_string(static_cast<int>(r.outcome)) + " " + r.cause;
                        }
                    }
                }
                (void)!::write(inner[1], said.data(), said.size());
                ::_exit(0);
            }
            ::close(inner[1]);
            answer.clear();
            char buffer[512];
            for (ssize_t n; (n = ::read(inner[0], buffer, sizeof(buffer))) > 0;)
                answer.append(buffer, static_cast<size_t>(n));
            ::waitpid(service, nullptr, 0);
            const std::string after = mountTable();
            answer += "\n" + (after == before ? std::string("same") : "before:\n" + before + "after:\n" + after);
            // The daemon that mounted the volume again lives in the process-id namespace: it ends
            // with its mount, before the namespace's first process does.
            ::umount2(folder.c_str(), 0);
            waitForDevice(node);
            ::kill(host, SIGKILL);
            ::waitpid(host, nullptr, 0);
        }
        (void)!::write(result[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(result[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof(buffer))) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    ::close(result[0]);
    ::waitpid(outer, nullptr, 0);
    return answer;
}

}  // namespace

// The service under its own unit (its capability bounding set, NoNewPrivileges, ProtectProc,
// a mount namespace of its own with the host's mounts propagated to it) takes the host's NTFS
// volume in the host's namespace and trims it; the host's mount comes back as it was. Without
// the capability to look at process 1 it cannot tell the host's namespace, without the one to
// enter it it cannot go there: either way the volume is skipped at once, the cause saying so,
// and nothing is unmounted.
TEST_F(TrimTake, TheServiceUnderItsUnitTrimsTheHostsVolume)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    // The volume is mounted in the host made for the test only.
    ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
    waitForDevice(node);
    struct Case {
        const char* what;
        std::vector<std::string> leftOut;  // of the unit's capabilities
        VolumeOutcome outcome;
        const char* cause;
    };
    const Case cases[] = {
        {"the unit's capabilities", {}, VolumeOutcome::trimmed, ""},
        {"without CAP_SYS_PTRACE", {"CAP_SYS_PTRACE"}, VolumeOutcome::inUse, "cannot read the host's mount namespace"},
        {"without CAP_SYS_CHROOT", {"CAP_SYS_CHROOT"}, VolumeOutcome::inUse, "may not reach the host's"},
    };
    for (const Case& c : cases) {
        const std::string answer = runAsTheService(mount, node, c.leftOut);
        EXPECT_EQ(answer.substr(0, answer.find(' ')), std::to_string(static_cast<int>(c.outcome)))
            << c.what << ": " << answer;
        EXPECT_NE(answer.find(c.cause), std::string::npos) << c.what << ": " << answer;
        EXPECT_EQ(answer.substr(answer.find('\n') + 1), "same") << c.what;
        waitForDevice(node);
    }
    ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + folder).exitCode, 0);
}

// Volumes mounted read-only (NTFS as ntfs-3g mounts a hibernated Windows volume, ext4 remounted
// read-only) are skipped with that reason, and the run goes on to the drive's other volume.
TEST_F(TrimTake, ReadOnlyVolumesAreSkippedAndTheRunGoesOn)
{
    attach();
    std::string ntfsNode;
    const std::string ntfs = mountOf("DATA", &ntfsNode);
    const std::string ext4 = mountOf("LINUX");
    ASSERT_FALSE(ntfs.empty());
    ASSERT_FALSE(ext4.empty());
    struct Case {
        const char* readOnly;
        std::string skipped, trimmed;
    };
    const Case cases[] = {{"ntfs", ntfs, ext4}, {"ext4", ext4, ntfs}};
    for (const Case& c : cases) {
        if (c.readOnly == std::string("ntfs"))
            remountNtfs(ntfs, ntfsNode, "ro");
        else
            ASSERT_EQ(::mount(nullptr, ext4.substr(0, ext4.size() - 1).c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kDrive);
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << c.readOnly << "\n" << logText(log);
        EXPECT_EQ(reportFor(job.volumeReports(), c.skipped).outcome, VolumeOutcome::readOnly) << c.readOnly;
        EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), c.trimmed))) << c.readOnly;
        const auto lines = reportLines(job.volumeReports());
        bool said = false;
        for (const auto& line : lines)
            said = said || std::string(line.first) == "PanelOptimize.VolumeReadOnly";
        EXPECT_TRUE(said) << c.readOnly;
        if (c.readOnly == std::string("ntfs"))
            remountNtfs(ntfs, ntfsNode, "rw");
        else
            ASSERT_EQ(::mount(nullptr, ext4.substr(0, ext4.size() - 1).c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    }
}

namespace {

// Makes every later call of the system call nr in this process (and in what it starts) answer
// ENOSYS, as a kernel without it does. For a child process of its own: it cannot be undone.
bool withoutSystemCall(long nr)
{
#if defined(__x86_64__)
    constexpr __u32 kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr __u32 kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

}  // namespace

// On a kernel before 5.8 the NTFS volume's mount folder cannot be held by a descriptor (no
// openat2 before 5.6, no mount ids on descriptors before 5.8): the run, in a child process
// whose calls of the one or the other answer ENOSYS as such a kernel's do, skips the volume with
// words that say the kernel is too old, not a bare "Function not implemented"; it is left
// mounted where it was, and no record stays.
TEST_F(TrimTake, AKernelTooOldToHoldTheMountFolderIsSaidSo)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const struct {
        const char* what;
        long call;
    } kernels[] = {{"no openat2", SYS_openat2}, {"no mount ids through statx", SYS_statx}};
    for (const auto& kernel : kernels) {
        SCOPED_TRACE(kernel.what);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(out[0]);
            std::string said = "no system call filter";
            if (withoutSystemCall(kernel.call)) {
                DeviceTrimmer job(kDrive);
                job.start();
                while (job.isRunning()) {
                    job.poll();
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                const VolumeReport report = reportFor(job.volumeReports(), mount);
                said = std::to_string(static_cast<int>(report.outcome)) + "\n" + report.cause;
            }
            const ssize_t written = ::write(out[1], said.data(), said.size());
            ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
        }
        ::close(out[1]);
        std::string said;
        char buffer[512];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<size_t>(n));
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
        if (said == "no system call filter")
            GTEST_SKIP() << "needs seccomp filters to answer a system call with ENOSYS";
        EXPECT_EQ(said, std::to_string(static_cast<int>(VolumeOutcome::inUse)) + "\nits mount folder " + folder +
                            " cannot be held by a descriptor on this kernel, which is too old: NTFS volumes are "
                            "trimmed only on Linux 5.8 and later");
        EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder});
        EXPECT_TRUE(recordFiles().empty());
    }
}

// A btrfs volume is skipped by its name: its extent map gives addresses of its own, not offsets
// on the device, and nothing is written to it.
TEST_F(TrimTake, ABtrfsVolumeIsSkippedByName)
{
    if (TestSupport::runTool("command -v mkfs.btrfs").exitCode != 0)
        GTEST_SKIP() << "needs mkfs.btrfs (btrfs-progs)";
    attach(R"(<drive path="/dev/veldrin/sdt" size="1200M" table="gpt" serial="TRIMTAKE2">
    <partition size="1000M" fs="none" label="B"/>
  </drive>)");
    // The drive's loop device ("/dev/loop3: [...]: (image)"); its partition is p1.
    std::string loop = run("losetup -j " + m_machine->path("sdt.img"));
    loop = loop.substr(0, loop.find(':'));
    const std::string node = loop + "p1";
    ASSERT_FALSE(node.empty());
    ASSERT_EQ(TestSupport::runTool("mkfs.btrfs -q -f -L BTR " + node).exitCode, 0);
    const std::string folder = m_machine->folder() + "/btr";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mount(node.c_str(), folder.c_str(), "btrfs", 0, nullptr), 0) << std::strerror(errno);
    refresh();
    TestSupport::CaptureLog log;
    DeviceTrimmer job(kDrive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resNotSupported) << logText(log);
    ASSERT_EQ(job.volumeReports().size(), 1u);
    EXPECT_EQ(job.volumeReports()[0].outcome, VolumeOutcome::fileSystemNotHandled);
    EXPECT_EQ(job.volumeReports()[0].fileSystem, "btrfs");
    EXPECT_TRUE(m_machine->drive("/dev/veldrin/sdt")->trimmedRanges().empty());
    ::umount2(folder.c_str(), 0);
}

}  // namespace TrimTakeTestUnit

namespace TrimTakeTestUnit {
namespace {

// Arms the step hook: that action at the step of that name, once; disarmed when it ends.
struct NamedStep {
    NamedStep(const std::string& step, std::function<void()> action)
    {
        std::lock_guard<std::mutex> hold(namedStepLock());
        namedStepAction() = {step, std::move(action)};
    }
    ~NamedStep()
    {
        std::lock_guard<std::mutex> hold(namedStepLock());
        namedStepAction() = {};
    }
};

// Makes this process see mount ids as a kernel without unique ones shows them while it lives.
struct OldMountIds {
    OldMountIds() { oldMountIds() = true; }
    ~OldMountIds() { oldMountIds() = false; }
};

}  // namespace

// On a kernel without unique mount ids the placeholder is known to the run by its id in the mount
// table, which the next mount made gets once the placeholder is gone. The user takes the
// placeholder off by hand while the volume is away and mounts a tmpfs of their own there (which
// gets the placeholder's id): the run never takes that tmpfs for its placeholder, even one named
// and shaped as a placeholder is. The tmpfs stays on top of the folder (with its file), the
// volume comes back beneath it, and the run trims both volumes.
TEST_F(TrimTake, AMountWithTheRecycledIdOfThePlaceholderIsNeverTakenForIt)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string linux = mountOf("LINUX");
    ASSERT_FALSE(linux.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const UsersTmpfsGuard guard{folder};
    const OldMountIds old;
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> mountAsUser;
        const char* top;  // the user's mount as stackAt shows it
        bool file;        // it holds the file mountUsersTmpfs writes
    };
    const Case cases[] = {
        {"a tmpfs holding a file", mountUsersTmpfs, "tmpfs users-tmpfs", true},
        {"a tmpfs named and shaped as a placeholder",
         [](const std::string& at) {
             return ::mount("trovik-placeholder", at.c_str(), "tmpfs", MS_RDONLY, "size=4k,nr_inodes=1,mode=0555") == 0;
         },
         "tmpfs trovik-placeholder", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> error{-1};
        std::string placeholderId, usersId;
        DeviceTrimmer job(kDrive);
        job.impl().setThreadFactory([&](Devices::PhysicalDevice* drive, i32 parameter) -> DeviceTrimmerThread* {
            return new AwayWorker(drive, parameter, [&](const DeviceTrimmerThread::VolumeEntry& v) {
                if (v.mountPoint != mount)
                    return;
                const auto topId = [&folder] {
                    Platform::MountEntry top;
                    return Platform::topMountAt(Platform::readMountInfo(), folder, top) ? std::to_string(top.id) : "";
                };
                placeholderId = topId();
                // The kernel gives a new mount the lowest free id: the lower ones are taken by
                // detached copies of a mount first, so that the tmpfs gets the placeholder's.
                std::vector<int> fillers;
                for (int i = 0; i < 512; ++i) {
                    const int copy = ::open_tree(AT_FDCWD, "/", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
                    struct statx sx {};
                    if (copy < 0 || ::statx(copy, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 ||
                        sx.stx_mnt_id > std::strtoull(placeholderId.c_str(), nullptr, 10)) {
                        if (copy >= 0)
                            ::close(copy);
                        break;
                    }
                    fillers.push_back(copy);
                }
                const bool made = ::umount2(folder.c_str(), UMOUNT_NOFOLLOW) == 0 && c.mountAsUser(folder);
                const int err = errno;
                for (int copy : fillers)
                    ::close(copy);
                if (!made) {
                    error = err;
                    return;
                }
                usersId = topId();
                error = 0;
            });
        });
        TestSupport::CaptureLog log;
        ASSERT_EQ(job.start(), resOK);
        EXPECT_EQ(runToEnd(job), resOK) << logText(log);
        ASSERT_EQ(error, 0) << std::strerror(error);
        // Whether the kernel gave the tmpfs the placeholder's id (it mostly does) is told, not
        // required.
        RecordProperty(std::string("ids of ") + c.what, "the placeholder's " + placeholderId + ", the user's " + usersId);
        if (c.file) {
            std::string kept;
            std::getline(std::ifstream(mount + "kept.txt"), kept);
            EXPECT_EQ(kept, "the user's own") << logText(log);
        }
        const std::vector<std::string> stack = stackAt(folder);
        ASSERT_EQ(stack.size(), 2u) << joined(stack) << "\n" << logText(log);
        EXPECT_EQ(stack[0], c.top);
        EXPECT_EQ(stack[1].rfind("fuseblk ", 0), 0u) << joined(stack);
        EXPECT_TRUE(log.contains("The placeholder at " + folder + " was taken off while " + node + " was away"))
            << logText(log);
        EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << logText(log);
        EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), linux))) << logText(log);
        ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
        EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder});
        refresh();
    }
}

// Someone mounts a tmpfs on the placeholder while ntfs-3g starts to give the volume back, so the
// volume lands on that tmpfs. The tmpfs ends on top of the volume with its file, the volume is in
// the placeholder's place, the log says what happened, and the run trims both volumes.
TEST_F(TrimTake, AMountMadeOnThePlaceholderWhileTheVolumeIsMountedStaysOnTopOfIt)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string linux = mountOf("LINUX");
    ASSERT_FALSE(linux.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    const UsersTmpfsGuard guard{folder};
    std::atomic<bool> mounted{false};
    const NamedStep step("mount the volume", [&] { mounted = mountUsersTmpfs(folder); });
    TestSupport::CaptureLog log;
    DeviceTrimmer job(kDrive);
    ASSERT_EQ(job.start(), resOK);
    EXPECT_EQ(runToEnd(job), resOK) << logText(log);
    ASSERT_TRUE(mounted) << logText(log);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), mount))) << logText(log);
    EXPECT_TRUE(wasTrimmed(reportFor(job.volumeReports(), linux))) << logText(log);
    const std::vector<std::string> stack = stackAt(folder);
    ASSERT_EQ(stack.size(), 2u) << joined(stack) << "\n" << logText(log);
    EXPECT_EQ(stack[0], "tmpfs users-tmpfs");
    EXPECT_EQ(stack[1].rfind("fuseblk ", 0), 0u) << joined(stack);
    EXPECT_TRUE(log.contains("Something was mounted on the placeholder at " + folder)) << logText(log);
    std::string kept;
    std::getline(std::ifstream(mount + "kept.txt"), kept);
    EXPECT_EQ(kept, "the user's own");
    EXPECT_TRUE(liftsLeft().empty()) << joined(liftsLeft());
    ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folder});
}

// A run killed while the volume is away from a folder of the user's own (no folder of an
// attachment, which is known to be the volume's anyway), then the next start's sweep killed as it
// mounts the volume back, its placeholder already off: the start after that mounts the volume
// at the folder, under the user's mount where they had made one on the placeholder, and leaves
// no record or lifted mount behind.
TEST_F(TrimTake, ASweepKilledAsItMountsTheVolumeBackLeavesItToTheNextStart)
{
    attach();
    std::string node;
    const std::string mount = mountOf("DATA", &node);
    ASSERT_FALSE(mount.empty());
    const std::string folder = mount.substr(0, mount.size() - 1);
    ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
    waitForDevice(node);
    const std::string mine = m_machine->folder() + "/mine";
    ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
    ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + mine).exitCode, 0);
    refresh();
    const UsersTmpfsGuard guard{mine};
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> mountAsUser;
        const char* stack;  // the folder's mounts from the top down, the volume's last
    };
    const Case cases[] = {
        {"nothing mounted on the placeholder", [](const std::string&) { return true; }, "fuseblk "},
        {"a tmpfs on the placeholder", mountUsersTmpfs, "tmpfs users-tmpfs | fuseblk "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(killWithAUsersMount(mine, std::nullopt, c.mountAsUser));
        const pid_t sweep = ::fork();
        ASSERT_GE(sweep, 0);
        if (sweep == 0) {
            const NamedStep step("mount the volume", [] { ::kill(::getpid(), SIGKILL); });
            Platform::removeWorkFileLeftovers();
            ::_exit(0);
        }
        ASSERT_TRUE(killedBySigkill(statusWithin2Minutes(sweep)));
        // The killed sweep had taken the placeholder off and not yet mounted the volume.
        ASSERT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty());
        ASSERT_EQ(joined(stackAt(mine)).find("trovik-placeholder"), std::string::npos) << joined(stackAt(mine));
        TestSupport::CaptureLog log;
        Platform::removeWorkFileLeftovers();
        const std::vector<std::string> stack = stackAt(mine);
        EXPECT_EQ(joined(stack).rfind(c.stack, 0), 0u) << joined(stack) << "\n" << logText(log);
        EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{mine}) << logText(log);
        EXPECT_TRUE(recordFiles().empty()) << logText(log);
        EXPECT_TRUE(liftsLeft().empty()) << joined(liftsLeft());
        if (stack.size() > 1) {
            std::string kept;
            std::getline(std::ifstream(mine + "/kept.txt"), kept);
            EXPECT_EQ(kept, "the user's own");
            ASSERT_EQ(::umount2(mine.c_str(), 0), 0);
        }
        ASSERT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{mine});
        refresh();
    }
    ASSERT_EQ(::umount2(mine.c_str(), 0), 0);
}


namespace {

// The process started last whose command line is that program (by its last path step) with that
// last word (the folder a FUSE daemon was given); 0 where there is none.
pid_t programWithLastWord(const std::string& program, const std::string& last)
{
    pid_t found = 0;
    unsigned long long latest = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0)
                continue;
            std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
            std::vector<std::string> words;
            for (std::string w; std::getline(in, w, '\0');)
                words.push_back(w);
            if (words.size() < 2 || std::filesystem::path(words.front()).filename() != program || words.back() != last)
                continue;
            // The start time: the 20th field after the name's closing parenthesis.
            std::string stat;
            std::getline(std::ifstream(std::string("/proc/") + e->d_name + "/stat"), stat);
            std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
            std::string field;
            for (int i = 0; i < 20 && fields >> field; ++i) {
            }
            const unsigned long long started = std::strtoull(field.c_str(), nullptr, 10);
            if (found == 0 || started >= latest) {
                found = pid;
                latest = started;
            }
        }
        ::closedir(d);
    }
    return found;
}

// Kills the process and waits (ten seconds at most) until it has let go of everything it held:
// it is gone, or a zombie. Whether it did.
bool killAndWaitForItsEnd(pid_t pid)
{
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0)
        return false;
    for (int i = 0; i < 500; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        if (!std::getline(in, stat))
            return true;
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Makes the block device read-only, or read and write again; whether it could.
bool setDeviceReadOnly(const std::string& node, bool readOnly)
{
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int on = readOnly ? 1 : 0;
    const bool ok = ::ioctl(fd, BLKROSET, &on) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// The user's volume is mounted at a folder of her own (no folder of an attachment), and the
// give-back does not put it back as it was: the folder for mounting it before it is moved is out
// of inodes, the ntfs-3g daemon that mounted it there dies before it is moved onto the folder, or
// the drive refuses writes by then. The run never calls the volume trimmed and says why; a mount
// whose daemon died is never moved onto the folder; where the volume is not back, the
// placeholder stays over the folder and the record stays, and the next start mounts the volume
// back there, answering. A volume that came back read-only is said to have, and stays.
TEST_F(TrimTake, AGiveBackThatFailsAtAUsersFolderLeavesTheVolumeToTheNextStart)
{
    attach();
    std::string node;
    ASSERT_NO_FATAL_FAILURE(takeDataOffItsFolder(node));
    const std::string mine = m_machine->folder() + "/mine";
    ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
    ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + mine).exitCode, 0);
    refresh();
    const std::string staging = Platform::runtimeFolder() + "/mounting";
    struct Undo {
        std::string staging, node;
        ~Undo()
        {
            ::umount2(staging.c_str(), MNT_DETACH);
            setDeviceReadOnly(node, false);
        }
    } undo{staging, node};
    struct Case {
        const char* what;
        const char* step;  // the give-back's step at which it happens
        std::function<bool()> fault;
        bool back;          // the volume is on the folder after the run (read-only)
        const char* cause;  // what the run says after the folder's name
        const char* log;
    };
    const std::string notBack = "the volume could not be given back to it as it was; the next start sets it right";
    const Case cases[] = {
        {"the folder it is mounted at first is out of inodes", "mount the volume",
         [&] {
             ::mkdir(staging.c_str(), 0700);
             return ::mount("full", staging.c_str(), "tmpfs", 0, "size=64k,nr_inodes=1") == 0;
         },
         false, notBack.c_str(), "Could not make a folder of this process's own"},
        {"the daemon that mounted it died", "move the volume onto its folder",
         [&] { return killAndWaitForItsEnd(programWithLastWord("ntfs-3g", mine.substr(1))); }, false,
         notBack.c_str(), "does not answer"},
        {"the drive turned read-only", "mount the volume", [&] { return setDeviceReadOnly(node, true); }, true,
         "the volume came back read-only, because the drive refuses writes now", "again, but read-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> faulted{false};
        TestSupport::CaptureLog log;
        DeviceTrimmer job(kDrive);
        {
            const NamedStep step(c.step, [&] { faulted = c.fault(); });
            ASSERT_EQ(job.start(), resOK);
            EXPECT_NE(runToEnd(job), resOK) << logText(log);
        }
        ASSERT_TRUE(faulted) << logText(log);
        ::umount2(staging.c_str(), MNT_DETACH);
        const TRIM::VolumeReport report = reportFor(job.volumeReports(), mine + "/");
        EXPECT_FALSE(wasTrimmed(report)) << logText(log);
        EXPECT_EQ(report.cause, mine + ": " + c.cause) << logText(log);
        EXPECT_TRUE(log.contains(c.log)) << logText(log);
        const std::vector<std::string> stack = stackAt(mine);
        if (c.back) {
            EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{mine}) << logText(log);
            EXPECT_EQ(stack.size(), 1u) << joined(stack);
            struct statvfs st {};
            ASSERT_EQ(::statvfs(mine.c_str(), &st), 0) << std::strerror(errno);
            EXPECT_TRUE(st.f_flag & ST_RDONLY);
        } else {
            // Not a dead mount, nor the bare folder: the read-only placeholder, until the next start.
            EXPECT_TRUE(Platform::VolumeLock::mountPointsOf(node).empty()) << joined(stack) << "\n" << logText(log);
            EXPECT_EQ(joined(stack), "tmpfs trovik-placeholder") << logText(log);
        }
        EXPECT_EQ(recordFiles().size(), 1u) << logText(log);

        TestSupport::CaptureLog sweep;
        Platform::removeWorkFileLeftovers();
        EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{mine}) << logText(sweep);
        EXPECT_EQ(joined(stackAt(mine)).rfind("fuseblk ", 0), 0u) << joined(stackAt(mine)) << "\n" << logText(sweep);
        EXPECT_EQ(stackAt(mine).size(), 1u) << joined(stackAt(mine));
        struct statvfs st {};
        EXPECT_EQ(::statvfs(mine.c_str(), &st), 0) << std::strerror(errno) << "\n" << logText(sweep);
        EXPECT_TRUE(recordFiles().empty()) << logText(sweep);
        refresh();
    }
    ASSERT_EQ(::umount2(mine.c_str(), 0), 0);
}

// A run killed while the volume is away from a folder of the user's own, and the drive refuses
// writes by the next start: the sweep mounts the volume back there read-only, says so, and keeps
// no record (the volume is back; nothing is left for a later start to do).
TEST_F(TrimTake, AVolumeTheNextStartMountsBackReadOnlyIsSaidAndLeavesNoRecord)
{
    attach();
    std::string node;
    ASSERT_NO_FATAL_FAILURE(takeDataOffItsFolder(node));
    const std::string mine = m_machine->folder() + "/mine";
    ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
    ASSERT_EQ(TestSupport::runTool("ntfs-3g " + node + " " + mine).exitCode, 0);
    refresh();
    ASSERT_TRUE(killWithAUsersMount(mine, std::nullopt, [](const std::string&) { return true; }));
    ASSERT_TRUE(setDeviceReadOnly(node, true));
    struct Writable {
        std::string node;
        ~Writable() { setDeviceReadOnly(node, false); }
    } writable{node};

    TestSupport::CaptureLog log;
    Platform::removeWorkFileLeftovers();
    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{mine}) << logText(log);
    struct statvfs st {};
    ASSERT_EQ(::statvfs(mine.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(st.f_flag & ST_RDONLY);
    EXPECT_TRUE(log.contains(mine + " again, but read-only")) << logText(log);
    EXPECT_EQ(joined(stackAt(mine)).find("trovik-placeholder"), std::string::npos) << joined(stackAt(mine));
    EXPECT_TRUE(recordFiles().empty()) << logText(log);
    ASSERT_EQ(::umount2(mine.c_str(), 0), 0);
}

}  // namespace TrimTakeTestUnit
