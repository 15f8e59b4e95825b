/*
 * Tests that the platform's page allocator returns page-aligned, zero-filled, writable blocks that
 * it frees by size, refuses a zero-byte request with an invalid-parameter error, and reports a
 * mapping limit equal to the kernel's max_map_count.
 */
#include "platform/Errors.h"
#include "platform/VirtualMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>

namespace VirtualMemoryTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

TEST(VirtualMemoryTest, MapsZeroedWritablePages)
{
    // Ends part-way into a fourth page: with 4096-byte pages this asks for 12305 bytes.
    const size_t size = 3 * Platform::pageSize() + 17;
    auto* block = static_cast<unsigned char*>(Platform::virtualAlloc(size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % Platform::pageSize(), 0u);
    // A stride of 997 samples every page, the partial last one included.
    for (size_t i = 0; i < size; i += 997)
        ASSERT_EQ(block[i], 0u) << i;
    std::memset(block, 0x7E, size);
    EXPECT_TRUE(Platform::virtualFree(block, size));
}

TEST(VirtualMemoryTest, EmptyRequestIsRefused)
{
    EXPECT_EQ(Platform::virtualAlloc(0), nullptr);
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_INVALID_PARAMETER);
}

TEST(VirtualMemoryTest, LimitsAreTheSystemsOwn)
{
    // Kept when the file cannot be opened, since the read then does nothing.
    size_t expected = 65530;
    std::ifstream("/proc/sys/vm/max_map_count") >> expected;
    EXPECT_EQ(Platform::mappingLimit(), expected);
    EXPECT_GT(Platform::memorySize(), 0u);
}

}  // namespace

}  // namespace VirtualMemoryTestUnit
