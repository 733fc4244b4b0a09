#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package in a built build folder (cpack) and checks it:
# its control fields (Built-Using naming the static LibRaw's source version,
# rawtherapee-data only recommended) and contents, the copyright file, that
# `cmake --install --strip` gives the same files, that lintian finds nothing
# beyond its overrides, that the tools unpacked into a temporary root
# (dpkg-deb -x) and run from PATH probe, decode and summarise the bundled
# sample as the build's own programs do, also on a processor model without
# AVX (qemu-x86_64 -cpu Nehalem), that no AVX instruction lies outside the
# x86-64-v3 build of the pixel code, that the data files rawkiln has compiled
# in belong to packages the package depends on or recommends, that the
# manual pages render without warnings and name every decode option with its
# range, and that apt can install it.
#
#   scripts/check-package.sh [build-dir] [corpus-dir]
#
# The build folder defaults to build (what scripts/run-tests.sh leaves); with
# the corpus (default ../shared/corpus) a camera with a built-in lens is also
# probed to show that the lensfun database is found.
set -euo pipefail
export LC_ALL=C  # sort order and the manual pages rendered as plain ASCII
cd "$(dirname "$0")/.."
build=${1:-build}
corpus=${2:-../shared/corpus}
sample=samples/kiln_sample.dng

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

# The package.
rm -f "$build"/rawkiln-tools_*.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$build"/rawkiln-tools_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one rawkiln-tools_*.deb in $build"
deb=$(realpath "${debs[0]}")
echo "== $deb"
dpkg-deb -I "$deb"

# Control fields.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(dpkg-deb -f "$deb" Package)" = rawkiln-tools ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not the project's $version"
[ "$(dpkg-deb -f "$deb" Section)" = graphics ] || fail "section is not graphics"
field_packages() { dpkg-deb -f "$deb" "$1" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sed '/^$/d'; }
depends=$(field_packages Depends)
recommends=$(field_packages Recommends)
depends_on() { grep -qxF "$1" <<<"$depends"; }
recommends_on() { grep -qxF "$1" <<<"$recommends"; }
! depends_on rawtherapee-data || fail "rawtherapee-data is in Depends (only recommended)"
recommends_on rawtherapee-data || fail "rawtherapee-data is not in Recommends"
# Built-Using: the source package and version of the LibRaw archive the
# build linked, as dpkg knows them.
archive=$(sed -n 's/^LIBRAW_STATIC_ARCHIVE:FILEPATH=//p' "$build/CMakeCache.txt")
if [ -n "$archive" ] && [ -f "$archive" ]; then
    owner=$(dpkg-query -S "$(realpath "$archive")" | sed 's/:.*//')
    want=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$owner")
    [ "$(dpkg-deb -f "$deb" Built-Using)" = "$want" ] ||
        fail "Built-Using is \"$(dpkg-deb -f "$deb" Built-Using)\", not \"$want\" (the linked $archive)"
    echo "Built-Using: $want"
fi
# Whether a package that owns the files matching a dpkg-query -S pattern
# (the exact path, or "*/name" for a file of that name) is in Depends (or,
# with a second argument, in Recommends).
owner_in_depends() {
    local owners p
    owners=$(dpkg-query -S "$1" 2>/dev/null | awk -F': ' -v s="${1#\*}" \
                 'substr($2, length($2) - length(s) + 1) == s {print $1}' | tr ',' '\n' |
                 sed 's/^ *//; s/:.*//' | sort -u)
    for p in $owners; do
        depends_on "$p" && return 0
        [ -n "${2:-}" ] && recommends_on "$p" && return 0
    done
    echo "${owners:-no package}" | tr '\n' ' '
    return 1
}

# Contents: exactly the three programs, their pages, the copyright file,
# the changelog and lintian's overrides, owned by root.
expected="./usr/bin/kvt16-to-png
./usr/bin/propsift
./usr/bin/rawkiln
./usr/share/doc/rawkiln-tools/changelog.gz
./usr/share/doc/rawkiln-tools/copyright
./usr/share/lintian/overrides/rawkiln-tools
./usr/share/man/man1/kvt16-to-png.1.gz
./usr/share/man/man1/propsift.1.gz
./usr/share/man/man1/rawkiln.1.gz"
contents=$(dpkg-deb -c "$deb")
[ "$(awk '$1 !~ /^d/ {print $6}' <<<"$contents" | sort)" = "$expected" ] ||
    { echo "$contents" >&2; fail "package contents differ from the expected files"; }
awk '$2 != "root/root" {exit 1}' <<<"$contents" || fail "files not owned by root"

root=$work/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin

# cmake --install --strip into a prefix gives the same files, byte for byte.
cmake --install "$build" --prefix "$work/prefix" --strip >/dev/null
diff -r "$work/prefix" "$root/usr" >/dev/null || fail "cmake --install --strip differs from the package"

# The copyright file: machine-readable, the project's licence, and the data
# files rawkiln reads at run time.
copyright=$root/usr/share/doc/rawkiln-tools/copyright
head -1 "$copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format"
grep -qx 'License: GPL-3+' "$copyright" || fail "copyright names no GPL-3+ licence"

# lintian: no error or warning beyond the overrides (each with its reason
# in the package's overrides file), printed with what it overrode.
lintian --fail-on error,warning --pedantic "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian"; }
lintian --pedantic --show-overrides "$deb" 2>&1 | grep -E '^[A-Z]: ' | grep -v '^N: ' || true
echo "lintian: nothing beyond the overrides"

# Every library the programs load comes from a package the package depends on.
for program in "$bin"/*; do
    for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        owners=$(owner_in_depends "*/$soname") ||
            fail "$(basename "$program") needs $soname (from $owners), not in Depends"
    done
    if readelf -d "$program" | grep -qE '\((RPATH|RUNPATH)\)'; then
        fail "$(basename "$program") carries a run path"
    fi
done

# The data rawkiln has compiled in: present, owned by a package in Depends
# (the camera constants: in Recommends), and named in its manual page and
# the copyright file.
page=$(zcat "$root/usr/share/man/man1/rawkiln.1.gz")
data_paths=$(strings -n 8 "$bin/rawkiln" | grep -E '^/usr/share/(lensfun|rawtherapee)/' | sort -u)
[ "$(wc -l <<<"$data_paths")" -eq 2 ] || fail "expected two data paths in rawkiln, found: $data_paths"
for path in $data_paths; do
    [ -e "$path" ] || fail "$path (compiled into rawkiln) is not on this machine"
    owners=$(owner_in_depends "$path" recommended) ||
        fail "$path belongs to $owners, not in Depends or Recommends"
    grep -qF "$path" <<<"$page" || fail "$path is not in the manual page's FILES"
    grep -qF "$path" "$copyright" || fail "$path is not in the copyright file"
done

# The installed tools from PATH on the bundled sample, against the build's.
run() { PATH="$bin:/usr/bin:/bin" "$@"; }
out=$work/out
mkdir "$out"
probe=$(run rawkiln probe "$sample")
[ "$probe" = "$("$build/rawkiln/rawkiln" probe "$sample")" ] || fail "installed probe differs from the build's"
grep -q '^{"ok":true,"supported":true,"width":600,"height":400,' <<<"$probe" || fail "probe: $probe"
report=$(run rawkiln decode "$sample" "$out/installed.kvt16") || fail "installed decode failed"
"$build/rawkiln/rawkiln" decode "$sample" "$out/built.kvt16" >"$out/built.json"
[ "$report" = "$(cat "$out/built.json")" ] || fail "installed decode report differs from the build's"
cmp -s "$out/installed.kvt16" "$out/built.kvt16" || fail "installed decode output differs from the build's"
[ "$(head -c 8 "$out/installed.kvt16")" = KVT16RGB ] &&
    [ "$(stat -c %s "$out/installed.kvt16")" -eq $((16 + 6 * 600 * 400)) ] || fail "KVT16 file"
run kvt16-to-png "$out/installed.kvt16" "$out/preview.png" || fail "kvt16-to-png failed"
[ "$(head -c 8 "$out/preview.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "preview is not a PNG"
summary=$(run propsift "$sample") || fail "installed propsift failed"
[ "$summary" = "$("$build/propsift/propsift" "$sample")" ] || fail "installed propsift differs from the build's"
grep -q '"imgW":"600"' <<<"$summary" || fail "propsift: $summary"
status=0; run rawkiln >/dev/null 2>&1 || status=$?
[ $status -eq 2 ] || fail "rawkiln without arguments gave status $status"
status=0; usage=$(run propsift 2>&1) || status=$?
[ $status -eq 1 ] && [ "$usage" = "Usage: propsift <file-path>" ] || fail "propsift without arguments"
echo "installed tools: probe, decode, preview and summary as the build's"

# The same on a processor model without AVX, AVX2 or FMA: the plain x86-64
# build of the pixel code runs and gives the same bytes.
nehalem() { PATH="$bin:/usr/bin:/bin" qemu-x86_64 -cpu Nehalem "$@"; }
[ "$(nehalem "$bin/rawkiln" probe "$sample")" = "$probe" ] || fail "probe on a processor without AVX"
[ "$(nehalem "$bin/rawkiln" decode "$sample" "$out/nehalem.kvt16")" = "$report" ] ||
    fail "decode on a processor without AVX: report differs"
cmp -s "$out/nehalem.kvt16" "$out/built.kvt16" || fail "decode on a processor without AVX: other bytes"
[ "$(nehalem "$bin/propsift" "$sample")" = "$summary" ] || fail "propsift on a processor without AVX"
nehalem "$bin/kvt16-to-png" "$out/nehalem.kvt16" "$out/nehalem.png" && cmp -s "$out/nehalem.png" "$out/preview.png" ||
    fail "kvt16-to-png on a processor without AVX"
echo "installed tools on a processor without AVX (qemu Nehalem): the same lines and bytes"

# No instruction of AVX, FMA, BMI or later outside the x86-64-v3 build of
# the pixel code (functions named *.x86_64_v3) and the one function that
# checks for AVX2 itself; read in the build's programs, which keep their
# symbols.
for program in "$build/rawkiln/rawkiln" "$build/propsift/propsift" "$build/tools/kvt16_to_png"; do
    outside=$(objdump -d --no-show-raw-insn "$program" | awk '
        /^[0-9a-f]+ <.*>:$/ { fn = $2; next }
        $0 ~ /\t(v[a-z0-9]+|shlx|shrx|sarx|rorx|bzhi|pdep|pext|mulx|andn|lzcnt|movbe)[ \t]/ || /%ymm/ { print fn }' |
        sort -u | grep -vE '\.x86_64_v3>:$|findEndTagStartAvx2' || true)
    [ -z "$outside" ] || fail "$(basename "$program"): AVX-level instructions outside the x86-64-v3 build: $outside"
done
echo "no AVX-level instruction outside the x86-64-v3 build"

lens_file=$corpus/raw/digicam_CanonS40_CRW_0101.CRW
if [ -f "$lens_file" ]; then
    run rawkiln probe "$lens_file" | grep -q '"lensCorrectionSupported":true' ||
        fail "the installed rawkiln finds no lensfun profile for $lens_file"
    echo "installed rawkiln: lensfun profile of a built-in lens found"
fi

# Manual pages: found under the root's man folder, rendered without
# warnings, and rawkiln's names every option of its decode usage.
for name in rawkiln propsift kvt16-to-png; do
    man -M "$root/usr/share/man" -w "$name" >/dev/null || fail "man finds no page for $name"
    warnings=$(MANWIDTH=200 man --warnings -l "$root/usr/share/man/man1/$name.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$name.1: $warnings"
done
rendered=$(MANWIDTH=200 man -l "$root/usr/share/man/man1/rawkiln.1.gz" 2>/dev/null | col -b)
grep -qF "rawkiln $version" <<<"$rendered" || fail "rawkiln.1 does not show version $version"
usage=$(run rawkiln decode 2>&1 || true)
options=$(grep -oE '\[--[a-z-]+ [^]]+\]' <<<"$usage" | tr -d '[]')
[ "$(wc -l <<<"$options")" -eq 12 ] || fail "decode usage: $usage"
section=$(sed -n '/^OPTIONS$/,/^[A-Z][A-Z0-9 ]*$/p' <<<"$rendered")
while read -r option range; do
    case $range in
        *..*|on\|off) heading="$option $range" ;;
        *) heading="$option " ;;
    esac
    grep -q -- "^ *$heading" <<<"$section" || fail "rawkiln.1 OPTIONS has no entry \"$option $range\""
done <<<"$options"
echo "manual pages: render cleanly, every decode option with its range"

# apt resolves the package's dependencies on this system.
apt-get install --simulate "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get cannot install $deb"; }
echo "check-package: $deb passed"
