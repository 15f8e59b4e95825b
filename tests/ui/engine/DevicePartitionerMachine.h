// Test helper of the partitioner and the over-provisioning page: a machine with one 8 MiB
// drive whose first partition is an emulated NTFS volume model (EmulatedNtfsModel) with the
// content a test gives, put in as the process's storage backend; a fake volume that opens it;
// the partitioner run to its end; the partition's size read back with sfdisk and sgdisk.
#pragma once

#include "platform/emulated/EmulatedMachine.h"
#include "support/FakeDevices.h"
#include "support/MachineFixture.h"
#include "support/TempFolder.h"
#include "support/ToolRunner.h"
#include "ui/engine/DevicePartitioner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

namespace PartitionerTest {

using TrovikApp::DevicePartitionerThread;
using TrovikApp::PartitionerProgress;

inline constexpr u64 kMiB = 1ull << 20;
inline constexpr u64 kCluster = 4096;
inline const char* const kModelPath = "/dev/veldrin/sda1-ntfs";

// The size in sectors of partition 1 of an image, as sfdisk reads it; -1 when it cannot.
inline long long sfdiskSectors(const std::string& image)
{
    std::smatch m;
    const std::string dump = TestSupport::runTool("sfdisk -d '" + image + "' 2>/dev/null").output;
    static const std::regex entry("1 : start=\\s*\\d+, size=\\s*(\\d+)");
    return std::regex_search(dump, m, entry) ? std::stoll(m[1]) : -1;
}

// The same from sgdisk, which also checks the GPT's checksums and backup.
inline long long sgdiskSectors(const std::string& image)
{
    if (TestSupport::runTool("sgdisk -v '" + image + "' 2>&1").output.find("No problems found") == std::string::npos)
        return -2;
    std::smatch m;
    const std::string info = TestSupport::runTool("sgdisk -i 1 '" + image + "' 2>/dev/null").output;
    static const std::regex size("Partition size: (\\d+) sectors");
    return std::regex_search(info, m, size) ? std::stoll(m[1]) : -1;
}

// A machine with one 8 MiB drive whose first partition (2 MiB at 1 MiB: 511 clusters of 4 KiB)
// is an NTFS model with the given content.
class PartitionerMachine {
public:
    explicit PartitionerMachine(const std::string& content, const std::string& table = "gpt",
                                const std::string& partitionSize = "2M")
        : fixture("  <drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"8M\" table=\"" + table +
                      "\">\n    <partition size=\"" + partitionSize +
                      "\"/>\n  </drive>\n"
                      "  <ntfs-model path=\"" +
                      kModelPath + "\" root=\"{folder}/ntfs/\" drive=\"/dev/veldrin/sda\" partition=\"1\">\n" + content +
                      "  </ntfs-model>",
                  "op", "", TestSupport::MachineFixture::Install::Backend)
    {
        root = fixture.path("ntfs/");
        model = fixture.machine()->ntfsModel(kModelPath);
        volume = std::make_unique<TestSupport::FakeVolume>("LD:model", std::vector<std::string>{root});
        volume->setUniquePath(kModelPath);
    }

    // Runs the partitioner to its end (bounded) and answers its last progress.
    PartitionerProgress run(u64 targetBytes)
    {
        DevicePartitionerThread thread(volume.get(), targetBytes);
        EXPECT_TRUE(thread.start());
        waitForEnd(thread);
        PartitionerProgress progress;
        thread.getStatus(progress);
        return progress;
    }

    static void waitForEnd(DevicePartitionerThread& thread)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (thread.isRunning() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_FALSE(thread.isRunning()) << "the partitioner did not end";
    }

    // Every cluster of the file lies below the cluster count.
    bool below(const std::string& file, u64 clusters) const
    {
        for (const Platform::MachineNtfsRun& run : model->runs(file))
            if (run.lcn >= 0 && static_cast<u64>(run.lcn) + run.count > clusters)
                return false;
        return true;
    }

    std::string image() const { return fixture.path("sda.img"); }

    TestSupport::MachineFixture fixture;  // the machine as the process's storage backend
    std::string root;
    std::shared_ptr<Platform::EmulatedNtfsModel> model;
    std::unique_ptr<TestSupport::FakeVolume> volume;
};

}  // namespace PartitionerTest
