/*
 * Tests how the Controller delivers events to its handlers: broadcasts walk handlers in ascending
 * address order, every handler gets one shared argument, dispatchTo filters by handler type, and
 * the handler set may change while a broadcast, or a nested one, is running. Recorder writes each
 * call into a shared journal and can run a test-supplied action inside onCommand and onTimer. The
 * tests use that action to destroy, remove or create handlers in the middle of a broadcast. The
 * fixture builds handlers in sorted address order so the expected journal order is fixed. The
 * tests rely on a handler being registered as soon as it is constructed and unregistered when it
 * is destroyed, with no addEventHandler call.
 */
#include "framework/Controller.h"

#include "support/CaptureLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace EventHandlerTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Application;

namespace {

// Records every call in a shared journal and runs an optional action inside onCommand/onTimer.
class Recorder : public GUIControllerEventHandler {
public:
    // A Recorder is registered by construction alone; the tests never call addEventHandler for
    // one. The journal is held by reference, so it must outlive the recorder.
    Recorder(std::string name, std::vector<std::string>& journal) : m_name(std::move(name)), m_journal(journal) {}

    void onOEMChanged() override { m_journal.push_back(m_name + ":oem"); }
    void onTranslationChanged() override { m_journal.push_back(m_name + ":translation"); }
    void onSettingsChanged() override { m_journal.push_back(m_name + ":settings"); }
    void onNotification(const std::string& text) override
    {
        m_journal.push_back(m_name + ":notify " + text);
        // Keeps the argument's address, not a copy, so a test can check that every handler
        // received the same string object; the pointers are only compared after the call.
        m_texts.push_back(&text);
    }
    void onCommand(const std::string& command) override
    {
        m_journal.push_back(m_name + ":" + command);
        // The action runs after the call is journaled, so a handler that changes the handler set
        // still shows up for this call.
        if (action)
            action();
    }
    void onTimer() override
    {
        m_journal.push_back(m_name + ":tick");
        if (action)
            action();
    }

    // Lets makeHandlers name recorders only after they have been sorted by address.
    void rename(std::string name) { m_name = std::move(name); }

    std::function<void()> action;
    std::vector<const std::string*> m_texts;

private:
    std::string m_name;
    std::vector<std::string>& m_journal;
};

// A handler that keeps the default operations.
class Quiet : public ControllerEventHandler {
public:
    // Derives from ControllerEventHandler rather than the GUI handler type and overrides none of
    // the command or timer calls, so dispatchTo<GUIControllerEventHandler> passes it over.
    void onOEMChanged() override {}
    void onTranslationChanged() override {}
    void onSettingsChanged() override {}
    void onNotification(const std::string&) override {}
};

class EventHandlers : public ::testing::Test {
protected:
    // Handlers named "a", "b" ... in ascending address order, so the walk order is known.
    void makeHandlers(int count)
    {
        for (int i = 0; i < count; ++i)
            m_storage.push_back(std::make_unique<Recorder>("", m_journal));
        // Names stay blank until every recorder exists, because only then is the address order
        // known; sorting unique_ptrs compares the pointers they hold.
        std::sort(m_storage.begin(), m_storage.end());
        for (int i = 0; i < count; ++i) {
            // 'a' + i gives "a", "b", "c" for three handlers, so "a" holds the lowest address and
            // is walked first.
            m_storage[i]->rename(std::string(1, char('a' + i)));
            m_handlers.push_back(m_storage[i].get());
        }
    }

    void tick()
    {
        // Only handlers of the GUI type receive the timer call;
        // TimerBroadcastSkipsHandlersWithoutATimer depends on this.
        m_controller.dispatchTo<GUIControllerEventHandler>([](GUIControllerEventHandler* h) { h->onTimer(); });
    }

    // A whole start-up in a folder of its own; the test program carries the edition's OEM block.
    TestSupport::TempRoot m_root{"handlers"};
    // Declared after m_root, so the controller starts inside the temporary folder and is destroyed
    // before it. m_storage is declared later still, so owned recorders are destroyed while the
    // controller exists.
    Controller m_controller{"Trovik.oem"};
    std::vector<std::string> m_journal;
    std::vector<std::unique_ptr<Recorder>> m_storage;
    std::vector<Recorder*> m_handlers;
};

}  // namespace

TEST_F(EventHandlers, BroadcastsReachEveryHandlerInAddressOrder)
{
    std::vector<std::unique_ptr<Recorder>> handlers;
    for (char c : {'x', 'y', 'z'})
        handlers.push_back(std::make_unique<Recorder>(std::string(1, c), m_journal));
    std::vector<Recorder*> order;
    for (auto& h : handlers)
        order.push_back(h.get());
    // Sorting the addresses gives the expected walk order; the names x, y, z need not follow it.
    std::sort(order.begin(), order.end());

    m_controller.notifyOEMChanged();
    m_controller.notifyTranslationChanged();
    m_controller.notifySettingsChanged();
    m_controller.broadcastCommand("Run");
    // Three handlers times four broadcasts gives 12 entries. Each broadcast reaches all handlers
    // before the next one starts, so entries 0, 3, 6 and 9 open the four broadcasts.
    ASSERT_EQ(m_journal.size(), 12u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(m_controller.isRegistered(order[i]));
    // substr(2) drops the one-letter name and its colon, so "x:oem" becomes "oem".
    EXPECT_EQ(m_journal[0].substr(2), "oem");
    EXPECT_EQ(m_journal[3].substr(2), "translation");
    EXPECT_EQ(m_journal[6].substr(2), "settings");
    EXPECT_EQ(m_journal[9].substr(2), "Run");

    m_controller.broadcastNotification("hello");
    // The texts are compared by address: the same pointer in every handler means one string object
    // was passed to all.
    const std::string* first = handlers[0]->m_texts.at(0);
    for (auto& h : handlers)
        EXPECT_EQ(h->m_texts.at(0), first) << "every handler gets the same copy";

    // A handler without the GUI calls must take a command broadcast and the secondary-instance
    // signal without failing; nothing more is checked.
    Quiet quiet;
    m_controller.broadcastCommand("Ignored");
    m_controller.onSecondaryInstance();
}

TEST_F(EventHandlers, SecondaryInstanceLogsEvenWithoutHandlers)
{
    TestSupport::CaptureLog log;
    m_controller.onSecondaryInstance();
    EXPECT_TRUE(log.contains(Log::llDebug, "Signal from secondary instance"));
}

TEST_F(EventHandlers, TimerBroadcastSkipsHandlersWithoutATimer)
{
    Quiet quiet;
    Recorder ticking("t", m_journal);
    ASSERT_TRUE(m_controller.isRegistered(&quiet));
    tick();
    // Only the recorder ticks; quiet stays registered but is passed over.
    EXPECT_EQ(m_journal, (std::vector<std::string>{"t:tick"}));
}

TEST_F(EventHandlers, AddingTwiceAndRemovingOnceUnregisters)
{
    Quiet quiet;
    // The constructor already registered quiet, so this is a second add. One remove still
    // unregisters it, so registrations are not counted.
    m_controller.addEventHandler(&quiet);
    m_controller.removeEventHandler(&quiet);
    EXPECT_FALSE(m_controller.isRegistered(&quiet));
    m_controller.removeEventHandler(&quiet);  // no effect
    m_controller.addEventHandler(&quiet);
    EXPECT_TRUE(m_controller.isRegistered(&quiet));
}

TEST_F(EventHandlers, HandlerDestroyedDuringBroadcastIsNotCalledAgain)
{
    makeHandlers(3);
    Recorder* last = m_handlers[2];
    // During its own command, "a" destroys "c" through its owner; the broadcast must then skip "c"
    // and not call the destroyed object.
    m_handlers[0]->action = [&] {
        for (auto& owned : m_storage)
            if (owned.get() == last)
                owned.reset();
    };
    m_controller.broadcastCommand("Close");
    EXPECT_EQ(m_journal, (std::vector<std::string>{"a:Close", "b:Close"}));
    EXPECT_FALSE(m_controller.isRegistered(last));
    // A depth back at 0 shows the broadcast unwound normally after the destruction.
    EXPECT_EQ(m_controller.dispatchDepth(), 0);
}

TEST_F(EventHandlers, HandlerRemovingItselfDuringItsOwnCall)
{
    makeHandlers(2);
    Recorder* self = m_handlers[0];
    // "a" removes itself during its own call; "b" still gets Quit, and only the next broadcast
    // leaves "a" out.
    self->action = [&] { m_controller.removeEventHandler(self); };
    m_controller.broadcastCommand("Quit");
    EXPECT_FALSE(m_controller.isRegistered(self));
    m_controller.broadcastCommand("Again");
    EXPECT_EQ(m_journal, (std::vector<std::string>{"a:Quit", "b:Quit", "b:Again"}));
}

TEST_F(EventHandlers, HandlerCreatedDuringBroadcastIsCalledFromTheNextOne)
{
    makeHandlers(1);
    std::unique_ptr<Recorder> created;
    m_handlers[0]->action = [&] {
        if (!created) {
            created = std::make_unique<Recorder>("new", m_journal);
            EXPECT_FALSE(m_controller.isRegistered(created.get())) << "held back during the broadcast";
        }
    };
    tick();
    EXPECT_EQ(m_journal, std::vector<std::string>{"a:tick"});
    // The held-back registration takes effect once the broadcast that created the handler has
    // ended.
    EXPECT_TRUE(m_controller.isRegistered(created.get()));
    m_journal.clear();
    tick();
    // The new recorder's address relative to "a" is not known, so the test sorts the journal and
    // ignores order.
    std::sort(m_journal.begin(), m_journal.end());
    EXPECT_EQ(m_journal, (std::vector<std::string>{"a:tick", "new:tick"}));
}

TEST_F(EventHandlers, NestedBroadcastsSkipRemovedHandlersAndApplyChangesAtTheOuterEnd)
{
    makeHandlers(3);
    std::unique_ptr<Recorder> added;
    // The first handler's tick removes the third handler, adds a new one and sends a command;
    // the command runs nested inside the tick.
    m_handlers[0]->action = [&] {
        // Cleared first because the nested command calls "a"'s onCommand, which would otherwise
        // run this action again and recurse.
        m_handlers[0]->action = nullptr;
        m_controller.removeEventHandler(m_handlers[2]);
        added = std::make_unique<Recorder>("new", m_journal);
        m_controller.broadcastCommand("Nested");
        EXPECT_EQ(m_controller.dispatchDepth(), 1) << "the nested broadcast ended";
        EXPECT_TRUE(m_controller.isRegistered(m_handlers[2])) << "changes wait for the outer broadcast";
        EXPECT_FALSE(m_controller.isRegistered(added.get()));
    };
    tick();
    // "c" is skipped in both the nested and the outer broadcast, although its removal is only
    // applied at the end; the new recorder gets neither call.
    EXPECT_EQ(m_journal, (std::vector<std::string>{"a:tick", "a:Nested", "b:Nested", "b:tick"}));
    EXPECT_FALSE(m_controller.isRegistered(m_handlers[2]));
    EXPECT_TRUE(m_controller.isRegistered(added.get()));
    EXPECT_EQ(m_controller.dispatchDepth(), 0);
}

TEST_F(EventHandlers, RemovedAndAddedAgainDuringABroadcastStaysAndIsCalled)
{
    makeHandlers(2);
    m_handlers[0]->action = [&] {
        m_controller.removeEventHandler(m_handlers[1]);
        m_controller.addEventHandler(m_handlers[1]);
    };
    m_controller.broadcastCommand("Go");
    // "b" is still called because removing and re-adding it during the broadcast cancel each
    // other.
    EXPECT_EQ(m_journal, (std::vector<std::string>{"a:Go", "b:Go"}));
    EXPECT_TRUE(m_controller.isRegistered(m_handlers[1]));
}

TEST(EventHandlersWithoutController, HandlersOutlivingTheControllerTouchNothing)
{
    std::vector<std::string> journal;
    std::unique_ptr<Recorder> survivor;
    {
        TestSupport::TempRoot root("handlers");
        Controller controller("Trovik.oem");
        // Controller::instance points at the live controller and is back to null once it is
        // destroyed.
        EXPECT_EQ(Controller::instance, &controller);
        survivor = std::make_unique<Recorder>("s", journal);
        EXPECT_TRUE(controller.isRegistered(survivor.get()));
    }
    EXPECT_EQ(Controller::instance, nullptr);
    survivor.reset();  // must not reach the destroyed controller
    Recorder orphan("o", journal);  // no controller: not registered anywhere
}

}  // namespace EventHandlerTestUnit
