// The clone performer end to end on loop-attached drives (needs root, loop devices and FUSE;
// skips with the reason otherwise): a Windows system drive (MBR made by sfdisk, GPT made by
// sgdisk) is cloned through the public API, as the clone page drives it, onto a blank drive of
// another size, and the world's tools judge the result once the machine has let go of the
// images: sfdisk and sgdisk the table, ntfsfix, diff, stat and getfattr (with the
// system.ntfs_* names) each NTFS volume against its source through read-only ntfs-3g mounts,
// fsck.fat and cmp the raw-copied partitions, hivexget the registry hives the boot fixes
// rewrote. Then the run's failure paths: a cancel while files are copied, a target that
// another holder has open, and a snapshot program that cannot be started.
#include "disk/engine/ActionType.h"
#include "disk/model/CloneDevice.h"
#include "disk/CloneFixture.h"
#include "disk/NtfsRawWriter.h"
#include "disk/engine/CloneManager.h"
#include "disk/model/ClonePartition.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolume.h"
#include "disk/engine/Performer.h"
#include "disk/engine/PerformerEventHandler.h"
#include "disk/engine/PerformerImpl.h"
#include "disk/engine/VSSManager.h"
#include "platform/Paths.h"
#include "disk/ToolCommands.h"
#include "support/CaptureLog.h"
#include "support/HivexTools.h"
#include "support/NtfsMount.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sys/mount.h>
#include <unistd.h>

namespace PerformerE2ETestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using TestSupport::CloneFixture;
using TestSupport::CloneSourcePartition;
using TestSupport::RegionLoop;
using TestSupport::runTool;

namespace {

constexpr u64 MiB = 1ull << 20;

struct Report {
    ActionType action;
    u64 done;
    u64 total;
};

// Keeps every progress report; a test may hook in to act on one (set cancel, hold a process).
class Recorder : public PerformerEventHandler {
public:
    void progress(ActionType action, u64 done, u64 total, bool& cancel) override
    {
        reports.push_back({action, done, total});
        if (hook)
            hook(action, cancel);
    }

    std::vector<Report> reports;
    std::function<void(ActionType, bool&)> hook;
};

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Where one source went: its partition on the source and the planned place on the target.
struct Placed {
    CloneSourcePartition source;
    u64 targetOffset = 0;
    u64 targetSize = 0;
    std::string newGuid;  // GPT target: the planned partition GUID
};

// A clone job set up as the clone page sets one up: the target, the clear-target flag, the
// source disk's scheme, and every partition of the source with its size rounded up to 4 KiB
// (sizes from newSizes by drive letter, else the partition's own).
class Job {
public:
    explicit Job(const CloneFixture& fixture) : m_fixture(fixture)
    {
        EXPECT_EQ(m_manager.rescan(), resOK);
        for (u32 i = 0; i < m_manager.deviceCount(); ++i) {
            Device* d = m_manager.device(i);
            (d->partitionCount() ? m_source : m_target) = d;
        }
        m_performer = m_manager.createPerformer();
    }
    ~Job() { m_manager.destroyPerformer(m_performer); }

    ErrorCode setUp(const std::map<char, u64>& newSizes = {})
    {
        if (!m_source || !m_target)
            return InternalError;
        ErrorCode r = m_performer->setTarget(m_target);
        m_performer->setClearTarget(true);
        if (r == OK)
            r = m_performer->setTargetPartitionScheme(m_source->partitionScheme());
        for (u32 i = 0; r == OK && i < m_source->partitionCount(); ++i) {
            Partition* p = m_source->partition(i);
            r = m_performer->addSource(p);
            const CloneSourcePartition* fixed = fixturePartition(p->offset());
            u64 size = m_performer->sourceSize(i);
            if (fixed && fixed->letter && newSizes.count(fixed->letter))
                size = (newSizes.at(fixed->letter) + 4095) / 4096 * 4096;
            if (r == OK)
                r = m_performer->setSourceSize(i, size);
        }
        m_performer->setEventHandler(&recorder);
        return r;
    }

    // The run starts the snapshot program the build made.
    void useBuiltSnapshotProgram() { TestSupport::useSnapshotProgram(*m_performer, VELDRIN_OMBRIX); }

    // The places validation planned, in source order (valid after validate or perform).
    std::vector<Placed> placed() const
    {
        std::vector<Placed> out;
        for (const auto& entry : m_performer->impl()->sources) {
            Placed p;
            if (const CloneSourcePartition* fixed = fixturePartition(entry.partition->offset))
                p.source = *fixed;
            p.targetOffset = entry.targetOffset;
            p.targetSize = entry.targetSize;
            if (!entry.partitionGuid.isNull())
                p.newGuid = lower(entry.partitionGuid.toString());
            out.push_back(p);
        }
        return out;
    }

    Performer* performer() const { return m_performer; }
    Device* source() const { return m_source; }
    Manager& manager() { return m_manager; }

    Recorder recorder;

private:
    const CloneSourcePartition* fixturePartition(u64 offset) const
    {
        for (const CloneSourcePartition& p : m_fixture.partitions())
            if (p.offset == offset)
                return &p;
        return nullptr;
    }

    const CloneFixture& m_fixture;
    Manager m_manager;
    Device* m_source = nullptr;
    Device* m_target = nullptr;
    Performer* m_performer = nullptr;
};

// Progress of a good run: it starts with ValidateSetup at 0, the done count never falls and
// never passes the total, and the last report is Idle with everything done.
void expectMonotonicProgress(const std::vector<Report>& reports)
{
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front().action, ActionType::ValidateSetup);
    EXPECT_EQ(reports.front().done, 0u);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_LE(reports[i].done, reports[i].total) << "report " << i;
        if (i > 0) {
            EXPECT_GE(reports[i].done, reports[i - 1].done)
                << "report " << i << " (" << actionTypeName(reports[i].action) << ")";
        }
    }
    EXPECT_EQ(reports.back().action, ActionType::Idle);
    EXPECT_EQ(reports.back().done, reports.back().total);
    EXPECT_GT(reports.back().total, 0u);
}

// "name-of-image1 : start= 2048, size= 131072, type=7, bootable" and the like, by number.
struct TableEntry {
    u64 start = 0, size = 0;
    std::string type, uuid;
    bool bootable = false;
};

std::map<u32, TableEntry> sfdiskEntries(const std::string& dump, const std::string& image)
{
    std::map<u32, TableEntry> entries;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(image, 0) != 0)
            continue;
        const u32 number = static_cast<u32>(std::stoul(line.substr(image.size())));
        TableEntry e;
        e.start = TestSupport::matchedNumber(line, "start= *([0-9]+)");
        e.size = TestSupport::matchedNumber(line, "size= *([0-9]+)");
        e.type = TestSupport::matchedText(line, "type= *([0-9A-Fa-f-]+)");
        if (line.find("uuid=") != std::string::npos)
            e.uuid = TestSupport::matchedText(line, "uuid= *([0-9A-Fa-f-]+)");
        e.bootable = line.find("bootable") != std::string::npos;
        entries[number] = e;
    }
    return entries;
}


// Runs a listing command for every entry of the tree (the root included) but those below the
// excluded folders, in name order, from inside the tree so that the paths match.
std::string perEntry(const std::string& root, const std::string& command, const std::vector<std::string>& excluded)
{
    std::string prune;
    for (const std::string& e : excluded)
        prune += "-path ./" + e + " -prune -o ";
    return runTool("cd " + root + " && find . " + prune + "-print0 | sort -z | xargs -0 " + command, true).out;
}

// A region of an image mounted read-only through ntfs-3g with alternate streams as attributes.
class ReadOnlyNtfs {
public:
    ReadOnlyNtfs(const std::string& image, u64 offset, u64 size, const std::string& folder)
        : m_loop(image, offset, size)
    {
        ::mkdir(folder.c_str(), 0755);
        if (!m_loop.device().empty())
            m_mount = std::make_unique<TestSupport::NtfsMount>(m_loop.device(), folder, "ro,streams_interface=xattr");
    }
    bool mounted() const { return m_mount && m_mount->mounted(); }

private:
    RegionLoop m_loop;
    std::unique_ptr<TestSupport::NtfsMount> m_mount;
};

// Every file of a FAT volume copied out with mtools.
bool extractFat(const std::string& device, const std::string& folder)
{
    ::mkdir(folder.c_str(), 0755);
    return runTool("MTOOLS_SKIP_CHECK=1 mcopy -s -p -m -i " + device + " '::/*' " + folder, true).status == 0;
}

std::string valueOf(const std::string& hive, const std::string& key, const std::string& value)
{
    std::string data;
    if (!TestSupport::hivexGet(hive, key, value, data))
        return "<none>";
    return data;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The bytes of the FAT volume's status entry (entry 1 of every FAT: the clean-shutdown and
// hard-error bits). A FAT volume is copied while it is mounted read-write (it has no
// snapshot), so the copy shows the status its mount had then, the source the one its unmount
// left.
std::set<u64> fatStatusBytes(const std::string& device)
{
    std::set<u64> offsets;
    std::ifstream in(device, std::ios::binary);
    std::string boot(512, '\0');
    if (!in.read(boot.data(), 512))
        return offsets;
    auto le = [&](int at, int n) {
        u64 v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | static_cast<u8>(boot[at + i]);
        return v;
    };
    const u64 sector = le(11, 2), reserved = le(14, 2), fats = static_cast<u8>(boot[16]);
    const u64 fat16Size = le(22, 2);
    const u64 fatSize = fat16Size ? fat16Size : le(36, 4);
    const u64 entry = fat16Size ? 2 : 4;
    for (u64 f = 0; f < fats; ++f)
        for (u64 b = 0; b < entry; ++b)
            offsets.insert((reserved + f * fatSize) * sector + entry + b);
    return offsets;
}

// The same bytes on both devices; on a FAT volume its status entry may differ, and so may its
// boot sector's hidden-sectors field (bytes 28-31), which a moved partition gets anew.
void expectSameBytes(const std::string& source, const std::string& target, bool fat)
{
    const auto cmp = runTool("cmp -l " + source + " " + target, true);
    if (cmp.status == 0)
        return;
    std::set<u64> status = fat ? fatStatusBytes(source) : std::set<u64>();
    if (fat)
        status.insert({28, 29, 30, 31});
    std::istringstream lines(cmp.out);
    u64 position = 0;
    std::string a, b;
    int differences = 0;
    while (lines >> position >> a >> b)
        differences += status.count(position - 1) ? 0 : 1;
    EXPECT_EQ(differences, 0) << cmp.out.substr(0, 2000);
}

class PerformerE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::haveTools({"sfdisk", "sgdisk", "ntfsfix", "fsck.fat", "getfattr", "hivexget", "mcopy", "cmp"}))
            GTEST_SKIP() << "needs sfdisk, sgdisk, ntfs-3g's tools, dosfstools, attr, mtools and hivex's tools "
                            "(scripts/setup installs them)";
    }

    // A failed run is explained by its log.
    void TearDown() override
    {
        if (!HasFailure())
            return;
        for (const auto& e : m_log.entries())
            if (e.level >= Log::llInfo || e.text.rfind("End ", 0) == 0)
                std::fprintf(stderr, "log %d %s:%u %s\n", static_cast<int>(e.level), e.sourceFile.c_str(), e.line,
                             e.text.c_str());
    }

    // Clones the fixture's source with every partition, the drive letters' volumes resized as
    // asked, and checks everything the world's tools can see on the target.
    void cloneAndCheck(CloneFixture& fixture, const std::map<char, u64>& newSizes)
    {
        std::vector<Placed> placed;
        std::vector<Report> reports;
        {
            Job job(fixture);
            ASSERT_EQ(job.setUp(newSizes), OK);
            job.useBuiltSnapshotProgram();
            ASSERT_EQ(job.performer()->validate(), OK);
            const ErrorCode result = job.performer()->perform();
            ASSERT_EQ(result, OK) << errorCodeName(result);
            placed = job.placed();
            reports = job.recorder.reports;
        }
        expectMonotonicProgress(reports);
        fixture.release();
        checkTable(fixture, placed);
        for (size_t i = 0; i < placed.size(); ++i) {
            SCOPED_TRACE("source partition " + std::to_string(placed[i].source.number));
            if (placed[i].source.fs == "ntfs")
                checkNtfs(fixture, placed[i], i);
            else
                checkRawCopy(fixture, placed[i]);
        }
        checkHives(fixture, placed);
    }

    void checkTable(const CloneFixture& fixture, const std::vector<Placed>& placed)
    {
        const std::string image = fixture.targetImage();
        const auto verify = runTool("sgdisk -v " + image, true);
        EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
        const std::string dump = TestSupport::toolOutput("sfdisk -d " + image);
        const auto entries = sfdiskEntries(dump, image);
        ASSERT_EQ(entries.size(), placed.size()) << dump;
        u32 number = 1;
        for (const Placed& p : placed) {
            const TableEntry& e = entries.at(number);
            EXPECT_EQ(e.start * 512, p.targetOffset) << dump;
            EXPECT_EQ(e.size * 512, p.targetSize) << dump;
            if (fixture.scheme() == CloneFixture::Scheme::MBR) {
                EXPECT_EQ(e.bootable, p.source.letter == 'C') << dump;
                EXPECT_EQ(e.type, p.source.fs == "ntfs" ? "7" : "6") << dump;
            } else {
                EXPECT_EQ(lower(e.uuid), p.newGuid) << dump;
                EXPECT_NE(lower(e.uuid), p.source.guid);
            }
            ++number;
        }
        if (fixture.scheme() == CloneFixture::Scheme::MBR) {
            // The target had no table: a new, non-zero signature that no source disk has.
            m_targetSignature =
                static_cast<u32>(std::stoul(TestSupport::matchedText(dump, "label-id: 0x([0-9a-f]+)"), nullptr, 16));
            EXPECT_NE(m_targetSignature, 0u);
            EXPECT_NE(m_targetSignature, CloneFixture::kSourceSignature);
        } else {
            m_targetDiskGuid = TestSupport::sgdiskDiskGuid(image);
            EXPECT_NE(m_targetDiskGuid, CloneFixture::kSourceDiskGuid);
        }
    }

    void checkNtfs(const CloneFixture& fixture, const Placed& p, size_t index)
    {
        const std::string tag = std::to_string(index);
        {
            RegionLoop target(fixture.targetImage(), p.targetOffset, p.targetSize);
            ASSERT_FALSE(target.device().empty());
            const auto check = runTool("ntfsfix -n " + target.device(), true);
            EXPECT_EQ(check.status, 0) << check.out;
            EXPECT_NE(check.out.find("processed successfully"), std::string::npos) << check.out;
        }
        checkInProcessContent(fixture, p);
        const std::string src = m_folder / ("src-" + tag), dst = m_folder / ("dst-" + tag);
        ReadOnlyNtfs source(fixture.sourceImage(), p.source.offset, p.source.size, src);
        ReadOnlyNtfs target(fixture.targetImage(), p.targetOffset, p.targetSize, dst);
        ASSERT_TRUE(source.mounted() && target.mounted());
        // The hives are rewritten by the boot fixes (checked with hivexget below): their folders
        // are compared without times, the rest entry by entry.
        const std::vector<std::string> rewritten = {"Windows", "Boot"};
        const std::string fields = "stat --printf='%n|%F|%s|%x|%y|%a\\n'";
        EXPECT_EQ(perEntry(dst, fields, rewritten), perEntry(src, fields, rewritten));
        const std::string listed = "getfattr -h -d -m - -e hex";
        EXPECT_EQ(perEntry(dst, listed, rewritten), perEntry(src, listed, rewritten));
        EXPECT_NE(perEntry(src, listed, rewritten).find("user.Zone.Identifier"), std::string::npos)
            << "the fixture has streams";
        for (const char* name : {"system.ntfs_attrib", "system.ntfs_crtime", "system.ntfs_acl", "system.ntfs_ea",
                                 "system.ntfs_reparse_data"}) {
            const std::string command = std::string("getfattr -h -e hex -n ") + name + " 2>&1";
            EXPECT_EQ(perEntry(dst, command, rewritten), perEntry(src, command, rewritten)) << name;
        }
        const auto diff = runTool("diff -r --no-dereference -x SYSTEM -x BCD " + src + " " + dst, true);
        EXPECT_EQ(diff.status, 0) << diff.out;
        if (p.source.letter == 'C') {
            m_systemHive = m_folder / "SYSTEM";
            EXPECT_EQ(runTool("cp " + dst + "/" + CloneFixture::kSystemHivePath + " " + m_systemHive, true).status, 0);
            if (fixture.scheme() == CloneFixture::Scheme::MBR) {
                m_bcdHive = m_folder / "BCD";
                EXPECT_EQ(runTool("cp " + dst + "/" + CloneFixture::kMBRBCDPath + " " + m_bcdHive, true).status, 0);
            }
        }
    }

    // What an ntfs-3g mount cannot show, read by ntfs-3g's own tools from both volumes: the
    // label, and on C: the sparse file (its flag, its length, its two blocks and no more), the
    // 1 MiB named stream, and the WOF-style file's reparse data and own stream byte for byte.
    void checkInProcessContent(const CloneFixture& fixture, const Placed& p)
    {
        using Content = TestSupport::InProcessContent;
        RegionLoop source(fixture.sourceImage(), p.source.offset, p.source.size);
        RegionLoop target(fixture.targetImage(), p.targetOffset, p.targetSize);
        ASSERT_FALSE(source.device().empty() || target.device().empty());
        const std::string label = TestSupport::toolOutput("ntfslabel -f " + source.device());
        EXPECT_NE(label, "\n");
        EXPECT_EQ(TestSupport::toolOutput("ntfslabel -f " + target.device()), label);
        if (p.source.letter != 'C')
            return;
        auto cat = [](const std::string& device, const std::string& file, const std::string& options) {
            return TestSupport::toolOutput("ntfscat -f " + options + " " + device + " /" + file + " | md5sum");
        };
        const std::string sparse = TestSupport::toolOutput("ntfsinfo -f -F /" + std::string(Content::kSparseFile) + " " +
                                                           target.device());
        EXPECT_NE(sparse.find("SPARSE_FILE"), std::string::npos) << sparse;
        EXPECT_NE(sparse.find("Data size:\t\t " + std::to_string(Content::kSparseSize)), std::string::npos) << sparse;
        EXPECT_LE(TestSupport::matchedNumber(sparse, "Compressed size:\\s+(\\d+)"), 4ull << 20) << sparse;
        const struct {
            const char* file;
            std::string options;
        } streams[] = {{Content::kSparseFile, ""},
                       {Content::kStreamFile, std::string("-a 0x80 -n ") + Content::kStreamName},
                       {Content::kWofFile, std::string("-a 0x80 -n ") + Content::kWofStream},
                       {Content::kWofFile, "-a 0xC0"}};
        for (const auto& s : streams)
            EXPECT_EQ(cat(target.device(), s.file, s.options), cat(source.device(), s.file, s.options))
                << s.file << " " << s.options;
    }

    // A partition copied sector by sector: the same bytes, and a FAT file system fsck.fat finds
    // clean.
    void checkRawCopy(const CloneFixture& fixture, const Placed& p)
    {
        EXPECT_GE(p.targetSize, p.source.size);
        RegionLoop source(fixture.sourceImage(), p.source.offset, p.source.size);
        RegionLoop target(fixture.targetImage(), p.targetOffset, p.source.size);
        ASSERT_FALSE(source.device().empty() || target.device().empty());
        if (p.source.fs == "vfat") {
            const auto check = runTool("fsck.fat -n " + target.device(), true);
            EXPECT_EQ(check.status, 0) << check.out;
        }
        if (p.source.fs == "vfat") {
            // The boot sector counts the sectors before its partition: the new partition's.
            std::string boot(512, '\0');
            std::ifstream(target.device(), std::ios::binary).read(boot.data(), 512);
            EXPECT_EQ(hex(boot.substr(28, 4)), hex(TestSupport::littleEndian(p.targetOffset / 512, 4)));
        }
        if (fixture.scheme() == CloneFixture::Scheme::MBR || p.source.fs != "vfat") {
            expectSameBytes(source.device(), target.device(), p.source.fs == "vfat");
            return;
        }
        // The EFI System partition holds the BCD store, which the boot fix rewrote: every other
        // file is compared.
        const std::string src = m_folder / "efi-src", dst = m_folder / "efi-dst";
        ASSERT_TRUE(extractFat(source.device(), src) && extractFat(target.device(), dst));
        const auto diff = runTool("diff -r -x BCD " + src + " " + dst, true);
        EXPECT_EQ(diff.status, 0) << diff.out;
        m_bcdHive = dst + "/" + CloneFixture::kGPTBCDPath;
    }

    // The target's SYSTEM hive gives C: and D: the new partitions and the old ones Y: and Z:
    // (D:, the later source, gets Z:); its BCD store names the new partitions.
    void checkHives(const CloneFixture& fixture, const std::vector<Placed>& placed)
    {
        ASSERT_FALSE(m_systemHive.empty());
        ASSERT_FALSE(m_bcdHive.empty());
        const bool mbr = fixture.scheme() == CloneFixture::Scheme::MBR;
        auto placedWith = [&](char letter) -> const Placed& {
            for (const Placed& p : placed)
                if (p.source.letter == letter)
                    return p;
            ADD_FAILURE() << "no source with " << letter;
            return placed.front();
        };
        using TestSupport::guidBytes;
        using TestSupport::littleEndian;
        auto newLocation = [&](const Placed& p) {
            return mbr ? littleEndian(m_targetSignature, 4) + littleEndian(p.targetOffset, 8)
                       : "DMIO:ID:" + guidBytes(TestSupport::sgdiskPartitionGuid(fixture.targetImage(), number(placed, p)));
        };
        auto oldLocation = [&](const Placed& p) {
            return mbr ? littleEndian(CloneFixture::kSourceSignature, 4) + littleEndian(p.source.offset, 8)
                       : "DMIO:ID:" + guidBytes(p.source.guid);
        };
        const Placed& c = placedWith('C');
        const Placed& d = placedWith('D');
        const std::map<std::string, std::string> letters = {{"\\DosDevices\\C:", newLocation(c)},
                                                            {"\\DosDevices\\D:", newLocation(d)},
                                                            {"\\DosDevices\\Y:", oldLocation(c)},
                                                            {"\\DosDevices\\Z:", oldLocation(d)}};
        for (const auto& [name, data] : letters)
            EXPECT_EQ(hex(valueOf(m_systemHive, "\\MountedDevices", name)), hex(data)) << name;

        struct Expect {
            const char* key;
            std::string partitionField, diskField;
        };
        std::vector<Expect> expected;
        if (mbr) {
            const std::string signature = littleEndian(m_targetSignature, 4);
            expected = {{CloneFixture::kBCDBootManagerElement, littleEndian(c.targetOffset, 8), signature},
                        {CloneFixture::kBCDLoaderElement, littleEndian(c.targetOffset, 8), signature},
                        {CloneFixture::kBCDDataElement, littleEndian(d.targetOffset, 8), signature}};
        } else {
            const std::string disk = guidBytes(m_targetDiskGuid);
            const std::string image = fixture.targetImage();
            expected = {
                {CloneFixture::kBCDBootManagerElement, guidBytes(TestSupport::sgdiskPartitionGuid(image, 1)), disk},
                {CloneFixture::kBCDLoaderElement, guidBytes(TestSupport::sgdiskPartitionGuid(image, number(placed, c))),
                 disk},
                {CloneFixture::kBCDDataElement, guidBytes(TestSupport::sgdiskPartitionGuid(image, number(placed, d))),
                 disk}};
        }
        for (const Expect& e : expected)
            EXPECT_EQ(hex(valueOf(m_bcdHive, e.key, "Element")), hex(TestSupport::bcdElement(e.partitionField, e.diskField)))
                << e.key;
    }

    static u32 number(const std::vector<Placed>& placed, const Placed& p)
    {
        for (size_t i = 0; i < placed.size(); ++i)
            if (&placed[i] == &p)
                return static_cast<u32>(i + 1);
        return 0;
    }

    TestSupport::TempFolder m_folder;
    TestSupport::CaptureLog m_log;
    u32 m_targetSignature = 0;
    std::string m_targetDiskGuid;
    std::string m_systemHive, m_bcdHive;
};

TEST_F(PerformerE2E, MbrSystemDriveOntoALargerDriveWithItsSystemVolumeGrown)
{
    CloneFixture fixture(CloneFixture::Scheme::MBR, 256 * MiB);
    if (!fixture.skipReason().empty())
        GTEST_SKIP() << fixture.skipReason();
    cloneAndCheck(fixture, {{'C', 96 * MiB}});
    // Its volumes are mounted for writing: they are snapshotted, never read in place.
    EXPECT_TRUE(m_log.contains("Snapshot for "));
    EXPECT_FALSE(m_log.contains("to read it in place"));
}

TEST_F(PerformerE2E, UnmountedSourceVolumesAreReadInPlaceWithoutSnapshots)
{
    // Nothing has the source's volumes mounted: each NTFS one is held for the run and read where
    // it is, and the target is what a snapshot's copy would have given.
    CloneFixture fixture(CloneFixture::Scheme::MBR, 256 * MiB);
    if (!fixture.skipReason().empty())
        GTEST_SKIP() << fixture.skipReason();
    for (const std::string& folder : fixture.sourceMountFolders())
        ASSERT_EQ(::umount2(folder.c_str(), 0), 0) << folder << ": " << std::strerror(errno);
    cloneAndCheck(fixture, {});
    int heldInPlace = 0;
    int copiedNothing = 0;
    for (const auto& e : m_log.entries()) {
        heldInPlace += e.text.find("to read it in place") != std::string::npos;
        // A snapshot step that copies nothing takes no share of the run's progress.
        copiedNothing += e.text.rfind("End Action ", 0) == 0 &&
                         e.text.find(": CreateSnapshot on ") != std::string::npos &&
                         e.text.find(" progress 0/0: OK") != std::string::npos;
    }
    EXPECT_EQ(heldInPlace, 2) << "C: and D: are read in place";
    EXPECT_EQ(copiedNothing, 2);
    EXPECT_FALSE(m_log.contains("Snapshot for ")) << "no snapshot was copied";
}

TEST_F(PerformerE2E, GptSystemDriveOntoADriveNearTheMinimumWithItsVolumesShrunk)
{
    // EFI 40 MiB and MSR 16 MiB copied as they are, C: and D: shrunk to their minimum sizes
    // (about 19 and 18 MiB): 1 MiB of table before, 1 MiB after, 4 MiB to spare.
    CloneFixture fixture(CloneFixture::Scheme::GPT, 104 * MiB);
    if (!fixture.skipReason().empty())
        GTEST_SKIP() << fixture.skipReason();
    std::map<char, u64> sizes;
    {
        Manager manager;
        ASSERT_EQ(manager.rescan(), resOK);
        for (u32 d = 0; d < manager.deviceCount(); ++d)
            for (u32 i = 0; i < manager.device(d)->partitionCount(); ++i) {
                Partition* p = manager.device(d)->partition(i);
                for (char letter : {'C', 'D'})
                    if (p->offset() == fixture.partitionWithLetter(letter)->offset && p->simpleVolume())
                        sizes[letter] = (p->simpleVolume()->minimumSize() + MiB - 1) / MiB * MiB;
            }
    }
    ASSERT_EQ(sizes.size(), 2u);
    ASSERT_LE(1 * MiB + 40 * MiB + 16 * MiB + sizes['C'] + sizes['D'] + 1 * MiB, 104 * MiB);
    cloneAndCheck(fixture, sizes);
}

// Every byte of the image still zero: nothing was written to the blank target.
void expectBlank(const std::string& image)
{
    const auto size = std::filesystem::file_size(image);
    const auto cmp = runTool("cmp -n " + std::to_string(size) + " " + image + " /dev/zero", true);
    EXPECT_EQ(cmp.status, 0) << cmp.out;
}

class PerformerE2EFailure : public PerformerE2E {};

TEST_F(PerformerE2EFailure, CancelWhileFilesAreCopiedEndsCanceledOnceTheCopierHasStopped)
{
    // The new volume is written in-process, so nothing outside can hold the copier: C: carries
    // 256 MiB of data, many of the step's 100 ms polls long, and the first poll asks to
    // cancel while the copier is inside it.
    CloneFixture fixture(CloneFixture::Scheme::MBR, 640 * MiB, "", 256 * MiB, 448 * MiB);
    if (!fixture.skipReason().empty())
        GTEST_SKIP() << fixture.skipReason();
    Job job(fixture);
    ASSERT_EQ(job.setUp(), OK);
    job.useBuiltSnapshotProgram();
    int copyReports = 0;
    job.recorder.hook = [&](ActionType action, bool& cancel) {
        if (action == ActionType::CopyFiles && ++copyReports == 2)
            cancel = true;
    };
    const ErrorCode result = job.performer()->perform();
    EXPECT_EQ(result, Canceled) << errorCodeName(result);
    EXPECT_GE(copyReports, 2);
    EXPECT_EQ(job.recorder.reports.back().action, ActionType::CopyFiles);
    // The step ended on the copier's own result: it had stopped, cancelled.
    EXPECT_TRUE(m_log.contains(Log::llError, "Copy files failed: " + std::to_string(static_cast<i32>(resCancelled))));
    bool endedCanceled = false;
    for (const auto& e : m_log.entries())
        endedCanceled |= e.text.rfind("End Action", 0) == 0 && e.text.find(": CopyFiles on ") != std::string::npos &&
                         e.text.find(": Canceled") != std::string::npos;
    EXPECT_TRUE(endedCanceled) << "the CopyFiles action itself answers Canceled";
}

TEST_F(PerformerE2EFailure, HeldTargetAndMissingSnapshotProgramLeaveTheTargetUntouched)
{
    CloneFixture fixture(CloneFixture::Scheme::MBR, 256 * MiB);
    if (!fixture.skipReason().empty())
        GTEST_SKIP() << fixture.skipReason();
    {
        SCOPED_TRACE("a target that another holder has open");
        Job job(fixture);
        ASSERT_EQ(job.setUp(), OK);
        job.useBuiltSnapshotProgram();
        const int holder = ::open(fixture.targetLoop().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(holder, 0) << fixture.targetLoop();
        const ErrorCode result = job.performer()->perform();
        ::close(holder);
        EXPECT_EQ(result, CouldNotOpenTargetDevice) << errorCodeName(result);
        EXPECT_EQ(job.recorder.reports.back().action, ActionType::CreateWriter);
        EXPECT_TRUE(m_log.contains(Log::llError, "CreateFile "));
    }
    {
        SCOPED_TRACE("no snapshot program beside the running program");
        ASSERT_NE(::access((Platform::moduleFolder() + "/" + kOmbrixProgramName).c_str(), F_OK), 0);
        Job job(fixture);
        ASSERT_EQ(job.setUp(), OK);
        const ErrorCode result = job.performer()->perform();
        EXPECT_EQ(result, CouldNotInitializeVSS) << errorCodeName(result);
        EXPECT_EQ(job.recorder.reports.back().action, ActionType::InitializeVSS);
    }
    fixture.release();
    expectBlank(fixture.targetImage());
}

}  // namespace

}  // namespace PerformerE2ETestUnit
