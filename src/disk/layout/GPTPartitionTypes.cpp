/*
 * Maps GPT partition type GUIDs to GPTPartitionType values, and those values to display names. The
 * GUID texts are parsed into a table once, on the first call to gptPartitionTypes, and every
 * lookup scans that table linearly. Names come from a separate array indexed by the numeric type
 * value.
 */
#include "disk/layout/GPTPartitionTypes.h"

namespace Disk {

namespace {

// One table row before parsing: the GUID in text form and the type it stands for.
struct TypeText {
    const char* guid;
    GPTPartitionType type;
};

// Row order is scan order, so if two rows held equal GUIDs the earlier one would win in
// gptPartitionTypeOf.
const TypeText kTypeTexts[] = {
    {"00000000-0000-0000-0000-000000000000", GPTPartitionType::Unused},
    {"024DEE41-33E7-11D3-9D69-0008C781F39F", GPTPartitionType::MBRPartitionScheme},
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", GPTPartitionType::EFISystem},
    {"21686148-6449-6E6F-744E-656564454649", GPTPartitionType::BIOSBoot},
    {"D3BFE2DE-3DAF-11DF-BA40-E3A556D89593", GPTPartitionType::IntelFastFlash},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", GPTPartitionType::MicrosoftReserved},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", GPTPartitionType::WindowsBasicData},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", GPTPartitionType::LDMMetaData},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", GPTPartitionType::LDMData},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", GPTPartitionType::WindowsRecoveryEnvironment},
    {"37AFFC90-EF7D-4E96-91C3-2D7AE055B174", GPTPartitionType::IBMGPFS},
    {"75894C1E-3AEB-11D3-B7C1-7B03A0000000", GPTPartitionType::HPUXData},
    {"E2A1E728-32E3-11D6-A682-7B03A0000000", GPTPartitionType::HPUXService},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", GPTPartitionType::LinuxFSData},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", GPTPartitionType::LinuxRAID},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", GPTPartitionType::LinuxSwap},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", GPTPartitionType::LinuxLVM},
    {"8DA63339-0007-60C0-C436-083AC8230908", GPTPartitionType::LinuxReserved},
    {"83BD6B9D-7F41-11DC-BE0B-001560B84F0F", GPTPartitionType::FreeBSDBoot},
    {"516E7CB4-6ECF-11D6-8FF8-00022D09712B", GPTPartitionType::FreeBSDData},
    {"516E7CB5-6ECF-11D6-8FF8-00022D09712B", GPTPartitionType::FreeBSDSwap},
    {"516E7CB6-6ECF-11D6-8FF8-00022D09712B", GPTPartitionType::FreeBSDUnixFileSystem},
    {"516E7CB8-6ECF-11D6-8FF8-00022D09712B", GPTPartitionType::FreeBSDVinumVolumeManager},
    {"516E7CBA-6ECF-11D6-8FF8-00022D09712B", GPTPartitionType::FreeBSDZFS},
    {"48465300-0000-11AA-AA11-00306543ECAC", GPTPartitionType::HFSPlus},
    {"55465300-0000-11AA-AA11-00306543ECAC", GPTPartitionType::AppleUnixFileSystem},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", GPTPartitionType::OSXZFSAndSolarisUSR},
    {"52414944-0000-11AA-AA11-00306543ECAC", GPTPartitionType::AppleRAID},
    {"52414944-5F4F-11AA-AA11-00306543ECAC", GPTPartitionType::AppleRAIDOffline},
    {"426F6F74-0000-11AA-AA11-00306543ECAC", GPTPartitionType::AppleBoot},
    {"4C616265-6C00-11AA-AA11-00306543ECAC", GPTPartitionType::AppleLabel},
    {"5265636F-7665-11AA-AA11-00306543ECAC", GPTPartitionType::AppleTVRecovery},
    {"53746F72-6167-11AA-AA11-00306543ECAC", GPTPartitionType::AppleCoreStorage},
    {"6A82CB45-1DD2-11B2-99A6-080020736631", GPTPartitionType::SolarisBoot},
    {"6A85CF4D-1DD2-11B2-99A6-080020736631", GPTPartitionType::SolarisRoot},
    {"6A87C46F-1DD2-11B2-99A6-080020736631", GPTPartitionType::SolarisSwap},
    {"6A8B642B-1DD2-11B2-99A6-080020736631", GPTPartitionType::SolarisBackup},
    {"6A8EF2E9-1DD2-11B2-99A6-080020736631", GPTPartitionType::SolarisVAR},
    {"6A90BA39-1DD2-11B2-99A6-080020736631", GPTPartitionType::SolarisHOME},
    {"6A9283A5-1DD2-11B2-99A6-080020736631", GPTPartitionType::SolarisAlternateSector},
    {"6A945A3B-1DD2-11B2-99A6-080020736631", GPTPartitionType::SolarisReserved1},
    {"6A9630D1-1DD2-11B2-99A6-080020736631", GPTPartitionType::SolarisReserved2},
    {"6A980767-1DD2-11B2-99A6-080020736631", GPTPartitionType::SolarisReserved3},
    {"6A96237F-1DD2-11B2-99A6-080020736631", GPTPartitionType::SolarisReserved4},
    {"6A8D2AC7-1DD2-11B2-99A6-080020736631", GPTPartitionType::SolarisReserved5},
    {"49F48D32-B10E-11DC-B99B-0019D1879648", GPTPartitionType::NetBSDSwap},
    {"49F48D5A-B10E-11DC-B99B-0019D1879648", GPTPartitionType::NetBSDFFS},
    {"49F48D82-B10E-11DC-B99B-0019D1879648", GPTPartitionType::NetBSDLFS},
    {"49F48DAA-B10E-11DC-B99B-0019D1879648", GPTPartitionType::NetBSDRAID},
    {"2DB519C4-B10F-11DC-B99B-0019D1879648", GPTPartitionType::NetBSDConcatenated},
    {"2DB519EC-B10F-11DC-B99B-0019D1879648", GPTPartitionType::NetBSDEncrypted},
    {"FE3A2A5D-4F32-41A7-B725-ACCC3285A309", GPTPartitionType::ChromeKernel},
    {"3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC", GPTPartitionType::ChromeRootFS},
    {"2E0A753D-9E48-43B0-8337-B15192CB1B5E", GPTPartitionType::ChromeReserved},
    {"42465331-3BA3-10F1-802A-4861696B7521", GPTPartitionType::HaikuBFS},
    {"85D5E45E-237C-11E1-B4B3-E89A8F7FC3A7", GPTPartitionType::MidnightBSDBoot},
    {"85D5E45A-237C-11E1-B4B3-E89A8F7FC3A7", GPTPartitionType::MidnightBSDData},
    {"85D5E45B-237C-11E1-B4B3-E89A8F7FC3A7", GPTPartitionType::MidnightBSDSwap},
    {"0394EF8B-237E-11E1-B4B3-E89A8F7FC3A7", GPTPartitionType::MidnightBSDUnixFileSystem},
    {"85D5E45C-237C-11E1-B4B3-E89A8F7FC3A7", GPTPartitionType::MidnightBSDVinumVolumeManager},
    {"85D5E45D-237C-11E1-B4B3-E89A8F7FC3A7", GPTPartitionType::MidnightBSDZFS},};

// gptPartitionTypeName returns the entry at position type, so entry i must name the type whose
// value is i. "Unknown" has a name here but no row in kTypeTexts, so only the lookup's fallback
// yields it.
const char* const kTypeNames[] = {
    "Unused",
    "MBRPartitionScheme",
    "EFISystem",
    "BIOSBoot",
    "IntelFastFlash",
    "MicrosoftReserved",
    "WindowsBasicData",
    "LDMMetaData",
    "LDMData",
    "WindowsRecoveryEnvironment",
    "IBMGPFS",
    "HPUXData",
    "HPUXService",
    "LinuxFSData",
    "LinuxRAID",
    "LinuxSwap",
    "LinuxLVM",
    "LinuxReserved",
    "FreeBSDBoot",
    "FreeBSDData",
    "FreeBSDSwap",
    "FreeBSDUnixFileSystem",
    "FreeBSDVinumVolumeManager",
    "FreeBSDZFS",
    "HFSPlus",
    "AppleUnixFileSystem",
    "OSXZFSAndSolarisUSR",
    "AppleRAID",
    "AppleRAIDOffline",
    "AppleBoot",
    "AppleLabel",
    "AppleTVRecovery",
    "AppleCoreStorage",
    "SolarisBoot",
    "SolarisRoot",
    "SolarisSwap",
    "SolarisBackup",
    "SolarisVAR",
    "SolarisHOME",
    "SolarisAlternateSector",
    "SolarisReserved1",
    "SolarisReserved2",
    "SolarisReserved3",
    "SolarisReserved4",
    "SolarisReserved5",
    "NetBSDSwap",
    "NetBSDFFS",
    "NetBSDLFS",
    "NetBSDRAID",
    "NetBSDConcatenated",
    "NetBSDEncrypted",
    "ChromeKernel",
    "ChromeRootFS",
    "ChromeReserved",
    "HaikuBFS",
    "MidnightBSDBoot",
    "MidnightBSDData",
    "MidnightBSDSwap",
    "MidnightBSDUnixFileSystem",
    "MidnightBSDVinumVolumeManager",
    "MidnightBSDZFS",
    "Unknown",};

// Builds one record per text row, in row order.
std::vector<GPTPartitionTypeRecord> buildTable()
{
    std::vector<GPTPartitionTypeRecord> table;
    for (const TypeText& t : kTypeTexts) {
        // The GUID starts default-constructed and parse fills it from the text.
        GPTPartitionTypeRecord record{Utils::Guid(), t.type};
        record.guid.parse(t.guid);
        table.push_back(record);
    }
    return table;
}

}  // namespace

const std::vector<GPTPartitionTypeRecord>& gptPartitionTypes()
{
    // This is a function-local static, built on the first call. C++11 makes that first
    // initialisation safe when several threads call at once, and the table is then shared by
    // reference for the rest of the program.
    static const std::vector<GPTPartitionTypeRecord> table = buildTable();
    return table;
}

GPTPartitionType gptPartitionTypeOf(const Utils::Guid& guid)
{
    // Linear scan over the parsed table; the first equal GUID decides the type.
    for (const GPTPartitionTypeRecord& record : gptPartitionTypes())
        if (record.guid == guid)
            return record.type;
    // A GUID that no row holds maps to Unknown.
    return GPTPartitionType::Unknown;
}

const char* gptPartitionTypeName(u32 type)
{
    // Takes a raw u32 so values read from outside need no cast; the bound is the array's element
    // count.
    if (type < sizeof(kTypeNames) / sizeof(kTypeNames[0]))
        return kTypeNames[type];
    // Out-of-range values get this text, which is distinct from the name "Unknown".
    return "<Undefined>";
}

Utils::Guid windowsBasicDataTypeGUID()
{
    // Finds the GUID by type in the same parsed table.
    for (const GPTPartitionTypeRecord& record : gptPartitionTypes())
        if (record.type == GPTPartitionType::WindowsBasicData)
            return record.guid;
    // kTypeTexts carries a WindowsBasicData row, so with the table as it is this fallback is not
    // reached.
    return Utils::Guid();
}

}  // namespace Disk
