#!/usr/bin/env bash
# Times Korvel beside the tools people would otherwise use to cut the same
# images into 512-px tiles: libvips dzsave, ImageMagick and GraphicsMagick.
# For every case it prints each tool's wall time (the fastest of RUNS runs,
# default 3) with the CPU time of that run, total tile bytes and peak memory,
# and the ratio Korvel / peer for each; and Korvel's time to decode the
# source alone, the floor of any run. The 20000 x 15000 JPEG cut into PNG
# tiles is timed against vips only: ImageMagick and GraphicsMagick take
# minutes over it. Last, the decoding of HEIC, AVIF, JPEG XL and JPEG 2000
# beside vips's; with HUGE=1, a source larger than memory. A benchmark, not
# a test.
#
#   [RUNS=3] [ONLY=decoders|huge] [HUGE=1] [HUGE_PEERS=none] bench/peers.sh [WORK_DIR]     (default: /tmp/korvel-peers)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${1:-/tmp/korvel-peers}"
mkdir -p "$work"

need=()
command -v vips >/dev/null || need+=(libvips-tools)
[[ -x /usr/bin/convert-im6.q16 ]] || need+=(imagemagick)
command -v gm >/dev/null || need+=(graphicsmagick)
[[ -x /usr/bin/time ]] || need+=(time)
if ((${#need[@]})); then
  sudo_cmd=(); [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}"
fi
magick=/usr/bin/convert-im6.q16
# Debian's ImageMagick policy caps images at 16K px a side and 256 MiB of
# memory; lift the caps so it can cut the large source and works in memory.
cat > "$work/policy.xml" <<'POLICY'
<policymap>
  <policy domain="resource" name="width" value="1MP"/>
  <policy domain="resource" name="height" value="1MP"/>
  <policy domain="resource" name="area" value="8GP"/>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="disk" value="64GiB"/>
</policymap>
POLICY
export MAGICK_CONFIGURE_PATH="$work"

cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build-bench" --target korvel_bench >/dev/null
bench="$root/build-bench/bench/korvel_bench"

# Photo-like content: smooth perlin noise at two scales per band, plus a
# little sensor noise, so that PNG compresses it about as it does a photo.
band() { # seed -> float band in 0..255
  vips perlin "$work/p1.v" 8000 6000 --cell-size 512 --seed "$1"
  vips perlin "$work/p2.v" 8000 6000 --cell-size 48 --seed "$(($1 + 10))"
  vips linear "$work/p2.v" "$work/p2s.v" 0.25 0
  vips add "$work/p1.v" "$work/p2s.v" "$work/p.v"
  vips linear "$work/p.v" "$work/band$1.v" 150 128
}
if [[ ! -f "$work/grey.png" ]]; then
  echo "making the sources in $work ..."
  band 1; band 2; band 3; band 4
  vips bandjoin "$work/band1.v $work/band2.v $work/band3.v" "$work/rgbf.v"
  vips gaussnoise "$work/noise.v" 8000 6000 --sigma 1.5 --mean 0
  vips add "$work/rgbf.v" "$work/noise.v" "$work/rgbn.v"
  vips cast "$work/rgbn.v" "$work/rgb.v" uchar
  vips cast "$work/band4.v" "$work/alpha.v" uchar
  vips bandjoin "$work/rgb.v $work/alpha.v" "$work/rgba.v"
  vips pngsave "$work/rgb.v" "$work/rgb.png" --compression 6
  vips jpegsave "$work/rgb.v" "$work/rgb.jpg" --Q 90
  vips pngsave "$work/rgba.v" "$work/rgba.png" --compression 6
  vips pngsave "$work/rgb.v" "$work/palette.png" --compression 6 --palette
  vips colourspace "$work/rgb.v" "$work/grey.v" b-w
  vips pngsave "$work/grey.v" "$work/grey.png" --compression 6
  vips resize "$work/rgb.v" "$work/big.v" 2.5
  vips jpegsave "$work/big.v" "$work/big.jpg" --Q 90
  rm -f "$work"/*.v
fi

# measure OUTDIR COMMAND... -> "wall_s peak_kb cpu_s bytes", the fastest of
# $runs runs (default 3), so that a cold cache or a busy moment does not
# decide.
runs="${RUNS:-3}"
measure() {
  local out="$1"; shift
  local best="" best_wall=""
  for ((run = 0; run < runs; run++)); do
    rm -rf "$out"; mkdir -p "$out"
    /usr/bin/time -o "$work/time.txt" -f "%e %M %U %S" "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
    local stats wall
    stats=$(tail -1 "$work/time.txt" | awk '{ printf "%s %s %.2f", $1, $2, $3 + $4 }')
    wall=${stats%% *}
    if [[ -z $best_wall ]] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best="$stats"; best_wall="$wall"
    fi
  done
  local bytes
  bytes=$(find "$out" -type f \( -name '*.png' -o -name '*.jpg' \) -printf '%s\n' | awk '{s+=$1} END {printf "%.0f\n", s}')
  echo "$best $bytes"
}

only="${ONLY:-all}"
if [[ $only == all ]]; then
printf "%-22s %-12s %8s %8s %8s %12s   %s\n" case tool wall_s cpu_s peak_mb tile_bytes "korvel/peer: wall bytes memory"
for case in "rgb.png png" "rgba.png png" "palette.png png" "grey.png png" "big.jpg png" "rgb.jpg jpg" "big.jpg jpg"; do
  read -r source format <<<"$case"
  src="$work/$source"
  if [[ $format == png ]]; then vsuffix='.png[compression=6,filter=all]'; mq=(); else vsuffix='.jpg[Q=95]'; mq=(-quality 95); fi
  tools=(korvel vips magick gm)
  [[ $source == big.jpg && $format == png ]] && tools=(korvel vips)
  declare -A result=()
  result[korvel]=$(measure "$work/out-korvel" "$bench" "$src" "$work/out-korvel" 512 "$format")
  result[vips]=$(measure "$work/out-vips" vips dzsave "$src" "$work/out-vips/t" --layout dz --depth one \
    --tile-size 512 --overlap 0 --suffix "$vsuffix")
  if [[ " ${tools[*]} " == *" magick "* ]]; then
    result[magick]=$(measure "$work/out-magick" "$magick" "$src" -crop 512x512 +repage "${mq[@]}" \
      "$work/out-magick/t_%d.$format")
    result[gm]=$(measure "$work/out-gm" gm convert "$src" -crop 512x512 +repage +adjoin "${mq[@]}" \
      "$work/out-gm/t_%d.$format")
  fi
  read -r kw km kc kb <<<"${result[korvel]}"
  for tool in "${tools[@]}"; do
    read -r w m c b <<<"${result[$tool]}"
    ratio=""
    [[ $tool != korvel ]] && ratio=$(awk -v kw="$kw" -v w="$w" -v kb="$kb" -v b="$b" -v km="$km" -v m="$m" \
      'BEGIN { printf "%.2f %.2f %.2f", kw / w, kb / b, km / m }')
    printf "%-22s %-12s %8s %8s %8.0f %12s   %s\n" "$source -> $format" "$tool" "$w" "$c" "$((m / 1024))" "$b" "$ratio"
  done
  if [[ $source == *.jpg && $format == jpg ]]; then
    read -r dw dm dc _ <<<"$(measure "$work/out-korvel" "$bench" "$src" "$work/out-korvel" 512 decode)"
    printf "%-22s %-12s %8s %8s %8.0f %12s   %s\n" "$source -> $format" "decode alone" "$dw" "$dc" "$((dm / 1024))" - \
      "$(awk -v kw="$kw" -v dw="$dw" 'BEGIN { printf "korvel/decode: %.2f", kw / dw }')"
  fi
done
fi

# Decoding alone, beside vips reading every pixel of the same file (vips
# avg), for the formats whose decoding is a library's: HEIC, AVIF, JPEG XL
# and JPEG 2000, made from rgb.png by vips once.
if [[ $only == all || $only == decoders ]]; then
printf "\n%-22s %-12s %8s %8s %8s   %s\n" source tool wall_s cpu_s peak_mb "korvel/vips: wall memory"
for made in "heic heifsave --compression hevc --Q 90" "avif heifsave --compression av1 --Q 70 --effort 2" \
            "jxl jxlsave --Q 90" "jp2 jp2ksave --Q 90"; do
  read -r suffix saver options <<<"$made"
  src="$work/rgb.$suffix"
  [[ -f $src ]] || vips "$saver" "$work/rgb.png" "$src" $options
  read -r kw km kc _ <<<"$(measure "$work/out-korvel" "$bench" "$src" "$work/out-korvel" 512 decode)"
  read -r vw vm vc _ <<<"$(measure "$work/out-vips" vips avg "$src")"
  printf "%-22s %-12s %8s %8s %8.0f\n" "rgb.$suffix" "korvel" "$kw" "$kc" "$((km / 1024))"
  printf "%-22s %-12s %8s %8s %8.0f   %s\n" "rgb.$suffix" "vips" "$vw" "$vc" "$((vm / 1024))" \
    "$(awk -v kw="$kw" -v vw="$vw" -v km="$km" -v vm="$vm" 'BEGIN { printf "%.2f %.2f", kw / vw, km / vm }')"
done
fi
# With HUGE=1 (or ONLY=huge), a source larger than this machine's memory:
# the 20000 x 15000 JPEG repeated 5 x 7 times, a 100000 x 105000 RGB PNG
# (31.5 GB decoded, about 15 GB on disk), cut into 512-px PNG tiles once by
# each tool (HUGE_PEERS=none: by Korvel alone). A sample of Korvel's tiles,
# each within one copy of the JPEG, is compared pixel for pixel with vips's
# crop of the JPEG, which is what vips wrote into the PNG.
if [[ ${HUGE:-0} == 1 || $only == huge ]]; then
  src="$work/huge.png"
  [[ -f $src ]] || vips replicate "$work/big.jpg" "$src[compression=1]" 5 7
  printf "\n%-22s %-12s %8s %8s %8s %12s\n" source tool wall_s cpu_s peak_mb tile_bytes
  runs=1
  read -r kw km kc kb <<<"$(measure "$work/out-korvel" "$bench" "$src" "$work/out-korvel" 512 png)"
  printf "%-22s %-12s %8s %8s %8.0f %12s\n" huge.png korvel "$kw" "$kc" "$((km / 1024))" "$kb"
  if [[ ${HUGE_PEERS:-vips} != none ]]; then
    read -r vw vm vc vb <<<"$(measure "$work/out-vips" vips dzsave "$src" "$work/out-vips/t" --layout dz \
      --depth one --tile-size 512 --overlap 0 --suffix '.png[compression=6,filter=all]')"
    printf "%-22s %-12s %8s %8s %8.0f %12s\n" huge.png vips "$vw" "$vc" "$((vm / 1024))" "$vb"
  fi
  columns=$(((100000 + 511) / 512))
  for tile in 0_0 1_0 37_1 41_30 70_90 100_50 150_200 194_204; do
    x=${tile%_*} y=${tile#*_}
    left=$((x * 512 % 20000)) top=$((y * 512 % 15000))
    if ((left + 512 > 20000 || top + 512 > 15000)); then
      echo "tile column $x, row $y spans two copies of the JPEG: not compared"
      continue
    fi
    vips crop "$work/big.jpg" "$work/crop.v" "$left" "$top" 512 512
    vips subtract "$work/out-korvel/slice_$((y * columns + x)).png" "$work/crop.v" "$work/diff.v"
    vips abs "$work/diff.v" "$work/absdiff.v"
    echo "tile column $x, row $y: largest difference from the JPEG's pixels $(vips max "$work/absdiff.v")"
  done
  rm -f "$work/crop.v" "$work"/*diff.v
fi
echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), $(uname -sr)"
