#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# rawkiln side by side with LibRaw's own tools, in one run:
#   probe  vs  raw-identify              (corpus RAW files, the largest generated DNG)
#   decode vs  dcraw_emu -4 -o 1 -T      (generated DNGs of 12, 24, 48 MP and the largest corpus RAW)
#   decode with every adjustment at its maximum vs the default decode
#   real-camera DNGs (bodies and lenses lensfun profiles, ISO 100/1600/6400
#   with matching noise, lossless-JPEG tiles as cameras write them, 22 to
#   45 MP): probe vs raw-identify; default and neutral decode vs dcraw_emu,
#   with and without transparent huge pages (both tools without them in the
#   _no_thp rows)
# Prints a table of median wall times (hyperfine), peak memory (GNU time) in
# bytes per output pixel, and the ratios. The two sides of each comparison
# run interleaved, a few runs of each in turn, so that a change in the
# machine's load falls on both alike.
#
# Usage: bench/rawkiln_bench.sh [build-dir] [corpus-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
corpus=${2:-../shared/corpus}
rawkiln=$build/rawkiln/rawkiln
runs=${RUNS:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

only=${ONLY:-all}        # ONLY=camera runs only the real-camera rows
cameras_match=${CAMERAS:-.}  # a regular expression: the real-camera rows to run
for tool in hyperfine dcraw_emu raw-identify; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs GNU time (scripts/install-deps.sh)" >&2; exit 1; }

# Median wall seconds of two commands ("ours theirs"): $rounds rounds (or
# $3) of hyperfine, each with a warm-up and two runs of either command.
rounds=${ROUNDS:-$(( (runs + 1) / 2 ))}
pair() {
  local i n=${3:-$rounds}
  for ((i = 0; i < n; i++)); do
    hyperfine -N --warmup 1 --runs 2 --export-json "$work/h$i.json" "$1" "$2" >/dev/null 2>&1
  done
  python3 - "$work" "$n" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
times = [[], []]
for i in range(rounds):
    for side, result in enumerate(json.load(open(f"{work}/h{i}.json"))["results"]):
        times[side] += result["times"]
print(statistics.median(times[0]), statistics.median(times[1]))
PY
}
peak_kb() { /usr/bin/time -f %M sh -c "$1 >/dev/null 2>&1" 2>&1 | tail -1; }

if [ "$only" = all ]; then
# Generated DNGs with the default scene and some noise.
declare -A sizes=([12]="4240 2832" [24]="6000 4000" [48]="8000 6000")
for mp in 12 24 48; do
  read -r w h <<<"${sizes[$mp]}"
  "$build/tools/make_sample_dng" "$work/synthetic_${mp}mp.dng" --width "$w" --height "$h" --noise 20 >/dev/null
done

largest_corpus=""
if [ -d "$corpus/raw" ]; then
  largest_corpus=$(ls -S "$corpus"/raw/* | head -1)
fi

printf '%-44s %10s %10s %8s %10s %10s\n' "file" "ours_s" "theirs_s" "ratio" "ours_B/px" "theirs_B/px"

echo "## probe vs raw-identify"
probe_files=("$work/synthetic_48mp.dng")
[ -d "$corpus/raw" ] && probe_files+=("$corpus"/raw/*)
for f in "${probe_files[@]}"; do
  read -r ours theirs < <(pair "$rawkiln probe $f" "raw-identify $f" $((rounds * 4)))
  printf '%-44s %10.4f %10.4f %8.2f\n' "$(basename "$f")" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
done

echo "## decode (defaults) vs dcraw_emu -4 -o 1 -T"
decode_files=("$work"/synthetic_12mp.dng "$work"/synthetic_24mp.dng "$work"/synthetic_48mp.dng)
[ -n "$largest_corpus" ] && decode_files+=("$largest_corpus")
for f in "${decode_files[@]}"; do
  cp "$f" "$work/ref.input"
  pixels=$("$rawkiln" probe "$f" | sed -E 's/.*"width":([0-9]+),"height":([0-9]+).*/\1 * \2/' | bc)
  read -r ours theirs < <(pair "$rawkiln decode $f $work/out.kvt16" \
    "dcraw_emu -4 -o 1 -T -Z $work/ref.tiff $work/ref.input")
  ours_kb=$(peak_kb "$rawkiln decode $f $work/out.kvt16")
  theirs_kb=$(peak_kb "dcraw_emu -4 -o 1 -T -Z $work/ref.tiff $work/ref.input")
  printf '%-44s %10.3f %10.3f %8.2f %10.1f %10.1f\n' "$(basename "$f")" "$ours" "$theirs" \
    "$(echo "$ours / $theirs" | bc -l)" "$(echo "$ours_kb * 1024 / $pixels" | bc -l)" \
    "$(echo "$theirs_kb * 1024 / $pixels" | bc -l)"
done

echo "## decode with every adjustment at its maximum vs the default decode"
max_options="--luma-nr 1 --color-nr 1 --sharpness 1 --contrast 1 --detail 3 --moire 3 --local-tone 1 --boost 1 --boost-shadow 2 --gamut on --lens-correction on"
for mp in 12 24 48; do
  f="$work/synthetic_${mp}mp.dng"
  read -r ours base < <(pair "$rawkiln decode $f $work/out.kvt16 $max_options" "$rawkiln decode $f $work/out.kvt16")
  printf '%-44s %10.3f %10.3f %8.2f\n' "$(basename "$f") (max vs default)" "$ours" "$base" "$(echo "$ours / $base" | bc -l)"
done
fi

echo "## real-camera DNGs"
# name width height iso noise make model lens-make lens-model focal fnumber compression
cameras=(
  "d750_zoom_iso100|6016|4016|100|8|NIKON CORPORATION|NIKON D750|Nikon|AF-S Nikkor 24-120mm f/4G ED VR|35|5.6|ljpeg"
  "d750_zoom_iso1600|6016|4016|1600|60|NIKON CORPORATION|NIKON D750|Nikon|AF-S Nikkor 24-120mm f/4G ED VR|35|5.6|ljpeg"
  "d750_zoom_iso6400|6016|4016|6400|120|NIKON CORPORATION|NIKON D750|Nikon|AF-S Nikkor 24-120mm f/4G ED VR|35|5.6|ljpeg"
  "d750_zoom_iso1600_uncompressed|6016|4016|1600|60|NIKON CORPORATION|NIKON D750|Nikon|AF-S Nikkor 24-120mm f/4G ED VR|35|5.6|none"
  "a7m3_zoom_iso1600|6000|4000|1600|60|SONY|ILCE-7M3||FE 24-105mm F4 G OSS|50|8|ljpeg"
  "5d3_prime_iso1600|5760|3840|1600|60|Canon|Canon EOS 5D Mark III|Canon|EF50mm f/1.8 STM|50|2.8|ljpeg"
  "d850_prime_iso1600|8256|5504|1600|60|NIKON CORPORATION|NIKON D850|Nikon|AF-S Nikkor 50mm f/1.8G|50|4|ljpeg"
)
neutral="--boost 0 --gamut off --lens-correction off --luma-nr 0 --color-nr 0 --sharpness 0 --contrast 0 --detail 0 --moire 0 --local-tone 0"
for entry in "${cameras[@]}"; do
  IFS='|' read -r name w h iso noise make model lmake lmodel focal fnum comp <<<"$entry"
  [[ $name =~ $cameras_match ]] || continue
  f="$work/$name.dng"
  args=("$f" --width "$w" --height "$h" --iso "$iso" --noise "$noise" --make "$make" --model "$model"
        --lens-model "$lmodel" --focal "$focal" --fnumber "$fnum" --compression "$comp")
  [ -n "$lmake" ] && args+=(--lens-make "$lmake")
  "$build/tools/make_sample_dng" "${args[@]}" >/dev/null
  pixels=$("$rawkiln" probe "$f" | sed -E 's/.*"width":([0-9]+),"height":([0-9]+).*/\1 * \2/' | bc)
  cp "$f" "$work/ref.input"
  dcraw="dcraw_emu -4 -o 1 -T -Z $work/ref.tiff $work/ref.input"
  read -r ours theirs < <(pair "$rawkiln probe $f" "raw-identify $f" $((rounds * 4)))
  printf '%-44s %10.4f %10.4f %8.2f\n' "$name probe" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
  theirs_kb=$(peak_kb "$dcraw")
  # Without huge pages (as on a system whose setting is "never") both
  # tools run under the no_thp wrapper.
  for mode in default neutral default_no_thp neutral_no_thp; do
    other="$dcraw"
    case $mode in
      default) cmd="$rawkiln decode $f $work/out.kvt16" ;;
      neutral) cmd="$rawkiln decode $f $work/out.kvt16 $neutral" ;;
      default_no_thp) cmd="$build/bench/no_thp $rawkiln decode $f $work/out.kvt16"
                      other="$build/bench/no_thp $dcraw" ;;
      neutral_no_thp) cmd="$build/bench/no_thp $rawkiln decode $f $work/out.kvt16 $neutral"
                      other="$build/bench/no_thp $dcraw" ;;
    esac
    read -r ours theirs < <(pair "$cmd" "$other")
    ours_kb=$(peak_kb "$cmd")
    printf '%-44s %10.3f %10.3f %8.2f %10.1f %10.1f\n' "$name $mode" "$ours" "$theirs" \
      "$(echo "$ours / $theirs" | bc -l)" "$(echo "$ours_kb * 1024 / $pixels" | bc -l)" \
      "$(echo "$theirs_kb * 1024 / $pixels" | bc -l)"
  done
  rm -f "$f" "$work/ref.input"
done
