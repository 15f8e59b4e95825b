// The machine-file attributes of an emulated drive's SMART logs, SCT and self-test fields.
#include "platform/emulated/MachineFile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace MachineFileSmartTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;
using TestSupport::TempFolder;

namespace {

// Drive a sets each SMART, SCT and self-test attribute checked here, while drive b sets none, so
// b's fields show the defaults.
TEST(MachineFile, ReadsSmartLogAndSelfTestAttributes)
{
    TempFolder folder;
    std::string file = folder.write("m.xml", R"(<machine>
  <drive path="/dev/veldrin/sda" sct="on" temperature="0xFB" temperature-min="10" temperature-max="60"
         sct-busy-reads="3" configuration-id="1234" percentage-used="17" percentage-used-flags="0x80"
         statistics-pages="3"
         rotation="7200" offline-capability="0x3B" offline-time="45" self-test-status="0xF9"
         short-poll="0" extended-poll="255" conveyance-poll="3">
    <fault command="0xB0" features="0xD4" lba-low="0x7F" result="abort"/>
  </drive>
  <drive path="/dev/veldrin/sdb"/>
</machine>)");
    MachineFile m;
    std::string error;
    ASSERT_TRUE(loadMachineFile(file, m, error)) << error;
    const MachineDrive& a = m.drives[0];
    EXPECT_TRUE(a.sct);
    // Numbers may be written in decimal or with a 0x prefix, as temperature 0xFB and
    // temperature-min 10 show.
    EXPECT_EQ(a.temperature, 0xFB);
    EXPECT_EQ(a.temperatureMin, 10);
    EXPECT_EQ(a.temperatureMax, 60);
    EXPECT_EQ(a.sctBusyReads, 3u);
    // configuration-id is kept as the text written, not as a number.
    EXPECT_EQ(a.configurationId, "1234");
    // hasPercentageUsed is set because the attribute was written; drive b, which has no such
    // attribute, reads false.
    EXPECT_TRUE(a.hasPercentageUsed);
    EXPECT_EQ(a.percentageUsed, 17u);
    EXPECT_EQ(a.percentageUsedFlags, 0x80);
    EXPECT_EQ(a.statisticsPages, 3);
    EXPECT_EQ(a.rotationRate, 7200);
    EXPECT_EQ(a.offlineCapability, 0x3B);
    EXPECT_EQ(a.offlineSeconds, 45);
    EXPECT_EQ(a.selfTestStatus, 0xF9);
    EXPECT_EQ(a.shortPollMinutes, 0);
    // 0 and 255 are both accepted for the poll minutes, and the next test refuses 256.
    EXPECT_EQ(a.extendedPollMinutes, 255);
    EXPECT_EQ(a.conveyancePollMinutes, 3);
    ASSERT_EQ(a.faults.size(), 1u);
    EXPECT_EQ(a.faults[0].lbaLow, 0x7F);

    // The defaults keep an SSD without SCT or statistics, as before these attributes existed.
    const MachineDrive& b = m.drives[1];
    EXPECT_FALSE(b.sct);
    EXPECT_FALSE(b.hasPercentageUsed);
    // The default short-poll of -1 lies outside the 0 to 255 a file can write, so it cannot be
    // taken for a written value.
    EXPECT_EQ(b.rotationRate, 1);
    EXPECT_EQ(b.offlineCapability, 0x31);
    EXPECT_EQ(b.shortPollMinutes, -1);
    EXPECT_EQ(b.temperature, 0x80);
}

TEST(MachineFile, RefusesBadSmartAttributes)
{
    TempFolder folder;
    // Each pair is one attribute put on a bare drive, followed by the word its error must contain.
    // temperature and extended-poll at 256 and rotation at 65536 go past their tops,
    // percentage-used cannot be negative, and statistics-pages is refused at both 0 and 9.
    const char* cases[][2] = {
        {"temperature=\"256\"", "temperature"},
        {"sct=\"maybe\"", "sct"},
        {"percentage-used=\"-1\"", "percentage-used"},
        {"rotation=\"65536\"", "rotation"},
        {"extended-poll=\"256\"", "extended-poll"},
        {"statistics-pages=\"9\"", "statistics-pages"},
        {"statistics-pages=\"0\"", "statistics-pages"},
    };
    // A fresh MachineFile and error string for each case keep the loads apart.
    for (const auto& c : cases) {
        MachineFile m;
        std::string error;
        std::string text = std::string("<machine><drive path=\"/x\" ") + c[0] + "/></machine>";
        EXPECT_FALSE(loadMachineFile(folder.write("bad.xml", text), m, error)) << text;
        EXPECT_NE(error.find(c[1]), std::string::npos) << error;
    }
}

}  // namespace

}  // namespace MachineFileSmartTestUnit
