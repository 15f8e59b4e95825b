// Trovik itself under a virtual display on the demo machine, in a temporary VELDRIN_ROOT: it
// lists the three drives (a screenshot goes to tests/ui/artifacts/trovik-demo.png in the build
// tree) with its whole window on the screen, a second start ends with code 0 and wakes the
// first without touching its debug log, "/debug:" with a mixed-case path writes exactly that
// file, "/debug" follows no link planted in the temporary folder, and a hang-up (SIGHUP) ends it
// as cleanly as SIGTERM; a second start while the first closes waits for it and then opens its
// own window. One run of the virtual display per case, bounded by a time-out.
#include "framework/StoreWindowsRegistry.h"
#include "platform/NamedObjects.h"
#include "platform/Registry.h"
#include "runtime/ChildProcess.h"
#include "support/EnvironmentGuard.h"
#include "support/LockHolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TrovikProgramTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written ahead of the scripts below that wait on the debug log ($log): wait_for polls it for a
// line holding the text given, at most 60 s, and fails where none comes.
const char* const kWaitForLog = R"SH(
wait_for() {
  i=0
  while ! grep -q "$1" "$log" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 600 ] && return 1; sleep 0.1
  done
}
)SH";

// The scenario, run by sh inside the virtual display. Each wait polls the debug log for a line
// at most 60 s; each step says on standard output what happened.
const char* const kScenario = R"(
trovik="$1"; log="$2"; shot="$3"; startlog="$4"; errors="$5"
"$trovik" "/DEBUG:$startlog" &
first=$!
wait_for "Drive list shows" && echo "ready"
grep -o "Drive list shows [0-9]* drives" "$log" | head -n 1
# The window maps and paints after the list is filled; the screenshot waits for the window.
window=$(xdotool search --sync --onlyvisible --name "Veldrin Trovik" 2>/dev/null | head -n 1)
sleep 1
import -window root "$shot" && echo "screenshot"
# Where the window lies on the 1024 x 768 screen (no window manager moves it).
printf 'geometry '; xdotool getwindowgeometry --shell "$window" | tr '\n' ' '; echo
# The second start has the same debug log setting: it must wake the first one without
# opening (and emptying) the first one's log.
"$trovik"; echo "second-exit=$?"
wait_for "Woken by a second start" && echo "woken"
kill -TERM $first
wait $first; echo "first-exit=$?"
mv "$log" "$log.first"
# "/debug" alone writes trovik.log in the temporary folder, where another user planted a link
# to a file of ours: the link is not followed, the file not emptied.
"$trovik" /debug 2>"$errors" &
third=$!
wait_for "Drive list shows" && echo "third ready"
# Its terminal closed (SIGHUP): it ends as when told to end, exit code 0, nothing left mounted.
kill -HUP $third
wait $third; echo "third-exit=$?"
)";

// The start-up's scenario while another process holds the machine-wide settings' lock: Trovik
// waits for it, is asked to end (SIGTERM), and must be gone within a second (ten tenths) without
// having shown its window. Waits are bounded; a program still running is killed.
const char* const kStopWhileWaiting = R"(
trovik="$1"; log="$2"
"$trovik" &
pid=$!
i=0
while ! grep -q "Waiting for the lock" "$log" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 300 ] && break; sleep 0.1
done
grep -q "Waiting for the lock" "$log" && echo "waiting"
xdotool search --onlyvisible --name "Veldrin Trovik" >/dev/null 2>&1 && echo "window"
kill -TERM $pid
i=0
while kill -0 $pid 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 150 ] && break
  xdotool search --onlyvisible --name "Veldrin Trovik" >/dev/null 2>&1 && echo "window"
  sleep 0.1
done
kill -0 $pid 2>/dev/null && echo "still running" && kill -KILL $pid
wait $pid
echo "ended"
)";

// A second start while the first closes and its close waits for the schedule store's lock, which
// another process holds ($3, taken with flock once the first is up): the second must wait for
// the first to end and then open its own window, which then says what the first's close could
// not write. Waits are bounded; each step says on standard output what happened.
const char* const kSecondWhileTheFirstCloses = R"(
trovik="$1"; log="$2"; lock="$3"; held="$4"
"$trovik" &
first=$!
wait_for "Drive list shows" && echo "first ready"
# One process holds the lock and is the one killed (flock's own child would outlive it).
lock="$lock" held="$held" sh -c 'exec 9>"$lock"; flock -x 9; echo > "$held"; exec sleep 60' &
holder=$!
i=0
while [ ! -e "$held" ]; do i=$((i + 1)); [ $i -gt 300 ] && break; sleep 0.1; done
kill -TERM $first
wait_for "Waiting for the lock HARNWICK_SCHEDULE_UPDATE" && echo "first closing"
"$trovik" &
second=$!
wait $first; echo "first-exit=$?"
kill -0 $second 2>/dev/null && echo "second waits"
kill $holder
timeout 60 xdotool search --sync --onlyvisible --name "Veldrin Trovik" >/dev/null 2>&1 && echo "second window"
timeout 60 xdotool search --sync --onlyvisible --name "Settings not saved at the last close" >/dev/null 2>&1 && echo "told"
kill -TERM $second
wait $second; echo "second-exit=$?"
)";

// A second start while the first is stopped (SIGSTOP, as Ctrl+Z in its terminal): the second
// must say so in a box of its own and end with code 1, opening no window beside the first's;
// resumed, the first ends as usual. Waits are bounded; each step says on standard output what
// happened, and the first is resumed and ended whatever came of the second.
const char* const kSecondWhileTheFirstIsStopped = R"SH(
trovik="$1"; log="$2"; errors="$3"
"$trovik" &
first=$!
wait_for "Drive list shows" && echo "first ready"
timeout 60 xdotool search --sync --onlyvisible --name "Veldrin Trovik" >/dev/null 2>&1
windows=$(xdotool search --onlyvisible --name "Veldrin Trovik" 2>/dev/null | wc -l)
kill -STOP $first
"$trovik" 2>"$errors" &
second=$!
box=$(timeout 60 xdotool search --sync --onlyvisible --name '^Trovik$' 2>/dev/null | head -n 1)
[ -n "$box" ] && echo "told"
[ "$(xdotool search --onlyvisible --name "Veldrin Trovik" 2>/dev/null | wc -l)" = "$windows" ] && echo "no other window"
kill -0 $second 2>/dev/null && echo "second waits for the box"
if [ -n "$box" ]; then
  xdotool windowfocus --sync "$box" 2>/dev/null
  xdotool key --clearmodifiers Return
fi
i=0
while kill -0 $second 2>/dev/null; do i=$((i + 1)); [ $i -gt 300 ] && break; sleep 0.1; done
kill -0 $second 2>/dev/null && echo "second still running" && kill -KILL $second
wait $second; echo "second-exit=$?"
kill -CONT $first
kill -TERM $first
wait $first; echo "first-exit=$?"
)SH";

using TestSupport::LockHolder;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The demo machine copied below the test's root and named by VELDRIN_MACHINE while the run lasts,
// and Trovik's debug log, which records the whole run, switched on into <root>/trovik-debug.log.
struct DemoRun {
    std::optional<TestSupport::EnvironmentGuard> machine;
    std::string debugLog;
};

::testing::AssertionResult startDemoRun(const TestSupport::TempRoot& root, DemoRun& run)
{
    const std::string machineFolder = root.path() + "/demo";
    fs::create_directories(machineFolder);
    fs::copy_file(std::string(VELDRIN_SOURCE_DIR) + "/data/demo/machine.xml", machineFolder + "/machine.xml");
    run.machine.emplace("VELDRIN_MACHINE", machineFolder + "/machine.xml");
    run.debugLog = root.path() + "/trovik-debug.log";
    auto store = Configuration::createRegistryStore("HKCU\\SOFTWARE\\Veldrin\\Trovik");
    store->create();
    auto tree = store->load();
    if (!tree)
        return ::testing::AssertionFailure() << "Trovik's settings could not be read";
    tree->getValue("DebugLog")->setInteger(1);
    tree->getValue("DebugLogFile")->setString(run.debugLog);
    if (!store->save(*tree))
        return ::testing::AssertionFailure() << "Trovik's settings could not be written";
    return ::testing::AssertionSuccess();
}

// A shell script run under a virtual display (xvfb-run, a screen of 1024x768), its arguments after
// it, and ended by timeout after the seconds given: its exit code and the lines it wrote.
struct ScriptRun {
    u32 exitCode = 0;
    std::vector<std::string> out;
    std::string said;  // the lines, printed for a failure's message

    bool has(const std::string& line) const { return std::find(out.begin(), out.end(), line) != out.end(); }
};

::testing::AssertionResult runUnderDisplay(const char* seconds, const std::string& script,
                                           const std::vector<std::string>& arguments, ScriptRun& run)
{
    Utils::ChildProcess child;
    child.setProgram("/usr/bin/timeout");
    for (const std::string& a : {std::string(seconds), std::string("xvfb-run"), std::string("-a"), std::string("-s"),
                                 std::string("-screen 0 1024x768x24"), std::string("/bin/sh"), script})
        child.addArgument(a);
    for (const std::string& a : arguments)
        child.addArgument(a);
    if (!child.start())
        return ::testing::AssertionFailure() << script << " did not start";
    child.waitUntilExit();
    for (std::string line; child.readOutputLine(line);)
        run.out.push_back(line);
    run.said = ::testing::PrintToString(run.out);
    run.exitCode = child.exitCode();
    return ::testing::AssertionSuccess();
}

// Mounts below the folder that a program left behind: each is named, then undone, so that the
// folder can be removed without reaching into a mounted file system.
std::vector<std::string> unmountLeftovers(const std::string& folder)
{
    std::vector<std::string> left;
    for (const std::string& line : lines(readFile("/proc/self/mounts"))) {
        std::stringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        if (target.rfind(folder, 0) == 0)
            left.push_back(target);
    }
    std::reverse(left.begin(), left.end());
    for (const std::string& target : left)
        ::umount2(target.c_str(), MNT_DETACH);
    return left;
}

TEST(TrovikProgram, RunsOnTheDemoMachineAndWakesOnASecondStart)
{
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/import", "/usr/bin/xdotool"})
        if (!fs::exists(tool))
            GTEST_SKIP() << tool << " is installed by scripts/setup";
    TestSupport::TempRoot root("uiprog");
    DemoRun demo;
    ASSERT_TRUE(startDemoRun(root, demo));
    const std::string& debugLog = demo.debugLog;
    const std::string artifacts = UI_ARTIFACT_DIR;
    fs::create_directories(artifacts);
    const std::string screenshot = artifacts + "/trovik-demo.png";
    fs::remove(screenshot);
    const std::string startLog = root.path() + "/Start-Up.Log";
    const std::string script = root.path() + "/scenario.sh";
    std::ofstream(script) << kWaitForLog << kScenario;
    // The temporary folder of a program below a VELDRIN_ROOT.
    const std::string planted = root.path() + "/tmp";
    fs::create_directories(planted);
    const std::string errors = root.path() + "/third-errors";
    const std::string precious = root.path() + "/precious";
    std::ofstream(precious) << "precious\n";
    fs::create_symlink(precious, planted + "/trovik.log");

    ScriptRun run;
    ASSERT_TRUE(
        runUnderDisplay("150", script, {std::string(TROVIK_PROGRAM), debugLog, screenshot, startLog, errors}, run));
    // The first run's debug log, as it stood when the first one ended.
    const std::string log = readFile(debugLog + ".first");

    EXPECT_EQ(run.exitCode, 0u) << run.said;
    EXPECT_TRUE(run.has("ready")) << run.said << log;
    EXPECT_TRUE(run.has("Drive list shows 3 drives")) << run.said;
    EXPECT_TRUE(run.has("screenshot")) << run.said;
    // The whole window is on the screen: centred at its final size, not at the size it was
    // made with.
    const auto geometry =
        std::find_if(run.out.begin(), run.out.end(), [](const std::string& l) { return l.rfind("geometry ", 0) == 0; });
    ASSERT_NE(geometry, run.out.end()) << run.said;
    auto field = [&](const std::string& name) {
        const size_t at = geometry->find(" " + name + "=");
        return at == std::string::npos ? -1 : std::stoi(geometry->substr(at + name.size() + 2));
    };
    EXPECT_GE(field("X"), 0) << *geometry;
    EXPECT_GE(field("Y"), 0) << *geometry;
    EXPECT_GE(field("WIDTH"), 860) << *geometry;
    EXPECT_LE(field("X") + field("WIDTH"), 1024) << *geometry;
    EXPECT_LE(field("Y") + field("HEIGHT"), 768) << *geometry;
    EXPECT_TRUE(run.has("second-exit=0")) << run.said;
    EXPECT_TRUE(run.has("woken")) << run.said;
    EXPECT_TRUE(run.has("first-exit=0")) << run.said;
    EXPECT_TRUE(run.has("third ready")) << run.said;
    EXPECT_TRUE(run.has("third-exit=0")) << run.said;
    // The first one's debug log holds its whole run: what came before the second start too,
    // and no hole where a second writer truncated it.
    EXPECT_NE(log.find("Drive list shows 3 drives"), std::string::npos) << log;
    EXPECT_NE(log.find("Woken by a second start"), std::string::npos) << log;
    EXPECT_EQ(log.find('\0'), std::string::npos);

    // The start-up log is the file named, in the case it was given.
    EXPECT_TRUE(fs::exists(startLog));
    EXPECT_FALSE(fs::exists(root.path() + "/start-up.log"));
    EXPECT_NE(readFile(startLog).find("Start-up log " + startLog), std::string::npos);
    // The planted link was not followed: the file it names is as it was, the link still a link,
    // and the refusal was said.
    EXPECT_EQ(readFile(precious), "precious\n");
    EXPECT_TRUE(fs::is_symlink(planted + "/trovik.log"));
    EXPECT_NE(readFile(errors).find("not opened"), std::string::npos) << readFile(errors);

    std::ifstream png(screenshot, std::ios::binary);
    char magic[4] = {};
    png.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");

    // The program let go of the demo machine's mounts when it ended.
    EXPECT_EQ(unmountLeftovers(root.path()), std::vector<std::string>());
}

// Asked to end (SIGTERM) while its start waits for the machine-wide settings' lock, which another
// process holds: Trovik ends (within a second alone; the bound of 15 s leaves room for a sanitizer
// build on two loaded cores, while a program deaf to the signal never ends) and shows no window. (Its main thread used to wait
// for the lock deaf to the signal, and opened its window once the lock came free.)
TEST(TrovikProgram, AStopWhileTheStartWaitsForALockEndsItWithoutAWindow)
{
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/xdotool"})
        if (!fs::exists(tool))
            GTEST_SKIP() << tool << " is installed by scripts/setup";
    TestSupport::TempRoot root("uistop");
    DemoRun demo;
    ASSERT_TRUE(startDemoRun(root, demo));
    const std::string& debugLog = demo.debugLog;
    const std::string lock = Platform::registryFilePath(Platform::HKEY_LOCAL_MACHINE) + ".lock";
    fs::create_directories(fs::path(lock).parent_path());
    LockHolder holder(lock);
    ASSERT_TRUE(holder.holding());
    const std::string script = root.path() + "/stop.sh";
    std::ofstream(script) << kStopWhileWaiting;

    ScriptRun run;
    ASSERT_TRUE(runUnderDisplay("60", script, {std::string(TROVIK_PROGRAM), debugLog}, run));
    const std::string log = readFile(debugLog);
    EXPECT_TRUE(run.has("waiting")) << run.said << log;
    EXPECT_TRUE(run.has("ended")) << run.said;
    EXPECT_FALSE(run.has("still running")) << run.said << log;
    EXPECT_FALSE(run.has("window")) << run.said << log;
    EXPECT_NE(log.find("Asked to end while starting; no window is opened"), std::string::npos) << log;
    EXPECT_EQ(unmountLeftovers(root.path()), std::vector<std::string>());
}

// Closed while another process holds the schedule store's lock, and started again meanwhile:
// the second start waits for the first to end, then opens its window, which says that the
// first's close could not write the schedules. (The second start woke the ending first, which had
// no window left to show, and ended with nothing on the screen; the settings lost at the close
// were said nowhere.)
TEST(TrovikProgram, ASecondStartWhileTheFirstClosesOpensItsWindowOnceTheFirstHasEnded)
{
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/xdotool", "/usr/bin/flock"})
        if (!fs::exists(tool))
            GTEST_SKIP() << tool << " is installed by scripts/setup";
    TestSupport::TempRoot root("uisecond");
    DemoRun demo;
    ASSERT_TRUE(startDemoRun(root, demo));
    const std::string& debugLog = demo.debugLog;
    const std::string lock = Platform::namedObjectPath("mutexlock", "HARNWICK_SCHEDULE_UPDATE");
    fs::create_directories(fs::path(lock).parent_path());
    const std::string script = root.path() + "/second.sh";
    std::ofstream(script) << kWaitForLog << kSecondWhileTheFirstCloses;

    ScriptRun run;
    ASSERT_TRUE(
        runUnderDisplay("240", script, {std::string(TROVIK_PROGRAM), debugLog, lock, root.path() + "/held"}, run));
    const std::string log = readFile(debugLog);
    EXPECT_TRUE(run.has("first ready")) << run.said << log;
    EXPECT_TRUE(run.has("first closing")) << run.said << log;
    EXPECT_TRUE(run.has("first-exit=0")) << run.said;
    EXPECT_TRUE(run.has("second waits")) << run.said << log;
    EXPECT_TRUE(run.has("second window")) << run.said << log;
    EXPECT_TRUE(run.has("told")) << run.said << log;
    EXPECT_TRUE(run.has("second-exit=0")) << run.said << log;
    // The second's own log (the first's was replaced when the second opened it).
    EXPECT_NE(log.find("The last close did not write schedules, smartpoll"), std::string::npos) << log;
    EXPECT_EQ(unmountLeftovers(root.path()), std::vector<std::string>());
}

// A second start while the first is stopped says that it is, naming its process, and opens no
// window beside it; the first, resumed, ends as usual. (The stopped first took the wake-up into
// its socket without answering, and the second ended with code 0 and nothing shown.)
TEST(TrovikProgram, ASecondStartWhileTheFirstIsStoppedSaysSoAndOpensNoWindow)
{
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/xdotool"})
        if (!fs::exists(tool))
            GTEST_SKIP() << tool << " is installed by scripts/setup";
    TestSupport::TempRoot root("uistopped");
    DemoRun demo;
    ASSERT_TRUE(startDemoRun(root, demo));
    const std::string& debugLog = demo.debugLog;
    const std::string script = root.path() + "/stopped.sh";
    std::ofstream(script) << kWaitForLog << kSecondWhileTheFirstIsStopped;
    const std::string errors = root.path() + "/second-errors";

    ScriptRun run;
    ASSERT_TRUE(runUnderDisplay("240", script, {std::string(TROVIK_PROGRAM), debugLog, errors}, run));
    const std::string log = readFile(debugLog);
    const std::string error = readFile(errors);
    EXPECT_TRUE(run.has("first ready")) << run.said << log;
    EXPECT_TRUE(run.has("told")) << run.said << error;
    EXPECT_TRUE(run.has("no other window")) << run.said;
    EXPECT_TRUE(run.has("second waits for the box")) << run.said << error;
    EXPECT_FALSE(run.has("second still running")) << run.said;
    EXPECT_TRUE(run.has("second-exit=1")) << run.said << error;
    EXPECT_TRUE(run.has("first-exit=0")) << run.said << log;
    EXPECT_NE(error.find("is stopped"), std::string::npos) << error;
    EXPECT_NE(error.find("(process "), std::string::npos) << error;
    EXPECT_EQ(unmountLeftovers(root.path()), std::vector<std::string>());
}

}  // namespace

}  // namespace TrovikProgramTestUnit
