// The names the clone page shows for result codes and file-system kinds.
#include "disk/model/ErrorCode.h"

#include <gtest/gtest.h>

namespace CloneNamesTestUnit {  // the unit's own names: test binaries are unity builds

TEST(CloneNames, ErrorCodesAndFileSystemTypes)
{
    const std::pair<u32, const char*> codes[] = {
        {0, "OK"}, {1, "Busy"}, {13, "CouldNotEnableBackupPrivilege"}, {37, "NotEnoughSpaceOnTarget"},
        {47, "TooManyPartitions"}, {48, ""}, {0xFFFFFFFF, ""},
    };
    for (const auto& [code, name] : codes)
        EXPECT_STREQ(Clone::errorCodeName(code), name) << code;
    EXPECT_EQ(Clone::TooManyPartitions, 47u);
    EXPECT_EQ(static_cast<u32>(Clone::FileSystemType::Unknown), 6u);

    const std::pair<u32, const char*> kinds[] = {
        {0, "FAT12"}, {3, "exFAT"}, {4, "NTFS"}, {6, "Unknown"}, {7, "Undefined"},
    };
    for (const auto& [type, name] : kinds)
        EXPECT_STREQ(Clone::fileSystemTypeName(type), name) << type;
}

}  // namespace CloneNamesTestUnit
