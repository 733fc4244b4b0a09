#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the contact sheet of docs/pipeline.md: a generated noisy DNG (ISO 1600) decoded
# with the plain linear development, the defaults, and each adjustment at a
# strong amount, one PNG preview each, in docs/adjustments/.
#
# Usage: bench/contact_sheet.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=docs/adjustments
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

"$build/tools/make_sample_dng" "$work/sheet.dng" --width 480 --height 320 --iso 1600 --noise 90 >/dev/null
plain="--boost 0 --gamut off --lens-correction off --luma-nr 0 --color-nr 0"

declare -a names=(plain defaults luma-nr color-nr sharpness contrast detail moire local-tone boost-shadow-0 boost-shadow-2)
declare -a opts=(
  "$plain"
  ""
  "$plain --luma-nr 1"
  "$plain --color-nr 1"
  "$plain --sharpness 1"
  "$plain --contrast 1"
  "$plain --detail 3"
  "$plain --moire 3"
  "$plain --local-tone 1"
  "--boost 1 --boost-shadow 0"
  "--boost 1 --boost-shadow 2"
)
for i in "${!names[@]}"; do
  # shellcheck disable=SC2086
  "$build/rawkiln/rawkiln" decode "$work/sheet.dng" "$work/${names[$i]}.kvt16" ${opts[$i]} >/dev/null
  "$build/tools/kvt16_to_png" "$work/${names[$i]}.kvt16" "$out/${names[$i]}.png"
done
echo "wrote ${#names[@]} previews to $out"
