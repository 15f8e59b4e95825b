// The boot fixes of a clone run on hive files that lie in the new volumes' folders: the
// MountedDevices key of an MBR and of a GPT clone (the letters of the new partitions, and letters
// of their own for the old ones from the top of the alphabet), the BCD store of an MBR clone
// (every source tried, any match enough, any error failing) and of a GPT clone (no pair with a
// zero GUID), the BCD volume awaited, a hive that cannot be written back failing its step, and
// the boot.ini check of older Windows.
#include "disk/engine/GPTPartitionTable.h"
#include "disk/PerformerActionsSupport.h"
#include "platform/Errors.h"
#include "disk/PlannerImage.h"
#include "platform/Registry.h"
#include "platform/RegistrySecurity.h"
#include "support/CaptureLog.h"
#include "support/HivexTools.h"
#include "support/RegfTemplate.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>

namespace PerformerActionsBootTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using TestSupport::ActionBench;
using TestSupport::kMiB;

namespace {

// GUID of the new volume that the clone of C: becomes. BootBench also keys on it to give that
// volume number 7, partition number 1 and its own mount folder, where the SYSTEM hive is placed.
constexpr const char* kNewC = "0000c10e-0000-0000-0000-00000000000c";
// GUID of the new volume of the data partition, which gets number 8 and partition number 2. The
// BCD store is placed in its folder.
constexpr const char* kNewD = "0000c10e-0000-0000-0000-00000000000d";
// Disk signature of the MBR source disk. The old MountedDevices and BCD values are built with it,
// so they name the source partitions.
constexpr u32 kOldSignature = 0x0A0B0C0D;
// Signature of the cloned disk, set in the context. MBR values rewritten to name the new
// partitions are expected to carry it.
constexpr u32 kNewSignature = 0x5EED5EED;

// Encodes the low `bytes` bytes of value, least significant first. For example, le(0x0A0B0C0D, 4)
// gives the bytes 0D 0C 0B 0A. Asking for more than 8 bytes pads with zero bytes, because the
// shifted value is then 0.
std::string le(u64 value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i, value >>= 8)
        out += static_cast<char>(value & 0xFF);
    return out;
}
// MountedDevices data for an MBR partition: 4 bytes of disk signature, then the 8-byte byte offset
// of the partition. That is 12 bytes in all.
std::string mbrData(u32 signature, u64 offset) { return le(signature, 4) + le(offset, 8); }
// MountedDevices data for a GPT partition: the "DMIO:ID:" prefix followed by the GUID's raw bytes.
std::string gptData(const Utils::Guid& g) { return "DMIO:ID:" + std::string(g.bytes.begin(), g.bytes.end()); }

// Adds a REG_SZ value to the machine's hivelist key that maps a registry mount name to a device
// file path. The step under test reads this list. The length counts the terminating NUL. A failed
// ASSERT returns only from this helper, so callers go on running.
void publishHive(const char* key, const std::string& file)
{
    Platform::HKEY hivelist = nullptr;
    ASSERT_EQ(Platform::regCreateKeyEx(Platform::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\hivelist", 0,
                                       Platform::KEY_ALL_ACCESS, &hivelist, nullptr),
              Platform::ERROR_SUCCESS);
    ASSERT_EQ(Platform::regSetValueEx(hivelist, key, Platform::REG_SZ, reinterpret_cast<const u8*>(file.c_str()),
                                      static_cast<u32>(file.size() + 1)),
              Platform::ERROR_SUCCESS);
    Platform::regCloseKey(hivelist);
}

// Two sources C: (the system volume, at 1 MiB) and D: (at 41 MiB) of an MBR disk, cloned to
// 1 MiB and 51 MiB of the target; each new volume is a folder of the test's machine.
struct BootBench {
    // Builds the same two-partition source for either scheme. Only an MBR source gets a disk
    // signature, and only a GPT source gets disk and partition GUIDs. Clearing the key security
    // state first keeps one bench from starting with what an earlier bench left.
    BootBench(PartitionScheme sourceScheme, PartitionScheme targetScheme)
    {
        Platform::clearKeySecurityState();
        bench.source.partitionScheme = sourceScheme;
        bench.source.mbrDiskSignature = sourceScheme == PartitionScheme::MBR ? kOldSignature : 0;
        if (sourceScheme == PartitionScheme::GPT)
            bench.source.diskGuid.parse("d15c0000-0000-0000-0000-000000000001");
        bench.performer.targetScheme = targetScheme;
        bench.context.diskSignature = kNewSignature;
        OSVolume& c = bench.addOSVolume(FileSystemType::NTFS, "00000000-0000-0000-0000-0000000000c0", {"C:\\"});
        // The data volume has two mount paths, a plain folder and D:\, so the letter must be
        // picked out from among other paths.
        OSVolume& d = bench.addOSVolume(FileSystemType::NTFS, "00000000-0000-0000-0000-0000000000d0",
                                        {"/mnt/data/", "D:\\"});
        // The system partition spans 1 MiB to 41 MiB, and the data partition starts right where it
        // ends.
        systemPartition = &bench.addPartition(bench.source, kMiB, 40 * kMiB, FileSystemType::NTFS, &c);
        dataPartition = &bench.addPartition(bench.source, 41 * kMiB, 20 * kMiB, FileSystemType::NTFS, &d);
        if (sourceScheme == PartitionScheme::GPT) {
            systemPartition->partitionGuid.parse("0000a1d0-0000-0000-0000-00000000000c");
            dataPartition->partitionGuid.parse("0000a1d0-0000-0000-0000-00000000000d");
        }
        // Adds one source entry per partition, with targets at 1 MiB and 51 MiB. Each entry gets a
        // fresh random partition GUID and a new volume with a fixed GUID. Each volume's backend
        // record points at folder/<guid>/, so files of the new volume are plain files under that
        // folder.
        for (auto [partition, offset, guid] : {std::tuple{systemPartition, 1 * kMiB, kNewC},
                                               std::tuple{dataPartition, 51 * kMiB, kNewD}}) {
            PerformerImpl::SourceEntry& entry = bench.addSource(*partition, offset, 40 * kMiB);
            entry.partitionGuid = Utils::Guid::generate();
            entry.newVolume = std::make_unique<OSVolume>();
            entry.newVolume->guid.parse(guid);
            entry.newGlobalName = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + std::string(guid == kNewC ? "7" : "8");
            Platform::VolumeRecord record;
            record.guid = guid;
            record.number = guid == kNewC ? 7 : 8;
            record.drivePath = "/d";
            record.partitionNumber = guid == kNewC ? 1 : 2;
            record.mountFolders = {folder.path() + "/" + guid + "/"};
            backend->records.push_back(record);
        }
        // The SYSTEM hive is created empty inside the new C: volume's folder, at the usual Windows
        // config path.
        systemHive = folder.path() + "/" + kNewC + "/Windows/System32/config/SYSTEM";
        std::filesystem::create_directories(std::filesystem::path(systemHive).parent_path());
        EXPECT_TRUE(TestSupport::writeEmptyHive(systemHive));
        // The published SYSTEM hive names HarddiskVolume3, a device number that none of the
        // records (7 and 8) has.
        publishHive("\\REGISTRY\\MACHINE\\SYSTEM", "\\Device\\HarddiskVolume3\\Windows\\System32\\config\\SYSTEM");
    }

    // Reads back every value of MountedDevices from the hive file itself, through hivexsh, rather
    // than through the registry layer.
    std::map<std::string, TestSupport::HiveValue> mountedDevices() const
    {
        return TestSupport::hivexshValues(systemHive, "\\MountedDevices");
    }

    TestSupport::TempRoot root;
    TestSupport::TempFolder folder;
    // Holds the volume records. It is declared before `scoped`, so it exists when scoped installs
    // it, and it is destroyed after scoped uninstalls it.
    std::shared_ptr<TestSupport::FolderVolumes> backend = std::make_shared<TestSupport::FolderVolumes>();
    Platform::ScopedStorageBackend scoped{backend};
    ActionBench bench;
    // Both pointers point into bench.source and are set by the constructor.
    PartitionImpl* systemPartition = nullptr;
    PartitionImpl* dataPartition = nullptr;
    std::string systemHive;
};

// Keeps this process from writing any file beyond limit bytes while it lives: a write past it
// fails with EFBIG (SIGXFSZ is ignored meanwhile), as on a full or failing volume.
class FileSizeLimit {
public:
    // Saves the current limit and handler, then lowers only the soft limit. Ignoring SIGXFSZ makes
    // an oversized write return EFBIG instead of ending the process, which is the default action
    // of that signal.
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // The limit is restored before the handler, so no write can hit the old cap while SIGXFSZ is
    // back at its default.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    // Copying is deleted so the saved limit and handler are restored exactly once.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_handler)(int) = SIG_DFL;
};

}  // namespace

TEST(PerformerBootFixes, MountedDevicesNameTheNewPartitionsAndKeepLettersForTheOldOnes)
{
    struct Case {
        const char* name;
        PartitionScheme scheme;
        std::vector<std::string> takenLetters;  // besides C: and D:
        const char* oldD;                        // the letter the old D: partition gets
        const char* oldC;
    };
    // Trace: the old D: takes the topmost free letter, Z:, and then the old C: takes the next free
    // one. That is X: when Y: is taken and Y: when nothing is. When only B: is free, D: gets it
    // and C: gets none, which is logged as a warning.
    const Case cases[] = {
        {"MBR clone, Y: taken", PartitionScheme::MBR, {"Y:"}, "Z:", "X:"},
        {"GPT clone", PartitionScheme::GPT, {}, "Z:", "Y:"},
        {"one letter left", PartitionScheme::MBR,
         {"E:", "F:", "G:", "H:", "I:", "J:", "K:", "L:", "M:", "N:", "O:", "P:", "Q:", "R:", "S:", "T:", "U:", "V:",
          "W:", "X:", "Y:", "Z:", "A:"},
         "B:", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootBench boot(c.scheme, c.scheme);
        // Type 3 is REG_BINARY. These entries name the old partitions by the old signature and
        // their source offsets, 1 MiB and 41 MiB.
        std::vector<TestSupport::HiveValue> values = {{"\\DosDevices\\C:", 3, mbrData(kOldSignature, kMiB)},
                                                      {"\\DosDevices\\D:", 3, mbrData(kOldSignature, 41 * kMiB)}};
        for (const std::string& letter : c.takenLetters)
            values.push_back({"\\DosDevices\\" + letter, 3, mbrData(1, 2)});
        ASSERT_TRUE(TestSupport::HivexScript(boot.systemHive).addKey("\\MountedDevices")
                        .setValues("\\MountedDevices", values)
                        .commit());
        // The step is given the system partition, whose new volume holds the hive.
        PerformerAction* action = boot.bench.actions.addAdjustMountRegistry(boot.systemPartition);
        TestSupport::CaptureLog log;
        ASSERT_EQ(boot.bench.performer.adjustMountRegistry(boot.bench.context, *action), OK);

        const auto written = boot.mountedDevices();
        const auto& entries = boot.bench.performer.sources;
        // MBR: the new signature plus the entry's target offset. GPT: the partition GUID generated
        // for the entry.
        const auto newLocation = [&](std::size_t i) {
            return c.scheme == PartitionScheme::MBR ? mbrData(kNewSignature, entries[i].targetOffset)
                                                    : gptData(entries[i].partitionGuid);
        };
        EXPECT_EQ(written.at("\\DosDevices\\C:").data, newLocation(0));
        EXPECT_EQ(written.at("\\DosDevices\\D:").data, newLocation(1));
        // MBR: each new volume's GUID names its location; GPT finds partitions by their GUIDs.
        EXPECT_EQ(written.count(std::string("\\??\\Volume{") + kNewC + "}") == 1, c.scheme == PartitionScheme::MBR);
        if (c.scheme == PartitionScheme::MBR) {
            EXPECT_EQ(written.at(std::string("\\??\\Volume{") + kNewD + "}").data, newLocation(1));
        }
        // The old partitions keep their source identity: the old signature and source offset, or
        // the source partition GUID.
        const auto oldLocation = [&](const PartitionImpl& p) {
            return c.scheme == PartitionScheme::MBR ? mbrData(kOldSignature, p.offset) : gptData(p.partitionGuid);
        };
        EXPECT_EQ(written.at(std::string("\\DosDevices\\") + c.oldD).data, oldLocation(*boot.dataPartition));
        if (c.oldC) {
            EXPECT_EQ(written.at(std::string("\\DosDevices\\") + c.oldC).data, oldLocation(*boot.systemPartition));
        } else {
            // With no letter left, the system partition's mapping is left out and named in a
            // warning, and the step still returns OK.
            EXPECT_TRUE(log.contains(Log::llWarning, "No free drive letter left for " + boot.systemPartition->identifier));
        }
    }
}

// Failures come in order of discovery. A loaded hive without the key fails the read. A missing
// file fails the load. A missing new volume fails even with the file gone, so it is checked before
// the load.
TEST(PerformerBootFixes, TheMountRegistryStepNeedsItsHive)
{
    BootBench boot(PartitionScheme::MBR, PartitionScheme::MBR);
    PerformerAction* action = boot.bench.actions.addAdjustMountRegistry(boot.systemPartition);
    // The hive has no MountedDevices key.
    EXPECT_EQ(boot.bench.performer.adjustMountRegistry(boot.bench.context, *action), CouldNotReadMountedDevicesRegistry);
    EXPECT_EQ(boot.bench.context.cause.osError, Platform::ERROR_FILE_NOT_FOUND) << boot.bench.context.cause;
    // The hive is mounted under the name TEMP_SYSTEM_HIVE while the step works on it.
    EXPECT_EQ(boot.bench.context.cause.what, "access to the registry key TEMP_SYSTEM_HIVE\\MountedDevices");
    std::filesystem::remove(boot.systemHive);
    EXPECT_EQ(boot.bench.performer.adjustMountRegistry(boot.bench.context, *action), CouldNotLoadSystemRegistry);
    EXPECT_EQ(boot.bench.context.cause.osError, Platform::ERROR_FILE_NOT_FOUND) << boot.bench.context.cause;
    EXPECT_EQ(boot.bench.context.cause.what, "load of the registry hive " + boot.systemHive);
    // Dropping the first entry's new volume leaves the system partition without a new OS volume.
    boot.bench.performer.sources[0].newVolume.reset();
    TestSupport::CaptureLog log;
    EXPECT_EQ(boot.bench.performer.adjustMountRegistry(boot.bench.context, *action), InternalError);
    EXPECT_TRUE(log.contains(Log::llWarning, "No new OS volume for partition " + boot.systemPartition->identifier));
}

TEST(PerformerBootFixes, TheBootStoreFollowsTheClone)
{
    struct Case {
        const char* name;
        PartitionScheme scheme;
        bool withReferences;
    };
    const Case cases[] = {
        {"MBR: the second source is the one the store names", PartitionScheme::MBR, true},
        {"MBR: a store that names no source", PartitionScheme::MBR, false},
        {"GPT: disk and partition GUIDs", PartitionScheme::GPT, true},
        {"GPT: a store that names none", PartitionScheme::GPT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootBench boot(c.scheme, c.scheme);
        // For GPT, the new disk GUID comes from the table plan, so a plan of an empty 64 MiB image
        // with 512-byte sectors is put in the context. gptPlan() later returns it.
        if (c.scheme == PartitionScheme::GPT) {
            // A plan of a blank disk carries a new disk GUID.
            const std::string blank = boot.folder.path() + "/blank.img";
            TestSupport::makeImage(blank, 64 * kMiB);
            TestSupport::AnalysedImage analysed(blank, 512);
            boot.bench.context.tablePlan = std::make_unique<GPTPartitionTable>();
            boot.bench.context.tablePlan->initEmpty(analysed.disk());
        }
        // The store lies in the new data volume's folder, and the step is run for the data
        // partition.
        const std::string store = boot.folder.path() + "/" + kNewD + "/Boot/BCD";
        std::filesystem::create_directories(std::filesystem::path(store).parent_path());
        ASSERT_TRUE(TestSupport::writeEmptyHive(store));
        publishHive("\\REGISTRY\\MACHINE\\BCD00000000", "\\Device\\HarddiskVolume4\\Boot\\BCD");
        // An "Element" value naming the data partition (MBR: offset at 32, signature at 56; GPT:
        // the partition GUID at 32, the disk GUID at 56).
        std::string element(64, '\0');
        // With references, the MBR form has an 8-byte offset at 32 and a 4-byte signature at 56.
        // The GPT form has the 16-byte partition GUID at 32 and the disk GUID at 48, filling the
        // 64 bytes. Without references, the element stays all zero.
        if (c.withReferences) {
            if (c.scheme == PartitionScheme::MBR) {
                element.replace(32, 8, le(41 * kMiB, 8));
                element.replace(56, 4, le(kOldSignature, 4));
            } else {
                const auto& p = boot.dataPartition->partitionGuid.bytes;
                const auto& d = boot.bench.source.diskGuid.bytes;
                element.replace(32, 16, std::string(p.begin(), p.end()));
                element.replace(48, 16, std::string(d.begin(), d.end()));
            }
        }
        // Type 3 (binary) data under this element key is what the step is expected to rewrite.
        const std::string key = "\\Objects\\{boot}\\Elements\\11000001";
        ASSERT_TRUE(TestSupport::HivexScript(store).addKey(key).setValues(key, {{"Element", 3, element}}).commit());

        PerformerAction* action = boot.bench.actions.addAdjustBCD(boot.dataPartition);
        TestSupport::CaptureLog log;
        EXPECT_EQ(boot.bench.performer.adjustBCD(boot.bench.context, *action), OK);
        // The info line appears exactly when nothing in the store names a source, and that case
        // still returns OK.
        EXPECT_EQ(log.contains(Log::llInfo, "No BCD entries found"), !c.withReferences);
        const std::string data = TestSupport::hivexshValues(store, key).at("Element").data;
        if (!c.withReferences) {
            EXPECT_EQ(data, element);
        } else if (c.scheme == PartitionScheme::MBR) {
            // The MBR reference moves from 41 MiB under the old signature to the data entry's
            // target of 51 MiB under the new signature.
            EXPECT_EQ(data.substr(32, 8) + data.substr(56, 4), le(51 * kMiB, 8) + le(kNewSignature, 4));
        } else {
            // The GPT reference takes the data entry's generated partition GUID and the plan's
            // disk GUID.
            const auto& p = boot.bench.performer.sources[1].partitionGuid.bytes;
            const auto& d = boot.bench.context.gptPlan()->diskGUID().bytes;
            EXPECT_EQ(data.substr(32, 32), std::string(p.begin(), p.end()) + std::string(d.begin(), d.end()));
        }
    }
}

// The changes reach a hive file when it is unloaded; a hive that cannot be written back leaves
// the clone naming the old partitions, which its step reports instead of OK.
TEST(PerformerBootFixes, AHiveThatCannotBeWrittenBackFailsItsStep)
{
    // The same failing write-back is run once for the SYSTEM hive and once for the BCD store. Each
    // run uses one MBR value that names an old partition, so a successful write would change it.
    for (const bool bootStore : {false, true}) {
        SCOPED_TRACE(bootStore ? "the BCD store" : "the SYSTEM hive");
        BootBench boot(PartitionScheme::MBR, PartitionScheme::MBR);
        std::string file = boot.systemHive;
        std::string key = "\\MountedDevices";
        std::vector<TestSupport::HiveValue> values = {{"\\DosDevices\\C:", 3, mbrData(kOldSignature, kMiB)}};
        if (bootStore) {
            file = boot.folder.path() + "/" + kNewD + "/Boot/BCD";
            std::filesystem::create_directories(std::filesystem::path(file).parent_path());
            ASSERT_TRUE(TestSupport::writeEmptyHive(file));
            publishHive("\\REGISTRY\\MACHINE\\BCD00000000", "\\Device\\HarddiskVolume4\\Boot\\BCD");
            std::string element(64, '\0');
            element.replace(32, 8, le(41 * kMiB, 8));
            element.replace(56, 4, le(kOldSignature, 4));
            key = "\\Objects\\{boot}\\Elements\\11000001";
            values = {{"Element", 3, element}};
        }
        ASSERT_TRUE(TestSupport::HivexScript(file).addKey(key).setValues(key, values).commit());
        // Snapshot of the file before the step, to show later that nothing reached it.
        const auto before = TestSupport::hivexshValues(file, key);

        ErrorCode result = OK;
        {
            // A registry hive file starts with a 4096-byte base block, so writing any hive back
            // past that cap fails. The cap lasts only for the step and is lifted before the
            // checks.
            FileSizeLimit limit(4096);
            if (bootStore) {
                PerformerAction* action = boot.bench.actions.addAdjustBCD(boot.dataPartition);
                result = boot.bench.performer.adjustBCD(boot.bench.context, *action);
            } else {
                PerformerAction* action = boot.bench.actions.addAdjustMountRegistry(boot.systemPartition);
                result = boot.bench.performer.adjustMountRegistry(boot.bench.context, *action);
            }
        }
        EXPECT_EQ(result, bootStore ? CouldNotModifyBCDRegistry : CouldNotAdjustMountedDevicesRegistry);
        // The cause keeps the OS error of the failed write, which must be nonzero.
        EXPECT_NE(boot.bench.context.cause.osError, 0) << boot.bench.context.cause;
        EXPECT_EQ(boot.bench.context.cause.what, std::string("write back of the registry hive ") +
                                                     (bootStore ? "TEMP_BCD_HIVE" : "TEMP_SYSTEM_HIVE"));
        const auto after = TestSupport::hivexshValues(file, key);
        // The file must be unchanged: same number of values, and the first value with its old
        // data.
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after.begin()->second.data, before.begin()->second.data);
        // The registry keeps a hive it could not write loaded, changes and all; written now, so
        // the next case can load its own under the same name.
        EXPECT_EQ(Platform::regUnLoadKey(Platform::HKEY_LOCAL_MACHINE, bootStore ? "TEMP_BCD_HIVE" : "TEMP_SYSTEM_HIVE"),
                  Platform::ERROR_SUCCESS);
    }
}

TEST(PerformerBootFixes, TheBootStoreIsAwaitedThenMissed)
{
    BootBench boot(PartitionScheme::MBR, PartitionScheme::MBR);
    // The BCD store is published, but the data volume's folder will never show up.
    publishHive("\\REGISTRY\\MACHINE\\BCD00000000", "\\Device\\HarddiskVolume4\\Boot\\BCD");
    // The new volume is there but not yet readable: every look fails as unrecognised.
    boot.backend->records[1].mountFolders.clear();
    u32 sleeps = 0;
    // The sleeper is replaced so the wait costs no time. Each wait must be 500 ms.
    boot.bench.performer.sleeper = [&sleeps](u32 milliseconds) {
        EXPECT_EQ(milliseconds, 500u);
        ++sleeps;
    };
    PerformerAction* action = boot.bench.actions.addAdjustBCD(boot.dataPartition);
    TestSupport::CaptureLog log;
    EXPECT_EQ(boot.bench.performer.adjustBCD(boot.bench.context, *action), CouldNotLoadBCDRegistry);
    // Sixty attempts with a sleep between each pair give 59 sleeps, with none after the last
    // attempt.
    EXPECT_EQ(sleeps, 59u);
    // The load fails because the volume never came: the last look's error is the cause.
    EXPECT_EQ(boot.bench.context.cause.osError, Platform::ERROR_UNRECOGNIZED_VOLUME) << boot.bench.context.cause;
    // The cause text begins with "open ", the failed look at the volume, not the hive load.
    EXPECT_EQ(boot.bench.context.cause.what.rfind("open ", 0), 0u) << boot.bench.context.cause;
    EXPECT_TRUE(log.contains(Log::llDebug, "BCD volume not yet recognized, attempt 1"));
    EXPECT_TRUE(log.contains(Log::llDebug, "BCD volume not yet recognized, attempt 60"));
}

TEST(PerformerBootFixes, BootIniIsOnlyLeftAloneWhereItStillFits)
{
    struct Case {
        u32 arcIndex;
        u32 sourceIndex;
        ErrorCode code;
        const char* logLine;
    };
    // Case 1: ARC index 1 on the system partition, whose new record has partition number 1, so
    // boot.ini is kept. Case 2: index 1 on the data partition, whose record has number 2, which is
    // unsupported. Case 3: index 0 counts as not found.
    const Case cases[] = {
        {1, 0, OK, "ARC partition index unchanged, not modifying boot.ini"},
        {1, 1, NotSupported, "Need to change ARC partition index from 1 to 2"},
        {0, 0, InternalError, " - ARC partition index not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLine);
        BootBench boot(PartitionScheme::MBR, PartitionScheme::MBR);
        // sourceIndex picks the partition: 0 for the system partition, otherwise the data
        // partition.
        PartitionImpl* partition = c.sourceIndex == 0 ? boot.systemPartition : boot.dataPartition;
        partition->arcPartitionIndex = c.arcIndex;
        PerformerAction* action = boot.bench.actions.addAdjustBootINI(partition);
        TestSupport::CaptureLog log;
        EXPECT_EQ(boot.bench.performer.adjustBootINI(boot.bench.context, *action), c.code);
        // The log line is matched at any level.
        EXPECT_TRUE(log.contains(c.logLine));
    }
}

}  // namespace PerformerActionsBootTestUnit
