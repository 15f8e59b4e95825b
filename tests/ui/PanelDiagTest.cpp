// The self-test page: the names of results, and on emulated drives whose clock moves with the
// test's the progress of a test (by elapsed time, then by the drive's report), its end with the
// message and the gauge, cancelling, the last result of each kind, a failing test, and when
// the start button is offered.
#include "LayoutCheck.h"
#include "PanelTestFrame.h"

#include "ui/pages/PanelDiag.h"

#include <wx/bmpbuttn.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

namespace PanelDiagTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

TEST(PanelDiagNames, ResultsAndKinds)
{
    const std::pair<int, const char*> results[] = {
        {-3, "NeverStarted"},  {-2, "UnknownStatus"}, {-1, "Canceled"},       {0, "CompletedOK"},
        {1, "Aborted"},        {2, "AbortedByReset"}, {3, "AbortedByFatalError"}, {4, "CompletedUnknownFailure"},
        {5, "CompletedElectricalFailure"}, {6, "CompletedServoFailure"}, {7, "CompletedReadFailure"},
        {8, "CompletedHandlingError"}, {9, "UnknownStatus"}, {12, "UnknownStatus"}, {14, "UnknownStatus"},
        {15, "InProgress"}, {16, "UnknownStatus"}, {20, "UnknownStatus"}, {-4, "UnknownStatus"},
        {-5, "UnknownStatus"}, {2147483647, "UnknownStatus"}, {-2147483647 - 1, "UnknownStatus"},
    };
    for (const auto& [result, name] : results)
        EXPECT_EQ(PanelDiag::resultName(result), name) << result;
    const std::pair<int, const char*> kinds[] = {{0, "None"}, {1, "QuickSelfTest"}, {2, "ExtendedSelfTest"},
                                                 {3, "ConveyanceSelfTest"}, {4, "OfflineDataCollection"},
                                                 {5, ""}, {-1, ""}};
    for (const auto& [kind, name] : kinds)
        EXPECT_EQ(PanelDiag::kindName(kind), name) << kind;
}

// The quick test takes 5 minutes but the drive advertises 1, so the page's own estimate runs
// out before the drive is asked again; the extended one takes 10 minutes.
const char* const kMachine = R"(
  <drive path="/dev/veldrin/a" image="a.img" size="2M" short-test="300" short-poll="1" extended-test="600"/>
  <drive path="/dev/veldrin/bad" image="b.img" size="2M" short-test="60" self-test-result="read-failure"/>
  <drive path="/dev/veldrin/noext" image="c.img" size="2M" extended-poll="0"/>
)";

class PanelDiagDisplay : public PageTest::Fixture {
protected:
    void start()
    {
        startMachine(kMachine, [](Fixture& f) {
            f.drive("/dev/veldrin/a");
            f.drive("/dev/veldrin/bad");
            f.drive("/dev/veldrin/noext");
            f.m_manager->oem().group("Settings").addValue("StrictSMARTSelfTestRequirements", OEM::Variant::fromBool(true));
        });
    }
    void click(PanelDiag& page, int id)
    {
        wxCommandEvent event(wxEVT_BUTTON, id);
        page.GetEventHandler()->ProcessEvent(event);
    }
    void advance(const char* drive, u64 seconds, PanelDiag& page)
    {
        m_clock->advance({drive}, seconds);
        page.onTimer();
    }
    std::string status(PanelDiag& page) { return page.status()->GetLabel().utf8_string(); }
    Utils::TextVariables kind(const char* name, int progress = -1)
    {
        Utils::TextVariables v;
        v.set("SelfTestType", name);
        if (progress >= 0)
            v.set("Progress", static_cast<u32>(progress));
        return v;
    }
};

TEST_F(PanelDiagDisplay, AQuickTestRunsByTheClockThenByTheDriveAndEndsWithItsResult)
{
    start();
    activate("PD:/dev/veldrin/a");
    auto* page = showPage<PanelDiag>(SMARTDevice::stShort);
    EXPECT_EQ(page->GetId(), PanelDiag::kPageId);
    EXPECT_EQ(page->lastStatus()->GetLabel(), text("PanelDiag.SelfTestNeverStarted"));
    EXPECT_TRUE(page->startButton()->IsEnabled());
    EXPECT_FALSE(page->cancelButton()->IsEnabled());

    click(*page, PanelDiag::kStartId);
    ASSERT_TRUE(page->running());
    EXPECT_TRUE(m_manager->isBusy());
    EXPECT_FALSE(page->startButton()->IsEnabled());
    EXPECT_TRUE(page->cancelButton()->IsEnabled());
    EXPECT_EQ(status(*page), text("PanelDiag.SelfTestRunning", kind("QuickSelfTest", 0)));

    // Within the advertised minute: the page's estimate from the elapsed time.
    advance("/dev/veldrin/a", 30, *page);
    EXPECT_EQ(page->gauge()->GetValue(), 50);
    EXPECT_EQ(status(*page), text("PanelDiag.SelfTestRunning", kind("QuickSelfTest", 50)));
    // Past it, the drive is asked: 61 of 300 seconds leave 8 tenths.
    advance("/dev/veldrin/a", 31, *page);
    EXPECT_EQ(page->gauge()->GetValue(), 20);
    EXPECT_EQ(status(*page), text("PanelDiag.SelfTestRunningInaccurate", kind("QuickSelfTest", 20)));

    int gaugeWhileShown = -1;
    m_manager->whileShown = [&] { gaugeWhileShown = page->gauge()->GetValue(); };
    advance("/dev/veldrin/a", 300, *page);
    EXPECT_FALSE(page->running());
    EXPECT_FALSE(m_manager->isBusy());
    ASSERT_EQ(m_manager->messages.size(), 1u);
    Utils::TextVariables done = kind("QuickSelfTest");
    done.set("DiagnosticsStatus", static_cast<i32>(0));
    EXPECT_EQ(m_manager->messages[0].first, text("PanelDiag.MessageSelfTestCompletedOK", done));
    EXPECT_EQ(m_manager->messages[0].second, wxOK | wxCENTRE);
    EXPECT_EQ(m_manager->captions[0], text("PanelDiag.MessageCompletedTitle"));
    EXPECT_EQ(gaugeWhileShown, 100);
    EXPECT_EQ(page->gauge()->GetValue(), 0);
    EXPECT_EQ(status(*page), "");
    EXPECT_EQ(page->lastStatus()->GetLabel(), text("PanelDiag.SelfTestCompletedOK", done));
    // Once the test has ended, the description and the result still wrap whole on a page as
    // narrow as the main window's smallest.
    m_frame->SetClientSize(480, 340);
    m_frame->Show();
    flushEvents();
    const std::vector<std::string> cuts = LayoutCheck::cutsIn(*page);
    EXPECT_TRUE(cuts.empty()) << LayoutCheck::joined(cuts);

    // The last result is kept per kind: the extended page has none yet.
    m_frame->Destroy();
    m_frame = nullptr;
    auto* extended = showPage<PanelDiag>(SMARTDevice::stExtended);
    EXPECT_EQ(extended->lastStatus()->GetLabel(), text("PanelDiag.SelfTestNeverStarted"));
}

TEST_F(PanelDiagDisplay, CancellingEndsTheTestAsCanceled)
{
    start();
    activate("PD:/dev/veldrin/a");
    auto* page = showPage<PanelDiag>(SMARTDevice::stExtended);
    click(*page, PanelDiag::kStartId);
    ASSERT_TRUE(page->running());
    advance("/dev/veldrin/a", 30, *page);
    click(*page, PanelDiag::kCancelId);
    EXPECT_FALSE(page->running());
    EXPECT_FALSE(m_manager->isBusy());
    ASSERT_EQ(m_manager->messages.size(), 1u);
    EXPECT_EQ(m_manager->captions[0], text("PanelDiag.MessageFailedTitle"));
    Utils::TextVariables canceled = kind("ExtendedSelfTest");
    canceled.set("DiagnosticsStatus", static_cast<i32>(-1));
    EXPECT_EQ(m_manager->messages[0].first, text("PanelDiag.MessageSelfTestCanceled", canceled));
    EXPECT_EQ(status(*page), text("PanelDiag.SelfTestCanceled", kind("ExtendedSelfTest")));
    EXPECT_EQ(page->lastStatus()->GetLabel(), text("PanelDiag.SelfTestCanceled", canceled));
    EXPECT_EQ(page->gauge()->GetValue(), 0);
    // The drive no longer runs it: a new start is offered.
    EXPECT_TRUE(page->startButton()->IsEnabled());
}

TEST_F(PanelDiagDisplay, AFailedTestIsNamedAndStartIsOfferedOnlyWhenNothingRuns)
{
    start();
    activate("PD:/dev/veldrin/bad");
    auto* page = showPage<PanelDiag>(SMARTDevice::stShort);
    click(*page, PanelDiag::kStartId);
    advance("/dev/veldrin/bad", 61, *page);
    ASSERT_EQ(m_manager->messages.size(), 1u);
    Utils::TextVariables failed = kind("QuickSelfTest");
    failed.set("DiagnosticsStatus", static_cast<i32>(7));
    EXPECT_EQ(m_manager->messages[0].first, text("PanelDiag.MessageSelfTestCompletedReadFailure", failed));
    EXPECT_EQ(m_manager->captions[0], text("PanelDiag.MessageFailedTitle"));
    EXPECT_EQ(page->lastStatus()->GetLabel(), text("PanelDiag.SelfTestCompletedReadFailure", failed));

    // Busy elsewhere: no start.
    m_manager->setBusy();
    EXPECT_FALSE(page->startButton()->IsEnabled());
    m_manager->clearBusy();
    EXPECT_TRUE(page->startButton()->IsEnabled());
    // The drive runs a test of another kind: no start here, no cancel either.
    ASSERT_TRUE(device("PD:/dev/veldrin/bad")->smartDevice()->startSelfTest(SMARTDevice::stExtended));
    page->onStateChanged();
    EXPECT_FALSE(page->startButton()->IsEnabled());
    EXPECT_FALSE(page->cancelButton()->IsEnabled());
    device("PD:/dev/veldrin/bad")->smartDevice()->abortSelfTest();

    // With the strict option, an advertised polling time of 0 means not supported.
    activate("PD:/dev/veldrin/noext");
    m_frame->Destroy();
    m_frame = nullptr;
    auto* extended = showPage<PanelDiag>(SMARTDevice::stExtended);
    EXPECT_EQ(extended->description()->GetLabel(), text("PanelDiag.SelfTestNotSupported", kind("ExtendedSelfTest")));
    EXPECT_FALSE(extended->startButton()->IsEnabled());
    EXPECT_FALSE(extended->cancelButton()->IsEnabled());
}

// The description gives the drive's own duration in the unit a person thinks in.
TEST_F(PanelDiagDisplay, TheDescriptionSaysHowLongInMinutesOrHours)
{
    start();
    const std::pair<u32, const char*> durations[] = {
        {0, "takes less than a minute;"},  {60, "takes about one minute;"},  {120, "takes about 2 minutes;"},
        {600, "takes about 10 minutes;"},  {5340, "takes about 89 minutes;"}, {5400, "takes about 1.5 hours;"},
        {15480, "takes about 4.3 hours;"},
    };
    for (const auto& [seconds, phrase] : durations) {
        Utils::TextVariables variables;
        variables.set("PollingInterval", seconds);
        EXPECT_NE(text("PanelDiag.SelfTestDescription", variables).find(phrase), std::string::npos)
            << seconds << ": " << text("PanelDiag.SelfTestDescription", variables);
    }
    // The drive advertises one minute for its quick test and ten for its extended one.
    activate("PD:/dev/veldrin/a");
    auto* quick = showPage<PanelDiag>(SMARTDevice::stShort);
    EXPECT_NE(quick->description()->GetLabel().utf8_string().find("about one minute"), std::string::npos)
        << quick->description()->GetLabel();
}

TEST(PanelDiagRun, UnderAVirtualDisplay) { UITest::runUnderDisplay("PanelDiagDisplay.*"); }

}  // namespace

}  // namespace PanelDiagTestUnit
