#!/usr/bin/env bash
# Times Korvel beside the tools people would otherwise use to cut the same
# images into 512-px tiles: libvips dzsave, ImageMagick and GraphicsMagick.
# For every case it prints each tool's wall time (the fastest of RUNS runs,
# default 3) with the CPU time of that run, total tile bytes and peak memory,
# and the ratio Korvel / peer for each; and Korvel's time to decode the
# source alone, the floor of any run. The 20000 x 15000 JPEG cut into PNG
# tiles is timed against vips only: ImageMagick and GraphicsMagick take
# minutes over it. Last, the decoding of HEIC, AVIF, JPEG XL and JPEG 2000
# beside vips's; with ONLY=readers, our own readers beside BMP;
# with ONLY=bands, the 192-MP sources of the readers that once read whole;
# with ONLY=cores, the engine on 2 cores and on 8 beside vips;
# with HUGE=1, a source larger than memory. A benchmark, not a test.
#
#   [RUNS=3] [ONLY=decoders|readers|bands|cores|huge] [HUGE=1] [HUGE_PEERS=none] bench/peers.sh [WORK_DIR]     (default: /tmp/korvel-peers)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${1:-/tmp/korvel-peers}"
mkdir -p "$work"

need=()
command -v vips >/dev/null || need+=(libvips-tools)
[[ -x /usr/bin/convert-im6.q16 ]] || need+=(imagemagick)
command -v gm >/dev/null || need+=(graphicsmagick)
[[ -x /usr/bin/time ]] || need+=(time)
command -v djpeg >/dev/null || need+=(libjpeg-turbo-progs)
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
# and JPEG 2000, made from rgb.png by vips once; and BMP and GIF, which are
# ours: BMP 24-bit from rgb.png and 32-bit with alpha from rgba.png, GIF from
# palette.png, by ImageMagick (vips reads BMP through its ImageMagick loader,
# GIF with its own).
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
[[ -s "$work/rgb24.bmp" ]] || "$magick" "$work/rgb.png" -type TrueColor BMP3:"$work/rgb24.bmp"
[[ -s "$work/rgba32.bmp" ]] || "$magick" "$work/rgba.png" -type TrueColorAlpha BMP:"$work/rgba32.bmp"
[[ -s "$work/palette.gif" ]] || "$magick" "$work/palette.png" "$work/palette.gif"
for src in "$work/rgb24.bmp" "$work/rgba32.bmp" "$work/palette.gif"; do
  read -r kw km kc _ <<<"$(measure "$work/out-korvel" "$bench" "$src" "$work/out-korvel" 512 decode)"
  read -r vw vm vc _ <<<"$(measure "$work/out-vips" vips avg "$src")"
  printf "%-22s %-12s %8s %8s %8.0f\n" "$(basename "$src")" "korvel" "$kw" "$kc" "$((km / 1024))"
  printf "%-22s %-12s %8s %8s %8.0f   %s\n" "$(basename "$src")" "vips" "$vw" "$vc" "$((vm / 1024))" \
    "$(awk -v kw="$kw" -v vw="$vw" -v km="$km" -v vm="$vm" 'BEGIN { printf "%.2f %.2f", kw / vw, km / vm }')"
done
fi
# Our own readers beside BMP (since read by our own reader too), decoding alone: each
# format made from the bench's sources by Debian's tools, in the variants
# the format has (raw and RLE, the DDS block codings, the FITS depths), and
# timed by the bench's own clock (korvel_bench ... decode prints wall_s, the
# process's start left out) pinned to cores 0-1, the sources taken in turn
# RUNS times (default 5) and the median kept. ns/pixel is set beside that of
# the same image as a 24-bit BMP, or a 32-bit one for sources with alpha.
# ICO and ICNS hold at most 256 and 1024 px a side: they are compared per
# pixel, with a BMP of their size beside them for what a small file costs
# anyway. BASELINE=OTHER_KORVEL_BENCH times a second build in the same turns.
if [[ $only == readers ]]; then
need=()
command -v pngtopnm >/dev/null || need+=(netpbm)
command -v ffmpeg >/dev/null || need+=(ffmpeg)          # its QOI encoder
command -v icotool >/dev/null || need+=(icoutils)
command -v png2icns >/dev/null || need+=(icnsutils)
if ((${#need[@]})); then
  sudo_cmd=(); [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}"
fi
r="$work/readers"
mkdir -p "$r"
# made FILE COMMAND...: runs the command (which writes FILE) unless FILE is there.
made() { local file="$1"; shift; [[ -s $file ]] || "$@" || { rm -f "$file"; echo "could not make $file" >&2; exit 1; }; }
to() { local file="$1"; shift; "$@" > "$file"; }  # for the netpbm tools, which write to stdout
made "$r/rgb.ppm" to "$r/rgb.ppm" pngtopnm "$work/rgb.png"
made "$r/grey.pgm" to "$r/grey.pgm" pngtopnm "$work/grey.png"
made "$r/rgba.pam" to "$r/rgba.pam" pngtopam -alphapam "$work/rgba.png"
made "$r/rgb16.ppm" to "$r/rgb16.ppm" pamdepth 65535 "$r/rgb.ppm"
made "$r/grey.pbm" to "$r/grey.pbm" pamthreshold -simple "$r/grey.pgm"
made "$r/rgb24.bmp" "$magick" "$work/rgb.png" -type TrueColor BMP3:"$r/rgb24.bmp"
made "$r/rgba32.bmp" "$magick" "$work/rgba.png" -type TrueColorAlpha BMP:"$r/rgba32.bmp"
made "$r/rgb.qoi" ffmpeg -v error -i "$work/rgb.png" -c:v qoi -pix_fmt rgb24 "$r/rgb.qoi"
made "$r/rgba.qoi" ffmpeg -v error -i "$work/rgba.png" -c:v qoi -pix_fmt rgba "$r/rgba.qoi"
for c in None RLE; do
  made "$r/rgb-$c.tga" "$magick" "$work/rgb.png" -compress "$c" "$r/rgb-$c.tga"
  made "$r/rgba-$c.tga" "$magick" "$work/rgba.png" -compress "$c" "$r/rgba-$c.tga"
  made "$r/rgb-$c.psd" "$magick" "$work/rgb.png" -compress "$c" "$r/rgb-$c.psd"
  made "$r/rgba-$c.psd" "$magick" "$work/rgba.png" -compress "$c" "$r/rgba-$c.psd"
done
made "$r/rgb-None.sgi" to "$r/rgb-None.sgi" pnmtosgi -verbatim "$r/rgb.ppm"
made "$r/rgb-RLE.sgi" to "$r/rgb-RLE.sgi" pnmtosgi -rle "$r/rgb.ppm"
made "$r/rgb.pcx" to "$r/rgb.pcx" ppmtopcx -24bit "$r/rgb.ppm"
made "$r/palette.pcx" "$magick" "$work/palette.png" -type Palette "$r/palette.pcx"
made "$r/palette.gif" "$magick" "$work/palette.png" "$r/palette.gif"
made "$r/rgb-None.ras" to "$r/rgb-None.ras" pnmtorast -standard "$r/rgb.ppm"
# pnmtorast writes RLE for mapped pixels only (a 24-bit -rle file is raw).
made "$r/palette-RLE.ras" to "$r/palette-RLE.ras" pnmtorast -rle <(pngtopnm "$work/palette.png")
made "$r/rgb-None.dds" "$magick" "$work/rgb.png" -define dds:compression=none -define dds:mipmaps=0 "$r/rgb-None.dds"
made "$r/rgba-None.dds" "$magick" "$work/rgba.png" -define dds:compression=none -define dds:mipmaps=0 "$r/rgba-None.dds"
made "$r/rgb-BC1.dds" "$magick" "$work/rgb.png" -define dds:compression=dxt1 -define dds:mipmaps=0 "$r/rgb-BC1.dds"
made "$r/rgba-BC3.dds" "$magick" "$work/rgba.png" -define dds:compression=dxt5 -define dds:mipmaps=0 "$r/rgba-BC3.dds"
made "$r/grey8.fits" to "$r/grey8.fits" pamtofits "$r/grey.pgm"
made "$r/grey16.fits" to "$r/grey16.fits" pamtofits <(pamdepth 65535 "$r/grey.pgm")
# The largest icons: a corner of the photo at 256 and 1024 px.
made "$r/crop256.png" vips crop "$work/rgba.png" "$r/crop256.png" 0 0 256 256
made "$r/crop1024.png" vips crop "$work/rgba.png" "$r/crop1024.png" 0 0 1024 1024
made "$r/crop128.png" vips crop "$work/rgba.png" "$r/crop128.png" 0 0 128 128
made "$r/crop16.png" vips crop "$work/rgba.png" "$r/crop16.png" 0 0 16 16
made "$r/rgba16.ico" icotool -c -o "$r/rgba16.ico" "$r/crop16.png"
made "$r/rgba16.icns" png2icns "$r/rgba16.icns" "$r/crop16.png"
made "$r/rgba16.bmp" "$magick" "$r/crop16.png" -type TrueColorAlpha BMP:"$r/rgba16.bmp"
made "$r/rgba256.ico" icotool -c -o "$r/rgba256.ico" "$r/crop256.png"
# png2icns stores its 1024-px entry as JPEG 2000; macOS's own icons have
# PNG there, put in an icon family of one entry ('ic10') by hand.
made "$r/rgba1024-jp2.icns" png2icns "$r/rgba1024-jp2.icns" "$r/crop1024.png"
be32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)))"; }
icns_of_png() { # PNG -> stdout
  local bytes; bytes=$(stat -c %s "$1")
  printf icns; be32 $((16 + bytes)); printf ic10; be32 $((8 + bytes)); cat "$1"
}
made "$r/rgba1024-png.icns" to "$r/rgba1024-png.icns" icns_of_png "$r/crop1024.png"
made "$r/rgba128.icns" png2icns "$r/rgba128.icns" "$r/crop128.png"
made "$r/rgba256.bmp" "$magick" "$r/crop256.png" -type TrueColorAlpha BMP:"$r/rgba256.bmp"
made "$r/rgba1024.bmp" "$magick" "$r/crop1024.png" -type TrueColorAlpha BMP:"$r/rgba1024.bmp"

# format, variant, file, the BMP it is set beside.
cases=(
  "BMP 24-bit rgb24.bmp rgb24.bmp"
  "BMP 32-bit rgba32.bmp rgba32.bmp"
  "PPM 8-bit rgb.ppm rgb24.bmp"
  "PPM 16-bit rgb16.ppm rgb24.bmp"
  "PGM 8-bit grey.pgm rgb24.bmp"
  "PBM 1-bit grey.pbm rgb24.bmp"
  "PAM RGBA rgba.pam rgba32.bmp"
  "QOI RGB rgb.qoi rgb24.bmp"
  "QOI RGBA rgba.qoi rgba32.bmp"
  "TGA raw rgb-None.tga rgb24.bmp"
  "TGA RLE rgb-RLE.tga rgb24.bmp"
  "TGA raw-RGBA rgba-None.tga rgba32.bmp"
  "TGA RLE-RGBA rgba-RLE.tga rgba32.bmp"
  "PSD raw rgb-None.psd rgb24.bmp"
  "PSD RLE rgb-RLE.psd rgb24.bmp"
  "PSD raw-RGBA rgba-None.psd rgba32.bmp"
  "PSD RLE-RGBA rgba-RLE.psd rgba32.bmp"
  "PCX 24-bit rgb.pcx rgb24.bmp"
  "PCX palette palette.pcx rgb24.bmp"
  "GIF palette palette.gif rgb24.bmp"
  "SGI raw rgb-None.sgi rgb24.bmp"
  "SGI RLE rgb-RLE.sgi rgb24.bmp"
  "Sun raw rgb-None.ras rgb24.bmp"
  "Sun RLE-palette palette-RLE.ras rgb24.bmp"
  "DDS raw rgb-None.dds rgb24.bmp"
  "DDS raw-RGBA rgba-None.dds rgba32.bmp"
  "DDS BC1 rgb-BC1.dds rgb24.bmp"
  "DDS BC3 rgba-BC3.dds rgba32.bmp"
  "FITS 8-bit grey8.fits rgb24.bmp"
  "FITS 16-bit grey16.fits rgb24.bmp"
  "BMP 16-RGBA rgba16.bmp rgba32.bmp"
  "ICO 16-RGBA rgba16.ico rgba32.bmp"
  "ICNS 16-RLE rgba16.icns rgba32.bmp"
  "BMP 256-RGBA rgba256.bmp rgba32.bmp"
  "ICO 256-RGBA rgba256.ico rgba32.bmp"
  "BMP 1024-RGBA rgba1024.bmp rgba32.bmp"
  "ICNS 1024-PNG rgba1024-png.icns rgba32.bmp"
  "ICNS 1024-JP2 rgba1024-jp2.icns rgba32.bmp"
  "ICNS 128-RLE rgba128.icns rgba32.bmp"
)
builds=("$bench"); [[ -n ${BASELINE:-} ]] && builds+=("$BASELINE")
reader_runs="${RUNS:-5}"
declare -A walls=()
size_of() { # pixels of a source, by its name
  case "$1" in
    *256*) echo $((256 * 256)) ;; *1024*) echo $((1024 * 1024)) ;; *128*) echo $((128 * 128)) ;;
    rgba16.*) echo $((16 * 16)) ;;
    *) echo $((8000 * 6000)) ;;
  esac
}
for ((run = 0; run < reader_runs; run++)); do
  for case in "${cases[@]}"; do
    read -r _ _ file _ <<<"$case"
    for b in "${!builds[@]}"; do
      rm -rf "$work/out-readers"
      wall=$(taskset -c 0-1 "${builds[$b]}" "$r/$file" "$work/out-readers" 512 decode | awk '$1 == "wall_s" { print $2 }')
      [[ -n $wall ]] || { echo "failed: ${builds[$b]} $r/$file" >&2; wall=nan; }
      walls[$b,$file]+="$wall "
    done
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf "\n%-6s %-13s %-18s %10s %9s %8s" format variant file median_s ns/pixel "/BMP"
[[ -n ${BASELINE:-} ]] && printf " %10s %9s %8s %9s" base_s base_ns "/BMP" new/base
printf "\n"
for case in "${cases[@]}"; do
  read -r format variant file bmp <<<"$case"
  line=$(printf "%-6s %-13s %-18s" "$format" "$variant" "$file")
  for b in "${!builds[@]}"; do
    s=$(median <<<"${walls[$b,$file]}") bmp_s=$(median <<<"${walls[$b,$bmp]}")
    line+=$(awk -v s="$s" -v n="$(size_of "$file")" -v bs="$bmp_s" -v bn="$(size_of "$bmp")" \
      'BEGIN { printf " %10.4f %9.2f %8.2f", s, s * 1e9 / n, (s / n) / (bs / bn) }')
    [[ $b == 0 ]] && new_s=$s
  done
  [[ -n ${BASELINE:-} ]] && line+=$(awk -v a="$new_s" -v b="$s" 'BEGIN { printf " %9.2f", a / b }')
  echo "$line"
done
# A small icon's time is mostly what any file costs (opening it, the
# libraries' first calls; Qt's reader looks for its plugins): the icons
# again, per pixel past the time of a 16 x 16 file of the same kind.
printf "\n%-6s %-13s %-18s %16s\n" format variant file "ns/pixel_past_16"
for pair in "BMP rgba256.bmp rgba16.bmp" "ICO rgba256.ico rgba16.ico" "BMP rgba1024.bmp rgba16.bmp" \
            "ICNS rgba1024-png.icns rgba16.icns" "ICNS rgba128.icns rgba16.icns"; do
  read -r format file small <<<"$pair"
  for b in "${!builds[@]}"; do
    s=$(median <<<"${walls[$b,$file]}") small_s=$(median <<<"${walls[$b,$small]}")
    [[ $b == 0 ]] && printf "%-6s %-13s %-18s" "$format" "" "$file"
    awk -v s="$s" -v t="$small_s" -v n="$(size_of "$file")" 'BEGIN { printf " %16.2f", (s - t) * 1e9 / (n - 256) }'
  done
  echo
done
fi
# With ONLY=bands, the formats whose readers once read whole, at 16000 x
# 12000 (192 MP, the photo-like RGB scaled up by vips): PSD, PSB, TGA and
# SGI run-length encoded (by ImageMagick), FITS at 16 bits (by netpbm), a
# progressive JPEG with no chroma subsampling and a lossy JPEG XL (effort
# 3) by vips, and a lossy WebP by cwebp. Each is cut into 512-px PNG tiles on two
# cores (cores 0-1) by Korvel and by vips dzsave, once each; peak memory is
# the figure to read.
if [[ $only == bands ]]; then
  b="$work/bands"
  mkdir -p "$b"
  made() { local file="$1"; shift; [[ -s $file ]] || "$@" || { rm -f "$file"; echo "could not make $file" >&2; exit 1; }; }
  made "$b/rgb.png" vips resize "$work/rgb.png" "$b/rgb.png[compression=1]" 2
  made "$b/rle.psd" "$magick" "$b/rgb.png" -compress RLE "$b/rle.psd"
  made "$b/rle.psb" "$magick" "$b/rgb.png" -compress RLE PSB:"$b/rle.psb"
  made "$b/rle.tga" "$magick" "$b/rgb.png" -compress RLE "$b/rle.tga"
  made "$b/rle.sgi" "$magick" "$b/rgb.png" -compress RLE SGI:"$b/rle.sgi"
  # ImageMagick's FITS writer fails (exit 1) on every image: netpbm's.
  need=()
  command -v pamtofits >/dev/null || need+=(netpbm)
  command -v cwebp >/dev/null || need+=(webp)
  if ((${#need[@]})); then
    sudo_cmd=(); [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}"
  fi
  grey16() { pngtopnm "$b/rgb.png" | ppmtopgm | pamdepth 65535 | pamtofits > "$b/grey16.fits"; }
  made "$b/grey16.fits" grey16
  made "$b/progressive.jpg" vips jpegsave "$b/rgb.png" "$b/progressive.jpg" --Q 90 --interlace --subsample-mode off
  made "$b/lossy.jxl" vips jxlsave "$b/rgb.png" "$b/lossy.jxl" --Q 90 --effort 3
  # At this size the first partition of a noisy photo overflows libwebp's
  # 512 KB (vips's webpsave and cwebp's defaults both fail): cwebp with one
  # segment and the partition limit at its most.
  made "$b/lossy.webp" cwebp -quiet -q 90 -segments 1 -partition_limit 100 "$b/rgb.png" -o "$b/lossy.webp"
  printf "\n%-22s %-12s %8s %8s %8s\n" source tool wall_s cpu_s peak_mb
  runs=1
  for file in rle.psd rle.psb rle.tga rle.sgi grey16.fits progressive.jpg lossy.jxl lossy.webp; do
    read -r kw km kc _ <<<"$(measure "$work/out-korvel" taskset -c 0-1 "$bench" "$b/$file" "$work/out-korvel" 512 png)"
    printf "%-22s %-12s %8s %8s %8.0f\n" "$file" korvel "$kw" "$kc" "$((km / 1024))"
    read -r vw vm vc _ <<<"$(measure "$work/out-vips" taskset -c 0-1 vips dzsave "$b/$file" "$work/out-vips/t" \
      --layout dz --depth one --tile-size 512 --overlap 0 --suffix '.png[compression=6,filter=all]')"
    printf "%-22s %-12s %8s %8s %8.0f\n" "$file" "vips dzsave" "$vw" "$vc" "$((vm / 1024))"
  done
fi
# With ONLY=cores, the engine on 2 cores and on 8 (taskset -c 0-1, 0-7):
# Korvel beside vips dzsave in the google layout at depth one, the same
# tile size (512), PNG at compression 6 with every filter tried, JPEG at Q95
# with 4:2:0 chroma, the two taken in turn (Korvel, vips, Korvel, ...) and
# the median of RUNS (default 3) runs kept for each. The cases: the
# photo-like 8000 x 6000 PNG cut into PNG tiles; the same pixels as TIFFs
# of strips and of 256-px tiles, uncompressed and deflate, cut into JPEG
# tiles; the 20000 x 15000 JPEG cut into JPEG tiles, beside the floor
# of that run: djpeg decoding it alone on one core. BASELINE=OTHER_KORVEL_BENCH
# times a second build in the same turns (Korvel, the other, vips, ...).
if [[ $only == cores ]]; then
  [[ -f "$work/strips.tif" ]] || vips tiffsave "$work/rgb.png" "$work/strips.tif"
  [[ -f "$work/tiles.tif" ]] || vips tiffsave "$work/rgb.png" "$work/tiles.tif" --tile --tile-width 256 \
    --tile-height 256 --compression deflate
  [[ -f "$work/strips-deflate.tif" ]] || vips tiffsave "$work/rgb.png" "$work/strips-deflate.tif" --compression deflate
  [[ -f "$work/tiles-raw.tif" ]] || vips tiffsave "$work/rgb.png" "$work/tiles-raw.tif" --tile --tile-width 256 \
    --tile-height 256
  median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  # once OUTDIR COMMAND... -> "wall_s cpu_s peak_kb bytes" of one run.
  once() {
    local out="$1"; shift
    rm -rf "$out"; mkdir -p "$out"
    /usr/bin/time -o "$work/time.txt" -f "%e %U %S %M" "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
    local bytes
    bytes=$(find "$out" -type f \( -name '*.png' -o -name '*.jpg' \) -printf '%s\n' | awk '{s+=$1} END {printf "%.0f", s}')
    awk -v b="$bytes" '{ printf "%s %.2f %s %s\n", $1, $2 + $3, $4, b }' "$work/time.txt"
  }
  printf "\n%-24s %-6s %-8s %8s %8s %8s %12s   %s\n" case cores tool wall_s cpu_s peak_mb tile_bytes \
    "korvel/vips: wall bytes"
  for case in "rgb.png png" "strips.tif jpg" "strips-deflate.tif jpg" "tiles-raw.tif jpg" "tiles.tif jpg" "big.jpg jpg"; do
    read -r source format <<<"$case"
    src="$work/$source"
    if [[ $format == png ]]; then vsuffix='.png[compression=6,filter=all]'; else vsuffix='.jpg[Q=95,subsample-mode=on]'; fi
    for cores in 2 8; do
      cpus="0-$((cores - 1))"
      : > "$work/korvel.runs"; : > "$work/vips.runs"; : > "$work/baseline.runs"
      for ((run = 0; run < runs; run++)); do
        once "$work/out-korvel" taskset -c "$cpus" "$bench" "$src" "$work/out-korvel" 512 "$format" >> "$work/korvel.runs"
        if [[ -n ${BASELINE:-} ]]; then
          once "$work/out-korvel" taskset -c "$cpus" "$BASELINE" "$src" "$work/out-korvel" 512 "$format" >> "$work/baseline.runs"
        fi
        once "$work/out-vips" taskset -c "$cpus" vips dzsave "$src" "$work/out-vips/t" --layout google --depth one \
          --tile-size 512 --overlap 0 --suffix "$vsuffix" >> "$work/vips.runs"
      done
      # The run of median wall time, whole, for each tool.
      pick() { sort -n "$1" | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }'; }
      read -r kw kc km kb <<<"$(pick "$work/korvel.runs")"
      read -r vw vc vm vb <<<"$(pick "$work/vips.runs")"
      if [[ -n ${BASELINE:-} ]]; then
        read -r bw bc bm bb <<<"$(pick "$work/baseline.runs")"
        printf "%-24s %-6s %-8s %8s %8s %8.0f %12s   %s\n" "$source -> $format" "$cores" baseline "$bw" "$bc" \
          "$((bm / 1024))" "$bb" "$(awk -v bw="$bw" -v vw="$vw" -v bb="$bb" -v vb="$vb" 'BEGIN { printf "%.2f %.3f", bw / vw, bb / vb }')"
      fi
      printf "%-24s %-6s %-8s %8s %8s %8.0f %12s\n" "$source -> $format" "$cores" korvel "$kw" "$kc" "$((km / 1024))" "$kb"
      printf "%-24s %-6s %-8s %8s %8s %8.0f %12s   %s\n" "$source -> $format" "$cores" vips "$vw" "$vc" "$((vm / 1024))" \
        "$vb" "$(awk -v kw="$kw" -v vw="$vw" -v kb="$kb" -v vb="$vb" 'BEGIN { printf "%.2f %.3f", kw / vw, kb / vb }')"
      if [[ $source == big.jpg ]]; then
        for ((run = 0; run < runs; run++)); do
          once "$work/out-djpeg" taskset -c 0 djpeg -outfile /dev/null "$src"
        done | cut -d' ' -f1 | median > "$work/djpeg.wall"
        printf "%-24s %-6s %-8s %8s %8s %8s %12s   %s\n" "$source -> $format" 1 djpeg "$(cat "$work/djpeg.wall")" - - - \
          "$(awk -v kw="$kw" -v dw="$(cat "$work/djpeg.wall")" 'BEGIN { printf "korvel/djpeg: %.2f", kw / dw }')"
      fi
    done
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
