// Paints the part of a parent's background that lies behind a control, so that the control
// looks transparent. The parent's background is painted once into a bitmap and blitted on later
// paints as long as neither the parent's client area nor the control's rectangle changes.
//
// GTK has no synchronous "erase your background into this context" request to a parent window,
// so the cache asks its parent through BackgroundPainter; a parent that does not implement it
// (any plain wxWindow) is filled with its background colour.
#pragma once

#include "runtime/Types.h"

#include <wx/bitmap.h>
#include <wx/gdicmn.h>

#include <functional>

class wxDC;
class wxEraseEvent;
class wxWindow;

namespace WXUtils {

// Runs paint on the erase event's DC, or on a client DC of the window when the event has none.
void paintOnEraseDC(wxEraseEvent& event, wxWindow* window, const std::function<void(wxDC&)>& paint);

// A window that can paint its own background into any DC, in its client coordinates.
class BackgroundPainter {
public:
    virtual ~BackgroundPainter() = default;
    virtual void paintBackground(wxDC& dc) = 0;
};

class ParentBackgroundCache {
public:
    explicit ParentBackgroundCache(wxWindow* window) : m_window(window) {}
    ParentBackgroundCache(const ParentBackgroundCache&) = delete;
    ParentBackgroundCache& operator=(const ParentBackgroundCache&) = delete;

    // Copies the background behind the window into dc at the window's client origin; rebuilds
    // the cache first when it is empty, a rectangle changed or force is set. A window without a
    // parent, or placed left of or above the parent's client area, gets nothing.
    void draw(wxDC& dc, bool force);
    // draw on the event's DC with force; the event is not skipped.
    void onEraseBackground(wxEraseEvent& event);

    // How often the cached background was painted anew (for the control's owner and tests).
    u32 rebuildCount() const { return m_rebuilds; }

private:
    void rebuild(wxWindow& parent, const wxRect& parentRect, const wxRect& windowRect);

    wxWindow* m_window;
    wxRect m_parentRect;
    wxRect m_windowRect;
    wxBitmap m_cache;
    u32 m_rebuilds = 0;
};

}  // namespace WXUtils
