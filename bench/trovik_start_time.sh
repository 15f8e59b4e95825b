#!/usr/bin/env bash
# How long Trovik takes on the demo machine from its start until its drive list is painted
# (goal: under one second). Trovik runs under a virtual display; the script starts the clock
# right before the program and stops it when its window is on the screen (the window fills its
# drive list before it is shown, so the list is painted with it), then takes the mean of
# several runs.
#
#   bench/trovik_start_time.sh [runs]     default 5 runs
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELDRIN_BUILD_DIR:-$top/build}"
runs="${1:-5}"
[ -x "$build/bin/Trovik" ] || { echo "build Trovik first ($build/bin/Trovik)"; exit 1; }

root="$(mktemp -d /tmp/veldrin-start.XXXXXX)"
trap 'rm -rf --one-file-system "$root"' EXIT
export VELDRIN_ROOT="$root"
export VELDRIN_MACHINE="$(VELDRIN_ROOT="$root" "$top/scripts/demo-machine")"

timeout $((runs * 60 + 30)) xvfb-run -a -s "-screen 0 1024x768x24" /bin/bash -c '
  runs=$1; trovik=$2
  total=0
  for i in $(seq 1 "$runs"); do
    start=$(date +%s%N)
    "$trovik" & pid=$!
    xdotool search --sync --onlyvisible --name "Veldrin Trovik" >/dev/null 2>&1
    end=$(date +%s%N)
    kill -TERM $pid; wait $pid || true
    ms=$(( (end - start) / 1000000 ))
    echo "run $i: ${ms} ms"
    total=$((total + ms))
  done
  mean=$((total / runs))
  echo "Trovik start to painted drive list on the demo machine: ${mean} ms (mean of $runs; goal: under 1000 ms)"
  [ "$mean" -lt 1000 ]' bash "$runs" "$build/bin/Trovik"
