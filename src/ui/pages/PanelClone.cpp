#include "ui/pages/PanelClone.h"

#include "disk/model/CloneDevice.h"
#include "disk/model/ClonePartition.h"
#include "disk/model/CloneSimpleVolume.h"
#include "disk/model/ErrorCode.h"
#include "disk/engine/ActionType.h"
#include "framework/OEMGroup.h"
#include "framework/gui/WXSizeControl.h"
#include "framework/gui/WXText.h"
#include "framework/gui/WXUtils.h"
#include "framework/gui/WrappingText.h"
#include "runtime/ErrorInfo.h"
#include "runtime/Log.h"
#include "runtime/StringUtils.h"
#include "runtime/UTF.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikManagerBase.h"
#include "ui/pages/PanelClonePartition.h"

#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

wxBEGIN_EVENT_TABLE(PanelClone, TrovikPanel)
    EVT_CHOICE(PanelClone::ID_TARGET, PanelClone::onTargetChoice)
    EVT_BUTTON(PanelClone::ID_START, PanelClone::onStart)
    EVT_BUTTON(PanelClone::ID_CANCEL, PanelClone::onCancel)
wxEND_EVENT_TABLE()

namespace {

std::string printed(const char* format, u32 a, u32 b, u32 c = 0)
{
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, format, a, b, c);
    return buffer;
}

}  // namespace

std::string PanelClone::timeText(u32 seconds)
{
    const u32 hours = seconds / 3600;
    const u32 minutes = (seconds / 60) % 60;
    const u32 rest = seconds % 60;
    return hours ? printed("%u:%02u:%02u", hours, minutes, rest) : printed("%u:%02u", minutes, rest);
}

PanelClone::ProgressTexts PanelClone::progressTexts(float fraction, u32 elapsedSeconds, u32 shown)
{
    ProgressTexts texts;
    texts.elapsed = elapsedSeconds;
    const float done = std::clamp(fraction, 0.0f, 1.0f);
    const u32 permille = static_cast<u32>(done * 1000.0f);
    if (done >= 1.0f) {
        texts.hasEstimate = true;
    } else if (permille >= 1 && elapsedSeconds >= 1) {
        texts.hasEstimate = true;
        const double left = std::ceil(static_cast<double>(elapsedSeconds) / static_cast<double>(done) -
                                      static_cast<double>(elapsedSeconds));
        // A run that is not done has time left, however near its end it looks; the whole fits
        // the figure.
        const double most = static_cast<double>(std::numeric_limits<u32>::max() - elapsedSeconds);
        const u32 fresh = static_cast<u32>(std::clamp(left, 1.0, std::max(1.0, most)));
        u32 remaining = fresh;
        if (shown > elapsedSeconds) {
            const u32 held = shown - elapsedSeconds;
            const u64 slack = std::max<u64>(10, fresh / 5);
            if (held <= fresh + slack && fresh <= held + slack)
                remaining = held;
        }
        texts.remaining = remaining;
    }
    texts.estimated = texts.hasEstimate ? static_cast<u32>(std::min<u64>(static_cast<u64>(elapsedSeconds) + texts.remaining,
                                                                         std::numeric_limits<u32>::max()))
                                        : 0;
    texts.percent = printed("%u.%u", permille / 10, permille % 10);
    texts.elapsedText = timeText(texts.elapsed);
    texts.estimatedText = timeText(texts.estimated);
    texts.remainingText = timeText(texts.remaining);
    return texts;
}

PanelClone::PanelClone(wxWindow* parent, wxWindowID, const wxPoint& pos, const wxSize& size, long style)
    : TrovikPanel(parent, ID_PAGE, pos, size, style)
{
    m_mainSizer = new wxBoxSizer(wxVERTICAL);
    m_header = new WXUtils::WrappingText(this, wxID_STATIC, wxGetTranslation("LabelHeader"), wxDefaultPosition, wxDefaultSize, 0,
                                "staticText");
    m_mainSizer->Add(m_header, 0, wxEXPAND | wxALL, 5);
    m_mainSizer->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, "staticLine"), 0,
                     wxEXPAND | wxALL, 5);

    m_list = new wxScrolledWindow(this, ID_LIST, wxDefaultPosition, wxSize(kListMinHeight, kListMinHeight),
                                  wxVSCROLL | wxBORDER_NONE, "panel");
    m_list->SetScrollRate(1, 1);
    // A narrower list wraps its rows' texts onto more lines: their room is taken again.
    m_list->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        CallAfter([this] { keepTwoRowsInView(); });
    });
    m_listSizer = new wxBoxSizer(wxVERTICAL);
    m_list->SetSizer(m_listSizer);
    m_mainSizer->Add(m_list, 1, wxEXPAND | wxALL, 5);

    // Under the list: the target, the status lines and the bar in one column beside the Start
    // and Cancel buttons, so that the list keeps the height of two partitions at the window's
    // minimum size.
    m_progressSizer = new wxBoxSizer(wxHORIZONTAL);
    m_mainSizer->Add(m_progressSizer, 0, wxEXPAND, 5);
    auto* statusBlock = new wxBoxSizer(wxVERTICAL);
    m_progressSizer->Add(statusBlock, 1, wxALIGN_CENTER_VERTICAL);
    auto* targetLine = new wxBoxSizer(wxHORIZONTAL);
    statusBlock->Add(targetLine, 0, wxEXPAND, 5);
    m_targetLabel = new wxStaticText(this, wxID_STATIC, wxGetTranslation("target"), wxDefaultPosition, wxDefaultSize, 0,
                                     "staticText");
    targetLine->Add(m_targetLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_targetChoice = new wxChoice(this, ID_TARGET, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator, "choice");
    // The choice takes the room beside the label; its entries end in an ellipsis.
    m_targetChoice->SetMinSize(wxSize(100, -1));
    targetLine->Add(m_targetChoice, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    m_status1 = new WXUtils::WrappingText(this, wxID_STATIC, wxGetTranslation("status1"), wxDefaultPosition, wxDefaultSize, 0, "staticText");
    statusBlock->Add(m_status1, 0, wxEXPAND | wxALL, 5);
    m_status2 = new WXUtils::WrappingText(this, wxID_STATIC, wxGetTranslation("status2"), wxDefaultPosition, wxDefaultSize, 0, "staticText");
    statusBlock->Add(m_status2, 0, wxEXPAND | wxALL, 5);

    auto* gaugeSizer = new wxBoxSizer(wxHORIZONTAL);
    statusBlock->Add(gaugeSizer, 0, wxEXPAND | wxALL, 5);
    m_gauge = new wxGauge(this, ID_GAUGE, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL, wxDefaultValidator, "gauge");
    m_gauge->SetValue(0);
    // The bar's own margins are small: at the smallest window a target's three-line reason
    // (not empty, and what it holds) still leaves the page within its area.
    gaugeSizer->Add(m_gauge, 1, wxEXPAND | wxTOP | wxBOTTOM, 2);

    auto addButton = [&](int id, const char* label, wxBitmapButton*& button, wxStaticText*& text) {
        // At the foot of the row, level with the bar: a status of another height above the
        // bar does not move them.
        auto* column = new wxBoxSizer(wxVERTICAL);
        m_progressSizer->Add(column, 0, wxALIGN_BOTTOM | wxALL, 5);
        button = new wxBitmapButton(this, id, wxBitmapBundle(), wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                                    wxDefaultValidator, "button");
        column->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
        text = new wxStaticText(this, wxID_STATIC, wxGetTranslation(label), wxDefaultPosition, wxDefaultSize,
                                wxALIGN_CENTRE_HORIZONTAL, "staticText");
        column->Add(text, 0, wxEXPAND | wxALL, 5);
    };
    addButton(ID_START, "start", m_startButton, m_startLabel);
    addButton(ID_CANCEL, "cancel", m_cancelButton, m_cancelLabel);

    SetSizer(m_mainSizer);
    Centre();
}

PanelClone::~PanelClone()
{
    if (!TrovikApp::TrovikManagerBase::instance)
        return;
    m_closing = true;
    // A check under way is dropped (the start it would have made is not made), and the busy
    // flag a start set goes with it.
    if (dropCheck() && manager().isBusy())
        manager().clearBusy();
    // The controller as it is: leaving the page never waits for the drives to be read.
    if (manager().cloneControllerAsItIs().listener() == this)
        manager().cloneControllerAsItIs().setListener(nullptr);
}

TrovikApp::CloneController& PanelClone::controller() { return manager().cloneController(); }

std::u16string PanelClone::sourcesNeedingCheck(const TrovikApp::CloneController& clone)
{
    std::u16string text;
    for (const std::string& source : clone.cloneSourcesNeedingCheck()) {
        Utils::TextVariables variables;
        variables.set("Volume", source);
        text += u"\n\n" + manager().translate("PanelClone.SourceNeedsCheck", variables);
    }
    return text;
}

void PanelClone::onOEMChanged()
{
    manager().applyStyle(this, "Main");
    const OEM::Group& graphics = manager().uiGroup().group("Graphics/PanelClone");
    WXUtils::applyButtonBitmaps(*m_startButton, graphics.group("ButtonStartClone"));
    WXUtils::applyButtonBitmaps(*m_cancelButton, graphics.group("ButtonCancelClone"));
    manager().applyStyle(m_header, "Main");
    for (wxWindow* window : {static_cast<wxWindow*>(m_startButton), static_cast<wxWindow*>(m_startLabel),
                             static_cast<wxWindow*>(m_cancelButton), static_cast<wxWindow*>(m_cancelLabel)})
        manager().applyStyle(window, "Button");
    manager().applyStyle(m_targetLabel, "Main");
    manager().applyStyle(m_targetChoice, "Data");
    manager().applyStyle(m_status1, "Main");
    manager().applyStyle(m_status2, "Main");
    // The buttons were made without a bitmap: their size follows the skin now.
    for (wxBitmapButton* button : {m_startButton, m_cancelButton}) {
        button->InvalidateBestSize();
        button->SetMinSize(button->GetBestSize());
    }
    Layout();
}

void PanelClone::onTranslationChanged()
{
    m_targetLabel->SetLabel(wxFromWide(manager().translate("PanelClone.LabelTargetDevice")));
    m_startLabel->SetLabel(wxFromWide(manager().translate("PanelClone.ButtonStart")));
    m_cancelLabel->SetLabel(wxFromWide(manager().translate("PanelClone.ButtonCancel")));
}

void PanelClone::onActiveDeviceChanged()
{
    // A check begun for the drive before is of no more use.
    const bool starting = dropCheck();
    if (TrovikDevice* device = manager().activeDevice()) {
        Utils::TextVariables variables;
        device->getProperties(variables);
        // The header names the drive's model, which may hold an "&": shown as it is.
        m_header->SetLabelText(wxFromWide(manager().translate("PanelClone.Header", variables)));
    } else {
        m_header->SetLabel(wxString());
    }
    // The clone model's read looks at every mounted file system, and one that does not answer
    // takes the look's whole bound: it is read on a thread of its own while the page says so,
    // and the timer fills the page in once it is.
    m_readingModel = manager().cloneModelReading();
    if (starting && manager().isBusy())
        manager().clearBusy();
    if (m_readingModel) {
        updateProgress();
        return;
    }
    if (controller().listener() != this) {
        // Becoming the listener fills the target choice and the rows.
        controller().setListener(this);
    }
}

std::u16string PanelClone::notAnsweringText()
{
    const std::vector<std::string> folders = controller().foldersNotAnswering();
    if (folders.empty())
        return {};
    std::string list;
    for (const std::string& folder : folders)
        list += (list.empty() ? "" : ", ") + folder;
    Utils::TextVariables variables;
    variables.set("Folders", list);
    return manager().translate("PanelClone.VolumesNotAnswering", variables);
}

void PanelClone::onStateChanged()
{
    if (!m_closing)
        updateProgress();
}

void PanelClone::uiUpdateTargetDevices()
{
    m_targetChoice->Clear();
    const auto& targets = controller().targetList();
    for (u32 i = 0; i < targets.size(); ++i) {
        const std::string identifier = targets[i]->identifier();
        wxString label;
        if (TrovikDevice* device = manager().deviceByIdentifier(identifier)) {
            // The target's volumes as the drive list names them.
            Utils::TextVariables variables;
            variables.set("MountPoints", device->volumesText());
            device->getProperties(variables);
            label = wxFromWide(manager().translate("PanelClone.TargetDevice", variables));
        } else {
            label = wxString::FromUTF8(identifier);
        }
        m_targetChoice->Append(label);
        if (identifier == controller().targetIdentifier())
            m_targetChoice->SetSelection(static_cast<int>(i));
    }
    updateProgress();
}

void PanelClone::uiUpdateSourcePartitions()
{
    m_rows.clear();
    m_listSizer->Clear(false);
    m_list->DestroyChildren();
    const auto& entries = controller().sourceEntries();
    for (const auto& entry : entries) {
        auto* row = new PanelClonePartition(m_list, wxID_ANY, wxDefaultPosition, wxSize(400, 60));
        row->fill(this, entry);
        // The row is as tall as its lines need (its texts wrap), not the size it was made with.
        row->SetMinSize(wxDefaultSize);
        m_listSizer->Add(row, 0, wxEXPAND, 5);
        m_rows.push_back(row);
    }
    // The last partition takes all the room the target leaves it - when it can grow: a
    // partition that is copied as it is keeps its own size (any other size is refused). A size
    // the user chose before the list was rebuilt (after a clone, a cancel, a rescan) stays.
    if (!m_rows.empty() && m_rows.back()->sizeControl()->IsShown() && !entries.back().carried) {
        const auto& last = entries.back();
        m_rows.back()->setSelectedSize(std::max(last.minimumSize, last.maximumSize));
    }
    // GTK computes the scroll range from the virtual size: lay the rows out, then fit it.
    m_list->Layout();
    m_list->FitInside();
    keepTwoRowsInView();
    updateProgress();
}

void PanelClone::keepTwoRowsInView()
{
    // The list keeps the room of its first two rows as laid out at its width: a status of
    // many lines makes the page taller (the page area scrolls it) instead of hiding the
    // second partition below the list's edge.
    int need = 0;
    for (size_t i = 0; i < m_rows.size() && i < 2; ++i)
        need += std::max(m_rows[i]->GetSize().y, m_rows[i]->GetBestSize().y);
    const int height = std::max(kListMinHeight, need);
    if (m_list->GetMinSize().y == height)
        return;
    m_list->SetMinSize(wxSize(kListMinHeight, height));
    Layout();
    followContentHeight();
}

void PanelClone::followContentHeight()
{
    // The page is as tall as what it shows needs, and no less than the room it is given: a
    // status of fewer lines gives back the height a longer one took, one of more lines takes
    // it, and the page area's scroll range follows, so that the status and the buttons' labels
    // are never left below the page's end.
    InvalidateBestSize();
    if (wxWindow* parent = GetParent()) {
        parent->FitInside();
        // The main window's page area sizes the page by its sizer; another parent sizes it itself.
        if (dynamic_cast<wxScrolledWindow*>(parent) && parent->GetSizer())
            parent->Layout();
    }
}

void PanelClone::uiUpdateSourceConfig(u32 index)
{
    LOG_DEBUG << "uiUpdateSourceConfig " << index;
    if (index < m_rows.size() && index < controller().sourceEntries().size())
        m_rows[index]->update(controller().sourceEntries()[index]);
    updateProgress();
}

void PanelClone::setStatus(const wxString& line1, const wxString& line2)
{
    bool changed = false;
    if (m_status1->GetLabel() != line1) {
        m_status1->SetLabel(line1);
        changed = true;
    }
    if (m_status2->GetLabel() != line2) {
        m_status2->SetLabel(line2);
        changed = true;
    }
    // A blank first line takes no room (the list keeps it); a status of another number of
    // lines moves the list's lower edge.
    wxString first = line1;
    const bool showFirst = !first.Trim().Trim(false).empty();
    if (m_status1->IsShown() != showFirst) {
        m_status1->Show(showFirst);
        changed = true;
    }
    // The status keeps the room of two lines (and of the first line's margins), its first line
    // shown or not, so that a status of one or two lines leaves the bar and the buttons level
    // with it where they are: a click on Cancel lands where Start was clicked.
    const int line = m_status2->GetTextExtent("Xg").y;
    const int least = showFirst ? 0 : 2 * line + 10;
    auto* second = static_cast<WXUtils::WrappingText*>(m_status2);
    if (second->leastHeight() != least) {
        second->setLeastHeight(least);
        changed = true;
    }
    if (changed) {
        Layout();
        keepTwoRowsInView();
        followContentHeight();
    }
}

void PanelClone::updateProgress()
{
    // The rows are off while Start reads the drives: a size changed meanwhile would be one the
    // check did not see.
    m_list->Enable(m_checking == Checking::None);
    if (m_checking != Checking::None) {
        m_startButton->Enable(false);
        // Cancel gives the check up.
        m_cancelButton->Enable(true);
        m_targetChoice->Enable(false);
        setStatus(" ", wxFromWide(manager().translate("PanelClone.CheckingSources")));
        return;
    }
    if (m_readingModel) {
        m_startButton->Enable(false);
        m_cancelButton->Enable(false);
        m_targetChoice->Enable(false);
        setStatus(" ", wxFromWide(manager().translate("PanelClone.ReadingDrives")));
        return;
    }
    TrovikApp::CloneController& clone = controller();
    clone.reap();
    if (clone.hasPerformer()) {
        // The run is timed on the steady clock: a wall clock set back or forward under it
        // neither wraps the elapsed time round nor makes it jump.
        const u64 now = manager().smartClock().steadyMicroseconds();
        const u32 elapsed = static_cast<u32>(now / 1000000 - m_startTime / 1000000);
        const ProgressTexts texts = progressTexts(clone.progressFraction(), elapsed, m_shownEstimate);
        m_shownEstimate = texts.estimated;
        Utils::TextVariables variables;
        variables.set("ProgressPercent", texts.percent);
        // Until the engine reports its first step the run is starting (its action is still
        // Idle, which names the end of a run).
        variables.set("Action", clone.engineReported() ? Clone::actionTypeName(clone.currentAction()) : "Starting");
        variables.set("SecondsElapsed", texts.elapsed);
        variables.set("SecondsEstimated", texts.estimated);
        variables.set("SecondsRemaining", texts.remaining);
        variables.set("Elapsed", texts.elapsedText);
        variables.set("Estimated", texts.estimatedText);
        variables.set("Remaining", texts.remainingText);
        // A cancelled run says so from the click on, not only once the engine has stopped.
        const bool cancelling = clone.cancelRequested();
        const std::u16string times = cancelling          ? manager().translate("PanelClone.CancellingStatus2", variables)
                                     : texts.hasEstimate ? manager().translate("PanelClone.CloneStatus2", variables)
                                                         : manager().translate("PanelClone.CloneStatus2NoEstimate", variables);
        setStatus(wxFromWide(manager().translate(cancelling ? "PanelClone.CancellingStatus1" : "PanelClone.CloneStatus1",
                                                 variables)),
                  wxFromWide(times));
        m_startButton->Enable(false);
        m_cancelButton->Enable(!cancelling);
    } else if (const std::u16string refused = targetRefusedAsAWhole() ? std::u16string() : refusedSizeText();
               !refused.empty()) {
        // A size box holds a size that is not taken: nothing starts until it is, and the
        // status says why (the verdict would judge the size held, not the one shown).
        m_startButton->Enable(false);
        m_cancelButton->Enable(false);
        const std::u16string silent = notAnsweringText();
        setStatus(" ", wxFromWide(silent.empty() ? refused : refused + u" " + silent));
    } else {
        const Clone::ErrorCode result = clone.validate();
        m_startButton->Enable(!manager().isBusy() && result == Clone::OK);
        m_cancelButton->Enable(false);
        std::u16string status = manager().translate(std::string("PanelClone.Status") + Clone::errorCodeName(result));
        if (m_sourcesChanged && result == Clone::OK)
            status = manager().translate("PanelClone.SourcesChanged");
        // Where the engine knows why it refuses (a target with larger logical blocks), it says so.
        const std::string reason = result == Clone::OK ? std::string() : Utils::errorReason(clone.validationCause());
        if (!reason.empty())
            status += u" " + Utils::fromUTF8(reason);
        // A drive the clone model refused says why: a table entry past its end (which entry,
        // and how far), no table but a whole-drive file system or other data, a table it does
        // not read, or a damaged extended partition chain. A target says so in place of the
        // verdict's words, with the way to empty it: at the smallest window, the page keeps
        // its height for no more than four lines of status.
        if (const auto& refused = clone.validationRefusal()) {
            const Clone::LayoutRefusal& refusal = refused->refusal;
            const char* drive = refused->source ? "Source" : "Target";
            Utils::TextVariables variables;
            variables.set("Drive", drive);
            std::u16string why;
            switch (refusal.reason) {
            case Clone::LayoutRefusal::Reason::TablePastEnd:
                variables.set("EntryType", Disk::sectionTypeName(refusal.entryType));
                variables.set("EntryOffset", refusal.entryOffset);
                variables.set("EntrySize", refusal.entrySize);
                variables.set("Room", refusal.inExtended ? "ExtendedPartition" : "Drive");
                variables.set("RoomSize", refusal.room);
                why = manager().translate("PanelClone.TablePastEnd", variables);
                break;
            case Clone::LayoutRefusal::Reason::WholeDiskFileSystem:
                variables.set("FileSystem", refusal.fileSystem);
                variables.set("Contents", Disk::diskContentsKindName(refusal.contents));
                why = manager().translate(std::string("PanelClone.WholeDiskFileSystem.") + drive, variables);
                break;
            case Clone::LayoutRefusal::Reason::DataWithoutTable:
                why = manager().translate("PanelClone.DataWithoutTable", variables);
                break;
            case Clone::LayoutRefusal::Reason::TableNotRead:
                variables.set("FileSystem", refusal.fileSystem);
                variables.set("Table", Disk::diskContentsKindName(refusal.contents));
                why = manager().translate(std::string("PanelClone.TableNotRead.") + drive, variables);
                break;
            case Clone::LayoutRefusal::Reason::DamagedChain:
                variables.set("EntryOffset", refusal.entryOffset);
                why = manager().translate("PanelClone.DamagedChain", variables);
                break;
            }
            status = refused->source ? status + u" " + why : why + u" " + manager().translate("PanelClone.EraseTargetFirst");
        } else if (result == Clone::NotEnoughSpaceOnTarget) {
            if (const std::u16string space = spaceText(); !space.empty())
                status += u" " + space;
        } else if (result == Clone::TargetNotEmpty) {
            const Clone::Device* target = clone.targetDevice();
            if (target && target->gptEntriesFromBackup())
                status = manager().translate("PanelClone.TargetHoldsDamagedGPT") + u" " +
                         manager().translate("PanelClone.EraseTargetFirst");
            else
                status += u" " + manager().translate("PanelClone.TargetHoldsPartitions");
        }
        // A volume whose file system did not answer was judged without its figures: said last.
        if (const std::u16string silent = notAnsweringText(); !silent.empty())
            status += u" " + silent;
        setStatus(" ", wxFromWide(status));
    }
    m_targetChoice->Enable(!manager().isBusy());
    for (PanelClonePartition* row : m_rows)
        row->updateEnabling();
}

bool PanelClone::targetRefusedAsAWhole()
{
    // A target the clone cannot use at all (none chosen, not empty, a drive whose table is
    // refused, the source itself, too small for the least sizes) says so first: a size box's
    // refusal would name a figure where no figure helps.
    TrovikApp::CloneController& clone = controller();
    switch (clone.validate()) {
    case Clone::NoSource:
    case Clone::NoTarget:
    case Clone::TargetNotEmpty:
    case Clone::CannotCloneToSameDevice:
        return true;
    default:
        return clone.validationRefusal().has_value() || clone.targetTooSmallForLeastSizes();
    }
}

std::u16string PanelClone::spaceText()
{
    const std::optional<TrovikApp::CloneController::SpaceNeed> need = controller().spaceNeed();
    if (!need)
        return {};
    // The need rounded up and the room cut down to the digits the size box shows: neither
    // text makes the gap smaller than it is. Where the least fits, and would not seem to as
    // rounded, both are exact.
    const u64 unbounded = std::numeric_limits<u64>::max();
    u64 least = TrovikApp::CloneController::shownLeastSize(need->least, unbounded, unbounded);
    u64 room = TrovikApp::CloneController::shownRoomSize(need->room);
    if (need->least <= need->room && least > room) {
        least = need->least;
        room = need->room;
    }
    Utils::TextVariables variables;
    variables.set("Room", room);
    variables.set("Least", least);
    if (need->least > need->room)
        return manager().translate("PanelClone.NoRoom.AtTheLeast", variables);
    // They would fit at smaller sizes: the figure chosen and the least.
    if (need->chosen > need->room) {
        variables.set("Need", TrovikApp::CloneController::shownLeastSize(need->chosen, unbounded, unbounded));
        return manager().translate("PanelClone.NoRoom.AsChosen", variables);
    }
    return manager().translate("PanelClone.NoRoom.Room", variables);
}

std::u16string PanelClone::refusedSizeText()
{
    const auto& entries = controller().sourceEntries();
    for (size_t i = 0; i < m_rows.size() && i < entries.size(); ++i) {
        const int refusal = m_rows[i]->sizeRefusal();
        if (refusal == WXUtils::WXSizeControl::Accepted)
            continue;
        const WXUtils::WXSizeControl& box = *m_rows[i]->sizeControl();
        // A partition at its own size that the drive has no room for is no size of the user's
        // to change: the verdict says that the partitions do not fit. That holds only while the
        // box shows the size held: a size typed above the room is judged as shown, never passed
        // over for the held one, which the verdict would judge (and a clone would use).
        const u64 own = entries[i].partition ? entries[i].partition->size() : 0;
        if (refusal == WXUtils::WXSizeControl::AboveMaximum && static_cast<u64>(box.refusedSize()) == entries[i].newSize &&
            entries[i].newSize <= std::max(entries[i].defaultSize, own))
            continue;
        Utils::TextVariables variables;
        variables.set("Text", Utils::trim(box.refusedText().utf8_string()));
        Clone::SimpleVolume* volume = entries[i].partition ? entries[i].partition->simpleVolume() : nullptr;
        variables.set("Least", TrovikApp::CloneController::shownLeastSize(
                                   entries[i].minimumSize, volume ? volume->size() : entries[i].minimumSize,
                                   entries[i].maximumSize));
        // The most as the box writes sizes: its digits cut, never rounded up past the room.
        variables.set("Most", WXUtils::WXSizeControl::formatSelectedSize(box.getMaxSize(), box.unitSuffix()).utf8_string());
        const char* kind = refusal == WXUtils::WXSizeControl::NotASize       ? "NotASize"
                           : refusal == WXUtils::WXSizeControl::BelowMinimum ? "BelowLeast"
                                                                            : "TooLarge";
        return manager().translate(std::string("PanelClone.SizeRefused.") + kind, variables);
    }
    return {};
}

void PanelClone::onTimer()
{
    if (m_readingModel && !manager().cloneModelReading()) {
        // The read is in place; the lists were rebuilt for a listener that was this page.
        m_readingModel = false;
        if (controller().listener() != this)
            controller().setListener(this);
        updateProgress();
    }
    if (m_checking != Checking::None && !takeCheck())
        return;
    if (!m_running)
        return;
    TrovikApp::CloneController& clone = controller();
    clone.reap();
    if (clone.hasPerformer()) {
        const int value = static_cast<int>(clone.progressFraction() * 100.0f);
        if (value < m_gauge->GetValue())
            LOG_WARNING << "NewProgress " << value << " Current " << m_gauge->GetValue();
        m_gauge->SetValue(value);
        updateProgress();
        return;
    }
    m_running = false;
    // Nothing is left to cancel while the outcome is shown.
    m_cancelButton->Enable(false);
    // A run that left no result (its thread ended without one) counts as failed, never as done.
    const Clone::ErrorCode result = clone.cloneResult().value_or(Clone::InternalError);
    wxWindow* top = wxTheApp ? wxTheApp->GetTopWindow() : nullptr;
    if (result != Clone::OK) {
        Utils::TextVariables variables;
        variables.set("Status", Clone::errorCodeName(result));
        // A start refused, or a run that ended before anything was written (a snapshot of a
        // source volume refused), left the target as it was: it did not fail, it never began.
        const bool notStarted = m_startRefused || clone.cloneEndedBeforeWriting();
        std::u16string message =
            manager().translate(notStarted ? "PanelClone.CloningNotStarted" : "PanelClone.CloningFailed", variables);
        if (result == Clone::NotEnoughSpaceOnTarget)
            if (const std::u16string space = spaceText(); !space.empty())
                message += u" " + space;
        // What the engine knows of the cause goes under the generic message: the snapshot
        // helper's account, the OS error's text.
        const Utils::ErrorInfo cause = clone.cloneCause();
        const std::string reason = Utils::errorReason(cause);
        if (!reason.empty()) {
            variables.set("Cause", reason);
            message += u"\n\n" + manager().translate("PanelClone.CloningFailedCause", variables);
        }
        message += sourcesNeedingCheck(clone);
        // A cancelled clone did what was asked of it: its box says so, not that it failed.
        const char* title = notStarted                   ? "PanelClone.CloningNotStartedTitle"
                            : result == Clone::Canceled ? "PanelClone.CloningCancelledTitle"
                                                        : "PanelClone.CloningFailedTitle";
        manager().showMessage(message, manager().translate(title), wxOK, top);
    } else {
        m_gauge->SetValue(static_cast<int>(clone.progressFraction() * 100.0f));
        manager().showMessage(manager().translate("PanelClone.CloningSucceeded") + sourcesNeedingCheck(clone),
                              manager().translate("PanelClone.CloningSucceededTitle"), wxOK, top);
    }
    m_gauge->SetValue(0);
    manager().refreshDevices();
    if (manager().isBusy())
        manager().clearBusy();
    updateProgress();
}

void PanelClone::onStart(wxCommandEvent& event)
{
    event.Skip();
    if (m_readingModel || m_checking != Checking::None)
        return;
    TrovikApp::CloneController& clone = controller();
    clone.reap();
    if (clone.hasPerformer())
        return;
    // A size box whose size is refused starts nothing (its button is off; this is the key's way).
    if (!refusedSizeText().empty()) {
        updateProgress();
        return;
    }
    // The volumes' needs may have changed since they were shown (files written, a volume
    // grown): read them again, and where a figure changed, show it and let the user start
    // again rather than clone at a size that was not shown. That takes a few seconds, and a
    // file system that does not answer takes its look's whole bound: the drives are read on a
    // thread of their own while the page says so, and the timer goes on once they are.
    if (!clone.beginReread()) {
        updateProgress();
        return;
    }
    beginCheck(Checking::Sources);
}

void PanelClone::askAndStart()
{
    TrovikApp::CloneController& clone = controller();
    // The copy overwrites the target: asked first, No the default so that Enter keeps it.
    Utils::TextVariables variables;
    const int target = m_targetChoice->GetSelection();
    // The entry without the blank an empty mount-point list leaves at its end.
    variables.set("Target",
                  target == wxNOT_FOUND ? std::string() : Utils::trim(m_targetChoice->GetString(target).utf8_string()));
    const int answer = manager().showMessage(manager().translate("PanelClone.StartWarning", variables),
                                             manager().translate("PanelClone.StartWarningTitle", variables),
                                             wxYES | wxNO | wxNO_DEFAULT, wxTheApp->GetTopWindow());
    if (answer != wxYES) {
        updateProgress();
        return;
    }
    // The start reads the drives once more before it writes anything, on a thread of their own.
    if (!clone.beginStart()) {
        updateProgress();
        return;
    }
    m_running = true;
    if (!manager().isBusy())
        manager().setBusy();
    m_startTime = manager().smartClock().steadyMicroseconds();
    m_shownEstimate = 0;
    beginCheck(Checking::Start);
}

bool PanelClone::takeCheck()
{
    TrovikApp::CloneController& clone = manager().cloneControllerAsItIs();
    if (!clone.rereading()) {
        // Dropped under the page: the drives' model was reset (the drive list rebuilt) or read
        // again meanwhile. The page reads it anew, as when it is opened.
        const bool starting = dropCheck();
        m_readingModel = manager().cloneModelReading();
        if (starting && manager().isBusy())
            manager().clearBusy();
        updateProgress();
        return false;
    }
    if (m_checking == Checking::Sources) {
        const std::optional<bool> changed = clone.takeReread();
        if (!changed)
            return false;
        m_sourcesChanged = *changed;
        // The cached verdict may be older than the drives: check afresh before anything is
        // written.
        if (!m_sourcesChanged) {
            clone.invalidate();
            clone.validate();
        }
        endCheck();
        updateProgress();
        if (!m_sourcesChanged && clone.validate() == Clone::OK)
            askAndStart();
        // On Yes the start's own read runs now: the run is followed once it has ended.
        return m_checking == Checking::None;
    }
    const std::optional<bool> started = clone.takeStart();
    if (!started)
        return false;
    m_startRefused = !*started;
    endCheck();
    updateProgress();
    return true;
}

void PanelClone::beginCheck(Checking what)
{
    m_checking = what;
    if (!m_busyCursor)
        m_busyCursor.emplace();
    updateProgress();
}

void PanelClone::endCheck()
{
    m_checking = Checking::None;
    m_busyCursor.reset();
}

bool PanelClone::dropCheck()
{
    if (m_checking == Checking::None)
        return false;
    const bool starting = m_checking == Checking::Start;
    manager().cloneControllerAsItIs().dropReread();
    endCheck();
    if (starting)
        m_running = false;
    return starting;
}

void PanelClone::onCancel(wxCommandEvent& event)
{
    event.Skip();
    if (m_readingModel)
        return;
    // A check under way is given up: nothing was started, and the page is as before Start.
    if (m_checking != Checking::None) {
        if (dropCheck() && manager().isBusy())
            manager().clearBusy();
        updateProgress();
        return;
    }
    if (controller().isCloning())
        controller().cancel();
    updateProgress();
}

void PanelClone::onTargetChoice(wxCommandEvent& event)
{
    event.Skip();
    if (m_readingModel || m_checking != Checking::None)
        return;
    const int selection = m_targetChoice->GetSelection();
    if (selection != wxNOT_FOUND)
        controller().selectTargetByIndex(static_cast<u32>(selection));
    m_sourcesChanged = false;
    updateProgress();
}

void PanelClone::onPartitionChanged(PanelClonePartition* row)
{
    // A row of the model before the read that runs: the read rebuilds the rows. While Start
    // reads the drives, the rows are off.
    if (m_readingModel || m_checking != Checking::None)
        return;
    m_sourcesChanged = false;
    const auto it = std::find(m_rows.begin(), m_rows.end(), row);
    if (it == m_rows.end())
        return;
    const u32 index = static_cast<u32>(it - m_rows.begin());
    const auto& entry = controller().sourceEntries()[index];
    if (row->isSelected() != entry.selected)
        controller().setSourceSelected(index, row->isSelected());
    if (row->selectedSize() != controller().sourceEntries()[index].newSize)
        controller().setSourceSize(index, row->selectedSize());
}
