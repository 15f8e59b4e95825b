// The floor that bench/trovik_idle_cpu.sh measures Trovik against: a toolkit window (a frame
// with a label) whose main loop runs a 5 ms timeout that does nothing, which is what 200
// wake-ups a second cost any program of this toolkit. The script moves the window into the
// bottom-right part of the screen, clear of Trovik's window and of the places it clicks.
#include <glib.h>
#include <wx/wx.h>

namespace {

gboolean nothing(gpointer) { return G_SOURCE_CONTINUE; }

class ReferenceApp : public wxApp {
public:
    bool OnInit() override
    {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "idle reference", wxDefaultPosition, wxSize(140, 80));
        new wxStaticText(frame, wxID_ANY, "reference");
        frame->Show();
        g_timeout_add(5, nothing, nullptr);
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP(ReferenceApp);
