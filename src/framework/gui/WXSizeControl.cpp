/*
 * A size entry: a text box between image buttons (Min, Dec and Def on the left; Inc and Max on the
 * right), all over the parent's background. m_selectedSize is kept between m_minSize and
 * m_maxSize. writeText shows it through formatSelectedSize in powers of 1000, and checkText reads
 * typed text with parseSizeText, turns the box red when it refuses the text, and sends
 * EVT_WXSIZECONTROL_REFUSED when the refusal changes. setSelectedSize sends
 * EVT_WXSIZECONTROL_CHANGED. Presses go through hitTest and press; Dec and Inc repeat on a timer.
 * The idle handler checks typed text and updates the button states.
 */
#include "framework/gui/WXSizeControl.h"

#include <wx/dcclient.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace WXUtils {

wxIMPLEMENT_DYNAMIC_CLASS(WXSizeControlEvent, wxNotifyEvent);
wxDEFINE_EVENT(EVT_WXSIZECONTROL_CHANGED, WXSizeControlEvent);
wxDEFINE_EVENT(EVT_WXSIZECONTROL_REFUSED, WXSizeControlEvent);

wxIMPLEMENT_DYNAMIC_CLASS(WXSizeControl, wxControl);

// Leaving the window goes to onMotion, which clears the hover. A double-click counts as a press,
// so quick clicks each step.
wxBEGIN_EVENT_TABLE(WXSizeControl, wxControl)
    EVT_ERASE_BACKGROUND(WXSizeControl::onEraseBackground)
    EVT_PAINT(WXSizeControl::onPaint)
    EVT_SIZE(WXSizeControl::onSize)
    EVT_LEFT_DOWN(WXSizeControl::onLeftDown)
    EVT_LEFT_DCLICK(WXSizeControl::onLeftDown)
    EVT_LEFT_UP(WXSizeControl::onLeftUp)
    EVT_MOTION(WXSizeControl::onMotion)
    EVT_LEAVE_WINDOW(WXSizeControl::onMotion)
    EVT_MOUSE_CAPTURE_LOST(WXSizeControl::onCaptureLost)
wxEND_EVENT_TABLE()

namespace {

// A letter's index is its power of 1000: k is 1, M is 2, up to E at 6. Index 0 is a space and
// means no letter; kUnitCount is the number of entries.
const char kUnitLetters[] = " kMGTPE";
// The letters as parseSizeText compares them, in upper case.
const char kUpperUnitLetters[] = " KMGTPE";
constexpr int kUnitCount = 7;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// ASCII letters compared without their case.
bool sameLetters(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

std::string trimmed(const std::string& text)
{
    // Only spaces and tabs are trimmed; text of nothing else becomes empty.
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool allDigits(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, without overflow.
bool readUnsigned(const std::string& digits, u64& value)
{
    value = 0;
    if (!allDigits(digits))
        return false;
    for (char c : digits) {
        // 18446744073709551616 overflows and is refused. Empty digits read as 0 and succeed, so
        // ".5k" reads its whole part as 0.
        if (__builtin_mul_overflow(value, u64{10}, &value) || __builtin_add_overflow(value, u64(c - '0'), &value))
            return false;
    }
    return true;
}

}  // namespace

wxString WXSizeControl::formatSelectedSize(i64 value, const wxString& unitSuffix)
{
    // Sizes are not negative while the limits hold; should one be, it is shown with its sign
    // rather than as the huge unsigned number its bits would make.
    const bool negative = value < 0;
    // Negating in unsigned arithmetic gives the magnitude even of INT64_MIN, which has no positive
    // i64.
    u64 v = negative ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
    u64 remainder = 0;
    int unit = 0;
    // Only the last division's remainder is kept, shown as hundredths by truncation. Example:
    // 1,234,567 gives 1234 k, then 1 with remainder 234, unit M, so "1.23 M"; 512 stays "512.00 "
    // with no letter.
    while (v >= 1000 && unit + 1 < kUnitCount) {
        remainder = v % 1000;
        v /= 1000;
        ++unit;
    }
    char text[48];
    std::snprintf(text, sizeof(text), "%s%llu.%02llu ", negative ? "-" : "", static_cast<unsigned long long>(v),
                  static_cast<unsigned long long>(remainder / 10));
    wxString result = wxString::FromUTF8(text);
    if (unit != 0)
        result += kUnitLetters[unit];
    return result + unitSuffix;
}

WXSizeControl::ParsedSize WXSizeControl::parseSizeText(const wxString& input, const wxString& unitSuffix,
                                                        i64 minSize, i64 maxSize)
{
    ParsedSize result;
    std::string text = trimmed(input.utf8_string());
    const std::string suffix = trimmed(unitSuffix.utf8_string());
    // Users type the unit as they write it ("1.6g", "12 kb"): the suffix and the unit letter
    // are read in either case.
    if (text.size() >= suffix.size() && sameLetters(text.substr(text.size() - suffix.size()), suffix))
        text = trimmed(text.substr(0, text.size() - suffix.size()));
    // Text that is empty once the unit suffix is removed gives the default result.
    if (text.empty())
        return result;

    u64 multiplier = 1;
    // strchr also finds the terminating null, hence the check of *letter. Trimming means the space
    // at index 0 is never the last character. Example: 'g' finds 'G' at index 3, so the multiplier
    // is 10^9.
    if (const char* letter = std::strchr(kUpperUnitLetters, upper(text.back())); letter && *letter) {
        for (long i = 0; i < letter - kUpperUnitLetters; ++i)
            multiplier *= 1000;
        text = trimmed(text.substr(0, text.size() - 1));
    }

    u64 fraction = 0;
    // A comma or a full stop, whichever comes first, separates the fraction.
    const std::size_t separator = text.find_first_of(",.");
    if (separator != std::string::npos) {
        // Thousandths of the unit: more than three digits would be a finer size than the text
        // box can mean, so they make the text invalid.
        std::string digits = text.substr(separator + 1);
        if (digits.size() > 3)
            return result;
        // The digits are padded to thousandths: ".6" gives 600 and ".25" gives 250.
        digits.append(3 - digits.size(), '0');
        if (!readUnsigned(digits, fraction))
            return result;
        text = text.substr(0, separator);
    }

    bool negative = false;
    std::string integer = text;
    // The sign is read last, after the unit letter and fraction are gone, so "-1.5k" works; a lone
    // sign is refused.
    if (!integer.empty() && (integer[0] == '-' || integer[0] == '+')) {
        negative = integer[0] == '-';
        integer.erase(0, 1);
        if (integer.empty())
            return result;
    }
    u64 whole = 0;
    if (!readUnsigned(integer, whole))
        return result;

    // The sign applies to the whole number, fraction included; any overflow makes it invalid.
    u64 magnitude = 0;
    // The fraction counts only with a unit letter, since 1 / 1000 is 0: "1.5" gives 1. "1.6g"
    // gives 1 x 10^9 + 600 x 10^6 = 1,600,000,000.
    if (__builtin_mul_overflow(whole, multiplier, &magnitude)
        || __builtin_add_overflow(magnitude, fraction * (multiplier / 1000), &magnitude))
        return result;
    // Refusing magnitudes above INT64_MAX keeps the negation below from overflowing.
    if (magnitude > static_cast<u64>(INT64_MAX))
        return result;
    result.value = negative ? -static_cast<i64>(magnitude) : static_cast<i64>(magnitude);
    // The value is kept even when out of range, so callers can report how far outside the limits
    // it is.
    result.valid = result.value >= minSize && result.value <= maxSize;
    return result;
}

i64 WXSizeControl::stepSize(i64 s)
{
    // The test is s < kSmallStepLimit + kSmallStep, so a size less than one small step above that
    // limit still moves by the small step, on the way down as well.
    if (s - kSmallStep < kSmallStepLimit)
        return kSmallStep;
    if (s - kMediumStep < kMediumStepLimit)
        return kMediumStep;
    return kLargeStep;
}

WXSizeControl::WXSizeControl() : m_backgroundCache(this)
{
    // Both constructors run this one, so the timer's events always come to this window.
    m_stepTimer.SetOwner(this);
}

WXSizeControl::WXSizeControl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                             const wxString& name)
    : WXSizeControl()
{
    Create(parent, id, pos, size, style, name);
}

WXSizeControl::~WXSizeControl()
{
    // The timer is stopped and the handlers unbound before the members go, so no timer, idle or
    // text-box event reaches a window being destroyed.
    m_stepTimer.Stop();
    Unbind(wxEVT_TIMER, &WXSizeControl::onTimer, this);
    Unbind(wxEVT_IDLE, &WXSizeControl::onIdle, this);
    if (m_textBox) {
        m_textBox->Unbind(wxEVT_KEY_DOWN, &WXSizeControl::onTextKey, this);
        m_textBox->Unbind(wxEVT_KEY_UP, &WXSizeControl::onTextKey, this);
        m_textBox->Unbind(wxEVT_CHAR, &WXSizeControl::onTextKey, this);
        m_textBox->Unbind(wxEVT_KILL_FOCUS, &WXSizeControl::onTextKillFocus, this);
    }
}

bool WXSizeControl::Create(wxWindow* parent, wxWindowID, const wxPoint&, const wxSize& size, long,
                           const wxString& name)
{
    // The control always takes kId and ignores the id, position and style given; only the size is
    // used.
    if (!wxControl::Create(parent, kId, wxDefaultPosition, size, wxBORDER_NONE, wxDefaultValidator, name))
        return false;
    m_textBox = new wxTextCtrl(this, wxID_ANY, wxEmptyString, m_textRect.GetPosition(), m_textRect.GetSize(),
                               wxBORDER_STATIC, wxDefaultValidator, "text");
    m_textBox->Bind(wxEVT_KEY_DOWN, &WXSizeControl::onTextKey, this);
    m_textBox->Bind(wxEVT_KEY_UP, &WXSizeControl::onTextKey, this);
    m_textBox->Bind(wxEVT_CHAR, &WXSizeControl::onTextKey, this);
    m_textBox->Bind(wxEVT_KILL_FOCUS, &WXSizeControl::onTextKillFocus, this);
    Bind(wxEVT_IDLE, &WXSizeControl::onIdle, this);
    Bind(wxEVT_TIMER, &WXSizeControl::onTimer, this);
    // layout places the text box before the first text is written into it.
    layout();
    updateButtonStates();
    writeText();
    return true;
}

wxString WXSizeControl::ownText(i64 value) const
{
    // At the minimum, a larger shown minimum is displayed in its place. For example, with a
    // minimum of 0 and a shown minimum of 1000, the text reads "1.00 k" followed by the suffix.
    return formatSelectedSize(value == m_minSize && m_shownMinSize > m_minSize ? m_shownMinSize : value, m_unitSuffix);
}

WXSizeControl::ParsedSize WXSizeControl::readText(const wxString& text) const
{
    // Parsing against the full i64 range makes valid mean only well formed; the limits are checked
    // by the callers.
    ParsedSize parsed = parseSizeText(text, m_unitSuffix, INT64_MIN, INT64_MAX);
    // The minimum's own text, truncated to two decimals, can read back lower than the minimum:
    // 1,234,567 shows as "1.23 M" and reads as 1,230,000. Such text is taken as the minimum
    // itself.
    if (parsed.valid && parsed.value < m_minSize &&
        parsed.value == parseSizeText(ownText(m_minSize), m_unitSuffix, INT64_MIN, INT64_MAX).value)
        parsed.value = m_minSize;
    return parsed;
}

void WXSizeControl::rewriteOwnText(const wxString& before)
{
    // Only a box still showing the old own text is rewritten, so the limits changing never
    // overwrites what the user typed.
    if (m_textBox && m_textBox->GetValue() == before && ownText(m_selectedSize) != before)
        writeText();
}

void WXSizeControl::writeText()
{
    if (!m_textBox)
        return;
    m_textBox->SetValue(ownText(m_selectedSize));
    // A size set from outside may lie beyond the limits (one kept from other limits): red.
    checkText();
}

void WXSizeControl::checkText()
{
    if (!m_textBox)
        return;
    const wxString text = m_textBox->GetValue();
    i64 value = m_selectedSize;
    Refusal refusal = Accepted;
    // The text the control wrote itself stands for the exact size it holds (its two shown
    // decimals read back would make a lower size).
    if (text != ownText(m_selectedSize)) {
        const ParsedSize parsed = readText(text);
        value = parsed.value;
        if (!parsed.valid)
            refusal = NotASize;
    }
    if (refusal == Accepted)
        refusal = value < m_minSize ? BelowMinimum : value > m_maxSize ? AboveMaximum : Accepted;
    const wxColour colour = refusal == Accepted ? *wxWHITE : *wxRED;
    if (m_textBox->GetBackgroundColour() != colour) {
        m_textBox->SetBackgroundColour(colour);
        m_textBox->Refresh();
    }
    const wxString refusedText = refusal == Accepted ? wxString() : text;
    // m_refusedSize holds a size only for refusals by the limits; it is 0 for accepted text and
    // for text that is not a size.
    m_refusedSize = refusal == Accepted || refusal == NotASize ? 0 : value;
    // The event goes out only when the refusal or the refused text changes. Going back to Accepted
    // sends one too, with the refusal in its int and the text in its string.
    if (refusal == m_refusal && refusedText == m_refusedText)
        return;
    m_refusal = refusal;
    m_refusedText = refusedText;
    WXSizeControlEvent event(EVT_WXSIZECONTROL_REFUSED, GetId(), refusal == NotASize ? 0 : value);
    event.SetInt(refusal);
    event.SetString(text);
    event.SetEventObject(this);
    GetEventHandler()->ProcessEvent(event);
}

void WXSizeControl::setMinSize(i64 value)
{
    // The text is taken before any change, so rewriteOwnText can tell whether the box still shows
    // it.
    const wxString before = ownText(m_selectedSize);
    // A new minimum drops the shown minimum, so setShownMinSize must come after setMinSize.
    if (value != m_minSize)
        m_shownMinSize = 0;
    m_minSize = value;
    // The maximum is raised to a new minimum above it, so the range is never empty.
    if (m_maxSize < m_minSize)
        m_maxSize = m_minSize;
    clampSelectedSize();
    rewriteOwnText(before);
    checkText();
    updateButtonStates();
}

void WXSizeControl::setShownMinSize(i64 value)
{
    const wxString before = ownText(m_selectedSize);
    m_shownMinSize = value;
    rewriteOwnText(before);
    checkText();
}

void WXSizeControl::setMaxSize(i64 value)
{
    m_maxSize = std::max(value, m_minSize);
    clampSelectedSize();
    checkText();
    updateButtonStates();
}

void WXSizeControl::setDefaultSize(i64 value)
{
    m_defaultSize = value;
    updateButtonStates();
}

void WXSizeControl::clampSelectedSize()
{
    // Clamping rewrites the text but sends no change event.
    const i64 clamped = std::clamp(m_selectedSize, m_minSize, m_maxSize);
    if (clamped == m_selectedSize)
        return;
    m_selectedSize = clamped;
    writeText();
}

void WXSizeControl::setSelectedSize(i64 value)
{
    // Setting the size it already holds does nothing and sends no event.
    if (value == m_selectedSize)
        return;
    // The value is not clamped here. A size beyond the limits is shown, and checkText turns it
    // red.
    m_selectedSize = value;
    writeText();
    updateButtonStates();
    WXSizeControlEvent event(EVT_WXSIZECONTROL_CHANGED, GetId(), value);
    event.SetEventObject(this);
    GetEventHandler()->ProcessEvent(event);
}

void WXSizeControl::selectClamped(i64 value)
{
    setSelectedSize(std::clamp(value, m_minSize, m_maxSize));
}

void WXSizeControl::setUnitSuffix(const wxString& suffix)
{
    if (suffix == m_unitSuffix)
        return;
    m_unitSuffix = suffix;
    InvalidateBestSize();
    writeText();
}

void WXSizeControl::setBitmaps(Button button, const wxBitmap& normal, const wxBitmap& hover, const wxBitmap& pushing,
                               const wxBitmap& disabled)
{
    // Indexed by button state: normal, hover, pushing, disabled.
    m_buttonBitmaps[button] = {normal, hover, pushing, disabled};
    layout();
    InvalidateBestSize();
    Refresh(true);
}

void WXSizeControl::setIncBitmaps(const wxBitmap& n, const wxBitmap& h, const wxBitmap& p, const wxBitmap& d)
{
    setBitmaps(Inc, n, h, p, d);
}

void WXSizeControl::setDecBitmaps(const wxBitmap& n, const wxBitmap& h, const wxBitmap& p, const wxBitmap& d)
{
    setBitmaps(Dec, n, h, p, d);
}

void WXSizeControl::setDefBitmaps(const wxBitmap& n, const wxBitmap& h, const wxBitmap& p, const wxBitmap& d)
{
    setBitmaps(Def, n, h, p, d);
}

void WXSizeControl::setMinBitmaps(const wxBitmap& n, const wxBitmap& h, const wxBitmap& p, const wxBitmap& d)
{
    setBitmaps(Min, n, h, p, d);
}

void WXSizeControl::setMaxBitmaps(const wxBitmap& n, const wxBitmap& h, const wxBitmap& p, const wxBitmap& d)
{
    setBitmaps(Max, n, h, p, d);
}

wxSize WXSizeControl::textExtent() const
{
    // Measured by the text box itself, with the font it shows the value in (a style may have
    // given it another one since it was made).
    const wxString widest = "999.99 M" + m_unitSuffix;
    return m_textBox ? m_textBox->GetTextExtent(widest) : GetTextExtent(widest);
}

wxSize WXSizeControl::DoGetBestSize() const
{
    const wxSize text = textExtent();
    // The box needs the text and its own frame and padding, which the toolkit knows.
    int width = m_textBox ? std::max(text.x + 6, m_textBox->GetSizeFromTextSize(text.x).x) : text.x + 6;
    int height = text.y + 2;
    for (const auto& bitmaps : m_buttonBitmaps) {
        if (bitmaps[Normal].IsOk()) {
            // Each button with a normal bitmap adds its width and a gap of 5; the tallest bitmap
            // sets the height.
            width += bitmaps[Normal].GetWidth() + 5;
            height = std::max(height, bitmaps[Normal].GetHeight());
        }
    }
    return wxSize(width, height);
}

void WXSizeControl::layout()
{
    const wxSize client = GetClientSize();
    // A button is centred vertically; its hit rectangle is one pixel wider and taller than its
    // bitmap.
    auto place = [&](Button button, int left) {
        const wxBitmap& bitmap = m_buttonBitmaps[button][Normal];
        const int top = (client.y - bitmap.GetHeight()) / 2;
        m_buttonRects[button] = wxRect(left, top, bitmap.GetWidth() + 1, bitmap.GetHeight() + 1);
    };
    int x = 0;
    // Buttons without a normal bitmap get an empty rectangle at the current x, which hitTest
    // skips.
    for (Button button : {Min, Dec, Def}) {
        if (m_buttonBitmaps[button][Normal].IsOk()) {
            place(button, x);
            x += m_buttonBitmaps[button][Normal].GetWidth() + 5;
        } else {
            m_buttonRects[button] = wxRect(x, 0, 0, 0);
        }
    }
    int right = client.x;
    // Max sits at the right edge, with Inc to its left.
    for (Button button : {Max, Inc}) {
        if (m_buttonBitmaps[button][Normal].IsOk()) {
            place(button, right - m_buttonBitmaps[button][Normal].GetWidth());
            right = m_buttonRects[button].x - 5;
        } else {
            m_buttonRects[button] = wxRect(right, 0, 0, 0);
        }
    }
    const wxSize text = textExtent();
    // The text box takes the space between the two groups, never a negative width.
    m_textRect = wxRect(x, (client.y - text.y - 2) / 2, std::max(right - x, 0), text.y + 3);
    if (m_textBox) {
        m_textBox->Move(m_textRect.GetPosition());
        m_textBox->SetSize(m_textRect.GetSize());
    }
}

int WXSizeControl::hitTest(const wxPoint& point) const
{
    for (Button button : {Dec, Inc, Def, Min, Max})
        if (!m_buttonRects[button].IsEmpty() && m_buttonRects[button].Contains(point))
            return button;
    return None;
}

void WXSizeControl::updateButtonStates()
{
    const bool enabled = IsEnabled();
    // Min and Dec are active above the minimum, Inc and Max below the maximum, and Def away from
    // the default.
    const std::array<bool, 5> active = {
        m_selectedSize > m_minSize,      // Min
        m_selectedSize > m_minSize,      // Dec
        m_selectedSize != m_defaultSize, // Def
        m_selectedSize < m_maxSize,      // Inc
        m_selectedSize < m_maxSize,      // Max
    };
    bool changed = false;
    for (int button = 0; button < 5; ++button) {
        int state = Disabled;
        if (enabled && active[button])
            state = button != m_hoverButton ? Normal : (button == m_pressedButton ? Pushing : Hover);
        if (state != m_buttonStates[button]) {
            m_buttonStates[button] = state;
            changed = true;
        }
    }
    // The idle handler calls this every time, so only a changed state repaints.
    if (changed)
        Refresh(false);
}

void WXSizeControl::step()
{
    const i64 s = m_selectedSize;
    i64 next = 0;
    // An overflowing step goes to the limit in its direction, and selectClamped then keeps it
    // within range.
    if (__builtin_add_overflow(s, m_stepDirection * stepSize(s), &next))
        next = m_stepDirection > 0 ? m_maxSize : m_minSize;
    selectClamped(next);
}

void WXSizeControl::press(const wxPoint& position)
{
    m_pressedButton = hitTest(position);
    // The mouse is captured even off the buttons, so the release is always seen.
    if (!HasCapture())
        CaptureMouse();
    m_hoverButton = m_pressedButton;
    // The states are updated before the Disabled check, so it tests what is drawn now.
    updateButtonStates();
    // A button drawn disabled does nothing.
    if (m_pressedButton == None || m_buttonStates[m_pressedButton] == Disabled)
        return;
    switch (m_pressedButton) {
    case Min: selectClamped(m_minSize); break;
    case Max: selectClamped(m_maxSize); break;
    case Def:
        // Def raises the maximum to a default above it, directly, so the default can always be
        // selected.
        if (m_defaultSize > m_maxSize)
            m_maxSize = m_defaultSize;
        selectClamped(m_defaultSize);
        break;
    case Dec:
    case Inc:
        m_stepDirection = m_pressedButton == Inc ? 1 : -1;
        // The first repeat waits kFirstRepeatMs; the press itself steps once at once.
        m_stepTimer.Start(kFirstRepeatMs, wxTIMER_ONE_SHOT);
        step();
        break;
    default: break;
    }
}

void WXSizeControl::draw(wxDC& dc, bool buttons)
{
    m_backgroundCache.draw(dc, true);
    if (!buttons)
        return;
    // A button without a bitmap for its state draws nothing.
    for (Button button : {Inc, Dec, Def, Min, Max}) {
        const wxBitmap& bitmap = m_buttonBitmaps[button][m_buttonStates[button]];
        if (bitmap.IsOk())
            dc.DrawBitmap(bitmap, m_buttonRects[button].GetTopLeft(), true);
    }
}

void WXSizeControl::onEraseBackground(wxEraseEvent& event)
{
    // On erase only the background is drawn; the buttons are drawn in the paint handler.
    paintOnEraseDC(event, this, [this](wxDC& dc) { draw(dc, false); });
}

void WXSizeControl::onPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    draw(dc, true);
}

void WXSizeControl::onSize(wxSizeEvent& event)
{
    layout();
    Refresh();
    event.Skip();
}

void WXSizeControl::onLeftDown(wxMouseEvent& event)
{
    press(event.GetPosition());
}

void WXSizeControl::onLeftUp(wxMouseEvent& event)
{
    m_pressedButton = None;
    if (HasCapture())
        ReleaseMouse();
    // After the release the hover is taken from where the mouse is now.
    m_hoverButton = hitTest(event.GetPosition());
    updateButtonStates();
    m_stepTimer.Stop();
}

void WXSizeControl::onMotion(wxMouseEvent& event)
{
    // Leaving the window clears the hover, whatever the position says.
    const int hover = event.Leaving() ? None : hitTest(event.GetPosition());
    if (hover != m_hoverButton) {
        m_hoverButton = hover;
        updateButtonStates();
    }
    event.Skip();
}

void WXSizeControl::onCaptureLost(wxMouseCaptureLostEvent&)
{
    m_pressedButton = None;
    updateButtonStates();
    m_stepTimer.Stop();
}

void WXSizeControl::onTimer(wxTimerEvent& event)
{
    event.Skip();
    // Repeats step only while the pressed button is under the mouse; dragging off pauses them
    // without stopping the timer.
    if (m_pressedButton == None || m_hoverButton != m_pressedButton)
        return;
    // The first one-shot tick restarts the timer as a continuous one at kRepeatMs.
    if (m_stepTimer.GetInterval() == kFirstRepeatMs)
        m_stepTimer.Start(kRepeatMs, wxTIMER_CONTINUOUS);
    step();
}

void WXSizeControl::onTextKey(wxKeyEvent& event)
{
    // The text is checked on the next idle, once the box's value shows the key's effect.
    m_textModified = true;
    event.Skip();
}

void WXSizeControl::onIdle(wxIdleEvent& event)
{
    event.Skip();
    if (m_textModified && m_textBox) {
        checkText();
        m_textModified = false;
    }
    // The toolkit knows the text box's real frame and padding only once the box is shown; a
    // best size taken before that is too small, so the control asks again and its parent lays
    // it out anew.
    if (!m_bestSizeRechecked && m_textBox && m_textBox->IsShownOnScreen()) {
        m_bestSizeRechecked = true;
        const int need = m_textBox->GetSizeFromTextSize(textExtent().x).x;
        if (m_textRect.width < need) {
            InvalidateBestSize();
            if (wxWindow* parent = GetParent())
                parent->Layout();
        }
    }
    // Running on every idle picks up enable changes, which this control does not handle itself.
    updateButtonStates();
}

void WXSizeControl::onTextKillFocus(wxFocusEvent& event)
{
    event.Skip();
    // The text the control wrote itself stands for the exact size it holds: read back, its two
    // shown decimals would make a lower size (the maximum 2,129,000,000 shows as "2.12 GB").
    // Only a text the user changed is a new size.
    if (m_textBox->GetValue() == ownText(m_selectedSize)) {
        checkText();
        return;
    }
    const ParsedSize parsed = readText(m_textBox->GetValue());
    if (!parsed.valid || parsed.value < m_minSize || parsed.value > m_maxSize) {
        // Refused: the size held stays, and the owner hears why the text is not taken.
        checkText();
        return;
    }
    // A typed size is a change like any other: the owner hears of it.
    setSelectedSize(parsed.value);
    // When the typed size equals the one held, setSelectedSize returns early, so the text is
    // rewritten here anyway: "1000" becomes "1.00 k" followed by the suffix.
    writeText();
}

}  // namespace WXUtils
