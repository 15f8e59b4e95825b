// A drive opened exclusively for a clone run: who is refused, the machine file's write faults
// met through a block writer over the handle, and (root, loop devices) the table reload that
// adds the partitions the kernel did not make, the claim given up for the new volumes' mounts,
// and new volumes that appear in the volume model.
#include "support/MachineFixture.h"
#include "platform/BlockWriteGuard.h"
#include "platform/Errors.h"
#include "platform/ExclusiveTarget.h"
#include "platform/linux/LoopDevice.h"
#include "platform/linux/PartitionReload.h"
#include "platform/VolumeModel.h"
#include "runtime/ErrorMap.h"
#include "runtime/HandleBlockWriter.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace ExclusiveTargetTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

namespace {

constexpr const char* kDrive = "/dev/veldrin/sdt";

std::string driveXml(const std::string& attributes, const std::string& inner = "")
{
    return std::string("<drive path=\"") + kDrive + "\" image=\"t.img\" size=\"4M\" " + attributes + ">" + inner +
           "</drive>";
}

std::vector<u8> imageBytes(const std::string& image, u64 offset, u64 length)
{
    std::vector<u8> bytes(length);
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    return bytes;
}

}  // namespace

TEST(ExclusiveTarget, RefusesWhoeverElseHoldsTheDrive)
{
    TestSupport::TempRoot root;
    struct Case {
        const char* name;
        std::string xml;
        const char* path;
        int holder;  // 0 none, 1 another exclusive open, 2 a holder of its blocks, 3 a shared reader
        i32 error;   // 0: the open succeeds
    };
    const std::vector<Case> cases = {
        {"free drive", driveXml(""), kDrive, 0, 0},
        {"second exclusive open", driveXml(""), kDrive, 1, ERROR_SHARING_VIOLATION},
        {"someone holds its blocks", driveXml(""), kDrive, 2, ERROR_SHARING_VIOLATION},
        {"shared reader of the layer", driveXml(""), kDrive, 3, 0},
        {"drive refuses exclusive opens", driveXml("exclusive-open=\"refuse\""), kDrive, 0, ERROR_SHARING_VIOLATION},
        {"no medium", driveXml("media=\"no\""), kDrive, 0, ERROR_NOT_READY},
        {"not a machine drive", driveXml(""), "/dev/veldrin/other", 0, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::MachineFixture machine(c.xml);
        const std::string image = machine.folder() + "/t.img";
        std::ofstream(image, std::ios::binary).close();
        std::filesystem::resize_file(image, 4 << 20);
        ExclusiveTarget first;
        int other = -1;
        if (c.holder == 1) {
            ASSERT_TRUE(openExclusiveTarget(kDrive, false, ImageLock::flock, first));
        }
        if (c.holder == 2) {
            // Where the drive is a loop device its holder holds that exclusively; a plain image
            // is held with flock.
            machine.machine()->attachment().attach();
            const std::string loop = machine.machine()->attachment().loopPath(kDrive);
            other = ::open(loop.empty() ? image.c_str() : loop.c_str(), O_RDONLY | O_CLOEXEC | (loop.empty() ? 0 : O_EXCL));
            ASSERT_GE(other, 0);
            if (loop.empty()) {
                ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
            }
        }
        if (c.holder == 3)
            other = createFile(image, false, FileShare::readWriteDelete, FileDisposition::openExisting);
        ExclusiveTarget target;
        const bool opened = openExclusiveTarget(c.path, false, ImageLock::flock, target);
        EXPECT_EQ(opened, c.error == 0);
        if (!opened)
            EXPECT_EQ(lastError(), c.error);
        else
            EXPECT_EQ(target.size, 4u << 20);
        for (ExclusiveTarget* t : {&target, &first})
            if (t->handle != kInvalidFileHandle)
                closeHandle(t->handle);
        if (other >= 0)
            ::close(other);
        EmulatedMachine::release(machine.file());
    }
}

TEST(ExclusiveTarget, BlockWriterMeetsTheDrivesFailingBlocks)
{
    TestSupport::TempRoot root;
    TestSupport::MachineFixture machine(driveXml("", "<fail-writes lba=\"4\" count=\"2\" error=\"1117\"/>"));
    const std::string image = machine.folder() + "/t.img";
    std::ofstream(image, std::ios::binary).close();
    std::filesystem::resize_file(image, 4 << 20);
    const std::vector<u8> ones(8 * 512, 0x11);

    ExclusiveTarget target;
    ASSERT_TRUE(openExclusiveTarget(kDrive, false, ImageLock::flock, target));
    {
        Utils::HandleBlockWriter writer(target.handle, 512, target.size / 512, 0, target.hold);
        // Blocks 2 and 3 go down before the write fails at block 4; nothing behind it is written.
        EXPECT_EQ(writer.writeBlocks(2, 8, ones.data()), Utils::mapOSError(ERROR_IO_DEVICE));
        EXPECT_EQ(writer.writeBlocks(6, 2, ones.data()), resOK);
    }
    EXPECT_EQ(imageBytes(image, 2 * 512, 1024), std::vector<u8>(1024, 0x11));
    EXPECT_EQ(imageBytes(image, 4 * 512, 1024), std::vector<u8>(1024, 0));
    EXPECT_EQ(imageBytes(image, 6 * 512, 1024), std::vector<u8>(1024, 0x11));

    // The guard a device's own block writer gets: the drive by its image, nothing elsewhere.
    std::shared_ptr<BlockWriteGuard> guard = machineWriteGuard(image);
    ASSERT_NE(guard, nullptr);
    u64 writable = 0;
    EXPECT_EQ(guard->beforeWrite(3 * 512, 4 * 512, writable), ERROR_IO_DEVICE);
    EXPECT_EQ(writable, 512u);
    EXPECT_EQ(machineWriteGuard(machine.folder() + "/other.img"), nullptr);
    EmulatedMachine::release(machine.file());
}

TEST(ExclusiveTarget, LoopTargetReloadsItsTableAndSharesItForMounts)
{
    if (!LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices";
    TestSupport::TempRoot root;
    TestSupport::MachineFixture machine(driveXml(""));
    ASSERT_TRUE(machine.machine()->attachment().attach());
    const std::string loop = machine.machine()->attachment().loopPath(kDrive);
    ASSERT_FALSE(loop.empty());
    EXPECT_TRUE(machine.machine()->volumes().empty());

    ExclusiveTarget target;
    ASSERT_TRUE(openExclusiveTarget(kDrive, false, ImageLock::flock, target));
    EXPECT_TRUE(target.blockDevice);
    EXPECT_EQ(target.dataPath, loop);
    // Held: nobody else gets the block device exclusively.
    EXPECT_LT(::open(loop.c_str(), O_RDWR | O_EXCL | O_CLOEXEC), 0);

    // One MBR partition of 1 MiB at 1 MiB, written through the handle.
    std::vector<u8> mbr(512, 0);
    const u32 signature = 0x5eed1234, start = 2048, count = 2048;
    std::memcpy(&mbr[440], &signature, 4);
    mbr[446 + 4] = 0x07;
    std::memcpy(&mbr[446 + 8], &start, 4);
    std::memcpy(&mbr[446 + 12], &count, 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    u32 done = 0;
    u64 position = 0;
    ASSERT_TRUE(setFilePointer(target.handle, 0, 0, position));
    ASSERT_TRUE(writeFile(target.handle, mbr.data(), 512, done));

    ASSERT_TRUE(reloadPartitionTable(target.handle));
    const std::string node = partitionNode(loop, 1);
    ASSERT_FALSE(node.empty());
    // While the disk is claimed whole its partition cannot be claimed (a mount would fail) ...
    EXPECT_LT(::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC), 0);
    ASSERT_TRUE(releaseExclusiveClaim(target.handle));
    // ... once the claim is given up it can, and the handle still writes.
    const int claimed = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_GE(claimed, 0);
    if (claimed >= 0)
        ::close(claimed);
    ASSERT_TRUE(setFilePointer(target.handle, 0, 0, position));
    EXPECT_TRUE(writeFile(target.handle, mbr.data(), 512, done));

    // The new partition is a volume of the machine now, numbered after the existing ones.
    std::vector<VolumeRecord> volumes = machine.machine()->volumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].deviceNode, node);
    EXPECT_EQ(volumes[0].extents.at(0).offset, 1u << 20);
    closeHandle(target.handle);
    target.hold.reset();
    EmulatedMachine::release(machine.file());
}

}  // namespace ExclusiveTargetTestUnit
