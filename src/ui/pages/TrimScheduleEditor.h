// The schedule controls of the TRIM page: a check box that switches the drive's scheduled TRIM
// on, the day (every day or one weekday), and the time of day as a text and a spin button
// counting the minute of the day. Every edit goes into the drive's schedule record at once and
// marks it changed; the manager hands changed records to the service. Checking the box first
// makes sure the service is installed and running.
//
// GTK greys a spin button's arrow at its limit, so the spin button wraps by itself
// (wxSP_WRAP). Its wrap arrives as a step the other way (up at 23:59 is reported as a step down
// to 0), which the editor lets through and takes as the new minute; a toolkit that reports a
// step past the limit instead gets the value folded to the other end.
#pragma once

#include "runtime/Types.h"

#include <string>

class TrovikDevice;
class wxCheckBox;
class wxChoice;
class wxSpinButton;
class wxSpinEvent;
class wxStaticText;
class wxTextCtrl;
class wxWindow;

namespace TrovikApp {
class TrimSchedule;
}

class TrimScheduleEditor {
public:
    static constexpr int kLastMinute = 1439;
    // Day choice entries: every day, Monday .. Saturday, Sunday last.
    static constexpr int kEveryDay = 0;
    static constexpr int kSunday = 7;

    // The controls belong to the page.
    void attach(wxCheckBox* check, wxChoice* day, wxTextCtrl* time, wxSpinButton* spin);

    // The day list again in the current language; the selection stays.
    void fillDays();
    // Record -> controls. Without withTime the time text and spin button stay as they are.
    void showSchedule(const TrovikApp::TrimSchedule& record, bool withTime);
    // Controls -> record.
    void readSchedule(TrovikApp::TrimSchedule& record);

    // The handlers; device is the active drive or null. The page updates its controls after.
    void onScheduleCheck(TrovikDevice* device);
    void onDayChoice(TrovikDevice* device);
    void onTimeText(TrovikDevice* device);
    void onSpin(TrovikDevice* device);
    void onSpinUp(wxSpinEvent& event, TrovikDevice* device);
    void onSpinDown(wxSpinEvent& event, TrovikDevice* device);

    // "h:m" with whole decimal hours 0..23 and minutes 0..59, blanks and tabs around each part
    // ignored and an empty part read as 0: the minute of the day. False for anything else.
    static bool parseTime(const std::string& text, int& minuteOfDay);
    // The time text of a number of seconds after midnight: "%02i:%02i".
    static std::string timeText(u32 seconds);

    bool settingTime() const { return m_settingTime; }

private:
    // The spin button to a value, remembered as the value the editor has seen last.
    void setSpin(int minute);
    // The wrap folded to the other end of the range.
    void fold(wxSpinEvent& event, TrovikDevice* device, int to);
    void readAndShow(TrovikDevice* device, bool withTime);

    wxCheckBox* m_check = nullptr;
    wxChoice* m_day = nullptr;
    wxTextCtrl* m_time = nullptr;
    wxSpinButton* m_spin = nullptr;
    bool m_settingTime = false;
    int m_spinSeen = 0;
};
