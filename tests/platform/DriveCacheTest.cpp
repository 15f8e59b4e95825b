// Dropping a drive's cache where there is none to drop (an image file: its cache is the file's
// own, which every reader shares) and where the drive cannot be opened (nothing is dropped:
// false, the OS error kept, and a warning, for what is read next may be old). Dropping the cache
// of a drive whose partition's device wrote behind its back is tried on loop devices by the
// clone controller's tests (CloneMachine).
#include "platform/DriveCache.h"
#include "platform/Errors.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>

namespace DriveCacheTestUnit {  // the unit's own names: test binaries are unity builds

TEST(DriveCache, AnImageHasNoCacheToDropAndADriveThatCannotBeOpenedIsReportedWithAWarning)
{
    TestSupport::TempRoot root;
    TestSupport::TempFolder folder;
    const std::string image = folder / "drive.img";
    std::ofstream(image) << "not a block device";
    struct Case {
        const char* name;
        std::string path;
        bool dropped;
        i32 error;
    };
    const Case cases[] = {
        {"an image file", image, true, Platform::ERROR_SUCCESS},
        {"a drive that is not there", folder / "gone", false, Platform::ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::CaptureLog log;
        Platform::setLastError(Platform::ERROR_SUCCESS);
        EXPECT_EQ(Platform::dropDriveCache(c.path), c.dropped);
        EXPECT_EQ(log.contains(Log::llWarning, "is not dropped"), !c.dropped);
        if (!c.dropped) {
            EXPECT_EQ(Platform::lastError(), c.error);
        }
    }
}

}  // namespace DriveCacheTestUnit
