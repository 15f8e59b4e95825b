// The drive information page: the IDENTIFY figures (sector count, logical sector size, the two
// World Wide Name parts), the remaining-life arithmetic, and on emulated drives the rows, the
// lifetime row by OEM switch, the health rows' fallbacks and the once-a-minute re-read on the
// manager's clock.
#include "PanelTestFrame.h"

#include "ui/pages/PanelDiag.h"
#include "ui/pages/PanelDriveInfo.h"
#include "ui/pages/PanelFirmware.h"
#include "ui/pages/PanelOptimize.h"
#include "ui/pages/PanelOverprovision.h"
#include "ui/pages/PanelSettings.h"
#include "ui/pages/PanelSmartData.h"
#include "ui/pages/PanelWipe.h"

#include <wx/stattext.h>

#include <array>
#include <fstream>
#include <regex>
#include <sstream>

namespace PanelDriveInfoTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// Each case zeroes a 256-word IDENTIFY block, sets only its listed words and checks four
// variables. The drive's block size passed in is 4096, so every expected 512 is IDENTIFY's own
// default sector size and not the drive's block size.
TEST(PanelDriveInfoVariables, IdentifyFiguresComeFromTheirWords)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, u16>> words;
        const char* lbaSectors;
        const char* sectorSize;
        const char* oui;
        const char* uniqueId;
    };
    // Worked counts: words 102:101:100 give 0x0001_1234_5678 = 4600387192, and word 60 is then not
    // used. Words 61:60 give 0x0010_0000 = 1048576. The long length in words 118:117 counts 16-bit
    // words, so 2048 gives 4096 bytes and 0x0001_0000 gives 131072. It counts only when word 106
    // has bit 12 (0x5000, 0x1000) and not with 0x4000 alone.
    const Case cases[] = {
        {"48-bit count", {{100, 0x5678}, {101, 0x1234}, {102, 0x0001}, {60, 7}}, "4600387192", "512", "0", "0"},
        {"28-bit count when the 48-bit one is 0", {{60, 0x0000}, {61, 0x0010}}, "1048576", "512", "0", "0"},
        {"long sectors announced", {{106, 0x5000}, {117, 2048}}, "0", "4096", "0", "0"},
        {"length without the announcement", {{106, 0x4000}, {117, 2048}}, "0", "512", "0", "0"},
        {"announcement without a length", {{106, 0x5000}}, "0", "512", "0", "0"},
        {"length in both words", {{106, 0x1000}, {117, 0}, {118, 1}}, "0", "131072", "0", "0"},
        // 5 0025388 8 00000001: NAA 5, OUI 0x002538, unique id 0x800000001.
        {"world wide name", {{108, 0x5002}, {109, 0x5388}, {110, 0x0000}, {111, 0x0001}}, "0", "512",
         "83895608", "34359738369"},
    };
    for (const Case& c : cases) {
        std::array<u16, 256> words{};
        for (const auto& [index, value] : c.words)
            words[index] = value;
        Utils::TextVariables variables;
        PanelDriveInfo::identifyVariables(words.data(), 4096, variables);
        EXPECT_EQ(variables.get("LBASectors"), c.lbaSectors) << c.name;
        EXPECT_EQ(variables.get("SectorSize"), c.sectorSize) << c.name;
        // The OUI variable holds the top 28 bits of words 108-111 with the NAA nibble included
        // (0x5002538 = 83895608). The unique id holds the low 36 bits (0x8_0000_0001 =
        // 34359738369).
        EXPECT_EQ(variables.get("WorldWideName_OUI"), c.oui) << c.name;
        EXPECT_EQ(variables.get("WorldWideName_UniqueID"), c.uniqueId) << c.name;
    }
    // Without IDENTIFY data the drive's own block size stands, and the rest is 0.
    Utils::TextVariables none;
    // A null block is the only case where the drive's block size becomes SectorSize.
    PanelDriveInfo::identifyVariables(nullptr, 4096, none);
    EXPECT_EQ(none.get("SectorSize"), "4096");
    EXPECT_EQ(none.get("LBASectors"), "0");
    // The property list's names come first.
    Utils::TextVariables kept;
    // A name already set by the caller is not overwritten by the IDENTIFY figure.
    kept.set("SectorSize", "given");
    std::array<u16, 256> words{};
    PanelDriveInfo::identifyVariables(words.data(), 512, kept);
    EXPECT_EQ(kept.get("SectorSize"), "given");
}

// The expected splits use whole days, 365-day years and 30-day months. 100,000,000 s is 1157 days,
// and 1157 − 3×365 = 62 = 2×30 + 2. 394 days give 1 year and 29 days, which is too few for a
// month.
TEST(PanelDriveInfoVariables, RemainingLifeInYearsMonthsAndDays)
{
    struct Case {
        i64 seconds;
        const char* years;
        const char* months;
        const char* days;
    };
    const Case cases[] = {
        {100000000, "3", "2", "2"},            // 1157 days
        {86399, "0", "0", "0"},                // less than a day
        {365 * 86400 + 29 * 86400, "1", "0", "29"},
        {10ll * 365 * 86400 * 8, "80", "0", "0"},  // beyond 32 bits of seconds
    };
    for (const Case& c : cases) {
        Utils::TextVariables variables;
        PanelDriveInfo::remainingLifeVariables(c.seconds, variables);
        // The raw second count is published alongside the split, unchanged.
        EXPECT_EQ(variables.get("SSDLifeRemaining"), std::to_string(c.seconds));
        EXPECT_EQ(variables.get("SSDLifeRemainingYears"), c.years) << c.seconds;
        EXPECT_EQ(variables.get("SSDLifeRemainingMonths"), c.months) << c.seconds;
        EXPECT_EQ(variables.get("SSDLifeRemainingDays"), c.days) << c.seconds;
    }
}

// The values as a user reads them: the bus by its common name (the enumerator's ATAPI is
// what a SATA drive is enumerated as), a World Wide Name only when the drive has one, a
// temperature range only when it is kept, sizes in decimal gigabytes.
TEST(PanelDriveInfoVariables, ValuesNameWhatTheUserKnows)
{
    std::array<u16, 256> sata{};
    sata[76] = 0x010E;  // SATA generations 1-3, NCQ
    std::array<u16, 256> parallel{};
    std::array<u16, 256> unset{};
    unset[76] = 0xFFFF;
    struct Bus {
        u32 storage;
        Devices::EBusType bus;
        const u16* words;
        const char* name;
    };
    // A nonzero storage value that the page knows decides the name whatever the bus enumerator
    // says. With storage 0 and btATAPI, word 76 decides: 0x010E gives SATA, while an all-zero,
    // all-ones or absent block gives ATA. Unknown combinations give an empty name.
    const Bus buses[] = {
        {11, Devices::btATAPI, nullptr, "SATA"},  // the storage descriptor decides
        {7, Devices::btATAPI, nullptr, "USB"},
        {17, Devices::btOther, nullptr, "NVMe"},
        {0, Devices::btATAPI, sata.data(), "SATA"},  // else IDENTIFY's SATA capabilities
        {0, Devices::btATAPI, parallel.data(), "ATA"},
        {0, Devices::btATAPI, unset.data(), "ATA"},
        {0, Devices::btATAPI, nullptr, "ATA"},
        {0, Devices::btUSB, nullptr, "USB"},
        {0, Devices::btSCSI, nullptr, "SCSI"},
        {99, Devices::btOther, nullptr, ""},  // nobody knows: the page says so
        {0, Devices::btUnknown, nullptr, ""},
    };
    for (const Bus& b : buses)
        EXPECT_EQ(PanelDriveInfo::busName(b.storage, b.bus, b.words), b.name) << b.storage << " " << b.bus;

    // No name for a null block, for all-zero words 108-111, or for all-ones words. A nonzero NAA
    // word 108 is enough even when the other three are 0xFFFF.
    std::array<u16, 256> words{};
    EXPECT_FALSE(PanelDriveInfo::hasWorldWideName(nullptr));
    EXPECT_FALSE(PanelDriveInfo::hasWorldWideName(words.data()));
    words[108] = words[109] = words[110] = words[111] = 0xFFFF;
    EXPECT_FALSE(PanelDriveInfo::hasWorldWideName(words.data()));
    words[108] = 0x5002;
    EXPECT_TRUE(PanelDriveInfo::hasWorldWideName(words.data()));

    // A 0/0 range and a lowest above the highest (40/30) are not reported. A zero lowest with a
    // positive highest is reported.
    EXPECT_FALSE(PanelDriveInfo::temperatureRangeReported(0, 0));
    EXPECT_FALSE(PanelDriveInfo::temperatureRangeReported(40, 30));
    EXPECT_TRUE(PanelDriveInfo::temperatureRangeReported(0, 52));
    EXPECT_TRUE(PanelDriveInfo::temperatureRangeReported(21, 52));

    // Bytes over 10^9, rounded half up to one decimal below 100 and to a whole number from 100.
    // 49,999,999 is 0.049… and gives "0.0", while 50,000,000 is 0.05 and gives "0.1".
    // 1,073,741,824 is 1.07 and gives "1.1". 99,950,000,000 is 99.95 and rounds to 100, which is
    // shown without a decimal. 30,116,843,651,072 is 30116.8 and gives "30117".
    const std::pair<u64, const char*> sizes[] = {
        {0, "0.0"}, {49999999, "0.0"}, {50000000, "0.1"}, {512000000, "0.5"}, {1073741824, "1.1"},
        {99949999999ull, "99.9"}, {99950000000ull, "100"}, {30116843651072ull, "30117"},
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(PanelDriveInfo::decimalGB(bytes), text) << bytes;
}

// In the display test drive "a" yields 14210 hours from attribute 9's raw value, 38 °C matching
// attribute 194's raw value, and 51.2 GB from attribute 241's raw value. Drive "big" has no
// attributes, and drive "z" has the vendor model and attribute 173.
const char* const kMachine = R"(
  <drive path="/dev/veldrin/a" image="a.img" size="2M" model="VELDRIN TEST SSD" serial="A1" firmware="FA1"
         percentage-used="7">
    <attribute id="9" flags="0x0032" value="97" worst="97" threshold="0" raw="14210"/>
    <attribute id="194" flags="0x0022" value="62" worst="45" threshold="0" raw="38"/>
    <attribute id="241" flags="0x0032" value="99" worst="99" threshold="0" raw="100000000"/>
  </drive>
  <drive path="/dev/veldrin/big" image="big.img" size="4M" block-size="4096" model="VELDRIN 4K SSD" serial="B1"/>
  <drive path="/dev/veldrin/z" image="z.img" size="2M" model="Zelmor 850 EVO" serial="Z1">
    <attribute id="173" flags="0x0032" value="99" worst="99" threshold="0" raw="500"/>
  </drive>
)";

class PanelDriveInfoDisplay : public PageTest::Fixture {
protected:
    void start()
    {
        // The callback registers each machine drive with the fixture. It gives "big" its 4096-byte
        // block size, so its Size row reads 4M / 4096 = 1024 sectors.
        startMachine(kMachine, [](Fixture& f) {
            f.drive("/dev/veldrin/a").model = "VELDRIN TEST SSD";
            f.drive("/dev/veldrin/big").setBlockSize(4096);
            f.drive("/dev/veldrin/z");
        });
    }
    // Reads a row's value label as UTF-8 so that expectations holding "°C" compare byte for byte.
    std::string value(PanelDriveInfo& page, PanelDriveInfo::Row row) { return page.value(row)->GetLabel().utf8_string(); }
};

TEST_F(PanelDriveInfoDisplay, RowsOfTheActiveDriveAndEmptyValuesWithoutOne)
{
    start();
    activate("PD:/dev/veldrin/a");
    auto* page = showPage<PanelDriveInfo>();
    EXPECT_EQ(page->GetId(), PanelDriveInfo::kPageId);
    EXPECT_EQ(page->prefix(PanelDriveInfo::rowModel)->GetLabel(), text("PanelDriveInfo.ModelPrefix"));
    EXPECT_EQ(value(*page, PanelDriveInfo::rowModel), "VELDRIN TEST SSD");
    EXPECT_EQ(value(*page, PanelDriveInfo::rowSerial), "S1");
    // The drive keeps no lowest and highest temperature (0 and 0), and has no World Wide Name.
    EXPECT_EQ(value(*page, PanelDriveInfo::rowTemperature), "38 °C (lowest and highest not reported)");
    EXPECT_EQ(value(*page, PanelDriveInfo::rowTotalWrites), "51.2 GB");  // 100,000,000 sectors of 512 bytes
    EXPECT_NE(value(*page, PanelDriveInfo::rowLocation).find("SATA bus, world wide name not reported"), std::string::npos)
        << value(*page, PanelDriveInfo::rowLocation);
    EXPECT_EQ(value(*page, PanelDriveInfo::rowPowerOnHours), "14210 hours");
    EXPECT_EQ(value(*page, PanelDriveInfo::rowSSDLifetime), "7 % used");
    EXPECT_EQ(value(*page, PanelDriveInfo::rowFeatures), "TRIM, S.M.A.R.T.");
    // The 2M image at 512 bytes per sector gives 4096 sectors.
    EXPECT_EQ(value(*page, PanelDriveInfo::rowSize), "4096 sectors of 512 bytes");

    // The 4096-byte drive: its IDENTIFY words announce the long sector.
    activate("PD:/dev/veldrin/big");
    // activate only changes the manager's active drive. The page shows the new drive's rows once
    // this notification re-reads them.
    page->onActiveDeviceChanged();
    EXPECT_EQ(value(*page, PanelDriveInfo::rowSize), "1024 sectors of 4096 bytes");
    // With no attributes and no percentage, the temperature and lifetime rows fall back to their
    // translated texts.
    EXPECT_EQ(value(*page, PanelDriveInfo::rowTemperature), text("PanelDriveInfo.NoTemperature"));
    EXPECT_EQ(value(*page, PanelDriveInfo::rowSSDLifetime), text("PanelDriveInfo.NoSSDLifetime"));

    // The vendor's drive shows its remaining-life estimate, never the percentage.
    activate("PD:/dev/veldrin/z");
    page->onActiveDeviceChanged();
    // Only the word "years" is checked, so the exact estimate may change without failing this
    // test.
    EXPECT_NE(value(*page, PanelDriveInfo::rowSSDLifetime).find("years"), std::string::npos)
        << value(*page, PanelDriveInfo::rowSSDLifetime);

    // With no drive the header and every value are emptied, but every prefix keeps its label.
    activate("none");
    page->onActiveDeviceChanged();
    EXPECT_EQ(page->header()->GetLabel(), "");
    for (int row = 0; row < PanelDriveInfo::rowCount; ++row) {
        EXPECT_EQ(value(*page, static_cast<PanelDriveInfo::Row>(row)), "") << row;
        EXPECT_NE(page->prefix(static_cast<PanelDriveInfo::Row>(row))->GetLabel(), "") << row;
    }
}

TEST_F(PanelDriveInfoDisplay, TheLifetimeRowShowsOnlyForABoolTrue)
{
    start();
    OEM::Group& config = m_manager->oem().group("UI/Config");
    struct Case {
        const char* value;  // "true", "false", "number" or null for missing
        bool shown;
    };
    const Case cases[] = {{"true", true}, {"false", false}, {"number", false}, {nullptr, false}};
    for (const Case& c : cases) {
        // Each case removes the value first so that the previous case's setting cannot carry over.
        config.removeValue("DisplaySSDLifetime");
        if (c.value && std::string(c.value) == "number")
            config.addValue("DisplaySSDLifetime", OEM::Variant(static_cast<i32>(1)));
        else if (c.value)
            config.addValue("DisplaySSDLifetime", OEM::Variant::fromBool(std::string(c.value) == "true"));
        activate("PD:/dev/veldrin/a");
        auto* page = showPage<PanelDriveInfo>();
        EXPECT_EQ(page->prefix(PanelDriveInfo::rowSSDLifetime)->IsShown(), c.shown) << (c.value ? c.value : "-");
        EXPECT_EQ(page->value(PanelDriveInfo::rowSSDLifetime)->IsShown(), c.shown);
        // Computed all the same.
        EXPECT_EQ(value(*page, PanelDriveInfo::rowSSDLifetime), "7 % used");
        // Destroying the frame leaves m_frame null, so the next showPage builds a new page under
        // the next case's setting.
        m_frame->Destroy();
        m_frame = nullptr;
    }
}

TEST_F(PanelDriveInfoDisplay, CountersAreReadAgainOnceAMinuteOrWhenTheClockGoesBack)
{
    start();
    activate("PD:/dev/veldrin/a");
    auto* page = showPage<PanelDriveInfo>();
    // m_now is the fixture's clock in microseconds, and showing the page reads the counters once
    // and stamps lastRefresh with it.
    const u64 start = m_now;
    EXPECT_EQ(page->lastRefresh(), start);
    const u64 second = 1000000;
    struct Step {
        i64 at;  // seconds from the start
        bool reads;
    };
    // Trace: 60 s after the start is a full minute, so it reads. 100 is 40 s after that read, so
    // it does not. 121 is 61 s after, so it reads. −3600 lies before the last read, so it reads
    // again. −3590 is only 10 s after that, so it does not.
    const Step steps[] = {{30, false}, {59, false}, {60, true}, {100, false}, {121, true}, {-3600, true}, {-3590, false}};
    for (const Step& step : steps) {
        const u64 before = page->lastRefresh();
        // A negative offset cast to u64 wraps, and the unsigned sum wraps back to start minus 3600
        // s.
        m_now = start + static_cast<u64>(step.at * static_cast<i64>(second));
        page->onTimer();
        EXPECT_EQ(page->lastRefresh(), step.reads ? m_now : before) << step.at;
    }
}

// A drive's model is shown as it is in every page's header and in the Model field: an "&" in it is
// no mnemonic mark (a lone one was dropped and the next letter underlined, "R&D" showed "RD").
TEST_F(PanelDriveInfoDisplay, AnAmpersandInTheModelIsShownAsItIsInTheHeadersAndTheModelField)
{
    // A lone "&", a spaced one, a doubled "&&" and a trailing one: every form a mnemonic parser
    // treats differently.
    const std::vector<std::string> models = {"R&D SSD 240GB", "Tom & Jerry", "A&&B", "ends in &"};
    std::string machine;
    // The XML gives these drives no model; the callback below sets it.
    for (size_t i = 0; i < models.size(); ++i)
        machine += "<drive path=\"/dev/veldrin/m" + std::to_string(i) + "\" image=\"m" + std::to_string(i) +
                   ".img\" size=\"1M\"/>";
    startMachine(machine, [&](Fixture& f) {
        for (size_t i = 0; i < models.size(); ++i)
            f.drive("/dev/veldrin/m" + std::to_string(i)).model = models[i];
    });
    for (size_t i = 0; i < models.size(); ++i) {
        const std::string& model = models[i];
        activate("PD:/dev/veldrin/m" + std::to_string(i));
        // A new frame for each model; the eight pages are its children and go with it at the
        // Destroy below.
        m_frame = new wxFrame(nullptr, wxID_ANY, "page", wxPoint(0, 0), wxSize(640, 480));
        // Runs the notifications a shown page gets, then reads the header with GetLabelText, which
        // drops mnemonic marks. The model survives there only if the page escaped each "&" when
        // setting the label.
        auto shown = [&](auto* page) {
            page->onOEMChanged();
            page->onTranslationChanged();
            page->onActiveDeviceChanged();
            return page->header()->GetLabelText().utf8_string();
        };
        auto* info = new PanelDriveInfo(m_frame);
        const std::pair<const char*, std::string> headers[] = {
            {"drive information", shown(info)},
            {"SMART data", shown(new PanelSmartData(m_frame))},
            {"self-test", shown(new PanelDiag(SMARTDevice::stShort, m_frame))},
            {"TRIM", shown(new PanelOptimize(m_frame))},
            {"erase", shown(new PanelWipe(m_frame, wxID_ANY))},
            {"write caches", shown(new PanelSettings(m_frame, wxID_ANY))},
            {"over-provisioning", shown(new PanelOverprovision(m_frame, wxID_ANY))},
            {"firmware", shown(new PanelFirmware(m_frame))},
        };
        for (const auto& [page, header] : headers)
            EXPECT_NE(header.find(model), std::string::npos) << page << ": " << header;
        EXPECT_EQ(info->value(PanelDriveInfo::rowModel)->GetLabelText().utf8_string(), model);
        m_frame->Destroy();
        m_frame = nullptr;
    }
}

// Each drive page on the system drive of the demo machine (its drives without their
// partitions, which would need loop devices; one mounted volume stands in for them), saved
// to the build's artifact folder.
class DrivePagesDemoDisplay : public PageTest::Fixture {};

TEST_F(DrivePagesDemoDisplay, ScreenshotOfEachPage)
{
    std::ifstream in(VELDRIN_SOURCE_DIR "/data/demo/machine.xml");
    std::stringstream file;
    file << in.rdbuf();
    std::string drives = file.str();
    // Keeps the span from the first "<drive " to the end of the last "</drive>", where 8 is the
    // length of "</drive>".
    drives = drives.substr(drives.find("<drive "), drives.rfind("</drive>") + 8 - drives.find("<drive "));
    // Self-closing partition elements and lowercase table attributes are removed, so no partition
    // table has to be built for the drives.
    drives = std::regex_replace(drives, std::regex(R"(<partition [^>]*/>)"), "");
    drives = std::regex_replace(drives, std::regex(R"( table="[a-z]*")"), "");
    startMachine(drives, [](Fixture& f) {
        // The volume at /mnt/demo/ is tied to sda, so the TRIM page finds a file system there and
        // reports tcOK below.
        f.m_devices->addVolume("LD:demo", {"/mnt/demo/"}, {"PD:/dev/veldrin/sda"});
        UITest::Drive& sda = f.drive("/dev/veldrin/sda", "", {"LD:demo"});
        sda.model = "VELDRIN DEMO SSD 128GB";
        sda.serial = "VDM0001A23";
        f.drive("/dev/veldrin/sdb").model = "VELDRIN DEMO SSD 256GB";
    });
    activate("PD:/dev/veldrin/sda");
    // Each shot destroys its frame and leaves m_frame null before the next showPage.
    auto shoot = [&](TrovikPanel* page, const char* name) {
        EXPECT_NE(page, nullptr);
        screenshot(name);
        m_frame->Destroy();
        m_frame = nullptr;
    };
    shoot(showPage<PanelDriveInfo>(), "page-1-driveinfo");
    shoot(showPage<PanelSmartData>(), "page-2-smartdata");
    shoot(showPage<PanelDiag>(SMARTDevice::stShort), "page-3-quickselftest");
    shoot(showPage<PanelDiag>(SMARTDevice::stExtended), "page-4-extendedselftest");
    auto* trim = showPage<PanelOptimize>();
    EXPECT_EQ(trim->capability(), TrovikApp::tcOK);
    shoot(trim, "page-5-trim");
}

TEST(PanelDriveInfoRun, UnderAVirtualDisplay)
{
    // The filter names both display fixtures, separated by ':', so their tests run in the run
    // under a virtual display.
    UITest::runUnderDisplay("PanelDriveInfoDisplay.*:DrivePagesDemoDisplay.*");
}

}  // namespace

}  // namespace PanelDriveInfoTestUnit
