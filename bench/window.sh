#!/usr/bin/env bash
# Times slicing runs from the real window (korvel_window_bench, on Qt's
# offscreen platform) beside the engine alone (korvel_bench) on the same
# source and settings, the two interleaved RUNS times (default 3), and prints
# the median wall time, CPU time and peak memory of each, the window's
# longest time without a pass of its event loop, and the ratios window /
# engine. The source is the 8000 x 6000 RGB PNG of bench/peers.sh, made by
# it in the same work folder. A benchmark, not a test.
#
#   [RUNS=3] [SIZES="512 16 8 4"] bench/window.sh [WORK_DIR]     (default: /tmp/korvel-peers)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${1:-/tmp/korvel-peers}"
[[ -f "$work/rgb.png" ]] || { echo "no $work/rgb.png: run bench/peers.sh first" >&2; exit 1; }
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build-bench" --target korvel_bench korvel_window_bench >/dev/null
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$work/runtime}"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# field NAME < report -> its value
field() { awk -v name="$1" '$1 == name { print $2 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf "%-8s %-7s %9s %9s %8s %8s %12s   %s\n" size run wall_s cpu_s peak_mb tiles longest_gap "window/engine: wall memory(+MB)"
for size in ${SIZES:-512 16 8 4}; do
  declare -A wall=() cpu=() peak=() gap=() count=()
  for ((run = 0; run < ${RUNS:-3}; run++)); do
    for tool in engine window; do
      rm -rf "$work/out-$tool"
      if [[ $tool == engine ]]; then
        report=$("$root/build-bench/bench/korvel_bench" "$work/rgb.png" "$work/out-$tool" "$size" png)
        count[$tool]=$(field tiles <<<"$report")
      else
        report=$("$root/build-bench/bench/korvel_window_bench" "$work/rgb.png" "$work/out-$tool" "$size" png)
        count[$tool]=$(field lines <<<"$report")
        gap[$tool]+="$(field longest_gap_ms <<<"$report") "
      fi
      wall[$tool]+="$(field wall_s <<<"$report") "
      cpu[$tool]+="$(field cpu_s <<<"$report") "
      peak[$tool]+="$(field peak_rss_mb <<<"$report") "
    done
  done
  rm -rf "$work/out-engine" "$work/out-window"
  for tool in engine window; do
    longest="-"
    [[ $tool == window ]] && longest="$(tr ' ' '\n' <<<"${gap[$tool]}" | grep . | sort -g | tail -1) ms"
    printf "%-8s %-7s %9s %9s %8s %8s %12s\n" "$size" "$tool" \
      "$(tr ' ' '\n' <<<"${wall[$tool]}" | grep . | median)" "$(tr ' ' '\n' <<<"${cpu[$tool]}" | grep . | median)" \
      "$(tr ' ' '\n' <<<"${peak[$tool]}" | grep . | median)" "${count[$tool]}" "$longest"
  done
  awk -v ew="$(tr ' ' '\n' <<<"${wall[engine]}" | grep . | median)" -v ww="$(tr ' ' '\n' <<<"${wall[window]}" | grep . | median)" \
      -v ep="$(tr ' ' '\n' <<<"${peak[engine]}" | grep . | median)" -v wp="$(tr ' ' '\n' <<<"${peak[window]}" | grep . | median)" \
      'BEGIN { printf "%-8s %-7s %58.2f %+.1f\n", "", "ratio", ww / ew, wp - ep }'
  unset wall cpu peak gap count
done
