// Test helpers for the clone performer's actions: a performer with a source disk and a target
// disk of the clone model built by hand (partitions, volumes and Windows volumes as a test
// needs them), the run's context and action list, and a machine file whose drives back the two
// disks when an action reaches their blocks.
#pragma once

#include "support/MachineFixture.h"
#include "disk/CloneModelFakes.h"
#include "support/Sizes.h"
#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/CloneManagerImpl.h"
#include "disk/model/CloneOSVolume.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/engine/PerformContext.h"
#include "disk/engine/PerformerAction.h"
#include "disk/engine/PerformerActionManager.h"
#include "disk/engine/PerformerImpl.h"
#include "platform/emulated/EmulatedMachine.h"
#include "runtime/BlockWriter.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {


// Bytes of a file, or a stretch of it.
inline std::vector<u8> fileBytes(const std::string& path, u64 offset, u64 length)
{
    std::vector<u8> bytes(length);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

inline void writeBytes(const std::string& path, u64 offset, const std::vector<u8>& bytes)
{
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void makeImage(const std::string& path, u64 size)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(path, size);
}

// A machine of the test's making whose volumes are folders (each volume's first mount folder),
// for reading and for writing; a volume without one cannot be read yet.
class FolderVolumes : public FakeVolumeBackend {
public:
    FolderVolumes() : FakeVolumeBackend("6.1") {}
    bool volumeFolder(const Platform::VolumeRecord& volume, std::string& folder, i32& error) override
    {
        if (volume.mountFolders.empty()) {
            error = Platform::ERROR_UNRECOGNIZED_VOLUME;
            return false;
        }
        folder = volume.mountFolders.front();
        return true;
    }
    bool writableVolumeFolder(const Platform::VolumeRecord& volume, std::string& folder, i32& error) override
    {
        return volumeFolder(volume, folder, error);
    }
};

// A performer over two hand-made disks. The disks' paths are drives of the machine file when
// the test gives one (see machineDrives).
class ActionBench {
public:
    static constexpr const char* kSourcePath = "/dev/veldrin/sda";
    static constexpr const char* kTargetPath = "/dev/veldrin/sdb";

    ActionBench()
    {
        source.identifier = "PD:SOURCE";
        source.path = kSourcePath;
        source.sectorSize = 512;
        source.size = 64 * kMiB;
        source.deviceNumber = 0;
        target.identifier = "PD:TARGET";
        target.path = kTargetPath;
        target.sectorSize = 512;
        target.size = 64 * kMiB;
        target.deviceNumber = 1;
        performer.target = &target;
        performer.targetScheme = Clone::PartitionScheme::MBR;
    }
    ~ActionBench()
    {
        performer.sources.clear();
        if (m_machine)
            Platform::EmulatedMachine::release(m_machine->file());
    }
    ActionBench(const ActionBench&) = delete;
    ActionBench& operator=(const ActionBench&) = delete;

    // The machine with the two disks as drives (image files sda.img and sdb.img of the disks'
    // sizes) and whatever else the test puts inside each <drive> element.
    TestSupport::MachineFixture& machineDrives(const std::string& sourceInner = "",
                                               const std::string& targetInner = "",
                                               const std::string& sourceAttributes = "",
                                               const std::string& targetAttributes = "")
    {
        m_machine = std::make_unique<TestSupport::MachineFixture>(
            driveXml(kSourcePath, "sda.img", source.size, sourceAttributes, sourceInner) +
            driveXml(kTargetPath, "sdb.img", target.size, targetAttributes, targetInner));
        makeImage(sourceImage(), source.size);
        makeImage(targetImage(), target.size);
        return *m_machine;
    }
    TestSupport::MachineFixture& machine() { return *m_machine; }
    std::string sourceImage() const { return m_machine->folder() + "/sda.img"; }
    std::string targetImage() const { return m_machine->folder() + "/sdb.img"; }

    // A partition of a disk; with a file system, a volume of that type (resizable NTFS when
    // os is given and the type is NTFS), backed by the Windows volume os.
    Clone::PartitionImpl& addPartition(Clone::DeviceImpl& disk, u64 offset, u64 size,
                                       Clone::FileSystemType type = Clone::FileSystemType::Unknown,
                                       Clone::OSVolume* os = nullptr)
    {
        auto partition = std::make_unique<Clone::PartitionImpl>(&disk);
        partition->identifier = disk.identifier + ":P" + std::to_string(disk.partitions.size() + 1);
        partition->offset = offset;
        partition->size = size;
        partition->partitionScheme = disk.partitionScheme == Clone::PartitionScheme::GPT ? Clone::PartitionScheme::GPT
                                                                                         : Clone::PartitionScheme::MBR;
        if (type != Clone::FileSystemType::Unknown || os) {
            partition->simpleVolume = std::make_unique<Clone::SimpleVolumeImpl>(partition.get());
            partition->simpleVolume->fileSystemType = type;
            partition->simpleVolume->size = size;
            partition->simpleVolume->osVolume = os;
            partition->simpleVolume->resizable = os && type == Clone::FileSystemType::NTFS;
        }
        disk.partitions.push_back(std::move(partition));
        return *disk.partitions.back();
    }

    // A Windows volume owned by the bench.
    Clone::OSVolume& addOSVolume(Clone::FileSystemType type, const std::string& guid,
                                 std::vector<std::string> mountPoints = {})
    {
        auto volume = std::make_unique<Clone::OSVolume>();
        volume->guid.parse(guid);
        volume->fileSystemType = type;
        volume->mountPoints = std::move(mountPoints);
        m_osVolumes.push_back(std::move(volume));
        return *m_osVolumes.back();
    }

    // A source entry planned at that place of the target.
    Clone::PerformerImpl::SourceEntry& addSource(Clone::PartitionImpl& partition, u64 targetOffset, u64 targetSize)
    {
        Clone::PerformerImpl::SourceEntry entry;
        entry.partition = &partition;
        entry.newSize = targetSize;
        entry.targetOffset = targetOffset;
        entry.targetSize = targetSize;
        performer.sources.push_back(std::move(entry));
        return performer.sources.back();
    }

    Clone::ManagerImpl manager{nullptr};
    Clone::DeviceImpl source{&manager};
    Clone::DeviceImpl target{&manager};
    Clone::PerformerImpl performer{&manager};
    Clone::PerformContext context{&performer};
    Clone::PerformerActionManager actions;

private:
    static std::string driveXml(const char* path, const char* image, u64 size, const std::string& attributes,
                                const std::string& inner)
    {
        return std::string("<drive path=\"") + path + "\" image=\"" + image + "\" size=\"" + std::to_string(size) +
               "\" " + attributes + ">" + inner + "</drive>\n";
    }

    std::unique_ptr<TestSupport::MachineFixture> m_machine;
    std::vector<std::unique_ptr<Clone::OSVolume>> m_osVolumes;
};

}  // namespace TestSupport
