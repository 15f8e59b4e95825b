// The building blocks of the clone's registry fixes: enabling the backup privileges, loading a
// hive file for the lifetime of an object, and taking over a key's access list.
#include "disk/model/CloneUtils.h"
#include "disk/engine/HiveFileMounter.h"
#include "disk/engine/RegKeyAccessProvider.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/RegistrySecurity.h"
#include "runtime/UTF.h"
#include "support/CaptureLog.h"
#include "support/DroppedCapability.h"
#include "support/HivexTools.h"
#include "support/RegfTemplate.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <functional>
#include <linux/capability.h>

namespace HiveAccessTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;
using TestSupport::CaptureLog;

namespace {

// The first half expects failure while CAP_DAC_READ_SEARCH is dropped, and the warning must carry
// the adjustment's code "(1300)". The second half expects resOK, but it runs only when the thread
// holds all three capabilities.
TEST(EnableBackupPrivilegeTest, SucceedsOnlyWhenEveryPrivilegeIsHeld)
{
    {
        // The dropped capability lives only for this inner block, so the granted case below runs
        // without it.
        TestSupport::DroppedCapability dropped(CAP_DAC_READ_SEARCH);
        ASSERT_TRUE(dropped.gone());
        CaptureLog log;
        EXPECT_NE(Clone::CloneUtils::enableBackupPrivilege(), resOK);
        EXPECT_TRUE(log.contains(Log::llWarning, "AdjustTokenPrivileges: ")) << "the adjustment's failure is logged";
        EXPECT_TRUE(log.contains("(1300)"));
    }
    // Missing any one of the three capabilities skips the granted case instead of failing it.
    for (int cap : {CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE, CAP_SYS_ADMIN})
        if (!TestSupport::threadHoldsCapability(cap))
            GTEST_SKIP() << "the granted case needs root";
    EXPECT_EQ(Clone::CloneUtils::enableBackupPrivilege(), resOK);
}

class HiveAccessTest : public ::testing::Test {
protected:
    // Recorded key-security calls are cleared first, so calls() sees only this test's calls. Every
    // test starts from an empty hive file that has one key, \MountedDevices.
    void SetUp() override
    {
        clearKeySecurityState();
        m_hive = m_root.path() + "/SYSTEM";
        ASSERT_TRUE(TestSupport::writeEmptyHive(m_hive));
        ASSERT_TRUE(TestSupport::HivexScript(m_hive).addKey("\\MountedDevices").commit());
    }
    void TearDown() override
    {
        // The unload runs whether or not a test left the hive loaded, and its result is ignored,
        // so a test that never mounted still tears down.
        regUnLoadKey(HKEY_LOCAL_MACHINE, "TEMP_SYSTEM_HIVE");
        clearKeySecurityState();
    }
    // The hive counts as loaded when TEMP_SYSTEM_HIVE opens for reading under HKEY_LOCAL_MACHINE.
    // The handle is closed at once, so this check never keeps the hive busy.
    bool loaded()
    {
        HKEY key = nullptr;
        if (regOpenKeyEx(HKEY_LOCAL_MACHINE, "TEMP_SYSTEM_HIVE", 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        regCloseKey(key);
        return true;
    }
    // Returns the open's code if the open fails; otherwise it writes the value as REG_BINARY and
    // returns the write's code. The key is closed only when it was opened.
    i32 setValue(const std::string& keyPath, const std::string& name, const std::string& data)
    {
        HKEY key = nullptr;
        i32 rc = regOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_SET_VALUE, &key);
        if (rc != ERROR_SUCCESS)
            return rc;
        rc = regSetValueEx(key, name, REG_BINARY, reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()));
        regCloseKey(key);
        return rc;
    }

    TestSupport::TempRoot m_root{"hive-access"};
    std::string m_hive;
};

TEST_F(HiveAccessTest, MounterLoadsForItsLifetimeAndWritesTheHiveBack)
{
    {
        // The mounter is scoped to this block, so its end unloads the hive before the file is read
        // back.
        Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_SYSTEM_HIVE");
        ASSERT_EQ(mounter.result(), resOK);
        ASSERT_EQ(setValue("TEMP_SYSTEM_HIVE\\MountedDevices", "\\DosDevices\\C:", std::string(12, '\x11')),
                  ERROR_SUCCESS);
    }
    EXPECT_FALSE(loaded());
    std::string data;
    // The value is read from the file with hivex, not through the registry, so the 12 bytes of
    // 0x11 prove the end wrote the hive back to disk.
    ASSERT_TRUE(TestSupport::hivexGet(m_hive, "\\MountedDevices", "\\DosDevices\\C:", data));
    EXPECT_EQ(data, std::string(12, '\x11'));
}

TEST_F(HiveAccessTest, MounterUnloadsWhatAnEarlierRunLeftUnderItsName)
{
    const std::string other = m_root.path() + "/LEFTOVER";
    ASSERT_TRUE(TestSupport::writeEmptyHive(other));
    // The leftover hive is empty, and only m_hive has \MountedDevices. Opening that key below
    // therefore shows the mounter replaced the leftover instead of keeping it.
    ASSERT_EQ(regLoadKey(HKEY_LOCAL_MACHINE, "TEMP_SYSTEM_HIVE", other), ERROR_SUCCESS);
    Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_SYSTEM_HIVE");
    EXPECT_EQ(mounter.result(), resOK);
    HKEY key = nullptr;
    ASSERT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "TEMP_SYSTEM_HIVE\\MountedDevices", 0, KEY_READ, &key), ERROR_SUCCESS);
    regCloseKey(key);
}

TEST_F(HiveAccessTest, FailedLoadIsLoggedAndNeverUnloads)
{
    CaptureLog log;
    const std::string missing = m_root.path() + "/missing";
    {
        Clone::HiveFileMounter mounter(Utils::fromUTF8(missing), u"TEMP_SYSTEM_HIVE");
        // A missing file maps to resNotFound, and the warning names the path it tried.
        EXPECT_EQ(mounter.result(), resNotFound);
        EXPECT_TRUE(log.contains(Log::llWarning, "RegLoadKey " + missing + ": "));
        // A hive loaded under the name meanwhile is not the failed mounter's to unload.
        ASSERT_EQ(regLoadKey(HKEY_LOCAL_MACHINE, "TEMP_SYSTEM_HIVE", m_hive), ERROR_SUCCESS);
    }
    // The hive loaded by the test inside the block survives the failed mounter's end.
    EXPECT_TRUE(loaded());
}

TEST_F(HiveAccessTest, FailedUnloadIsLoggedAndTheNextMounterOfTheNameUnloadsFirst)
{
    HKEY held = nullptr;
    CaptureLog log;
    {
        Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_SYSTEM_HIVE");
        ASSERT_EQ(mounter.result(), resOK);
        // This handle stays open past the mounter's end, which makes that end's unload fail and
        // log a warning.
        ASSERT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "TEMP_SYSTEM_HIVE\\MountedDevices", 0, KEY_ALL_ACCESS, &held),
                  ERROR_SUCCESS);
        ASSERT_EQ(regSetValueEx(held, "Kept", REG_BINARY, reinterpret_cast<const u8*>("abc"), 3), ERROR_SUCCESS);
    }
    EXPECT_TRUE(log.contains(Log::llWarning, "RegUnLoadKey TEMP_SYSTEM_HIVE: "));
    // The hive stays loaded even after the handle is closed, until the next mounter of the name
    // unloads it and loads again.
    regCloseKey(held);
    EXPECT_TRUE(loaded());
    {
        Clone::HiveFileMounter again(Utils::fromUTF8(m_hive), u"TEMP_SYSTEM_HIVE");
        EXPECT_EQ(again.result(), resOK);
    }
    std::string data;
    // "Kept" was written during the first mount and is found in the file, so the failed unload did
    // not lose it.
    ASSERT_TRUE(TestSupport::hivexGet(m_hive, "\\MountedDevices", "Kept", data));
    EXPECT_EQ(data, "abc");
}

// The calls a take-over makes, and what its end gives back.
std::vector<KeySecurityCall> calls()
{
    std::vector<KeySecurityCall> out;
    // Only the call kinds are kept, in recorded order, for whole-sequence comparison.
    for (const KeySecurityEvent& e : keySecurityEvents())
        out.push_back(e.call);
    return out;
}

TEST_F(HiveAccessTest, TakeOverGrantsEveryoneAndRestoresTheSavedAccessList)
{
    Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_SYSTEM_HIVE");
    ASSERT_EQ(mounter.result(), resOK);
    // A descriptor larger than the first 512-byte buffer.
    std::vector<u8> previous(1500, 0x5a);
    {
        HKEY key = nullptr;
        ASSERT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "TEMP_SYSTEM_HIVE\\MountedDevices", 0, WRITE_DAC, &key),
                  ERROR_SUCCESS);
        // This descriptor is compared byte for byte with what the take-over reads and later writes
        // back.
        ASSERT_EQ(regSetKeySecurity(key, DACL_SECURITY_INFORMATION, previous.data(), 1500), ERROR_SUCCESS);
        regCloseKey(key);
    }
    {
        Clone::RegKeyAccessProvider provider(u"TEMP_SYSTEM_HIVE\\MountedDevices");
        ASSERT_EQ(provider.result(), resOK);
        ASSERT_NE(provider.key(), nullptr);
        // The provider's key must accept a value write while the take-over is in force.
        EXPECT_EQ(regSetValueEx(provider.key(), "y", REG_BINARY, reinterpret_cast<const u8*>("2"), 1), ERROR_SUCCESS);
    }
    const std::vector<KeySecurityEvent> events = keySecurityEvents();
    const std::vector<KeySecurityCall> expected = {
        KeySecurityCall::SetKeySecurity,  // the test's own
        KeySecurityCall::GetKeySecurity,  KeySecurityCall::GetKeySecurity,       KeySecurityCall::GetKeySecurity,
        KeySecurityCall::GetNamedSecurityInfo, KeySecurityCall::SetEntriesInAcl, KeySecurityCall::SetNamedSecurityInfo,
        KeySecurityCall::SetKeySecurity};
    // Index 0 is the test's own write. Indices 1–3 are reads with a growing buffer, and 4–6 grant
    // the new access list. Index 7 is the end's restore.
    ASSERT_EQ(calls(), expected);
    // 512, then 1024 were too small; 2048 held it.
    EXPECT_EQ(events[1].result, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(events[2].result, ERROR_INSUFFICIENT_BUFFER);
    // The third read, with the 2048-byte buffer, returns the whole 1500 bytes.
    EXPECT_EQ(events[3].data, previous);
    // The restore addresses the key by its object name, with the MACHINE prefix, and writes back
    // exactly the saved descriptor.
    EXPECT_EQ(events[7].objectName, "MACHINE\\TEMP_SYSTEM_HIVE\\MountedDevices");
    EXPECT_EQ(events[7].data, previous);
}

// Each way the take-over can fail, and whether the end writes the saved access list back.
TEST_F(HiveAccessTest, FailedTakeOversRestoreOnlyWhatWasChanged)
{
    Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_SYSTEM_HIVE");
    ASSERT_EQ(mounter.result(), resOK);
    const std::string object = "MACHINE\\TEMP_SYSTEM_HIVE\\MountedDevices";
    // Each case has a label, a failure to inject, the key to take over, the expected result, a
    // logged text prefix, and whether the end restores.
    struct Case {
        const char* what;
        std::function<void()> inject;
        const char* keyPath;
        Result result;
        const char* logged;
        bool restored;
    } cases[] = {
        {"missing key", [] {}, "TEMP_SYSTEM_HIVE\\Missing", resNotFound, "RegOpenKeyEx TEMP_SYSTEM_HIVE\\Missing: ",
         false},
        {"descriptor unreadable", [&] { denyKeySecurityCall(KeySecurityCall::GetKeySecurity, object); },
         "TEMP_SYSTEM_HIVE\\MountedDevices", resAccessDenied, "RegGetKeySecurity TEMP_SYSTEM_HIVE\\MountedDevices: ",
         false},
        {"named descriptor unreadable", [&] { denyKeySecurityCall(KeySecurityCall::GetNamedSecurityInfo, object); },
         "TEMP_SYSTEM_HIVE\\MountedDevices", resAccessDenied, "GetNamedSecurityInfo TEMP_SYSTEM_HIVE\\MountedDevices: ",
         false},
        {"ACL not built", [] { denyKeySecurityCall(KeySecurityCall::SetEntriesInAcl, ""); },
         "TEMP_SYSTEM_HIVE\\MountedDevices", resAccessDenied, "SetEntriesInAcl: ", false},
        {"new DACL refused", [&] { denyKeySecurityCall(KeySecurityCall::SetNamedSecurityInfo, object); },
         "TEMP_SYSTEM_HIVE\\MountedDevices", resAccessDenied, "SetNamedSecurityInfo TEMP_SYSTEM_HIVE\\MountedDevices: ",
         false},
        {"no reopen for all access", [&] { denyKeyOpen(object, KEY_ALL_ACCESS); }, "TEMP_SYSTEM_HIVE\\MountedDevices",
         resAccessDenied, "RegOpenKeyEx TEMP_SYSTEM_HIVE\\MountedDevices: ", true},
    };
    // State is cleared before each injection, so every case's recorded calls and injected denial
    // belong to that provider alone.
    for (const Case& c : cases) {
        clearKeySecurityState();
        c.inject();
        CaptureLog log;
        {
            Clone::RegKeyAccessProvider provider(Utils::fromUTF8(c.keyPath));
            EXPECT_EQ(provider.result(), c.result) << c.what;
            // A key is handed out only on full success; every failing case leaves it null.
            EXPECT_EQ(provider.key(), nullptr) << c.what;
            EXPECT_TRUE(log.contains(c.logged)) << c.what;
        }
        const std::vector<KeySecurityCall> made = calls();
        // A restore means the last recorded call is SetKeySecurity. An empty record counts as no
        // restore. Only the last case has changed the access list before failing, so only it
        // expects true.
        const bool restored = !made.empty() && made.back() == KeySecurityCall::SetKeySecurity;
        EXPECT_EQ(restored, c.restored) << c.what;
    }

    // Neither all access nor WRITE_DAC: the end cannot reopen the key, says so and restores nothing.
    clearKeySecurityState();
    denyKeyOpen(object, KEY_ALL_ACCESS);
    // With both opens denied, the end has no way to reach the key to write the saved list back.
    denyKeyOpen(object, WRITE_DAC);
    CaptureLog log;
    {
        Clone::RegKeyAccessProvider provider(u"TEMP_SYSTEM_HIVE\\MountedDevices");
        EXPECT_EQ(provider.result(), resAccessDenied);
        // Clearing here keeps the constructor's own messages out, so the error checked below comes
        // from the end alone.
        log.clear();
    }
    EXPECT_TRUE(log.contains(Log::llError, "RegOpenKeyEx TEMP_SYSTEM_HIVE\\MountedDevices: "));
    EXPECT_NE(calls().back(), KeySecurityCall::SetKeySecurity);
}

}  // namespace

}  // namespace HiveAccessTestUnit
