// The boot configuration patch on a BCD hive made with hivexsh from the regf template; the
// values it rewrites are read back with hivexsh.
#include "disk/engine/HiveFileMounter.h"
#include "disk/engine/WindowsBCD.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/RegistrySecurity.h"
#include "runtime/UTF.h"
#include "support/CaptureLog.h"
#include "support/HivexTools.h"
#include "support/RegfTemplate.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace WindowsBCDTestUnit {  // the unit's own names: test binaries are unity builds

using namespace TestSupport;
using namespace std::string_literals;

namespace {

const u64 kOldOffset = 0x100000;
const u32 kOldSignature = 0xA1B2C3D4;
const u64 kNewOffset = 0x7E00000;
const u32 kNewSignature = 0x0BADF00D;

// Packs the low `bytes` bytes of value into a string, least significant byte first, so le(0x1234,
// 2) gives "\x34\x12" and le(1, 4) gives "\x01\0\0\0"; wider counts pad with zero bytes.
std::string le(unsigned long long value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i, value >>= 8)
        out += static_cast<char>(value & 0xFF);
    return out;
}

// An element of the given length with (offset, signature) written at the given places.
std::string elementData(std::size_t length, std::vector<std::pair<std::size_t, std::string>> fields)
{
    // Bytes not covered by a field keep the 0x5e filler. A field running past the end is cut
    // short, so a 4-byte signature at 56 in a 59-byte element keeps only its first 3 bytes.
    std::string data(length, '\x5e');
    for (const auto& [at, bytes] : fields)
        for (std::size_t i = 0; i < bytes.size() && at + i < length; ++i)
            data[at + i] = bytes[i];
    return data;
}

// Read in binary so the raw hive file can be compared byte for byte before and after the patch.
std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A text that fails to parse is reported as a non-fatal failure, and the Guid is returned as parse
// left it.
Utils::Guid guid(const std::string& text)
{
    Utils::Guid g;
    EXPECT_TRUE(g.parse(text));
    return g;
}

// The GUID's 16 bytes in stored order, the form in which they sit inside value data.
std::string bytes(const Utils::Guid& g) { return std::string(g.bytes.begin(), g.bytes.end()); }

class WindowsBCDTest : public ::testing::Test {
protected:
    // Key security state is reset before and after each test so that denials and recorded events
    // never carry over from another test. Each test starts from its own fresh, empty hive.
    void SetUp() override
    {
        Platform::clearKeySecurityState();
        m_hive = m_root.path() + "/BCD";
        ASSERT_TRUE(writeEmptyHive(m_hive, "NewStoreRoot"));
    }
    void TearDown() override { Platform::clearKeySecurityState(); }

    std::string element(const std::string& key)
    {
        auto values = hivexshValues(m_hive, key);
        return values.count("Element") ? values.at("Element").data : std::string("<none>");
    }

    TempRoot m_root{"windows-bcd"};
    std::string m_hive;
};

TEST_F(WindowsBCDTest, MbrDescriptionsAreRewrittenWhereBothOffsetAndSignatureMatch)
{
    const std::string o = le(kOldOffset, 8), s = le(kOldSignature, 4);
    struct Case {
        const char* key;
        std::string before;
        std::string after;
    } cases[] = {
        // Too short for the signature at 56: never changed.
        {"\\Objects\\{a}\\Elements\\e59", elementData(59, {{32, o}, {56, s}}), elementData(59, {{32, o}, {56, s}})},
        // Looked at in 32/56 only.
        {"\\Objects\\{a}\\Elements\\e88", elementData(88, {{32, o}, {56, s}}),
         elementData(88, {{32, le(kNewOffset, 8)}, {56, le(kNewSignature, 4)}})},
        // Both descriptions match: both rewritten.
        {"\\Objects\\{b}\\Elements\\e112", elementData(112, {{32, o}, {56, s}, {84, o}, {108, s}}),
         elementData(112, {{32, le(kNewOffset, 8)}, {56, le(kNewSignature, 4)}, {84, le(kNewOffset, 8)},
                         {108, le(kNewSignature, 4)}})},
        // Only the nested one matches.
        {"\\Objects\\{b}\\Elements\\nested", elementData(120, {{84, o}, {108, s}}),
         elementData(120, {{84, le(kNewOffset, 8)}, {108, le(kNewSignature, 4)}})},
        // The offset matches, the signature does not.
        {"\\Objects\\{c}\\Elements\\othersig", elementData(88, {{32, o}, {56, le(0x11111111, 4)}}),
         elementData(88, {{32, o}, {56, le(0x11111111, 4)}})},
        // In the root key too.
        {"\\Objects", elementData(60, {{32, o}, {56, s}}), elementData(60, {{32, le(kNewOffset, 8)}, {56, le(kNewSignature, 4)}})},
    };
    // Each case key gets the same bytes under Element and Other (type 3, binary), so the last loop
    // can show that only values named Element are rewritten.
    HivexScript script(m_hive);
    for (const Case& c : cases)
        script.addKey(c.key).setValues(c.key, {{"Element", 3, c.before}, {"Other", 3, c.before}});
    // A key holding only a DWORD value (type 4) and no Element, which the patch must pass over.
    script.addKey("\\Objects\\{c}\\Description").setValues("\\Objects\\{c}\\Description", {{"Type", 4, le(1, 4)}});
    ASSERT_TRUE(script.commit());
    // Snapshot taken before mounting, to show that the first replacement alone does not write the
    // file.
    const std::string before = fileBytes(m_hive);

    {
        // The hive is loaded under TEMP_BCD_HIVE for the lifetime of the mounter. The closing
        // brace unloads it, and the loop after that reads the results from the file.
        Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_BCD_HIVE");
        ASSERT_EQ(mounter.result(), resOK);
        Clone::WindowsBCD bcd(u"TEMP_BCD_HIVE\\Objects");
        EXPECT_EQ(bcd.replaceMBRPartition(kOldOffset, kOldSignature, kNewOffset, kNewSignature), resOK);
        // Not flushed: the file changes when the hive is unloaded.
        EXPECT_EQ(fileBytes(m_hive), before);

        CaptureLog log;
        // A second run finds nothing left to match, because every match was already rewritten. It
        // returns resNotFound and logs the old offset in decimal (0x100000 is 1048576) and the
        // signature in hex.
        EXPECT_EQ(bcd.replaceMBRPartition(kOldOffset, kOldSignature, kNewOffset, kNewSignature), resNotFound);
        EXPECT_TRUE(log.contains(Log::llWarning, "Could not find any BCD matches for 1048576, 0xa1b2c3d4"));
    }
    for (const Case& c : cases) {
        // Expected results: e59 is too short and "othersig" has the wrong signature, so both stay.
        // The other cases are rewritten at 32/56, at 84/108, or at both.
        EXPECT_EQ(element(c.key), c.after) << c.key;
        EXPECT_EQ(hivexshValues(m_hive, c.key).at("Other").data, c.before) << c.key << ": only Element values";
    }
}

TEST_F(WindowsBCDTest, GuidsAreReplacedAnywhereAndTheKeysAreFlushed)
{
    const Utils::Guid a = guid("aaaaaaaa-1111-2222-3333-444455556666");
    const Utils::Guid b = guid("bbbbbbbb-1111-2222-3333-444455556666");
    const Utils::Guid disk = guid("d15cd15c-0000-1111-2222-333344445555");
    const Utils::Guid newDisk = guid("d15cd15c-9999-8888-7777-666655554444");
    // N's last 15 bytes followed by 'x' form C: a scan that went on at j + 1 after replacing A
    // by N would find C inside the new GUID and corrupt it.
    const Utils::Guid n = guid("01020304-0506-0708-090a-0b0c0d0e0f10");
    // c is n shifted left by one byte, with 'x' added as its last byte. In the Overlap value, n
    // followed by "x" therefore holds c starting at offset 1 once A has been replaced by N.
    Utils::Guid c;
    std::copy(n.bytes.begin() + 1, n.bytes.end(), c.bytes.begin());
    c.bytes[15] = 'x';
    const Utils::Guid cTarget = guid("cccccccc-cccc-cccc-cccc-cccccccccccc");
    // Paired with z below; the Zeros value must come through this pair unchanged.
    const Utils::Guid zero;
    const Utils::Guid z = guid("eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee");

    const std::string odd = "abc" + bytes(a) + "tail";                       // at offset 3
    const std::string twice = bytes(a) + std::string(24, '-') + bytes(a);   // at 0 and 40
    const std::string swap = bytes(a) + bytes(b);                           // the pairs go both ways
    const std::string text = "\0\0"s + bytes(disk) + "\0\0"s;               // a REG_SZ keeps its type
    const std::string zeros(48, '\0');                                      // zero GUID pair: ignored
    ASSERT_TRUE(HivexScript(m_hive)
                    .addKey("\\Objects\\{x}\\Elements\\odd")
                    .setValues("\\Objects\\{x}\\Elements\\odd", {{"Element", 3, odd}})
                    .addKey("\\Objects\\{x}\\Elements\\twice")
                    .setValues("\\Objects\\{x}\\Elements\\twice", {{"Element", 3, twice}, {"Zeros", 3, zeros}})
                    .addKey("\\Objects\\{y}")
                    .setValues("\\Objects\\{y}", {{"Swap", 3, swap}, {"Text", 1, text},
                                                   {"Overlap", 3, bytes(a) + "x" + std::string(15, '.')}})
                    .commit());

    const std::vector<Clone::WindowsBCD::GuidReplacement> pairs = {
        {disk, newDisk}, {zero, z}, {a, n}, {n, a}, {b, a}, {c, cTarget}};
    // The log is captured outside the mount scope so the messages written during replaceGUIDs can
    // be checked after the unload.
    CaptureLog log;
    {
        Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_BCD_HIVE");
        ASSERT_EQ(mounter.result(), resOK);
        Clone::WindowsBCD bcd(u"TEMP_BCD_HIVE\\Objects");
        EXPECT_EQ(bcd.replaceGUIDs(pairs), resOK);

        // Every visited key was flushed: the file holds the changes while the hive is loaded.
        EXPECT_EQ(hivexshValues(m_hive, "\\Objects\\{x}\\Elements\\odd").at("Element").data, "abc" + bytes(n) + "tail");
    }
    // Both copies of a in "twice" are replaced, at offset 0 and at 16 + 24 = 40.
    EXPECT_EQ(element("\\Objects\\{x}\\Elements\\twice"), bytes(n) + std::string(24, '-') + bytes(n));
    const auto y = hivexshValues(m_hive, "\\Objects\\{y}");
    EXPECT_EQ(y.at("Swap").data, bytes(n) + bytes(a));
    EXPECT_EQ(y.at("Overlap").data, bytes(n) + "x" + std::string(15, '.'));
    EXPECT_EQ(hivexshValues(m_hive, "\\Objects\\{x}\\Elements\\twice").at("Zeros").data, zeros);
    // The debug line names the full key path, the value name and the offset in hex. Offset 0x3
    // follows the three bytes of "abc".
    EXPECT_TRUE(log.contains(Log::llDebug, "In TEMP_BCD_HIVE\\Objects\\{x}\\Elements\\odd.Element Offset 0x3: Replaced {{" +
                                               a.toString() + "}} with {{" + n.toString() + "}}"));
    // 0x28 is 40, the second GUID in "twice".
    EXPECT_TRUE(log.contains("Offset 0x28: Replaced"));

    // The REG_SZ value kept its type.
    {
        // Remounted and read through the registry API rather than hivexsh, to check the value's
        // type as well as its data.
        Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_BCD_HIVE");
        Platform::HKEY key = nullptr;
        ASSERT_EQ(Platform::regOpenKeyEx(Platform::HKEY_LOCAL_MACHINE, "TEMP_BCD_HIVE\\Objects\\{y}", 0,
                                         Platform::KEY_READ, &key),
                  Platform::ERROR_SUCCESS);
        u32 type = 0;
        // The buffer is sized to the original text because a GUID replacement keeps the data
        // length.
        std::string data(text.size(), '\0');
        u32 length = static_cast<u32>(data.size());
        ASSERT_EQ(Platform::regQueryValueEx(key, "Text", &type, reinterpret_cast<u8*>(data.data()), &length),
                  Platform::ERROR_SUCCESS);
        Platform::regCloseKey(key);
        EXPECT_EQ(type, Platform::REG_SZ);
        EXPECT_EQ(data, "\0\0"s + bytes(newDisk) + "\0\0"s);
    }
}

TEST_F(WindowsBCDTest, NothingToReplaceIsNotFound)
{
    // A bare Objects key with no values and no subkeys.
    ASSERT_TRUE(HivexScript(m_hive).addKey("\\Objects").commit());
    Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_BCD_HIVE");
    Clone::WindowsBCD bcd(u"TEMP_BCD_HIVE\\Objects");
    CaptureLog log;
    // One pair that matches nothing; the result is resNotFound along with a warning.
    EXPECT_EQ(bcd.replaceGUIDs({{guid("aaaaaaaa-1111-2222-3333-444455556666"), Utils::Guid()}}), resNotFound);
    EXPECT_TRUE(log.contains(Log::llWarning, "Could not find any BCD matches"));
    // The MBR patch likewise reports resNotFound when no element holds the given offset and
    // signature.
    EXPECT_EQ(bcd.replaceMBRPartition(1, 2, 3, 4), resNotFound);
}

// The walk is breadth-first; a key that cannot be taken over ends it with the take-over's error,
// and the keys visited before keep their changes.
TEST_F(WindowsBCDTest, WalkIsBreadthFirstAndStopsAtAKeyItCannotTakeOver)
{
    const std::string s = le(kOldSignature, 4), o = le(kOldOffset, 8);
    const std::string matching = elementData(88, {{32, o}, {56, s}});
    HivexScript script(m_hive);
    // Adding \Objects\{1}\Elements\a also creates the key \Objects\{1}\Elements, which is the one
    // denied below. The parent \Objects\{1} gets its own Element on the next line.
    for (const char* key : {"\\Objects\\{1}\\Deep", "\\Objects\\{1}\\Elements\\a", "\\Objects\\{2}\\Elements\\b"})
        script.addKey(key).setValues(key, {{"Element", 3, matching}});
    script.setValues("\\Objects\\{1}", {{"Element", 3, matching}});
    ASSERT_TRUE(script.commit());

    Platform::denyKeySecurityCall(Platform::KeySecurityCall::GetKeySecurity,
                                  "MACHINE\\TEMP_BCD_HIVE\\Objects\\{1}\\Elements");
    {
        Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_BCD_HIVE");
        Clone::WindowsBCD bcd(u"TEMP_BCD_HIVE\\Objects");
        EXPECT_EQ(bcd.replaceMBRPartition(kOldOffset, kOldSignature, kNewOffset, kNewSignature), resAccessDenied);
        // The key it could not take over is the cause, with the registry's error.
        EXPECT_EQ(bcd.cause().osError, Platform::ERROR_ACCESS_DENIED) << bcd.cause();
        EXPECT_EQ(bcd.cause().what, "access to the registry key TEMP_BCD_HIVE\\Objects\\{1}\\Elements");
    }
    // The GetKeySecurity events, in call order, give the order in which keys were visited. The
    // hive prefix is stripped for comparison.
    std::vector<std::string> visited;
    for (const Platform::KeySecurityEvent& e : Platform::keySecurityEvents())
        if (e.call == Platform::KeySecurityCall::GetKeySecurity)
            visited.push_back(e.objectName.substr(std::string("MACHINE\\TEMP_BCD_HIVE\\").size()));
    // Level order: the two children of Objects come before any grandchild. The walk ends at
    // {1}\Elements, so {1}\Elements\a and {2}\Elements are never reached.
    const std::vector<std::string> expected = {"Objects", "Objects\\{1}", "Objects\\{2}", "Objects\\{1}\\Deep",
                                               "Objects\\{1}\\Elements"};
    EXPECT_EQ(visited, expected);
    const std::string rewritten = elementData(88, {{32, le(kNewOffset, 8)}, {56, le(kNewSignature, 4)}});
    // Keys visited before the failure keep their rewrites even though the call returned an error.
    // Keys never reached, a and b, keep their original bytes.
    EXPECT_EQ(element("\\Objects\\{1}"), rewritten);
    EXPECT_EQ(element("\\Objects\\{1}\\Deep"), rewritten);
    EXPECT_EQ(element("\\Objects\\{1}\\Elements\\a"), matching);
    EXPECT_EQ(element("\\Objects\\{2}\\Elements\\b"), matching);
}

}  // namespace

}  // namespace WindowsBCDTestUnit
