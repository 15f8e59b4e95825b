// The analyser against the world's partitioning and formatting tools: images are made at test
// time (sparse files in a temporary folder) by sfdisk, sgdisk, fdisk, mkfs.fat and mkntfs, read
// through the real chain (file, block reader, read-ahead cache, view), and the tree is compared
// with what sfdisk, sgdisk, fdisk, fsck.fat and ntfsinfo report about the same images.

#include "disk/layout/BlockReaderCache.h"
#include "disk/layout/BlockReaderCacheView.h"
#include "disk/layout/FATSections.h"
#include "disk/layout/GPTSections.h"
#include "disk/layout/LayoutAnalyser.h"
#include "disk/layout/MBRSections.h"
#include "disk/layout/NTFSSection.h"
#include "disk/ToolCommands.h"
#include "disk/TreeText.h"
#include "runtime/File.h"
#include "runtime/RandomAccessStreamBlockReader.h"
#include "support/TempFolder.h"
#include "runtime/UTF.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sys/wait.h>

namespace ToolImagesTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Disk;
using TestSupport::TempFolder;

namespace {

// Runs a shell command; its standard output, or a failure of the test.
constexpr auto& run = TestSupport::toolOutput;

// Needs all eight tools on the runner's search path; SetUp calls this first and skips the test
// when any is missing, so a machine without them reports skipped tests rather than failures.
bool haveTools() { return TestSupport::haveTools({"sfdisk", "sgdisk", "fdisk", "mkfs.fat", "fsck.fat", "mkntfs", "ntfsinfo", "dd"}); }

constexpr auto& q = TestSupport::quoted;
// A missing field has already failed the test inside matchedText; the result is then ~0ull, which
// matches no real figure, so the comparison that uses it fails too instead of std::stoull throwing
// on an empty string.
constexpr auto& number = TestSupport::matchedNumber;
constexpr auto& word = TestSupport::matchedText;

// The tools print GUIDs in uppercase hex and the patterns below match only [0-9A-F-], so section
// GUIDs are uppercased before comparison whatever case their toString gives.
std::string upper(std::string s)
{
    // The cast to unsigned char keeps std::toupper defined for bytes above 0x7F, which would be
    // negative as plain char.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// An image analysed through the chain the clone model uses.
struct Analysed {
    // Builds the chain in order, each object holding a pointer or reference to the one before:
    // file, block reader, read-ahead cache, view. The view is then analysed into root. A failed
    // open or analysis is only recorded as a test failure, so construction goes on and later
    // checks see whatever root holds.
    Analysed(const std::string& path, u32 blockSize) : file(path)
    {
        EXPECT_TRUE(file.open(false)) << path;
        // The reader gets the address of the member file, which is declared first and so outlives
        // it.
        reader = std::make_unique<Utils::RandomAccessStreamBlockReader>(&file, blockSize, 0, 0, 0);
        cache = std::make_unique<DeviceUtils::BlockReaderCache>(reader.get());
        view = std::make_unique<DeviceUtils::BlockReaderCacheView>(*cache);
        EXPECT_EQ(analyseDevice(*view, root), resOK);
    }
    // Releases root, view and cache in reverse order of construction before reader and file go, so
    // nothing is destroyed while a later link of the chain still refers to it.
    ~Analysed()
    {
        root.reset();
        view.reset();
        cache.reset();
    }

    // Every section of the tree, depth first.
    std::vector<const Section*> all() const
    {
        std::vector<const Section*> out;
        collect(*root, out);
        return out;
    }
    // Pre-order: a section is pushed before its children, so the root comes first and every
    // section precedes its descendants.
    static void collect(const Section& s, std::vector<const Section*>& out)
    {
        out.push_back(&s);
        for (const auto& c : s.children())
            collect(*c, out);
    }
    // Keeps only the four partition kinds, in depth-first order; tests index the result (parts[0]
    // is the first partition in the tree), so they rely on that order.
    std::vector<const Section*> partitions() const
    {
        std::vector<const Section*> out;
        for (const Section* s : all()) {
            const SectionType t = s->sectionType();
            if (t == SectionType::PrimaryMBRPartition || t == SectionType::ExtendedMBRPartition ||
                t == SectionType::LogicalMBRPartition || t == SectionType::GUIDPartition)
                out.push_back(s);
        }
        return out;
    }
    // Returns the first partition in depth-first order whose start matches the byte offset
    // exactly; nullptr when none does.
    const Section* partitionAt(u64 offsetInDevice) const
    {
        for (const Section* s : partitions())
            if (s->offsetInDevice() == offsetInDevice)
                return s;
        return nullptr;
    }
    // The file-system child of a partition (or of the root).
    const SectionFileSystem* fileSystemOf(const Section* s) const
    {
        // A null partition passes through as null, so fileSystemOf(partitionAt(x)) on a missing
        // partition reaches the ASSERT_NE in expectFATAgrees or expectNTFSAgrees and is reported
        // there.
        if (!s)
            return nullptr;
        // Only the first child whose type isFileSystemType counts; that type check is what makes
        // the static_cast below valid.
        for (const auto& c : s->children())
            if (isFileSystemType(c->sectionType()))
                return static_cast<const SectionFileSystem*>(c.get());
        return nullptr;
    }

    // Declaration order matters: members are destroyed in reverse, so each link of the chain goes
    // before the object it points to.
    Files::File file;
    std::unique_ptr<Utils::RandomAccessStreamBlockReader> reader;
    std::unique_ptr<DeviceUtils::BlockReaderCache> cache;
    std::unique_ptr<DeviceUtils::BlockReaderCacheView> view;
    std::unique_ptr<Section> root;
};

class ToolImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp ends SetUp and the test body is not run.
        if (!haveTools())
            GTEST_SKIP() << "partitioning and formatting tools are not installed (scripts/setup installs them)";
        // An empty path means the temporary folder could not be made, and every image below would
        // be written elsewhere.
        ASSERT_FALSE(folder.path().empty());
    }

    // truncate makes a sparse file of exactly `bytes` zero bytes without allocating them; 64 << 20
    // gives 67108864 bytes, or 131072 sectors of 512.
    std::string image(const std::string& name, u64 bytes)
    {
        const std::string path = folder / name;
        // q wraps the path in single quotes so the shell passes it as one word even with spaces in
        // it.
        run("truncate -s " + std::to_string(bytes) + " " + q(path));
        return path;
    }
    // A FAT file system of `bytes` in its own image; `options` pick the FAT size and sectors.
    std::string fat(const std::string& name, u64 bytes, const std::string& options)
    {
        // mkfs.fat formats the existing file in place, so the volume fills exactly the size image
        // gave it.
        const std::string path = image(name, bytes);
        run("mkfs.fat " + options + " " + q(path));
        return path;
    }
    std::string ntfs(const std::string& name, u64 bytes, u32 sectorSize)
    {
        const std::string path = image(name, bytes);
        // mkntfs: -F formats a plain file rather than a device, -Q does a quick format, -q keeps
        // it quiet, -s sets the sector size.
        run("mkntfs -F -Q -q -s " + std::to_string(sectorSize) + " " + q(path));
        return path;
    }
    // Copies a file-system image into the disk image at a byte offset.
    void splice(const std::string& fs, const std::string& disk, u64 offset)
    {
        // dd seeks in 4096-byte blocks, so offset must be a multiple of 4096; 2048 * 512 = 1048576
        // gives seek=256. notrunc keeps the rest of the disk image and sparse skips zero blocks,
        // keeping the image sparse.
        run("dd if=" + q(fs) + " of=" + q(disk) + " bs=4096 seek=" + std::to_string(offset / 4096) +
            " conv=notrunc,sparse status=none");
    }

    // The FAT geometry of the section agrees with fsck.fat's report on the file-system image.
    void expectFATAgrees(const SectionFileSystem* fs, const std::string& fsImage)
    {
        ASSERT_NE(fs, nullptr) << fsImage;
        // fsck.fat -n changes nothing and -v prints the geometry lines the patterns below pick
        // out.
        const std::string report = run("fsck.fat -n -v " + q(fsImage));
        Utils::TextVariables v;
        fs->describe(v);
        // The entry width in "N FATs, B bit entries" picks the expected type; any width other than
        // 32 or 16, including ~0 from a missing line, expects FAT12.
        const u64 bits = number(report, R"(FATs, (\d+) bit entries)");
        const SectionType expected = bits == 32   ? SectionType::FAT32FileSystem
                                     : bits == 16 ? SectionType::FAT16FileSystem
                                                  : SectionType::FAT12FileSystem;
        EXPECT_EQ(fs->sectionType(), expected) << fsImage;
        // Each variable is compared as a decimal string with the figure fsck.fat prints; a missing
        // line turns into the string of ~0ull and fails.
        EXPECT_EQ(v.get("BytesPerSector"), std::to_string(number(report, R"((\d+) bytes per logical sector)")));
        EXPECT_EQ(v.get("ClusterSize"), std::to_string(number(report, R"((\d+) bytes per cluster)")));
        EXPECT_EQ(v.get("ReservedSectorCount"), std::to_string(number(report, R"((\d+) reserved sector)")));
        EXPECT_EQ(v.get("FAT1Offset"), std::to_string(number(report, R"(First FAT starts at byte (\d+))")));
        EXPECT_EQ(v.get("NumberOfFATs"), std::to_string(number(report, R"((\d+) FATs,)")));
        EXPECT_EQ(v.get("FATSize"), std::to_string(number(report, R"((\d+) bytes per FAT)")));
        EXPECT_EQ(v.get("DataStartOffset"), std::to_string(number(report, R"(Data area starts at byte (\d+))")));
        EXPECT_EQ(v.get("ClusterCount"), std::to_string(number(report, R"((\d+) data clusters)")));
        EXPECT_EQ(v.get("DataLength"), std::to_string(number(report, R"(data clusters \((\d+) bytes\))")));
    }

    void expectNTFSAgrees(const SectionFileSystem* fs, const std::string& fsImage)
    {
        ASSERT_NE(fs, nullptr) << fsImage;
        ASSERT_EQ(fs->sectionType(), SectionType::NTFSFileSystem);
        // ntfsinfo: -m reports the volume's MFT and volume figures, -f reads it even when it is
        // marked as unclean.
        const std::string report = run("ntfsinfo -m -f " + q(fsImage));
        Utils::TextVariables v;
        fs->describe(v);
        EXPECT_EQ(v.get("BytesPerSector"), std::to_string(number(report, R"(Sector Size: (\d+))")));
        EXPECT_EQ(v.get("ClusterSize"), std::to_string(number(report, R"(Cluster Size: (\d+))")));
        EXPECT_EQ(v.get("ClusterCount"), std::to_string(number(report, R"(Volume Size in Clusters: (\d+))")));
    }

    // fdisk's listing of an image with 4096-byte sectors: device number -> columns.
    std::map<int, std::vector<std::string>> fdiskList(const std::string& disk, const std::string& columns,
                                                      const std::string& type = "")
    {
        // -b 4096 sets the logical sector size, -t picks which label fdisk reads, -l lists, and -o
        // chooses the columns; Start and End come out in 4096-byte sectors.
        const std::string listing = run("fdisk -b 4096 " + (type.empty() ? "" : "-t " + type + " ") + "-l -o " +
                                        columns + " " + q(disk));
        std::map<int, std::vector<std::string>> rows;
        const std::string& name = disk;  // fdisk names partitions by the path it was given
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            // rfind(name, 0) is a prefix test: only rows that start with the image path followed
            // at once by a digit (e.g. ".../gpt4k.img1 256 ...") are partition rows; the header
            // and the "Disk ..." lines are skipped.
            if (line.rfind(name, 0) != 0 || line.size() <= name.size() || !std::isdigit(line[name.size()]))
                continue;
            // The text after the path is split on whitespace: cells[0] is the partition number,
            // the rest are the requested columns after Device. A Name column with blanks splits
            // into several trailing cells, which is why it is asked for last.
            std::istringstream fields(line.substr(name.size()));
            std::vector<std::string> cells;
            std::string cell;
            while (fields >> cell)
                cells.push_back(cell);
            // Keyed by the partition number, e.g. "1" from ".../gpt4k.img1", with the number
            // itself dropped from the stored cells.
            rows[std::stoi(cells[0])] = std::vector<std::string>(cells.begin() + 1, cells.end());
        }
        return rows;
    }

    // Each test gets its own folder for its images and scripts, removed with the fixture.
    TempFolder folder;
};

}  // namespace

TEST_F(ToolImages, MBRWithExtendedPartitionFromSfdisk)
{
    const std::string disk = image("mbr.img", 64 << 20);
    // In sfdisk's script, the extended entry (type f) at 22528 runs 40960 sectors to 63488, so the
    // entries at 24576 and 34816 lie inside it and become logical partitions 5 and 6, while 63488
    // starts right after it as a primary one.
    run("printf 'label: dos\\nstart=2048, size=20480, type=e, bootable\\nstart=22528, size=40960, type=f\\n"
        "start=24576, size=8192, type=1\\nstart=34816, size=20480, type=7\\nstart=63488, size=40960, type=83\\n' | "
        "sfdisk -q " + q(disk));
    // Image sizes fit their partitions: FAT16 10 MiB in 20480 sectors (10 MiB), FAT12 4 MiB in
    // 8192 sectors (exactly), NTFS 8 MiB in a 10 MiB partition.
    const std::string fat16 = fat("fat16.img", 10 << 20, "-F 16");
    const std::string fat12 = fat("fat12.img", 4 << 20, "-F 12");
    const std::string vol = ntfs("ntfs.img", 8 << 20, 512);
    splice(fat16, disk, 2048 * 512);
    splice(fat12, disk, 24576 * 512);
    splice(vol, disk, 34816 * 512);

    Analysed a(disk, 512);
    const std::string json = run("sfdisk -J " + q(disk));
    // One match per partition in sfdisk's JSON: the trailing digits of "node" (the partition
    // number), start and size in 512-byte sectors, and the hex type; it relies on sfdisk printing
    // these four fields in that order.
    const std::regex entry(R"re("node": "[^"]*?(\d+)",\s*"start": (\d+),\s*"size": (\d+),\s*"type": "([0-9a-f]+)")re");
    int listed = 0;
    for (auto it = std::sregex_iterator(json.begin(), json.end(), entry); it != std::sregex_iterator(); ++it) {
        const int number = std::stoi((*it)[1]);
        const u64 start = std::stoull((*it)[2]);
        const u64 size = std::stoull((*it)[3]);
        const u32 type = static_cast<u32>(std::stoul((*it)[4], nullptr, 16));
        // sfdisk's start is in 512-byte sectors; partitionAt takes bytes.
        const Section* p = a.partitionAt(start * 512);
        ASSERT_NE(p, nullptr) << "partition " << number;
        EXPECT_EQ(p->size(), size * 512) << "partition " << number;
        const auto* mbr = static_cast<const SectionMBRPartition*>(p);
        EXPECT_EQ(mbr->entry().type, type) << "partition " << number;
        // Numbers 5 and up are logical; among 1 to 4, types 0x05 and 0x0F are extended and the
        // rest primary.
        const SectionType expected = number >= 5                   ? SectionType::LogicalMBRPartition
                                     : (type == 0x05 || type == 0x0F) ? SectionType::ExtendedMBRPartition
                                                                       : SectionType::PrimaryMBRPartition;
        EXPECT_EQ(p->sectionType(), expected) << "partition " << number;
        ++listed;
    }
    // Both counts must be 5, so the tree has no partition sfdisk does not list and lacks none it
    // does.
    EXPECT_EQ(listed, 5);
    EXPECT_EQ(a.partitions().size(), 5u);
    // 0x80 is the status byte "bootable" in the script sets on the first partition.
    EXPECT_EQ(static_cast<const SectionMBRPartition*>(a.partitionAt(2048 * 512))->entry().status, 0x80);
    const auto& mbr = static_cast<const SectionMasterBootRecord&>(*a.root->children()[0]);
    EXPECT_EQ(mbr.sectionType(), SectionType::MasterBootRecord);
    char id[16];
    // sfdisk prints the disk identifier as "0x" and eight lowercase hex digits; the 16-byte buffer
    // holds those 10 characters and the terminator.
    std::snprintf(id, sizeof id, "0x%08x", mbr.diskSignature());
    EXPECT_EQ(word(json, R"re("id": "(0x[0-9a-f]+)")re"), id);

    expectFATAgrees(a.fileSystemOf(a.partitionAt(2048 * 512)), fat16);
    expectFATAgrees(a.fileSystemOf(a.partitionAt(24576 * 512)), fat12);
    const SectionFileSystem* n = a.fileSystemOf(a.partitionAt(34816 * 512));
    expectNTFSAgrees(n, vol);
    // The volume is shorter than its partition: the rest of the partition is unallocated.
    EXPECT_EQ(n->size(), (8u << 20) - 512);
    // The 20480-sector partition holds 10 MiB: the volume section's 8 MiB - 512 plus 2 MiB + 512
    // unallocated makes exactly 10 MiB, in two children.
    const Section* logical = a.partitionAt(34816 * 512);
    ASSERT_EQ(logical->children().size(), 2u);
    EXPECT_EQ(logical->children()[1]->sectionType(), SectionType::Unallocated);
    EXPECT_EQ(logical->children()[1]->size(), (2u << 20) + 512);
    // The Linux partition holds nothing we know.
    const Section* linux = a.partitionAt(63488ull * 512);
    // Nothing was written into the Linux partition, so its zeros give one Unknown child.
    ASSERT_EQ(linux->children().size(), 1u);
    EXPECT_EQ(linux->children()[0]->sectionType(), SectionType::Unknown);
}

TEST_F(ToolImages, GPTFromSgdiskAndItsHybridMBR)
{
    const std::string disk = image("gpt.img", 64 << 20);
    // -n gives number:start:end, where +20M is a size and 0 the default (the next free sector, or
    // the end of the free space); -t takes sgdisk's short type codes and -c the name. Partition
    // 2's name holds a non-ASCII character as UTF-8 bytes, checked later through toUTF8.
    run("sgdisk -n 1:2048:+20M -t 1:EF00 -c 1:'EFI system' -n 2:0:+12M -t 2:0700 -c 2:'Basic d\xC3\xA4ta' "
        "-n 3:0:0 -t 3:8300 -c 3:linux " + q(disk));
    // -A n:set:b sets attribute bit b: bit 60 on partition 2 (0x1000000000000000) and bit 0 on
    // partition 3 (0x1), read back from "Attribute flags" below.
    run("sgdisk -A 2:set:60 -A 3:set:0 " + q(disk));
    const std::string fat32 = fat("fat32.img", 20 << 20, "-F 32");
    const std::string vol = ntfs("ntfs.img", 12 << 20, 512);
    // The first sectors come from sgdisk itself, so the splices follow wherever sgdisk aligned
    // partitions 2 and 3.
    const std::string part1 = run("sgdisk -i 1 " + q(disk));
    const std::string part2 = run("sgdisk -i 2 " + q(disk));
    splice(fat32, disk, number(part1, R"(First sector: (\d+))") * 512);
    splice(vol, disk, number(part2, R"(First sector: (\d+))") * 512);

    Analysed a(disk, 512);
    const auto parts = a.partitions();
    ASSERT_EQ(parts.size(), 3u);
    // sgdisk's last sector is inclusive, so the size is (last - first + 1) sectors of 512 bytes.
    for (int i = 1; i <= 3; ++i) {
        const std::string info = run("sgdisk -i " + std::to_string(i) + " " + q(disk));
        const u64 first = number(info, R"(First sector: (\d+))");
        const u64 last = number(info, R"(Last sector: (\d+))");
        const auto* p = static_cast<const SectionGUIDPartition*>(a.partitionAt(first * 512));
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(p->size(), (last - first + 1) * 512) << i;
        EXPECT_EQ(upper(p->typeGUID().toString()), word(info, R"(Partition GUID code: ([0-9A-F-]{36}))")) << i;
        EXPECT_EQ(upper(p->partitionGUID().toString()), word(info, R"(Partition unique GUID: ([0-9A-F-]{36}))"))
            << i;
        // sgdisk prints the attribute flags as hex, hence base 16.
        EXPECT_EQ(p->attributes(), std::stoull(word(info, R"(Attribute flags: ([0-9A-F]+))"), nullptr, 16)) << i;
        EXPECT_EQ(Utils::toUTF8(p->name()), word(info, R"(Partition name: '([^']*)')")) << i;
    }
    EXPECT_EQ(static_cast<const SectionGUIDPartition*>(parts[0])->gptPartitionType(), GPTPartitionType::EFISystem);
    EXPECT_EQ(static_cast<const SectionGUIDPartition*>(parts[1])->gptPartitionType(),
              GPTPartitionType::WindowsBasicData);
    EXPECT_EQ(static_cast<const SectionGUIDPartition*>(parts[2])->gptPartitionType(), GPTPartitionType::LinuxFSData);

    const std::string table = run("sgdisk -p " + q(disk));
    // The table is taken from the root's second child and its type is asserted before any of its
    // fields are read.
    const auto& primary = static_cast<const SectionGUIDPartitionTable&>(*a.root->children()[1]);
    ASSERT_EQ(primary.sectionType(), SectionType::PrimaryGUIDPartitionTable);
    EXPECT_EQ(upper(primary.diskGUID().toString()), word(table, R"(Disk identifier \(GUID\): ([0-9A-F-]{36}))"));
    EXPECT_EQ(primary.entryCount(), number(table, R"(holds up to (\d+) entries)"));
    const Section& last = *a.root->children().back();
    EXPECT_EQ(last.sectionType(), SectionType::SecondaryGUIDPartitionTable);
    // The secondary table is the root's last child and starts at the device's final 512-byte
    // sector, byte 67108352.
    EXPECT_EQ(last.offsetInDevice(), (64u << 20) - 512);

    expectFATAgrees(a.fileSystemOf(parts[0]), fat32);
    expectNTFSAgrees(a.fileSystemOf(parts[1]), vol);

    // A hybrid MBR that lists partition 2 alone beside the 0xEE entry: read as MBR, the disk would
    // lose partitions 1 and 3, so it is unknown space that says so.
    const std::string partial = folder / "partial.img";
    // --sparse=always keeps the copy's holes, so the 64 MiB copy costs little space; the hybrid
    // MBR is written to the copy and disk stays as sgdisk left it.
    run("cp --sparse=always " + q(disk) + " " + q(partial));
    run("sgdisk -h 2:EE " + q(partial));
    {
        Analysed p(partial, 512);
        // The whole device, 64 MiB, is one Unknown child; its contents name the kind and the
        // partition the hybrid MBR lists.
        ASSERT_EQ(p.root->children().size(), 1u);
        const Section& unknown = *p.root->children()[0];
        ASSERT_EQ(unknown.sectionType(), SectionType::Unknown);
        EXPECT_EQ(unknown.size(), 64u << 20);
        const DiskContents& contents = static_cast<const SectionUnknown&>(unknown).contents();
        EXPECT_EQ(contents.kind, DiskContents::Kind::HybridMBR);
        EXPECT_EQ(contents.name, "2");
    }

    // A hybrid MBR that lists every GPT partition beside the 0xEE entry loses none: it reads as
    // the MBR fdisk lists.
    const std::string hybrid = folder / "hybrid.img";
    run("cp --sparse=always " + q(disk) + " " + q(hybrid));
    // Partitions 1, 2 and 3 all go into the MBR; with the 0xEE entry that is four MBR entries,
    // hence 4 rows and 4 partitions below.
    run("sgdisk -h 1:2:3 " + q(hybrid));
    Analysed h(hybrid, 512);
    EXPECT_EQ(h.root->children()[0]->sectionType(), SectionType::MasterBootRecord);
    // -t dos makes fdisk read the MBR instead of the GPT it would otherwise prefer.
    const std::string listing = run("fdisk -t dos -l -o Device,Start,Sectors,Id " + q(hybrid));
    // Matches rows "hybrid.img<n> start sectors id", the 0xEE row included; every row is expected
    // to be a primary MBR partition of the analyser.
    const std::regex row(R"(hybrid\.img(\d)\s+(\d+)\s+(\d+)\s+([0-9a-f]+))");
    int rows = 0;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), row); it != std::sregex_iterator(); ++it) {
        const Section* p = h.partitionAt(std::stoull((*it)[2]) * 512);
        ASSERT_NE(p, nullptr) << (*it)[0];
        EXPECT_EQ(p->sectionType(), SectionType::PrimaryMBRPartition);
        EXPECT_EQ(p->size(), std::stoull((*it)[3]) * 512);
        EXPECT_EQ(static_cast<const SectionMBRPartition*>(p)->entry().type, std::stoul((*it)[4], nullptr, 16));
        ++rows;
    }
    EXPECT_EQ(rows, 4);
    EXPECT_EQ(h.partitions().size(), 4u);
    // Read through the MBR, partition 2 still carries its NTFS volume as a file-system child.
    EXPECT_NE(h.fileSystemOf(h.partitionAt(number(part2, R"(First sector: (\d+))") * 512)), nullptr);
}

// sgdisk's table with one edit in the primary entry array only (zeroed; the second entry's last
// LBA halved, a byte of its type changed, its first LBA moved on): sfdisk reads the backup
// ("The primary GPT table is corrupt"), and so does the analyser, partition for partition. With
// the backup's array zeroed too, no table is read and the disk says it holds a damaged GPT.
TEST_F(ToolImages, GPTWithADamagedPrimaryEntryArrayIsReadFromItsBackupAsSfdiskReadsIt)
{
    // The template image; every case damages its own copy of it.
    const std::string made = image("made.img", 64 << 20);
    run("sgdisk -n 1:2048:+20M -t 1:EF00 -n 2:0:+12M -t 2:0700 -n 3:0:0 -t 3:8300 " + q(made));
    // The second entry (at byte 1152) is 43008-67583.
    struct Case {
        const char* name;
        // Byte offset in the image where bytes are written: 1024 is LBA 2, the start of the
        // primary entry array, and 16384 bytes is 32 sectors, its 128 entries of 128 bytes. The
        // second entry starts at 1024 + 128 = 1152; in an entry the type GUID takes bytes 0-15,
        // the first LBA 32-39 and the last LBA 40-47.
        u64 at;
        std::string bytes;
    };
    const Case cases[] = {
        {"the primary array zeroed", 1024, std::string(16384, '\0')},
        {"the second entry's last LBA halved", 1152 + 40, std::string("\xFF\xD7\x00\x00", 4)},
        {"a byte of the second entry's type", 1152 + 2, std::string("\x5A", 1)},
        {"the second entry's first LBA moved on", 1152 + 32, std::string("\x08\xA8\x00\x00", 4)},
    };
    const std::regex row(R"(start=\s*(\d+), size=\s*(\d+), type=([0-9A-F-]{36}), uuid=([0-9A-F-]{36}))");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string disk = folder / "spoilt.img";
        run("cp --sparse=always " + q(made) + " " + q(disk));
        // Each byte becomes a printf octal escape "\ooo" (a zero byte gives "\000"), so every byte
        // value, NUL included, passes through the shell; digits holds the backslash, three digits
        // and the terminator. dd with bs=1 writes exactly those bytes at c.at, and notrunc keeps
        // the rest.
        run("printf '" + [&] {
            std::string octal;
            for (const char ch : c.bytes) {
                char digits[8];
                std::snprintf(digits, sizeof(digits), "\\%03o", static_cast<unsigned char>(ch));
                octal += digits;
            }
            return octal;
        }() + "' | dd bs=1 seek=" + std::to_string(c.at) + " conv=notrunc status=none of=" + q(disk));
        // sfdisk reports the corruption on its error stream, and toolOutput returns standard
        // output alone, hence 2>&1.
        const std::string dump = run("sfdisk --dump " + q(disk) + " 2>&1");
        // An ASSERT in the loop ends the whole test, so a failing case also skips the cases after
        // it.
        ASSERT_NE(dump.find("The primary GPT table is corrupt, but the backup appears OK"), std::string::npos) << dump;
        Analysed a(disk, 512);
        const auto parts = a.partitions();
        size_t rows = 0;
        for (auto it = std::sregex_iterator(dump.begin(), dump.end(), row); it != std::sregex_iterator(); ++it, ++rows) {
            const auto* p = static_cast<const SectionGUIDPartition*>(a.partitionAt(std::stoull((*it)[1]) * 512));
            ASSERT_NE(p, nullptr) << (*it)[0];
            EXPECT_EQ(p->size(), std::stoull((*it)[2]) * 512);
            EXPECT_EQ(upper(p->typeGUID().toString()), (*it)[3]);
            EXPECT_EQ(upper(p->partitionGUID().toString()), (*it)[4]);
        }
        // Counted in the loop's increment: sfdisk must list three partitions from the backup, and
        // the analyser must find three as well.
        EXPECT_EQ(rows, 3u);
        EXPECT_EQ(parts.size(), 3u);
    }

    const std::string both = folder / "both.img";
    run("cp --sparse=always " + q(made) + " " + q(both));
    // Zeroes LBA 2 to 33, the primary entry array.
    run("dd if=/dev/zero bs=512 seek=2 count=32 conv=notrunc status=none of=" + q(both));
    // The device has 131072 sectors; the backup header is in sector 131071 and its array in the 32
    // sectors before it, 131039 to 131070, which this zeroes.
    run("dd if=/dev/zero bs=512 seek=131039 count=32 conv=notrunc status=none of=" + q(both));
    Analysed a(both, 512);
    ASSERT_EQ(a.root->children().size(), 1u);
    const Section& unknown = *a.root->children()[0];
    ASSERT_EQ(unknown.sectionType(), SectionType::Unknown);
    EXPECT_EQ(static_cast<const SectionUnknown&>(unknown).contents().kind, DiskContents::Kind::DamagedGPTEntries);
}

TEST_F(ToolImages, GPTWith4096ByteSectors)
{
    // 256 MiB is 65536 sectors of 4096 bytes.
    const std::string disk = image("gpt4k.img", 256 << 20);
    const std::string script = folder.write(
        "gpt4k.txt",
        "label: gpt\nsector-size: 4096\n"
        "start=256, size=10240, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"fat volume\"\n"
        "start=12288, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"ntfs\", attrs=\"RequiredPartition\"\n");
    // fdisk's "I" command loads the sfdisk-format script from the file named on the next input
    // line, and "w" writes the table; -b 4096 makes fdisk use 4096-byte sectors.
    run("printf 'I\\n%s\\nw\\n' " + q(script) + " | fdisk -b 4096 " + q(disk) + " >/dev/null");
    // -S 4096 sets the logical sector size and -s 1 one sector per cluster; 40 MiB is exactly
    // partition 1's 10240 sectors, and the 16 MiB NTFS image exactly partition 2's 4096.
    const std::string fat32 = fat("fat32.img", 40 << 20, "-F 32 -S 4096 -s 1");
    const std::string vol = ntfs("ntfs.img", 16 << 20, 4096);
    splice(fat32, disk, 256ull * 4096);
    splice(vol, disk, 12288ull * 4096);

    Analysed a(disk, 4096);
    // The first child spans one 4096-byte sector and the primary table starts at LBA 1, byte 4096,
    // so the analyser must be working in 4096-byte sectors.
    EXPECT_EQ(a.root->children()[0]->size(), 4096u);
    EXPECT_EQ(a.root->children()[1]->sectionType(), SectionType::PrimaryGUIDPartitionTable);
    EXPECT_EQ(a.root->children()[1]->offsetInDevice(), 4096u);
    // After the number, cells[0] is Start, [1] End, [2] Type-UUID and [3] UUID, all read below.
    const auto rows = fdiskList(disk, "Device,Start,End,Type-UUID,UUID,Name");
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(a.partitions().size(), 2u);
    for (const auto& [n, cells] : rows) {
        const auto* p = static_cast<const SectionGUIDPartition*>(a.partitionAt(std::stoull(cells[0]) * 4096));
        ASSERT_NE(p, nullptr) << n;
        // End is inclusive: 256 to 10495 gives 10240 sectors, 41943040 bytes.
        EXPECT_EQ(p->size(), (std::stoull(cells[1]) - std::stoull(cells[0]) + 1) * 4096) << n;
        EXPECT_EQ(upper(p->typeGUID().toString()), cells[2]) << n;
        EXPECT_EQ(upper(p->partitionGUID().toString()), cells[3]) << n;
    }
    EXPECT_EQ(Utils::toUTF8(static_cast<const SectionGUIDPartition*>(a.partitions()[0])->name()), "fat volume");
    // RequiredPartition is attribute bit 0, so the flags read 1.
    EXPECT_EQ(static_cast<const SectionGUIDPartition*>(a.partitions()[1])->attributes(), 1u);
    expectFATAgrees(a.fileSystemOf(a.partitions()[0]), fat32);
    expectNTFSAgrees(a.fileSystemOf(a.partitions()[1]), vol);
    // The last section starts at the device's final 4096-byte sector.
    EXPECT_EQ(a.root->children().back()->offsetInDevice(), (256u << 20) - 4096);
}

TEST_F(ToolImages, MBRWith4096ByteSectors)
{
    const std::string disk = image("mbr4k.img", 256 << 20);
    const std::string script = folder.write("mbr4k.txt",
                                            "label: dos\n"
                                            "start=256, size=6144, type=e\n"
                                            "start=8192, size=16384, type=5\n"
                                            "start=8448, size=1024, type=1\n"
                                            "start=10240, size=2048, type=7\n");
    // Numbering: primary 1 at 256, extended 2 (type 5) from 8192 to 24576, and logicals 5 and 6 at
    // 8448 and 10240 inside it, which the expected types below follow.
    run("printf 'I\\n%s\\nw\\n' " + q(script) + " | fdisk -b 4096 " + q(disk) + " >/dev/null");
    // Each image exactly fills its partition: 6144, 1024 and 2048 sectors of 4096 bytes are 24
    // MiB, 4 MiB and 8 MiB.
    const std::string fat16 = fat("fat16.img", 24 << 20, "-F 16 -S 4096 -s 1");
    const std::string fat12 = fat("fat12.img", 4 << 20, "-F 12 -S 4096 -s 1");
    const std::string vol = ntfs("ntfs.img", 8 << 20, 4096);
    splice(fat16, disk, 256ull * 4096);
    splice(fat12, disk, 8448ull * 4096);
    splice(vol, disk, 10240ull * 4096);

    Analysed a(disk, 4096);
    EXPECT_EQ(a.root->children()[0]->sectionType(), SectionType::MasterBootRecord);
    EXPECT_EQ(a.root->children()[0]->size(), 4096u);
    // Without -t, fdisk reads the MBR on this disk; after the number the cells are Start, Sectors
    // and Id.
    const auto rows = fdiskList(disk, "Device,Start,Sectors,Id");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(a.partitions().size(), 4u);
    for (const auto& [n, cells] : rows) {
        const Section* p = a.partitionAt(std::stoull(cells[0]) * 4096);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(p->size(), std::stoull(cells[1]) * 4096) << n;
        EXPECT_EQ(static_cast<const SectionMBRPartition*>(p)->entry().type, std::stoul(cells[2], nullptr, 16)) << n;
        EXPECT_EQ(p->sectionType(), n >= 5  ? SectionType::LogicalMBRPartition
                                    : n == 2 ? SectionType::ExtendedMBRPartition
                                             : SectionType::PrimaryMBRPartition)
            << n;
    }
    // Every extended boot record found is expected to be 512 bytes even with 4096-byte sectors.
    for (const Section* s : a.all()) {
        if (s->sectionType() == SectionType::ExtendedBootRecord) {
            EXPECT_EQ(s->size(), 512u);
        }
    }
    expectFATAgrees(a.fileSystemOf(a.partitionAt(256ull * 4096)), fat16);
    expectFATAgrees(a.fileSystemOf(a.partitionAt(8448ull * 4096)), fat12);
    const SectionFileSystem* n = a.fileSystemOf(a.partitionAt(10240ull * 4096));
    expectNTFSAgrees(n, vol);
    // The partition holds the volume and its backup boot sector: the section is all of it.
    EXPECT_EQ(n->size(), 8u << 20);
}

TEST_F(ToolImages, WholeDeviceFAT32)
{
    // -I lets mkfs.fat format the whole image with no partition table, so the volume starts at
    // byte 0.
    const std::string disk = fat("whole.img", 64 << 20, "-I -F 32");
    Analysed a(disk, 512);
    ASSERT_FALSE(a.root->children().empty());
    const SectionFileSystem* fs = a.fileSystemOf(a.root.get());
    // On failure the whole tree is printed, one section per line, to show what was found instead.
    ASSERT_NE(fs, nullptr) << TestSupport::treeText(*a.root);
    EXPECT_EQ(fs->offsetInDevice(), 0u);
    expectFATAgrees(fs, disk);
    // Whatever the volume leaves at the end of the device is unallocated.
    u64 covered = 0;
    // Sums the root's children, the volume plus any trailing unallocated section; the total must
    // be the full 64 MiB.
    for (const auto& c : a.root->children())
        covered += c->size();
    EXPECT_EQ(covered, 64u << 20);
}

}  // namespace ToolImagesTestUnit
