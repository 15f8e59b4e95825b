/*
 * Makes a control look transparent by copying the part of its parent's background that lies behind
 * it. draw compares the parent's client area and the control's rectangle with those of the last
 * rebuild and calls rebuild when they differ. rebuild paints the parent's background into a bitmap
 * whose pixels are addressed in the parent's client coordinates. draw then copies the control's
 * slice onto the control's DC. paintOnEraseDC supplies that DC for erase events.
 */
#include "framework/gui/ParentBackgroundCache.h"

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/window.h>

#include <algorithm>

namespace WXUtils {

void ParentBackgroundCache::draw(wxDC& dc, bool force)
{
    wxWindow* parent = m_window ? m_window->GetParent() : nullptr;
    if (!parent)
        return;
    const wxRect parentRect(parent->GetClientAreaOrigin(), parent->GetClientSize());
    // The position is in the parent's client coordinates, which are also the cache's pixel
    // coordinates, so x and y serve as the blit's source offsets.
    const wxRect windowRect(m_window->GetPosition(), m_window->GetSize());
    if (windowRect.x < 0 || windowRect.y < 0)
        return;
    if (!m_cache.IsOk() || parentRect != m_parentRect || windowRect != m_windowRect || force)
        rebuild(*parent, parentRect, windowRect);
    // rebuild leaves the cache null when the control lies wholly left of or above the parent's
    // client area.
    if (!m_cache.IsOk())
        return;

    // The cache ends where the parent's client area ends; a control reaching beyond it gets
    // only the part that exists.
    const int width = std::min(m_windowRect.width, m_cache.GetWidth() - m_windowRect.x);
    // For example, with a cache 200 wide and a window at x 150 with width 80, width is min(80, 50)
    // = 50.
    const int height = std::min(m_windowRect.height, m_cache.GetHeight() - m_windowRect.y);
    if (width <= 0 || height <= 0)
        return;
    wxMemoryDC source(m_cache);
    const wxPoint origin = m_window->GetClientAreaOrigin();
    dc.Blit(origin.x, origin.y, width, height, &source, m_windowRect.x, m_windowRect.y, wxCOPY, false);
}

void paintOnEraseDC(wxEraseEvent& event, wxWindow* window, const std::function<void(wxDC&)>& paint)
{
    if (wxDC* dc = event.GetDC()) {
        paint(*dc);
    } else {
        wxClientDC client(window);
        paint(client);
    }
}

void ParentBackgroundCache::onEraseBackground(wxEraseEvent& event)
{
    // force makes each erase repaint the parent's background, even when no rectangle has changed.
    paintOnEraseDC(event, m_window, [this](wxDC& dc) { draw(dc, true); });
}

void ParentBackgroundCache::rebuild(wxWindow& parent, const wxRect& parentRect, const wxRect& windowRect)
{
    ++m_rebuilds;
    m_parentRect = parentRect;
    m_windowRect = windowRect;
    // The bitmap ends at the nearer of the two bottom-right corners. For a window at (10,10) sized
    // 50×20 and a parent client area of 40×100, right is min(59, 39) = 39 and bottom is min(29,
    // 99) = 29, giving a 40×30 bitmap.
    const int right = std::min(windowRect.x + windowRect.width - 1, parentRect.x + parentRect.width - 1);
    const int bottom = std::min(windowRect.y + windowRect.height - 1, parentRect.y + parentRect.height - 1);
    if (right < 0 || bottom < 0) {
        m_cache = wxNullBitmap;
        return;
    }
    m_cache = wxBitmap(right + 1, bottom + 1);
    wxMemoryDC dc(m_cache);
    // Only the window's rectangle is painted; the rest of the bitmap, from the origin to the
    // window, stays unpainted.
    dc.SetClippingRegion(windowRect);
    if (auto* painter = dynamic_cast<BackgroundPainter*>(&parent)) {
        painter->paintBackground(dc);
    } else {
        dc.SetBackground(wxBrush(parent.GetBackgroundColour()));
        dc.Clear();
    }
    dc.DestroyClippingRegion();
    // This releases the bitmap, so draw can select it into its own memory DC.
    dc.SelectObject(wxNullBitmap);
}

}  // namespace WXUtils
