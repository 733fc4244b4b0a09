#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Demosaic accuracy on photographs: the largest camera JPEGs of the corpus
# (the COUNT largest files, 10 unless told; those under 1024 pixels a side
# are left out) averaged 4 x 4 in linear light as ground truth, mosaicked in
# all four CFA phases, clean and noisy, developed by rawkiln and by
# dcraw_emu (AHD, DCB, DHT, AAHD) and by rawtherapee-cli (AMaZE, RCD), and
# the generated test scene beside them. Prints a Markdown table
# (bench/natural_demosaic_bench.cpp). The peers are not part of the
# project's dependencies: dcraw_emu comes with scripts/install-deps.sh,
# rawtherapee-cli with the Debian package `rawtherapee`
# (apt-get install --no-install-recommends rawtherapee). ONLY=rawkiln,AAHD
# runs those developers alone, LEVELS=1 the clean level alone, SCENES=name,...
# those scenes alone (the photographs by file name, made-..., generated-scene),
# WORK=dir keeps the DNGs and results in dir.
#
# Usage: bench/natural_demosaic.sh [build-dir] [corpus-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
corpus=${2:-../shared/corpus}
count=${COUNT:-10}
command -v dcraw_emu >/dev/null || { echo "needs dcraw_emu (scripts/install-deps.sh)" >&2; exit 1; }
command -v rawtherapee-cli >/dev/null || {
    echo "needs rawtherapee-cli for the AMaZE and RCD peers (apt-get install --no-install-recommends rawtherapee)" >&2
    exit 1
}
if [ -n "${WORK:-}" ]; then
    work=$WORK  # kept: the last developer's result of each DNG stays there
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mapfile -t images < <(ls -S "$corpus"/meta/*.jpg "$corpus"/meta/*.JPG 2>/dev/null | head -n "$count")
[ "${#images[@]}" -gt 0 ] || [ "$count" = 0 ] || { echo "no JPEG files in $corpus/meta" >&2; exit 1; }
"$build"/bench/natural_demosaic_bench --rawkiln "$build"/rawkiln/rawkiln --work "$work" \
    ${ONLY:+--only "$ONLY"} ${LEVELS:+--levels "$LEVELS"} ${SCENES:+--scenes "$SCENES"} ${images[@]+"${images[@]}"}
