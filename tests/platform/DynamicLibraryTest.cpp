#include "platform/DynamicLibrary.h"
#include "platform/Errors.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

namespace DynamicLibraryTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// The C math library is on every Linux system and exports plain C functions.
constexpr const char* kMathLibrary = "libm.so.6";

TEST(DynamicLibraryTest, LoadsByNameAndFindsExports)
{
    Platform::DynamicLibrary library(kMathLibrary);
    ASSERT_TRUE(library.isLoaded());
    auto cosine = library.function<double (*)(double)>("cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

    Platform::setLastError(Platform::ERROR_SUCCESS);
    EXPECT_EQ(library.symbol("noSuchExportHere"), nullptr);
    EXPECT_EQ(Platform::lastError(), 127);  // ERROR_PROC_NOT_FOUND
}

TEST(DynamicLibraryTest, MissingLibraryIsReportedAsModuleNotFound)
{
    Platform::setLastError(Platform::ERROR_SUCCESS);
    Platform::DynamicLibrary library("libno-such-library-here.so");
    EXPECT_FALSE(library.isLoaded());
    EXPECT_EQ(Platform::lastError(), 126);  // ERROR_MOD_NOT_FOUND
    EXPECT_EQ(library.symbol("cos"), nullptr);
}

TEST(DynamicLibraryTest, OwnershipMovesAndCloseUnloads)
{
    Platform::DynamicLibrary first(kMathLibrary);
    Platform::DynamicLibrary second(std::move(first));
    EXPECT_FALSE(first.isLoaded());
    EXPECT_TRUE(second.isLoaded());
    second.close();
    EXPECT_FALSE(second.isLoaded());
    EXPECT_TRUE(second.open(kMathLibrary));
}

TEST(DynamicLibraryTest, ModuleFileNameIsTheRunningExecutable)
{
    char buffer[4096];
    size_t length = Platform::moduleFileName(buffer, sizeof(buffer));
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::string(buffer, length), Platform::modulePath());

    // A buffer too small for the whole path gives no path rather than a cut one.
    char small[4];
    EXPECT_EQ(Platform::moduleFileName(small, sizeof(small)), 0u);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace

}  // namespace DynamicLibraryTestUnit
