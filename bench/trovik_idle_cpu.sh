#!/usr/bin/env bash
# How much of one core Trovik uses while it sits idle on the demo machine: its GUI timer ticks
# every 5 ms, and a tick with nothing running does only its fixed work, so the goal is under
# 1.5 % of a core, with the window on any page where nothing runs and hidden in the
# notification area. Trovik runs under a virtual display with a window manager and a tray host;
# once its window is up, the script counts the CPU time of all its threads (the scheduler's own
# account in nanoseconds, /proc/<pid>/task/*/schedstat; the 10 ms steps of /proc/<pid>/stat are
# a fifth of the goal over a 5 s window) in a measuring window on each page (opened by clicking
# its category and page button where the window manager places the window at the minimum size:
# the top-left corner of the 1024 x 768 screen) and with the window minimized into the tray,
# which one click on the tray icon undoes. It goes round all these places several times.
# Two programs run beside Trovik and are measured in the same windows: a bare program that only
# wakes every 5 ms, and a toolkit window whose main loop runs a 5 ms timeout that does nothing
# (bench/trovik_idle_reference.cpp), the floor of any program of this toolkit with this tick.
# On a virtual machine one wake-up costs 20-120 us and changes with the host's load, so a
# single window can read high for all three at once: the script prints every window, then each
# place's median and highest beside the references' medians, and checks the goal on the medians.
#
#   bench/trovik_idle_cpu.sh [window-seconds] [rounds]
#                                  default 4 rounds, a window of 5 seconds at each place
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELDRIN_BUILD_DIR:-$top/build}"
seconds="${1:-5}"
rounds="${2:-4}"
[ -x "$build/bin/Trovik" ] || { echo "build Trovik first ($build/bin/Trovik)"; exit 1; }
reference="$build/bench/bench_trovik_idle_reference"
[ -x "$reference" ] || { echo "build the idle reference first ($reference)"; exit 1; }

root="$(mktemp -d /tmp/veldrin-idle.XXXXXX)"
trap 'rm -rf --one-file-system "$root"' EXIT
export VELDRIN_ROOT="$root"
export VELDRIN_MACHINE="$(VELDRIN_ROOT="$root" "$top/scripts/demo-machine")"
printf '#include <poll.h>\nint main(void) { for (;;) poll(0, 0, 5); }\n' > "$root/waker.c"
cc -O2 -o "$root/waker" "$root/waker.c"
timeout $((10 * rounds * (seconds + 5) + 120)) xvfb-run -a -s "-screen 0 1024x768x24" /bin/bash -c '
  seconds=$1; rounds=$3
  openbox >/dev/null 2>&1 &
  trayer --edge bottom --align right --widthtype pixel --width 96 --heighttype pixel --height 32 >/dev/null 2>&1 &
  sleep 1
  "$2" & pid=$!
  window=$(xdotool search --sync --onlyvisible --name "Veldrin Trovik" 2>/dev/null | head -n 1)
  "$4" & waker=$!
  "$5" & reference=$!
  xdotool search --sync --onlyvisible --name "idle reference" windowmove %@ 880 560 >/dev/null 2>&1
  xdotool windowactivate "$window" 2>/dev/null || true
  sleep 3
  cpu() { cat /proc/$1/task/*/schedstat | awk "{ ns += \$1 } END { printf \"%.0f\", ns }"; }
  # One line per measuring window: the place, then Trovik, the toolkit window and the bare
  # waker, each in % of one core.
  measure() {
    before=$(cpu $pid); referenceBefore=$(cpu $reference); wakerBefore=$(cpu $waker); start=$(date +%s.%N)
    sleep "$seconds"
    after=$(cpu $pid); referenceAfter=$(cpu $reference); wakerAfter=$(cpu $waker); end=$(date +%s.%N)
    awk -v b="$before" -v a="$after" -v rb="$referenceBefore" -v ra="$referenceAfter" -v wb="$wakerBefore" \
        -v wa="$wakerAfter" -v s="$start" -v e="$end" -v what="$1" "BEGIN {
      d = (e - s) * 1e7; printf \"window|%s|%.2f|%.2f|%.2f\n\", what, (a - b) / d, (ra - rb) / d, (wa - wb) / d }"
  }
  # The places are measured in rounds, one window each, so that a stretch of a loaded host
  # spreads over several places instead of filling the windows of one place.
  for round in $(seq 1 "$rounds"); do
    # Category button, page button (screen positions, none where the category opens the page itself) and the
    # name of the page.
    for page in "83 132::drive information" "83 174:568 88:SMART attributes" "83 174:675 88:quick self-test" \
                "83 174:793 88:extended self-test" "83 216:315 88:TRIM" "83 216:450 88:over-provisioning" \
                "83 216:584 88:clone" "83 216:690 88:erase" "83 216:800 88:write cache"; do
      category=${page%%:*}; rest=${page#*:}; button=${rest%%:*}; name=${rest#*:}
      xdotool mousemove $category click 1; sleep 0.5
      [ -z "$button" ] || xdotool mousemove $button click 1
      sleep 2
      measure "$name page"
    done
    xdotool mousemove 83 132 click 1; sleep 1
    xdotool windowminimize "$window"
    sleep 2
    measure "window hidden in the notification area"
    # One click on the tray icon (the right end of the tray host) brings the window back.
    xdotool mousemove 1006 751 click 1; sleep 2
    xdotool search --onlyvisible --name "Veldrin Trovik" >/dev/null 2>&1 || { echo "the window did not come back from the tray"; exit 1; }
    xdotool mousemove 500 700
  done
  kill $waker $reference
  kill -TERM $pid; wait $pid || true' bash "$seconds" "$build/bin/Trovik" "$rounds" "$root/waker" "$reference" 2>&1 |
  tee "$root/windows.txt" | sed -nE 's/^window\|([^|]*)\|([^|]*)\|([^|]*)\|([^|]*)$/  \1: Trovik \2 %, toolkit window \3 %, bare waker \4 %/p'
# Each place summed up; fails when the median of one of the places misses the goal.
awk -F'|' -v s="$seconds" '
  function median(list, count,   sorted, i, j, swap) {
    for (i = 1; i <= count; i++) sorted[i] = list[i]
    for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (sorted[j] < sorted[i]) { swap = sorted[i]; sorted[i] = sorted[j]; sorted[j] = swap }
    return count % 2 ? sorted[(count + 1) / 2] : (sorted[count / 2] + sorted[count / 2 + 1]) / 2
  }
  $1 == "window" {
    if (!($2 in count)) order[++places] = $2
    n = ++count[$2]; trovik[$2, n] = $3; reference[$2, n] = $4; waker[$2, n] = $5
  }
  END {
    for (p = 1; p <= places; p++) {
      place = order[p]; n = count[place]; highest = 0
      for (i = 1; i <= n; i++) { t[i] = trovik[place, i]; r[i] = reference[place, i]; w[i] = waker[place, i]; if (t[i] > highest) highest = t[i] }
      m = median(t, n)
      printf "Trovik idle on the demo machine, %s: %.2f %% of one core (median of %d windows of %d s, highest %.2f %%; goal: under 1.5 %%); beside it the toolkit window with the same 5 ms timer %.2f %%, the bare waker %.2f %%\n", place, m, n, s, highest, median(r, n), median(w, n)
      if (m >= 1.5) bad = 1
    }
    exit (places == 10 && !bad) ? 0 : 3
  }' "$root/windows.txt"
