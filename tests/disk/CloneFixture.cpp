/*
 * Builds a throwaway emulated machine for clone tests: a source disk image with an MBR or GPT
 * layout holding NTFS and FAT volumes of fixed content, registry hives and a BCD store, plus one
 * or more empty target images. The constructor first checks for loop devices, /dev/fuse and the
 * command-line tools, and records a skip reason instead of building when any is missing. build()
 * writes the machine description, sizes the source image, writes its partition table with sfdisk,
 * then formats and fills each partition through a loop device over its byte range, and finally
 * attaches the drives. systemHive and bcdHive encode each partition's identity from m_partitions,
 * so build must fill that list before any partition is filled. release detaches the machine and
 * waits until no loop device still holds either image.
 */
#include "disk/CloneFixture.h"

#include "disk/NtfsAttributes.h"
#include "disk/NtfsRawWriter.h"
#include "disk/engine/PerformContext.h"
#include "disk/engine/Performer.h"
#include "disk/engine/PerformerImpl.h"
#include "disk/engine/VSSManager.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/linux/LoopDevice.h"
#include "support/HivexTools.h"
#include "support/LoopSetup.h"
#include "support/NtfsMount.h"
#include "support/RegfTemplate.h"
#include "support/ToolRunner.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport {

namespace {

// Byte offsets and sizes in m_partitions are sector counts times this; mkntfs -p and mkfs.fat -h
// get them divided back into sectors.
constexpr u64 kSector = 512;
constexpr const char* kTools = "MTOOLS_SKIP_CHECK=1 ";

// Runs a shell command; true when it ends with 0. Its output goes to the caller's log when it
// fails, so that a fixture that cannot be built says why.
bool run(const std::string& command, std::string* output = nullptr)
{
    // The mtools prefix is added here, so callers pass bare commands; the output is captured even
    // when the command fails.
    const ToolResult result = runTool(kTools + command);
    if (output)
        *output = result.output;
    if (!result.succeeded())
        std::fprintf(stderr, "clone fixture: %s failed:\n%s\n", command.c_str(), result.output.c_str());
    return result.succeeded();
}

// Used for GUIDs printed by sgdisk, so they take the same lower-case form as the GUIDs in
// m_partitions.
std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips only trailing whitespace; text made only of whitespace gives an empty string.
std::string trimmed(const std::string& text)
{
    const size_t end = text.find_last_not_of(" \n\r\t");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The fixed content of every NTFS volume, made through ntfs-3g: folders, plain and patterned
// files, many small files, alternate streams, a security descriptor, an extended attribute, a
// symbolic link as a reparse point, attribute bits and times. The error text, empty on success.
std::string fillContent(const std::string& root, const std::string& tag, u64 fill)
{
    namespace fs = std::filesystem;
    // create_directories returns false when the folder already exists, so a volume that already
    // holds any of these folders fails here.
    std::error_code ec;
    for (const char* d : {"/data", "/data/sub", "/data/many", "/empty", "/secured"})
        if (!fs::create_directories(root + d, ec))
            return std::string("cannot make ") + d;
    // The && chain stops at the first failed write. tag[0] seeds the pattern, so tag must not be
    // empty. The link starts as an empty file and only becomes a symbolic link when its reparse
    // data is set below.
    bool written = writeWholeFile(root + "/data/plain.txt", "plain text of " + tag + "\n") &&
                   writeWholeFile(root + "/data/patterned.bin", patterned(3 * 1024 * 1024 + 777, tag[0])) &&
                   writeWholeFile(root + "/data/sub/streams.txt", "main stream") &&
                   writeWholeFile(root + "/secured/owned.txt", "owned") &&
                   writeWholeFile(root + "/data/link", "");
    // Enough files that a copy has many steps left when it is stopped.
    for (int i = 0; written && i < 200; ++i)
        written = writeWholeFile(root + "/data/many/f" + std::to_string(1000 + i), patterned(8192 + i, i));
    // Example: a fill of 100 MiB gives fill0.bin of 64 MiB and fill1.bin of 36 MiB. The last write
    // is cut to fill - done, so the total is exact even when fill is not a whole number of MiB.
    if (written && fill > 0) {
        // Large fills go in files of at most 64 MiB, written piece by piece.
        const std::string piece = patterned(1 << 20, 99);
        for (u64 done = 0, n = 0; written && done < fill; ++n) {
            std::ofstream out(root + "/data/fill" + std::to_string(n) + ".bin", std::ios::binary);
            for (u64 inFile = 0; inFile < (64ull << 20) && done < fill; inFile += piece.size(), done += piece.size())
                out.write(piece.data(), static_cast<std::streamsize>(std::min<u64>(piece.size(), fill - done)));
            // The stream's state covers every write to this file, so one check per file catches
            // any failed piece.
            written = static_cast<bool>(out);
        }
    }
    if (!written)
        return "cannot write the files";
    // With the mount's streams_interface=xattr, each user. attribute becomes a named data stream:
    // two on streams.txt, one with a binary value, and one on the folder data.
    const std::string streams = "cd '" + root + "' && setfattr -n user.Zone.Identifier -v '[ZoneTransfer] ZoneId=3' "
                                "data/sub/streams.txt && setfattr -n user.second -v 0x00010203fffe data/sub/streams.txt "
                                "&& setfattr -n user.folder-stream -v 'on the folder' data";
    if (!run(streams))
        return "cannot write alternate streams";
    // Each later step runs only while error is empty, so the text of the first failure is what is
    // returned.
    std::string error;
    const std::vector<u8> sd = ntfsSecurityDescriptor();
    for (const char* e : {"/secured", "/secured/owned.txt"})
        if (error.empty())
            error = setSystemAttribute(root + e, "system.ntfs_acl", sd.data(), sd.size());
    const std::vector<u8> ea = extendedAttribute("VELDRIN.EA", "extended value");
    if (error.empty())
        error = setSystemAttribute(root + "/data/patterned.bin", "system.ntfs_ea", ea.data(), ea.size());
    const std::vector<u8> link = reparseData(kReparseSymlink, "plain.txt", "plain.txt", true);
    if (error.empty())
        error = setSystemAttribute(root + "/data/link", "system.ntfs_reparse_data", link.data(), link.size());
    if (!error.empty())
        return error;
    // The kernel may still hold the link as the file it was made from: look at it once.
    struct stat ignored;
    lstat((root + "/data/link").c_str(), &ignored);
    const std::pair<const char*, u32> attributes[] = {
        {"/data/plain.txt", 0x21}, {"/data/patterned.bin", 0x2026}, {"/data/sub/streams.txt", 0x120}, {"/data", 0x12}};
    for (const auto& [entry, bits] : attributes)
        if (error.empty())
            error = setNtfsAttributes(root + entry, bits);
    // The += is evaluated before each call, so the first file gets 130000000001234567 and every
    // later entry a distinct, larger value.
    u64 creation = 130000000000000000ull;
    for (const char* e : {"/data/plain.txt", "/data/patterned.bin", "/data/sub/streams.txt", "/secured/owned.txt",
                          "/data/link"})
        if (error.empty())
            error = setNtfsTimes(root + e, 1500000000, 1400000000, 1234500, creation += 1234567);
    // Folders are stamped after every file inside them is complete, so no later change in this
    // function moves their times.
    for (const char* d : {"/data/sub", "/data", "/empty", "/secured"})
        if (error.empty())
            error = setNtfsTimes(root + d, 1500000000, 1300000000, 7654300, creation += 7654321);
    return error;
}

}  // namespace

// Swaps the performer's InitializeVSS routine for one that builds a VSSManager around the given
// program. The program is captured by value, so the routine outlives the argument. A client whose
// status is not resOK makes the action return CouldNotInitializeVSS and leaves
// context.snapshotClient unset.
void useSnapshotProgram(Clone::Performer& performer, const std::string& program)
{
    using namespace Clone;
    performer.impl()->routines[static_cast<size_t>(ActionType::InitializeVSS)] =
        [program](PerformerImpl&, PerformContext& context, PerformerActionManager&, PerformerAction&) {
            auto client = std::make_unique<VSSManager>(program);
            if (client->status() != resOK)
                return CouldNotInitializeVSS;
            context.snapshotClient = std::move(client);
            return OK;
        };
}

// Always 88 bytes: bytes 0 to 15 hold 0x10 to 0x1F, the partition field starts at byte 32, the
// disk field at byte 56, and the rest stays zero. An MBR element has an 8-byte offset at 32 and a
// 4-byte signature at 56; a GPT element has two 16-byte GUIDs at 32 and 56.
std::string bcdElement(const std::string& partitionField, const std::string& diskField)
{
    std::string data(88, '\0');
    for (size_t i = 0; i < 16; ++i)
        data[i] = static_cast<char>(0x10 + i);
    data.replace(32, partitionField.size(), partitionField);
    data.replace(56, diskField.size(), diskField);
    return data;
}

// Only hex digits are kept, so dashes drop out; any count but 32 gives an empty string. The first
// three groups are then byte-reversed into the on-disk GUID layout. Example:
// "aaaaaaaa-0000-4000-8000-000000000003" gives bytes 6 and 7 as 00 40.
std::string guidBytes(const std::string& text)
{
    std::string hex;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += c;
    if (hex.size() != 32)
        return {};
    std::string raw;
    for (size_t i = 0; i < 32; i += 2)
        raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::reverse(raw.begin(), raw.begin() + 4);
    std::reverse(raw.begin() + 4, raw.begin() + 6);
    std::reverse(raw.begin() + 6, raw.begin() + 8);
    return raw;
}

// Emits the n low bytes, least significant first. Example: littleEndian(1048576, 8) gives 00 00 10
// 00 00 00 00 00.
std::string littleEndian(u64 value, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i, value >>= 8)
        out += static_cast<char>(value & 0xFF);
    return out;
}

// Reads the 36-character GUID that follows the label after any spaces. Returns empty when the
// label is absent.
static std::string guidAfter(const std::string& text, const std::string& label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return {};
    const size_t start = text.find_first_not_of(' ', at + label.size());
    return lowerCase(trimmed(text.substr(start, 36)));
}

std::string sgdiskPartitionGuid(const std::string& image, u32 number)
{
    std::string out;
    // Even when sgdisk fails, its output is still searched, and a missing label gives an empty
    // GUID.
    run("sgdisk -i " + std::to_string(number) + " '" + image + "'", &out);
    return guidAfter(out, "Partition unique GUID:");
}

std::string sgdiskDiskGuid(const std::string& image)
{
    std::string out;
    run("sgdisk -p '" + image + "'", &out);
    return guidAfter(out, "Disk identifier (GUID):");
}

// --offset and --sizelimit make the device cover only this byte range of the image. m_device stays
// empty when attaching fails, which callers check through device().
RegionLoop::RegionLoop(const std::string& image, u64 offset, u64 size, bool writable)
{
    m_device = attachWithLosetup(std::string(writable ? "" : "--read-only ") + "--offset " + std::to_string(offset) +
                                     " --sizelimit " + std::to_string(size),
                                 image);
}

RegionLoop::~RegionLoop()
{
    // Only an attached device is detached.
    if (!m_device.empty())
        run("losetup -d " + m_device);
}

CloneFixture::CloneFixture(Scheme scheme, u64 targetSize, const std::string& targetAttributes, u64 sourceFill,
                           u64 sourceSize, u64 fatSlack, NtfsEdit editNtfs, std::vector<u64> moreTargets)
    : m_scheme(scheme), m_fatSlack(fatSlack), m_editNtfs(std::move(editNtfs)), m_moreTargets(std::move(moreTargets))
{
    // The /dev/fuse check is needed because every NTFS volume is filled through an ntfs-3g mount.
    if (!Platform::LoopDevice::available() || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        m_skip = "needs root, loop devices and /dev/fuse";
        return;
    }
    if (!run("command -v sfdisk sgdisk mkntfs ntfs-3g mkfs.fat mmd mcopy setfattr hivexsh losetup >/dev/null")) {
        m_skip = "needs sfdisk, sgdisk, ntfs-3g, dosfstools, mtools, attr and hivex's tools (scripts/setup)";
        return;
    }
    // A failed build that already set its own reason keeps that reason; otherwise the generic one
    // is used.
    if (!build(targetSize, targetAttributes, sourceFill, sourceSize) && m_skip.empty())
        m_skip = "the clone machine could not be built";
}

CloneFixture::~CloneFixture()
{
    // release runs first because it reads m_machine for the machine file and both image paths.
    release();
    m_machine.reset();
}

void CloneFixture::release()
{
    // m_released makes a second call, such as the one from the destructor after a test released
    // early, do nothing.
    if (!m_machine || m_released)
        return;
    Platform::EmulatedMachine::release(m_machine->file());
    m_released = true;
    // An unmount returns before ntfs-3g has written everything back; its process keeps the
    // loop device until it has, and the kernel lets go of the loop device after it. Waits (at
    // most a minute) until no loop device shows either image any more.
    for (const std::string& image : {sourceImage(), targetImage()}) {
        // The path is canonicalised so it can match the backing-file path that the loop device
        // reports.
        const std::string path = std::filesystem::weakly_canonical(image).string();
        // 6000 waits of 10 ms make the one-minute limit.
        for (int wait = 0; wait < 6000 && !Platform::LoopDevice::findAttached(path).empty(); ++wait)
            ::usleep(10000);
    }
}

std::string CloneFixture::sourceImage() const
{
    // Empty until build has created the machine, and the same for the other accessors below.
    return m_machine ? m_machine->folder() + "/sda.img" : std::string();
}

std::string CloneFixture::targetImage() const
{
    return m_machine ? m_machine->folder() + "/sdb.img" : std::string();
}

// Empty until the drives are attached; build uses this to confirm the attach worked.
std::string CloneFixture::targetLoop() const
{
    return m_machine ? m_machine->machine()->attachment().loopPath(kTarget) : std::string();
}

std::vector<std::string> CloneFixture::sourceMountFolders() const
{
    return m_machine ? m_machine->machine()->attachment().mountFolders(kSource) : std::vector<std::string>();
}

// Returns the first partition with that letter, or null when there is none.
const CloneSourcePartition* CloneFixture::partitionWithLetter(char letter) const
{
    for (const CloneSourcePartition& p : m_partitions)
        if (p.letter == letter)
            return &p;
    return nullptr;
}

// Each lettered partition gets a binary value (type 3): on MBR the 4-byte disk signature plus the
// 8-byte byte offset, 12 bytes in all; on GPT "DMIO:ID:" plus the 16 GUID bytes, 24 bytes.
// Select\Current is the 4-byte value 1 (type 4). Returns empty on any failure, and callers treat
// empty as failure.
std::string CloneFixture::systemHive() const
{
    const std::string path = m_root.path() + "/SYSTEM";
    if (!writeEmptyHive(path, "SYSTEM"))
        return {};
    std::vector<HiveValue> letters;
    for (const CloneSourcePartition& p : m_partitions) {
        if (!p.letter)
            continue;
        const std::string data = m_scheme == Scheme::MBR
                                     ? littleEndian(kSourceSignature, 4) + littleEndian(p.offset, 8)
                                     : "DMIO:ID:" + guidBytes(p.guid);
        letters.push_back({std::string("\\DosDevices\\") + p.letter + ":", 3, data});
    }
    HivexScript script(path);
    script.addKey("\\MountedDevices").setValues("\\MountedDevices", letters);
    script.addKey("\\Select").setValues("\\Select", {{"Current", 4, littleEndian(1, 4)}});
    return script.commit() ? path : std::string();
}

// Needs both C and D, which every layout built here has. On MBR all three elements carry the disk
// signature and a byte offset. On GPT the boot manager points at partition 1, the EFI volume, and
// the loader and data elements point at C and D.
std::string CloneFixture::bcdHive() const
{
    const std::string path = m_root.path() + "/BCD";
    if (!writeEmptyHive(path, "NewStoreRoot"))
        return {};
    const CloneSourcePartition* c = partitionWithLetter('C');
    const CloneSourcePartition* d = partitionWithLetter('D');
    std::vector<std::pair<const char*, std::string>> elements;
    if (m_scheme == Scheme::MBR) {
        const std::string signature = littleEndian(kSourceSignature, 4);
        elements = {{kBCDBootManagerElement, bcdElement(littleEndian(c->offset, 8), signature)},
                    {kBCDLoaderElement, bcdElement(littleEndian(c->offset, 8), signature)},
                    {kBCDDataElement, bcdElement(littleEndian(d->offset, 8), signature)}};
    } else {
        const std::string disk = guidBytes(kSourceDiskGuid);
        elements = {{kBCDBootManagerElement, bcdElement(guidBytes(m_partitions[0].guid), disk)},
                    {kBCDLoaderElement, bcdElement(guidBytes(c->guid), disk)},
                    {kBCDDataElement, bcdElement(guidBytes(d->guid), disk)}};
    }
    HivexScript script(path);
    for (const auto& [key, data] : elements)
        script.addKey(key).setValues(key, {{"Element", 3, data}});
    return script.commit() ? path : std::string();
}

// Formats the partition, fills it through ntfs-3g, places the hives on C, unmounts, then writes
// raw content. Returns false on any failed step, with the reason on stderr.
bool CloneFixture::fillNtfs(const CloneSourcePartition& p, const std::string& label, u64 fill)
{
    RegionLoop loop(sourceImage(), p.offset, p.size, true);
    if (loop.device().empty())
        return false;
    // -p stores the partition's start sector in the boot sector, so the volume matches the table;
    // -F lets mkntfs run on a loop device.
    if (!run("mkntfs -q -Q -F -L " + label + " -p " + std::to_string(p.offset / kSector) + " " + loop.device()))
        return false;
    // One folder per partition number keeps the mounts of different partitions apart.
    const std::string folder = m_root.path() + "/fill-" + std::to_string(p.number);
    ::mkdir(folder.c_str(), 0755);
    NtfsMount mount(loop.device(), folder, "streams_interface=xattr");
    if (!mount.mounted())
        return false;
    std::string error = fillContent(folder, label, fill);
    namespace fs = std::filesystem;
    std::error_code ec;
    // An empty hive path, which is how systemHive and bcdHive report failure, counts as a failed
    // placement.
    auto place = [&](const std::string& hive, const std::string& relative) {
        const fs::path to = fs::path(folder) / relative;
        fs::create_directories(to.parent_path(), ec);
        if (hive.empty() || !fs::copy_file(hive, to, fs::copy_options::overwrite_existing, ec))
            error = "cannot place " + relative;
    };
    // Only C gets hives; on GPT the BCD store goes to the EFI volume in fillFat instead.
    if (error.empty() && p.letter == 'C') {
        place(systemHive(), kSystemHivePath);
        if (m_scheme == Scheme::MBR)
            place(bcdHive(), kMBRBCDPath);
    }
    if (!error.empty())
        std::fprintf(stderr, "clone fixture: %s\n", error.c_str());
    // The unmount has to finish before NtfsRawWriter opens the same device directly.
    if (!mount.unmount() || !error.empty())
        return false;
    // Partitions other than C need the raw writer only when the test supplied an edit.
    if (p.letter != 'C' && !m_editNtfs)
        return true;
    NtfsRawWriter writer(loop.device());
    // What only an in-process writer makes (and only an in-process copy carries).
    if (!writer.ok() || (p.letter == 'C' && !InProcessContent::write(writer))) {
        std::fprintf(stderr, "clone fixture: cannot write the in-process content of C:\n");
        return false;
    }
    // The test's edit runs on every NTFS partition, after C's in-process content.
    if (m_editNtfs && !m_editNtfs(writer, p)) {
        std::fprintf(stderr, "clone fixture: the test's edit of %c: failed\n", p.letter);
        return false;
    }
    return true;
}

// Formats a FAT16 or FAT32 volume on the partition's range and copies in a data folder, a notes
// file and, for FAT32, the BCD store.
bool CloneFixture::fillFat(const CloneSourcePartition& p, bool fat32, const std::string& label)
{
    RegionLoop loop(sourceImage(), p.offset, p.size, true);
    if (loop.device().empty())
        return false;
    const std::string dev = loop.device();
    // -h stores the start sector as in mkntfs. A nonzero m_fatSlack makes the file system smaller
    // than the partition, given in KiB blocks: a 24 MiB partition with 1 MiB of slack gives 23552
    // blocks.
    if (!run(std::string("mkfs.fat ") + (fat32 ? "-F 32 -s 1" : "-F 16") + " -h " + std::to_string(p.offset / kSector) +
             " -n " + label + " " + dev + (m_fatSlack ? " " + std::to_string((p.size - m_fatSlack) / 1024) : "") +
             " >/dev/null"))
        return false;
    // These scratch files sit in the fixture's root and are overwritten on each call.
    const std::string one = m_root.path() + "/fat-one.bin", two = m_root.path() + "/fat-notes.txt";
    if (!writeWholeFile(one, patterned(200 * 1024 + 123, 3)) || !writeWholeFile(two, "notes of " + label + "\r\n"))
        return false;
    std::string commands = "mmd -i " + dev + " ::/data && mcopy -i " + dev + " " + one + " ::/data/one.bin && mcopy -i " +
                           dev + " " + two + " ::/notes.txt";
    // FAT32 is used only on GPT, for the EFI volume, which is where that layout keeps its BCD
    // store.
    if (fat32) {
        const std::string bcd = bcdHive();
        if (bcd.empty())
            return false;
        commands += " && mcopy -i " + dev + " " + bcd + " ::/" + kGPTBCDPath;
    }
    return run(commands);
}

bool CloneFixture::build(u64 targetSize, const std::string& targetAttributes, u64 sourceFill, u64 sourceSize)
{
    const bool mbr = m_scheme == Scheme::MBR;
    // Smaller requested sizes are raised to the standard one, and every extra sector goes to C.
    // Example: 200 MiB on MBR gives grow = 81920, so C has 212992 sectors.
    const u64 standard = mbr ? 160ull << 20 : 176ull << 20;
    if (sourceSize < standard)
        sourceSize = standard;
    const u64 grow = (sourceSize - standard) / kSector;
    const std::string source = kSource;
    // The system partition number is the same number C gets in each layout.
    const std::string windowsHead = "<windows version=\"6.1\" system-drive=\"" + source + "\" system-partition=\"" +
                                    (mbr ? "1" : "3") + "\" system-directory=\"\\Windows\\System32\">\n";
    auto letter = [&](char l, u32 n) {
        return std::string("  <letter letter=\"") + l + "\" drive=\"" + source + "\" partition=\"" + std::to_string(n) +
               "\"/>\n";
    };
    auto hive = [&](const char* key, u32 n, const std::string& path) {
        std::string windowsPath = path;
        std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
        return std::string("  <hive key=\"") + key + "\" drive=\"" + source + "\" partition=\"" + std::to_string(n) +
               "\" path=\"" + windowsPath + "\"/>\n";
    };
    std::string body = "<drive path=\"" + source + "\" image=\"sda.img\" size=\"" + std::to_string(sourceSize) +
                       "\" serial=\"VELCLONESRC1\" table=\"" + (mbr ? "mbr" : "gpt") + "\">\n";
    std::string table;
    if (mbr) {
        // Sectors: C: at 2048, D: after it, the extended partition over the rest with the
        // logical FAT partition 1 MiB into it.
        const u64 c = 131072 + grow, dStart = 2048 + c, eStart = dStart + 81920, n = sourceSize / kSector;
        // Entries are number, byte offset, byte size, file system, letter and GUID. Only
        // partitions with content are listed, so the extended partition is left out.
        m_partitions = {{1, 2048 * kSector, c * kSector, "ntfs", 'C', ""},
                        {2, dStart * kSector, 81920 * kSector, "ntfs", 'D', ""},
                        {5, (eStart + 2048) * kSector, 49152 * kSector, "vfat", 0, ""}};
        table = "label: dos\nlabel-id: 0x1234abcd\nstart=2048, size=" + std::to_string(c) +
                ", type=7, bootable\nstart=" + std::to_string(dStart) + ", size=81920, type=7\nstart=" +
                std::to_string(eStart) + ", size=" + std::to_string(n - eStart) + ", type=5\nstart=" +
                std::to_string(eStart + 2048) + ", size=49152, type=6\n";
        // The description lists all four table entries, the extended one included.
        body += "  <partition fs=\"ntfs\"/>\n  <partition fs=\"ntfs\"/>\n  <partition kind=\"extended\"/>\n"
                "  <partition kind=\"logical\" fs=\"vfat\"/>\n";
        body += "</drive>\n";
    } else {
        // EFI is 40 MiB at 2048, MSR 16 MiB at 83968, C starts at 116736, and D (48 MiB) follows
        // C. The total stays under 176 MiB, which leaves room for the backup table.
        const u64 c = 131072 + grow, dStart = 116736 + c;
        m_partitions = {{1, 2048 * kSector, 81920 * kSector, "vfat", 0, "aaaaaaaa-0000-4000-8000-000000000001"},
                        {2, 83968 * kSector, 32768 * kSector, "", 0, "aaaaaaaa-0000-4000-8000-000000000002"},
                        {3, 116736 * kSector, c * kSector, "ntfs", 'C', "aaaaaaaa-0000-4000-8000-000000000003"},
                        {4, dStart * kSector, 98304 * kSector, "ntfs", 'D', "aaaaaaaa-0000-4000-8000-000000000004"}};
        body += "  <partition fs=\"vfat\"/>\n  <partition/>\n  <partition fs=\"ntfs\"/>\n  <partition fs=\"ntfs\"/>\n";
        body += "</drive>\n";
    }
    // The caller's attribute text goes into the target's drive element as it is.
    body += "<drive path=\"" + std::string(kTarget) + "\" image=\"sdb.img\" size=\"" + std::to_string(targetSize) +
            "\" serial=\"VELCLONETGT1\" " + targetAttributes + "/>\n";
    for (size_t i = 0; i < m_moreTargets.size(); ++i) {
        // Extra targets are named sdc, sdd and so on, with serials from VELCLONETGT2.
        const std::string name(1, static_cast<char>('c' + i));
        body += "<drive path=\"/dev/veldrin/sd" + name + "\" image=\"sd" + name + ".img\" size=\"" +
                std::to_string(m_moreTargets[i]) + "\" serial=\"VELCLONETGT" + std::to_string(i + 2) + "\"/>\n";
    }
    // The BCD hive is on partition 1 in both layouts: C on MBR, the EFI volume on GPT.
    body += windowsHead + letter('C', mbr ? 1 : 3) + letter('D', mbr ? 2 : 4) +
            hive("\\REGISTRY\\MACHINE\\SYSTEM", mbr ? 1 : 3, kSystemHivePath) +
            hive("\\REGISTRY\\MACHINE\\BCD00000000", 1, mbr ? kMBRBCDPath : kGPTBCDPath) + "</windows>";
    // The machine has to exist first, because sourceImage() takes its folder.
    m_machine = std::make_unique<MachineFixture>(body);

    const std::string image = sourceImage();
    {
        // O_TRUNC drops any earlier content, and ftruncate sets the full size without writing
        // data.
        const int fd = ::open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(sourceSize)) != 0)
            return false;
        ::close(fd);
    }
    if (!mbr) {
        // The table sgdisk -o would write (first usable sector 34), written by sfdisk: sgdisk
        // syncs every file system of the machine and sleeps a second after it writes, which on a
        // busy machine costs each fixture seconds.
        table = "label: gpt\nlabel-id: " + std::string(kSourceDiskGuid) + "\nfirst-lba: 34\n";
        const char* types[] = {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE",
                               "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"};
        const char* names[] = {"EFI", "MSR", "C", "D"};
        for (size_t i = 0; i < m_partitions.size(); ++i) {
            const CloneSourcePartition& p = m_partitions[i];
            table += "start=" + std::to_string(p.offset / kSector) + ", size=" + std::to_string(p.size / kSector) +
                     ", type=" + types[i] + ", uuid=" + p.guid + ", name=\"" + names[i] + "\"\n";
        }
    }
    // The table goes to a plain file, so the kernel is neither asked to reread it nor told about
    // it.
    if (!runToolWithInput(kTools + std::string("sfdisk -q --no-reread --no-tell-kernel '") + image + "'", table)
             .succeeded())
        return false;
    // C gets the requested fill and D none. A partition with no file system, the MSR, is left
    // untouched.
    for (const CloneSourcePartition& p : m_partitions) {
        bool made = true;
        if (p.fs == "ntfs")
            made = fillNtfs(p, p.letter == 'C' ? "SYSTEM" : "DATA", p.letter == 'C' ? sourceFill : 0);
        else if (p.fs == "vfat")
            made = fillFat(p, !mbr, mbr ? "LOGICAL" : "EFI");
        if (!made)
            return false;
    }
    // A failed attach sets m_skip, so the test is skipped rather than failed.
    if (!m_machine->machine()->attachment().attach() || targetLoop().empty()) {
        m_skip = "the machine's drives could not be attached";
        return false;
    }
    // Both layouts have exactly three volumes with file systems (C, D and one FAT), so any other
    // count means a mount failed.
    if (sourceMountFolders().size() != 3) {
        m_skip = "the source's volumes could not be mounted";
        return false;
    }
    return true;
}

}  // namespace TestSupport
