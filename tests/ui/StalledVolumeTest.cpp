// The main window while the file system of a listed volume does not answer: its ntfs-3g daemon
// stopped (SIGSTOP) after the drive list was read. Opening the over-provisioning or the clone
// page, or the clone page's Start with the daemon stopped after the page read the drives, never
// holds the window's thread for three seconds, and the page says which volume does not answer once it
// has read the drives (display cases, run again under a virtual display by
// StalledVolumeRun); and Trovik itself ends on SIGTERM and on its close box meanwhile
// (StalledVolumeProgram). All need root and loop devices.
#include "MainWindowTestSupport.h"
#include "support/BoundedStop.h"

#include "platform/linux/LoopDevice.h"
#include "framework/StoreWindowsRegistry.h"
#include "runtime/ChildProcess.h"
#include "support/TempRoot.h"
#include "devices/DeviceModel.h"
#include "ui/TrovikDevice.h"
#include "support/MachineFixture.h"
#include "ui/pages/PanelClone.h"
#include "ui/pages/PanelOverprovision.h"

#include <wx/stattext.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace StalledVolumeTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using Clock = std::chrono::steady_clock;

std::string commandOutput(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// The ntfs-3g daemon that serves the device node; 0 when none does.
pid_t ntfsDaemonOf(const std::string& node)
{
    return static_cast<pid_t>(std::atol(commandOutput("pgrep -f '^ntfs-3g .*" + node + "( |$)' | head -n 1").c_str()));
}

using TestSupport::BoundedStop;


// The longest a page's opening or one round of the event loop may take. A look at the stopped
// file system made on the window's thread holds it for the look's whole bound of 5 s; an ordinary
// round takes milliseconds, but under the sanitizers on a busy machine a round that lays out a
// page has been seen to take up to 1.8 s on two busy cores.
constexpr auto kHeldBound = std::chrono::seconds(3);

// Runs the event loop until the condition holds or the bound has passed, and notes the longest
// time one round of it took: how long the window could not repaint.
struct PumpResult {
    bool held = false;
    Clock::duration longest{};
};
PumpResult pumpMeasuring(const std::function<bool()>& condition, std::chrono::seconds bound)
{
    PumpResult result;
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
        const auto start = Clock::now();
        wxTheApp->ProcessPendingEvents();
        wxYield();
        wxTheApp->ProcessIdle();
        result.longest = std::max(result.longest, Clock::now() - start);
        if (condition()) {
            result.held = true;
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return result;
}

std::string label(wxWindow* window) { return window ? window->GetLabel().utf8_string() : std::string(); }

// The machine of the display cases: a GPT drive whose one NTFS volume is mounted through ntfs-3g
// (the active drive, the clone's source) and a blank drive; the volume's folder (without its
// trailing slash) and its daemon.
struct StalledMachine {
    TestSupport::MachineFixture machine{
        "<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"64M\" table=\"gpt\" model=\"STALLED SOURCE\">"
        "<partition fs=\"ntfs\" label=\"STALLED\"/></drive>"
        "<drive path=\"/dev/veldrin/sdb\" image=\"sdb.img\" size=\"128M\" model=\"EMPTY TARGET\"/>",
        "stalled"};
    std::string folder;
    pid_t daemon = 0;

    void attach()
    {
        ASSERT_TRUE(machine.attach());
        const std::vector<std::string> folders = machine.mountFolders("/dev/veldrin/sda");
        ASSERT_EQ(folders.size(), 1u);
        folder = folders[0];
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        daemon = ntfsDaemonOf(machine.loop("/dev/veldrin/sda") + "p1");
        ASSERT_GT(daemon, 0);
    }
};

#define NEEDS_STALLED_MACHINE()                                                          \
    NEEDS_MAIN_DISPLAY();                                                                \
    if (!Platform::LoopDevice::available())                                              \
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";    \
    if (commandOutput("command -v ntfs-3g").empty())                                     \
        GTEST_SKIP() << "ntfs-3g is installed by scripts/setup"

// The clone page of the main window; null when another page is shown.
PanelClone* clonePage(MainWindowTest::Window& window)
{
    return dynamic_cast<PanelClone*>(window->FindWindow(PanelClone::ID_PAGE));
}

// A click on the clone page's button, through the event queue that the pumps run.
void click(PanelClone& page, int id)
{
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(id == PanelClone::ID_START ? page.startButton() : page.cancelButton());
    wxPostEvent(&page, event);
}

// The clone page is shown with the drives read and Start offered (bounded: a minute).
bool cloneReadyToStart(MainWindowTest::Window& window)
{
    return MainWindowTest::pumpUntil(
        [&] {
            PanelClone* page = clonePage(window);
            return page && !page->readingModel() && !page->checking() && page->startButton()->IsEnabled();
        },
        60000);
}

// The text each page says the drives' state in. With startAfterRead, the daemon is stopped only
// once the page has read the drives, and the clone page's Start is pressed: it reads them again.
struct PageCase {
    const char* name;
    int page;
    std::function<std::string(wxWindow*)> said;
    bool startAfterRead = false;
};

TEST(StalledVolumeDisplay, OpeningAPageOrStartingNeverHoldsTheWindowAndItSaysWhichVolumeDoesNotAnswer)
{
    NEEDS_STALLED_MACHINE();
    const PageCase cases[] = {
        {"over-provisioning", TrovikManager::pnOverprovision,
         [](wxWindow* page) {
             auto* p = dynamic_cast<PanelOverprovision*>(page);
             return p ? label(p->descriptionText()) : std::string();
         }},
        {"clone", TrovikManager::pnClone,
         [](wxWindow* page) {
             auto* p = dynamic_cast<PanelClone*>(page);
             return p ? label(p->statusLine2()) : std::string();
         }},
        {"clone's start", TrovikManager::pnClone,
         [](wxWindow* page) {
             // Once the start's read has ended: the status of a check under way names no volume.
             auto* p = dynamic_cast<PanelClone*>(page);
             return p && !p->checking() ? label(p->statusLine2()) : std::string();
         },
         true},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        StalledMachine machine;
        ASSERT_NO_FATAL_FAILURE(machine.attach());
        const std::string& folder = machine.folder;

        MainWindowTest::Manager manager;
        ASSERT_TRUE(manager.fatalErrors.empty());
        MainWindowTest::Window window;
        MainWindowTest::settle();
        ASSERT_NE(manager.activeDevice(), nullptr);
        ASSERT_EQ(std::string(manager.activeDevice()->physicalDevice()->getUniquePath()), "/dev/veldrin/sda");
        const int pageId = c.page == TrovikManager::pnClone ? static_cast<int>(PanelClone::ID_PAGE)
                                                            : static_cast<int>(PanelOverprovision::kPageId);
        if (c.startAfterRead) {
            // The page reads the drives while the file system answers, and can start.
            manager.setActivePanel(c.page);
            ASSERT_TRUE(cloneReadyToStart(window));
            // The question before the clone, should it come, is answered No: nothing is written.
            manager.answer = wxNO;
        }
        {
            // Resumed after a minute at the latest: a window held by the daemon then goes on.
            BoundedStop stop(machine.daemon, 60);
            ASSERT_TRUE(stop.stopped());
            const auto before = Clock::now();
            if (c.startAfterRead) {
                ASSERT_NE(clonePage(window), nullptr);
                click(*clonePage(window), PanelClone::ID_START);
            } else {
                manager.setActivePanel(c.page);
            }
            const auto opened = Clock::now() - before;
            EXPECT_LT(opened, kHeldBound);
            wxWindow* page = window->FindWindow(pageId);
            ASSERT_NE(page, nullptr);
            // The page says that it reads the drives, then which volume does not answer, once the
            // look at it has been given up on (its bound is 5 s).
            const PumpResult pumped = pumpMeasuring(
                [&] {
                    const std::string text = c.said(window->FindWindow(page->GetId()));
                    return text.find("does not answer") != std::string::npos;
                },
                std::chrono::seconds(40));
            const std::string text = c.said(window->FindWindow(page->GetId()));
            EXPECT_TRUE(pumped.held) << text;
            EXPECT_NE(text.find(folder), std::string::npos) << text;
            EXPECT_LT(pumped.longest, kHeldBound)
                << std::chrono::duration_cast<std::chrono::milliseconds>(pumped.longest).count() << " ms";
            if (c.startAfterRead) {
                // Nothing started: Start is offered again.
                ASSERT_NE(clonePage(window), nullptr);
                EXPECT_FALSE(clonePage(window)->isRunning());
                EXPECT_FALSE(manager.isBusy());
            }
        }
        // Resumed: the window and the manager go while the file system answers again.
        manager.setActivePanel(TrovikManager::pnDriveInfo);
    }
}

// Start given up while it reads the drives again, the look at the stopped file system taking its
// whole bound meanwhile: by Cancel, or by leaving the page. The page is free at once (its read
// dropped, not waited for), nothing is asked or started, and the window keeps handling events;
// a later Start reads the drives anew and asks once: the dropped read never comes back.
TEST(StalledVolumeDisplay, AStartGivenUpWhileItReadsTheDrivesIsDroppedAtOnce)
{
    NEEDS_STALLED_MACHINE();
    const std::pair<const char*, bool> cases[] = {{"cancel", false}, {"another page", true}};
    for (const auto& [name, leave] : cases) {
        SCOPED_TRACE(name);
        StalledMachine machine;
        ASSERT_NO_FATAL_FAILURE(machine.attach());
        MainWindowTest::Manager manager;
        ASSERT_TRUE(manager.fatalErrors.empty());
        MainWindowTest::Window window;
        MainWindowTest::settle();
        manager.setActivePanel(TrovikManager::pnClone);
        ASSERT_TRUE(cloneReadyToStart(window));
        manager.answer = wxNO;
        {
            BoundedStop stop(machine.daemon, 60);
            ASSERT_TRUE(stop.stopped());
            click(*clonePage(window), PanelClone::ID_START);
            ASSERT_TRUE(MainWindowTest::pumpUntil([&] { return clonePage(window)->checking(); }));
            EXPECT_FALSE(clonePage(window)->startButton()->IsEnabled()) << "no second start while it checks";
            EXPECT_TRUE(clonePage(window)->cancelButton()->IsEnabled());
            if (leave) {
                manager.setActivePanel(TrovikManager::pnDriveInfo);
                manager.setActivePanel(TrovikManager::pnClone);
            } else {
                click(*clonePage(window), PanelClone::ID_CANCEL);
            }
            // Free again well within the look's bound of 5 s.
            const PumpResult freed = pumpMeasuring(
                [&] {
                    PanelClone* page = clonePage(window);
                    return page && !page->checking() && !page->readingModel() && page->startButton()->IsEnabled();
                },
                std::chrono::seconds(3));
            EXPECT_TRUE(freed.held);
            EXPECT_LT(freed.longest, kHeldBound)
                << std::chrono::duration_cast<std::chrono::milliseconds>(freed.longest).count() << " ms";
            EXPECT_TRUE(manager.messages.empty());
            EXPECT_FALSE(manager.isBusy());

            click(*clonePage(window), PanelClone::ID_START);
            const PumpResult again = pumpMeasuring(
                [&] {
                    PanelClone* page = clonePage(window);
                    return page && !page->checking() && label(page->statusLine2()).find("does not answer") != std::string::npos;
                },
                std::chrono::seconds(40));
            EXPECT_TRUE(again.held) << label(clonePage(window)->statusLine2());
            EXPECT_NE(label(clonePage(window)->statusLine2()).find(machine.folder), std::string::npos);
            EXPECT_LT(again.longest, kHeldBound)
                << std::chrono::duration_cast<std::chrono::milliseconds>(again.longest).count() << " ms";
            // Asked once, by this Start, on a page that offers Start again after the No.
            ASSERT_TRUE(MainWindowTest::pumpUntil([&] { return clonePage(window)->startButton()->IsEnabled(); }));
            EXPECT_EQ(manager.messages.size(), 1u);
            EXPECT_FALSE(clonePage(window)->isRunning());
        }
        manager.setActivePanel(TrovikManager::pnDriveInfo);
    }
}

TEST(StalledVolumeRun, UnderAVirtualDisplay) { UITest::runUnderDisplay("StalledVolumeDisplay.*"); }

// Trovik itself on the demo machine under a virtual display with a window manager (openbox): the
// TRIM page is opened, the ntfs-3g daemon of the SYSTEM volume (Trovik's own mount) stopped, the
// over-provisioning page opened by a click, and Trovik asked to end ($4: "term", SIGTERM; "close",
// the window manager's close, Alt+F4). Each wait is bounded; each step says on standard output
// what happened. The click positions are the main window's at its least size (the Tools and
// Over-provisioning buttons, the page's volume list and its second entry).
const char* const kEndWhileAVolumeDoesNotAnswer = R"sh(
trovik="$1"; log="$2"; root="$3"; how="$4"
wait_for() {
  i=0
  while ! grep -q "$1" "$log" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 600 ] && return 1; sleep 0.1
  done
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
openbox >/dev/null 2>&1 &
i=0
while [ $i -lt 100 ]; do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  i=$((i + 1)); sleep 0.1
done
"$trovik" &
pid=$!
wait_for "Drive list shows" && echo "ready"
window=$(xdotool search --sync --onlyvisible --name "Veldrin Trovik" 2>/dev/null | head -n 1)
sleep 1
xdotool mousemove --window "$window" 83 196 click 1
wait_for "Page 5 shown" && echo "tools"
daemon=$(pgrep -f "^ntfs-3g .*$root/state/mounts/$pid-[0-9]*/sda2" | head -n 1)
echo "daemon=$daemon"
[ -n "$daemon" ] && kill -STOP "$daemon" && echo "stopped"
# Resumed in any case: a program held by the daemon then goes on.
(sleep 100; kill -CONT "$daemon") >/dev/null 2>&1 &
resumer=$!
start=$(now_ms)
xdotool mousemove --window "$window" 451 68 click 1
wait_for "Page 6 shown" && echo "shown-ms=$(( $(now_ms) - start ))"
# The page shows the first volume (EFI) once the drives are read; the SYSTEM volume is then
# chosen in its list.
wait_for "OPInfo" && echo "read"
sleep 1
xdotool mousemove --window "$window" 645 206 click 1
sleep 1
xdotool mousemove --window "$window" 518 238 click 1
wait_for "over-provisioning is not measured" && echo "said"
start=$(now_ms)
if [ "$how" = term ]; then
  kill -TERM $pid
else
  xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
fi
# Ended: nothing of the process is left but its exit status (a thread held in the kernel keeps it).
i=0
while [ -d /proc/$pid ]; do
  [ "$(awk '/^State/{print $2}' /proc/$pid/status 2>/dev/null)" = Z ] && [ "$(ls /proc/$pid/task 2>/dev/null | wc -l)" -le 1 ] && break
  i=$((i + 1)); [ $i -gt 300 ] && break; sleep 0.1
done
[ $i -gt 300 ] && echo "still running" || echo "ended-ms=$(( $(now_ms) - start ))"
[ -n "$daemon" ] && kill -CONT "$daemon"
kill $resumer 2>/dev/null
wait $pid; echo "exit=$?"
)sh";

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Undoes the mounts below the folder that a program left behind, deepest first.
void unmountBelow(const std::string& folder)
{
    std::vector<std::string> left;
    std::istringstream table(readWhole("/proc/self/mounts"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        if (target.rfind(folder, 0) == 0)
            left.push_back(target);
    }
    for (auto it = left.rbegin(); it != left.rend(); ++it)
        ::umount2(it->c_str(), MNT_DETACH);
}

// Trovik ends on SIGTERM and on its close box within a few seconds while the file system of a
// volume it lists does not answer and a page has looked at it: the window's thread was never held
// by the look, and the volume's mount, which the kernel cannot undo without its daemon, is left
// to the next start. (The window's thread waited in statfs for as long as the daemon was stopped,
// deaf to both; and an exit that released the mount waited in the kernel for the daemon.)
TEST(StalledVolumeProgram, EndsOnAStopAndOnItsCloseBoxWhileAVolumeDoesNotAnswer)
{
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/xdotool", "/usr/bin/openbox", "/usr/bin/xprop"})
        if (!std::filesystem::exists(tool))
            GTEST_SKIP() << tool << " is installed by scripts/setup";
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the demo machine's drives";
    for (const char* how : {"term", "close"}) {
        SCOPED_TRACE(how);
        TestSupport::TempRoot root("uistalled");
        const std::string machineFolder = root.path() + "/demo";
        std::filesystem::create_directories(machineFolder);
        std::filesystem::copy_file(std::string(VELDRIN_SOURCE_DIR) + "/data/demo/machine.xml",
                                   machineFolder + "/machine.xml");
        TestSupport::EnvironmentGuard machine("VELDRIN_MACHINE", machineFolder + "/machine.xml");
        const std::string debugLog = root.path() + "/trovik-debug.log";
        {
            auto store = Configuration::createRegistryStore("HKCU\\SOFTWARE\\Veldrin\\Trovik");
            store->create();
            auto tree = store->load();
            ASSERT_TRUE(tree);
            tree->getValue("DebugLog")->setInteger(1);
            tree->getValue("DebugLogFile")->setString(debugLog);
            ASSERT_TRUE(store->save(*tree));
        }
        const std::string script = root.path() + "/stalled.sh";
        std::ofstream(script) << kEndWhileAVolumeDoesNotAnswer;
        Utils::ChildProcess child;
        child.setProgram("/usr/bin/timeout");
        for (const std::string& a : {std::string("200"), std::string("xvfb-run"), std::string("-a"), std::string("-s"),
                                     std::string("-screen 0 1024x768x24"), std::string("/bin/sh"), script,
                                     std::string(TROVIK_PROGRAM), debugLog, root.path(), std::string(how)})
            child.addArgument(a);
        ASSERT_TRUE(child.start());
        child.waitUntilExit();
        std::vector<std::string> out;
        for (std::string line; child.readOutputLine(line);)
            out.push_back(line);
        // Whatever became of the run, the daemon goes on and the program's mounts go.
        auto field = [&](const std::string& name) {
            for (const std::string& line : out)
                if (line.rfind(name + "=", 0) == 0)
                    return std::atol(line.c_str() + name.size() + 1);
            return -1L;
        };
        if (field("daemon") > 0)
            ::kill(static_cast<pid_t>(field("daemon")), SIGCONT);
        const std::string said = ::testing::PrintToString(out);
        const std::string log = readWhole(debugLog);
        auto has = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
        EXPECT_TRUE(has("ready")) << said << log;
        EXPECT_TRUE(has("tools")) << said << log;
        EXPECT_TRUE(has("stopped")) << said;
        // The page is up within three seconds of the click (a look on the window's thread would
        // hold it for 5 s), and says which volume does not answer.
        EXPECT_GE(field("shown-ms"), 0) << said << log;
        EXPECT_LT(field("shown-ms"), 3000) << said;
        EXPECT_TRUE(has("said")) << said << log;
        // Ended well within the close's bound, with the exit code of a close.
        EXPECT_FALSE(has("still running")) << said << log;
        EXPECT_GE(field("ended-ms"), 0) << said << log;
        EXPECT_LT(field("ended-ms"), 15000) << said;
        EXPECT_TRUE(has("exit=0")) << said;
        unmountBelow(root.path());
    }
}

}  // namespace

}  // namespace StalledVolumeTestUnit
