// Test helper for the snapshot helper and its client: a machine with one GPT drive holding an
// NTFS, a FAT and an exFAT volume, attached as a loop device with its volumes mounted (needs root and
// loop devices), in the test's own VELDRIN_ROOT; and checks that no snapshot is left behind.
#pragma once

#include "support/MachineFixture.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/linux/LoopDevice.h"
#include "platform/linux/VolumeSnapshotProvider.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

class SnapshotMachine {
public:
    static constexpr const char* kDrive = "/dev/veldrin/sda";

    SnapshotMachine()
        : m_machine(std::make_unique<MachineFixture>(
              "<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"112M\" table=\"gpt\">\n"
              "  <partition size=\"48M\" fs=\"ntfs\" label=\"SYS\"/>\n"
              "  <partition size=\"32M\" fs=\"vfat\" label=\"DATA\"/>\n"
              "  <partition fs=\"exfat\" label=\"MORE\"/>\n"
              "</drive>"))
    {
        if (!Platform::LoopDevice::available())
            return;
        m_attached = m_machine->machine()->attachment().attach();
        m_folders = m_machine->machine()->attachment().mountFolders(kDrive);
    }

    ~SnapshotMachine()
    {
        // Every mount goes before the root folder is removed.
        Platform::EmulatedMachine::release(m_machine->file());
        m_machine.reset();
    }

    // True when every volume is mounted.
    bool ready() const { return m_attached && m_folders.size() == 3; }
    const std::string& ntfsFolder() const { return m_folders.at(0); }
    const std::string& fatFolder() const { return m_folders.at(1); }
    const std::string& exfatFolder() const { return m_folders.at(2); }

    // What snapshots left in the system: mounts below the store, loop devices over its
    // images, and snapshot folders. Empty when nothing is left.
    static std::vector<std::string> leftovers()
    {
        std::vector<std::string> found;
        std::string store = Platform::snapshotStoreFolder();
        std::ifstream mounts("/proc/self/mountinfo");
        std::string line;
        while (std::getline(mounts, line))
            if (line.find(store) != std::string::npos)
                found.push_back("mount: " + line);
        if (DIR* dir = ::opendir("/sys/block")) {
            while (dirent* e = ::readdir(dir)) {
                std::ifstream backing(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
                std::string file;
                if (std::getline(backing, file) && file.find(store) != std::string::npos)
                    found.push_back(std::string("loop: ") + e->d_name + " " + file);
            }
            ::closedir(dir);
        }
        if (DIR* dir = ::opendir(store.c_str())) {
            while (dirent* e = ::readdir(dir)) {
                std::string name = e->d_name;
                if (name.rfind(Platform::kSnapshotNamePrefix, 0) == 0)
                    found.push_back("folder: " + name);
            }
            ::closedir(dir);
        }
        return found;
    }

private:
    TempRoot m_root;
    std::unique_ptr<MachineFixture> m_machine;
    bool m_attached = false;
    std::vector<std::string> m_folders;
};

inline std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// The (done, total) of each "PROGRESS <done> <total>" line of a helper's diagnostics, in order.
inline std::vector<std::pair<u64, u64>> progressLines(const std::string& diagnostics)
{
    std::vector<std::pair<u64, u64>> found;
    std::istringstream in(diagnostics);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        u64 done = 0, total = 0;
        if (words >> word && word == "PROGRESS" && words >> done >> total)
            found.emplace_back(done, total);
    }
    return found;
}

// Checks the progress lines of one copy: at least one, within their total, never going back,
// and the last at the total.
inline void expectCompleteProgress(const std::vector<std::pair<u64, u64>>& lines)
{
    ASSERT_FALSE(lines.empty());
    u64 previous = 0;
    for (const auto& [done, total] : lines) {
        EXPECT_LE(done, total);
        EXPECT_GE(done, previous);
        EXPECT_EQ(total, lines.back().second);
        previous = done;
    }
    EXPECT_GT(lines.back().second, 0u);
    EXPECT_EQ(lines.back().first, lines.back().second);
}

}  // namespace TestSupport
