#include "platform/linux/DeviceIoLinux.h"
#include "platform/Errors.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

// A path that is no disk (a plain file) has neither caches nor failure prediction: the
// requests answer "not supported" as a disk driver that does not know them would.
namespace DeviceIoLinuxTestUnit {  // the unit's own names: test binaries are unity builds

TEST(DeviceIoLinux, PlainFileAnswersNotSupported)
{
    TestSupport::TempFolder folder;
    std::string path = folder.write("image", std::string(4096, '\0'));
    std::unique_ptr<Platform::Device> device = Platform::openLinuxDevice(path, Platform::GENERIC_READ_ACCESS, 7);
    ASSERT_TRUE(device);
    Platform::DiskCacheInformation cache = {};
    Platform::StoragePredictFailure prediction = {};
    u32 returned = 7;
    struct Case {
        u32 code;
        void* out;
        u32 size;
    };
    for (Case c : {Case{Platform::IOCTL_DISK_GET_CACHE_INFORMATION, &cache, sizeof(cache)},
                   Case{Platform::IOCTL_DISK_SET_CACHE_INFORMATION, nullptr, 0},
                   Case{Platform::IOCTL_STORAGE_PREDICT_FAILURE, &prediction, sizeof(prediction)}}) {
        const void* in = c.code == Platform::IOCTL_DISK_SET_CACHE_INFORMATION ? &cache : nullptr;
        u32 inSize = in ? sizeof(cache) : 0;
        EXPECT_FALSE(Platform::deviceIoControl(device.get(), c.code, in, inSize, c.out, c.size, &returned)) << c.code;
        EXPECT_EQ(Platform::lastError(), Platform::ERROR_INVALID_FUNCTION) << c.code;
        EXPECT_EQ(returned, 0u);
    }
}

}  // namespace DeviceIoLinuxTestUnit
