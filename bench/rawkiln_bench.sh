#!/usr/bin/env bash
# rawkiln side by side with LibRaw's own tools, in one run:
#   probe  vs  raw-identify              (corpus RAW files, the largest generated DNG)
#   decode vs  dcraw_emu -4 -o 1 -T      (generated DNGs of 12, 24, 48 MP and the largest corpus RAW)
#   decode with every adjustment at its maximum vs the default decode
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
