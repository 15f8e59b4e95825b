// A word-wrapped text drawn over whatever its parent paints behind it.
#pragma once

#include "framework/gui/ParentBackgroundCache.h"

#include <wx/stattext.h>
#include <wx/window.h>

#include <utility>
#include <vector>

namespace WXUtils {

class TransparentText : public wxWindow {
public:
    // One laid-out line: its first character and its length in the label.
    using Line = std::pair<std::size_t, std::size_t>;

    TransparentText() : m_backgroundCache(this) {}
    TransparentText(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                    const wxSize& size = wxDefaultSize, long style = 0,
                    const wxString& name = wxASCII_STR(wxStaticTextNameStr));
    // The window always takes the id wxID_STATIC, the default position and size and the style
    // wxFULL_REPAINT_ON_RESIZE | wxST_NO_AUTORESIZE; wrapping and vertical centring are on.
    bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0,
                const wxString& name = wxASCII_STR(wxStaticTextNameStr));

    void setWrap(bool wrap);
    void setCentreVertically(bool centre);
    bool wrap() const { return m_wrap; }
    bool centreVertically() const { return m_centreVertically; }
    // Lays the label out at the width and makes the result the window's minimum size and size:
    // the given width (useGivenWidth) or the widest line, by lines x (tallest line + 1).
    void fitToWidth(int width, bool useGivenWidth);

    void SetLabel(const wxString& label) override;
    bool SetFont(const wxFont& font) override;
    bool AcceptsFocus() const override { return false; }
    bool HasTransparentBackground() override { return true; }

    // The line breaking, over the widths of the label's characters. The limit is
    // max(width, 20); a line is broken after the last break character seen beyond 80 % of the
    // limit, else before the character that overflows; a character wider than the limit stands
    // alone on its line; a newline always ends a line.
    static std::vector<Line> wrapLines(const wxString& text, const std::vector<int>& charWidths, int width);
    static bool isBreakCharacter(wxUniChar c);

    // The label's lines at the width, measured with the window's font.
    std::vector<wxString> layout(int width) const;
    ParentBackgroundCache& backgroundCache() { return m_backgroundCache; }

protected:
    wxBorder GetDefaultBorder() const override { return wxBORDER_NONE; }
    wxSize DoGetBestSize() const override;

private:
    void onEraseBackground(wxEraseEvent& event);
    void onPaint(wxPaintEvent& event);
    wxFont measureFont() const;
    void labelChanged();
    // Width of the widest line and height of the tallest one, for the lines at the width.
    wxSize extentOf(const std::vector<wxString>& lines, int& lineHeight) const;

    ParentBackgroundCache m_backgroundCache;
    bool m_wrap = true;
    bool m_centreVertically = true;

    wxDECLARE_DYNAMIC_CLASS(TransparentText);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace WXUtils
