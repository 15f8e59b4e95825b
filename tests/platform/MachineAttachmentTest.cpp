// The machine attachment's record and loop devices as a crash, a full state folder and a second
// program meet them: the record names each step whole (a line end in the state folder keeps
// its line), a step whose record cannot be written is not taken, and a loop device borrowed from
// another program presents the drive's image for as long as it is used.
#include "platform/emulated/MachineAttachment.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/MountInfo.h"
#include "platform/Paths.h"
#include "platform/StorageRecords.h"
#include "platform/linux/LoopDevice.h"
#include "support/CaptureLog.h"
#include "support/LockHolder.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace MachineAttachmentTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;
using Platform::LoopDevice;
using Platform::MachineAttachment;
using Platform::MachineDrive;

namespace {

// A drive over a fresh image whose first bytes are its mark; an ext4 volume over the whole image
// when asked.
MachineDrive markedDrive(const std::string& folder, const std::string& name, const std::string& mark,
                         const std::string& fileSystem = std::string())
{
    MachineDrive drive;
    drive.path = "/dev/veldrin/" + name;
    drive.image = folder + "/" + name + ".img";
    drive.sizeBytes = 8 << 20;
    drive.fs = fileSystem;
    std::ofstream(drive.image, std::ios::binary) << mark;
    fs::resize_file(drive.image, drive.sizeBytes);
    if (!fileSystem.empty()) {
        EXPECT_EQ(std::system(("mkfs.ext4 -q -F '" + drive.image + "' >/dev/null 2>&1").c_str()), 0);
    }
    return drive;
}

std::string backingFile(const std::string& loop)
{
    std::ifstream in("/sys/block/" + loop.substr(loop.rfind('/') + 1) + "/loop/backing_file");
    std::string line;
    std::getline(in, line);
    return line;
}

// The first bytes the device reads, as many as the mark has.
std::string firstBytes(const std::string& device, std::size_t count)
{
    std::string bytes(count, '\0');
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    const ssize_t n = ::pread(fd, bytes.data(), count, 0);
    ::close(fd);
    return n == static_cast<ssize_t>(count) ? bytes : std::string();
}

// The mounts whose folder lies below the folder.
int mountsBelow(const std::string& folder)
{
    int count = 0;
    for (const Platform::MountEntry& m : Platform::readMountInfo())
        if (m.folder.rfind(folder + "/", 0) == 0)
            ++count;
    return count;
}

using TestSupport::LockHolder;

}  // namespace

// A program that ended without letting its drives go, in a state folder whose path holds a line
// end and a blank: the next attachment's sweep reads its record back line by line and undoes its
// mount. (A record written unescaped split the mount's line at the line end, and the mount
// stayed.)
TEST(MachineAttachment, AnEndedProgramsMountsAreUndoneWhateverItsFolderIsNamed)
{
    if (!LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    TestSupport::TempRoot root("line\nend x");
    TestSupport::TempFolder images;
    const MachineDrive drive = markedDrive(images.path(), "sda", "", "ext4");
    MachineAttachment attachment({drive});
    ASSERT_TRUE(attachment.attach());
    ASSERT_EQ(attachment.mountFolders(drive.path).size(), 1u);
    const std::string folder = attachment.mountFolders(drive.path).front();
    ASSERT_TRUE(Platform::isMountPoint(folder));

    // The record as a program that has ended would have left it.
    const std::string attachments = Platform::stateFolder() + "/attachments";
    std::string record, file;
    for (const auto& entry : fs::directory_iterator(attachments)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        record = text.str();
        const std::string own = "pid " + std::to_string(::getpid()) + "\n";
        ASSERT_EQ(record.rfind(own, 0), 0u) << record;
        record.replace(0, own.size(), "pid 999999999\n");
        file = entry.path();
        std::ofstream(file, std::ios::binary) << record;
    }
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 3) << "pid, loop and mount, one line each:\n" << record;
    MachineAttachment::cleanLeftovers();
    EXPECT_FALSE(Platform::isMountPoint(folder));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(fs::path(folder).parent_path())) << "the ended attachment's folder goes with its mounts";
    attachment.release();
    EXPECT_EQ(mountsBelow(root.path()), 0);
}

// An ended program's whole record undoes nothing outside its own "<pid>-<n>" folder: a line that
// names a live attachment's mount, of the very device mounted there, leaves it mounted. The
// ended attachments' folders go: empty ones at once, one that still holds a mount (the
// placeholder of a volume that was away) once that mount is off.
TEST(MachineAttachment, AnEndedProgramsRecordUndoesOnlyBelowItsOwnFolder)
{
    if (!LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    TestSupport::TempRoot root("own-folder");
    TestSupport::TempFolder images;
    const MachineDrive drive = markedDrive(images.path(), "sda", "", "ext4");
    MachineAttachment live({drive});
    ASSERT_TRUE(live.attach());
    ASSERT_EQ(live.mountFolders(drive.path).size(), 1u);
    const std::string folder = live.mountFolders(drive.path).front();
    const std::string device = live.loopPath(drive.path);
    ASSERT_TRUE(Platform::isMountPoint(folder));

    const std::string state = Platform::stateFolder();
    const std::string ended = state + "/mounts/999999999-0", emptyEnded = state + "/mounts/999999998-3";
    const std::string held = state + "/mounts/999999997-1/sdb1";
    fs::create_directories(ended + "/sdb1");
    fs::create_directories(emptyEnded + "/sdc1");
    fs::create_directories(held);
    ASSERT_EQ(::mount("trovik-placeholder", held.c_str(), "tmpfs", MS_RDONLY, "size=4k"), 0);
    std::ofstream(state + "/attachments/999999999-0.rec", std::ios::binary)
        << "pid 999999999\nmount " << folder << " " << device << "\nmount " << ended << "/sdb1 " << device << "\n";

    MachineAttachment::cleanLeftovers();
    EXPECT_TRUE(Platform::isMountPoint(folder)) << "the live program's mount stays";
    EXPECT_FALSE(fs::exists(state + "/attachments/999999999-0.rec"));
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_FALSE(fs::exists(emptyEnded)) << "an ended attachment's empty folder goes";
    EXPECT_TRUE(Platform::isMountPoint(held)) << "a mount in an ended attachment's folder is not its to undo";
    ASSERT_EQ(::umount2(held.c_str(), 0), 0);
    MachineAttachment::cleanLeftovers();
    EXPECT_FALSE(fs::exists(fs::path(held).parent_path())) << "once its mount is off, the folder goes";
    EXPECT_TRUE(fs::exists(folder));
    live.release();
    EXPECT_EQ(mountsBelow(root.path()), 0);
}

// A state folder with no room for the attachment's record: the step the record would name is
// not taken, the log says why, and no mount or loop device is left. With no room at all the
// attach fails; with room for its first line only, the drive is not attached.
TEST(MachineAttachment, AFullStateFolderTakesNoStepItsRecordCannotName)
{
    if (!LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    struct Case {
        const char* what;
        unsigned long spareBlocks;  // blocks of the state folder left free
        bool attaches;
    };
    for (const Case& c : {Case{"no room at all", 0, false}, Case{"room for the first line only", 1, true}}) {
        SCOPED_TRACE(c.what);
        TestSupport::TempRoot root("full-state");
        TestSupport::TempFolder images;
        const MachineDrive drive = markedDrive(images.path(), "sda", "", "ext4");
        const std::string state = root.path() + "/state";
        fs::create_directories(state);
        ASSERT_EQ(::mount("veldrin-test-state", state.c_str(), "tmpfs", 0, "size=256k"), 0);
        struct Unmount {
            std::string folder;
            ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
        } unmount{state};
        fs::create_directories(state + "/attachments");
        struct statvfs st;
        ASSERT_EQ(::statvfs(state.c_str(), &st), 0);
        {
            std::ofstream filler(state + "/filler", std::ios::binary);
            filler << std::string((st.f_bavail - c.spareBlocks) * st.f_bsize, 'x');
        }
        ASSERT_EQ(::statvfs(state.c_str(), &st), 0);
        ASSERT_EQ(st.f_bavail, c.spareBlocks);

        TestSupport::CaptureLog log;
        MachineAttachment attachment({drive});
        EXPECT_EQ(attachment.attach(), c.attaches);
        if (!c.attaches) {
            EXPECT_EQ(Platform::lastError(), Platform::ERROR_DISK_FULL);
        }
        EXPECT_TRUE(log.contains("Could not write the attachment record")) << "the log names the cause";
        EXPECT_TRUE(log.contains(Platform::systemErrorText(Platform::ERROR_DISK_FULL)));
        EXPECT_EQ(attachment.loopPath(drive.path), "");
        EXPECT_EQ(LoopDevice::findAttached(Platform::resolvedPath(drive.image)), "");
        EXPECT_EQ(mountsBelow(state), 0);
        attachment.release();
    }
}

// Two programs on one machine: the second borrows the first's loop device. When the first lets
// it go and the kernel gives a loop device to another image, the borrower's device still reads
// its own drive's image, never the other one; a third program then borrows the device the
// borrower keeps and, finding its volume unmounted, mounts it.
TEST(MachineAttachment, ABorrowedLoopDeviceKeepsItsImage)
{
    if (!LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    TestSupport::TempRoot root("borrowed");
    TestSupport::TempFolder images;
    const MachineDrive drive = markedDrive(images.path(), "sda", "", "ext4");
    const MachineDrive other = markedDrive(images.path(), "sdb", "OTHER-SDB");
    const std::string image = Platform::resolvedPath(drive.image);

    MachineAttachment first({drive});
    ASSERT_TRUE(first.attach());
    const std::string loop = first.loopPath(drive.path);
    ASSERT_NE(loop, "");
    EXPECT_EQ(first.mountFolders(drive.path).size(), 1u);
    MachineAttachment borrower({drive});
    ASSERT_TRUE(borrower.attach());
    ASSERT_EQ(borrower.loopPath(drive.path), loop) << "the second program uses the first one's device";
    EXPECT_EQ(borrower.mountFolders(drive.path).size(), 0u) << "and its mount";

    first.release();
    LoopDevice stranger;
    ASSERT_TRUE(stranger.attach(other.image));
    const std::string used = borrower.loopPath(drive.path);
    ASSERT_NE(used, "");
    EXPECT_EQ(backingFile(used), image);
    EXPECT_EQ(firstBytes(used, 4096), firstBytes(image, 4096));
    EXPECT_NE(stranger.path(), used);

    MachineAttachment third({drive});
    ASSERT_TRUE(third.attach());
    EXPECT_EQ(third.loopPath(drive.path), used);
    ASSERT_EQ(third.mountFolders(drive.path).size(), 1u);
    EXPECT_TRUE(Platform::isMountPoint(third.mountFolders(drive.path).front()));
    third.release();

    // Once the borrowers let go too, the device is detached.
    borrower.release();
    EXPECT_EQ(LoopDevice::findAttached(image), "");
}

// The log's records as they come, from any thread; a thread can wait for one.
class WaitableLog : public TestSupport::CaptureLog {
public:
    // Whether a record containing the text came within the time.
    bool waitFor(const std::string& part, std::chrono::seconds within)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, within, [&] {
            return std::any_of(m_texts.begin(), m_texts.end(),
                               [&](const std::string& t) { return t.find(part) != std::string::npos; });
        });
    }

protected:
    void dispatch(const Log::LogRecord& record) override
    {
        CaptureLog::dispatch(record);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.push_back(record.text());
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_texts;
};

// Another program halted in the middle of its attach keeps the drive image's lock: an attach
// waiting for it ends once its thread is asked to stop, and attaches nothing of that drive. (A
// wait deaf to the stop lasted for as long as the other program held the lock.)
TEST(MachineAttachment, AWaitForAnotherProgramsAttachEndsOnTheThreadsStop)
{
    if (!LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    TestSupport::TempRoot root("attach-stop");
    TestSupport::TempFolder images;
    const MachineDrive drive = markedDrive(images.path(), "sda", "", "ext4");
    const std::string image = Platform::resolvedPath(drive.image);
    LockHolder holder(drive.image);
    ASSERT_TRUE(holder.holding());

    WaitableLog log;
    MachineAttachment attachment({drive});
    std::atomic<bool> stop{false};
    std::future<bool> attached = std::async(std::launch::async, [&] {
        const Platform::ThreadStopScope scope([&] { return stop.load(); });
        return attachment.attach();
    });
    // The stop comes once the attach waits for the image (its first look at the lock failed),
    // however long a loaded machine takes to get there.
    const std::string waiting = "Waiting for another program's attach of " + drive.image;
    const bool waited = log.waitFor(waiting, std::chrono::seconds(60));
    EXPECT_TRUE(waited) << "the attach never waited for the other program";
    EXPECT_EQ(attached.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the attach ended while the other program held the image";
    stop = true;
    // The holder keeps the image locked all along: a wait deaf to the stop would never end
    // before it is gone, so any bound tells the two apart; this one holds on a loaded machine.
    const bool heard = attached.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    holder.kill();
    const bool result = attached.get();
    ASSERT_TRUE(waited);
    ASSERT_TRUE(heard) << "the stop was not heard";
    EXPECT_TRUE(result);
    EXPECT_EQ(attachment.loopPath(drive.path), "");
    EXPECT_TRUE(attachment.mountFolders(drive.path).empty());
    EXPECT_EQ(LoopDevice::findAttached(image), "");
    attachment.release();
    EXPECT_EQ(mountsBelow(root.path()), 0);
}

namespace {

// Puts a FIFO or a listening socket at the path; false when it cannot.
bool makeSpecialFile(const std::string& path, bool fifo, int& socketFd)
{
    socketFd = -1;
    if (fifo)
        return ::mkfifo(path.c_str(), 0600) == 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return socketFd >= 0 && ::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Lets a reader blocked in open() on the FIFO go, so that a test whose code waits there still
// ends.
void releaseFifoReaders(const std::string& path)
{
    for (int i = 0; i < 50; ++i) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

// A FIFO or socket at a drive image's path: the geometry query and the attach refuse it at once,
// naming it, and the machine's other drives are attached. (The open of a FIFO waited for a writer,
// deaf to a stop.)
TEST(MachineAttachment, AnImageThatIsNoRegularFileOrBlockDeviceIsRefusedWithoutWaiting)
{
    TestSupport::TempRoot root("attach-fifo");
    TestSupport::TempFolder images;
    const bool loops = LoopDevice::available();
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a socket");
        const std::string special = images.path() + (fifo ? "/fifo.img" : "/socket.img");
        int socketFd = -1;
        ASSERT_TRUE(makeSpecialFile(special, fifo, socketFd));
        struct CloseSocket {
            int fd;
            ~CloseSocket()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } closeSocket{socketFd};

        TestSupport::CaptureLog log;
        u32 blockSize = 0;
        u64 blockCount = 0;
        i32 error = 0;
        std::future<bool> queried = std::async(std::launch::async, [&] {
            const bool ok = Platform::queryGeometry(special, blockSize, blockCount);
            error = Platform::lastError();
            return ok;
        });
        const bool queryEnded = queried.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!queryEnded && fifo)
            releaseFifoReaders(special);
        EXPECT_TRUE(queryEnded) << "the geometry query waited on the image";
        EXPECT_FALSE(queried.get());
        EXPECT_EQ(error, Platform::ERROR_OPEN_FAILED);
        EXPECT_TRUE(log.contains(Log::llWarning, "Refusing the image " + special));

        if (!loops)
            continue;
        MachineDrive refused;
        refused.path = "/dev/veldrin/sdb";
        refused.image = special;
        refused.sizeBytes = 8 << 20;
        const MachineDrive other = markedDrive(images.path(), fifo ? "sdc" : "sdd", "", "ext4");
        MachineAttachment attachment({refused, other});
        std::future<bool> attached = std::async(std::launch::async, [&] { return attachment.attach(); });
        const bool attachEnded = attached.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!attachEnded && fifo)
            releaseFifoReaders(special);
        ASSERT_TRUE(attachEnded) << "the attach waited on the image";
        EXPECT_TRUE(attached.get());
        EXPECT_EQ(attachment.loopPath(refused.path), "");
        EXPECT_NE(attachment.loopPath(other.path), "");
        EXPECT_EQ(attachment.mountFolders(other.path).size(), 1u);
        attachment.release();
        EXPECT_EQ(mountsBelow(root.path()), 0);
    }
    if (!loops)
        GTEST_SKIP() << "the attach needs root and loop devices; the geometry query was checked";
}

// A stop that comes while a drive is attached ends the attach there: the drive's volumes are not
// mounted, and the next drive is not attached. (The attach went on through every drive of the
// machine, seconds for a stopping program.)
TEST(MachineAttachment, AStopDuringTheAttachEndsItBeforeTheNextDrive)
{
    if (!LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    TestSupport::TempRoot root("attach-stop-next");
    TestSupport::TempFolder images;
    const MachineDrive first = markedDrive(images.path(), "sda", "", "ext4");
    const MachineDrive second = markedDrive(images.path(), "sdb", "", "ext4");
    const std::string firstImage = Platform::resolvedPath(first.image);
    MachineAttachment attachment({first, second});
    // The stop comes once the first drive's loop device stands.
    std::future<bool> attached = std::async(std::launch::async, [&] {
        const Platform::ThreadStopScope scope([&] { return !LoopDevice::findAttached(firstImage).empty(); });
        return attachment.attach();
    });
    ASSERT_EQ(attached.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(attached.get());
    EXPECT_NE(attachment.loopPath(first.path), "");
    EXPECT_TRUE(attachment.mountFolders(first.path).empty());
    EXPECT_EQ(attachment.loopPath(second.path), "");
    EXPECT_EQ(LoopDevice::findAttached(Platform::resolvedPath(second.image)), "");
    attachment.release();
    EXPECT_EQ(mountsBelow(root.path()), 0);
    EXPECT_EQ(LoopDevice::findAttached(firstImage), "");
}

}  // namespace MachineAttachmentTestUnit
