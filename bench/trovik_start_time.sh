#!/usr/bin/env bash
# How long Trovik takes on the demo machine from its start until the first entry of its drive
# list is painted (goal: under one second on an idle machine). Trovik runs under a virtual
# display with its debug log on; the list logs "Drive list painted: first entry" when it has
# drawn its first entry into the window, and the script takes that record's time of day
# against the time the program was started. It also reports when xdotool saw the window
# mapped; xdotool looks every half second, so that figure can come after the painting. Mean of
# several runs, after one run that is not counted (it makes the demo machine's images and file
# systems).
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

# The debug log on, in the user's settings as the program keeps them, and a language chosen,
# so no first-start question comes before the list.
log="$root/trovik-debug.log"
hkcu="$root/state/registry/users/$(id -u)"
mkdir -p "$hkcu"
cat >"$hkcu/HKEY_CURRENT_USER.xml" <<EOF
<?xml version="1.0" encoding="UTF-8" ?>
<Registry Root="HKEY_CURRENT_USER">
  <Key Name="SOFTWARE">
    <Key Name="Veldrin">
      <Key Name="Trovik">
        <Value Name="DebugLog" Type="REG_DWORD" Number="1" />
        <Value Name="DebugLogFile" Type="REG_SZ" Text="$log" />
        <Value Name="Language" Type="REG_SZ" Text="en" />
      </Key>
    </Key>
  </Key>
</Registry>
EOF

timeout $(((runs + 1) * 90 + 30)) xvfb-run -a -s "-screen 0 1024x768x24" /bin/bash -c '
  runs=$1; trovik=$2; log=$3
  # Milliseconds since midnight of a "HH:MM:SS.mmm" time of day.
  ms_of() { echo "$1" | awk -F"[:.]" "{ print ((\$1 * 60 + \$2) * 60 + \$3) * 1000 + \$4 }"; }
  painted_total=0; mapped_total=0
  for i in $(seq 0 "$runs"); do
    rm -f "$log"
    start_day=$(date +%H:%M:%S.%N | cut -c1-12)
    start=$(date +%s%N)
    "$trovik" & pid=$!
    xdotool search --sync --onlyvisible --name "Veldrin Trovik" >/dev/null 2>&1
    mapped=$(( ($(date +%s%N) - start) / 1000000 ))
    n=0
    until line=$(grep -m1 "Drive list painted: first entry" "$log" 2>/dev/null); do
      n=$((n + 1)); [ $n -gt 6000 ] && { echo "run $i: the list was never painted"; kill -TERM $pid; exit 1; }
      sleep 0.01
    done
    kill -TERM $pid; wait $pid || true
    at=$(echo "$line" | sed -E "s/^\[([0-9:.]+)\].*/\1/")
    painted=$(( $(ms_of "$at") - $(ms_of "$start_day") ))
    [ $painted -lt 0 ] && painted=$((painted + 86400000))
    if [ "$i" -eq 0 ]; then
      echo "first run (demo machine made, not counted): painted after ${painted} ms, window seen mapped after ${mapped} ms"
      continue
    fi
    echo "run $i: first drive entry painted after ${painted} ms (window seen mapped after ${mapped} ms)"
    painted_total=$((painted_total + painted)); mapped_total=$((mapped_total + mapped))
  done
  mean=$((painted_total / runs))
  echo "Trovik start to its first painted drive entry on the demo machine: ${mean} ms (mean of $runs; window seen mapped after $((mapped_total / runs)) ms; goal: under 1000 ms)"
  [ "$mean" -lt 1000 ]' bash "$runs" "$build/bin/Trovik" "$log"
