#include "framework/gui/WrappingText.h"

#include "framework/gui/WXUtils.h"

#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/tokenzr.h>

#include <algorithm>

namespace WXUtils {

WrappingText::WrappingText(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                           const wxSize& size, long style, const wxString& name)
{
    Create(parent, id, label, pos, size, style, name);
}

bool WrappingText::Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                          const wxSize& size, long style, const wxString& name)
{
    // The text never resizes itself on a new label: its sizer decides, from the best size.
    if (!wxStaticText::Create(parent, id, label, pos, size, style | wxST_NO_AUTORESIZE, name))
        return false;
    m_text = label;
    Bind(wxEVT_SIZE, &WrappingText::onSize, this);
    updateMinimum();
    return true;
}

void WrappingText::SetLabel(const wxString& label)
{
    if (label == m_text)
        return;
    m_text = label;
    rewrap(m_width);
    InvalidateBestSize();
    updateMinimum();
    // A new text of another height moves the rows below it; the page that set it may not lay
    // out again (values refreshed on a timer), so the parent does it once the text is in.
    if (m_width > 0)
        layoutParentIfTaller();
}

bool WrappingText::SetFont(const wxFont& font)
{
    const bool changed = wxStaticText::SetFont(font);
    wxStaticText::SetLabel(m_text);
    rewrap(m_width);
    InvalidateBestSize();
    updateMinimum();
    return changed;
}

bool WrappingText::rewrap(int width)
{
    const wxString shown =
        width > 0 ? wrapLabelText(m_text, width, [this](const wxString& line) { return GetTextExtent(line).x; })
                  : m_text;
    if (shown == wxStaticText::GetLabel())
        return false;
    wxStaticText::SetLabel(shown);
    InvalidateBestSize();
    return true;
}

void WrappingText::updateMinimum()
{
    int longestWord = 0;
    wxStringTokenizer words(m_text, " \t\n");
    while (words.HasMoreTokens())
        longestWord = std::max(longestWord, GetTextExtent(words.GetNextToken()).x);
    SetMinSize(wxSize(std::min(longestWord, kMinimumWidthFloor), -1));
}

wxSize WrappingText::DoGetBestSize() const
{
    // The toolkit's own measure of the lines as shown; an empty text needs no width.
    wxSize best = wxStaticText::DoGetBestSize();
    if (m_text.empty())
        best.x = 0;
    best.y = std::max(best.y, m_leastHeight);
    return best;
}

void WrappingText::setLeastHeight(int height)
{
    if (height == m_leastHeight)
        return;
    m_leastHeight = height;
    InvalidateBestSize();
}

bool WrappingText::InformFirstDirection(int direction, int size, int)
{
    if (direction != wxHORIZONTAL || size <= 0 || size == m_width)
        return false;
    m_width = size;
    return rewrap(size);
}

void WrappingText::onSize(wxSizeEvent& event)
{
    event.Skip();
    const int width = event.GetSize().x;
    if (width <= 0 || width == m_width)
        return;
    m_width = width;
    if (rewrap(width))
        layoutParentIfTaller();
}

void WrappingText::layoutParentIfTaller()
{
    if (m_layoutPending || !GetParent() || GetBestSize().y == GetSize().y)
        return;
    m_layoutPending = true;
    CallAfter([this] {
        m_layoutPending = false;
        layoutAncestors();
    });
}

void WrappingText::layoutAncestors()
{
    // Up from the parent for as long as a window's content no longer fits it: a row panel grows
    // in its scrolled list, a page in its scrolled page area.
    for (wxWindow* window = GetParent(); window; window = window->GetParent()) {
        window->InvalidateBestSize();
        if (auto* scrolled = dynamic_cast<wxScrolledWindow*>(window))
            scrolled->FitInside();
        window->Layout();
        wxSizer* sizer = window->GetSizer();
        if (window->IsTopLevel() || !sizer || sizer->GetMinSize().y <= window->GetClientSize().y)
            break;
    }
}

}  // namespace WXUtils
