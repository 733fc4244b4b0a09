#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Set-up and the main job on the bundled sample: installs what is missing,
# builds, probes and decodes samples/kiln_sample.dng into out/, and writes a
# PNG preview of the result beside it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target rawkiln propsift kvt16_to_png

mkdir -p out
build/rawkiln/rawkiln probe samples/kiln_sample.dng
build/rawkiln/rawkiln decode samples/kiln_sample.dng out/kiln_sample.kvt16
build/tools/kvt16_to_png out/kiln_sample.kvt16 out/kiln_sample.png
build/propsift/propsift samples/kiln_sample.dng
echo "wrote out/kiln_sample.kvt16 and out/kiln_sample.png"
