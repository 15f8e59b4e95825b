// The Windows version a machine file names: read once per file, and again once the file is
// written anew.
#include "platform/emulated/EmulatedMachine.h"
#include "platform/OSVersion.h"
#include "platform/StorageBackend.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace OSVersionTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

namespace {

size_t warnings(const TestSupport::CaptureLog& log)
{
    size_t n = 0;
    for (const auto& e : log.entries())
        n += e.level == Log::llWarning && e.text.find("names no usable Windows version") != std::string::npos;
    return n;
}

TEST(OSVersion, ReadOncePerMachineFileAndAgainWhenItChanges)
{
    TestSupport::TempFolder folder;
    const std::string file = folder.write("m.xml", "<machine os-version=\"junk\"/>\n");
    ScopedStorageBackend backend(std::make_shared<EmulatedMachine>(file));
    TestSupport::CaptureLog log;
    // A version that does not read is logged once, not on every call.
    EXPECT_EQ(osVersion().major, 10u);
    EXPECT_EQ(osVersion().major, 10u);
    EXPECT_EQ(warnings(log), 1u);

    // The same file written anew: the next answer is the new version.
    folder.write("m.xml", "<machine os-version=\"6.1\"/>\n");
    EXPECT_EQ(osVersion().major, 6u);
    EXPECT_EQ(osVersion().minor, 1u);
    folder.write("m.xml", "<machine os-version=\"5.2\"/>\n");
    EXPECT_EQ(osVersion().major, 5u);
    EXPECT_EQ(osVersion().minor, 2u);
    EXPECT_EQ(warnings(log), 1u);

    // Another machine file.
    const std::string other = folder.write("other.xml", "<machine os-version=\"6.0\"/>\n");
    ScopedStorageBackend second(std::make_shared<EmulatedMachine>(other));
    EXPECT_EQ(osVersion().major, 6u);
    EXPECT_EQ(osVersion().minor, 0u);
}

}  // namespace

}  // namespace OSVersionTestUnit
