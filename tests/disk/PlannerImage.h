// Test helper for the layout planners: a sparse image file of any size in a temporary folder,
// written at byte offsets or with a planner's blocks, analysed through the chain the clone model
// uses (file, block reader, read-ahead cache, view) into a section tree; the test frame around it;
// and a loop device that shows the image to tools with another sector size.
#pragma once

#include "disk/layout/BlockReaderCache.h"
#include "disk/layout/BlockReaderCacheView.h"
#include "disk/layout/LayoutAnalyser.h"
#include "disk/engine/MBRPartitionTable.h"
#include "disk/ToolCommands.h"
#include "runtime/File.h"
#include "runtime/RandomAccessStreamBlockReader.h"
#include "support/LoopSetup.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace TestSupport {

// The section tree of an image file; keeps the chain beneath it alive.
class AnalysedImage {
public:
    AnalysedImage(const std::string& path, u32 blockSize) : m_file(path)
    {
        EXPECT_TRUE(m_file.open(false)) << path;
        m_reader = std::make_unique<Utils::RandomAccessStreamBlockReader>(&m_file, blockSize, 0, 0, 0);
        m_cache = std::make_unique<DeviceUtils::BlockReaderCache>(m_reader.get());
        m_view = std::make_unique<DeviceUtils::BlockReaderCacheView>(*m_cache);
        Disk::analyseDevice(*m_view, m_root);
    }
    ~AnalysedImage()
    {
        m_root.reset();
        m_view.reset();
        m_cache.reset();
    }

    const Disk::Section& disk() const { return *m_root; }

private:
    Files::File m_file;
    std::unique_ptr<Utils::RandomAccessStreamBlockReader> m_reader;
    std::unique_ptr<DeviceUtils::BlockReaderCache> m_cache;
    std::unique_ptr<DeviceUtils::BlockReaderCacheView> m_view;
    std::unique_ptr<Disk::Section> m_root;
};

class PlannerImage {
public:
    PlannerImage(const TempFolder& folder, const std::string& name, u64 size, u32 blockSize)
        : m_path(folder / name), m_blockSize(blockSize)
    {
        const int fd = ::open(m_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0) << m_path;
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << m_path;
        ::close(fd);
    }

    const std::string& path() const { return m_path; }
    u32 blockSize() const { return m_blockSize; }

    void write(u64 offset, const void* bytes, std::size_t length) const
    {
        const int fd = ::open(m_path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << m_path;
        EXPECT_EQ(::pwrite(fd, bytes, length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
        ::close(fd);
    }
    void write(u64 offset, const std::vector<u8>& bytes) const { write(offset, bytes.data(), bytes.size()); }

    // The blocks in their order, each at its block number.
    void write(const std::vector<Clone::MBRPartitionTable::Block>& blocks) const
    {
        for (const auto& b : blocks)
            write(b.lba * m_blockSize, b.bytes);
    }

    std::unique_ptr<AnalysedImage> analyse() const { return std::make_unique<AnalysedImage>(m_path, m_blockSize); }

private:
    std::string m_path;
    u32 m_blockSize;
};

// The frame of a planner test: a target image in a temporary folder, its section tree, and the
// planner that reads it.
template <typename Planner>
class PlannerTest : public ::testing::Test {
protected:
    // Analyses the target image as it is now and loads it into the planner.
    auto analyseAndLoad()
    {
        analysed = image->analyse();
        return planner.load(analysed->disk());
    }
    // An empty target (nothing written) handed to initEmpty.
    void empty(u64 size, u32 bs)
    {
        image = std::make_unique<PlannerImage>(folder, "target.img", size, bs);
        analysed = image->analyse();
        EXPECT_EQ(planner.initEmpty(analysed->disk()), 0u);
    }

    TempFolder folder;
    std::unique_ptr<PlannerImage> image;
    std::unique_ptr<AnalysedImage> analysed;
    Planner planner;
};

// An image attached as a loop device of the given sector size, detached when this goes. The
// device is empty where that cannot be done (not root, no loop devices).
class LoopDevice {
public:
    LoopDevice(const std::string& path, u32 sectorSize)
    {
        if (geteuid() != 0 || !haveTools({"losetup"}))
            return;
        m_device = attachWithLosetup("--sector-size " + std::to_string(sectorSize), path);
    }
    ~LoopDevice()
    {
        if (!m_device.empty() && !TestSupport::runTool("losetup -d " + TestSupport::shellQuoted(m_device)).succeeded())
            ADD_FAILURE() << "could not detach " << m_device;
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& device() const { return m_device; }

private:
    std::string m_device;
};

}  // namespace TestSupport
