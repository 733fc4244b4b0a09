#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Short fuzz run of every target (CI): builds the targets, then runs each for
# the given seconds (default 20) from fresh seeds in a scratch folder. Fails
# when a target finds a crash, a timeout or a runaway allocation.
#   fuzz/smoke.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
export FUZZ_BUILD="${FUZZ_BUILD:-$root/build-fuzz}"
"$root/fuzz/build.sh" "$FUZZ_BUILD"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export FUZZ_WORK="$work"
status=0
for target in fuzz_propsift fuzz_raw_probe fuzz_raw_decode fuzz_parsers; do
  # A fixed seed: the mutations CI tries are the same on every run.
  if "$root/fuzz/run.sh" "$target" "$seconds" -seed=1 >"$work/$target.log" 2>&1; then
    echo "$target: $(grep -E '^#[0-9]+.*(DONE|pulse)' "$work/$target.log" | tail -n 1)"
  else
    echo "$target: FAILED" >&2
    tail -n 40 "$work/$target.log" >&2
    status=1
  fi
done
exit $status
