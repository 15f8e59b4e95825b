/*
 * Keeps the TRIM page's schedule controls and the active drive's TrimSchedule record in step. Each
 * handler reads every control into the record (readSchedule), then writes the record back to the
 * controls (showSchedule), so the controls end up showing what the record now holds. attach must
 * come before any other call. The time is held twice, as text and as the spin button's minute of
 * the day. m_settingTime keeps the text event that showSchedule raises from being read back, and
 * m_spinSeen keeps the last spin value so a step past either end can be recognised and folded.
 */
#include "ui/pages/TrimScheduleEditor.h"

#include "drives/TrimSchedule.h"
#include "framework/gui/WXText.h"
#include "runtime/StringUtils.h"
#include "ui/TrovikDevice.h"
#include "ui/pages/DrivePageParts.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/spinbutt.h>
#include <wx/textctrl.h>

#include <charconv>
#include <cstdio>


namespace {

// A whole decimal number of digits only; the empty text is 0.
bool wholeNumber(const std::string& text, int& value)
{
    // Set first, so empty text yields 0 and a refused text still leaves a defined value.
    value = 0;
    if (text.empty())
        return true;
    // Only digits pass, so a sign, a blank or a '+' is refused here; from_chars on its own would
    // accept a leading '-'.
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A digit run too long for int, such as "99999999999", makes from_chars report
    // result_out_of_range and is refused. The parse must also consume the whole text.
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

void TrimScheduleEditor::attach(wxCheckBox* check, wxChoice* day, wxTextCtrl* time, wxSpinButton* spin)
{
    m_check = check;
    m_day = day;
    m_time = time;
    m_spin = spin;
    // Starting from the value shown means the first wrap check in onSpinUp or onSpinDown compares
    // against what the user sees.
    m_spinSeen = spin->GetValue();
}

void TrimScheduleEditor::fillDays()
{
    auto& m = manager();
    // The index is kept across Clear and put back. The list is rebuilt in the same order, so 0 is
    // still every day and kSunday is still Sunday.
    const int selection = m_day->GetSelection();
    m_day->Freeze();
    m_day->Clear();
    m_day->Append(wxFromWide(m.translate("PanelOptimize.ScheduleEveryDay")));
    m_day->Append(wxFromWide(m.translate("PanelOptimize.ScheduleMonday")));
    m_day->Append(wxFromWide(m.translate("PanelOptimize.ScheduleTuesday")));
    m_day->Append(wxFromWide(m.translate("PanelOptimize.ScheduleWednesday")));
    m_day->Append(wxFromWide(m.translate("PanelOptimize.ScheduleThursday")));
    m_day->Append(wxFromWide(m.translate("PanelOptimize.ScheduleFriday")));
    m_day->Append(wxFromWide(m.translate("PanelOptimize.ScheduleSaturday")));
    m_day->Append(wxFromWide(m.translate("PanelOptimize.ScheduleSunday")));
    m_day->SetSelection(selection);
    m_day->Thaw();
}

std::string TrimScheduleEditor::timeText(u32 seconds)
{
    char text[16];
    // The hours are not reduced modulo 24. For 3900 s, 3900/3600 = 1 and (3900/60)%60 = 65%60 = 5,
    // which gives "01:05".
    std::snprintf(text, sizeof text, "%02i:%02i", static_cast<int>(seconds / 3600), static_cast<int>((seconds / 60) % 60));
    return text;
}

void TrimScheduleEditor::setSpin(int minute)
{
    m_spin->SetValue(minute);
    m_spinSeen = minute;
}

void TrimScheduleEditor::showSchedule(const TrovikApp::TrimSchedule& record, bool withTime)
{
    m_check->SetValue(record.enabled());
    switch (record.type()) {
    case TrovikApp::stDaily:
        m_day->SetSelection(kEveryDay);
        break;
    case TrovikApp::stWeekly: {
        i32 day = 0;
        i32 seconds = 0;
        // parseWeekly gives 0 for Sunday, which the choice lists last at kSunday. Monday to
        // Saturday, 1 to 6, match the choice index directly.
        if (TrovikApp::parseWeekly(record.data(), &day, &seconds))
            m_day->SetSelection(day == 0 ? kSunday : day);
        else
            m_day->SetSelection(wxNOT_FOUND);
        break;
    }
    default:
        m_day->SetSelection(wxNOT_FOUND);
        // The text event this raises finds no ':' and changes nothing.
        m_time->SetValue(wxEmptyString);
        // A record of any other type has no time to show, so the time step below is skipped.
        return;
    }
    if (!withTime)
        return;
    // The record keeps seconds and the spin keeps minutes: 45000 s becomes minute 750, which is
    // "12:30".
    const u32 seconds = static_cast<u32>(record.timeOfDay());
    setSpin(static_cast<int>(seconds / 60));
    // SetValue raises a text event, and onTimeText returns early while this is set, so the text
    // just written is not parsed back into the record.
    m_settingTime = true;
    m_time->SetValue(timeText(seconds));
    m_settingTime = false;
}

void TrimScheduleEditor::readSchedule(TrovikApp::TrimSchedule& record)
{
    // The record is marked dirty only when the check state actually differs from it.
    if (record.enabled() != m_check->GetValue()) {
        record.setEnabled(m_check->GetValue());
        record.setDirty(true);
    }
    // Spin minute to seconds: 750 becomes 45000.
    const int seconds = m_spin->GetValue() * 60;
    const int selection = m_day->GetSelection();
    if (selection == kEveryDay)
        record.setDaily(seconds);
    else if (selection >= 1 && selection <= 6)
        record.setWeekly(selection, seconds);
    else if (selection == kSunday)
        record.setWeekly(0, seconds);
    else if (m_check->GetValue())
        record.setDaily(0);
    else if (record.type() != TrovikApp::stNone || !record.data().empty())
        record.clear();
}

void TrimScheduleEditor::readAndShow(TrovikDevice* device, bool withTime)
{
    if (!device)
        return;
    // Writing back and then re-showing brings the controls into line with the record, for example
    // the day choice after the box was checked with no day chosen.
    readSchedule(device->schedule());
    showSchedule(device->schedule(), withTime);
}

void TrimScheduleEditor::onScheduleCheck(TrovikDevice* device)
{
    if (!device)
        return;
    // The check needs the service. When ensureServiceRunning fails, the box is unchecked before
    // the read, so the record stays disabled.
    if (m_check->GetValue() && !DrivePage::ensureServiceRunning("PanelOptimize."))
        m_check->SetValue(false);
    readAndShow(device, true);
}

void TrimScheduleEditor::onDayChoice(TrovikDevice* device) { readAndShow(device, true); }

bool TrimScheduleEditor::parseTime(const std::string& text, int& minuteOfDay)
{
    // Only the first colon splits the text. In "1:2:3" the minutes part is "2:3", which
    // wholeNumber refuses.
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    int hours = 0;
    int minutes = 0;
    if (!wholeNumber(Utils::trim(text.substr(0, colon)), hours) ||
        !wholeNumber(Utils::trim(text.substr(colon + 1)), minutes))
        return false;
    // "24:00" and "7:60" are refused. "7:" reads its empty minutes as 0 and gives 420.
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59)
        return false;
    minuteOfDay = hours * 60 + minutes;
    return true;
}

void TrimScheduleEditor::onTimeText(TrovikDevice* device)
{
    if (!device || m_settingTime)
        return;
    int minute = 0;
    // Text without a colon or out of range is ignored while the user types, and the record stays
    // as it was.
    if (!parseTime(m_time->GetValue().utf8_string(), minute))
        return;
    setSpin(minute);
    // Without the time, so the text the user is typing is not rewritten.
    readAndShow(device, false);
}

void TrimScheduleEditor::onSpin(TrovikDevice* device)
{
    m_spinSeen = m_spin->GetValue();
    readAndShow(device, true);
}

void TrimScheduleEditor::fold(wxSpinEvent& event, TrovikDevice* device, int to)
{
    // Veto stops the toolkit from applying its own step. readAndShow with the time then rewrites
    // the text to match the folded minute.
    setSpin(to);
    event.Veto();
    readAndShow(device, true);
}

void TrimScheduleEditor::onSpinUp(wxSpinEvent& event, TrovikDevice* device)
{
    // A step up from the last minute: the toolkit did not wrap, so the editor does.
    if (m_spinSeen == kLastMinute && event.GetPosition() > kLastMinute)
        fold(event, device, 0);
    else
        event.Skip();
}

void TrimScheduleEditor::onSpinDown(wxSpinEvent& event, TrovikDevice* device)
{
    // The mirror case: at 0, a reported -1 folds to kLastMinute (1439, that is 23:59).
    if (m_spinSeen == 0 && event.GetPosition() < 0)
        fold(event, device, kLastMinute);
    else
        event.Skip();
}
