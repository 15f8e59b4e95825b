// The least size the clone model offers for a plain NTFS volume is a size its copy fits: volumes
// made by mkntfs (with 1 KiB and with 4 KiB MFT records, with 4, 16 and 64 KiB clusters) and by
// the clone's own formatter, filled with large files, many small files in folders, or both, or
// with folders that have named streams or extended attributes of their own, to a few MB on either
// side of a step of 16,000,000 bytes of free space or to their last cluster, are copied file by
// file onto a volume the formatter makes at exactly that size. Every copy must succeed, be clean
// to ntfsfix and hold every file's bytes.
//
// Volumes are image files below the test's folder, filled and read in-process through
// libntfs-3g: no root, mount or loop device is needed.
#include "disk/engine/FileCopyManager.h"
#include "disk/layout/NTFSSection.h"
#include "disk/model/CloneSimpleVolumeImpl.h"

#include "disk/FileCopyRun.h"
#include "disk/FormattedImage.h"
#include "disk/NtfsRawWriter.h"
#include "disk/ToolCommands.h"
#include "platform/linux/NtfsBackupTree.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"

extern "C" {
#include <ntfs-3g/ea.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace NtfsLeastSizeTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::NtfsRawWriter;
using TestSupport::runTool;

namespace {

constexpr u64 kMiB = 1 << 20;
constexpr u64 kStep = 16000000;

enum class Maker { mkntfs, mkntfsWith4KiBRecords, mkntfsWith16KiBClusters, mkntfsWith64KiBClusters, formatter };
enum class Content { largeFiles, smallFiles, mix, foldersWithStreams, foldersWithExtendedAttributes };

struct FileMade {
    std::string path;
    size_t size;
    u32 number;
    // The named stream that holds the bytes (empty: the unnamed one), or the value of the one
    // extended attribute the file or folder has.
    std::string stream = std::string();
    bool extendedAttribute = false;
};

constexpr u64 kLargestFile = 6 * kMiB;

// A file's bytes: the front of one patterned buffer of kLargestFile bytes, with the file's number
// in its first four bytes so that no two files are alike (the pattern is made once: byte by byte
// it costs more than the copy under the sanitizer).
std::vector<u8> contentOf(const std::vector<u8>& base, const FileMade& file)
{
    std::vector<u8> bytes(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(file.size));
    for (size_t i = 0; i < 4 && i < bytes.size(); ++i)
        bytes[i] = static_cast<u8>(file.number >> (8 * i));
    return bytes;
}

// The $EA value of one extended attribute named META that holds the bytes (at most 65,535).
std::vector<u8> extendedAttributeOf(const std::vector<u8>& bytes)
{
    static constexpr char kName[] = "META";
    std::vector<u8> ea(8 + sizeof(kName), 0);
    ea[5] = static_cast<u8>(sizeof(kName) - 1);
    ea[6] = static_cast<u8>(bytes.size());
    ea[7] = static_cast<u8>(bytes.size() >> 8);
    std::memcpy(ea.data() + 8, kName, sizeof(kName));
    ea.insert(ea.end(), bytes.begin(), bytes.end());
    ea.resize((ea.size() + 3) / 4 * 4, 0);
    const u32 next = static_cast<u32>(ea.size());
    std::memcpy(ea.data(), &next, 4);
    return ea;
}

// Writes the file's bytes into the inode: its unnamed or named stream, or its extended attribute.
bool writeMade(ntfs_inode* ni, const std::vector<u8>& base, const FileMade& file)
{
    if (!file.extendedAttribute)
        return NtfsRawWriter::write(ni, file.stream.empty() ? nullptr : file.stream.c_str(), 0, contentOf(base, file));
    const std::vector<u8> ea = extendedAttributeOf(contentOf(base, file));
    return ntfs_set_ntfs_ea(ni, reinterpret_cast<const char*>(ea.data()), ea.size(), 0) == 0;
}

bool makeVolume(const std::string& image, u64 size, Maker maker)
{
    if (maker == Maker::formatter)
        return TestSupport::formatVolume(image, size);
    {
        std::ofstream create(image);
    }
    if (truncate(image.c_str(), static_cast<off_t>(size)) != 0)
        return false;
    const std::string options = maker == Maker::mkntfsWith4KiBRecords     ? " -s 4096"
                                : maker == Maker::mkntfsWith16KiBClusters ? " -c 16384"
                                : maker == Maker::mkntfsWith64KiBClusters ? " -c 65536"
                                                                          : "";
    return runTool("mkntfs -q -Q -F" + options + " " + TestSupport::quoted(image), true).status == 0;
}

Disk::VolumeBytesReader imageReader(std::ifstream& in)
{
    return [&in](u64 at, u32 length, u8* out) {
        in.clear();
        in.seekg(static_cast<std::streamoff>(at));
        return static_cast<bool>(in.read(reinterpret_cast<char*>(out), length));
    };
}

// The volume's free bytes as its bitmap counts them (as the model reads them).
u64 freeBytesOf(const std::string& image, u64 size)
{
    std::ifstream in(image, std::ios::binary);
    Disk::NTFSVolumeState state;
    return Disk::readNTFSVolumeState(imageReader(in), size, state) ? state.freeBytes() : 0;
}

// The least size the model offers for the volume in the image; 0 where it does not read.
u64 leastSizeOf(const std::string& image, u64 size, Disk::NTFSCopyGrowth& growth)
{
    std::ifstream in(image, std::ios::binary);
    const Disk::VolumeBytesReader read = imageReader(in);
    Disk::NTFSVolumeState state;
    if (!Disk::readNTFSVolumeState(read, size, state) || !Disk::readNTFSCopyGrowth(read, size, growth))
        return 0;
    return Clone::SimpleVolumeImpl::leastSizeOfNtfs(size, state.totalBytes() - state.freeBytes(), growth);
}

// Writes files into the volume until no more than freeLeft bytes of it are free: large ones of
// up to 6 MiB in /bulk, small ones (a few hundred bytes to 12 KB, some kept in their record)
// 150 to a folder, or small ones up to half the bytes to write and large ones for the rest; or
// folders that each hold a file of 1.3 MB and have a named stream of 64 KiB (as an extended
// attribute user.* written through an ntfs-3g mount with streams_interface=xattr makes) or
// extended attributes of 60,000 bytes of their own, both in clusters.
// With freeLeft 0 the volume is filled to its last cluster: the zone libntfs-3g keeps for the
// MFT is given to the data, and where a large file does not fit, the next ones are halved, down
// to one cluster, until not even that fits.
bool fill(const std::string& image, Content content, u64 freeLeft, const std::vector<u8>& base, std::vector<FileMade>& made)
{
    NtfsRawWriter w(image);
    if (!w.ok())
        return false;
    ntfs_volume* vol = w.volume();
    // libntfs-3g counts its free clusters only when asked; it keeps the count as it allocates.
    if (ntfs_volume_get_free_space(vol) != 0)
        return false;
    const bool full = freeLeft == 0;
    u64 largest = kLargestFile;
    if (full) {
        vol->mft_zone_end = vol->mft_zone_start;
        vol->mft_zone_pos = vol->mft_zone_start;
        vol->data1_zone_pos = std::max(vol->data1_zone_pos, vol->mft_zone_end);
    }
    const auto freeNow = [vol] { return static_cast<u64>(vol->free_clusters) * vol->cluster_size; };
    if (content == Content::foldersWithStreams || content == Content::foldersWithExtendedAttributes) {
        for (u32 n = 0; freeNow() > freeLeft; ++n) {
            const std::string folder = "/d" + std::to_string(n);
            const FileMade file{folder + "/large.bin", 1300000, n};
            FileMade own{folder, content == Content::foldersWithStreams ? 65536u : 60000u, n + 100000};
            own.stream = content == Content::foldersWithStreams ? "user.meta" : "";
            own.extendedAttribute = content == Content::foldersWithExtendedAttributes;
            if (w.createIn("/", folder.c_str() + 1, S_IFDIR) == 0 ||
                w.createIn(folder.c_str(), "large.bin", S_IFREG) == 0)
                return false;
            for (const FileMade& item : {file, own}) {
                ntfs_inode* ni = w.open(item.path.c_str());
                const bool written = ni && writeMade(ni, base, item);
                if (ni)
                    ntfs_inode_close(ni);
                if (!written)
                    return false;
                made.push_back(item);
            }
        }
        return true;
    }
    const u64 toWrite = freeNow() > freeLeft ? freeNow() - freeLeft : 0;
    const u64 smallUntil = content == Content::smallFiles ? 0 : content == Content::mix ? freeNow() - toWrite / 2 : ~0ull;
    static constexpr size_t kSmall[] = {310, 1500, 2900, 3300, 5000, 12000, 700, 2048};
    if (w.createIn("/", "bulk", S_IFDIR) == 0)
        return false;
    u32 folders = 0, inFolder = 150, n = 0;
    while (freeNow() > freeLeft) {
        FileMade file;
        if (freeNow() > smallUntil) {
            if (inFolder == 150) {
                if (w.createIn("/", ("d" + std::to_string(folders++)).c_str(), S_IFDIR) == 0)
                    return false;
                inFolder = 0;
            }
            ++inFolder;
            file = {"/d" + std::to_string(folders - 1) + "/small-file-" + std::to_string(n) + ".txt",
                    kSmall[n % std::size(kSmall)], n};
        } else {
            const u64 room = freeNow() - freeLeft;
            file = {"/bulk/b" + std::to_string(n) + ".bin", static_cast<size_t>(std::min<u64>(largest, full ? room : room + 4096)), n};
        }
        const std::string parent = file.path.substr(0, file.path.rfind('/'));
        const std::string name = file.path.substr(file.path.rfind('/') + 1);
        const u64 cluster = vol->cluster_size;
        if (w.createIn(parent.c_str(), name.c_str(), S_IFREG) == 0)
            return full && largest == cluster;
        ntfs_inode* ni = w.open(file.path.c_str());
        const bool written = ni && NtfsRawWriter::write(ni, nullptr, 0, contentOf(base, file));
        if (ni)
            ntfs_inode_close(ni);
        if (!written && full && largest > cluster) {
            // Files' records and folders' index blocks, and the pieces the free space is cut
            // into, leave less in one piece than is free.
            largest = std::max(cluster, file.size / 2 / cluster * cluster);
            ++n;
            continue;
        }
        if (!written)
            return full;
        made.push_back(file);
        ++n;
    }
    return true;
}

// Writes small files (a few hundred bytes to 33 KB, some kept in their record) into a tree of
// folders whose leaves lie 4 to 8 deep, filesLeast to filesLeast + filesSpread files in each
// folder 3 or more deep, until no more than freeLeft bytes of the volume are free: the layout of
// a system volume's many small files. With long names, files' names run to 200 characters and
// folders' to 240.
class DeepTree {
public:
    DeepTree(NtfsRawWriter& w, u64 freeLeft, u32 filesLeast, u32 filesSpread, bool longNames,
             const std::vector<u8>& base, std::vector<FileMade>& made)
        : m_w(w), m_freeLeft(freeLeft), m_filesLeast(filesLeast), m_filesSpread(filesSpread), m_longNames(longNames),
          m_base(base), m_made(made)
    {
    }

    // false where a file or folder could not be made before the volume was filled.
    bool fill()
    {
        for (u32 top = 0; !filled(); ++top) {
            const std::string path = "/t" + std::to_string(top);
            if (m_w.createIn("/", path.c_str() + 1, S_IFDIR) == 0 || !grow(path, 1))
                return false;
        }
        return true;
    }

private:
    bool filled() const
    {
        const ntfs_volume* vol = m_w.volume();
        return static_cast<u64>(vol->free_clusters) * vol->cluster_size <= m_freeLeft;
    }

    static u32 hashOf(const std::string& path)
    {
        u32 h = 2166136261u;
        for (const char c : path)
            h = (h ^ static_cast<u8>(c)) * 16777619u;
        return h;
    }

    bool grow(const std::string& path, u32 depth)
    {
        static constexpr size_t kSizes[] = {310, 1500, 2900, 5000, 8200, 700, 12000, 2048, 16400, 3300, 24000, 33000};
        const u32 h = hashOf(path);
        const u32 files = depth < 3 ? 0 : m_filesLeast + h % (m_filesSpread + 1);
        for (u32 i = 0; i < files && !filled(); ++i) {
            const u32 n = static_cast<u32>(m_made.size());
            const std::string longer(m_longNames ? (n * 13 + h) % 190 : 0, 'x');
            const FileMade file{path + "/file-" + longer + std::to_string(n) + ".dat",
                                kSizes[(n * 7 + h) % std::size(kSizes)], n};
            if (m_w.createIn(path.c_str(), file.path.substr(path.size() + 1).c_str(), S_IFREG) == 0)
                return false;
            ntfs_inode* ni = m_w.open(file.path.c_str());
            const bool written = ni && NtfsRawWriter::write(ni, nullptr, 0, contentOf(m_base, file));
            if (ni)
                ntfs_inode_close(ni);
            if (!written)
                return false;
            m_made.push_back(file);
        }
        const u32 deepest = 4 + (h >> 8) % 5;
        for (u32 child = 0; depth < deepest && child < 3 && !filled(); ++child) {
            const std::string name = std::string(m_longNames ? (h >> 4) % 230 : 0, 'y') + "folder" + std::to_string(child);
            if (m_w.createIn(path.c_str(), name.c_str(), S_IFDIR) == 0 || !grow(path + "/" + name, depth + 1))
                return false;
        }
        return true;
    }

    NtfsRawWriter& m_w;
    const u64 m_freeLeft;
    const u32 m_filesLeast, m_filesSpread;
    const bool m_longNames;
    const std::vector<u8>& m_base;
    std::vector<FileMade>& m_made;
};

bool fillDeep(const std::string& image, u64 freeLeft, u32 filesLeast, u32 filesSpread, bool longNames,
              const std::vector<u8>& base, std::vector<FileMade>& made)
{
    NtfsRawWriter w(image);
    if (!w.ok() || ntfs_volume_get_free_space(w.volume()) != 0)
        return false;
    return DeepTree(w, freeLeft, filesLeast, filesSpread, longNames, base, made).fill();
}

// The size ntfsresize says the volume in the image could be shrunk to; 0 where it does not say.
u64 resizableTo(const std::string& image)
{
    const auto info = runTool("ntfsresize -i -f " + TestSupport::quoted(image), true);
    std::smatch m;
    return std::regex_search(info.out, m, std::regex("You might resize at ([0-9]+) bytes")) ? std::stoull(m[1].str()) : 0;
}

// Every file made is on the volume in the image with its bytes; the first that is not, else empty.
std::string firstFileNotAlike(const std::string& image, const std::vector<u8>& base, const std::vector<FileMade>& made)
{
    NtfsRawWriter w(image);
    if (!w.ok())
        return "the copy does not mount";
    for (const FileMade& file : made) {
        ntfs_inode* ni = w.open(file.path.c_str());
        if (file.extendedAttribute) {
            const std::vector<u8> expected = extendedAttributeOf(contentOf(base, file));
            std::vector<u8> ea(expected.size() + 1);
            const int got = ni ? ntfs_get_ntfs_ea(ni, reinterpret_cast<char*>(ea.data()), ea.size()) : -1;
            if (ni)
                ntfs_inode_close(ni);
            ea.resize(got > 0 ? static_cast<size_t>(got) : 0);
            if (ea != expected)
                return file.path + " (its extended attributes)";
            continue;
        }
        ntfschar* stream = nullptr;
        const int streamLength = file.stream.empty() ? 0 : ntfs_mbstoucs(file.stream.c_str(), &stream);
        ntfs_attr* na = ni && streamLength >= 0 ? ntfs_attr_open(ni, AT_DATA, stream ? stream : AT_UNNAMED, streamLength)
                                                : nullptr;
        std::free(stream);
        std::vector<u8> bytes(file.size);
        const bool read = na && na->data_size == static_cast<s64>(file.size) &&
                          ntfs_attr_pread(na, 0, static_cast<s64>(file.size), bytes.data()) == static_cast<s64>(file.size);
        if (na)
            ntfs_attr_close(na);
        if (ni)
            ntfs_inode_close(ni);
        if (!read || bytes != contentOf(base, file))
            return file.path + (file.stream.empty() ? "" : ":" + file.stream);
    }
    return std::string();
}

// Layouts whose copy differs from the volume in how it lays out names rather than data: files of
// two to eight names in one folder (the copy writes a file for each name, with that name alone);
// files with names of 150-200 characters, 600 to 1,100 bytes of data, every third with a second
// name and every other with a small named stream; folders with names of 100-230 characters, each
// holding none to three files with names of up to 200 characters, on a volume of 4 KiB MFT records.
enum class Names { severalToAFile, longWithLinksAndStreams, longNamedFoldersOfFewFiles };

// A further name of the file at path, in the folder; false where it cannot be made.
bool linkIn(NtfsRawWriter& w, const std::string& path, const std::string& folder, const std::string& name)
{
    ntfs_inode* ni = w.open(path.c_str());
    ntfs_inode* dir = ni ? w.open(folder.c_str()) : nullptr;
    ntfschar* uname = nullptr;
    const int length = ntfs_mbstoucs(name.c_str(), &uname);
    const bool ok = dir && length > 0 && ntfs_link(ni, dir, uname, static_cast<u8>(length)) == 0;
    std::free(uname);
    if (dir)
        ntfs_inode_close(dir);
    if (ni)
        ntfs_inode_close(ni);
    return ok;
}

// Writes the layout into the volume until no more than freeLeft bytes of it are free; every name
// of a file is in made, as the copy writes it.
bool fillNames(const std::string& image, Names layout, u64 freeLeft, const std::vector<u8>& base,
               std::vector<FileMade>& made)
{
    NtfsRawWriter w(image);
    if (!w.ok() || ntfs_volume_get_free_space(w.volume()) != 0)
        return false;
    ntfs_volume* vol = w.volume();
    const auto filled = [vol, freeLeft] { return static_cast<u64>(vol->free_clusters) * vol->cluster_size <= freeLeft; };
    const auto write = [&](const FileMade& file) {
        const std::string folder = file.path.substr(0, file.path.rfind('/'));
        if (file.stream.empty() && w.createIn(folder.c_str(), file.path.substr(folder.size() + 1).c_str(), S_IFREG) == 0)
            return false;
        ntfs_inode* ni = w.open(file.path.c_str());
        const bool written = ni && writeMade(ni, base, file);
        if (ni)
            ntfs_inode_close(ni);
        if (written)
            made.push_back(file);
        return written;
    };
    static constexpr size_t kSizes[] = {310, 1500, 2900, 3300, 5000, 12000, 700, 2048};
    const std::string longName(230, 'n');
    for (u32 n = 0; !filled(); ++n) {
        if (layout == Names::longNamedFoldersOfFewFiles) {
            const std::string folder = "/" + longName.substr(0, 100 + n % 130) + "-" + std::to_string(n);
            if (w.createIn("/", folder.c_str() + 1, S_IFDIR) == 0)
                return false;
            for (u32 i = 0; i < n % 4; ++i)
                if (!write({folder + "/file-" + longName.substr(0, (n * 13 + i) % 190) + std::to_string(i),
                            kSizes[(n + i) % std::size(kSizes)], n * 4 + i}))
                    return false;
            continue;
        }
        const bool several = layout == Names::severalToAFile;
        const u32 perFolder = several ? 100 : 60;
        const std::string folder = "/d" + std::to_string(n / perFolder);
        if (n % perFolder == 0 && w.createIn("/", folder.c_str() + 1, S_IFDIR) == 0)
            return false;
        const FileMade file =
            several ? FileMade{folder + "/file-" + std::to_string(n) + ".dat", kSizes[n % std::size(kSizes)], n}
                    : FileMade{folder + "/" + longName.substr(0, 150 + n % 50) + std::to_string(n), 600 + (n * 37) % 500, n};
        if (!write(file))
            return false;
        const u32 names = several ? 2 + n % 7 : n % 3 == 0 ? 2 : 1;
        for (u32 i = 1; i < names; ++i) {
            FileMade link = file;
            link.path += "-" + std::to_string(i);
            if (!linkIn(w, file.path, folder, link.path.substr(folder.size() + 1)))
                return false;
            made.push_back(link);
        }
        if (!several && n % 2 == 0) {
            FileMade stream{file.path, 40 + n % 80, n + 1000000};
            stream.stream = "tag";
            if (!write(stream))
                return false;
        }
    }
    return true;
}

class NtfsLeastSize : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::haveTools({"mkntfs", "ntfsfix"}))
            GTEST_SKIP() << "needs the NTFS tools (ntfs-3g); scripts/setup installs them";
    }

    TestSupport::TempFolder m_folder;
    TestSupport::CaptureLog m_log;
};

TEST_F(NtfsLeastSize, EveryPlainVolumeFilledNearAStepIsCopiedAtTheLeastSizeOffered)
{
    struct Case {
        const char* name;
        Maker maker;
        Content content;
        u64 size;
        // The free space left: a few MB on one side of a step of 16,000,000 bytes, or none.
        u64 freeLeft;
        // The most the least size may be: 0 for below the volume's own size.
        u64 leastAtMost = 0;
    };
    const Case cases[] = {
        // The volume's size less its free space rounded down to a step (298,572,800 bytes here)
        // is a size this copy does not fit.
        {"mkntfs, large files, just above a step", Maker::mkntfs, Content::largeFiles, 300 * kMiB, kStep + 1000000},
        {"mkntfs, large files, just below a step", Maker::mkntfs, Content::largeFiles, 96 * kMiB, 2 * kStep - 2500000},
        {"mkntfs, many small files, just above a step", Maker::mkntfs, Content::smallFiles, 40 * kMiB, kStep + 1500000},
        {"formatter, large files, just above a step", Maker::formatter, Content::largeFiles, 96 * kMiB, kStep + 1000000},
        {"formatter, a mix, just below a step", Maker::formatter, Content::mix, 64 * kMiB, 2 * kStep - 3000000},
        {"formatter, many small files, just above a step", Maker::formatter, Content::smallFiles, 40 * kMiB, kStep + 1500000},
        {"4 KiB records, many small files kept in them, just above a step", Maker::mkntfsWith4KiBRecords,
         Content::smallFiles, 40 * kMiB, kStep + 1000000},
        {"4 KiB records, a mix, just below a step", Maker::mkntfsWith4KiBRecords, Content::mix, 72 * kMiB,
         2 * kStep - 2000000},
        // Every target is made by the formatter: such a volume filled to its last cluster needs
        // its copy's records and indexes beyond its own size, and is offered them.
        {"formatter, large files, to the last cluster", Maker::formatter, Content::largeFiles, 64 * kMiB, 0,
         64 * kMiB + 4 * kMiB},
        // Small files hold whole clusters of 16 or 64 KiB; their copy takes 4 KiB ones.
        {"16 KiB clusters, many small files, nearly full", Maker::mkntfsWith16KiBClusters, Content::smallFiles,
         40 * kMiB, 1500000, 28 * kMiB},
        {"64 KiB clusters, many small files, nearly full", Maker::mkntfsWith64KiBClusters, Content::smallFiles,
         96 * kMiB, 3000000, 32 * kMiB},
        // The copy carries a folder's named streams and extended attributes as it carries a file's
        // streams: their clusters are no part of the index it makes afresh.
        {"mkntfs, folders with a named stream of 64 KiB, 86 % used", Maker::mkntfs, Content::foldersWithStreams,
         64 * kMiB, 9500000},
        {"mkntfs, folders with 60,000 bytes of extended attributes, 86 % used", Maker::mkntfs,
         Content::foldersWithExtendedAttributes, 64 * kMiB, 9500000},
    };
    const std::vector<u8> base = TestSupport::ntfsPattern(kLargestFile, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = m_folder.path() + "/source.img", target = m_folder.path() + "/target.img";
        ASSERT_TRUE(makeVolume(source, c.size, c.maker));
        std::vector<FileMade> made;
        ASSERT_TRUE(fill(source, c.content, c.freeLeft, base, made));
        const u64 freeBytes = freeBytesOf(source, c.size);
        ASSERT_LE(freeBytes, c.freeLeft);
        ASSERT_GT(freeBytes + 4 * kMiB, c.freeLeft) << "filled to near the step";
        Disk::NTFSCopyGrowth growth;
        const u64 least = leastSizeOf(source, c.size, growth);
        ASSERT_TRUE(growth.walked);
        if (c.leastAtMost == 0) {
            EXPECT_LT(least, c.size) << "a volume this free is offered a smaller size";
        }
        EXPECT_LE(least, c.leastAtMost ? c.leastAtMost : c.size) << "no more than the copy needs";
        EXPECT_EQ(least % kMiB, 0u);
        std::printf("[ %s ] %llu bytes, %llu free: least %llu; %llu files, %llu folders, records %llu, names %llu, "
                    "indexes %llu, made afresh %llu, growth %llu\n",
                    c.name, static_cast<unsigned long long>(c.size), static_cast<unsigned long long>(freeBytes),
                    static_cast<unsigned long long>(least), static_cast<unsigned long long>(growth.files),
                    static_cast<unsigned long long>(growth.folders), static_cast<unsigned long long>(growth.recordBytes),
                    static_cast<unsigned long long>(growth.nameBytes), static_cast<unsigned long long>(growth.indexBytes),
                    static_cast<unsigned long long>(growth.freshBytes), static_cast<unsigned long long>(growth.bytes));

        ASSERT_TRUE(TestSupport::formatVolume(target, least));
        ASSERT_NO_FATAL_FAILURE(TestSupport::copyNtfsVolume(source, target));
        std::printf("[ %s ] the copy leaves %llu bytes free\n", c.name,
                    static_cast<unsigned long long>(freeBytesOf(target, least)));
        const auto check = runTool("ntfsfix -n " + TestSupport::quoted(target), true);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(firstFileNotAlike(target, base, made), "") << "of " << made.size() << " files";
        ASSERT_EQ(unlink(target.c_str()), 0);
        ASSERT_EQ(unlink(source.c_str()), 0);
    }
}

// A system volume's many small files in folders 4 to 8 deep, the volume nearly full: the copy
// keeps the folders' indexes in their records or in one block while they fit, and a small stream
// held in a cluster here (its record also kept a security descriptor of the file's own) in the
// file's record. The least offered is at or below the volume's own size, so a drive of exactly
// that size takes it, and no more than 1 % and 2 MiB above what the copy made at the least
// holds, as ntfsresize measures it; the copy is clean and holds every file's bytes. Folders with
// names of a hundred characters and more may take an extension record and an attribute list on
// the copy: the copy still fits at the least offered (which then errs above, and may pass the
// own size).
TEST_F(NtfsLeastSize, ANearlyFullVolumeOfSmallFilesInDeepFoldersIsOfferedWhatItsCopyNeeds)
{
    if (!TestSupport::haveTools({"ntfsresize"}))
        GTEST_SKIP() << "needs ntfsresize (ntfs-3g)";
    struct Case {
        const char* name;
        Maker maker;
        u64 size;
        u64 freeLeft;
        // Each folder 3 or more deep holds filesLeast to filesLeast + filesSpread files.
        u32 filesLeast, filesSpread;
        bool longNames = false;
    };
    const Case cases[] = {
        {"mkntfs, a few to a score of files a folder, 1.5 % free", Maker::mkntfs, 96 * kMiB, 96 * kMiB * 3 / 200, 4, 15},
        {"formatter, a few to a score of files a folder, 1.5 % free", Maker::formatter, 128 * kMiB, 128 * kMiB * 3 / 200,
         4, 15},
        {"mkntfs, a folder for every file or two, 2.5 % free", Maker::mkntfs, 64 * kMiB, 64 * kMiB / 40, 0, 3},
        {"formatter, folders of hundreds of files, 1.5 % free", Maker::formatter, 64 * kMiB, 64 * kMiB * 3 / 200, 60, 150},
        {"mkntfs, long names, a folder for every file or two, 1.5 % free", Maker::mkntfs, 64 * kMiB,
         64 * kMiB * 3 / 200, 0, 2, true},
    };
    const std::vector<u8> base = TestSupport::ntfsPattern(kLargestFile, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = m_folder.path() + "/source.img", target = m_folder.path() + "/target.img";
        ASSERT_TRUE(makeVolume(source, c.size, c.maker));
        std::vector<FileMade> made;
        ASSERT_TRUE(fillDeep(source, c.freeLeft, c.filesLeast, c.filesSpread, c.longNames, base, made));
        ASSERT_LE(freeBytesOf(source, c.size), c.freeLeft);
        Disk::NTFSCopyGrowth growth;
        const u64 least = leastSizeOf(source, c.size, growth);
        ASSERT_TRUE(growth.walked);
        if (!c.longNames) {
            EXPECT_LE(least, c.size) << "a drive of the volume's own size takes its copy";
        }

        ASSERT_TRUE(TestSupport::formatVolume(target, least));
        ASSERT_NO_FATAL_FAILURE(TestSupport::copyNtfsVolume(source, target));
        const u64 need = resizableTo(target);
        ASSERT_GT(need, 0u) << "ntfsresize measures the copy";
        if (!c.longNames) {
            EXPECT_LE(least, need + need / 100 + 2 * kMiB) << "the copy needs " << need;
        }
        std::printf("[ %s ] %llu bytes, %zu files in %llu folders: least %llu, the copy needs %llu\n", c.name,
                    static_cast<unsigned long long>(c.size), made.size(), static_cast<unsigned long long>(growth.folders),
                    static_cast<unsigned long long>(least), static_cast<unsigned long long>(need));
        const auto check = runTool("ntfsfix -n " + TestSupport::quoted(target), true);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(firstFileNotAlike(target, base, made), "") << "of " << made.size() << " files";
        ASSERT_EQ(unlink(target.c_str()), 0);
        ASSERT_EQ(unlink(source.c_str()), 0);
    }
}

// Names the copy lays out otherwise than the volume: a file of several names is written as a
// file for each, whose one name leaves its record room for what the volume's record spread over
// an extension record and an attribute list (in a cluster here, none on the copy); a folder's
// record of 4 KiB here holds its index root, which on the copy goes to the index blocks counted
// with its index, or, beside a long name of the folder's own, to an extension record that keeps
// its few entries without a block. The least offered is at most the ratio above what the copy
// made at the least needs, as ntfsresize measures it (1.25, 1.47 and 1.51 on these volumes
// before these were counted); the copy is clean and holds every name's bytes.
TEST_F(NtfsLeastSize, VolumesOfManyOrLongNamesAreOfferedLittleAboveWhatTheirCopyNeeds)
{
    if (!TestSupport::haveTools({"ntfsresize"}))
        GTEST_SKIP() << "needs ntfsresize (ntfs-3g)";
    struct Case {
        const char* name;
        Maker maker;
        Names layout;
        double mostAboveNeed;
    };
    const Case cases[] = {
        {"two to eight names a file", Maker::mkntfs, Names::severalToAFile, 1.12},
        {"long names, 600-1,100 bytes, further names and small streams", Maker::mkntfs,
         Names::longWithLinksAndStreams, 1.30},
        {"4 KiB records, long-named folders of up to three files", Maker::mkntfsWith4KiBRecords,
         Names::longNamedFoldersOfFewFiles, 1.25},
    };
    constexpr u64 kSize = 32 * kMiB;
    const std::vector<u8> base = TestSupport::ntfsPattern(kLargestFile, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = m_folder.path() + "/source.img", target = m_folder.path() + "/target.img";
        ASSERT_TRUE(makeVolume(source, kSize, c.maker));
        std::vector<FileMade> made;
        ASSERT_TRUE(fillNames(source, c.layout, kSize * 3 / 200, base, made));
        Disk::NTFSCopyGrowth growth;
        const u64 least = leastSizeOf(source, kSize, growth);
        ASSERT_TRUE(growth.walked);

        ASSERT_TRUE(TestSupport::formatVolume(target, least));
        ASSERT_NO_FATAL_FAILURE(TestSupport::copyNtfsVolume(source, target));
        const u64 need = resizableTo(target);
        ASSERT_GT(need, 0u) << "ntfsresize measures the copy";
        EXPECT_LE(static_cast<double>(least), c.mostAboveNeed * static_cast<double>(need)) << "the copy needs " << need;
        std::printf("[ %s ] %zu names: least %llu, the copy needs %llu (%.3f)\n", c.name, made.size(),
                    static_cast<unsigned long long>(least), static_cast<unsigned long long>(need),
                    static_cast<double>(least) / static_cast<double>(need));
        const auto check = runTool("ntfsfix -n " + TestSupport::quoted(target), true);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(firstFileNotAlike(target, base, made), "") << "of " << made.size() << " names";
        ASSERT_EQ(unlink(target.c_str()), 0);
        ASSERT_EQ(unlink(source.c_str()), 0);
    }
}

}  // namespace

}  // namespace NtfsLeastSizeTestUnit
