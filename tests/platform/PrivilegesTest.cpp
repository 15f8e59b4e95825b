// Privileges stand for capabilities of the calling thread; one that is not held makes the
// adjustment fail with ERROR_NOT_ALL_ASSIGNED, never succeed.
#include "platform/Errors.h"
#include "platform/Privileges.h"
#include "support/CaptureLog.h"
#include "support/DroppedCapability.h"

#include <gtest/gtest.h>

#include <linux/capability.h>

namespace PrivilegesTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

namespace {

TEST(PrivilegesTest, NamesLookUpAndUnknownNamesAreRefused)
{
    const struct {
        const char* name;
        Privilege privilege;
    } known[] = {{"SeBackupPrivilege", Privilege::Backup},
                 {"SeRestorePrivilege", Privilege::Restore},
                 {"SeSecurityPrivilege", Privilege::Security}};
    for (const auto& k : known) {
        Privilege p{};
        EXPECT_EQ(lookupPrivilegeValue(k.name, p), ERROR_SUCCESS) << k.name;
        EXPECT_EQ(p, k.privilege);
        EXPECT_STREQ(privilegeName(p), k.name);
    }
    Privilege p{};
    EXPECT_EQ(lookupPrivilegeValue("SeMadeUpPrivilege", p), ERROR_NO_SUCH_PRIVILEGE);
    EXPECT_EQ(lookupPrivilegeValue("sebackupprivilege", p), ERROR_NO_SUCH_PRIVILEGE);
}

TEST(PrivilegesTest, APrivilegeWhoseCapabilityIsMissingFailsAndIsNamed)
{
    const std::vector<Privilege> all{Privilege::Backup, Privilege::Restore, Privilege::Security};
    const struct {
        int capability;
        const char* privilege;
    } cases[] = {{CAP_DAC_READ_SEARCH, "SeBackupPrivilege"},
                 {CAP_DAC_OVERRIDE, "SeRestorePrivilege"},
                 {CAP_SYS_ADMIN, "SeSecurityPrivilege"}};
    for (const auto& c : cases) {
        TestSupport::DroppedCapability dropped(c.capability);
        ASSERT_TRUE(dropped.gone());
        TestSupport::CaptureLog log;
        EXPECT_EQ(enablePrivileges(all), ERROR_NOT_ALL_ASSIGNED) << c.privilege;
        EXPECT_TRUE(log.contains(Log::llWarning, std::string("Privilege ") + c.privilege + " is not held"));
    }
}

TEST(PrivilegesTest, HeldCapabilitiesEnableEveryPrivilege)
{
    for (int cap : {CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE, CAP_SYS_ADMIN})
        if (!TestSupport::threadHoldsCapability(cap))
            GTEST_SKIP() << "needs root (CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE, CAP_SYS_ADMIN)";
    EXPECT_EQ(enablePrivileges({Privilege::Backup, Privilege::Restore, Privilege::Security}), ERROR_SUCCESS);
}

}  // namespace

}  // namespace PrivilegesTestUnit
