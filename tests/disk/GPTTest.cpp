#include "disk/layout/GPTSections.h"
#include "disk/layout/LayoutAnalyser.h"
#include "disk/ImageBytes.h"
#include "disk/MemoryDataView.h"
#include "disk/TreeText.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

namespace GPTTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Disk;
using namespace TestSupport;

namespace {

const Utils::Guid kBasicData = guidOf("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const Utils::Guid kLinux = guidOf("0FC63DAF-8483-4772-8E79-3D69D8477DE4");

// A GPT disk of `blocks` blocks: protective MBR, primary header at 1 with its array at 2,
// backup header in the last block with its array before it; `entries` written to both arrays.
struct GPTImage {
    u32 bs;
    std::vector<u8> bytes;
    GPTHeaderFields primary;
    GPTHeaderFields backup;

    GPTImage(u32 blockSize, u64 blocks) : bs(blockSize), bytes(blocks * blockSize)
    {
        const u64 arrayBlocks = (128 * 128 + bs - 1) / bs;
        primary.alternateLBA = blocks - 1;
        backup = primary;
        backup.currentLBA = blocks - 1;
        backup.alternateLBA = 1;
        backup.entryArrayLBA = blocks - 1 - arrayBlocks;
    }
    void entry(u32 index, const Utils::Guid& type, u64 first, u64 last, const std::u16string& name = u"",
               u64 attributes = 0)
    {
        const Utils::Guid unique = guidOf(("AAAAAAAA-0000-0000-0000-0000000000" + std::to_string(10 + index)).c_str());
        putGPTEntry(bytes, primary.entryArrayLBA * bs + index * 128, type, unique, first, last, attributes, name);
        putGPTEntry(bytes, backup.entryArrayLBA * bs + index * 128, type, unique, first, last, attributes, name);
    }
    MemoryDataView& view()
    {
        putProtectiveMBR(bytes, bs);
        putGPTHeader(bytes, bs, 1, primary);
        putGPTHeader(bytes, bs, backup.currentLBA, backup);
        m_view = std::make_unique<MemoryDataView>(bytes, bs);
        return *m_view;
    }
    std::unique_ptr<MemoryDataView> m_view;
};

std::vector<const SectionGUIDPartition*> partitionsOf(const Section& root)
{
    std::vector<const SectionGUIDPartition*> out;
    for (const auto& c : root.children())
        if (c->sectionType() == SectionType::GUIDPartition)
            out.push_back(static_cast<const SectionGUIDPartition*>(c.get()));
    return out;
}

}  // namespace

TEST(GPT, PartitionTypeTable)
{
    EXPECT_EQ(gptPartitionTypes().size(), 61u);
    EXPECT_EQ(gptPartitionTypeOf(kBasicData), GPTPartitionType::WindowsBasicData);
    EXPECT_STREQ(gptPartitionTypeName(6u), "WindowsBasicData");
    EXPECT_EQ(gptPartitionTypeOf(Utils::Guid()), GPTPartitionType::Unused);
    EXPECT_EQ(gptPartitionTypeOf(guidOf("01234567-89AB-CDEF-0123-456789ABCDEF")), GPTPartitionType::Unknown);
    EXPECT_STREQ(gptPartitionTypeName(61u), "Unknown");
    EXPECT_STREQ(gptPartitionTypeName(62u), "<Undefined>");
    EXPECT_EQ(gptPartitionTypeOf(guidOf("85D5E45D-237C-11E1-B4B3-E89A8F7FC3A7")), GPTPartitionType::MidnightBSDZFS);
    EXPECT_EQ(windowsBasicDataTypeGUID(), kBasicData);
    // Every record's GUID parsed, and each maps back to its own value.
    for (const auto& record : gptPartitionTypes())
        EXPECT_EQ(gptPartitionTypeOf(record.guid), record.type) << gptPartitionTypeName(record.type);
}

TEST(GPT, DiskTest)
{
    struct Case {
        const char* name;
        void (*spoil)(std::vector<u8>&, u32 bs);
        bool gpt;
    };
    const std::vector<Case> cases = {
        {"valid", [](std::vector<u8>&, u32) {}, true},
        {"bad CRC", [](std::vector<u8>& b, u32 bs) { b[bs + 16] ^= 1; }, false},
        {"field changed after CRC", [](std::vector<u8>& b, u32 bs) { b[bs + 80] ^= 1; }, false},
        {"revision 0xFF",
         [](std::vector<u8>& b, u32 bs) {
             GPTHeaderFields f;
             f.revision = 0xFF;
             putGPTHeader(b, bs, 1, f);
         },
         false},
        {"header size 91",
         [](std::vector<u8>& b, u32 bs) {
             GPTHeaderFields f;
             f.headerSize = 91;
             putGPTHeader(b, bs, 1, f);
         },
         false},
        {"header size beyond the block",
         [](std::vector<u8>& b, u32 bs) {
             GPTHeaderFields f;
             f.headerSize = bs + 4;
             putGPTHeader(b, bs, 1, f);
         },
         false},
        {"header size of a whole block",
         [](std::vector<u8>& b, u32 bs) {
             GPTHeaderFields f;
             f.headerSize = bs;
             putGPTHeader(b, bs, 1, f);
         },
         true},
        {"second MBR entry used", [](std::vector<u8>& b, u32) { putMBREntry(b, 0, 1, 0x07, 2048, 10); }, false},
        {"protective entry not at LBA 1", [](std::vector<u8>& b, u32) { putLE32(b, 446 + 8, 2); }, false},
        {"no boot signature", [](std::vector<u8>& b, u32) { b[510] = 0; }, false},
    };
    for (u32 bs : {512u, 4096u}) {
        for (const Case& c : cases) {
            std::vector<u8> b(2 * bs);
            putProtectiveMBR(b, bs);
            putGPTHeader(b, bs, 1, GPTHeaderFields());
            c.spoil(b, bs);
            EXPECT_EQ(isGPTDisk(b.data(), bs), c.gpt) << c.name << " bs " << bs;
        }
    }
    EXPECT_FALSE(isGPTDisk(nullptr, 512));
}

TEST(GPT, TreeOfSmallDisk)
{
    GPTImage image(512, 8192);
    image.entry(0, kBasicData, 2048, 4095, u"data");
    image.entry(3, kLinux, 4096, 8150, u"linux", 0x8000000000000001ull);
    std::unique_ptr<Section> root;
    analyseDevice(image.view(), root);
    EXPECT_EQ(treeText(*root),
              "Device 0 4194304\n"
              "  GUIDPTProtectiveMBR 0 512\n"
              "  PrimaryGUIDPartitionTable 512 512\n"
              "  GUIDPartitionEntryList 1024 16384\n"
              "  Unallocated 17408 1031168\n"
              "  GUIDPartition 1048576 1048576\n"
              "    Unknown 1048576 1048576\n"
              "  GUIDPartition 2097152 2076160\n"
              "    Unknown 2097152 2076160\n"
              "  Unallocated 4173312 4096\n"
              "  GUIDPartitionEntryList 4177408 16384\n"
              "  SecondaryGUIDPartitionTable 4193792 512\n");
    const auto parts = partitionsOf(*root);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]->name(), u"data");
    EXPECT_EQ(parts[0]->gptPartitionType(), GPTPartitionType::WindowsBasicData);
    EXPECT_EQ(parts[1]->attributes(), 0x8000000000000001ull);
    EXPECT_EQ(parts[1]->typeGUID(), kLinux);
    Utils::TextVariables v;
    parts[1]->describe(v);
    EXPECT_EQ(v.get("TypeGUID"), "0fc63daf-8483-4772-8e79-3d69d8477de4");
    EXPECT_EQ(v.get("PartitionGUID"), "aaaaaaaa-0000-0000-0000-000000000013");
    EXPECT_EQ(v.get("GPTPartitionType"), "LinuxFSData");
    const auto* table = static_cast<const SectionGUIDPartitionTable*>(root->children()[1].get());
    Utils::TextVariables t;
    table->describe(t);
    EXPECT_EQ(t.get("DiskGUID"), "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(table->entryArrayBlockCount(), 32u);
}

TEST(GPT, LargeBlocks)
{
    GPTImage image(4096, 2048);
    image.entry(0, kBasicData, 256, 511);
    std::unique_ptr<Section> root;
    analyseDevice(image.view(), root);
    EXPECT_EQ(treeText(*root),
              "Device 0 8388608\n"
              "  GUIDPTProtectiveMBR 0 4096\n"
              "  PrimaryGUIDPartitionTable 4096 4096\n"
              "  GUIDPartitionEntryList 8192 16384\n"
              "  Unallocated 24576 1024000\n"
              "  GUIDPartition 1048576 1048576\n"
              "    Unknown 1048576 1048576\n"
              "  Unallocated 2097152 6270976\n"
              "  GUIDPartitionEntryList 8368128 16384\n"
              "  SecondaryGUIDPartitionTable 8384512 4096\n");
}

TEST(GPT, NameOfFullLength)
{
    GPTPartitionEntry entry;
    for (int i = 0; i < 36; ++i)
        entry.bytes[56 + 2 * i] = static_cast<u8>('a' + i % 26);
    EXPECT_EQ(entry.name().size(), 36u);
    entry.bytes[56 + 2 * 5] = 0;
    EXPECT_EQ(entry.name(), u"abcde");
}

// A boot record with a protective entry is read as an MBR only where that loses nothing. Over a
// GPT whose primary header is damaged (its CRC or its size wrong) or gone (the backup whole, at
// the disk's end or where the protective entry ends on a disk grown since; or gone too), and
// under a hybrid MBR that leaves out a partition of its GPT, the MBR reading would be one
// protective partition, or the hybrid's few: the disk is unknown space that says what it holds.
// (A hybrid's protective entry ends where its first listed partition starts, as sgdisk makes it.)
// A hybrid listing every GPT partition is read as MBR; a protective entry alone in another slot
// over a sound GPT is that GPT.
TEST(GPT, BadCRCIsADamagedGPTNotAnMBRDiskOfOneProtectivePartition)
{
    using Kind = DiskContents::Kind;
    struct Case {
        const char* name;
        void (*spoil)(std::vector<u8>&);
        u64 deviceBlocks;  // 0: the image's own 8192
        Kind kind;         // Nothing: the disk is read
        const char* contentsName;
        SectionType first;  // of a disk that is read
        size_t partitions;
    };
    void (*const kZeroPrimary)(std::vector<u8>&) = [](std::vector<u8>& b) { std::memset(b.data() + 512, 0, 512); };
    const Case cases[] = {
        {"a primary header CRC that does not match", [](std::vector<u8>& b) { b[512 + 16] ^= 0xFF; }, 0,
         Kind::DamagedGPT, "GPT", SectionType::Unknown, 0},
        {"a primary header size past its block", [](std::vector<u8>& b) { putLE32(b, 512 + 12, 600); }, 0,
         Kind::DamagedGPT, "GPT", SectionType::Unknown, 0},
        {"a damaged primary under a hybrid MBR",
         [](std::vector<u8>& b) {
             b[512 + 16] ^= 0xFF;
             putMBREntry(b, 0, 0, 0xEE, 1, 2047);
             putMBREntry(b, 0, 1, 0x07, 2048, 2048);
         },
         0, Kind::DamagedGPT, "GPT", SectionType::Unknown, 0},
        {"a zeroed primary header, its backup whole", kZeroPrimary, 0, Kind::GPTBackup, "GPT", SectionType::Unknown, 0},
        {"a zeroed primary header, its backup where the protective entry ends", kZeroPrimary, 16384, Kind::GPTBackup,
         "GPT", SectionType::Unknown, 0},
        {"both headers zeroed",
         [](std::vector<u8>& b) {
             std::memset(b.data() + 512, 0, 512);
             std::memset(b.data() + b.size() - 512, 0, 512);
         },
         0, Kind::MissingGPT, "GPT", SectionType::Unknown, 0},
        {"a hybrid MBR that leaves the second partition out",
         [](std::vector<u8>& b) {
             putMBREntry(b, 0, 0, 0xEE, 1, 2047);
             putMBREntry(b, 0, 1, 0x07, 2048, 2048);
         },
         0, Kind::HybridMBR, "1", SectionType::Unknown, 0},
        {"a hybrid MBR whose entry is one block short",
         [](std::vector<u8>& b) {
             putMBREntry(b, 0, 0, 0xEE, 1, 2047);
             putMBREntry(b, 0, 1, 0x07, 2048, 2047);
             putMBREntry(b, 0, 2, 0x83, 4096, 1905);
         },
         0, Kind::HybridMBR, "1", SectionType::Unknown, 0},
        {"a hybrid MBR that lists every partition",
         [](std::vector<u8>& b) {
             putMBREntry(b, 0, 0, 0xEE, 1, 2047);
             putMBREntry(b, 0, 1, 0x07, 2048, 2048);
             putMBREntry(b, 0, 2, 0x83, 4096, 1905);
         },
         0, Kind::Nothing, "", SectionType::MasterBootRecord, 3},
        {"a protective entry alone in the second slot",
         [](std::vector<u8>& b) {
             std::memcpy(b.data() + 446 + 16, b.data() + 446, 16);
             std::memset(b.data() + 446, 0, 16);
         },
         0, Kind::Nothing, "", SectionType::GUIDPTProtectiveMBR, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GPTImage image(512, 8192);
        image.entry(0, kBasicData, 2048, 4095);
        image.entry(1, kLinux, 4096, 6000);
        std::vector<u8> bytes = image.view().bytes();
        c.spoil(bytes);
        MemoryDataView view(bytes, 512, c.deviceBlocks * 512);
        CaptureLog log;
        std::unique_ptr<Section> root;
        ASSERT_EQ(analyseDevice(view, root), resOK);
        ASSERT_FALSE(root->children().empty());
        const Section& first = *root->children().front();
        EXPECT_EQ(sectionTypeName(first.sectionType()), std::string(sectionTypeName(c.first)));
        if (c.kind != Kind::Nothing) {
            ASSERT_EQ(root->children().size(), 1u);
            EXPECT_EQ(first.size(), root->size());
            const DiskContents& contents = static_cast<const SectionUnknown&>(first).contents();
            EXPECT_EQ(diskContentsKindName(contents.kind), std::string(diskContentsKindName(c.kind)));
            EXPECT_EQ(contents.name, c.contentsName);
            EXPECT_TRUE(log.contains(Log::llWarning, "not read as an MBR"));
            continue;
        }
        size_t partitions = 0;
        for (const auto& child : root->children())
            partitions += child->sectionType() == SectionType::PrimaryMBRPartition ||
                          child->sectionType() == SectionType::GUIDPartition;
        EXPECT_EQ(partitions, c.partitions);
    }
}

// The partitions come from the entry array whose CRC is the one its header records. An array
// changed after its header was written (zeroed, or one entry's last LBA, type or first LBA
// changed in the primary copy only) was read as it stood: an empty disk, or a partition of the
// wrong length, type or place. Where the backup's header and array are whole the partitions are
// the backup's, exactly the table as written; where no array proves itself, or the two copies
// disagree on whether there are partitions at all, the disk is unknown space holding a damaged
// GPT, never an empty table. A boot record beside such a GPT (a hybrid MBR, or an extended
// partition from LBA 1 without a protective entry) is judged against the proven entries, and
// a primary header whose CRC is wrong under a boot record without a protective entry is said
// to be damaged, not gone.
TEST(GPT, PartitionsComeOnlyFromAnEntryArrayThatProvesItself)
{
    using Kind = DiskContents::Kind;
    constexpr u64 kPrimaryArray = 1024;
    constexpr u64 kBackupArray = (8192 - 33) * 512;
    struct Case {
        const char* name;
        void (*spoil)(std::vector<u8>&);
        Kind kind;  // Nothing: read as the table written (the GPT's two partitions, or the MBR's)
        const char* contentsName;
        SectionType first;
    };
    const Case cases[] = {
        {"the primary array zeroed",
         [](std::vector<u8>& b) { std::memset(b.data() + kPrimaryArray, 0, 16384); }, Kind::Nothing, "",
         SectionType::GUIDPTProtectiveMBR},
        {"the second entry's last LBA halved in the primary only",
         [](std::vector<u8>& b) { putLE64(b, kPrimaryArray + 128 + 40, 3000); }, Kind::Nothing, "",
         SectionType::GUIDPTProtectiveMBR},
        {"a byte of the second entry's type changed in the primary only",
         [](std::vector<u8>& b) { b[kPrimaryArray + 128 + 3] ^= 0x10; }, Kind::Nothing, "",
         SectionType::GUIDPTProtectiveMBR},
        {"the second entry's first LBA moved in the primary only",
         [](std::vector<u8>& b) { putLE64(b, kPrimaryArray + 128 + 32, 4100); }, Kind::Nothing, "",
         SectionType::GUIDPTProtectiveMBR},
        {"both arrays changed",
         [](std::vector<u8>& b) {
             std::memset(b.data() + kPrimaryArray, 0, 16384);
             putLE64(b, kBackupArray + 128 + 40, 3000);
         },
         Kind::DamagedGPTEntries, "GPT", SectionType::Unknown},
        {"the primary array zeroed, the backup header zeroed",
         [](std::vector<u8>& b) {
             std::memset(b.data() + kPrimaryArray, 0, 16384);
             std::memset(b.data() + b.size() - 512, 0, 512);
         },
         Kind::DamagedGPTEntries, "GPT", SectionType::Unknown},
        {"a primary array rewritten empty (its CRC too) beside a backup that holds the partitions",
         [](std::vector<u8>& b) {
             std::memset(b.data() + kPrimaryArray, 0, 16384);
             GPTHeaderFields f;
             f.alternateLBA = 8191;
             putGPTHeader(b, 512, 1, f);
         },
         Kind::DamagedGPTEntries, "GPT", SectionType::Unknown},
        {"the primary array zeroed, the backup holding a Microsoft reserved partition alone",
         [](std::vector<u8>& b) {
             std::memset(b.data() + kPrimaryArray, 0, 16384);
             std::memset(b.data() + kBackupArray, 0, 16384);
             putGPTEntry(b, kBackupArray, guidOf("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"),
                         guidOf("AAAAAAAA-0000-0000-0000-000000000099"), 34, 2047);
             GPTHeaderFields f;
             f.currentLBA = 8191;
             f.alternateLBA = 1;
             f.entryArrayLBA = 8191 - 32;
             putGPTHeader(b, 512, 8191, f);
         },
         Kind::DamagedGPTEntries, "GPT", SectionType::Unknown},
        {"a hybrid MBR listing the first partition over a zeroed primary array",
         [](std::vector<u8>& b) {
             std::memset(b.data() + kPrimaryArray, 0, 16384);
             putMBREntry(b, 0, 0, 0xEE, 1, 2047);
             putMBREntry(b, 0, 1, 0x07, 2048, 2048);
         },
         Kind::HybridMBR, "1", SectionType::Unknown},
        {"a hybrid MBR listing both partitions over a zeroed primary array",
         [](std::vector<u8>& b) {
             std::memset(b.data() + kPrimaryArray, 0, 16384);
             putMBREntry(b, 0, 0, 0xEE, 1, 2047);
             putMBREntry(b, 0, 1, 0x07, 2048, 2048);
             putMBREntry(b, 0, 2, 0x83, 4096, 1905);
         },
         Kind::Nothing, "", SectionType::MasterBootRecord},
        {"a hybrid MBR over two damaged arrays",
         [](std::vector<u8>& b) {
             std::memset(b.data() + kPrimaryArray, 0, 16384);
             std::memset(b.data() + kBackupArray, 0, 16384);
             putMBREntry(b, 0, 0, 0xEE, 1, 2047);
             putMBREntry(b, 0, 1, 0x07, 2048, 2048);
         },
         Kind::DamagedGPTEntries, "GPT", SectionType::Unknown},
        {"an extended partition from LBA 1 and no protective entry over a sound GPT",
         [](std::vector<u8>& b) {
             std::memset(b.data() + 446, 0, 64);
             putMBREntry(b, 0, 0, 0x05, 1, 8191);
         },
         Kind::UnprotectedGPT, "GPT", SectionType::Unknown},
        {"a primary header whose CRC is wrong under a boot record without a protective entry",
         [](std::vector<u8>& b) {
             std::memset(b.data() + 446, 0, 64);
             b[512 + 16] ^= 0xFF;
         },
         Kind::DamagedGPT, "GPT", SectionType::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GPTImage image(512, 8192);
        image.entry(0, kBasicData, 2048, 4095);
        image.entry(1, kLinux, 4096, 6000);
        std::vector<u8> bytes = image.view().bytes();
        c.spoil(bytes);
        MemoryDataView view(bytes, 512);
        CaptureLog log;
        std::unique_ptr<Section> root;
        ASSERT_EQ(analyseDevice(view, root), resOK);
        ASSERT_FALSE(root->children().empty());
        const Section& first = *root->children().front();
        EXPECT_EQ(sectionTypeName(first.sectionType()), std::string(sectionTypeName(c.first)));
        if (c.kind != Kind::Nothing) {
            ASSERT_EQ(root->children().size(), 1u);
            const DiskContents& contents = static_cast<const SectionUnknown&>(first).contents();
            EXPECT_EQ(diskContentsKindName(contents.kind), std::string(diskContentsKindName(c.kind)));
            EXPECT_EQ(contents.name, c.contentsName);
            continue;
        }
        if (c.first == SectionType::MasterBootRecord)
            continue;
        // The table as written, from the backup.
        EXPECT_TRUE(log.contains(Log::llWarning, "read from the backup entry array"));
        EXPECT_TRUE(static_cast<const SectionGUIDPartitionTable&>(*root->children()[1]).entriesReadFromBackup());
        const auto parts = partitionsOf(*root);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0]->offsetInParent(), 2048u * 512);
        EXPECT_EQ(parts[0]->size(), 2048u * 512);
        EXPECT_EQ(parts[0]->typeGUID(), kBasicData);
        EXPECT_EQ(parts[1]->offsetInParent(), 4096u * 512);
        EXPECT_EQ(parts[1]->size(), 1905u * 512);
        EXPECT_EQ(parts[1]->typeGUID(), kLinux);
    }
}

TEST(GPT, HostileHeadersAndEntries)
{
    struct Case {
        const char* name;
        void (*spoil)(GPTImage&);
        size_t partitions;
        bool secondary;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        // A primary array that cannot be read is read from the backup, whose header is whole.
        {"huge entry count", [](GPTImage& g) { g.primary.entryCount = 0xFFFFFFFFu; }, 2, true, "from the backup"},
        {"entry array past the end", [](GPTImage& g) { g.primary.entryArrayLBA = 8190; }, 2, true,
         "from the backup"},
        {"entry array LBA overflowing",
         [](GPTImage& g) { g.primary.entryArrayLBA = 0x0080000000000000ull; },
         2,
         true,
         "from the backup"},
        {"backup header outside", [](GPTImage& g) { g.primary.alternateLBA = 1ull << 40; }, 2, false, "backup header"},
        {"backup header at the last LBA + 1", [](GPTImage& g) { g.primary.alternateLBA = 8192; }, 2, false,
         "backup header"},
        {"backup array outside", [](GPTImage& g) { g.backup.entryArrayLBA = ~0ull; }, 2, true, "backup entry array"},
        {"last LBA below first",
         [](GPTImage& g) { g.entry(5, kLinux, 5000, 4999); },
         2,
         true,
         "before its first LBA"},
        {"range beyond 64 bits",
         [](GPTImage& g) { g.entry(6, kLinux, 0x0080000000000000ull, 0x0080000000000010ull); },
         2,
         true,
         "beyond any device"},
        // Entries of 64 bytes give no partition, while the backup's give two: not read at all.
        {"entry size 64", [](GPTImage& g) { g.primary.entrySize = 64; }, 0, false, "holds no entry"},
    };
    for (const Case& c : cases) {
        GPTImage image(512, 8192);
        image.entry(0, kBasicData, 2048, 4095);
        image.entry(1, kLinux, 4096, 6000);
        c.spoil(image);
        CaptureLog log;
        MemoryDataView& view = image.view();
        std::unique_ptr<Section> root;
        ASSERT_EQ(analyseDevice(view, root), resOK) << c.name;
        EXPECT_EQ(partitionsOf(*root).size(), c.partitions) << c.name;
        bool secondary = false;
        for (const auto& s : root->children())
            secondary |= s->sectionType() == SectionType::SecondaryGUIDPartitionTable;
        EXPECT_EQ(secondary, c.secondary) << c.name;
        if (c.logLine) {
            EXPECT_TRUE(log.contains(Log::llWarning, c.logLine)) << c.name;
        }
        // Every section lies inside the device.
        for (const auto& s : root->children())
            EXPECT_LE(s->offsetInParent() + s->size(), root->size()) << c.name << " " << s->identityText();
    }
}

TEST(GPT, EntryArrayThatFitsALargeDeviceButIsAbsurdlyLongIsNotRead)
{
    // 2^25 entries (4 GiB of entries) on an 8 GiB device: inside the device, but reading it
    // would take the analyser through gigabytes.
    const u64 deviceSize = 8ull << 30;
    std::vector<u8> head(64 << 10);
    putProtectiveMBR(head, 512);
    GPTHeaderFields f;
    f.alternateLBA = deviceSize / 512 - 1;
    f.entryCount = 1u << 25;
    putGPTHeader(head, 512, 1, f);
    putGPTEntry(head, 1024, kBasicData, kLinux, 2048, 4095);
    CaptureLog log;
    MemoryDataView view(head, 512, deviceSize);
    std::unique_ptr<Section> root;
    analyseDevice(view, root);
    EXPECT_TRUE(partitionsOf(*root).empty());
    EXPECT_TRUE(log.contains(Log::llWarning, "too long"));
    EXPECT_LT(view.requests(), 100u);
}

}  // namespace GPTTestUnit
