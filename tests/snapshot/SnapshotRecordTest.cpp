// A snapshot whose record cannot be written (a full state folder) is not taken: each step is
// recorded before it is taken, so the snapshot fails at the first record it cannot write, with
// the reason, and leaves the volume writable and nothing of itself behind.
#include "SnapshotMachine.h"
#include "platform/Errors.h"
#include "platform/linux/VolumeSnapshotProvider.h"
#include "support/TmpfsMount.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace SnapshotRecordTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::SnapshotMachine;

TEST(SnapshotRecord, AFullStoreFailsTheSnapshotAtTheRecordItCannotWrite)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    SnapshotMachine machine;
    ASSERT_TRUE(machine.ready()) << "the machine's volumes are not mounted";
    const std::string store = Platform::snapshotStoreFolder();
    ASSERT_TRUE(Platform::VolumeSnapshotProvider::prepareStore());
    TestSupport::TmpfsMount full(store, "size=256k,mode=0700");
    ASSERT_TRUE(full.mounted());
    ASSERT_TRUE(Platform::VolumeSnapshotProvider::prepareStore());
    // Room for no line, then for the first line (the owner's) only.
    for (unsigned long spare : {0ul, 1ul}) {
        SCOPED_TRACE("blocks left: " + std::to_string(spare));
        ASSERT_TRUE(full.fill(spare));

        Platform::VolumeSnapshotProvider snapshot;
        std::string step;
        EXPECT_FALSE(snapshot.create(machine.fatFolder(), "full", step));
        EXPECT_EQ(step, "WriteSnapshotRecord");
        EXPECT_EQ(Platform::lastError(), Platform::ERROR_DISK_FULL);
        EXPECT_FALSE(snapshot.exists());
        // Nothing but the store's own tmpfs.
        std::vector<std::string> found = SnapshotMachine::leftovers();
        std::erase_if(found,
                      [](const std::string& line) { return line.find(" veldrin-test-tmpfs ") != std::string::npos; });
        EXPECT_EQ(found, std::vector<std::string>());
        EXPECT_TRUE(TestSupport::writeText(machine.fatFolder() + "/after.txt", "still writable"));
    }
}

}  // namespace SnapshotRecordTestUnit
