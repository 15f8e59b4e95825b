/*
 * Shows the active drive's identity and health as a two-column grid of translated prefixes and
 * values, with one row for each entry of kRows and an SSD lifetime row that an OEM setting can
 * hide. updateValues rebuilds every value under the device mutex. It works from a TextVariables
 * set that driveVariables builds from the device properties and the decoded identify words, and it
 * fills the health rows through updateHealthRows. onTimer re-reads temperature, percentage used
 * and usage counters at most once every kRefreshSeconds, and redraws only when one of them
 * changed. The static helpers depend only on their arguments and do the decoding and size wording.
 */
#include "ui/pages/PanelDriveInfo.h"

#include "framework/gui/WXText.h"
#include "runtime/Mutex.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikManagerBase.h"
#include "ui/pages/DrivePageParts.h"

#include "runtime/UTF.h"

#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <cstdio>
#include <limits>


namespace {

struct RowText {
    const char* prefixKey;
    const char* prefixLabel;
    const char* valueLabel;
};

// Indexed by the Row constants, so the entries must stay in the same order as those constants;
// rowCount sizes the array.
const RowText kRows[PanelDriveInfo::rowCount] = {
    {"PanelDriveInfo.ModelPrefix", "LabelModelPrefix", "LabelModel"},
    {"PanelDriveInfo.SerialPrefix", "LabelSerialPrefix", "LabelSerial"},
    {"PanelDriveInfo.FirmwarePrefix", "LabelFirmwarePrefix", "LabelFirmware"},
    {"PanelDriveInfo.LocationPrefix", "LabelLocationPrefix", "LabelLocation"},
    {"PanelDriveInfo.SizePrefix", "LabelSizePrefix", "LabelSize"},
    {"PanelDriveInfo.ATAVersionPrefix", "LabelATAVerPrefix", "LabelATAVer"},
    {"PanelDriveInfo.FeaturesPrefix", "LabelFeaturesPrefix", "LabelFeatures"},
    {"PanelDriveInfo.TemperaturePrefix", "LabelTemperaturePrefix", "LabelTemperature"},
    {"PanelDriveInfo.TotalWritesPrefix", "LabelTotalWritesPrefix", "LabelTotalWrites"},
    {"PanelDriveInfo.PowerOnHoursPrefix", "LabelPowerOnHoursPrefix", "LabelPowerOnHours"},
    {"PanelDriveInfo.SSDLifetimePrefix", "LabelSSDLifetimePrefix", "LabelSSDLifetime"},
};

// Only the vendor's own drives report a remaining-life estimate instead of a percentage used.
constexpr const char* kLifeEstimateVendor = "Zelmor";

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(PanelDriveInfo, TrovikPanel);

wxBEGIN_EVENT_TABLE(PanelDriveInfo, TrovikPanel)
wxEND_EVENT_TABLE()

PanelDriveInfo::PanelDriveInfo() : m_lastRefresh(now()) {}

PanelDriveInfo::PanelDriveInfo(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
    : m_lastRefresh(now())
{
    Create(parent, id, pos, size, style);
}

u64 PanelDriveInfo::now()
{
    // Uses the manager's clock when a manager exists and the system's microsecond timestamp
    // otherwise, so a page built with no manager still gets a start time.
    return TrovikApp::TrovikManagerBase::instance ? manager().now() : Utils::Timestamp::nowMicroseconds();
}

bool PanelDriveInfo::Create(wxWindow* parent, wxWindowID, const wxPoint&, const wxSize& size, long)
{
    // The id, position and style passed in are ignored, as on the other drive pages.
    TrovikPanel::Create(parent, kPageId, wxDefaultPosition, size, wxTAB_TRAVERSAL);
    createControls();
    GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
    return true;
}

void PanelDriveInfo::createControls()
{
    auto* main = new wxBoxSizer(wxVERTICAL);
    SetSizer(main);
    m_header = DrivePage::addHeader(this, main);
    auto* grid = new wxFlexGridSizer(0, 2, 0, 0);
    grid->AddGrowableCol(1);
    main->Add(grid, 1, wxEXPAND | wxALL, 5);
    // Rows close together, so that all eleven fit the window's smallest height.
    const int border = 3;
    for (int row = 0; row < rowCount; ++row) {
        m_prefixes[row] = DrivePage::label(this, kRows[row].prefixLabel);
        grid->Add(m_prefixes[row], 0, wxALIGN_CENTER_VERTICAL | wxALL, border);
        // The values take the rest of the width and wrap there (a long location or feature list).
        m_values[row] = DrivePage::wrappingLabel(this, kRows[row].valueLabel);
        grid->Add(m_values[row], 0, wxEXPAND | wxALL, border);
    }
    // The lifetime row is an OEM option: only a bool true shows it.
    const OEM::Group& oem = manager().oem();
    // A missing value, a value of another type or false all hide the row. updateHealthRows still
    // fills it; it is only not shown.
    const bool showLifetime = oem.hasValue("UI/Config/DisplaySSDLifetime") &&
                              oem.value("UI/Config/DisplaySSDLifetime").variant().type() == OEM::vtBool &&
                              oem.value("UI/Config/DisplaySSDLifetime").variant().getBool();
    m_prefixes[rowSSDLifetime]->Show(showLifetime);
    m_values[rowSSDLifetime]->Show(showLifetime);
}

void PanelDriveInfo::onOEMChanged()
{
    manager().applyStyle(this, "Main");
    manager().applyStyle(m_header, "Main");
    for (int row = 0; row < rowCount; ++row) {
        manager().applyStyle(m_prefixes[row], "Main");
        manager().applyStyle(m_values[row], "Data");
    }
    updateValues();
    Layout();
}

void PanelDriveInfo::onTranslationChanged()
{
    for (int row = 0; row < rowCount; ++row)
        m_prefixes[row]->SetLabel(wxFromWide(manager().translate(kRows[row].prefixKey)));
    updateValues();
    Layout();
}

void PanelDriveInfo::onActiveDeviceChanged()
{
    // The counters are read at once below, so the refresh time restarts here and the next timed
    // re-read waits a full interval.
    m_lastRefresh.setValue(now());
    if (TrovikDevice* device = manager().activeDevice()) {
        Threads::MutexLocker lock(device->mutex());
        SMARTDevice* smart = device->smartDevice();
        smart->updateTemperature();
        smart->updatePercentageUsed();
        smart->updateUsageCounters();
    }
    updateValues();
}

void PanelDriveInfo::onTimer()
{
    // Both times are cut to whole seconds before they are compared.
    const i64 current = static_cast<i64>(now() / 1000000);
    const i64 last = static_cast<i64>(m_lastRefresh.value() / 1000000);
    // A clock set back (a negative difference) re-reads at once.
    if (current - last < kRefreshSeconds && current - last >= 0)
        return;
    // The refresh time moves on even when there is no active device, so the next attempt waits
    // another full interval.
    m_lastRefresh.setValue(now());
    TrovikDevice* device = manager().activeDevice();
    if (!device)
        return;
    bool changed = false;
    {
        Threads::MutexLocker lock(device->mutex());
        SMARTDevice* smart = device->smartDevice();
        // Using |= rather than || means all three update calls run even after one of them reports
        // a change.
        changed |= smart->updateTemperature();
        changed |= smart->updatePercentageUsed();
        changed |= smart->updateUsageCounters();
    }
    if (changed)
        updateValues();
}

void PanelDriveInfo::driveVariables(TrovikDevice& device, Utils::TextVariables& variables)
{
    device.getProperties(variables);
    // The 256 identify words are copied even when the drive has none; in that case a null pointer
    // makes identifyVariables fall back to zeros and the device's block size.
    std::array<u16, 256> words{};
    for (int i = 0; i < 256; ++i)
        words[i] = device.identifyWord(i);
    identifyVariables(device.hasIdentifyData() ? words.data() : nullptr, device.physicalDevice()->getBlockSize(),
                      variables);
}

void PanelDriveInfo::identifyVariables(const u16* words, u32 blockSize, Utils::TextVariables& variables)
{
    if (!words) {
        variables.set("LBASectors", static_cast<u64>(0));
        variables.set("SectorSize", blockSize);
        variables.set("WorldWideName_OUI", static_cast<u64>(0));
        variables.set("WorldWideName_UniqueID", static_cast<u64>(0));
        return;
    }
    auto word = [words](int i) { return static_cast<u64>(words[i]); };
    // Four 16-bit words are joined with the low word first. A drive that leaves them all zero is
    // read from the two-word count in words 60-61 instead.
    u64 sectors = word(100) | (word(101) << 16) | (word(102) << 32) | (word(103) << 48);
    if (sectors == 0)
        sectors = word(60) | (word(61) << 16);
    variables.set("LBASectors", sectors);
    // The logical sector is 512 bytes unless word 106 says it is longer and words 117-118 give
    // its length in words; a drive that leaves those words clear has ordinary sectors.
    const u64 sectorWords = word(117) | (word(118) << 16);
    // For example, bit 12 of word 106 set, with word 117 = 2048 and word 118 = 0, gives 2048 words
    // and a SectorSize of 4096.
    const bool longSectors = (word(106) & (1u << 12)) != 0 && sectorWords != 0;
    variables.set("SectorSize", longSectors ? static_cast<u32>(sectorWords * 2) : 512u);
    // Word 108 and the top 12 bits of word 109 form the 24-bit OUI. The low 4 bits of word 109,
    // with words 110 and 111, form the 36-bit unique ID.
    variables.set("WorldWideName_OUI", ((word(108) << 16) | word(109)) >> 4);
    variables.set("WorldWideName_UniqueID", ((word(109) & 0xF) << 32) | (word(110) << 16) | word(111));
}

void PanelDriveInfo::remainingLifeVariables(i64 seconds, Utils::TextVariables& variables)
{
    // A year counts as 365 days and a month as 30, taken from the remainder. For example,
    // 40,000,000 seconds are 462 days, which gives 1 year, then 97 days split into 3 months and 7
    // days.
    const i64 days = seconds / 86400;
    variables.set("SSDLifeRemaining", seconds);
    variables.set("SSDLifeRemainingYears", days / 365);
    variables.set("SSDLifeRemainingMonths", (days % 365) / 30);
    variables.set("SSDLifeRemainingDays", (days % 365) % 30);
}

std::string PanelDriveInfo::busName(u32 storageBusType, Devices::EBusType bus, const u16* words)
{
    // The system's storage bus numbers.
    switch (storageBusType) {
    case 1: return "SCSI";
    case 2: return "ATAPI";
    case 3: return "ATA";
    case 4: return "FireWire";
    case 6: return "Fibre Channel";
    case 7: return "USB";
    case 8: return "RAID";
    case 9: return "iSCSI";
    case 10: return "SAS";
    case 11: return "SATA";
    case 12: return "SD";
    case 13: return "MMC";
    case 17: return "NVMe";
    default: break;
    }
    // When the system's number is not listed, the driver's bus type decides. An ATAPI bus counts
    // as SATA only when word 76 is neither 0 nor 0xFFFF, and an empty result makes updateValues
    // show the unknown-bus text.
    const bool sataCapabilities = words && words[76] != 0 && words[76] != 0xFFFF;
    switch (bus) {
    case Devices::btATAPI: return sataCapabilities ? "SATA" : "ATA";
    case Devices::btSATA: return "SATA";
    case Devices::btUSB: return "USB";
    case Devices::btFireWire: return "FireWire";
    case Devices::btSCSI: return "SCSI";
    case Devices::btFloppy: return "floppy";
    default: return std::string();
    }
}

bool PanelDriveInfo::hasWorldWideName(const u16* words)
{
    if (!words)
        return false;
    // If words 108-111 are all 0 or all 0xFFFF, there is no name; any other mix counts as a name.
    bool clear = true;
    bool set = true;
    for (int i = 108; i <= 111; ++i) {
        clear = clear && words[i] == 0;
        set = set && words[i] == 0xFFFF;
    }
    return !clear && !set;
}

// A highest value of 0 or below, or a lowest above the highest, means no range is kept: for
// example, min 0 and max 0 give false.
bool PanelDriveInfo::temperatureRangeReported(int lowest, int highest) { return highest > 0 && lowest <= highest; }

std::string PanelDriveInfo::decimalGB(u64 bytes)
{
    constexpr u64 kGB = 1000000000ull;
    char text[32];
    // Tenths, rounded half up, in integers: no binary fraction comes between.
    const u64 tenths = bytes / (kGB / 10) + (bytes % (kGB / 10) >= kGB / 20 ? 1 : 0);
    // Below 100 GB one decimal is shown. From 100 GB on, the whole number is rounded half up, so
    // 256,060,514,304 bytes show as "256".
    if (tenths < 1000) {
        std::snprintf(text, sizeof text, "%llu.%llu", static_cast<unsigned long long>(tenths / 10),
                      static_cast<unsigned long long>(tenths % 10));
    } else {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>((bytes + kGB / 2) / kGB));
    }
    return text;
}

i64 PanelDriveInfo::bytesWritten(SMARTDevice& smart, u32 blockSize)
{
    // The counters drives keep, by the names of the definition database; the last one listed
    // wins, as in the drive's properties.
    i64 written = -1;
    // Returns -1 when no attribute with a raw value has one of the counter names below.
    for (const auto& attribute : smart.attributeValues()) {
        if (!attribute->hasValue("Raw"))
            continue;
        const u64 raw = static_cast<u64>(attribute->value("Raw"));
        const std::string& name = attribute->name();
        u64 unit = 0;
        if (name == "LifetimeGBWritten")
            unit = 1000000000ull;
        else if (name == "LBASectorsWritten")
            unit = blockSize;
        else if (name == "HostWrites32MiB" || name == "TotalHostWrites32MiB" || name == "HostWrites32MB" ||
                 name == "SectorWrites32MB")
            unit = 32ull << 20;
        if (unit == 0)
            continue;
        u64 bytes = 0;
        // A product that overflows u64 or does not fit i64 becomes the i64 maximum. For example, a
        // raw value of 100 in a 32 MiB counter gives 3,355,443,200 bytes.
        written = __builtin_mul_overflow(raw, unit, &bytes) || static_cast<i64>(bytes) < 0
                      ? std::numeric_limits<i64>::max()
                      : static_cast<i64>(bytes);
    }
    return written;
}

// Every value holds the drive's own words (model, serial, firmware, location), shown as they are:
// an "&" in them is no mnemonic mark.
void PanelDriveInfo::setValue(Row row, const std::u16string& text) { m_values[row]->SetLabelText(wxFromWide(text)); }

void PanelDriveInfo::updateHealthRows(TrovikDevice& device, const Utils::TextVariables& base)
{
    SMARTDevice* smart = device.smartDevice();
    auto& m = manager();

    Utils::TextVariables temperature = base;
    // A temperature of 0 is taken to mean that none is reported.
    if (smart->temperature() != 0) {
        temperature["Temperature"] = Utils::toText(smart->temperature());
        temperature.set("MinTemperature", static_cast<i32>(smart->temperatureMin()));
        temperature.set("MaxTemperature", static_cast<i32>(smart->temperatureMax()));
        // A drive that keeps no lowest and highest reports them as 0: the current one alone.
        const bool range = temperatureRangeReported(smart->temperatureMin(), smart->temperatureMax());
        setValue(rowTemperature, m.translate(range ? "PanelDriveInfo.Temperature" : "PanelDriveInfo.TemperatureNow",
                                             temperature));
    } else {
        setValue(rowTemperature, m.translate("PanelDriveInfo.NoTemperature"));
    }

    // A negative count means the drive reports no power-on hours.
    if (smart->powerOnHours() >= 0) {
        Utils::TextVariables hours = base;
        hours.set("PowerOnHours", static_cast<i64>(smart->powerOnHours()));
        setValue(rowPowerOnHours, m.translate("PanelDriveInfo.PowerOnHours", hours));
    } else {
        setValue(rowPowerOnHours, m.translate("PanelDriveInfo.NoPowerOnHours", base));
    }

    // In decimal gigabytes, as every other size the program shows: the counters come in
    // sectors, vendor gigabytes or 32 MiB units.
    if (const i64 bytes = bytesWritten(*smart, device.physicalDevice()->getBlockSize()); bytes >= 0) {
        Utils::TextVariables writes = base;
        writes["TotalWrites"] = decimalGB(static_cast<u64>(bytes));
        setValue(rowTotalWrites, m.translate("PanelDriveInfo.TotalWrites", writes));
    } else {
        setValue(rowTotalWrites, m.translate("PanelDriveInfo.NoTotalWrites", base));
    }

    // Drives whose model contains the vendor string use only the remaining-life estimate, even
    // when a percentage used is known. An estimate of 0 falls through to the no-lifetime text,
    // which is translated without the drive's variables.
    const bool vendorEstimate = smart->model().find(kLifeEstimateVendor) != std::string::npos;
    Utils::TextVariables life = base;
    if (!vendorEstimate && smart->percentageUsed() >= 0) {
        life.set("SSDLifetime", static_cast<i32>(smart->percentageUsed()));
        setValue(rowSSDLifetime, m.translate("PanelDriveInfo.SSDLifetime", life));
    } else if (vendorEstimate && smart->vendorLifeEstimate() != 0) {
        remainingLifeVariables(smart->vendorLifeEstimate(), life);
        setValue(rowSSDLifetime, m.translate("PanelDriveInfo.SSDLifetimeZelmor", life));
    } else {
        setValue(rowSSDLifetime, m.translate("PanelDriveInfo.NoSSDLifetime"));
    }
}

void PanelDriveInfo::updateValues()
{
    TrovikDevice* device = manager().activeDevice();
    // With no device, the header and the values are emptied, but the translated prefixes stay.
    if (!device) {
        m_header->SetLabel(wxEmptyString);
        for (wxStaticText* value : m_values)
            value->SetLabel(wxEmptyString);
        return;
    }
    auto& m = manager();
    // The lock is held for the whole method, so every value comes from the same state of the
    // device.
    Threads::MutexLocker lock(device->mutex());
    Utils::TextVariables variables;
    driveVariables(*device, variables);
    // The health rows are filled before BusType and WWName are set below, so their texts never see
    // those two values.
    updateHealthRows(*device, variables);
    // The location names the bus and the World Wide Name as a user reads them, not the
    // enumeration's name or sixteen zeros.
    {
        std::array<u16, 256> words{};
        for (int i = 0; i < 256; ++i)
            words[i] = device->identifyWord(i);
        const u16* identify = device->hasIdentifyData() ? words.data() : nullptr;
        Devices::PhysicalDevice* drive = device->physicalDevice();
        const std::string bus = busName(drive->getStorageBusType(), drive->getBusType(), identify);
        variables["BusType"] = bus.empty() ? Utils::toUTF8(m.translate("PanelDriveInfo.UnknownBus")) : bus;
        // WWName is overwritten only when the identify words hold no name; otherwise the value
        // from the device's properties stays.
        if (!hasWorldWideName(identify))
            variables["WWName"] = Utils::toUTF8(m.translate("PanelDriveInfo.NoWorldWideName"));
    }

    m_header->SetLabelText(wxFromWide(m.translate("PanelDriveInfo.Header", variables)));
    setValue(rowModel, m.translate("PanelDriveInfo.DriveTypeModel", variables));
    Devices::PhysicalDevice* drive = device->physicalDevice();
    // Serial and firmware are shown as the drive reports them, without translation.
    m_values[rowSerial]->SetLabelText(wxString::FromUTF8(drive->getHardwareSerial()));
    m_values[rowFirmware]->SetLabelText(wxString::FromUTF8(drive->getHardwareRevision()));
    setValue(rowLocation, m.translate("PanelDriveInfo.Location", variables));
    setValue(rowSize, m.translate("PanelDriveInfo.DriveSize", variables));
    setValue(rowATAVersion, m.translate("PanelDriveInfo.ATAVersion", variables));

    std::u16string features;
    // Without identify data, the features row is empty. Otherwise the supported feature names are
    // joined with ", " in the fixed order of this table.
    if (device->hasIdentifyData()) {
        const std::pair<bool, std::u16string> named[] = {
            {device->supportsTrim(), m.translate("PanelDriveInfo.FeatureNameTRIM")},
            {device->supportsSMART(), m.translate("PanelDriveInfo.FeatureNameSMART")},
            {device->supportsSecurity(), m.translate("PanelDriveInfo.FeatureNameSecurity")},
            {device->supportsNCQ(), m.translate("PanelDriveInfo.FeatureNameNCQ")},
            {device->supportsAPM(), m.translate("PanelDriveInfo.FeatureNameAPM")},
        };
        for (const auto& [supported, name] : named) {
            if (!supported)
                continue;
            if (!features.empty())
                features += u", ";
            features += name;
        }
    }
    setValue(rowFeatures, features);
}
