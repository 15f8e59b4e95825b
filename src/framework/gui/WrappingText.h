// A static text that breaks its label into lines at the width its sizer gives it, so that a
// long text never runs past the edge of its window. Its minimum width is small (the longest
// word, at most a floor), so a row holding it never forces its window wider than the screen
// gives; its best height is that of its lines at the current width. When a new width changes
// the number of lines, its parent lays out again so that the rows below move.
#pragma once

#include <wx/stattext.h>

namespace WXUtils {

class WrappingText : public wxStaticText {
public:
    // The widest the minimum width gets, however long the longest word is.
    static constexpr int kMinimumWidthFloor = 120;

    WrappingText() = default;
    WrappingText(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize, long style = 0,
                 const wxString& name = wxASCII_STR(wxStaticTextNameStr));
    bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0,
                const wxString& name = wxASCII_STR(wxStaticTextNameStr));

    // The label as given, without the line breaks the wrapping added.
    void SetLabel(const wxString& label) override;
    wxString GetLabel() const override { return m_text; }
    bool SetFont(const wxFont& font) override;
    // The text as shown: the label with the breaks of the current width.
    wxString shownText() const { return wxStaticText::GetLabel(); }
    // The width the label is broken at now (0 before the first layout: unbroken).
    int wrapWidth() const { return m_width; }

    // The least height the text asks for, however few its lines (0: its lines' height): room
    // kept for a text whose length changes, so that what lies below it stays in place.
    void setLeastHeight(int height);
    int leastHeight() const { return m_leastHeight; }
    // A vertical sizer tells the width before it hands out heights.
    bool InformFirstDirection(int direction, int size, int availableOtherDir) override;

protected:
    wxSize DoGetBestSize() const override;

private:
    // Breaks the label at the width; true when the shown text changed.
    bool rewrap(int width);
    void updateMinimum();
    // Once the event loop runs again, the parent lays out when the lines need another height.
    void layoutParentIfTaller();
    void layoutAncestors();
    void onSize(wxSizeEvent& event);

    wxString m_text;
    int m_width = 0;
    int m_leastHeight = 0;
    bool m_layoutPending = false;
};

}  // namespace WXUtils
