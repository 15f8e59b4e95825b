// The language folder the suite ships: it loads cleanly, and English defines every text ID the
// code asks for.
#include "framework/TranslationManager.h"

#include "disk/engine/ActionType.h"
#include "disk/layout/GPTPartitionTypes.h"
#include "disk/layout/Section.h"
#include "disk/model/ErrorCode.h"
#include "drives/TrimState.h"
#include "firmware/ImageBuilder.h"
#include "framework/TranslationTestSupport.h"
#include "runtime/Result.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace LanguageDataTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using Translation::TranslationManager;

const std::string kLanguageFolder = std::string(VELDRIN_SOURCE_DIR) + "/data/lng";

// Text IDs the code builds at run time rather than spelling out in a call.
std::vector<std::string> composedIDs()
{
    std::vector<std::string> ids = {"FatalError.Caption", "WindowLanguages.SelectLanguage"};
    // The main window's drive list, help strip and page buttons, its tray icon and the
    // language dialog look their texts up through helpers and tables.
    for (const char* id : {"DeviceList.IconLeft.BottomLine", "DeviceList.IconLeft.TopLine",
                           "DeviceList.IconTopLeft.BottomLine", "DeviceList.IconTopLeft.MiddleLine",
                           "DeviceList.IconTopLeft.TopLine", "Help.URL", "MainWindow.AboutButton",
                           "MainWindow.CloneButton", "MainWindow.DriveInfoButton", "MainWindow.FullDiagButton",
                           "MainWindow.HelpButton", "MainWindow.OptimizeButton", "MainWindow.OverprovisionButton",
                           "MainWindow.PageCloneHelp", "MainWindow.PageDriveInfoHelp", "MainWindow.PageFullDiagHelp",
                           "MainWindow.PageOptimizeHelp", "MainWindow.PageOverprovisionHelp",
                           "MainWindow.PageQuickDiagHelp", "MainWindow.PageSettings", "MainWindow.PageSmartDataHelp",
                           "MainWindow.PageWipeHelp", "MainWindow.QuickDiagButton", "MainWindow.RefreshButton",
                           "MainWindow.SMARTCategoryButton", "MainWindow.SMARTDataButton", "MainWindow.SettingsButton",
                           "MainWindow.Title", "MainWindow.ToolsCategoryButton", "MainWindow.WipeButton",
                           "SysTray.CancelOperationBeforeShutdown", "SysTray.CancelOperationBeforeShutdownHeader",
                           "SysTray.Exit", "SysTray.Show", "SysTray.ToolTip", "WindowLanguages.LabelLanguagePrefix",
                           "WindowLanguages.Title"})
        ids.push_back(id);
    // The firmware page and its dialogs name their texts through their own helpers.
    for (const char* id : {
        "FetchFirmwareSpecWindow.FetchFailedMessage", "FetchFirmwareSpecWindow.FetchFailedTitle",
        "FetchFirmwareSpecWindow.InvalidFirmwareSpec", "FetchFirmwareSpecWindow.InvalidFirmwareSpecTitle",
        "FetchFirmwareSpecWindow.Status", "FetchFirmwareSpecWindow.Title",
        "FetchFirmwareSpecWindow.UnchangedFirmwareSpec", "FetchFirmwareSpecWindow.UnchangedFirmwareSpecTitle",
        "FetchFirmwareSpecWindow.UpdatedFirmwareSpec", "FetchFirmwareSpecWindow.UpdatedFirmwareSpecTitle",
        "FetchFirmwareWindow.FetchCompleted", "FetchFirmwareWindow.FetchCompletedTitle",
        "FetchFirmwareWindow.FetchFailedMessage", "FetchFirmwareWindow.FetchFailedTitle",
        "FetchFirmwareWindow.FileCreateFailed", "FetchFirmwareWindow.FileCreateFailedTitle",
        "FetchFirmwareWindow.FileWriteFailed", "FetchFirmwareWindow.FileWriteFailedTitle",
        "FetchFirmwareWindow.Status", "FetchFirmwareWindow.Title", "PanelFirmware.DriveSize",
        "PanelFirmware.DriveTypeModel", "PanelFirmware.ExperimentalWarning",
        "PanelFirmware.ExperimentalWarningTitle", "PanelFirmware.FirmwarePrefix", "PanelFirmware.Header",
        "PanelFirmware.LabelCheckForUpdates", "PanelFirmware.LabelUpdate", "PanelFirmware.LabelUpdateManual",
        "PanelFirmware.LastUpdateNever", "PanelFirmware.LastUpdatePrefix", "PanelFirmware.ModelPrefix",
        "PanelFirmware.NewerAvailable", "PanelFirmware.NewerAvailableExperimental",
        "PanelFirmware.NoUpdateInformation", "PanelFirmware.NoUpdatesAvailable",
        "PanelFirmware.NoUpdatesAvailableExperimental", "PanelFirmware.OpenFirmwarePrompt",
        "PanelFirmware.SerialPrefix", "PanelFirmware.SizePrefix", "PanelFirmware.UpToDate",
        "PanelFirmware.UpToDateExperimental", "PanelFirmware.UpToDateOlderAvailable",
        "PanelFirmware.UpToDateOlderAvailableExperimental", "SelectFirmwareWindow.ButtonCancel",
        "SelectFirmwareWindow.ButtonOK", "SelectFirmwareWindow.FirmwareEntry", "SelectFirmwareWindow.Header",
        "SelectFirmwareWindow.LabelSelectedFirmware", "SelectFirmwareWindow.Title", "WindowCreateImage.ButtonBrowse",
        "WindowCreateImage.ButtonCancel", "WindowCreateImage.ButtonCreate", "WindowCreateImage.Header",
        "WindowCreateImage.ISOCompleted", "WindowCreateImage.ISOCompletedTitle", "WindowCreateImage.ISOFailed",
        "WindowCreateImage.ISOFailedTitle", "WindowCreateImage.LabelISOFileName", "WindowCreateImage.ProgressLabel",
        "WindowCreateImage.RadioButtonCreateISO", "WindowCreateImage.RadioButtonWriteUSBStick",
        "WindowCreateImage.SaveISOPrompt", "WindowCreateImage.TargetDeviceLost",
        "WindowCreateImage.TargetDeviceLostTitle", "WindowCreateImage.Title", "WindowCreateImage.USBStickCompleted",
        "WindowCreateImage.USBStickCompletedTitle", "WindowCreateImage.USBStickEntry",
        "WindowCreateImage.USBStickFailed", "WindowCreateImage.USBStickFailedTitle",
        "WindowCreateImage.USBStickWarningNoMounts", "WindowCreateImage.USBStickWarningTitle",
        "WindowCreateImage.USBStickWarningWithMounts"})
        ids.push_back(id);
    for (i32 r = 0; r <= 37; ++r)
        ids.push_back(std::string(Utils::kResultCodeKeyPrefix) + Utils::resultName(static_cast<Result>(r)));
    // The clone page's status line names the engine's verdict.
    for (u32 code = 0; code <= 47; ++code)
        ids.push_back(std::string("PanelClone.Status") + Clone::errorCodeName(code));
    // and, for a drive whose table names space past its end, the entry, the drive and what
    // holds the entry.
    for (const char* part : {"Drive.Source", "Drive.Target", "Entry.PrimaryMBRPartition", "Entry.ExtendedMBRPartition",
                             "Entry.LogicalMBRPartition", "Entry.GUIDPartition", "Room.Drive", "Room.ExtendedPartition"})
        ids.push_back(std::string("PanelClone.TablePastEnd.") + part);
    // and, for a drive without a table that is in use, what is on it.
    for (const char* id : {"PanelClone.WholeDiskFileSystem.Source", "PanelClone.WholeDiskFileSystem.Target",
                           "PanelClone.DataWithoutTable", "PanelClone.InUse.Drive.Source", "PanelClone.InUse.Drive.Target",
                           "PanelClone.TargetHoldsPartitions", "PanelClone.TargetHoldsDamagedGPT"})
        ids.push_back(id);
    for (const char* kind : {"FileSystem", "ShorterFileSystem", "ISO9660Image", "RAIDMember", "VolumeGroupMember",
                             "EncryptedVolume", "SwapArea", "Signature"})
        ids.push_back(std::string("PanelClone.WholeDisk.") + kind);
    // and, for a drive whose table the clone does not read, which table; for a damaged chain,
    // where.
    for (const char* id : {"PanelClone.TableNotRead.Source", "PanelClone.TableNotRead.Target",
                           "PanelClone.Table.UnprotectedGPT", "PanelClone.Table.GPTBackup",
                           "PanelClone.Table.PartitionTable", "PanelClone.Table.DamagedGPT",
                           "PanelClone.Table.MissingGPT", "PanelClone.Table.HybridMBR",
                           "PanelClone.Table.DamagedGPTEntries", "PanelClone.DamagedChain"})
        ids.push_back(id);
    // The drive pages: self-test results by name, the information rows' prefixes, the SMART
    // page's status texts, every attribute of the shipped definitions and every vendor
    // extra-data item.
    for (const char* result : {"NeverStarted", "UnknownStatus", "Canceled", "CompletedOK", "Aborted", "AbortedByReset",
                               "AbortedByFatalError", "CompletedUnknownFailure", "CompletedElectricalFailure",
                               "CompletedServoFailure", "CompletedReadFailure", "CompletedHandlingError", "InProgress"}) {
        ids.push_back(std::string("PanelDiag.SelfTest") + result);
        ids.push_back(std::string("PanelDiag.MessageSelfTest") + result);
    }
    for (const char* row : {"Model", "Serial", "Firmware", "Location", "Size", "ATAVersion", "Features", "Temperature",
                            "TotalWrites", "PowerOnHours", "SSDLifetime"})
        ids.push_back(std::string("PanelDriveInfo.") + row + "Prefix");
    for (const char* status : {"SmartStatusOK", "SmartStatusThresholdExceeded", "SmartStatusUnavailable"})
        ids.push_back(std::string("PanelSmartData.") + status);
    for (const char* page : {"PanelSmartData.", "PanelOptimize."})
        for (const char* message : {"ServiceNotInstalled", "ServiceNotRunning", "ServiceNotStarted"}) {
            ids.push_back(std::string(page) + message);
            ids.push_back(std::string(page) + message + "Title");
        }
    for (const char* status : {"SmartStatusNA", "SmartStatusFailedNow", "SmartStatusFailedBefore", "SmartStatusOK"})
        ids.push_back(std::string("MainWindow.") + status);
    std::ifstream definitions(std::string(VELDRIN_SOURCE_DIR) + "/data/smart/SmartDefinitions.xml");
    std::stringstream xml;
    xml << definitions.rdbuf();
    const std::string text = xml.str();
    const std::regex attribute(R"re(<Attribute [^>]*Name="([^"]+)")re");
    for (std::sregex_iterator it(text.begin(), text.end(), attribute), end; it != end; ++it)
        ids.push_back("SmartAttribute." + (*it)[1].str() + ".Name");
    for (const char* item : {"AverageEraseCount", "Controller", "EraseCount", "FirmwareVersion", "FlashType",
                             "InitialInvalidBlocks", "MaximumEraseCount", "MinimumEraseCount", "NumberOfChildPair",
                             "NumberOfMaxPair", "PowerCycleCount", "ProgramWriteStrongPageOnly", "RemainingLife",
                             "RunTimeBadBlocks", "SpareBlockCount", "SpareBlocks"})
        ids.push_back(std::string("SmartAdditionalData.") + item + "Header");
    // The over-provisioning page: its labels, the description per analysis status, the status
    // per partitioner state and the four outcomes' message boxes.
    for (const char* key :
         {"Header", "Volume", "DescriptionNoVolumes", "DescriptionCanOverprovision", "DescriptionDeviceNotFound",
          "DescriptionNotSimpleLayout", "DescriptionNotMounted", "DescriptionUnsupportedFilesystem",
          "DescriptionCannotBeChanged", "LabelStartOverprovision", "LabelCancelOverprovision", "LabelVolumePrefix",
          "LabelRangePrefix", "LabelRecommendedPrefix", "LabelSelectedPrefix", "LabelFreeAfterPrefix", "LabelRange",
          "LabelRecommended", "LabelSelected", "LabelFreeAfter", "StatusInitializing", "StatusScanningDrive",
          "StatusMovingFiles", "StatusResizingFileSystem", "StatusResizingPartition", "StatusFailed",
          "StatusCompleted"})
        ids.push_back(std::string("PanelOverprovision.") + key);
    for (const char* outcome : {"OverprovisionCompleted", "OverprovisionCanceled", "OverprovisionFailedInUse",
                                "OverprovisionFailedGeneric"})
        for (const char* part : {"Title", "Message"})
            ids.push_back(std::string("PanelOverprovision.") + outcome + part);
    // Why a download failed, and why the alert-mail dialog refuses its texts.
    for (const char* reason : {"Cancelled", "Failed", "Incomplete", "NoConnection", "Status", "TimedOut", "TooLarge"})
        ids.push_back(std::string("Download.Reason.") + reason);
    for (const char* reason :
         {"NoServer", "ServerNotPlain", "NoSender", "SenderNotPlain", "NoRecipient", "RecipientNotPlain"})
        ids.push_back(std::string("SMARTConfigWindow.") + reason);
    return ids;
}

// Every text ID that the sources pass as a literal to a translation call.
std::set<std::string> literalIDs()
{
    const std::regex call(R"((translate|translateWide|translateId|hasString|firmwareText|showFirmwareMessage)\s*\(\s*\"([^\"]+)\")");
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(VELDRIN_SOURCE_DIR) + "/src")) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h"))
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it)
            ids.insert((*it)[2]);
    }
    return ids;
}

TEST(LanguageDataTest, EnglishLoadsAndDefinesEveryIDTheCodeUses)
{
    ASSERT_TRUE(TestSupport::xmllintAccepts(kLanguageFolder + "/en.lng"));
    TestSupport::CaptureLog log;
    TranslationManager manager;
    ASSERT_TRUE(manager.load(kLanguageFolder, false));
    for (const auto& entry : log.entries())
        EXPECT_LT(entry.level, Log::llWarning) << entry.text;
    ASSERT_TRUE(manager.setLanguage("en"));
    const Translation::Language& english = *manager.findLanguage("en");

    // Variables the callers give: the controller's global ComputerName, and a drive's
    // properties for the service's alert mail.
    Utils::TextVariables given;
    for (const char* name : {"ComputerName", "HardwareModel", "HardwareSerial", "MountPoints"})
        given.set(name, "x");
    // The clone page's progress and partition rows; names the texts look up by give real ones.
    given.set("Action", "CopyFiles");
    given.set("Status", "CouldNotCopyFiles");
    given.set("PartitionType", "WindowsBasicData");
    given.set("FileSystem", "NTFS");
    for (const char* name : {"ProgressPercent", "Elapsed", "Estimated", "Remaining", "PartitionSize", "OffsetInDevice",
                             "FileSystemSize", "MinFileSystemSize"})
        given.set(name, "x");
    given.set("Drive", "Source");
    given.set("EntryType", "PrimaryMBRPartition");
    given.set("Room", "Drive");
    given.set("Contents", "FileSystem");
    given.set("Table", "UnprotectedGPT");
    for (const char* name : {"EntryOffset", "EntrySize", "RoomSize"})
        given.set(name, "1");
    // The over-provisioning page's own variables.
    given.set("Error", "resNotFound");
    for (const char* name : {"BytesMoved", "BytesToMove", "CurrentOverprovisionFreeGB", "CurrentOverprovisionGB",
                             "Error", "Filename", "MaxOverprovisionGB", "MinOverprovisionFreeGB",
                             "RecommendedOverprovisionGB", "SelectedOverprovisionFreeSpaceGB", "SelectedOverprovisionGB"})
        given.set(name, "x");
    // A volume by the name a user knows it by, a file on it, and a volume's size in bytes; the
    // clone's target drive and the update image's file, named in questions; the cause of a
    // failure as the failing part told it.
    for (const char* name : {"Volume", "File", "Target", "Path", "Cause"})
        given.set(name, "x");
    given.set("VolumeSize", "1000");
    // The erase and write-cache pages: an operation's result by name and its progress.
    given.set("Result", "resOK");
    for (const char* name : {"Progress", "ProgressEnd", "ProgressPercent", "ErasedBytes", "ErasedPercent"})
        given.set(name, "1");
    // The firmware windows' own variables, with numbers where their texts compute.
    for (const char* name : {"ErrorCode", "StatusCode", "Progress", "BytesTransferred", "BytesExpected", "BlockCount",
                             "BlockSize"})
        given.set(name, "1");
    // Why a download failed, in words; the address the alert-mail dialog refuses.
    for (const char* name : {"Reason", "Address"})
        given.set(name, "x");
    for (const char* name : {"URL", "FileName", "LatestFirmwareVersion", "AvailableFirmwareVersion",
                             "AvailableFirmwareDisplayVersion", "IsCurrentVersion", "NewFirmwareDisplayVersion",
                             "MountList", "Result"})
        given.set(name, "x");
    // What the last close could not write, said at the next start.
    for (const char* name : {"Parts", "Drives"})
        given.set(name, "x");
    // The folders whose file system does not answer, named on the clone page.
    given.set("Folders", "x");
    // A step both the update medium and TRIM name.
    given.set("State", "Initializing");
    // The drive pages' variables: a drive's properties and what each page adds.
    for (const char* name : {"ATAMajorVersion", "ATAMinorVersion", "BusType", "PortNumber", "WWName", "LBASectors",
                             "SectorSize", "Temperature", "MinTemperature", "MaxTemperature", "PowerOnHours",
                             "TotalWrites", "SSDLifetime", "SSDLifeRemainingYears", "SSDLifeRemainingMonths",
                             "SSDLifeRemainingDays", "SelfTestType", "PollingInterval", "Progress", "DiagnosticsStatus",
                             "Result", "State", "RootPath", "ProgressPercent", "Normalized", "Threshold"})
        given.set(name, "x");

    std::vector<std::string> ids = composedIDs();
    for (const std::string& id : literalIDs())
        ids.push_back(id);
    for (const std::string& id : ids) {
        EXPECT_TRUE(english.hasOwnString(id)) << "the English language file lacks " << id;
        const std::string text = manager.translate(id, given);
        EXPECT_EQ(text.find("[UD"), std::string::npos) << id << ": " << text;
        EXPECT_EQ(text.find("[RECURSION"), std::string::npos) << id << ": " << text;
    }
}

// What a drive without a partition table holds reads as what it is: an ISO 9660 image, a RAID
// member, an encrypted volume or a swap area is never called a file system.
TEST(LanguageDataTest, ADriveWithoutATableSaysWhatItHolds)
{
    TranslationManager manager;
    ASSERT_TRUE(manager.load(kLanguageFolder, false));
    ASSERT_TRUE(manager.setLanguage("en"));
    struct Case {
        Disk::DiskContents::Kind kind;
        const char* name;
        const char* says;
    };
    using Kind = Disk::DiskContents::Kind;
    const Case cases[] = {
        {Kind::FileSystem, "ext4", "its whole space is one ext4 file system"},
        {Kind::ShorterFileSystem, "FAT16", "it holds one FAT16 file system, smaller than the drive"},
        {Kind::ISO9660Image, "ISO 9660", "it holds an ISO 9660 image"},
        {Kind::RAIDMember, "Linux RAID", "it is a member of a RAID array (Linux RAID)"},
        {Kind::VolumeGroupMember, "LVM2", "it is a member of a volume group (LVM2)"},
        {Kind::EncryptedVolume, "LUKS", "it holds an encrypted volume (LUKS)"},
        {Kind::SwapArea, "swap", "it holds a swap area"},
    };
    for (const Case& c : cases) {
        Utils::TextVariables variables;
        variables.set("Drive", "Target");
        variables.set("FileSystem", c.name);
        variables.set("Contents", Disk::diskContentsKindName(c.kind));
        EXPECT_EQ(manager.translate("PanelClone.WholeDiskFileSystem.Target", variables),
                  std::string("The target drive has no partition table, but ") + c.says +
                      "; erasing the drive deletes it.");
    }
    Utils::TextVariables data;
    data.set("Drive", "Target");
    EXPECT_EQ(manager.translate("PanelClone.DataWithoutTable", data), "The target drive holds data but no partition table.");
}

// Every name a page passes into a text (a result code, a clone verdict or step, a TRIM or
// update-medium step, a partition type, a file-system kind) reads as words through the shipped
// language file: no text stays undefined and none shows the name it was given.
TEST(LanguageDataTest, EveryNameAPageShowsReadsAsWords)
{
    TranslationManager manager;
    ASSERT_TRUE(manager.load(kLanguageFolder, false));
    ASSERT_TRUE(manager.setLanguage("en"));
    Utils::TextVariables base;
    for (const char* name : {"Volume", "File", "FileName", "HardwareModel", "HardwareSerial", "RootPath"})
        base.set(name, "x");
    for (const char* name : {"Progress", "ProgressPercent", "PartitionSize", "OffsetInDevice"})
        base.set(name, "1");
    // An identifier: a word with a capital inside it after a small letter, or a result's name.
    const std::regex identifier(R"([a-z][A-Z][a-z]|\bres[A-Z])");
    const std::regex wrongArticle(R"(\b[Aa] [aeioAEIO])");
    // Acronyms and proper names may stand as themselves.
    auto plainName = [](const std::string& name) {
        return name == "exFAT" || std::all_of(name.begin(), name.end(), [](char c) { return !std::islower(static_cast<unsigned char>(c)); });
    };
    int walked = 0;
    auto walk = [&](const std::string& id, const std::string& variable, const std::string& name,
                    const Utils::TextVariables& more = Utils::TextVariables()) {
        Utils::TextVariables variables;
        variables.set(variable, name);
        for (const auto& [n, value] : more.values())
            variables.set(n, value);
        for (const auto& [n, value] : base.values())
            variables.set(n, value);
        const std::string text = manager.translate(id, variables);
        const std::string where = id + " with " + variable + " " + name + ": " + text;
        EXPECT_EQ(text.find("[UD"), std::string::npos) << where;
        EXPECT_EQ(text.find("[RECURSION"), std::string::npos) << where;
        EXPECT_FALSE(std::regex_search(text, identifier)) << where;
        // A name put after an article must fit it ("a extended partition").
        EXPECT_FALSE(std::regex_search(text, wrongArticle)) << where;
        if (!plainName(name)) {
            EXPECT_EQ(text.find("(" + name + ")"), std::string::npos) << where;
            EXPECT_EQ(text.find(": " + name), std::string::npos) << where;
            // A name of several words run together ("MBRPrimary") never stands in a text.
            const bool compound = std::any_of(name.begin() + 1, name.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
            if (compound) {
                EXPECT_EQ(text.find(name), std::string::npos) << where;
            }
        }
        ++walked;
    };
    for (i32 r = 0; r <= 37; ++r) {
        const std::string name = Utils::resultName(static_cast<Result>(r));
        for (const char* id : {"PanelOptimize.StatusFailed", "PanelOptimize.MessageFailed", "PanelOptimize.MessagePrevented",
                               "PanelOptimize.VolumeFailed", "WindowCreateImage.ISOFailed", "WindowCreateImage.USBStickFailed",
                               "PanelWipe.MessageFailed", "PanelWipe.StatusFailed",
                               "PanelSettings.EnableDeviceWriteCacheFailedMessage"})
            walk(id, "Result", name);
        Utils::TextVariables cause;
        cause.set("Cause", "the volume went away");
        walk("PanelOptimize.VolumeFailedCause", "Result", name, cause);
        for (const char* id : {"PanelOverprovision.OverprovisionFailedGenericMessage",
                               "PanelOverprovision.OverprovisionFailedInUseMessage", "PanelOverprovision.StatusFailed"})
            walk(id, "Error", name);
    }
    for (u32 code = 1; code <= 47; ++code)
        walk("PanelClone.CloningFailed", "Status", Clone::errorCodeName(code));
    for (const char* drive : {"Source", "Target"})
        for (const char* room : {"Drive", "ExtendedPartition"})
            for (Disk::SectionType entry : {Disk::SectionType::PrimaryMBRPartition, Disk::SectionType::ExtendedMBRPartition,
                                            Disk::SectionType::LogicalMBRPartition, Disk::SectionType::GUIDPartition}) {
                Utils::TextVariables figures;
                figures.set("Drive", drive);
                figures.set("Room", room);
                for (const char* name : {"EntryOffset", "EntrySize", "RoomSize"})
                    figures.set(name, "1048576");
                walk("PanelClone.TablePastEnd", "EntryType", Disk::sectionTypeName(entry), figures);
            }
    for (const char* drive : {"Source", "Target"}) {
        for (u32 kind = static_cast<u32>(Disk::DiskContents::Kind::FileSystem);
             kind <= static_cast<u32>(Disk::DiskContents::Kind::Signature); ++kind) {
            Utils::TextVariables found;
            found.set("FileSystem", "ext4");
            walk(std::string("PanelClone.WholeDiskFileSystem.") + drive, "Contents",
                 Disk::diskContentsKindName(static_cast<Disk::DiskContents::Kind>(kind)), found);
        }
        walk("PanelClone.DataWithoutTable", "Drive", drive);
        for (Disk::DiskContents::Kind kind : {Disk::DiskContents::Kind::UnprotectedGPT,
                                              Disk::DiskContents::Kind::GPTBackup,
                                              Disk::DiskContents::Kind::PartitionTable,
                                              Disk::DiskContents::Kind::DamagedGPT,
                                              Disk::DiskContents::Kind::MissingGPT,
                                              Disk::DiskContents::Kind::HybridMBR,
                                              Disk::DiskContents::Kind::DamagedGPTEntries}) {
            Utils::TextVariables found;
            found.set("FileSystem", "Sun disk label");
            walk(std::string("PanelClone.TableNotRead.") + drive, "Table", Disk::diskContentsKindName(kind), found);
        }
        Utils::TextVariables place;
        place.set("EntryOffset", "1048576");
        walk("PanelClone.DamagedChain", "Drive", drive, place);
    }
    for (u32 action = 0; action < Clone::kActionTypeCount; ++action)
        walk("PanelClone.CloneStatus1", "Action", Clone::actionTypeName(action));
    for (i32 state = TRIM::tsIdle; state <= TRIM::tsStopping; ++state)
        walk("PanelOptimize.StatusRunning", "State", TRIM::stateName(static_cast<TRIM::TrimState>(state)));
    for (i32 state = TrovikApp::Initializing; state <= TrovikApp::Done; ++state)
        walk("WindowCreateImage.ProgressLabel", "State", TrovikApp::imageBuilderStateName(state));
    Utils::TextVariables ntfs;
    ntfs.set("FileSystem", "NTFS");
    for (const char* type : {"MBRPrimary", "MBRLogical", "Unknown"})
        walk("PanelPartition.PartitionDescription", "PartitionType", type, ntfs);
    for (u32 type = 0; type <= static_cast<u32>(Disk::GPTPartitionType::Unknown); ++type)
        walk("PanelPartition.PartitionDescription", "PartitionType", Disk::gptPartitionTypeName(type), ntfs);
    // A kind the clone model does not know is named as the system names it, else said to be
    // unrecognised.
    for (const char* systemName : {"", "ext4"}) {
        Utils::TextVariables row;
        row.set("PartitionType", "MBRPrimary");
        row.set("FileSystemName", systemName);
        for (u32 type = 0; type <= static_cast<u32>(Clone::FileSystemType::Unknown); ++type)
            walk("PanelPartition.PartitionDescription", "FileSystem", Clone::fileSystemTypeName(type), row);
        walk("PanelPartition.PartitionDescription", "FileSystem", "UNKNOWN", row);
    }
    Utils::TextVariables ext4;
    ext4.set("PartitionType", "LinuxFSData");
    ext4.set("FileSystem", "UNKNOWN");
    ext4.set("FileSystemName", "ext4");
    ext4.set("PartitionSize", "8000000000");
    ext4.set("OffsetInDevice", "1048576");
    EXPECT_EQ(manager.translate("PanelPartition.PartitionDescription", ext4),
              "8.0 GB Linux data partition at 1.0 MB, file system ext4");
    EXPECT_GT(walked, 600);
}

TEST(LanguageDataTest, ShippedLuaHelpersMatchTheInterpreter)
{
    TestSupport::TempFolder folder;
    std::ifstream in(kLanguageFolder + "/functions.lua");
    std::stringstream functions;
    functions << in.rdbuf();

    TranslationManager manager;
    ASSERT_TRUE(manager.load(kLanguageFolder, false));
    const char* const snippets[] = {
        "return plural(1, 'file', 'files')",       "return plural('2', 'file', 'files')",
        "return formatSize(0)",                    "return formatSize(1023)",
        "return formatSize(1536)",                 "return formatSize(5 * 1024 * 1024 * 1024)",
        "return formatSize(2^60)",                 "return formatSize('unknown')",
    };
    for (const char* code : snippets) {
        EXPECT_EQ(manager.evaluateCode(code, manager.noVariables()), TestSupport::luaOracle(folder, functions.str(), code))
            << code;
    }
    // Sizes are decimal, as the drive's size and the clone page's size box give them.
    const struct {
        const char* code;
        const char* text;
    } sizes[] = {
        {"return formatSize(999)", "999 bytes"},
        {"return formatSize(1000)", "1.0 KB"},
        {"return formatSize(1536)", "1.5 KB"},
        {"return formatSize(999949)", "999.9 KB"},
        {"return formatSize(999950)", "1.0 MB"},
        {"return formatSize(5 * 1024 * 1024 * 1024)", "5.4 GB"},
        {"return formatSize(256060514304)", "256.1 GB"},
        {"return formatSize(2 * 10^18)", "2000.0 PB"},
    };
    for (const auto& size : sizes)
        EXPECT_EQ(manager.evaluateCode(size.code, manager.noVariables()), size.text) << size.code;
}

}  // namespace

}  // namespace LanguageDataTestUnit
