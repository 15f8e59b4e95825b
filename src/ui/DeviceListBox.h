// The main window's drive list: one entry per drive, each drawn by its DeviceListBoxOwnerDrawn
// with the drive's list icon and two or three lines of text whose content comes from the
// language files (filled with the drive's properties) and whose colours and fonts come from
// the OEM styles "List" and "Selection". GTK has no owner-drawn list box, so the list is a
// virtual list box: it asks each entry to draw itself, gives every entry the fixed height the
// main window sets and sends the list box's selection event when the user picks an entry.
#pragma once

#include <wx/vlbox.h>

#include <memory>
#include <vector>

class TrovikDevice;

namespace TrovikApp {

class DeviceListBox;

// One entry of the list: the drive it draws.
class DeviceListBoxOwnerDrawn {
public:
    // The owner-draw status bit of a selected entry.
    static constexpr int kSelected = 1;
    // The status bit of the entry that has the keyboard focus (the toolkit's wxODFocused).
    static constexpr int kFocused = 0x10;

    explicit DeviceListBoxOwnerDrawn(DeviceListBox& listBox) : m_listBox(listBox) {}
    virtual ~DeviceListBoxOwnerDrawn() = default;

    // The entry has no text of its own.
    virtual wxString GetName() const { return wxString(); }
    // Draws the entry into rect; status carries kSelected for the selected entry and kFocused
    // for the current one while the list has the keyboard focus (a dotted frame inside it).
    virtual bool OnDrawItem(wxDC& dc, const wxRect& rect, int action, int status);

    // Stores the drive (not owned) and repaints the list.
    void setDevice(TrovikDevice* device);
    TrovikDevice* device() const { return m_device; }

private:
    DeviceListBox& m_listBox;
    TrovikDevice* m_device = nullptr;
};

class DeviceListBox : public wxVListBox {
public:
    enum LayoutMode { IconLeft = 0, IconTopLeft = 1 };

    DeviceListBox() = default;
    DeviceListBox(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = "listBox");

    void setLayoutMode(int mode);
    int layoutMode() const { return m_layoutMode; }
    // The fixed height of every entry, in pixels.
    void setItemHeight(int height);
    int itemHeight() const { return m_itemHeight; }

    // Appends an entry with an empty label; answers its index.
    int append();
    DeviceListBoxOwnerDrawn* entry(size_t index) const { return index < m_entries.size() ? m_entries[index].get() : nullptr; }
    size_t count() const { return m_entries.size(); }
    // Removes every entry.
    void clear();

protected:
    // The item factory: one owner-drawn entry bound to this list.
    virtual std::unique_ptr<DeviceListBoxOwnerDrawn> CreateLboxItem();

    void OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const override;
    wxCoord OnMeasureItem(size_t n) const override;
    // The entry paints all of its rectangle itself.
    void OnDrawBackground(wxDC&, const wxRect&, size_t) const override {}

private:
    std::vector<std::unique_ptr<DeviceListBoxOwnerDrawn>> m_entries;
    int m_layoutMode = IconLeft;
    int m_itemHeight = 16;
    // The first entry painted since the list was filled was logged (the start-up benchmark
    // waits for that line). Painting is const to the toolkit.
    mutable bool m_paintLogged = false;
};

}  // namespace TrovikApp
