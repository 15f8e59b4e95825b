// The key-security calls of the registry stand-in: recorded, answering Windows's forms and
// errors, with denials a test injects. Keys of a loaded hive and of the stand-in's own roots
// answer alike.
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/RegistrySecurity.h"
#include "support/RegfTemplate.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace RegistryHiveSecurityTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

namespace {

// Each test gets an empty hive loaded at HKEY_LOCAL_MACHINE\TEMP_BCD with an Objects key in it,
// and the recorded key-security calls and injected denials are cleared before and after, so no
// test sees another's.
class RegistryHiveSecurityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before the load, so the events a test reads begin with its own security calls
        // and no earlier denial still applies.
        clearKeySecurityState();
        ASSERT_TRUE(TestSupport::writeEmptyHive(m_root.path() + "/BCD"));
        ASSERT_EQ(regLoadKey(HKEY_LOCAL_MACHINE, "TEMP_BCD", m_root.path() + "/BCD"), ERROR_SUCCESS);
        HKEY key = nullptr;
        // The handle is closed at once; each test opens Objects itself with the rights it needs.
        ASSERT_EQ(regCreateKeyEx(HKEY_LOCAL_MACHINE, "TEMP_BCD\\Objects", 0, KEY_ALL_ACCESS, &key, nullptr),
                  ERROR_SUCCESS);
        regCloseKey(key);
    }
    void TearDown() override
    {
        // The unload is expected to succeed, so every test closes the keys it opened before it
        // ends.
        EXPECT_EQ(regUnLoadKey(HKEY_LOCAL_MACHINE, "TEMP_BCD"), ERROR_SUCCESS);
        clearKeySecurityState();
    }

    TestSupport::TempRoot m_root{"registry-security"};
};

// Everyone: S-1-1-0.
const std::vector<u8> kEveryone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

TEST_F(RegistryHiveSecurityTest, DescriptorsReadBackWhatWasSetAndCallsAreRecorded)
{
    HKEY key = nullptr;
    // Lower case still reaches Objects; the events later name the key as it was created and
    // loaded, not as typed here.
    ASSERT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "temp_bcd\\objects", 0, READ_CONTROL | WRITE_DAC, &key), ERROR_SUCCESS);

    // A buffer too small tells the length; the default descriptor is self-relative with a DACL.
    u32 length = 8;
    u8 small[8];
    // Eight bytes are too few: the call fails and writes the needed length into length, which
    // sizes sd for the second call.
    EXPECT_EQ(regGetKeySecurity(key, DACL_SECURITY_INFORMATION, small, &length), ERROR_INSUFFICIENT_BUFFER);
    std::vector<u8> sd(length);
    ASSERT_EQ(regGetKeySecurity(key, DACL_SECURITY_INFORMATION, sd.data(), &length), ERROR_SUCCESS);
    ASSERT_GE(sd.size(), 20u);
    // Revision 1, and control 0x8004 is self-relative (0x8000) with a DACL present (0x0004).
    EXPECT_EQ(sd[0], 1);
    EXPECT_EQ(sd[2] | sd[3] << 8, 0x8004);

    // A 1500-byte descriptor of zeros but its revision: the named read must return exactly these
    // bytes.
    std::vector<u8> mine(1500, 0);
    mine[0] = 1;
    ASSERT_EQ(regSetKeySecurity(key, DACL_SECURITY_INFORMATION, mine.data(), static_cast<u32>(mine.size())),
              ERROR_SUCCESS);
    std::vector<u8> named;
    ASSERT_EQ(getNamedSecurityInfo("MACHINE\\TEMP_BCD\\OBJECTS", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, named),
              ERROR_SUCCESS);
    EXPECT_EQ(named, mine);

    std::vector<u8> acl;
    ExplicitAccess everyone{KEY_ALL_ACCESS, SET_ACCESS, NO_INHERITANCE, {TRUSTEE_IS_NAME, TRUSTEE_IS_UNKNOWN, "Everyone"}};
    // Everyone is looked up by name and becomes S-1-1-0 in the single ACE.
    ASSERT_EQ(setEntriesInAcl({everyone}, acl), ERROR_SUCCESS);
    // ACL header (revision 2, size, one ACE), then ACCESS_ALLOWED with KEY_ALL_ACCESS for S-1-1-0.
    ASSERT_EQ(acl.size(), 8u + 8u + kEveryone.size());
    EXPECT_EQ(acl[0], 2);
    // Size 8 + 8 + 12 = 28, little-endian; then one ACE, type 0 (access allowed), and mask
    // 0xF003F, which is KEY_ALL_ACCESS.
    EXPECT_EQ(acl[2] | acl[3] << 8, static_cast<int>(acl.size()));
    EXPECT_EQ(acl[4], 1);
    EXPECT_EQ(acl[8], 0);
    EXPECT_EQ(acl[12] | acl[13] << 8 | acl[14] << 16, 0xF003F);
    EXPECT_EQ(std::vector<u8>(acl.begin() + 16, acl.end()), kEveryone);
    ASSERT_EQ(setNamedSecurityInfo("MACHINE\\TEMP_BCD\\Objects", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, acl),
              ERROR_SUCCESS);
    // The last call wrote the descriptor's length into length, so it is set back to the buffer's
    // size.
    length = 4096;
    sd.assign(4096, 0);
    ASSERT_EQ(regGetKeySecurity(key, DACL_SECURITY_INFORMATION, sd.data(), &length), ERROR_SUCCESS);
    sd.resize(length);
    // The DACL set by name is found at the end of the descriptor read through the handle.
    EXPECT_EQ(std::vector<u8>(sd.end() - static_cast<long>(acl.size()), sd.end()), acl);
    regCloseKey(key);

    const std::vector<KeySecurityEvent> events = keySecurityEvents();
    const KeySecurityCall expected[] = {KeySecurityCall::GetKeySecurity,       KeySecurityCall::GetKeySecurity,
                                        KeySecurityCall::SetKeySecurity,       KeySecurityCall::GetNamedSecurityInfo,
                                        KeySecurityCall::SetEntriesInAcl,      KeySecurityCall::SetNamedSecurityInfo,
                                        KeySecurityCall::GetKeySecurity};
    // Seven events: the sizing read and the real read, the set, the named read, building the ACL,
    // the named set and the last read; opening and closing keys add none.
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].call, expected[i]) << i;
        // Building an ACL names no key, so only the other calls are checked for the key's name.
        if (events[i].call != KeySecurityCall::SetEntriesInAcl) {
            EXPECT_EQ(events[i].objectName, "MACHINE\\TEMP_BCD\\Objects") << i;
        }
    }
    // A failed call is recorded with its result, and a set with the bytes it was given.
    EXPECT_EQ(events[0].result, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(events[2].data, mine);
}

TEST_F(RegistryHiveSecurityTest, RightsMissingKeysAndInjectedDenialsFail)
{
    HKEY readOnly = nullptr;
    ASSERT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "TEMP_BCD\\Objects", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    u8 sd[512];
    u32 length = sizeof sd;
    // KEY_READ holds READ_CONTROL but not WRITE_DAC.
    EXPECT_EQ(regGetKeySecurity(readOnly, DACL_SECURITY_INFORMATION, sd, &length), ERROR_SUCCESS);
    // KEY_READ gives READ_CONTROL but not WRITE_DAC, so reading works and setting is denied.
    EXPECT_EQ(regSetKeySecurity(readOnly, DACL_SECURITY_INFORMATION, sd, length), ERROR_ACCESS_DENIED);
    regCloseKey(readOnly);

    std::vector<u8> descriptor;
    EXPECT_EQ(getNamedSecurityInfo("MACHINE\\TEMP_BCD\\Missing", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, descriptor),
              ERROR_FILE_NOT_FOUND);
    // A first name that is no known root is a bad parameter, not a missing key.
    EXPECT_EQ(getNamedSecurityInfo("NOWHERE\\TEMP_BCD", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, descriptor),
              ERROR_INVALID_PARAMETER);
    std::vector<u8> acl;
    // A trustee name that matches no account fails with ERROR_NONE_MAPPED.
    EXPECT_EQ(setEntriesInAcl({{KEY_ALL_ACCESS, SET_ACCESS, NO_INHERITANCE, {TRUSTEE_IS_NAME, 0, "Nobody"}}}, acl),
              ERROR_NONE_MAPPED);

    // The denial matches the key without regard to case; building an ACL names no key, so its
    // denial takes an empty name.
    denyKeySecurityCall(KeySecurityCall::GetNamedSecurityInfo, "machine\\temp_bcd\\objects");
    denyKeySecurityCall(KeySecurityCall::SetEntriesInAcl, "");
    EXPECT_EQ(getNamedSecurityInfo("MACHINE\\TEMP_BCD\\Objects", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, descriptor),
              ERROR_ACCESS_DENIED);
    // Only the named key is denied: its parent TEMP_BCD still answers.
    EXPECT_EQ(getNamedSecurityInfo("MACHINE\\TEMP_BCD", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, descriptor),
              ERROR_SUCCESS);
    EXPECT_EQ(setEntriesInAcl({{KEY_ALL_ACCESS, SET_ACCESS, NO_INHERITANCE, {TRUSTEE_IS_NAME, 0, "Everyone"}}}, acl),
              ERROR_ACCESS_DENIED);

    // An open denied for all access still opens for less.
    denyKeyOpen("MACHINE\\TEMP_BCD\\Objects", KEY_ALL_ACCESS);
    HKEY key = nullptr;
    EXPECT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "TEMP_BCD\\Objects", 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
    // The denial holds for a KEY_ALL_ACCESS request only; asking for other rights on the same key
    // still opens it.
    ASSERT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "TEMP_BCD\\Objects", 0, WRITE_DAC | ACCESS_SYSTEM_SECURITY, &key),
              ERROR_SUCCESS);
    regCloseKey(key);
}

}  // namespace

}  // namespace RegistryHiveSecurityTestUnit
