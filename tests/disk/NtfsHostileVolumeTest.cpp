// Damaged and hostile NTFS sources, as a user's attached disk may hold them, made at test time:
// each small volume is written by mkntfs and libntfs-3g, then spoiled by patching its bytes.
// The in-process tree and the snapshot's used ranges must end each one bounded, with a reason in
// the log: a folder entry whose name is empty or holds '/' or NUL is skipped, a folder named
// twice (a loop back to its parent) is entered once, a boot sector that claims more clusters
// than the device holds is refused, file attributes with bits 30 and 31 set are read as a plain
// word (the sanitizer build checks that), a security descriptor shorter than its header fails
// the file as damaged, whether it is the file's own or the one $Secure holds for its security id,
// a file whose clusters lie past the volume's end keeps the snapshot from copying the volume,
// which needs a check, and so does one whose runs name more pieces of clusters the bitmap marks
// free than the snapshot takes, found without holding them all.
//
// Volumes are image files below the test's folder: no root, mount or loop device is needed.
#include "disk/engine/FileCopyManager.h"

#include "disk/FileCopyRun.h"
#include "disk/NtfsRawWriter.h"
#include "disk/ToolCommands.h"
#include "platform/Errors.h"
#include "platform/linux/NtfsBackupTree.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <ntfs-3g/security.h>
}

namespace NtfsHostileVolumeTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::NtfsRawWriter;
using TestSupport::runTool;

namespace {

constexpr u64 kMiB = 1 << 20;
// The name of the folder the name cases spoil: distinctive enough to find in the image.
constexpr const char* kSpoiledName = "QZXWQ";

std::string imageBytes(const std::string& image)
{
    std::ifstream in(image, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void putBytes(const std::string& image, u64 offset, const std::string& bytes)
{
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

u64 getLittle(const std::string& bytes, u64 at, int n)
{
    u64 v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | static_cast<u8>(bytes[at + static_cast<u64>(i)]);
    return v;
}

std::string little(u64 value, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

// Where the long name kSpoiledName lies in the image's file name keys: the offset of each
// name-length byte (the key's byte 64), the entries of the parent's index and the folder's own
// $FILE_NAME alike.
std::vector<u64> spoiledNameKeys(const std::string& bytes)
{
    std::string pattern(1, static_cast<char>(std::strlen(kSpoiledName)));
    std::string name;
    for (const char* c = kSpoiledName; *c; ++c)
        name += std::string(1, *c) + std::string(1, '\0');
    std::vector<u64> found;
    for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1))
        if (at >= 2 && bytes[at - 2] == pattern[0])
            found.push_back(at - 2);
    return found;
}

// The byte offset of an MFT record in an image whose MFT lies in one run (a fresh volume).
u64 recordOffset(const std::string& bytes, u64 record)
{
    const u64 sectorBytes = getLittle(bytes, 0x0B, 2), sectorsPerCluster = getLittle(bytes, 0x0D, 1);
    return getLittle(bytes, 0x30, 8) * sectorBytes * sectorsPerCluster + record * 1024;
}

// What a case's volume must end in.
enum class Outcome {
    copied,          // the whole copy ends resOK
    fileRefused,     // the copy fails on the damaged file, with ERROR_INVALID_DATA
    volumeRefused,   // neither the tree nor the used ranges open the volume
    rangesRefused,   // the snapshot's used ranges refuse the volume as needing a check
};

struct HostileCase {
    const char* name;
    // Writes what the case needs through libntfs-3g.
    std::function<void(NtfsRawWriter&, u64& spoiledRecord, u64& parentRecord)> write;
    // Patches the image's bytes once libntfs-3g has let go of it.
    std::function<void(const std::string& image, u64 spoiledRecord, u64 parentRecord)> spoil;
    Outcome outcome;
    const char* logged;  // what the log must say
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// /deep/QZXWQ/inner.txt: a folder below a folder, with a file in it.
void deepFolders(NtfsRawWriter& w, u64& spoiled, u64& parent)
{
    parent = w.createIn("/", "deep", S_IFDIR);
    spoiled = w.createIn("/deep", kSpoiledName, S_IFDIR);
    ASSERT_NE(parent, 0u);
    ASSERT_NE(spoiled, 0u);
    ASSERT_NE(w.createIn((std::string("/deep/") + kSpoiledName).c_str(), "inner.txt", S_IFREG), 0u);
}

// The name's character at index (0-based) becomes c in every key of it.
void patchNameCharacter(const std::string& image, int index, char c)
{
    const std::vector<u64> keys = spoiledNameKeys(imageBytes(image));
    ASSERT_FALSE(keys.empty());
    for (u64 at : keys)
        putBytes(image, at + 2 + 2 * static_cast<u64>(index), std::string(1, c) + std::string(1, '\0'));
}

const HostileCase kCases[] = {
    {"a folder entry with an empty name", deepFolders,
     [](const std::string& image, u64, u64) {
         const std::vector<u64> keys = spoiledNameKeys(imageBytes(image));
         ASSERT_FALSE(keys.empty());
         for (u64 at : keys)
             putBytes(image, at, std::string(1, '\0'));
     },
     Outcome::copied, "its name is empty or holds '/' or NUL"},
    {"a folder entry whose name holds '/'", deepFolders,
     [](const std::string& image, u64, u64) { patchNameCharacter(image, 2, '/'); }, Outcome::copied,
     "its name is empty or holds '/' or NUL"},
    {"a folder entry whose name holds NUL", deepFolders,
     [](const std::string& image, u64, u64) { patchNameCharacter(image, 1, '\0'); }, Outcome::copied,
     "its name is empty or holds '/' or NUL"},
    {"a folder entry that names its own parent", deepFolders,
     [](const std::string& image, u64 spoiled, u64 parent) {
         // The parent's index entry (16 bytes of header before its key) points back at the
         // parent; the folder's own $FILE_NAME is left alone.
         const std::string bytes = imageBytes(image);
         bool patched = false;
         for (u64 key : spoiledNameKeys(bytes)) {
             const u64 entry = key - 64 - 16;
             if (getLittle(bytes, entry, 6) != spoiled)
                 continue;
             putBytes(image, entry, little(parent, 6));
             patched = true;
         }
         ASSERT_TRUE(patched);
     },
     Outcome::copied, "is the folder /deep (file record"},
    {"a boot sector that claims more clusters than the device holds",
     [](NtfsRawWriter&, u64&, u64&) {},
     [](const std::string& image, u64, u64) {
         // The volume of 64 MiB on 48 MiB: what it needs to open lies in the first 40 MiB.
         ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(48 * kMiB)), 0);
     },
     Outcome::volumeRefused, "clusters of 4096 bytes and an MFT of"},
    {"file attributes with bits 30 and 31 set",
     [](NtfsRawWriter& w, u64& spoiled, u64&) {
         ntfs_inode* ni = w.create("flags.txt");
         ASSERT_NE(ni, nullptr);
         spoiled = ni->mft_no;
         ASSERT_TRUE(NtfsRawWriter::write(ni, nullptr, 0, TestSupport::ntfsPattern(5000, 3)));
         ntfs_inode_close(ni);
     },
     [](const std::string& image, u64 spoiled, u64) {
         // The record's first attribute is its standard information; the attributes are its
         // word at 0x20.
         const std::string bytes = imageBytes(image);
         const u64 record = recordOffset(bytes, spoiled);
         ASSERT_EQ(bytes.substr(record, 4), "FILE");
         const u64 attribute = record + getLittle(bytes, record + 0x14, 2);
         ASSERT_EQ(getLittle(bytes, attribute, 4), 0x10u);
         const u64 value = attribute + getLittle(bytes, attribute + 0x14, 2);
         putBytes(image, value + 0x20, little(getLittle(bytes, value + 0x20, 4) | 0xC0000000u, 4));
     },
     // The sanitizer build judges the read; the file arrives whole.
     Outcome::copied, ""},
    {"a file whose run lies past the volume's end",
     [](NtfsRawWriter& w, u64& spoiled, u64&) {
         ntfs_inode* ni = w.create("far.bin");
         ASSERT_NE(ni, nullptr);
         spoiled = ni->mft_no;
         ASSERT_TRUE(NtfsRawWriter::write(ni, nullptr, 0, TestSupport::ntfsPattern(64 * 1024, 4)));
         ntfs_inode_close(ni);
     },
     [](const std::string& image, u64 spoiled, u64) {
         // The first mapping pair of the unnamed $DATA: its cluster field becomes the largest
         // positive number its bytes hold, far past the volume's 16,383 clusters.
         const std::string bytes = imageBytes(image);
         const u64 record = recordOffset(bytes, spoiled);
         u64 attribute = record + getLittle(bytes, record + 0x14, 2);
         while (getLittle(bytes, attribute, 4) != 0x80 && getLittle(bytes, attribute, 4) != 0xFFFFFFFFu)
             attribute += getLittle(bytes, attribute + 4, 4);
         ASSERT_EQ(getLittle(bytes, attribute, 4), 0x80u);
         ASSERT_EQ(bytes[attribute + 8], 1) << "non-resident";
         const u64 pairs = attribute + getLittle(bytes, attribute + 0x20, 2);
         const u8 header = static_cast<u8>(bytes[pairs]);
         const int lengthBytes = header & 0x0F, clusterBytes = header >> 4;
         ASSERT_GE(clusterBytes, 2);
         std::string field(static_cast<size_t>(clusterBytes), '\xFF');
         field.back() = '\x7F';
         putBytes(image, pairs + 1 + static_cast<u64>(lengthBytes), field);
     },
     Outcome::rangesRefused, "the volume's cluster bitmap does not match its files; check the volume"},
    {"a security descriptor shorter than its header",
     [](NtfsRawWriter& w, u64&, u64&) {
         ntfs_inode* ni = w.create("secured.txt");
         ASSERT_NE(ni, nullptr);
         // The file's own descriptor, 8 bytes long, and no shared one in its place.
         const std::vector<u8> shortDescriptor = {1, 0, 4, 0x80, 0, 0, 0, 0};
         if (ntfs_attr_exist(ni, AT_SECURITY_DESCRIPTOR, AT_UNNAMED, 0)) {
             ASSERT_EQ(ntfs_attr_remove(ni, AT_SECURITY_DESCRIPTOR, AT_UNNAMED, 0), 0);
         }
         ASSERT_EQ(ntfs_attr_add(ni, AT_SECURITY_DESCRIPTOR, AT_UNNAMED, 0, shortDescriptor.data(),
                                 static_cast<s64>(shortDescriptor.size())),
                   0);
         ni->security_id = const_cpu_to_le32(0);
         NInoSetDirty(ni);
         ntfs_inode_close(ni);
     },
     [](const std::string&, u64, u64) {}, Outcome::fileRefused,
     "The security descriptor of /secured.txt is damaged: 8 bytes"},
    {"a descriptor in $Secure shorter than its header",
     [](NtfsRawWriter& w, u64& spoiled, u64&) {
         ntfs_inode* ni = w.create("shared.txt");
         ASSERT_NE(ni, nullptr);
         // A descriptor no other file has (owner Administrators, group SYSTEM, no lists): the
         // file gets a security id of its own in its long standard information.
         const std::vector<u8> descriptor = {1, 0, 0, 0x80, 20, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0,   1,  2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0,
                                             0x20, 2, 0, 0, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
         struct SECURITY_CONTEXT scx;
         std::memset(&scx, 0, sizeof(scx));
         scx.vol = w.volume();
         ASSERT_EQ(ntfs_set_ntfs_acl(&scx, ni, reinterpret_cast<const char*>(descriptor.data()), descriptor.size(), 0), 0);
         ASSERT_TRUE(test_nino_flag(ni, v3_Extensions));
         spoiled = le32_to_cpu(ni->security_id);
         ASSERT_NE(spoiled, 0u);
         ntfs_inode_close(ni);
     },
     [](const std::string& image, u64 securityId, u64) {
         // The $SII entry of the id: data at 20, 20 bytes of it, 40 bytes long, a key of 4; then
         // the key, and the data (hash, id, offset of 8 bytes, length) where the length of the
         // $SDS entry becomes 21: its header and one byte of descriptor.
         const std::string bytes = imageBytes(image);
         const std::string header("\x14\0\x14\0\0\0\0\0\x28\0\x04\0", 12);
         u64 patched = 0;
         for (size_t at = bytes.find(header); at != std::string::npos; at = bytes.find(header, at + 1)) {
             if (getLittle(bytes, at + 16, 4) != securityId || getLittle(bytes, at + 24, 4) != securityId)
                 continue;
             ASSERT_LE((at + 36) % 512, 508u) << "the length lies on a sector's update sequence bytes";
             putBytes(image, at + 36, little(21, 4));
             ++patched;
         }
         ASSERT_EQ(patched, 1u);
     },
     Outcome::fileRefused, "The security descriptor of /shared.txt is damaged: 1 bytes in $Secure"},
};

class NtfsHostileVolume : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override
    {
        if (!TestSupport::haveTools({"mkntfs", "ntfscat"}))
            GTEST_SKIP() << "needs the NTFS tools (ntfs-3g); scripts/setup installs them";
    }

    bool makeVolume(const std::string& image)
    {
        {
            std::ofstream create(image);
        }
        return truncate(image.c_str(), static_cast<off_t>(64 * kMiB)) == 0 &&
               runTool("mkntfs -q -Q -F " + TestSupport::quoted(image), true).status == 0;
    }

    TestSupport::TempRoot m_root;
    TestSupport::CaptureLog m_log;
    TestSupport::TempFolder m_folder;
};

TEST_P(NtfsHostileVolume, EndsBoundedWithItsReason)
{
    const HostileCase& c = GetParam();
    const std::string source = m_folder.path() + "/source.img", target = m_folder.path() + "/target.img";
    ASSERT_TRUE(makeVolume(source));
    ASSERT_TRUE(makeVolume(target));
    u64 spoiled = 0, parent = 0;
    {
        NtfsRawWriter w(source);
        ASSERT_TRUE(w.ok());
        ntfs_inode* plain = w.create("plain.txt");
        ASSERT_NE(plain, nullptr);
        ASSERT_TRUE(NtfsRawWriter::write(plain, nullptr, 0, TestSupport::ntfsPattern(3000, 1)));
        ntfs_inode_close(plain);
        c.write(w, spoiled, parent);
        if (HasFatalFailure())
            return;
    }
    c.spoil(source, spoiled, parent);
    if (HasFatalFailure())
        return;

    if (c.outcome == Outcome::volumeRefused) {
        EXPECT_EQ(Platform::NtfsBackupTree::open(source, false), nullptr);
        EXPECT_NE(Platform::lastError(), 0);
        std::vector<std::pair<u64, u64>> ranges;
        EXPECT_FALSE(Platform::NtfsBackupTree::usedRanges(source, ranges));
        EXPECT_TRUE(ranges.empty());
        EXPECT_TRUE(m_log.contains(Log::llWarning, c.logged)) << c.logged;
        return;
    }

    if (c.outcome == Outcome::rangesRefused) {
        std::vector<std::pair<u64, u64>> ranges;
        EXPECT_FALSE(Platform::NtfsBackupTree::usedRanges(source, ranges));
        EXPECT_EQ(Platform::lastError(), Platform::ERROR_INVALID_DATA);
        EXPECT_TRUE(ranges.empty());
        EXPECT_TRUE(m_log.contains(Log::llError, c.logged)) << c.logged;
        EXPECT_TRUE(m_log.contains(Log::llError, "past the volume's"));
        return;
    }

    Result result = resOK;
    Utils::ErrorInfo cause;
    {
        auto from = Platform::NtfsBackupTree::open(source, false);
        auto to = Platform::NtfsBackupTree::open(target, true);
        ASSERT_TRUE(from && to);
        Clone::FileCopyManager copier;
        result = TestSupport::copyTree(copier, *from, *to);
        cause = copier.cause();
        ASSERT_TRUE(to->close());
    }
    EXPECT_TRUE(m_log.contains(c.logged)) << c.logged;
    if (c.outcome == Outcome::fileRefused) {
        EXPECT_NE(result, resOK);
        EXPECT_EQ(cause.osError, Platform::ERROR_INVALID_DATA) << cause;
        return;
    }
    EXPECT_EQ(result, resOK) << cause;
    // What the damage does not touch arrives whole.
    const auto cat = [&](const std::string& image, const std::string& file) {
        return runTool("ntfscat -f " + TestSupport::quoted(image) + " " + TestSupport::quoted(file) + " 2>&1", false).out;
    };
    const std::string plain = cat(target, "/plain.txt");
    EXPECT_EQ(plain.size(), 3000u);
    EXPECT_TRUE(plain == cat(source, "/plain.txt")) << "/plain.txt differs";
    EXPECT_TRUE(cat(target, "/flags.txt") == cat(source, "/flags.txt")) << "/flags.txt differs";
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsHostileVolume, ::testing::ValuesIn(kCases));

// The peak resident memory of this process, in bytes.
u64 peakMemory()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<u64>(usage.ru_maxrss) * 1024;
}

// The bytes of an image at an offset.
std::string readBytes(const std::string& image, u64 offset, size_t count)
{
    std::string bytes(count, '\0');
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    return bytes;
}

// A file record read from an image with its update sequence undone, and written back with it
// applied again, so that a patch may cross a sector's last two bytes.
struct RawRecord {
    std::string bytes;
    u64 offset = 0;

    static RawRecord read(const std::string& image, u64 offset)
    {
        RawRecord r{readBytes(image, offset, 1024), offset};
        const u64 usa = getLittle(r.bytes, 4, 2), count = getLittle(r.bytes, 6, 2);
        for (u64 i = 1; i < count; ++i)
            r.bytes.replace(i * 512 - 2, 2, r.bytes.substr(usa + 2 * i, 2));
        return r;
    }
    void write(const std::string& image)
    {
        const u64 usa = getLittle(bytes, 4, 2), count = getLittle(bytes, 6, 2);
        const std::string usn = bytes.substr(usa, 2);
        for (u64 i = 1; i < count; ++i) {
            bytes.replace(usa + 2 * i, 2, bytes.substr(i * 512 - 2, 2));
            bytes.replace(i * 512 - 2, 2, usn);
        }
        putBytes(image, offset, bytes);
    }
};

// $BadClus's $Bad stream rewritten as runs that each cover the whole volume, over a bitmap that
// marks every second cluster free: every run has a piece the bitmap leaves out for every second
// cluster, far more pieces in all than the walk takes. The walk refuses the volume once it has
// its bound of pieces, without first holding every piece of every run (hundreds of MiB here).
TEST(NtfsHostileRuns, BadClustersOverAHalfFreeBitmapStopAtTheBound)
{
    if (!TestSupport::haveTools({"mkntfs"}))
        GTEST_SKIP() << "needs the NTFS tools (ntfs-3g); scripts/setup installs them";
    TestSupport::TempRoot root;
    TestSupport::CaptureLog log;
    TestSupport::TempFolder folder;
    const std::string image = folder.path() + "/badclus.img";
    {
        std::ofstream create(image);
    }
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(128 * kMiB)), 0);
    ASSERT_EQ(runTool("mkntfs -q -Q -F -c 512 " + TestSupport::quoted(image), true).status, 0);
    u64 clusters = 0;
    {
        NtfsRawWriter w(image);
        ASSERT_TRUE(w.ok());
        clusters = static_cast<u64>(w.volume()->nr_clusters);
        ntfs_attr* bitmap = w.volume()->lcnbmp_na;
        std::vector<u8> bits(static_cast<size_t>((clusters + 7) / 8));
        ASSERT_EQ(ntfs_attr_pread(bitmap, 0, static_cast<s64>(bits.size()), bits.data()), static_cast<s64>(bits.size()));
        for (u8& b : bits)
            b |= 0x55;
        ASSERT_EQ(ntfs_attr_pwrite(bitmap, 0, static_cast<s64>(bits.size()), bits.data()), static_cast<s64>(bits.size()));
    }
    // The boot sector alone, not the image, so that the memory measured below is the walk's.
    RawRecord record = RawRecord::read(image, recordOffset(readBytes(image, 0, 512), 8));
    ASSERT_EQ(record.bytes.substr(0, 4), "FILE");
    // The named $DATA attribute ($Bad) is the record's last.
    u64 attribute = getLittle(record.bytes, 0x14, 2);
    while (getLittle(record.bytes, attribute, 4) != 0xFFFFFFFFu &&
           !(getLittle(record.bytes, attribute, 4) == 0x80 && record.bytes[attribute + 9] != 0))
        attribute += getLittle(record.bytes, attribute + 4, 4);
    ASSERT_EQ(getLittle(record.bytes, attribute, 4), 0x80u);
    ASSERT_EQ(record.bytes[attribute + 8], 1) << "non-resident";
    const u64 oldLength = getLittle(record.bytes, attribute + 4, 4);
    ASSERT_EQ(getLittle(record.bytes, attribute + oldLength, 4), 0xFFFFFFFFu);
    const u64 pairs = attribute + getLittle(record.bytes, attribute + 0x20, 2);
    // Each run: three bytes of length, one byte of cluster delta 0 (a real run at cluster 0).
    // Forty of them hold over five million pieces; the record (with its end marker) takes more.
    const u64 runs = std::min<u64>(40, (1024 - 16 - 1 - pairs) / 5);
    ASSERT_GE(runs * (clusters / 2), 4u << 20) << "too few pieces in the record to show the bound";
    std::string mapping;
    for (u64 i = 0; i < runs; ++i)
        mapping += std::string(1, '\x13') + little(clusters, 3) + std::string(1, '\0');
    mapping += std::string(1, '\0');
    const u64 newLength = (pairs - attribute + mapping.size() + 7) / 8 * 8;
    record.bytes.replace(pairs, mapping.size(), mapping);
    record.bytes.replace(attribute + 4, 4, little(newLength, 4));
    record.bytes.replace(attribute + 0x18, 8, little(runs * clusters - 1, 8));  // highest VCN
    record.bytes.replace(attribute + 0x28, 8, little(runs * clusters * 512, 8));  // allocated size
    record.bytes.replace(attribute + newLength, 8, std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8));
    record.bytes.replace(0x18, 4, little(attribute + newLength + 8, 4));  // bytes in use
    record.write(image);

    const u64 before = peakMemory();
    std::vector<std::pair<u64, u64>> ranges;
    EXPECT_FALSE(Platform::NtfsBackupTree::usedRanges(image, ranges));
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_INVALID_DATA);
    EXPECT_TRUE(ranges.empty());
    EXPECT_TRUE(log.contains(Log::llError, "pieces of clusters that the cluster bitmap marks free"));
    EXPECT_TRUE(log.contains(Log::llError, Platform::NtfsBackupTree::kBitmapMismatchCause));
    // The bound's pieces take some tens of MiB; every piece of every run, several hundred.
    EXPECT_LT(peakMemory() - before, 160 * kMiB);
}

}  // namespace

}  // namespace NtfsHostileVolumeTestUnit
