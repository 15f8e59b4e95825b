// The file copier between two NTFS volumes opened in-process through libntfs-3g: a source made
// through libntfs-3g itself (what an ntfs-3g mount cannot show or carry: a sparse file, a 1 MiB
// named stream, a WOF-style reparse point with its own stream, a short name, the label) is
// copied into a small fresh volume, and ntfs-3g's own tools (ntfsinfo, ntfscat, ntfslabel,
// ntfsfix) must find every piece alike on the target. The byte ranges a snapshot copies of a
// volume must make a whole volume on their own.
//
// Volumes are image files below the test's folder: no root, mount or loop device is needed.
#include "disk/engine/FileCopyManager.h"
#include "disk/engine/FormatterNTFS.h"
#include "disk/layout/NTFSSection.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/model/NTFSTemplateImage.h"

#include "disk/FileCopyRun.h"
#include "disk/FormattedImage.h"
#include "disk/NtfsRawWriter.h"
#include "disk/ToolCommands.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "runtime/HandleBlockWriter.h"
#include "platform/linux/NtfsBackupTree.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>
#include <vector>

namespace NtfsInProcessCopyTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::runTool;
using TestSupport::toolOutput;

namespace {

using TestSupport::NtfsRawWriter;
using TestSupport::wofReparse;
constexpr s64 kMiB = 1 << 20;

std::vector<u8> pattern(size_t size, u8 seed) { return TestSupport::ntfsPattern(size, seed); }

bool makeVolume(const std::string& image, long mib, const std::string& label)
{
    {
        std::ofstream create(image);
    }
    if (truncate(image.c_str(), mib << 20) != 0)
        return false;
    const std::string labelOption = label.empty() ? std::string() : " -L " + TestSupport::quoted(label);
    return runTool("mkntfs -q -Q -F" + labelOption + " " + TestSupport::quoted(image), true).status == 0;
}

std::string bytesText(const std::vector<u8>& bytes) { return std::string(bytes.begin(), bytes.end()); }

using TestSupport::formatVolume;

// The smallest size the clone model offers for the NTFS volume in an image: what its copy needs,
// from its figures and a walk of its MFT.
u64 minimumOf(const std::string& image, u64 size)
{
    std::ifstream in(image, std::ios::binary);
    const Disk::VolumeBytesReader read = [&](u64 at, u32 length, u8* out) {
        in.seekg(static_cast<std::streamoff>(at));
        return static_cast<bool>(in.read(reinterpret_cast<char*>(out), length));
    };
    Disk::NTFSVolumeState state;
    Disk::NTFSCopyGrowth growth;
    if (!Disk::readNTFSVolumeState(read, size, state) || !Disk::readNTFSCopyGrowth(read, size, growth))
        return 0;
    return Clone::SimpleVolumeImpl::leastSizeOfNtfs(size, state.totalBytes() - state.freeBytes(), growth);
}

class NtfsInProcessCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::haveTools({"mkntfs", "ntfsinfo", "ntfscat", "ntfslabel", "ntfsfix"}))
            GTEST_SKIP() << "needs the NTFS tools (ntfs-3g); scripts/setup installs them";
        m_source = m_folder.path() + "/source.img";
        m_target = m_folder.path() + "/target.img";
        ASSERT_TRUE(makeVolume(m_source, 64, "Système"));
        // Smaller than the sparse file's length: a dense copy cannot fit.
        ASSERT_TRUE(makeVolume(m_target, 48, ""));
    }

    // Copies the whole source volume into the target, the label with it.
    void copyVolume()
    {
        auto source = Platform::NtfsBackupTree::open(m_source, false);
        auto target = Platform::NtfsBackupTree::open(m_target, true);
        ASSERT_TRUE(source && target);
        Clone::FileCopyManager copier;
        ASSERT_EQ(TestSupport::copyTree(copier, *source, *target), resOK) << copier.cause();
        ASSERT_TRUE(target->setLabel(source->label()));
        ASSERT_TRUE(target->close());
        ASSERT_TRUE(source->close());
        const auto check = runTool("ntfsfix -n " + TestSupport::quoted(m_target), true);
        EXPECT_EQ(check.status, 0) << check.out;
    }

    std::string cat(const std::string& image, const std::string& file, const std::string& options = "",
                    const std::string& filter = "")
    {
        return toolOutput("ntfscat -f " + options + " " + TestSupport::quoted(image) + " " + TestSupport::quoted(file) +
                          filter);
    }
    std::string info(const std::string& image, const std::string& file)
    {
        return toolOutput("ntfsinfo -f -F " + TestSupport::quoted(file) + " " + TestSupport::quoted(image));
    }

    TestSupport::TempRoot m_root;
    TestSupport::CaptureLog m_log;
    TestSupport::TempFolder m_folder;
    std::string m_source;
    std::string m_target;
};

TEST_F(NtfsInProcessCopyTest, SparseFileKeepsItsHolesAndFlag)
{
    const std::vector<u8> head = pattern(kMiB, 1), middle = pattern(kMiB, 2);
    {
        NtfsRawWriter w(m_source);
        ASSERT_TRUE(w.ok());
        ntfs_inode* ni = w.create("sparse.bin");
        ASSERT_NE(ni, nullptr);
        ASSERT_TRUE(NtfsRawWriter::truncate(ni, 200 * kMiB));
        ASSERT_TRUE(NtfsRawWriter::write(ni, nullptr, 0, head));
        ASSERT_TRUE(NtfsRawWriter::write(ni, nullptr, 100 * kMiB, middle));
        ntfs_inode_close(ni);
    }
    copyVolume();
    const std::string described = info(m_target, "/sparse.bin");
    EXPECT_NE(described.find("SPARSE_FILE"), std::string::npos) << described;
    EXPECT_NE(described.find("Data size:\t\t 209715200"), std::string::npos) << described;
    // Two 1 MiB blocks allocated, not 200 MiB.
    const std::string allocated = TestSupport::matchedText(described, "Compressed size:\\s+(\\d+)");
    EXPECT_LE(std::stoll(allocated), 4 * kMiB) << described;
    EXPECT_EQ(cat(m_target, "/sparse.bin", "", " | md5sum"), cat(m_source, "/sparse.bin", "", " | md5sum"));
}

TEST_F(NtfsInProcessCopyTest, NamedStreamOfOneMebibyteTravelsWhole)
{
    const std::vector<u8> big = pattern(kMiB, 3);
    {
        NtfsRawWriter w(m_source);
        ASSERT_TRUE(w.ok());
        ntfs_inode* ni = w.create("streams.txt");
        ASSERT_NE(ni, nullptr);
        ASSERT_TRUE(NtfsRawWriter::write(ni, nullptr, 0, pattern(100, 4)));
        ASSERT_TRUE(NtfsRawWriter::write(ni, "big", 0, big));
        ASSERT_TRUE(NtfsRawWriter::write(ni, "empty", 0, {}));
        ntfs_inode_close(ni);
    }
    copyVolume();
    EXPECT_EQ(cat(m_target, "/streams.txt", "-a 0x80 -n big"), bytesText(big));
    EXPECT_EQ(cat(m_target, "/streams.txt"), bytesText(pattern(100, 4)));
    EXPECT_NE(info(m_target, "/streams.txt").find("'empty'"), std::string::npos);
}

TEST_F(NtfsInProcessCopyTest, ReparsePointKeepsItsDataAndItsOwnStream)
{
    const std::vector<u8> compressed = pattern(3000, 5), reparse = wofReparse();
    {
        NtfsRawWriter w(m_source);
        ASSERT_TRUE(w.ok());
        ntfs_inode* ni = w.create("kernel.dll");
        ASSERT_NE(ni, nullptr);
        ASSERT_TRUE(NtfsRawWriter::truncate(ni, 65536));
        ASSERT_TRUE(NtfsRawWriter::write(ni, "WofCompressedData", 0, compressed));
        ASSERT_EQ(ntfs_set_ntfs_reparse_data(ni, reinterpret_cast<const char*>(reparse.data()), reparse.size(), 0), 0);
        ntfs_inode_close(ni);
    }
    copyVolume();
    EXPECT_EQ(cat(m_target, "/kernel.dll", "-a 0x80 -n WofCompressedData"), bytesText(compressed));
    EXPECT_EQ(cat(m_target, "/kernel.dll", "-a 0xC0"), bytesText(reparse));
    const std::string described = info(m_target, "/kernel.dll");
    EXPECT_NE(described.find("REPARSE_POINT"), std::string::npos) << described;
    EXPECT_NE(described.find("Data size:\t\t 65536"), std::string::npos) << described;
}

TEST_F(NtfsInProcessCopyTest, LabelShortNamesAndTimesTravel)
{
    {
        NtfsRawWriter w(m_source);
        ASSERT_TRUE(w.ok());
        ntfs_inode* ni = w.create("Program Settings.conf");
        ASSERT_NE(ni, nullptr);
        ntfs_inode_close(ni);
        ASSERT_TRUE(w.setShortName("Program Settings.conf", "PROGRA~1.CON"));
        // Four different times, years before the copy.
        ni = w.open("Program Settings.conf");
        ASSERT_NE(ni, nullptr);
        ni->creation_time = cpu_to_sle64(130000000000000000ll);
        ni->last_data_change_time = cpu_to_sle64(130100000000000000ll);
        ni->last_mft_change_time = cpu_to_sle64(130200000000000000ll);
        ni->last_access_time = cpu_to_sle64(130300000000000000ll);
        NInoSetDirty(ni);
        NInoFileNameSetDirty(ni);
        ntfs_inode_close(ni);
    }
    copyVolume();
    EXPECT_EQ(toolOutput("ntfslabel -f " + TestSupport::quoted(m_target)), "Système\n");
    const std::string target = info(m_target, "/Program Settings.conf");
    EXPECT_NE(target.find("PROGRA~1.CON"), std::string::npos) << target;
    // The four times of the standard information, as the source has them.
    const std::string source = info(m_source, "/Program Settings.conf");
    for (const char* time : {"File Creation Time:", "File Altered Time:", "MFT Changed Time:", "Last Accessed Time:"})
        EXPECT_NE(TestSupport::matchedText(source, std::string(time) + "\\s+([^\\n]+)").find(" 201"), std::string::npos)
            << source;
    for (const char* time : {"File Creation Time:", "File Altered Time:", "MFT Changed Time:", "Last Accessed Time:"})
        EXPECT_EQ(TestSupport::matchedText(target, std::string(time) + "\\s+([^\\n]+)"),
                  TestSupport::matchedText(source, std::string(time) + "\\s+([^\\n]+)"))
            << time;
}

// What a snapshot copies of a volume: its clusters in use and the boot sector's backup after
// them. Those ranges alone, holes elsewhere, must be a whole volume to the NTFS tools, also
// where the bitmap marks a file's clusters free (a damaged volume that ntfsfix still calls
// clean): the file's clusters are copied all the same, and the disagreement is logged.
TEST_F(NtfsInProcessCopyTest, TheUsedRangesAloneMakeTheVolume)
{
    const std::vector<u8> data = pattern(3 * kMiB + 123, 7);
    for (const bool unmarked : {false, true}) {
        SCOPED_TRACE(unmarked ? "the file's first run marked free" : "an intact volume");
        const std::string source = m_folder.path() + "/ranges.img";
        ASSERT_TRUE(makeVolume(source, 64, "Système"));
        s64 lcn = 0, length = 0;
        {
            NtfsRawWriter w(source);
            ASSERT_TRUE(w.ok());
            ntfs_inode* ni = w.create("data.bin");
            ASSERT_NE(ni, nullptr);
            ASSERT_TRUE(NtfsRawWriter::write(ni, nullptr, 0, data));
            ntfs_inode_close(ni);
            if (unmarked) {
                ASSERT_TRUE(w.unmarkFirstRun("data.bin", lcn, length));
            }
        }
        if (unmarked) {
            const auto check = runTool("ntfsfix -n " + TestSupport::quoted(source), true);
            ASSERT_EQ(check.status, 0) << "ntfsfix finds no fault in the source: " << check.out;
        }
        std::vector<std::pair<u64, u64>> ranges;
        ASSERT_TRUE(Platform::NtfsBackupTree::usedRanges(source, ranges));
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.front().first, 0u);  // the boot sector
        EXPECT_EQ(ranges.back().first + ranges.back().second, u64(64 * kMiB));  // its backup
        u64 used = 0;
        for (size_t i = 0; i < ranges.size(); ++i) {
            used += ranges[i].second;
            if (i > 0) {
                EXPECT_GT(ranges[i].first, ranges[i - 1].first + ranges[i - 1].second);  // apart and in order
            }
        }
        EXPECT_LT(used, u64(16 * kMiB));
        EXPECT_EQ(m_log.contains(Log::llWarning, "(data.bin) uses clusters " + std::to_string(lcn) + "+" +
                                                     std::to_string(length) + ", which the bitmap marks free"),
                  unmarked);

        const std::string copy = m_folder.path() + "/copy.img";
        {
            std::ifstream in(source, std::ios::binary);
            std::fstream out(copy, std::ios::binary | std::ios::out | std::ios::trunc);
            ASSERT_EQ(truncate(copy.c_str(), 64 * kMiB), 0);
            std::vector<char> bytes;
            for (const auto& [offset, length] : ranges) {
                bytes.resize(length);
                in.seekg(static_cast<std::streamoff>(offset));
                in.read(bytes.data(), static_cast<std::streamsize>(length));
                out.seekp(static_cast<std::streamoff>(offset));
                out.write(bytes.data(), static_cast<std::streamsize>(length));
            }
            ASSERT_TRUE(in && out);
        }
        const auto check = runTool("ntfsfix -n " + TestSupport::quoted(copy), true);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_TRUE(cat(copy, "/data.bin") == bytesText(data)) << "the copy's file differs from the source's";
        EXPECT_EQ(toolOutput("ntfslabel -f " + TestSupport::quoted(copy)), "Système\n");
        ASSERT_EQ(unlink(copy.c_str()), 0);
        ASSERT_EQ(unlink(source.c_str()), 0);
    }
}

// A few hundred folders, each with enough entries for an index block, then one file far
// larger than the 16 MiB that the folders' index blocks leave between them on the new volume:
// the file is given its clusters in pieces and arrives whole, at the source's own size and at
// its minimum.
TEST_F(NtfsInProcessCopyTest, ALargeFileAfterManyFoldersFitsBetweenTheirIndexBlocks)
{
    constexpr u64 kSize = 256 * kMiB;
    const std::string source = m_folder.path() + "/folders.img";
    ASSERT_TRUE(makeVolume(source, kSize >> 20, ""));
    const std::vector<u8> big = pattern(150 * kMiB + 4321, 9);
    {
        NtfsRawWriter w(source);
        ASSERT_TRUE(w.ok());
        for (int i = 0; i < 300; ++i) {
            const std::string folder = "folder-" + std::to_string(i);
            ASSERT_NE(w.createIn("/", folder.c_str(), S_IFDIR), 0u);
            for (int j = 0; j < 20; ++j)
                ASSERT_NE(w.createIn(("/" + folder).c_str(), ("note-" + std::to_string(j) + ".txt").c_str(), S_IFREG), 0u);
        }
        // Written in pieces: libntfs-3g cannot place it in one call here either.
        ASSERT_NE(w.createIn("/", "Users", S_IFDIR), 0u);
        ASSERT_NE(w.createIn("/Users", "big.bin", S_IFREG), 0u);
        ntfs_inode* ni = w.open("/Users/big.bin");
        ASSERT_NE(ni, nullptr);
        for (size_t at = 0; at < big.size(); at += 4 * kMiB) {
            const auto end = big.begin() + static_cast<std::ptrdiff_t>(std::min(big.size(), at + 4 * kMiB));
            ASSERT_TRUE(NtfsRawWriter::write(ni, nullptr, static_cast<s64>(at), {big.begin() + static_cast<std::ptrdiff_t>(at), end}));
        }
        ntfs_inode_close(ni);
    }
    const u64 minimum = minimumOf(source, kSize);
    ASSERT_GT(minimum, u64(big.size()));
    ASSERT_LT(minimum, kSize);
    for (const u64 size : {kSize, minimum}) {
        SCOPED_TRACE("a target of " + std::to_string(size) + " bytes");
        const std::string target = m_folder.path() + "/fit.img";
        ASSERT_TRUE(formatVolume(target, size));
        ASSERT_NO_FATAL_FAILURE(TestSupport::copyNtfsVolume(source, target));
        const auto check = runTool("ntfsfix -n " + TestSupport::quoted(target), true);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(cat(target, "/Users/big.bin", "", " | md5sum"), cat(source, "/Users/big.bin", "", " | md5sum"));
        EXPECT_NE(toolOutput("ntfsls -f -p /folder-299 " + TestSupport::quoted(target)).find("note-19.txt"),
                  std::string::npos);
        ASSERT_EQ(unlink(target.c_str()), 0);
    }
}

// A target whose free space is in pieces of 64 KiB, each after a cluster in use (a long-used
// volume's): libntfs-3g takes one piece of every 32,768 clusters in a call, so not even a
// mebibyte fits in one. A file that takes nearly all that space, and small files beside it,
// arrive whole: the file's clusters are given in steps down to a piece's size.
TEST_F(NtfsInProcessCopyTest, AFileNearlyAsLargeAsAFragmentedTargetsFreeSpaceFitsInItsPieces)
{
    u64 pieces = 0;
    {
        NtfsRawWriter w(m_target);
        ASSERT_TRUE(w.ok());
        pieces = w.cutFreeSpace(16);
    }
    ASSERT_GT(pieces, 500u);
    s64 free = 0;
    {
        NtfsRawWriter w(m_target);
        ASSERT_TRUE(w.ok());
        ASSERT_EQ(ntfs_volume_get_free_space(w.volume()), 0);
        free = w.volume()->free_clusters * w.volume()->cluster_size;
    }
    // Room left for the copy's records and index blocks.
    const std::vector<u8> big = pattern(static_cast<size_t>(free - 2 * kMiB + 4321), 5);
    {
        NtfsRawWriter w(m_source);
        ASSERT_TRUE(w.ok());
        ntfs_inode* ni = w.create("big.bin");
        ASSERT_NE(ni, nullptr);
        ASSERT_TRUE(NtfsRawWriter::write(ni, nullptr, 0, big));
        ntfs_inode_close(ni);
        for (int i = 0; i < 20; ++i) {
            ntfs_inode* small = w.create(("small-" + std::to_string(i) + ".txt").c_str());
            ASSERT_NE(small, nullptr);
            ASSERT_TRUE(NtfsRawWriter::write(small, nullptr, 0, pattern(static_cast<size_t>(3000 + i * 4096), 6)));
            ntfs_inode_close(small);
        }
    }
    {
        auto source = Platform::NtfsBackupTree::open(m_source, false);
        auto target = Platform::NtfsBackupTree::open(m_target, true);
        ASSERT_TRUE(source && target);
        Clone::FileCopyManager copier;
        ASSERT_EQ(TestSupport::copyTree(copier, *source, *target), resOK) << copier.cause();
        ASSERT_TRUE(target->close());
    }
    const auto check = runTool("ntfsfix -n " + TestSupport::quoted(m_target), true);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(cat(m_target, "/big.bin", "", " | md5sum"), cat(m_source, "/big.bin", "", " | md5sum"));
    EXPECT_EQ(cat(m_target, "/small-19.txt"), bytesText(pattern(3000 + 19 * 4096, 6)));
}

// A volume that truly lacks the room still fails as full, naming the file.
TEST_F(NtfsInProcessCopyTest, AFileLargerThanTheFreeSpaceFailsAsOutOfSpace)
{
    {
        NtfsRawWriter w(m_source);
        ASSERT_TRUE(w.ok());
        ntfs_inode* ni = w.create("toolarge.bin");
        ASSERT_NE(ni, nullptr);
        ASSERT_TRUE(NtfsRawWriter::write(ni, nullptr, 0, pattern(52 * kMiB, 8)));
        ntfs_inode_close(ni);
    }
    auto source = Platform::NtfsBackupTree::open(m_source, false);
    auto target = Platform::NtfsBackupTree::open(m_target, true);
    ASSERT_TRUE(source && target);
    Clone::FileCopyManager copier;
    EXPECT_EQ(TestSupport::copyTree(copier, *source, *target), resOutOfSpace);
    const Utils::ErrorInfo cause = copier.cause();
    EXPECT_NE(cause.what.find("toolarge.bin"), std::string::npos) << cause;
    EXPECT_EQ(cause.osError, Platform::ERROR_DISK_FULL) << cause;
}

TEST_F(NtfsInProcessCopyTest, OpeningRefusesWhatIsNoNtfsAndAVolumeOpenForReadingTakesNoNewFile)
{
    const std::string blank = m_folder.path() + "/blank.img";
    {
        std::ofstream create(blank);
    }
    ASSERT_EQ(truncate(blank.c_str(), 8 << 20), 0);
    EXPECT_EQ(Platform::NtfsBackupTree::open(blank, false), nullptr);
    EXPECT_NE(Platform::lastError(), 0);

    auto reading = Platform::NtfsBackupTree::open(m_source, false);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->open("/new.txt", Platform::BackupTree::Open::create), nullptr);
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_ACCESS_DENIED);
}

}  // namespace

}  // namespace NtfsInProcessCopyTestUnit
