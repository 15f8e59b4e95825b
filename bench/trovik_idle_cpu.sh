#!/usr/bin/env bash
# How much of one core Trovik uses while it sits idle on the demo machine: its GUI timer ticks
# every 5 ms and every page polls on that tick, so the goal is under 2 % of a core. Trovik runs
# under a virtual display; once its window is up, the script lets it settle, then counts the
# CPU time (user + system, from /proc/<pid>/stat) it spends in a measuring window.
#
#   bench/trovik_idle_cpu.sh [seconds]     default 10 seconds of measurement
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELDRIN_BUILD_DIR:-$top/build}"
seconds="${1:-10}"
[ -x "$build/bin/Trovik" ] || { echo "build Trovik first ($build/bin/Trovik)"; exit 1; }

root="$(mktemp -d /tmp/veldrin-idle.XXXXXX)"
trap 'rm -rf --one-file-system "$root"' EXIT
export VELDRIN_ROOT="$root"
export VELDRIN_MACHINE="$(VELDRIN_ROOT="$root" "$top/scripts/demo-machine")"

timeout $((seconds + 90)) xvfb-run -a -s "-screen 0 1024x768x24" /bin/bash -c '
  seconds=$1
  "$2" & pid=$!
  xdotool search --sync --onlyvisible --name "Veldrin Trovik" >/dev/null 2>&1
  sleep 3
  ticks=$(getconf CLK_TCK)
  cpu() { awk "{ print \$14 + \$15 }" /proc/$pid/stat; }
  before=$(cpu); start=$(date +%s.%N)
  sleep "$seconds"
  after=$(cpu); end=$(date +%s.%N)
  kill -TERM $pid; wait $pid || true
  awk -v b="$before" -v a="$after" -v t="$ticks" -v s="$start" -v e="$end" "BEGIN {
    percent = (a - b) / t / (e - s) * 100
    printf \"Trovik idle on the demo machine: %.2f %% of one core over %.1f s (goal: under 2 %%)\n\", percent, e - s
    exit percent < 2 ? 0 : 3
  }"' bash "$seconds" "$build/bin/Trovik"
