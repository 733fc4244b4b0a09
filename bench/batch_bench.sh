#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Many files at once: the tools over a list of files with xargs -P, as a host
# runs them over a folder or a photo library, one process a file.
#   probe     files per second, the corpus RAW files (the list taken 20 times)
#   propsift  files per second, every file of the corpus's meta and raw folders
#   decode    megapixels per second, generated 24 MP DNGs (defaults)
# each with 1 and with 2 processes at a time (override: JOBS="1 2 4"). The
# job counts take turns round by round, so that a change in the machine's
# load falls on all alike; the table gives the median round's wall time and
# CPU time (user + system, all processes), and the load averages before and
# after say how busy the machine was.
#
# Usage: bench/batch_bench.sh [build-dir] [corpus-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
corpus=${2:-../shared/corpus}
rawkiln=$build/rawkiln/rawkiln
propsift=$build/propsift/propsift
make_dng=$build/tools/make_sample_dng
rounds=${ROUNDS:-5}
jobs=(${JOBS:-1 2})
dngs=${DNGS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in "$rawkiln" "$propsift" "$make_dng"; do
  [ -x "$tool" ] || { echo "needs $tool (cmake --build $build --target rawkiln propsift make_sample_dng)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs GNU time (scripts/install-deps.sh)" >&2; exit 1; }
[ -d "$corpus/raw" ] && [ -d "$corpus/meta" ] || { echo "no corpus at $corpus" >&2; exit 1; }

for ((i = 0; i < 20; i++)); do find "$corpus/raw" -type f | sort; done >"$work/probe.list"
find "$corpus/meta" "$corpus/raw" -type f | sort >"$work/propsift.list"
mkdir "$work/dng"
for ((i = 0; i < dngs; i++)); do
  "$make_dng" "$work/dng/$i.dng" --width 6000 --height 4000 --seed "$i"
  echo "$work/dng/$i.dng"
done >"$work/decode.list"

# One run of the tool over a list with -P n: wall seconds, and the CPU
# seconds (user + system) of all its processes, which the machine's other
# load changes far less.
run() { # kind jobs
  local list=$work/$1.list
  case $1 in
    probe) /usr/bin/time -f "%e %U %S" -o "$work/time" xargs -d '\n' -P "$2" -n 1 "$rawkiln" probe <"$list" >/dev/null ;;
    propsift) /usr/bin/time -f "%e %U %S" -o "$work/time" xargs -d '\n' -P "$2" -n 1 "$propsift" <"$list" >/dev/null || true ;;
    decode) /usr/bin/time -f "%e %U %S" -o "$work/time" xargs -d '\n' -P "$2" -I{} "$rawkiln" decode {} {}.kvt16 <"$list" >/dev/null
            rm -f "$work"/dng/*.kvt16 ;;
  esac
  awk '{ print $1, $2 + $3 }' "$work/time"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average before: $(load)"
printf '| | files | %s |\n' "$(printf -- '-P%s | ' "${jobs[@]}" | sed 's/ | $//')"
printf '|---|---|%s\n' "$(printf -- '---|%.0s' "${jobs[@]}")"
for kind in probe propsift decode; do
  files=$(wc -l <"$work/$kind.list")
  run "$kind" 1 >/dev/null  # warm the page cache
  for j in "${jobs[@]}"; do : >"$work/$kind.$j"; done
  for ((r = 0; r < rounds; r++)); do
    for j in "${jobs[@]}"; do run "$kind" "$j" >>"$work/$kind.$j"; done
  done
  row="| $kind | $files |"
  for j in "${jobs[@]}"; do
    seconds=$(cut -d' ' -f1 "$work/$kind.$j" | median)
    cpu=$(cut -d' ' -f2 "$work/$kind.$j" | median)
    if [ "$kind" = decode ]; then
      row+=" $(echo "scale=1; $files * 24 / $seconds" | bc) MP/s ($seconds s; CPU $(echo "scale=3; $cpu / ($files * 24)" | bc) s/MP) |"
    else
      row+=" $(echo "scale=0; $files / $seconds" | bc) files/s ($seconds s; CPU $(echo "scale=1; 1000 * $cpu / $files" | bc) ms/file) |"
    fi
  done
  echo "$row"
done
echo "load average after: $(load)"
