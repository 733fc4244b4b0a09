#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs one fuzz target for a given time, at nice 10, seeded from the
# project's generated fixtures (and, when FUZZ_EXTRA_SEEDS names a folder,
# from its files too: read only, nothing is copied into the project).
#
#   fuzz/run.sh <target> <seconds> [extra libFuzzer flags]
#   targets: fuzz_propsift fuzz_raw_probe fuzz_raw_decode fuzz_parsers
#
# FUZZ_BUILD (default build-fuzz/), FUZZ_WORK (default /tmp/rawkiln-fuzz):
# the working corpus lives in $FUZZ_WORK/corpus/<target> and keeps growing
# across runs; crash inputs go to $FUZZ_WORK/artifacts/<target>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?target}"
seconds="${2:?seconds}"
shift 2
build="${FUZZ_BUILD:-$root/build-fuzz}"
work="${FUZZ_WORK:-/tmp/rawkiln-fuzz}"
bin="$build/$target"
[ -x "$bin" ] || { echo "no $bin: run fuzz/build.sh first" >&2; exit 2; }

seeds="$work/seeds"
[ -d "$seeds/$target" ] || "$build/make_seeds" "$seeds"
corpus="$work/corpus/$target"
artifacts="$work/artifacts/$target"
mkdir -p "$corpus" "$artifacts"

dirs=("$corpus" "$seeds/$target")
if [ -n "${FUZZ_EXTRA_SEEDS:-}" ] && [ -d "$FUZZ_EXTRA_SEEDS" ]; then
  dirs+=("$FUZZ_EXTRA_SEEDS")
fi

# Input sizes: the decode target works on small files only.
case "$target" in
  fuzz_raw_decode) max_len=300000 ;;
  fuzz_parsers) max_len=65536 ;;
  *) max_len=1048576 ;;
esac

# Our own sanitizer options, whatever the caller's: an allocation that
# cannot be made fails as in the tools (they check), leaks are findings.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export OMP_NUM_THREADS=1
cd "$work"
exec nice -n 10 "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=3072 \
  -malloc_limit_mb=2048 -max_len="$max_len" -artifact_prefix="$artifacts/" \
  -print_final_stats=1 "$@" "${dirs[@]}"
