#include "runtime/Random.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace RandomTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

TEST(Random64, TakesBits8To15OfEightDrawsMostSignificantFirst)
{
    std::srand(4242);
    u64 expected = 0;
    for (int i = 0; i < 8; ++i)
        expected = (expected << 8) | static_cast<u64>((std::rand() >> 8) & 0xFF);
    const int after = std::rand();

    std::srand(4242);
    EXPECT_EQ(Utils::random64(), expected);
    // Exactly eight draws were taken.
    EXPECT_EQ(std::rand(), after);
    EXPECT_NE(Utils::random64(), Utils::random64());
}

}  // namespace

}  // namespace RandomTestUnit
