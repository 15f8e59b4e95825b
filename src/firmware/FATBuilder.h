// Writes a complete FAT16 volume image (no partition table) from a tree of files held as
// streams: boot sector, two FATs, the fixed 512-entry root directory, subdirectories and file
// data, choosing the smallest cluster size that keeps the volume within FAT16's cluster range.
// With a boot loader file and a boot sector template the volume boots the SYSLINUX loader: the
// loader is placed first, in consecutive clusters, and patchLdlinux ties boot sector and loader
// together.
#pragma once

#include "runtime/ProgressSink.h"
#include "runtime/Result.h"
#include "runtime/Stream.h"
#include "runtime/Types.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Disk {

class FATBuilderDirEntry;
class ImageOutput;
struct FATDateTime;

// A file or a directory of the tree.
class FATBuilderFSEntry {
public:
    static constexpr u32 typeDirectory = 0;
    static constexpr u32 typeFile = 1;

    FATBuilderFSEntry(FATBuilderDirEntry* parent, std::string name, u32 type)
        : parent(parent), name(std::move(name)), type(type)
    {
    }
    virtual ~FATBuilderFSEntry() = default;
    FATBuilderFSEntry(const FATBuilderFSEntry&) = delete;
    FATBuilderFSEntry& operator=(const FATBuilderFSEntry&) = delete;

    FATBuilderDirEntry* parent;
    std::string name;
    // 0 for the root and for an empty file, which own no cluster.
    u32 firstCluster = 0;
    u32 type;
};

class FATBuilderFileEntry : public FATBuilderFSEntry {
public:
    FATBuilderFileEntry(FATBuilderDirEntry* parent, std::string name, Utils::RandomAccessStream* stream)
        : FATBuilderFSEntry(parent, std::move(name), typeFile), stream(stream)
    {
    }
    std::unique_ptr<Utils::RandomAccessStream> stream;
};

class FATBuilderDirEntry : public FATBuilderFSEntry {
public:
    FATBuilderDirEntry(FATBuilderDirEntry* parent, std::string name)
        : FATBuilderFSEntry(parent, std::move(name), typeDirectory)
    {
    }
    // In byte order of the names.
    std::map<std::string, std::unique_ptr<FATBuilderFSEntry>> children;
};

// Told how far the image has been written; answering false asks the builder to stop. It is
// the progress sink every medium builder reports to.
using FATBuilderProgressCallback = Threads::ProgressSink;

class FATBuilder {
public:
    static constexpr u32 kRootEntries = 512;
    static constexpr u32 kMinimumClusters = 4094;
    static constexpr u32 kMaximumClusters = 65518;
    // The sectors after the loader's data where it keeps its settings (its ADV).
    static constexpr u32 kLoaderSettingsSectors = 2;

    FATBuilder() = default;
    ~FATBuilder() = default;
    FATBuilder(const FATBuilder&) = delete;
    FATBuilder& operator=(const FATBuilder&) = delete;

    // Takes ownership of the stream. Backslashes count as '/', a leading '/' is optional, and
    // the path is stored upper case. Every component must be a valid 8.3 name (1 to 8
    // characters, optionally a dot and 1 to 3 more, from A-Z, 0-9 and ! # $ % & ' ( ) - @ ^ _ `
    // { } ~). A refused path (invalid name, an existing name, a path through a file) deletes
    // the stream, answers null and makes write fail, so an image never silently lacks a file.
    FATBuilderFileEntry* addFile(const std::string& path, Utils::RandomAccessStream* stream);
    // addFile, remembering the entry as the boot loader (placed at cluster 2 and patched).
    FATBuilderFileEntry* setBootLoader(const std::string& path, Utils::RandomAccessStream* stream);
    // Reads the 512-byte boot sector template; the stream stays the caller's. False, keeping
    // no template, for any other size.
    bool setBootSector(Utils::RandomAccessStream* stream);

    // Lays out and writes the image from the output's start. resOK; resInvalidConfiguration
    // without files or template, after a refused addFile, or when the loader cannot be
    // patched; resOutOfSpace when no cluster size up to 32 KiB fits or the root holds more than
    // 511 entries (both before anything is written); resCancelled when a progress report is
    // refused; resIOError when a source gives fewer bytes than its size or the output takes
    // fewer than it was given; the mapped OS error when the output cannot be sized. The root's
    // first entry is the volume label, so it holds 511 files and directories.
    Result write(Utils::RandomAccessStream* output);

    // Cluster count the tree needs with the given cluster size, 256 KiB spare included.
    u32 clustersNeeded(u32 clusterSize) const;

    // Copies the loader's boot code into the boot sector and patches the sector pointers, the
    // loader's extent list, settings pointers and checksum (see LdlinuxPatch). Needs
    // clusterSize and dataOffset of a write in progress.
    Result patchLdlinux(u8* bootSector, FATBuilderFileEntry& loader);

    FATBuilderProgressCallback* progressCallback = nullptr;

    u32 clusterSize() const { return m_clusterSize; }
    u32 dataOffset() const { return m_dataOffset; }
    const FATBuilderDirEntry* root() const { return m_root.get(); }

private:
    // The volume's shape once the cluster size is chosen.
    struct Geometry {
        u32 clusters = 0;
        u32 fatSectors = 0;
        u64 totalSectors = 0;
    };

    // Steps of write, in order.
    Result checkContents() const;
    Result chooseClusterSize(u32& needed);
    Geometry planGeometry(u32 needed);
    Result allocateClusters(const Geometry& geometry, std::vector<u16>& fat);
    Result buildBootSector(const Geometry& geometry, u8* boot);
    Result writeDirectory(ImageOutput& out, std::vector<u8>& entries, size_t first, const FATBuilderDirEntry& dir,
                          const FATDateTime& when) const;
    Result writeData(ImageOutput& out);
    Result writeFreeClusters(ImageOutput& out, const Geometry& geometry);

    // Bytes the entry takes in the data area: the loader also holds its settings sectors.
    u64 dataSize(const FATBuilderFSEntry& entry) const;
    u32 clustersOf(const FATBuilderFSEntry& entry, u32 clusterSize) const;
    void assignClusters(FATBuilderFSEntry& entry, std::vector<u16>& fat);

    std::unique_ptr<FATBuilderDirEntry> m_root;
    FATBuilderFileEntry* m_bootLoader = nullptr;
    std::map<u32, FATBuilderFSEntry*> m_clusterMap;
    std::vector<u8> m_bootSectorTemplate;
    u32 m_clusterSize = 0;
    u32 m_dataOffset = 0;
    u32 m_refusedPaths = 0;
    u64 m_loaderDataSize = 0;
};

}  // namespace Disk
