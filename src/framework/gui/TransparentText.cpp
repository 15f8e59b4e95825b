/*
 * Draws a label itself over the parent's background, broken into lines that fit the window's
 * width. Every change to the label, font, wrapping or vertical centring goes through labelChanged,
 * which repaints. layout measures each character's width with the window's font, wrapLines splits
 * the label on those widths, and extentOf measures the resulting lines. onPaint lays out at the
 * client width and draws the lines one step apart, centred vertically when asked and aligned by
 * the style flags. fitToWidth lets the owner fix the window's size at a chosen width.
 */
#include "framework/gui/TransparentText.h"

#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/stattext.h>

#include <algorithm>

namespace WXUtils {

wxIMPLEMENT_DYNAMIC_CLASS(TransparentText, wxWindow);

// The window paints everything itself; erase only lays down the parent's background.
wxBEGIN_EVENT_TABLE(TransparentText, wxWindow)
    EVT_ERASE_BACKGROUND(TransparentText::onEraseBackground)
    EVT_PAINT(TransparentText::onPaint)
wxEND_EVENT_TABLE()

TransparentText::TransparentText(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                                 const wxSize& size, long style, const wxString& name)
    : m_backgroundCache(this)
{
    Create(parent, id, label, pos, size, style, name);
}

bool TransparentText::Create(wxWindow* parent, wxWindowID, const wxString& label, const wxPoint&, const wxSize&, long,
                             const wxString& name)
{
    // The id, position, size and style given are ignored. Since wxST_NO_AUTORESIZE is set here,
    // labelChanged only repaints unless the style is changed later.
    if (!wxWindow::Create(parent, wxID_STATIC, wxDefaultPosition, wxDefaultSize,
                          wxFULL_REPAINT_ON_RESIZE | wxST_NO_AUTORESIZE, name))
        return false;
    m_wrap = true;
    m_centreVertically = true;
    // SetLabel returns at once when the label is unchanged, so an empty label set here makes no
    // relayout.
    SetLabel(label);
    return true;
}

bool TransparentText::isBreakCharacter(wxUniChar c)
{
    // A line may end just after any of these: whitespace, brackets, comma, hyphen, full stop,
    // colon, semicolon or a slash.
    switch (c.GetValue()) {
    case '\t': case '\n': case '\r': case ' ': case '(': case ')': case ',': case '-': case '.': case '/': case ':':
    case ';': case '\\':
        return true;
    default:
        return false;
    }
}

std::vector<TransparentText::Line> TransparentText::wrapLines(const wxString& text, const std::vector<int>& charWidths,
                                                              int width)
{
    std::vector<Line> lines;
    // Characters beyond the shorter of the text and the widths are dropped from the layout.
    const std::size_t count = std::min(text.length(), charWidths.size());
    // A width of 0 or less still gives a limit of 20. The long long sums keep long lines from
    // overflowing.
    const long long limit = std::max(width, 20);
    std::size_t lineStart = 0;
    long long accumulated = 0;
    std::size_t candidate = 0;  // 0: none (a break always lies after the line's first character)
    for (std::size_t i = 0; i < count; ++i) {
        const wxUniChar c = text[i];
        // The newline belongs to no line. A label ending in a newline gives no empty last line.
        if (c == '\n') {
            lines.emplace_back(lineStart, i - lineStart);
            lineStart = i + 1;
            accumulated = 0;
            candidate = 0;
            continue;
        }
        accumulated += charWidths[i];
        // A line's first character is always taken, so a character wider than the limit stands
        // alone instead of looping.
        if (accumulated <= limit || i == lineStart) {
            // With a limit of 100, a space reached at 85 becomes the candidate because 850 > 800;
            // one reached at 70 does not.
            if (isBreakCharacter(c) && accumulated * 10 > limit * 8)
                candidate = i + 1;
            continue;
        }
        // The line overflows at i, which is not its first character: every break makes progress.
        const std::size_t end = candidate != 0 && !isBreakCharacter(c) ? candidate : i;
        lines.emplace_back(lineStart, end - lineStart);
        lineStart = end;
        accumulated = 0;
        candidate = 0;
        // Every candidate lies after lineStart, so end > lineStart and each line holds at least
        // one character.
        i = end - 1;  // the characters after the break are measured again on the next line
    }
    if (lineStart < count)
        lines.emplace_back(lineStart, count - lineStart);
    return lines;
}

wxFont TransparentText::measureFont() const
{
    const wxFont font = GetFont();
    // A window without a valid font measures and draws with the default GUI font.
    return font.IsOk() ? font : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
}

std::vector<wxString> TransparentText::layout(int width) const
{
    const wxString label = GetLabel();
    // Without wrapping the whole label is one line, newlines included.
    if (!m_wrap)
        return {label};
    wxClientDC dc(const_cast<TransparentText*>(this));
    dc.SetFont(measureFont());
    wxArrayInt partial;
    // The partial extents are widths from the start of the label, so the differences give each
    // character's width; for example, 7, 14, 18 becomes 7, 7, 4.
    dc.GetPartialTextExtents(label, partial);
    std::vector<int> widths(partial.size());
    for (std::size_t i = 0; i < partial.size(); ++i)
        widths[i] = partial[i] - (i == 0 ? 0 : partial[i - 1]);
    std::vector<wxString> lines;
    for (const Line& line : wrapLines(label, widths, width))
        lines.push_back(label.Mid(line.first, line.second));
    return lines;
}

wxSize TransparentText::extentOf(const std::vector<wxString>& lines, int& lineHeight) const
{
    wxClientDC dc(const_cast<TransparentText*>(this));
    dc.SetFont(measureFont());
    int widest = 0;
    lineHeight = 0;
    for (const wxString& line : lines) {
        wxCoord w = 0, h = 0;
        // An empty line is measured as a space so that it still has a height, but it adds no
        // width.
        dc.GetTextExtent(line.empty() ? wxString(" ") : line, &w, &h);
        widest = std::max(widest, line.empty() ? 0 : static_cast<int>(w));
        lineHeight = std::max(lineHeight, static_cast<int>(h));
    }
    // Every line takes its height plus one pixel: 3 lines of 15 give 48.
    return wxSize(widest, static_cast<int>(lines.size()) * (lineHeight + 1));
}

wxSize TransparentText::DoGetBestSize() const
{
    int lineHeight = 0;
    // At width 99999 only newlines and very long text break, so the best size is the label at its
    // natural width.
    const wxSize best = extentOf(layout(99999), lineHeight);
    CacheBestSize(best);
    return best;
}

void TransparentText::fitToWidth(int width, bool useGivenWidth)
{
    int lineHeight = 0;
    wxSize size = extentOf(layout(width), lineHeight);
    if (useGivenWidth)
        size.x = width;
    // Setting the minimum size as well keeps sizers from shrinking the window below the fitted
    // text.
    SetMinSize(size);
    SetSize(size);
}

void TransparentText::labelChanged()
{
    if (!HasFlag(wxST_NO_AUTORESIZE)) {
        InvalidateBestSize();
        // wxSIZE_AUTO on all four values makes the window take its newly computed best size.
        SetSize(wxDefaultCoord, wxDefaultCoord, wxDefaultCoord, wxDefaultCoord, wxSIZE_AUTO);
    }
    Refresh();
}

void TransparentText::SetLabel(const wxString& label)
{
    if (label == GetLabel())
        return;
    wxWindow::SetLabel(label);
    labelChanged();
}

bool TransparentText::SetFont(const wxFont& font)
{
    // An unchanged font reports success without relayout.
    if (font == GetFont())
        return true;
    const bool changed = wxWindow::SetFont(font);
    labelChanged();
    return changed;
}

void TransparentText::setWrap(bool wrap)
{
    if (wrap == m_wrap)
        return;
    m_wrap = wrap;
    labelChanged();
}

void TransparentText::setCentreVertically(bool centre)
{
    if (centre == m_centreVertically)
        return;
    m_centreVertically = centre;
    labelChanged();
}

void TransparentText::onEraseBackground(wxEraseEvent& event)
{
    m_backgroundCache.onEraseBackground(event);
}

void TransparentText::onPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    const wxRect r(GetClientAreaOrigin(), GetClientSize());
    dc.SetFont(measureFont());
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.SetTextBackground(GetBackgroundColour());
    dc.SetTextForeground(GetForegroundColour());
    m_backgroundCache.draw(dc, false);

    const std::vector<wxString> lines = layout(r.width);
    int lineHeight = 0;
    // extentOf is called here only for lineHeight, so the painted line step is the same as the one
    // the sizes use.
    extentOf(lines, lineHeight);
    const int step = lineHeight + 1;
    int y = r.y;
    if (m_centreVertically)
        y += (r.height - static_cast<int>(lines.size()) * step) / 2;
    const long style = GetWindowStyleFlag();
    for (const wxString& line : lines) {
        wxCoord w = 0, h = 0;
        dc.GetTextExtent(line, &w, &h);
        int x = 0;
        // Either centring flag centres the lines across; otherwise they are right-aligned on
        // wxALIGN_RIGHT, else they start at x 0.
        if (style & (wxALIGN_CENTRE_HORIZONTAL | wxALIGN_CENTRE_VERTICAL))
            x = (r.width - w) / 2 + r.x;
        else if (style & wxALIGN_RIGHT)
            x = r.x + r.width - w;
        dc.DrawText(line, x, y);
        y += step;
    }
}

}  // namespace WXUtils
