#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# rawkiln's default development beside the camera's own rendering: every
# corpus RAW that embeds the camera's JPEG (exiftool -JpgFromRaw) is
# developed at the defaults by rawkiln, by dcraw_emu (-w: the as-shot white
# balance, as rawkiln uses it), by rawtherapee-cli -d and by darktable-cli,
# all in the same run. Each development is brought to the JPEG's size and
# aligned with it (bench/camera_render_compare.cpp); the table gives the L*
# 1st / 50th / 99th percentiles, the 95th-percentile chroma over the
# camera's, and the mean CIEDE2000 against the camera's JPEG.
#
# With SHEET=path, also writes a contact sheet there: one row a file, the
# camera's JPEG, rawkiln, dcraw_emu, RawTherapee and darktable.
#
# Usage: bench/camera_render.sh [build-dir] [corpus-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
corpus=${2:-../shared/corpus}
rawkiln=$build/rawkiln/rawkiln
compare=$build/bench/camera_render_compare
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in exiftool dcraw_emu rawtherapee-cli darktable-cli; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install libimage-exiftool-perl libraw-bin rawtherapee darktable)" >&2; exit 1; }
done

printf '| file | developer | L* 1st | L* 50th | L* 99th | C* 95th / camera | mean ΔE2000 |\n'
printf '|---|---|---|---|---|---|---|\n'
rows=()
for raw in "$corpus"/raw/*; do
  name=$(basename "$raw")
  exiftool -b -JpgFromRaw "$raw" >"$work/cam.jpg" 2>/dev/null || true
  [ -s "$work/cam.jpg" ] || continue
  "$rawkiln" decode "$raw" "$work/rawkiln.kvt16" >/dev/null
  dcraw_emu -w -Z "$work/dcraw_emu.ppm" "$raw" >/dev/null 2>&1
  rawtherapee-cli -q -d -Y -n -o "$work/rawtherapee.png" -c "$raw" >/dev/null 2>&1
  rm -f "$work/darktable.png"
  darktable-cli "$raw" "$work/darktable.png" --core --configdir "$work/dt" --library :memory: >/dev/null 2>&1
  row=()
  [ "${SHEET:-}" ] && row=(--row "$work/row_${#rows[@]}.png") && rows+=("$work/row_${#rows[@]}.png")
  "$compare" "$work/cam.jpg" "$work/rawkiln.kvt16" "$work/dcraw_emu.ppm" "$work/rawtherapee.png" \
    "$work/darktable.png" "${row[@]}" |
    awk -F'\t' -v f="${name%.*}" '{ n = $1; sub(/.*\//, "", n); sub(/\..*/, "", n);
      printf "| %s | %s | %s | %s | %s | %s | %s |\n", f, n, $2, $3, $4, $5, $6 }'
done
if [ "${SHEET:-}" ] && [ ${#rows[@]} -gt 0 ]; then
  "$compare" --stack "$SHEET" "${rows[@]}"
  echo "wrote $SHEET"
fi
