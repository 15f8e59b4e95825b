// The SMART-poll settings: the list of watched drives, the mail settings, their registry form
// and a second process reading them.
#include "drives/SMARTPollSettings.h"

#include "StoreTestSupport.h"
#include "drives/TrimSchedule.h"
#include "framework/Group.h"
#include "framework/OEMBlock.h"
#include "framework/OEMData.h"
#include "framework/StoreWindowsRegistry.h"
#include "platform/NamedObjects.h"
#include "runtime/PointerRandomAccessStream.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace SMARTPollSettingsTestUnit {  // the unit's own names: test binaries are unity builds

using namespace TrovikApp;

namespace {

// Registry key the store tests write to and the probe process reads back; it is passed to the
// probe as its second argument.
const char* const kKey = "HKLM\\SOFTWARE\\Veldrin\\Test\\SMARTPoll";

// Lists a group's value names in their stored order, so a test can check both the order that store
// writes and that no stale name is left behind.
std::vector<std::string> names(const Configuration::Group& group)
{
    std::vector<std::string> out;
    for (i32 i = 0; i < group.valueCount(); ++i)
        out.push_back(group.valueAt(i)->name());
    return out;
}

}  // namespace

TEST(SMARTPollSettings, EnablingKeepsOneEntryPerDriveInOrder)
{
    // The third drive's slash shows up as %2F in its entry; each entry joins the two arguments as
    // "first (second)".
    StoreTest::IdentityDrive a("A", "1"), b("B", "2"), c("C/x", "3");
    SMARTPollSettings s;
    s.setDeviceEnabled(&a, true);
    s.setDeviceEnabled(&b, true);
    // Enabling a listed drive again neither adds a second entry nor moves it to the end.
    s.setDeviceEnabled(&a, true);
    s.setDeviceEnabled(&c, true);
    EXPECT_EQ(s.enabledDevices(), (std::vector<std::string>{"A (1)", "B (2)", "C%2Fx (3)"}));
    EXPECT_TRUE(s.isDeviceEnabled(&c));

    StoreTest::IdentityDrive unlisted("D", "4");
    // Disabling a drive that is not listed leaves the list untouched.
    s.setDeviceEnabled(&unlisted, false);
    EXPECT_EQ(s.enabledDevices().size(), 3u);

    // Removing the first renumbers the rest without a gap; the old third number goes.
    Configuration::Group group("", "SMARTPoll");
    // This first store writes EnabledDevice0 to EnabledDevice2; the second store below must drop
    // EnabledDevice2 once the list has shrunk to two.
    s.store(group);
    s.setDeviceEnabled(&a, false);
    EXPECT_FALSE(s.isDeviceEnabled(&a));
    EXPECT_TRUE(s.store(group));
    // The mail values come first, then the drives from index 0 up.
    EXPECT_EQ(names(group), (std::vector<std::string>{"FromAddress", "ToAddress", "MailServer", "StartupMail",
                                                      "EnabledDevice0", "EnabledDevice1"}));
    EXPECT_EQ(group.findValue("EnabledDevice0")->asString(), "B (2)");
    EXPECT_EQ(group.findValue("EnabledDevice1")->asString(), "C%2Fx (3)");
}

TEST(SMARTPollSettings, LoadStopsAtTheFirstGapAndDefaultsMissingValues)
{
    Configuration::Group group("", "SMARTPoll");
    // EnabledDevice1 is left out, so the gap ends the list and EnabledDevice2 is never read.
    group.getValue("EnabledDevice0")->setString("A (1)");
    group.getValue("EnabledDevice2")->setString("C (3)");
    group.getValue("ToAddress")->setString("ops@example.org");
    SMARTPollSettings s;
    // Values set before load are not kept: a value missing from the group resets to its default,
    // the empty string or false.
    s.setFromAddress("old@example.org");
    s.setStartupMail(true);
    EXPECT_TRUE(s.load(group));
    EXPECT_EQ(s.enabledDevices(), (std::vector<std::string>{"A (1)"}));
    EXPECT_EQ(s.fromAddress(), "");
    EXPECT_EQ(s.toAddress(), "ops@example.org");
    EXPECT_EQ(s.mailServer(), "");
    EXPECT_FALSE(s.startupMail());
}

TEST(SMARTPollSettings, MailIsConfiguredWithTwoAddressesAndAServer)
{
    struct Case {
        const char* from;
        const char* to;
        const char* server;
        bool configured;
    };
    // The cases show what counts: both addresses must contain '@' and the server must not be
    // empty; one bad address on either side, or an empty server, is enough to refuse.
    const Case cases[] = {
        {"a@b", "c@d", "mail", true},
        {"a@b", "ops", "mail", false},
        {"a", "c@d", "mail", false},
        {"a@b", "c@d", "", false},
    };
    for (const Case& c : cases) {
        SMARTPollSettings s;
        s.setFromAddress(c.from);
        s.setToAddress(c.to);
        s.setMailServer(c.server);
        EXPECT_EQ(s.isMailConfigured(), c.configured) << c.from << " " << c.to << " " << c.server;
    }
}

class SMARTPollStoreTest : public ::testing::Test {
protected:
    TestSupport::TempRoot m_root{"smartpoll"};
};

TEST_F(SMARTPollStoreTest, ASecondProcessReadsWhatWasStored)
{
    StoreTest::IdentityDrive a("A", "1"), b("B\\x", "2"), c("C", "3");
    auto store = Configuration::createRegistryStore(kKey);
    ASSERT_TRUE(store->create());
    // The order a writer keeps: take the lock, load the current tree, store into it, save it, then
    // close the lock. A failing ASSERT here leaves only the lambda, not the test.
    auto write = [&](SMARTPollSettings& s) {
        s.lock();
        EXPECT_TRUE(s.locked());
        auto tree = store->load();
        ASSERT_NE(tree, nullptr);
        s.store(*tree);
        ASSERT_TRUE(store->save(*tree));
        s.closeLock();
        EXPECT_FALSE(s.locked());
    };
    SMARTPollSettings s;
    s.setFromAddress("trovik@example.org");
    s.setToAddress("ops@example.org");
    s.setMailServer("127.0.0.1");
    s.setStartupMail(true);
    s.setDeviceEnabled(&a, true);
    s.setDeviceEnabled(&b, true);
    s.setDeviceEnabled(&c, true);
    write(s);
    s.setDeviceEnabled(&a, false);
    // The second write, after dropping A, must remove EnabledDevice2 from the registry, which is
    // checked at the end.
    write(s);

    int rc = -1;
    // The probe prints from, to, server and the startup flag as 1, then one line per enabled
    // drive; the backslash in B's first argument is written as %5C.
    EXPECT_EQ(StoreTest::runProbe({"smartpoll", kKey}, &rc), "trovik@example.org|ops@example.org|127.0.0.1|1\n"
                                                              "B%5Cx (2)\n"
                                                              "C (3)\n");
    EXPECT_EQ(rc, 0);
    auto tree = store->load();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->findValue("EnabledDevice2"), nullptr);
}

TEST_F(SMARTPollStoreTest, TheLockIsHeldBetweenLockAndCloseLock)
{
    bool existed = false;
    // The name must be the one SMARTPollSettings locks on; otherwise the wait below would take the
    // mutex at once and the TimedOut check would fail.
    auto other = Platform::NamedMutex::create("HARNWICK_SMARTPOLL_UPDATE", existed);
    ASSERT_NE(other, nullptr);
    std::thread([&] {
        // Another holder (here another thread with its own handle) cannot take it meanwhile.
        auto s = std::make_unique<SMARTPollSettings>();
        s->lock();
        // Each wait runs on a thread of its own, apart from the one that called lock, so a mutex
        // that lets its owning thread take it again cannot make the wait pass.
        std::thread([&] { EXPECT_EQ(other->wait(50), Platform::NamedMutex::WaitResult::TimedOut); }).join();
        // Destroying the settings gives the lock back.
        s.reset();
        std::thread([&] {
            EXPECT_EQ(other->wait(1000), Platform::NamedMutex::WaitResult::Taken);
            // Released so that the mutex is not left owned when the handle goes.
            EXPECT_TRUE(other->release());
        }).join();
    }).join();
}

TEST(ShippedOEM, NamesTheKeysOfBothStores)
{
    // The shipped OEM block is read straight from memory.
    Utils::PointerRandomAccessStream source(OEM::kOEMBlock, OEM::kOEMBlockSize);
    OEM::OEMData data;
    ASSERT_TRUE(data.read(source));
    const std::string schedules = scheduleRegistryPath(data.root());
    const std::string poll = smartPollRegistryPath(data.root());
    EXPECT_NE(schedules, poll);
    for (const std::string& path : {schedules, poll}) {
        auto store = std::make_unique<Configuration::StoreWindowsRegistry>(path);
        EXPECT_NE(store->root(), nullptr) << path;
        // Each key must hold at least one backslash below its root, so neither path names a bare
        // root.
        EXPECT_GE(std::count(store->key().begin(), store->key().end(), '\\'), 1) << path;
    }
}

}  // namespace SMARTPollSettingsTestUnit
