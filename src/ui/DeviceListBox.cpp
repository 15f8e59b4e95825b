/*
 * Keeps the drive list's entries and paints them: DeviceListBox holds one DeviceListBoxOwnerDrawn
 * per row, gives every row the same height and, for each row the toolkit paints, builds a status
 * from the selection and the keyboard focus and hands the row to that entry. The entry fills its
 * whole rectangle in the "List" or "Selection" style, then places the drive's icon and its
 * translated lines as the list's layout mode says, and adds the selection border and the focus
 * mark. Setting the drive, the layout mode or the item height repaints every row.
 */
#include "ui/DeviceListBox.h"

#include "framework/gui/WXText.h"
#include "framework/gui/WXUtils.h"
#include "runtime/Log.h"
#include "runtime/TextVariables.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikManager.h"

#include <wx/dc.h>

namespace TrovikApp {

namespace {

// Translates a language-file key with the drive's properties filled in; it dereferences
// TrovikManager::instance, so the manager must exist before any row is painted.
wxString line(const char* key, const Utils::TextVariables& variables)
{
    return wxFromWide(TrovikManager::instance->translate(key, variables));
}

}  // namespace

void DeviceListBoxOwnerDrawn::setDevice(TrovikDevice* device)
{
    m_device = device;
    m_listBox.RefreshAll();
}

// The action argument is not used; only status matters. Without a drive the variables stay empty
// and no icon is drawn, so the lines show the translations with nothing filled in.
bool DeviceListBoxOwnerDrawn::OnDrawItem(wxDC& dc, const wxRect& rect, int, int status)
{
    TrovikManager& manager = *TrovikManager::instance;
    Utils::TextVariables variables;
    if (m_device) {
        m_device->getProperties(variables);
        // The volumes by label and by the folders the host shows, not by the program's own
        // mount folders.
        variables["MountPoints"] = m_device->volumesText();
    }

    const bool selected = (status & kSelected) != 0;
    const std::string style = selected ? "Selection" : "List";
    const wxColour background = manager.styleBackgroundColor(style);
    dc.SetBrush(wxBrush(background, wxBRUSHSTYLE_SOLID));
    dc.SetPen(wxPen(background, 1, wxPENSTYLE_SOLID));
    dc.SetTextBackground(background);
    dc.SetTextForeground(manager.styleTextColor(style));
    dc.SetFont(manager.styleFont(style));
    // The whole rectangle is filled here because the list's own background drawing does nothing.
    dc.DrawRectangle(rect);

    const int x = rect.x;
    const int y = rect.y;
    const wxBitmap icon = m_device ? m_device->icon() : wxBitmap();
    // Text starts 4 px in without a usable icon; with one it starts at the icon's width plus 8,
    // e.g. 40 px for a 32-px icon.
    int indent = 4;
    switch (m_listBox.layoutMode()) {
    case DeviceListBox::IconLeft: {
        const wxString top = line("DeviceList.IconLeft.TopLine", variables);
        const wxString bottom = line("DeviceList.IconLeft.BottomLine", variables);
        if (icon.IsOk()) {
            // Centres the icon vertically: a 48-px row and a 32-px icon put it at y + 8.
            dc.DrawBitmap(icon, x + 4, y + (rect.height - icon.GetHeight()) / 2, true);
            indent = icon.GetWidth() + 8;
        }
        const int h = dc.GetTextExtent(top).y;
        dc.DrawText(top, x + indent, y + 4);
        // The bottom line starts 2 px below the end of the top line, which itself starts 4 px
        // down.
        dc.DrawText(bottom, x + indent, y + h + 6);
        break;
    }
    case DeviceListBox::IconTopLeft: {
        const wxString top = line("DeviceList.IconTopLeft.TopLine", variables);
        const wxString middle = line("DeviceList.IconTopLeft.MiddleLine", variables);
        const wxString bottom = line("DeviceList.IconTopLeft.BottomLine", variables);
        if (icon.IsOk()) {
            dc.DrawBitmap(icon, x + 4, y + 4, true);
            indent = icon.GetWidth() + 8;
        }
        // The "X" gives a real text height even when a translated line is empty.
        const int h1 = dc.GetTextExtent(top + "X").y;
        const int h3 = dc.GetTextExtent(bottom + "X").y;
        dc.DrawText(top, x + indent, y + 4);
        dc.DrawText(middle, x + indent, y + h1 + 6);
        // The bottom line goes back to the left margin, under the icon, and is anchored 4 px above
        // the row's lower edge.
        dc.DrawText(bottom, x + 4, y + rect.height - h3 - 4);
        break;
    }
    // Any other mode paints only the background and the frames.
    default:
        break;
    }

    if (selected) {
        dc.SetPen(wxPen(manager.styleBorderColor("Selection"), 1, wxPENSTYLE_SOLID));
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        // Two nested rectangles, one pixel apart, make a two-pixel selection border.
        dc.DrawRectangle(x, y, rect.width - 1, rect.height);
        dc.DrawRectangle(x + 1, y + 1, rect.width - 3, rect.height - 2);
    }
    if (status & kFocused) {
        // The focus mark sits 3 px inside the row, in the style's text colour.
        WXUtils::drawFocusMark(dc, wxRect(x + 3, y + 3, rect.width - 6, rect.height - 6), manager.styleTextColor(style));
    }
    return true;
}

DeviceListBox::DeviceListBox(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                             const wxString& name)
{
    // The base is default-constructed; the window itself is made here.
    Create(parent, id, pos, size, style, name);
    // The focus mark comes and goes with the keyboard focus.
    auto refresh = [this](wxFocusEvent& event) {
        // Skip lets the toolkit handle the focus change as well.
        event.Skip();
        RefreshAll();
    };
    Bind(wxEVT_SET_FOCUS, refresh);
    Bind(wxEVT_KILL_FOCUS, refresh);
}

void DeviceListBox::setLayoutMode(int mode)
{
    m_layoutMode = mode;
    RefreshAll();
}

void DeviceListBox::setItemHeight(int height)
{
    m_itemHeight = height;
    // The list caches the heights it measured; giving it its count again measures anew.
    SetItemCount(m_entries.size());
    RefreshAll();
}

std::unique_ptr<DeviceListBoxOwnerDrawn> DeviceListBox::CreateLboxItem()
{
    return std::make_unique<DeviceListBoxOwnerDrawn>(*this);
}

// Giving the virtual list its new count makes the row exist for painting; the new index is the
// count less one.
int DeviceListBox::append()
{
    m_entries.push_back(CreateLboxItem());
    SetItemCount(m_entries.size());
    return static_cast<int>(m_entries.size() - 1);
}

void DeviceListBox::clear()
{
    m_entries.clear();
    // The next first paint after a refill is logged again.
    m_paintLogged = false;
    Clear();
}

void DeviceListBox::OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const
{
    // A row the toolkit asks for beyond the entries is left unpainted.
    if (n >= m_entries.size())
        return;
    int status = IsSelected(n) ? DeviceListBoxOwnerDrawn::kSelected : 0;
    if (HasFocus() && IsCurrent(n))
        status |= DeviceListBoxOwnerDrawn::kFocused;
    m_entries[n]->OnDrawItem(dc, rect, 0, status);
    if (!m_paintLogged) {
        m_paintLogged = true;
        LOG_INFO << "Drive list painted: first entry";
    }
}

// Every row has the same height, whatever n is.
wxCoord DeviceListBox::OnMeasureItem(size_t) const { return m_itemHeight; }

}  // namespace TrovikApp
