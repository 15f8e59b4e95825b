// The built-in boot programs booted in an emulated PC (qemu's BIOS, serial console on a pipe).
// The MBR program: its message table, and planned MBR images whose active partition holds a test
// boot record that reports the boot drive and the partition entry it was handed on COM1. The
// NTFS volume boot program: the built-in volume carries it, and disks with the MBR program and a
// volume laid by the formatter (or by mkntfs, given the program as a clone gets it), filled
// through libntfs-3g, boot a test BOOTMGR that checks it was loaded whole and reports on COM1.
// The failures show their message on the BIOS console.

#include "disk/engine/FormatterNTFS.h"
#include "disk/engine/MBRPartitionTable.h"
#include "disk/ImageBytes.h"
#include "disk/model/NTFSTemplateImage.h"
#include "disk/NtfsRawWriter.h"
#include "disk/PlannerImage.h"
#include "platform/FileIO.h"
#include "runtime/HandleBlockWriter.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace BootProgramTestUnit {  // the unit's own names: test binaries are unity builds


using Clone::MBRPartitionTable;
using namespace TestSupport;

namespace {

constexpr u64 MiB = 1ull << 20;

const char* const kMessages[] = {"Invalid partition table", "Error loading operating system",
                                 "Missing operating system"};

std::vector<u8> readFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes 437-439 hold each message's offset in the sector less 256; the program prints through
// them, so each must lead to its NUL-terminated text inside the 440 bytes.
TEST(BootProgram, MessageTableLeadsToTheMessages)
{
    const auto& program = MBRPartitionTable::bootProgram();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(kMessages[i]);
        const std::size_t offset = program[437 + i] + 256u;
        const std::string text(kMessages[i]);
        ASSERT_LE(offset + text.size() + 1, 437u);
        EXPECT_EQ(std::string(program.begin() + offset, program.begin() + offset + text.size()), text);
        EXPECT_EQ(program[offset + text.size()], 0);
    }
}

// The BIOS console repaints the screen with terminal sequences, which may fall between the
// characters of a message; the text without them.
std::string consoleText(const std::string& output)
{
    static const std::regex sequence("\x1b(\\[[0-9;?]*[A-Za-z]|c)");
    return std::regex_replace(output, sequence, "");
}

// What an emulated boot printed on its serial console (without terminal sequences) and how the
// emulator ended.
struct Boot {
    std::string output;
    bool exited = false;
    int exitCode = -1;
};

// Boots the image with qemu and collects the serial console until `awaited` appears (then the
// emulator is stopped), the emulator exits (an empty `awaited`), or 20 seconds pass.
Boot bootImage(const std::string& image, const std::string& awaited)
{
    Boot boot;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << errno;
        return boot;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const std::string drive = "file=" + image + ",format=raw,if=ide";
    std::vector<std::string> args = {"qemu-system-x86_64", "-nographic", "-no-reboot", "-machine", "accel=kvm:tcg",
                                     "-m", "16", "-net", "none", "-monitor", "none", "-serial", "stdio", "-drive",
                                     drive, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot start qemu: " << spawned;
        return boot;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (!ended && (awaited.empty() || consoleText(boot.output).find(awaited) == std::string::npos)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0)
            boot.output.append(buffer, static_cast<std::size_t>(n));
        else
            ended = true;
    }
    close(out[0]);
    boot.output = consoleText(boot.output);
    // An emulator that closed its output is exiting: wait for it within the same deadline.
    int status = 0;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    while (ended && reaped == 0 && std::chrono::steady_clock::now() < deadline) {
        usleep(10000);
        reaped = waitpid(pid, &status, WNOHANG);
    }
    if (reaped == pid) {
        boot.exited = WIFEXITED(status);
        boot.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return boot;
}

struct BootCase {
    const char* name;
    bool bootable;
    // The boot program from the tests' own build instead of the built-in one.
    const char* program;
    // The active entry's first block, 0 for the planned one.
    u32 firstLBA;
    bool bootRecord;
    // What the console must show; empty: the test boot record's report.
    const char* message;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

void patchLE32(std::array<u8, 512>& sector, std::size_t at, u32 value)
{
    for (std::size_t i = 0; i < 4; ++i)
        sector[at + i] = static_cast<u8>(value >> (8 * i));
}

class BootProgramBoots : public ::testing::TestWithParam<BootCase> {
protected:
    void SetUp() override
    {
        if (!haveTools({"qemu-system-x86_64"}))
            GTEST_SKIP() << "qemu-system-x86_64 is not installed (scripts/setup installs qemu-system-x86)";
    }
    TempFolder folder;
};

// The planned MBR of a 16 MiB disk with one partition at 1 MiB, booted.
TEST_P(BootProgramBoots, Boot)
{
    const BootCase& c = GetParam();
    PlannerImage image(folder, "boot.img", 16 * MiB, 512);
    auto analysed = image.analyse();
    MBRPartitionTable planner;
    ASSERT_EQ(planner.initEmpty(analysed->disk()), Clone::OK);
    // The emulator locks the image; the analysis holds it open.
    analysed.reset();
    planner.addNewPartition(0, 0x07, c.bootable, 8 * MiB);
    ASSERT_EQ(planner.plan(false), Clone::OK);
    image.write(planner.tableBlocks(planner.diskSignature(), 512));

    auto mbr = planner.mbrImage(planner.diskSignature(), 512);
    if (c.program) {
        const std::vector<u8> program = readFile(c.program);
        ASSERT_EQ(program.size(), MBRPartitionTable::kBootProgramSize) << c.program;
        std::copy(program.begin(), program.end(), mbr.begin());
    }
    if (c.firstLBA)
        patchLE32(mbr, 446 + 8, c.firstLBA);
    image.write(0, mbr.data(), mbr.size());
    if (c.bootRecord)
        image.write(MiB, readFile(VELDRIN_TEST_BOOT_RECORD));

    const Boot boot = bootImage(image.path(), c.message ? c.message : "");
    if (boot.output.find("No accelerator found") != std::string::npos)
        GTEST_SKIP() << "qemu has neither KVM nor its own emulation here: " << boot.output;
    if (c.message) {
        EXPECT_NE(boot.output.find(c.message), std::string::npos) << boot.output;
    } else {
        // The boot record was handed drive 0x80 and DS:SI at the first entry of the relocated
        // table, whose LBA is the partition's; it ends the emulator with status 0x21.
        EXPECT_NE(boot.output.find("VELDRIN-TEST-BOOT-RECORD drive=80 entry=07BE lba=00000800"), std::string::npos)
            << boot.output;
        EXPECT_TRUE(boot.exited);
        EXPECT_EQ(boot.exitCode, 0x21);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Planned, BootProgramBoots,
    ::testing::Values(BootCase{"ExtendedRead", true, nullptr, 0, true, nullptr},
                      BootCase{"CHSRead", true, VELDRIN_CHS_BOOT_PROGRAM, 0, true, nullptr},
                      BootCase{"NoActiveEntry", false, nullptr, 0, true, kMessages[0]},
                      BootCase{"UnreadablePartition", true, nullptr, 0x7FFFFF00u, false, kMessages[1]},
                      BootCase{"NoBootSignature", true, nullptr, 0, false, kMessages[2]}),
    [](const ::testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The NTFS volume boot program.

constexpr u64 kBootSize = 8192;
constexpr u64 kDiskSize = 48 * MiB;
constexpr u64 kVolumeOffset = MiB;  // where the planner puts the partition: LBA 2048
constexpr u64 kVolumeSize = 32 * MiB;

const char* const kMissing = "BOOTMGR is missing";
const char* const kReadError = "A disk read error occurred";
const char* const kDamaged = "A file system record is damaged";
const char* const kTooLarge = "BOOTMGR is too large to load";

// The program owns $Boot but for the OEM name and BPB (bytes 3-83) of its first sector.
bool programByte(std::size_t i) { return i < 3 || i >= 84; }

// The built-in volume's boot sector, its backup in the last sector and the sectors after it
// hold the assembled program around mkntfs's BPB.
TEST(NTFSBootProgram, TheBuiltInVolumeCarriesIt)
{
    const std::vector<u8> program = readFile(VELDRIN_NTFS_BOOT_PROGRAM);
    ASSERT_EQ(program.size(), kBootSize);
    std::vector<u8> image;
    Clone::ntfsTemplateImage(image);
    ASSERT_EQ(image.size(), Clone::kNTFSTemplateSize);
    EXPECT_EQ(std::memcmp(image.data() + 3, "NTFS    ", 8), 0);
    const u8* backup = image.data() + image.size() - 512;
    for (std::size_t i = 0; i < kBootSize; ++i) {
        if (programByte(i)) {
            ASSERT_EQ(image[i], program[i]) << "byte " << i;
        }
        if (i < 512) {
            ASSERT_EQ(backup[i], image[i]) << "backup boot sector byte " << i;
        }
    }
}

// The test BOOTMGR of `size` bytes: the assembled program, its size at byte 4, and the pattern
// it checks after it.
std::vector<u8> testBootManager(u32 size)
{
    std::vector<u8> bytes = readFile(VELDRIN_TEST_BOOT_MANAGER);
    EXPECT_LE(bytes.size(), size);
    for (u32 i = static_cast<u32>(bytes.size()); i < size; ++i)
        bytes.push_back(static_cast<u8>(i + (i >> 9) * 31));
    bytes.resize(size);
    TestSupport::putLE32(bytes, 4, size);
    return bytes;
}

// Clusters runs of an inode's unnamed data; 0 when it is resident, -1 when it cannot be read.
int dataRuns(ntfs_inode* ni)
{
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na)
        return -1;
    int runs = 0;
    if (NAttrNonResident(na)) {
        if (ntfs_attr_map_whole_runlist(na) != 0)
            runs = -1;
        for (runlist_element* rl = na->rl; runs >= 0 && rl && rl->length; ++rl)
            if (rl->lcn >= 0)
                ++runs;
    }
    ntfs_attr_close(na);
    return runs;
}

// Index blocks of the root folder's file-name index; 0 when it has only its index root.
s64 rootIndexBlocks(ntfs_volume* vol)
{
    ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
    ntfs_attr* na = root ? ntfs_attr_open(root, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4) : nullptr;
    const s64 blocks = na ? na->data_size / 4096 : 0;
    if (na)
        ntfs_attr_close(na);
    if (root)
        ntfs_inode_close(root);
    return blocks;
}

// Writes the file's `pieces` equal pieces in reverse order on one run of clusters, then maps them
// back in order: each run then starts before the one in front of it (a negative cluster offset).
// The bitmap stays right, as the same clusters stay used.
void writeRunsBackwards(ntfs_inode* file, const std::vector<u8>& bytes, int pieces, u32 clusterSize)
{
    const std::size_t piece = bytes.size() / static_cast<std::size_t>(pieces);
    ASSERT_EQ(piece * static_cast<std::size_t>(pieces), bytes.size());
    ASSERT_EQ(piece % clusterSize, 0u);
    std::vector<u8> reversed;
    for (int k = pieces - 1; k >= 0; --k) {
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(k) * piece);
        reversed.insert(reversed.end(), from, from + static_cast<std::ptrdiff_t>(piece));
    }
    ASSERT_TRUE(TestSupport::NtfsRawWriter::write(file, nullptr, 0, reversed));
    ntfs_attr* na = ntfs_attr_open(file, AT_DATA, AT_UNNAMED, 0);
    ASSERT_NE(na, nullptr);
    ASSERT_EQ(ntfs_attr_map_whole_runlist(na), 0);
    const s64 clusters = static_cast<s64>(piece / clusterSize);
    ASSERT_EQ(na->rl[0].length, pieces * clusters) << "the pieces are not on one run";
    ASSERT_EQ(na->rl[1].length, 0);
    const LCN first = na->rl[0].lcn;
    auto* rl = static_cast<runlist_element*>(std::malloc(static_cast<std::size_t>(pieces + 1) * sizeof(runlist_element)));
    for (int k = 0; k < pieces; ++k)
        rl[k] = {k * clusters, first + (pieces - 1 - k) * clusters, clusters};
    rl[pieces] = {pieces * clusters, LCN_ENOENT, 0};
    std::free(na->rl);
    na->rl = rl;
    EXPECT_EQ(ntfs_attr_update_mapping_pairs(na, 0), 0);
    ntfs_attr_close(na);
}

// Names that sort all around BOOTMGR, some sharing its first letters.
std::string otherName(int i)
{
    static const char* const prefixes[] = {"a", "Boot", "BOOTMG", "BOOTMGR", "bootmgq", "BOOTMGS", "m", "Z"};
    return std::string(prefixes[i % 8]) + "-" + std::to_string(i);
}

// A name of `length` characters: `name` padded.
std::string padded(std::string name, std::size_t length)
{
    name.resize(std::max(name.size(), length), 'x');
    return name;
}

// The file records holding the pieces of an inode's attribute (type and name), in order.
std::vector<u64> attributeRecords(ntfs_inode* ni, ATTR_TYPES type, ntfschar* name, u32 nameLength)
{
    std::vector<u64> records;
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    while (ctx && ntfs_attr_lookup(type, name, nameLength, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0)
        records.push_back(ctx->ntfs_ino->mft_no);
    if (ctx)
        ntfs_attr_put_search_ctx(ctx);
    return records;
}

struct NtfsBootCase {
    const char* name;
    const char* fileName;  // BOOTMGR's name in the root folder; nullptr: no such file
    u32 size;              // its size in bytes
    int runs;              // the pieces BOOTMGR is written in, each followed by another file
    bool backwards;        // its pieces mapped so that each run lies before the one in front of it
    int otherNames;        // further names in the root folder, half of them made before BOOTMGR
    // What they are: files with the short names above; files named n0, n1... padded to 40
    // characters, or folders with the names above padded to 16. Either of the latter, some
    // dozens of them, moves the root folder's index root out of record 5 into a further record
    // (the fixture checks it), which record 5's attribute list names.
    enum Names { ShortFiles, LongFiles, Folders } names;
    // Named streams BOOTMGR gets before its data: 30 of them move its data into a further
    // record, named by an attribute list that is itself not resident.
    int streams;
    // 0: the volume the formatter lays (4 KiB clusters); else mkntfs's with clusters of so many
    // bytes, on which a fragmented BOOTMGR's runs fill more than one record.
    u32 clusterSize;
    bool chs;              // the MBR and volume boot programs built for CHS reads
    // RootRecordSequence: record 5 torn; MFTPastTheDisk: the BPB's MFT cluster beyond the disk;
    // EmptyNonResident: BOOTMGR's data, not resident, says it holds no bytes (libntfs-3g makes an
    // emptied stream resident, another system may not).
    enum Spoil { Intact, RootRecordSequence, MFTPastTheDisk, EmptyNonResident } spoil;
    const char* message;   // what the console must show; nullptr: the test BOOTMGR's report
};

void PrintTo(const NtfsBootCase& c, std::ostream* os) { *os << c.name; }

class NTFSBootProgramBoots : public ::testing::TestWithParam<NtfsBootCase> {
protected:
    void SetUp() override
    {
        if (!haveTools({"qemu-system-x86_64"}))
            GTEST_SKIP() << "qemu-system-x86_64 is not installed (scripts/setup installs qemu-system-x86)";
    }

    // Lays the volume with the formatter in a file of its own, as the clone lays it in its
    // partition (hidden sectors = the partition's first LBA), or with mkntfs and clusters of
    // clusterSize bytes.
    void format(const std::string& volume, u32 clusterSize)
    {
        std::ofstream(volume, std::ios::binary).close();
        ASSERT_EQ(::truncate(volume.c_str(), static_cast<off_t>(kVolumeSize)), 0);
        if (clusterSize) {
            if (!haveTools({"mkntfs"}))
                GTEST_SKIP() << "mkntfs is not installed (scripts/setup installs ntfs-3g)";
            const ToolResult made = runTool("mkntfs -q -Q -F -s 512 -c " + std::to_string(clusterSize) + " -p " +
                                            std::to_string(kVolumeOffset / 512) + " -H 255 -S 63 " + volume);
            ASSERT_TRUE(made.succeeded()) << made.output;
            return;
        }
        const Platform::FileHandle handle =
            Platform::createFile(volume, true, Platform::FileShare::none, Platform::FileDisposition::openExisting);
        ASSERT_NE(handle, Platform::kInvalidFileHandle);
        Utils::HandleBlockWriter writer(handle, 512, kVolumeSize / 512, 0);
        Clone::FormatterNTFS formatter;
        ASSERT_EQ(formatter.format(writer, kVolumeOffset / 512, kVolumeSize), resOK);
    }

    // Puts the case's names and BOOTMGR into the volume through libntfs-3g.
    void fill(const std::string& volume, const NtfsBootCase& c)
    {
        TestSupport::NtfsRawWriter w(volume);
        ASSERT_TRUE(w.ok()) << "libntfs-3g cannot open the formatted volume";
        auto makeNames = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                if (c.names == NtfsBootCase::Folders) {
                    const std::string name = padded(otherName(i), 16);
                    ASSERT_NE(w.createIn("/", name.c_str(), S_IFDIR), 0u) << name;
                    continue;
                }
                const std::string name =
                    c.names == NtfsBootCase::LongFiles ? padded("n" + std::to_string(i), 40) : otherName(i);
                ntfs_inode* ni = w.create(name.c_str());
                ASSERT_NE(ni, nullptr) << name;
                ntfs_inode_close(ni);
            }
        };
        makeNames(0, c.otherNames / 2);
        if (c.fileName) {
            const std::vector<u8> bytes = c.size ? testBootManager(c.size) : std::vector<u8>();
            ntfs_inode* file = w.create(c.fileName);
            ASSERT_NE(file, nullptr);
            // In c.runs pieces, each followed by a new file of 4 KiB: a file's first clusters
            // are taken where the last allocation ended, so the next piece cannot continue the
            // one before.
            const u32 cluster = c.clusterSize ? c.clusterSize : 4096;
            const u32 piece = (c.size / c.runs + cluster - 1) / cluster * cluster;
            for (int i = 0; i < c.streams; ++i)
                ASSERT_TRUE(TestSupport::NtfsRawWriter::write(file, ("stream-" + std::to_string(i)).c_str(), 0,
                                                              std::vector<u8>(40, 0x33)));
            if (c.backwards) {
                ASSERT_NO_FATAL_FAILURE(writeRunsBackwards(file, bytes, c.runs, cluster));
            }
            for (u32 at = 0; !c.backwards && at < c.size; at += piece) {
                const u32 end = std::min(c.size, at + piece);
                ASSERT_TRUE(TestSupport::NtfsRawWriter::write(
                    file, nullptr, at, std::vector<u8>(bytes.begin() + at, bytes.begin() + end)));
                if (c.runs > 1) {
                    ntfs_inode* spacer = w.create(("spacer-" + std::to_string(at)).c_str());
                    ASSERT_NE(spacer, nullptr);
                    EXPECT_TRUE(TestSupport::NtfsRawWriter::write(spacer, nullptr, 0, std::vector<u8>(4096, 0x5A)));
                    ntfs_inode_close(spacer);
                }
            }
            if (c.spoil == NtfsBootCase::EmptyNonResident) {
                ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(file, nullptr);
                ASSERT_NE(ctx, nullptr);
                ASSERT_EQ(ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx), 0);
                ASSERT_TRUE(ctx->attr->non_resident);
                ctx->attr->data_size = 0;
                ctx->attr->initialized_size = 0;
                ntfs_inode_mark_dirty(ctx->ntfs_ino);
                ntfs_attr_put_search_ctx(ctx);
            }
            const int runs = dataRuns(file);
            const std::vector<u64> dataRecords = attributeRecords(file, AT_DATA, AT_UNNAMED, 0);
            if (c.streams > 0) {
                EXPECT_NE(dataRecords, std::vector<u64>{file->mft_no}) << "BOOTMGR's data stayed in its record";
                ntfs_attr* list = ntfs_attr_open(file, AT_ATTRIBUTE_LIST, AT_UNNAMED, 0);
                ASSERT_NE(list, nullptr) << "BOOTMGR has no attribute list";
                EXPECT_TRUE(NAttrNonResident(list)) << "BOOTMGR's attribute list is resident";
                ntfs_attr_close(list);
            }
            if (c.clusterSize) {
                EXPECT_GE(dataRecords.size(), 2u) << "BOOTMGR's runs fit one record";
            }
            if (c.backwards) {
                EXPECT_EQ(runs, c.runs);
            } else if (c.runs > 1) {
                // The library takes more clusters than a write needs at times, which joins
                // pieces.
                EXPECT_GE(runs, 3) << "BOOTMGR did not come out in pieces";
            } else {
                EXPECT_LE(runs, 1);
            }
            ntfs_inode_close(file);
        }
        makeNames(c.otherNames / 2, c.otherNames);
        if (c.otherNames > 0) {
            const s64 blocks = rootIndexBlocks(w.volume());
            EXPECT_GE(blocks, c.otherNames / 75) << "the root folder's names did not reach index blocks";
            if (c.names != NtfsBootCase::ShortFiles) {
                ntfs_inode* root = ntfs_inode_open(w.volume(), FILE_root);
                ASSERT_NE(root, nullptr);
                const std::vector<u64> records = attributeRecords(root, AT_INDEX_ROOT, NTFS_INDEX_I30, 4);
                ntfs_inode_close(root);
                ASSERT_EQ(records.size(), 1u);
                EXPECT_NE(records[0], static_cast<u64>(FILE_root)) << "the root folder's index root stayed in record 5";
            }
        }
    }

    TempFolder folder;
};

// Puts the program bytes of a volume boot program into the volume's $Boot.
void putBootProgram(const std::string& volume, const std::vector<u8>& program)
{
    ASSERT_EQ(program.size(), kBootSize);
    const int fd = ::open(volume.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, program.data(), 3, 0), 3);
    EXPECT_EQ(::pwrite(fd, program.data() + 84, kBootSize - 84, 84), static_cast<ssize_t>(kBootSize - 84));
    ::close(fd);
}

TEST_P(NTFSBootProgramBoots, Boot)
{
    const NtfsBootCase& c = GetParam();
    const std::string volumePath = folder / "volume.img";
    ASSERT_NO_FATAL_FAILURE(format(volumePath, c.clusterSize));
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(fill(volumePath, c));
    // mkntfs's volume gets the program as the clone gives it to a copied volume.
    if (c.chs || c.clusterSize) {
        ASSERT_NO_FATAL_FAILURE(putBootProgram(
            volumePath, readFile(c.chs ? VELDRIN_NTFS_CHS_BOOT_PROGRAM : VELDRIN_NTFS_BOOT_PROGRAM)));
    }
    std::vector<u8> volume = readFile(volumePath.c_str());
    ASSERT_EQ(volume.size(), kVolumeSize);
    const u64 mftCluster = Disk::readLE64(volume.data() + 48);
    switch (c.spoil) {
    case NtfsBootCase::Intact:
    case NtfsBootCase::EmptyNonResident:  // made in fill()
        break;
    case NtfsBootCase::RootRecordSequence:
        // The root folder's record: the end of its first sector no longer matches its update
        // sequence, as after a torn write.
        volume[mftCluster * 4096 + 5 * 1024 + 510] ^= 0xFF;
        break;
    case NtfsBootCase::MFTPastTheDisk:
        TestSupport::putLE64(volume, 48, 1ull << 30);
        break;
    }

    PlannerImage image(folder, "disk.img", kDiskSize, 512);
    auto analysed = image.analyse();
    MBRPartitionTable planner;
    ASSERT_EQ(planner.initEmpty(analysed->disk()), Clone::OK);
    analysed.reset();
    planner.addNewPartition(0, 0x07, true, kVolumeSize);
    ASSERT_EQ(planner.plan(false), Clone::OK);
    image.write(planner.tableBlocks(planner.diskSignature(), 512));
    auto mbr = planner.mbrImage(planner.diskSignature(), 512);
    ASSERT_EQ(Disk::readLE32(mbr.data() + 446 + 8), kVolumeOffset / 512);
    if (c.chs) {
        const std::vector<u8> program = readFile(VELDRIN_CHS_BOOT_PROGRAM);
        ASSERT_EQ(program.size(), MBRPartitionTable::kBootProgramSize);
        std::copy(program.begin(), program.end(), mbr.begin());
    }
    image.write(0, mbr.data(), mbr.size());
    image.write(kVolumeOffset, volume);

    char report[128];
    std::snprintf(report, sizeof report, "VELDRIN-TEST-BOOTMGR drive=80 oem=NTFS hidden=%08X size=%08X ok",
                  static_cast<unsigned>(kVolumeOffset / 512), c.size);
    // A BOOTMGR that finds a wrong byte reports it and ends the emulator at once.
    const std::string awaited = c.message ? c.message : report;
    const Boot boot = bootImage(image.path(), awaited);
    if (boot.output.find("No accelerator found") != std::string::npos)
        GTEST_SKIP() << "qemu has neither KVM nor its own emulation here: " << boot.output;
    EXPECT_NE(boot.output.find(awaited), std::string::npos) << boot.output;
}

INSTANTIATE_TEST_SUITE_P(
    Formatted, NTFSBootProgramBoots,
    ::testing::Values(
        NtfsBootCase{"Resident", "BOOTMGR", 500, 1, false, 0, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::Intact, nullptr},
        NtfsBootCase{"OneRun", "BOOTMGR", 100 * 1024, 1, false, 0, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::Intact, nullptr},
        NtfsBootCase{"Fragmented", "BOOTMGR", 300 * 1024, 16, false, 0, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::Intact, nullptr},
        NtfsBootCase{"RunsBackwards", "BOOTMGR", 128 * 1024, 2, true, 0, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::Intact, nullptr},
        NtfsBootCase{"IndexBlocks", "BOOTMGR", 40 * 1024, 1, false, 600, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::Intact, nullptr},
        NtfsBootCase{"RootOfLongNames", "BOOTMGR", 40 * 1024, 1, false, 45, NtfsBootCase::LongFiles, 0, 0, false, NtfsBootCase::Intact, nullptr},
        NtfsBootCase{"RootOfFolders", "BOOTMGR", 40 * 1024, 1, false, 600, NtfsBootCase::Folders, 0, 0, false, NtfsBootCase::Intact, nullptr},
        NtfsBootCase{"DataBehindAListThatIsNotResident", "BOOTMGR", 300 * 1024, 16, false, 0, NtfsBootCase::ShortFiles, 30, 0, false, NtfsBootCase::Intact, nullptr},
        NtfsBootCase{"RunsInSeveralRecords", "BOOTMGR", 200 * 1024, 400, true, 0, NtfsBootCase::ShortFiles, 0, 512, false, NtfsBootCase::Intact, nullptr},
        NtfsBootCase{"LowerCaseName", "bootmgr", 40 * 1024, 1, false, 0, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::Intact, nullptr},
        NtfsBootCase{"CHSReads", "BOOTMGR", 200 * 1024, 6, false, 100, NtfsBootCase::ShortFiles, 0, 0, true, NtfsBootCase::Intact, nullptr},
        NtfsBootCase{"Empty", "BOOTMGR", 0, 1, false, 0, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::Intact, kMissing},
        NtfsBootCase{"EmptyNonResident", "BOOTMGR", 40 * 1024, 1, false, 0, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::EmptyNonResident, kMissing},
        NtfsBootCase{"Missing", nullptr, 0, 1, false, 0, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::Intact, kMissing},
        NtfsBootCase{"MissingAmongIndexBlocks", nullptr, 0, 1, false, 600, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::Intact, kMissing},
        NtfsBootCase{"TooLarge", "BOOTMGR", 600 * 1024, 1, false, 0, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::Intact, kTooLarge},
        NtfsBootCase{"DamagedRootRecord", "BOOTMGR", 40 * 1024, 1, false, 0, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::RootRecordSequence, kDamaged},
        NtfsBootCase{"UnreadableMFT", "BOOTMGR", 40 * 1024, 1, false, 0, NtfsBootCase::ShortFiles, 0, 0, false, NtfsBootCase::MFTPastTheDisk, kReadError}),
    [](const ::testing::TestParamInfo<NtfsBootCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace BootProgramTestUnit
