#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Side-by-side timing of propsift against the tools a user would pick
# instead: `exiv2 -pa` and `exiftool -j`, each run once per file over the
# corpus, in one run. For every file it prints the mean wall time of each
# tool and the ratios exiv2/propsift and exiftool/propsift, then the medians.
#
# usage: bench/propsift_bench.sh [PROPSIFT_BINARY] [CORPUS_DIR] [RUNS]
#   defaults: build/propsift/propsift, ../shared/corpus, 5 runs
# Uses hyperfine when it is installed, plain repeated runs otherwise.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
propsift=${1:-$here/build/propsift/propsift}
corpus=${2:-$here/../shared/corpus}
runs=${3:-5}

for tool in "$propsift" exiv2 exiftool; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Mean seconds of one command, run $runs times.
mean_time() {
    if command -v hyperfine >/dev/null 2>&1; then
        hyperfine --style none --runs "$runs" --warmup 1 -N -i --export-json "$scratch/h.json" "$1" >/dev/null 2>&1
        sed -n 's/.*"mean": *\([0-9.e+-]*\).*/\1/p' "$scratch/h.json" | head -n 1
    else
        start=$(date +%s%N)
        i=0
        while [ "$i" -lt "$runs" ]; do sh -c "$1" >/dev/null 2>&1 || true; i=$((i + 1)); done
        end=$(date +%s%N)
        awk -v d="$((end - start))" -v n="$runs" 'BEGIN { printf "%.6f\n", d / n / 1e9 }'
    fi
}

printf '%-58s %10s %10s %10s %8s %8s\n' file propsift_ms exiv2_ms exiftool_ms exiv2/ps exift/ps
: > "$scratch/ratios"
for file in "$corpus"/meta/* "$corpus"/raw/*; do
    [ -f "$file" ] || continue
    q=$(printf "'%s'" "$(printf '%s' "$file" | sed "s/'/'\\\\''/g")")
    p=$(mean_time "$propsift $q")
    e=$(mean_time "exiv2 -pa $q")
    x=$(mean_time "exiftool -j $q")
    awk -v f="$(basename "$file")" -v p="$p" -v e="$e" -v x="$x" 'BEGIN {
        printf "%-58.58s %10.2f %10.2f %10.2f %8.2f %8.2f\n", f, p*1000, e*1000, x*1000, e/p, x/p }'
    awk -v p="$p" -v e="$e" -v x="$x" 'BEGIN { printf "%f %f %f %f %f\n", p, e, x, e/p, x/p }' >> "$scratch/ratios"
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2] + v[NR/2+1]) / 2 }'; }
files=$(wc -l < "$scratch/ratios")
mp=$(cut -d' ' -f1 "$scratch/ratios" | median)
me=$(cut -d' ' -f2 "$scratch/ratios" | median)
mx=$(cut -d' ' -f3 "$scratch/ratios" | median)
re=$(cut -d' ' -f4 "$scratch/ratios" | median)
rx=$(cut -d' ' -f5 "$scratch/ratios" | median)
awk -v n="$files" -v p="$mp" -v e="$me" -v x="$mx" -v re="$re" -v rx="$rx" 'BEGIN {
    printf "\n%d files; median per file: propsift %.2f ms, exiv2 -pa %.2f ms, exiftool -j %.2f ms\n", n, p*1000, e*1000, x*1000
    printf "median ratio per file: exiv2/propsift %.2f, exiftool/propsift %.2f\n", re, rx }'
