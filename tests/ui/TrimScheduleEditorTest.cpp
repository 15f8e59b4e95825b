// The TRIM schedule editor: the time text it accepts, and on the TRIM page of an emulated
// drive the check box over the service's states, the day and time edits and what they make of
// the drive's schedule record, the spin button's wrap at midnight both ways (pressed through
// GTK itself, and as a toolkit that steps past the limit reports it), and the record in the
// service's store after the manager's hand-over.
#include "PanelTestFrame.h"

#include "drives/TrimSchedule.h"
#include "framework/StoreWindowsRegistry.h"
#include "ui/pages/PanelOptimize.h"
#include "ui/pages/TrimScheduleEditor.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/spinbutt.h>
#include <wx/textctrl.h>

#include <dlfcn.h>


namespace TrimScheduleEditorTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

TEST(TrimScheduleTime, TheTextIsHoursColonMinutes)
{
    struct Case {
        const char* text;
        int minute;  // -1: refused
    };
    const Case cases[] = {
        {"7:5", 425}, {"08:30", 510}, {"8:30", 510}, {":30", 30}, {" 8 :\t30 ", 510}, {"23:59", 1439},
        {"0:0", 0},   {":", 0},       {"24:00", -1}, {"12:60", -1}, {"ab:10", -1}, {"1230", -1},
        {"-1:10", -1}, {"+1:10", -1}, {"1:2:3", -1}, {"99999999999:1", -1}, {"", -1}, {"1 2:00", -1},
    };
    for (const Case& c : cases) {
        int minute = -7;
        const bool parsed = TrimScheduleEditor::parseTime(c.text, minute);
        EXPECT_EQ(parsed, c.minute >= 0) << c.text;
        if (parsed) {
            EXPECT_EQ(minute, c.minute) << c.text;
        }
    }
    EXPECT_EQ(TrimScheduleEditor::timeText(25500), "07:05");
    EXPECT_EQ(TrimScheduleEditor::timeText(0), "00:00");
    EXPECT_EQ(TrimScheduleEditor::timeText(86399), "23:59");
}

const char* const kMachine = R"(<drive path="/dev/veldrin/t" image="t.img" size="2M"/>)";

class TrimScheduleDisplay : public PageTest::Fixture {
public:
    PanelOptimize* start()
    {
        startMachine(kMachine, [](Fixture& f) {
            f.m_devices->addVolume("LD:t", {"/mnt/t/"}, {"PD:t"});
            f.drive("/dev/veldrin/t", "PD:t", {"LD:t"});
        });
        PageTest::serviceState(m_root.path(), true, "active", 0);
        activate("PD:t");
        auto* p = showPage<PanelOptimize>();
        m_record = &device("PD:t")->schedule();
        return p;
    }
    void check(PanelOptimize& p, bool on)
    {
        p.scheduleCheck()->SetValue(on);
        wxCommandEvent event(wxEVT_CHECKBOX, PanelOptimize::kScheduleCheckId);
        event.SetInt(on ? 1 : 0);
        p.GetEventHandler()->ProcessEvent(event);
    }
    void chooseDay(PanelOptimize& p, int index)
    {
        p.dayChoice()->SetSelection(index);
        wxCommandEvent event(wxEVT_CHOICE, PanelOptimize::kDayChoiceId);
        event.SetInt(index);
        p.GetEventHandler()->ProcessEvent(event);
    }
    // Typing: the text control raises the text event itself (emptied quietly first, so that
    // the same text typed again is a change too).
    void type(PanelOptimize& p, const char* text)
    {
        p.timeText()->ChangeValue(wxEmptyString);
        p.timeText()->SetValue(text);
    }

    TrovikApp::TrimSchedule* m_record = nullptr;
};

TEST_F(TrimScheduleDisplay, CheckingAsksForTheServiceAndMakesADailySchedule)
{
    auto* p = start();
    forEachServiceCase([&] { check(*p, false); }, [&] { check(*p, true); },
                       [&] { return p->scheduleCheck()->GetValue() && m_record->enabled(); });
    // A drive without a schedule, checked: every day at 00:00, and changed.
    EXPECT_EQ(m_record->type(), TrovikApp::stDaily);
    EXPECT_EQ(m_record->data(), "0");
    EXPECT_TRUE(m_record->dirty());
    EXPECT_EQ(p->dayChoice()->GetSelection(), TrimScheduleEditor::kEveryDay);
    EXPECT_EQ(p->spinButton()->GetValue(), 0);
    EXPECT_EQ(p->timeText()->GetValue(), "00:00");
    EXPECT_TRUE(p->spinButton()->IsEnabled());
    EXPECT_TRUE(p->timeText()->IsEnabled());

    // Unchecking keeps day and time; only Enabled changes.
    type(*p, "7:5");
    m_record->setDirty(false);
    check(*p, false);
    EXPECT_FALSE(m_record->enabled());
    EXPECT_TRUE(m_record->dirty());
    EXPECT_EQ(m_record->data(), "25500");
    EXPECT_EQ(p->dayChoice()->GetSelection(), TrimScheduleEditor::kEveryDay);
    EXPECT_FALSE(p->dayChoice()->IsEnabled());
}

TEST_F(TrimScheduleDisplay, TimeAndDayGoIntoTheRecordAtOnce)
{
    auto* p = start();
    check(*p, true);
    struct Case {
        const char* typed;
        int spin;           // after typing
        const char* data;   // daily schedule data
    };
    const Case cases[] = {
        {"7:5", 425, "25500"}, {"08:30", 510, "30600"}, {"8:30", 510, "30600"}, {":30", 30, "1800"},
        {"24:00", 30, "1800"}, {"12:60", 30, "1800"},   {"ab:10", 30, "1800"},  {"1230", 30, "1800"},
    };
    for (const Case& c : cases) {
        type(*p, c.typed);
        EXPECT_EQ(p->spinButton()->GetValue(), c.spin) << c.typed;
        EXPECT_EQ(m_record->data(), c.data) << c.typed;
        // The text the user types stays as typed.
        EXPECT_EQ(p->timeText()->GetValue(), c.typed);
    }
    // Sunday is listed last and stored as day 0; Monday as 1.
    chooseDay(*p, TrimScheduleEditor::kSunday);
    EXPECT_EQ(m_record->type(), TrovikApp::stWeekly);
    EXPECT_EQ(m_record->data(), "0.1800");
    EXPECT_EQ(p->timeText()->GetValue(), "00:30");  // rewritten with the time
    chooseDay(*p, 1);
    EXPECT_EQ(m_record->data(), "1.1800");
    // A weekly record that does not parse shows no day.
    m_record->setWeekly(9, 60);
    p->refresh();
    EXPECT_EQ(p->dayChoice()->GetSelection(), wxNOT_FOUND);

    // Without an active drive the handlers change no record and the box asks nothing.
    chooseDay(*p, 1);
    const std::string before = m_record->data();
    activate("none");
    m_manager->messages.clear();
    PageTest::serviceState(m_root.path(), false, "active", 0);
    check(*p, true);
    type(*p, "9:00");
    chooseDay(*p, 3);
    EXPECT_EQ(m_record->data(), before);
    EXPECT_TRUE(m_manager->messages.empty());
}

// GTK's own step of a spin button, as pressing an arrow makes it.
void gtkStep(wxSpinButton& spin, bool up)
{
    using Spin = void (*)(void*, int, double);
    auto step = reinterpret_cast<Spin>(dlsym(RTLD_DEFAULT, "gtk_spin_button_spin"));
    ASSERT_NE(step, nullptr);
    step(spin.GetHandle(), up ? 0 /* GTK_SPIN_STEP_FORWARD */ : 1 /* GTK_SPIN_STEP_BACKWARD */, 1.0);
}

TEST_F(TrimScheduleDisplay, TheSpinButtonWrapsAtMidnightBothWays)
{
    auto* p = start();
    check(*p, true);
    wxSpinButton* spin = p->spinButton();
    type(*p, "23:59");
    ASSERT_EQ(spin->GetValue(), 1439);

    gtkStep(*spin, true);
    EXPECT_EQ(spin->GetValue(), 0);
    EXPECT_EQ(m_record->data(), "0");
    EXPECT_EQ(p->timeText()->GetValue(), "00:00");
    gtkStep(*spin, false);
    EXPECT_EQ(spin->GetValue(), 1439);
    EXPECT_EQ(m_record->data(), "86340");
    EXPECT_EQ(p->timeText()->GetValue(), "23:59");
    gtkStep(*spin, false);
    EXPECT_EQ(spin->GetValue(), 1438);
    EXPECT_EQ(p->timeText()->GetValue(), "23:58");

    // A toolkit that reports the step past the limit: the editor folds it and vetoes the step.
    type(*p, "23:59");
    wxSpinEvent up(wxEVT_SPIN_UP, PanelOptimize::kSpinId);
    up.SetPosition(1440);
    spin->GetEventHandler()->ProcessEvent(up);
    EXPECT_FALSE(up.IsAllowed());
    EXPECT_EQ(spin->GetValue(), 0);
    EXPECT_EQ(p->timeText()->GetValue(), "00:00");
    wxSpinEvent down(wxEVT_SPIN_DOWN, PanelOptimize::kSpinId);
    down.SetPosition(-1);
    spin->GetEventHandler()->ProcessEvent(down);
    EXPECT_FALSE(down.IsAllowed());
    EXPECT_EQ(spin->GetValue(), 1439);
    EXPECT_EQ(m_record->data(), "86340");
}

TEST_F(TrimScheduleDisplay, TheServiceStoreHoldsTheScheduleAfterTheHandOver)
{
    auto* p = start();
    check(*p, true);
    chooseDay(*p, 3);
    type(*p, "1:00");
    ASSERT_TRUE(m_record->dirty());
    ASSERT_TRUE(m_manager->storeServiceSettings());
    EXPECT_FALSE(m_record->dirty());
    auto store = Configuration::createRegistryStore(TrovikApp::scheduleRegistryPath(m_manager->oem()));
    auto tree = store->load();
    ASSERT_TRUE(tree);
    ASSERT_TRUE(tree->hasGroup(m_record->key())) << m_record->key();
    Configuration::Group* group = tree->getGroup(m_record->key());
    EXPECT_EQ(group->getValue("ScheduleData")->asString(), "3.3600");
    EXPECT_EQ(group->getValue("ScheduleType")->asInteger(), TrovikApp::stWeekly);
    EXPECT_EQ(group->getValue("Enabled")->asInteger(), 1);
}

TEST(TrimScheduleRun, UnderAVirtualDisplay) { UITest::runUnderDisplay("TrimScheduleDisplay.*"); }

}  // namespace

}  // namespace TrimScheduleEditorTestUnit
