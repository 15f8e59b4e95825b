// Helpers of the firmware windows' tests: a manager whose message boxes are recorded and
// answered by the test (a hook may act while one is "open"), button presses, screenshots into
// the artifacts folder, and firmware offers built from XML. The windows need a display: the
// cases run again under a virtual display (FirmwareWindowsRun).
#pragma once

#include "UITestSupport.h"

#include "firmware/FirmwareOffer.h"
#include "firmware/ToolRun.h"
#include "platform/XmlDocument.h"
#include "ui/TrovikDevice.h"

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#define NEEDS_DISPLAY()                                     \
    if (!UITest::WxEnvironment::withDisplay())              \
    GTEST_SKIP() << "run under a virtual display by FirmwareWindowsRun"

namespace FirmwareTest {

class Manager : public UITest::TestManager {
public:
    // Called for each message box while it counts as open; answers the button.
    std::function<int(const std::string& text, long style)> onMessage;

    Manager() { answer = wxOK; }
    int showMessage(const std::u16string& text, const std::u16string& caption, long style, wxWindow* parent) override
    {
        UITest::TestManager::showMessage(text, caption, style, parent);
        return onMessage ? onMessage(Utils::toUTF8(text), style) : answer;
    }
    bool said(const std::string& part) const
    {
        for (const auto& [text, style] : messages)
            if (text.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::string lastMessage() const { return messages.empty() ? std::string() : messages.back().first; }
};

// The click of a button or the toggle of a check box, as the control sends it.
inline void press(wxWindow* parent, int id)
{
    wxWindow* control = parent->FindWindow(id);
    if (auto* box = dynamic_cast<wxCheckBox*>(control)) {
        box->SetValue(!box->GetValue());
        wxCommandEvent toggled(wxEVT_CHECKBOX, id);
        toggled.SetEventObject(box);
        toggled.SetInt(box->GetValue() ? 1 : 0);
        box->GetEventHandler()->ProcessEvent(toggled);
        return;
    }
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(control);
    control->GetEventHandler()->ProcessEvent(click);
}

// Selects a line of a list box as the user does.
inline void selectLine(wxListBox* list, int line)
{
    list->SetSelection(line);
    wxCommandEvent selected(wxEVT_LISTBOX, list->GetId());
    selected.SetEventObject(list);
    selected.SetInt(line);
    list->GetEventHandler()->ProcessEvent(selected);
}

// The screen into the artifacts folder as name.png; a person looks at it, no test does.
inline void screenshot(wxWindow* window, const std::string& name)
{
    window->Raise();
    window->Update();
    // The window maps and paints over a few rounds of the event loop.
    for (int round = 0; round < 30; ++round) {
        wxTheApp->Yield(true);
        wxMilliSleep(10);
    }
    std::filesystem::create_directories(UI_ARTIFACT_DIR);
    TestSupport::runTool("import -window root '" + std::string(UI_ARTIFACT_DIR) + "/" + name + ".png'");
}

// The listed drive with that serial number; null when none.
inline TrovikDevice* driveWithSerial(TrovikApp::TrovikManagerBase& manager, const std::string& serial)
{
    for (u32 i = 0; i < manager.deviceCount(); ++i)
        if (const char* s = manager.device(i)->physicalDevice()->getHardwareSerial(); s && serial == s)
            return manager.device(i);
    return nullptr;
}

// The listed drive's index; -1 when it is not listed.
inline int indexOf(TrovikApp::TrovikManagerBase& manager, TrovikDevice* drive)
{
    for (u32 i = 0; i < manager.deviceCount(); ++i)
        if (manager.device(i) == drive)
            return static_cast<int>(i);
    return -1;
}

inline std::unique_ptr<FirmwareSpec> offer(const std::string& xml)
{
    XML::TiXmlDocument document;
    std::string error;
    auto result = std::make_unique<FirmwareSpec>();
    if (!Platform::parseXml(xml, std::string(), document, error) || !result->load(*document.RootElement()))
        ADD_FAILURE() << "bad offer " << xml << ": " << error;
    return result;
}

// An offer of one version for models that begin with the pattern.
inline std::string offerXml(const std::string& version, int sequence, const std::string& url,
                            const std::string& modelPattern = ".*")
{
    return "<Firmware Version=\"" + version + "\" DisplayVersion=\"Version " + version + "\" SequenceNumber=\"" +
           std::to_string(sequence) + "\" URL=\"" + url + "\"><AppliesTo ModelPattern=\"" + modelPattern +
           "\" SerialPattern=\".*\" VersionPattern=\".*\"/></Firmware>";
}

}  // namespace FirmwareTest
