// A byte size chosen between a minimum and a maximum: self-drawn Min, Dec and Def buttons, a
// text box with the size in decimal units (1.50 GB) and Inc and Max buttons. Dec and Inc repeat
// while held (first after 300 ms, then every 50 ms). A changed size is announced with a
// WXSizeControlEvent of the type EVT_WXSIZECONTROL_CHANGED. The control's id is always 13010.
#pragma once

#include "framework/gui/ParentBackgroundCache.h"
#include "runtime/Types.h"

#include <wx/bitmap.h>
#include <wx/containr.h>
#include <wx/control.h>
#include <wx/event.h>
#include <wx/timer.h>

#include <array>

class wxTextCtrl;

namespace WXUtils {

class WXSizeControlEvent : public wxNotifyEvent {
public:
    WXSizeControlEvent(wxEventType type = wxEVT_NULL, int id = 0, i64 value = 0)
        : wxNotifyEvent(type, id), m_value(value)
    {
    }
    i64 getValue() const { return m_value; }
    wxEvent* Clone() const override { return new WXSizeControlEvent(*this); }

private:
    i64 m_value;

    wxDECLARE_DYNAMIC_CLASS_NO_ASSIGN(WXSizeControlEvent);
};

wxDECLARE_EVENT(EVT_WXSIZECONTROL_CHANGED, WXSizeControlEvent);
// The text box's size was refused (its text is no size, or one outside the limits) or is accepted
// again: the event's int is the refusal (WXSizeControl::Refusal), its string the box's text and
// its value the size the text reads (0 when it is no size).
wxDECLARE_EVENT(EVT_WXSIZECONTROL_REFUSED, WXSizeControlEvent);

// A container for the keyboard: Tab stops at its text box, as at any other control's.
class WXSizeControl : public wxNavigationEnabled<wxControl> {
public:
    static constexpr wxWindowID kId = 13010;
    // Button indexes, left to right; None is no button.
    enum Button { Min = 0, Dec = 1, Def = 2, Inc = 3, Max = 4, None = 5 };
    // What is wrong with the size the text box shows: nothing, no size at all, or one below the
    // minimum or above the maximum (a size kept when the limits changed). A refused text is
    // drawn red and announced with EVT_WXSIZECONTROL_REFUSED.
    enum Refusal { Accepted = 0, NotASize = 1, BelowMinimum = 2, AboveMaximum = 3 };
    // Drawing states of a button, and the order of its four bitmaps.
    enum ButtonState { Normal = 0, Hover = 1, Pushing = 2, Disabled = 3 };

    static constexpr i64 kSmallStep = 128000;
    static constexpr i64 kMediumStep = 16000000;
    static constexpr i64 kLargeStep = 512000000;
    static constexpr i64 kSmallStepLimit = 1000000;
    static constexpr i64 kMediumStepLimit = 1000000000;
    static constexpr int kFirstRepeatMs = 300;
    static constexpr int kRepeatMs = 50;

    struct ParsedSize {
        i64 value = 0;
        bool valid = false;
    };

    WXSizeControl();
    WXSizeControl(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = 0,
                  const wxString& name = wxASCII_STR(wxControlNameStr));
    ~WXSizeControl() override;
    // Takes the id 13010, the default position, the given size and no border whatever is passed.
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0,
                const wxString& name = wxASCII_STR(wxControlNameStr));

    // The size as shown in the text box: three significant decimals truncated to two places
    // and a unit letter ("1.23 GB", "999.00 B").
    static wxString formatSelectedSize(i64 value, const wxString& unitSuffix);
    // A typed size: a decimal number with "." or "," and at most three fraction digits, an
    // optional unit letter (k M G T P E) and the optional suffix, both in either case. Valid
    // when it reads without overflow and lies within [minSize, maxSize].
    static ParsedSize parseSizeText(const wxString& text, const wxString& unitSuffix, i64 minSize, i64 maxSize);
    // The step Dec and Inc take from the size: small below 1,128,000, medium below
    // 1,016,000,000, large beyond.
    static i64 stepSize(i64 selectedSize);

    i64 getMinSize() const { return m_minSize; }
    i64 getMaxSize() const { return m_maxSize; }
    i64 getDefaultSize() const { return m_defaultSize; }
    i64 getSelectedSize() const { return m_selectedSize; }
    void setMinSize(i64 value);
    // The figure the box writes while it holds its minimum: a size at or above it that the box
    // shows whole (its owner names the least so, rounded up), so that the text never names less
    // than the minimum and, typed back, is never refused. Cleared by a new minimum; none (the
    // minimum's own digits) unless set.
    void setShownMinSize(i64 value);
    void setMaxSize(i64 value);
    void setDefaultSize(i64 value);
    // Stores a new size, rewrites the text box and sends one event; the same size sends none.
    void setSelectedSize(i64 value);
    void setUnitSuffix(const wxString& suffix);
    const wxString& unitSuffix() const { return m_unitSuffix; }
    void clampSelectedSize();
    Refusal refusal() const { return m_refusal; }
    const wxString& refusedText() const { return m_refusedText; }
    // The size the refused text reads (the size held where the box shows the text it wrote
    // itself); 0 for no refusal and for a text that is no size.
    i64 refusedSize() const { return m_refusedSize; }

    // Normal, hover, pushing and disabled bitmaps of one button.
    void setIncBitmaps(const wxBitmap& normal, const wxBitmap& hover, const wxBitmap& pushing, const wxBitmap& disabled);
    void setDecBitmaps(const wxBitmap& normal, const wxBitmap& hover, const wxBitmap& pushing, const wxBitmap& disabled);
    void setDefBitmaps(const wxBitmap& normal, const wxBitmap& hover, const wxBitmap& pushing, const wxBitmap& disabled);
    void setMinBitmaps(const wxBitmap& normal, const wxBitmap& hover, const wxBitmap& pushing, const wxBitmap& disabled);
    void setMaxBitmaps(const wxBitmap& normal, const wxBitmap& hover, const wxBitmap& pushing, const wxBitmap& disabled);

    wxTextCtrl* textBox() const { return m_textBox; }
    const wxRect& buttonRect(Button button) const { return m_buttonRects[button]; }
    int buttonState(Button button) const { return m_buttonStates[button]; }
    int hitTest(const wxPoint& point) const;
    void updateButtonStates();
    ParentBackgroundCache& backgroundCache() { return m_backgroundCache; }

protected:
    wxSize DoGetBestSize() const override;

private:
    void setBitmaps(Button button, const wxBitmap& normal, const wxBitmap& hover, const wxBitmap& pushing,
                    const wxBitmap& disabled);
    void layout();
    wxSize textExtent() const;
    // The text the box writes for a size it holds.
    wxString ownText(i64 value) const;
    // A text as a size, whatever the limits: the text the box writes for its minimum stands for
    // the minimum even where its cut digits read below it.
    ParsedSize readText(const wxString& text) const;
    // Writes the text again where it is the box's own and now reads otherwise.
    void rewriteOwnText(const wxString& before);
    void writeText();
    // Judges the text box's text against the limits: its colour, and the refusal event when
    // the verdict changed.
    void checkText();
    // A size from a button, kept within the limits.
    void selectClamped(i64 value);
    void step();
    void press(const wxPoint& position);
    void draw(wxDC& dc, bool buttons);

    void onEraseBackground(wxEraseEvent& event);
    void onPaint(wxPaintEvent& event);
    void onSize(wxSizeEvent& event);
    void onLeftDown(wxMouseEvent& event);
    void onLeftUp(wxMouseEvent& event);
    void onMotion(wxMouseEvent& event);
    void onCaptureLost(wxMouseCaptureLostEvent& event);
    void onTextKey(wxKeyEvent& event);
    void onTextKillFocus(wxFocusEvent& event);
    void onIdle(wxIdleEvent& event);
    void onTimer(wxTimerEvent& event);

    std::array<std::array<wxBitmap, 4>, 5> m_buttonBitmaps;
    ParentBackgroundCache m_backgroundCache;
    i64 m_minSize = 0;
    i64 m_maxSize = 1000000000000000LL;
    i64 m_selectedSize = 0;
    i64 m_defaultSize = 0;
    i64 m_shownMinSize = 0;
    wxString m_unitSuffix = "B";
    wxTextCtrl* m_textBox = nullptr;
    int m_hoverButton = None;
    std::array<int, 5> m_buttonStates{};
    int m_pressedButton = None;
    int m_stepDirection = 0;
    std::array<wxRect, 5> m_buttonRects;
    wxRect m_textRect;
    wxTimer m_stepTimer;
    bool m_textModified = false;
    Refusal m_refusal = Accepted;
    wxString m_refusedText;
    i64 m_refusedSize = 0;
    // Set once the best size was taken again with the shown text box's real frame.
    bool m_bestSizeRechecked = false;

    wxDECLARE_DYNAMIC_CLASS(WXSizeControl);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace WXUtils
