// Test helper for the clone performer: a clone model built by hand. Each disk is a section tree
// over a blank memory view of its own size and sector size, analysed as the model analyses a
// real disk; a partition's volume gets a Windows volume (file system, sizes, resizability,
// roles) only when the test gives it one.
#pragma once

#include "support/Sizes.h"
#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/CloneManagerImpl.h"
#include "disk/CloneModelFakes.h"
#include "disk/model/CloneOSVolume.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/layout/GPTSections.h"
#include "disk/layout/MBRSections.h"
#include "disk/MemoryDataView.h"
#include "disk/engine/PerformerImpl.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {


inline Disk::GPTPartitionEntry gptTypeEntry(const char* type)
{
    Disk::GPTPartitionEntry e;
    Utils::Guid guid;
    guid.parse(type);
    std::memcpy(e.bytes.data(), guid.bytes.data(), 16);
    return e;
}

inline constexpr const char* kEFISystemType = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
inline constexpr const char* kMicrosoftReservedType = "e3c9e316-0b5c-4db8-817d-f92df00215ae";
inline constexpr const char* kBasicDataType = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";

class PerformerModel {
public:
    PerformerModel() = default;
    PerformerModel(const PerformerModel&) = delete;
    PerformerModel& operator=(const PerformerModel&) = delete;

    // A disk of the model; build adds the sections of its layout (nothing: a blank disk).
    Clone::DeviceImpl& addDisk(u64 size, u32 sectorSize, const std::function<void(Disk::Section&)>& build = {})
    {
        views.push_back(std::make_unique<MemoryDataView>(std::vector<u8>(sectorSize), sectorSize, size));
        auto tree = std::make_unique<Disk::SectionDisk>(*views.back());
        if (build)
            build(*tree);
        else
            tree->addChild<Disk::SectionUnknown>(0, size);
        auto disk = std::make_unique<Clone::DeviceImpl>(&manager);
        const u32 number = static_cast<u32>(manager.devices.size());
        disk->identifier = "PD:disk" + std::to_string(number);
        disk->path = "/dev/disk" + std::to_string(number);
        disk->deviceNumber = number;
        disk->size = size;
        disk->sectorSize = sectorSize;
        EXPECT_EQ(disk->analyseLayout(*tree), resOK);
        disk->rootSection = std::move(tree);
        manager.devices.push_back(std::move(disk));
        return *manager.devices.back();
    }

    // An MBR disk with one primary partition (type 7) per size, from 1 MiB on, each holding a
    // file system of that kind over the whole partition.
    Clone::DeviceImpl& mbrDisk(const std::vector<u64>& sizes, Disk::SectionType fileSystem = Disk::SectionType::NTFSFileSystem,
                               u32 sectorSize = 512, u8 firstStatus = 0x80)
    {
        return addDisk(diskSizeFor(sizes), sectorSize, [&](Disk::Section& root) {
            root.addChild<Disk::SectionMasterBootRecord>(512);
            u64 offset = kMiB;
            for (size_t i = 0; i < sizes.size(); ++i) {
                auto& p = root.addChild<Disk::SectionPrimaryMBRPartition>(
                    offset, sizes[i], mbrEntry(i == 0 ? firstStatus : 0, 7));
                p.addChild<Disk::Section>(fileSystem, 0, sizes[i]);
                offset += sizes[i];
            }
            if (offset < diskSizeFor(sizes))
                root.addChild<Disk::SectionUnallocated>(offset, diskSizeFor(sizes) - offset);
        });
    }

    // A GPT disk with one entry per type, each of that size from 1 MiB on; a basic-data entry
    // holds an NTFS file system, an EFI System one a FAT32 file system.
    Clone::DeviceImpl& gptDisk(const std::vector<std::pair<const char*, u64>>& entries, u32 sectorSize = 512)
    {
        std::vector<u64> sizes;
        for (const auto& e : entries)
            sizes.push_back(e.second);
        const u64 size = diskSizeFor(sizes);
        return addDisk(size, sectorSize, [&](Disk::Section& root) {
            root.addChild<Disk::SectionGUIDPTProtectiveMBR>(512);
            u64 offset = kMiB;
            for (const auto& [type, bytes] : entries) {
                auto& p = root.addChild<Disk::SectionGUIDPartition>(offset, bytes, gptTypeEntry(type));
                if (std::strcmp(type, kBasicDataType) == 0)
                    p.addChild<Disk::Section>(Disk::SectionType::NTFSFileSystem, 0, bytes);
                else if (std::strcmp(type, kEFISystemType) == 0)
                    p.addChild<Disk::Section>(Disk::SectionType::FAT32FileSystem, 0, bytes);
                offset += bytes;
            }
        });
    }

    // Gives the partition's volume a Windows volume; an NTFS one with free space is resizable
    // down to the used bytes.
    Clone::OSVolume& windowsVolume(Clone::PartitionImpl& partition, Clone::FileSystemType type, u64 freeBytes = 0)
    {
        Clone::SimpleVolumeImpl& volume = *partition.simpleVolume;
        auto v = std::make_unique<Clone::OSVolume>();
        v->fileSystemType = type;
        v->totalSize = volume.size;
        v->freeSize = freeBytes;
        v->usedSize = volume.size - freeBytes;
        v->guid = Utils::Guid::generate();
        v->mountPoints = {std::string(1, m_nextLetter--) + ":\\"};
        v->extents = {{partition.device->deviceNumber, partition.offset, volume.size}};
        volume.osVolume = v.get();
        volume.fileSystemType = type;
        volume.resizable = type == Clone::FileSystemType::NTFS;
        volume.minimumSize = volume.resizable ? volume.size - freeBytes : volume.size;
        manager.osVolumes.push_back(std::move(v));
        return *manager.osVolumes.back();
    }

    // The views go last, after the trees that read them.
    std::vector<std::unique_ptr<MemoryDataView>> views;
    TempRoot root;
    Clone::ManagerImpl manager{nullptr};

private:
    static u64 diskSizeFor(const std::vector<u64>& sizes)
    {
        u64 size = 2 * kMiB;
        for (u64 s : sizes)
            size += s;
        return size;
    }

    char m_nextLetter = 'K';
};

// A job on the performer: target, scheme and the clear flag, then the sources in their order.
inline void setUpJob(Clone::PerformerImpl& performer, Clone::DeviceImpl& target, Clone::PartitionScheme scheme,
                     bool clear, const std::vector<Clone::PartitionImpl*>& partitions)
{
    ASSERT_EQ(performer.setTarget(&target), Clone::OK);
    ASSERT_EQ(performer.setTargetPartitionScheme(scheme), Clone::OK);
    performer.setClearTarget(clear);
    for (Clone::PartitionImpl* p : partitions)
        ASSERT_EQ(performer.addSource(p), Clone::OK);
}

}  // namespace TestSupport
