// Size texts, range texts and the layout lines of a small section tree.
#include "disk/model/CloneUtils.h"
#include "MemoryDataView.h"

#include <gtest/gtest.h>

namespace CloneUtilsTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;

// Checks CloneUtils' text and position helpers. These are binary and decimal size texts, the range
// list text, and the absolute offsets, block numbers and indented layout lines of a nested
// Disk::Section tree. Every expected value is worked out from inputs built in the test itself.
TEST(CloneUtils, SizeTextsInBinaryAndDecimalUnits)
{
    // Below 1024 the unit is left blank. The largest u64 shows 16383.99 P, not 16384.00 P, so
    // figures are cut short rather than rounded.
    const std::pair<u64, const char*> binary[] = {
        {0, "0.00  "},          {512, "512.00  "},        {1023, "1023.00  "},
        {1024, "1.00 k"},       {1536, "1.50 k"},         {1048576, "1.00 M"},
        {1ull << 60, "1024.00 P"}, {~0ull, "16383.99 P"},
    };
    for (const auto& [bytes, text] : binary)
        EXPECT_EQ(CloneUtils::formatSize(bytes), text) << bytes;

    // Decimal steps are 1000 apiece. 1999999 shows 1.99 M, again cut short.
    const std::pair<u64, const char*> decimal[] = {
        {999, "999.00  "}, {1000, "1.00 k"}, {1234567, "1.23 M"}, {1999999, "1.99 M"},
    };
    for (const auto& [bytes, text] : decimal)
        EXPECT_EQ(CloneUtils::formatSizeDecimal(bytes), text) << bytes;
}

TEST(CloneUtils, RangeListText)
{
    EXPECT_EQ(CloneUtils::rangeListText({}), "");
    // Each range prints as [start-end(length)>, with ranges separated by one space.
    EXPECT_EQ(CloneUtils::rangeListText({{0, 1048576}, {2097152, 3145728}}),
              "[0-1048576(1048576)> [2097152-3145728(1048576)>");
    EXPECT_EQ(CloneUtils::rangeListText({{10, 4}}), "[10-4(0)>");  // end before start: length 0
}

TEST(CloneUtils, PositionsAndLayoutLinesOfANestedTree)
{
    TestSupport::MemoryDataView view(std::vector<u8>(512 * 16), 512, 512ull * 300000);
    Disk::Section disk(view);
    // Child offsets are relative to their parent: the extended partition starts at block 2048 and
    // spans 204800 blocks.
    auto& extended = disk.addChild<Disk::Section>(Disk::SectionType::ExtendedMBRPartition, 512ull * 2048,
                                                  512ull * 204800);
    auto& logical = extended.addChild<Disk::Section>(Disk::SectionType::LogicalMBRPartition, 512ull * 63, 512);
    extended.addChild<Disk::Section>(Disk::SectionType::LogicalMBRPartition, 512ull * 100, 0);

    // The logical partition's absolute start is 2048 + 63 = 2111 blocks. Its exclusive end is one
    // 512-byte block later, at 2112.
    EXPECT_EQ(CloneUtils::sectionAbsoluteOffset(logical), 512ull * (2048 + 63));
    EXPECT_EQ(CloneUtils::sectionFirstBlock(logical), 2048u + 63);
    EXPECT_EQ(CloneUtils::sectionAbsoluteEnd(logical), 512ull * (2048 + 64));
    EXPECT_EQ(CloneUtils::sectionEndBlock(logical), 2048u + 64);

    std::vector<std::string> lines;
    // Depth 1 indents by two spaces, and each child level adds two more. The zero-sized logical
    // partition at 2048 + 100 prints [2148-2148>, 0 blocks, with the plural form.
    CloneUtils::layoutLines(extended, 1, lines);
    const std::vector<std::string> expected = {
        std::string("  ") + Disk::sectionTypeName(Disk::SectionType::ExtendedMBRPartition) +
            " at [2048-206848>, 204800 blocks",
        std::string("    ") + Disk::sectionTypeName(Disk::SectionType::LogicalMBRPartition) +
            " at [2111-2112>, 1 block",
        std::string("    ") + Disk::sectionTypeName(Disk::SectionType::LogicalMBRPartition) +
            " at [2148-2148>, 0 blocks",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace CloneUtilsTestUnit
