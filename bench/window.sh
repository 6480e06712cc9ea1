#!/usr/bin/env bash
# Times slicing runs from the real window (korvel_window_bench, on Qt's
# offscreen platform) beside the engine alone (korvel_bench) on the same
# source and settings, the two interleaved RUNS times (default 3), and prints
# the median wall time, CPU time and peak memory of each, the window's
# longest time without a pass of its event loop, when its list showed the
# first line (and at what share of the run), and the ratios window /
# engine. The source is the 8000 x 6000 RGB PNG of bench/peers.sh, made by
# it in the same work folder, or SOURCE; the tiles PNG, or FORMAT=jpg; on
# every core, or those CORES lists (taskset's form, e.g. 0-1). A benchmark,
# not a test.
#
#   [RUNS=3] [SIZES="512 16 8 4"] [SOURCE=FILE] [FORMAT=png|jpg] [CORES=0-1] bench/window.sh [WORK_DIR]
#   (WORK_DIR default: /tmp/korvel-peers)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${1:-/tmp/korvel-peers}"
source="${SOURCE:-$work/rgb.png}"
format="${FORMAT:-png}"
[[ -f "$source" ]] || { echo "no $source: run bench/peers.sh first" >&2; exit 1; }
pin=(); [[ -n ${CORES:-} ]] && pin=(taskset -c "$CORES")
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build-bench" --target korvel_bench korvel_window_bench >/dev/null
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$work/runtime}"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# field NAME < report -> its value
field() { awk -v name="$1" '$1 == name { print $2 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf "%-8s %-7s %9s %9s %8s %8s %12s %16s   %s\n" size run wall_s cpu_s peak_mb tiles longest_gap first_line \
  "window/engine: wall memory(+MB)"
for size in ${SIZES:-512 16 8 4}; do
  declare -A wall=() cpu=() peak=() gap=() count=() first=()
  for ((run = 0; run < ${RUNS:-3}; run++)); do
    for tool in engine window; do
      rm -rf "$work/out-$tool"
      if [[ $tool == engine ]]; then
        report=$("${pin[@]}" "$root/build-bench/bench/korvel_bench" "$source" "$work/out-$tool" "$size" "$format")
        count[$tool]=$(field tiles <<<"$report")
      else
        report=$("${pin[@]}" "$root/build-bench/bench/korvel_window_bench" "$source" "$work/out-$tool" "$size" "$format")
        count[$tool]=$(field lines <<<"$report")
        gap[$tool]+="$(field longest_gap_ms <<<"$report") "
        first[$tool]+="$(awk '$1 == "first_line_s" { f = $2 } $1 == "wall_s" { w = $2 } END { print f / w }' <<<"$report") "
      fi
      wall[$tool]+="$(field wall_s <<<"$report") "
      cpu[$tool]+="$(field cpu_s <<<"$report") "
      peak[$tool]+="$(field peak_rss_mb <<<"$report") "
    done
  done
  rm -rf "$work/out-engine" "$work/out-window"
  for tool in engine window; do
    longest="-" first_line="-"
    if [[ $tool == window ]]; then
      longest="$(tr ' ' '\n' <<<"${gap[$tool]}" | grep . | sort -g | tail -1) ms"
      first_line="$(tr ' ' '\n' <<<"${first[$tool]}" | grep . | median | awk '{ printf "%.0f%% of the run", 100 * $1 }')"
    fi
    printf "%-8s %-7s %9s %9s %8s %8s %12s %16s\n" "$size" "$tool" \
      "$(tr ' ' '\n' <<<"${wall[$tool]}" | grep . | median)" "$(tr ' ' '\n' <<<"${cpu[$tool]}" | grep . | median)" \
      "$(tr ' ' '\n' <<<"${peak[$tool]}" | grep . | median)" "${count[$tool]}" "$longest" "$first_line"
  done
  awk -v ew="$(tr ' ' '\n' <<<"${wall[engine]}" | grep . | median)" -v ww="$(tr ' ' '\n' <<<"${wall[window]}" | grep . | median)" \
      -v ep="$(tr ' ' '\n' <<<"${peak[engine]}" | grep . | median)" -v wp="$(tr ' ' '\n' <<<"${peak[window]}" | grep . | median)" \
      'BEGIN { printf "%-8s %-7s %75.2f %+.1f\n", "", "ratio", ww / ew, wp - ep }'
  unset wall cpu peak gap count first
done
