#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Noise reduction on photographs: the largest camera JPEGs of the corpus
# (the COUNT largest files, 6 unless told; those under 1024 pixels a side
# are left out) averaged 4 x 4 in linear light as ground truth, mosaicked
# with ISO-1600-like and ISO-6400-like noise, with and without an ISO tag,
# developed by rawkiln plain, at the defaults and at a few amounts, and the
# generated test scene beside them, at the strong levels of small sensors
# too, with three made scenes; per-scene figures and the worst follow.
# COUNT=0 runs the made and generated scenes alone. Prints a Markdown table
# (bench/natural_denoise_bench.cpp).
#
# Usage: [QUICK=1] bench/natural_denoise.sh [build-dir] [corpus-dir]
# (QUICK=1: only plain, the defaults and the clean file, for tuning)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
corpus=${2:-../shared/corpus}
count=${COUNT:-6}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t images < <(ls -S "$corpus"/meta/*.jpg "$corpus"/meta/*.JPG 2>/dev/null | head -n "$count")
[ "${#images[@]}" -gt 0 ] || [ "$count" = 0 ] || { echo "no JPEG files in $corpus/meta" >&2; exit 1; }
"$build"/bench/natural_denoise_bench --rawkiln "$build"/rawkiln/rawkiln --work "$work" ${QUICK:+--quick} ${images[@]+"${images[@]}"}
