// Test helpers for the clone model: a storage backend whose volumes, running Windows and
// volume targets the test decides (with a count of the global names opened), and section trees
// built by hand over a blank memory view.
#pragma once

#include "disk/layout/MBRSections.h"
#include "disk/layout/Section.h"
#include "disk/MemoryDataView.h"
#include "platform/StorageBackend.h"
#include "platform/VolumeModel.h"
#include "support/TempFolder.h"

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// A volume target that answers its extents.
class FakeVolumeTarget : public Platform::VolumeOnlyTarget {
public:
    FakeVolumeTarget(std::string path, std::vector<Platform::StorageExtent> extents, i32 error = 0)
        : VolumeOnlyTarget(std::move(path)), m_extents(std::move(extents)), m_error(error)
    {
    }
    i32 admit(u32) override { return 0; }
    i32 volumeExtents(std::vector<Platform::StorageExtent>& out) override
    {
        out = m_extents;
        return m_error;
    }

private:
    std::vector<Platform::StorageExtent> m_extents;
    i32 m_error;
};

// A machine of the test's making: the running Windows's version (also in a machine file of
// its own), the volumes and the Windows the test sets, and global volume names by number.
class FakeVolumeBackend : public Platform::StorageBackend {
public:
    explicit FakeVolumeBackend(const std::string& version) : m_version(version)
    {
        m_file = m_folder.write("machine.xml", "<machine><drive path=\"/d\" image=\"d.img\"/>"
                                               "<windows version=\"" + version +
                                                   "\" system-drive=\"/d\" system-partition=\"1\"/></machine>");
        m_windows.systemVolume = {"/d", 1};
    }

    std::string machineFile() const override { return m_file; }
    std::unique_ptr<Platform::StorageTarget> openTarget(const std::string& path, u32, u32, i32& error) override
    {
        const std::string prefix = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume";
        if (path.rfind(prefix, 0) == 0) {
            ++globalOpens;
            auto it = globalExtents.find(std::stoul(path.substr(prefix.size())));
            if (it != globalExtents.end())
                return std::make_unique<FakeVolumeTarget>(path, it->second);
        }
        for (const Platform::VolumeRecord& v : records)
            if (path == "\\\\?\\Volume{" + v.guid + "}")
                return std::make_unique<FakeVolumeTarget>(path, v.extents, failingExtents.count(v.guid) ? 1117 : 0);
        error = 2;
        return nullptr;
    }
    std::vector<Platform::StorageRecord> storageRecords() override { return {}; }
    bool volumeName(const std::string&, std::string&, i32& error) override
    {
        error = 2;
        return false;
    }
    std::vector<std::string> mountFolders() override { return {}; }
    std::vector<Platform::VolumeRecord> volumes() override { return records; }
    const Platform::MachineWindows* runningWindows() const override { return &m_windows; }
    Platform::OSVersion osVersion() override
    {
        Platform::OSVersion version;
        Platform::parseOSVersion(m_version.c_str(), version);
        return version;
    }

    std::vector<Platform::VolumeRecord> records;
    std::map<u32, std::vector<Platform::StorageExtent>> globalExtents;
    std::set<std::string> failingExtents;  // GUIDs whose extent request fails with error 1117
    u32 globalOpens = 0;

private:
    std::string m_version;
    TempFolder m_folder;
    std::string m_file;
    Platform::MachineWindows m_windows;
};

// A disk view of zeros for section trees built by hand.
inline MemoryDataView& blankView()
{
    static MemoryDataView view(std::vector<u8>(1024), 512, 1ull << 30);
    return view;
}

inline Disk::MBRPartitionEntry mbrEntry(u8 status, u8 type)
{
    Disk::MBRPartitionEntry e;
    e.status = status;
    e.type = type;
    return e;
}

}  // namespace TestSupport
