#!/usr/bin/env bash
# How much of one core Trovik uses while it sits idle on the demo machine: its GUI timer ticks
# every 5 ms, and a tick with nothing running does only its fixed work, so the goal is under
# 1.5 % of a core, with the window on any page where nothing runs and hidden in the
# notification area. Trovik runs under a virtual display with a window manager and a tray host;
# once its window is up, the script lets it settle, then counts the CPU time of all its threads
# (the scheduler's own account in nanoseconds, /proc/<pid>/task/*/schedstat; the 10 ms steps of
# /proc/<pid>/stat are a fifth of the goal over a 5 s window) it spends in a measuring window on
# the start page; then it opens each other page (clicking its category and page button where
# the window manager places the window at the minimum size: the top-left corner of the
# 1024 x 768 screen) and measures there; last it
# minimizes the window into the tray and measures again.
# Beside each figure it prints what a bare program that only wakes every 5 ms costs in the same
# window: on a virtual machine one wake-up alone can cost 20-120 us, which is 0.4-2.4 % of a core
# at this rate whatever the program does, so the pair shows how much is Trovik's own.
#
#   bench/trovik_idle_cpu.sh [seconds] [page-seconds]
#                                  default 10 seconds on the start page and in the tray, 5 on
#                                  each other page
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELDRIN_BUILD_DIR:-$top/build}"
seconds="${1:-10}"
page_seconds="${2:-5}"
[ -x "$build/bin/Trovik" ] || { echo "build Trovik first ($build/bin/Trovik)"; exit 1; }

root="$(mktemp -d /tmp/veldrin-idle.XXXXXX)"
trap 'rm -rf --one-file-system "$root"' EXIT
export VELDRIN_ROOT="$root"
export VELDRIN_MACHINE="$(VELDRIN_ROOT="$root" "$top/scripts/demo-machine")"
printf '#include <poll.h>\nint main(void) { for (;;) poll(0, 0, 5); }\n' > "$root/waker.c"
cc -O2 -o "$root/waker" "$root/waker.c"

timeout $((2 * seconds + 8 * (page_seconds + 3) + 120)) xvfb-run -a -s "-screen 0 1024x768x24" /bin/bash -c '
  seconds=$1; page_seconds=$3
  openbox >/dev/null 2>&1 &
  trayer --edge bottom --align right --widthtype pixel --width 96 --heighttype pixel --height 32 >/dev/null 2>&1 &
  sleep 1
  "$2" & pid=$!
  "$4" & waker=$!
  window=$(xdotool search --sync --onlyvisible --name "Veldrin Trovik" 2>/dev/null | head -n 1)
  sleep 3
  cpu() { cat /proc/$1/task/*/schedstat | awk "{ ns += \$1 } END { printf \"%.0f\", ns }"; }
  measure() {
    before=$(cpu $pid); wakerBefore=$(cpu $waker); start=$(date +%s.%N)
    sleep "${2:-$seconds}"
    after=$(cpu $pid); wakerAfter=$(cpu $waker); end=$(date +%s.%N)
    awk -v b="$before" -v a="$after" -v wb="$wakerBefore" -v wa="$wakerAfter" -v s="$start" -v e="$end" -v what="$1" "BEGIN {
      printf \"Trovik idle on the demo machine, %s: %.2f %% of one core over %.1f s (goal: under 1.5 %%; a bare 5 ms waker beside it: %.2f %%)\n\", what, (a - b) / 1e9 / (e - s) * 100, e - s, (wa - wb) / 1e9 / (e - s) * 100
    }"
  }
  measure "start page shown"
  # Category button, page button (screen positions) and the name of the page.
  for page in "83 174:568 88:SMART attributes" "83 174:675 88:quick self-test" "83 174:793 88:extended self-test" \
              "83 216:315 88:TRIM" "83 216:450 88:over-provisioning" "83 216:584 88:clone" \
              "83 216:690 88:erase" "83 216:800 88:write cache"; do
    category=${page%%:*}; rest=${page#*:}; button=${rest%%:*}; name=${rest#*:}
    xdotool mousemove $category click 1; sleep 0.5
    xdotool mousemove $button click 1; sleep 2
    measure "$name page shown" "$page_seconds"
  done
  xdotool mousemove 83 132 click 1; sleep 1
  xdotool windowminimize "$window"
  sleep 2
  measure "hidden in the notification area"
  kill $waker
  kill -TERM $pid; wait $pid || true' bash "$seconds" "$build/bin/Trovik" "$page_seconds" "$root/waker" 2>&1 | tee "$root/idle.txt"
# Fails when one of the measurements misses the goal.
sed -nE 's/.*: ([0-9.]+) % of one core.*/\1/p' "$root/idle.txt" | awk '{ n++; if ($1 >= 1.5) bad = 1 } END { exit (n == 10 && !bad) ? 0 : 3 }'
