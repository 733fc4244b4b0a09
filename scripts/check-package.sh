#!/usr/bin/env bash
# Builds the Debian package in a built build folder (cpack) and checks it:
# its control fields and contents, that `cmake --install` gives the same
# files, that the tools unpacked into a temporary root (dpkg-deb -x) and run
# from PATH probe, decode and summarise the bundled sample as the build's own
# programs do, that the data files rawkiln has compiled in belong to packages
# the package depends on, that the manual pages render without warnings and
# name every decode option with its range, and that apt can install it.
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
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
depends_on() { grep -qxF "$1" <<<"$depends"; }
# Whether a package that owns the files matching a dpkg-query -S pattern
# (the exact path, or "*/name" for a file of that name) is in Depends.
owner_in_depends() {
    local owners p
    owners=$(dpkg-query -S "$1" 2>/dev/null | awk -F': ' -v s="${1#\*}" \
                 'substr($2, length($2) - length(s) + 1) == s {print $1}' | tr ',' '\n' |
                 sed 's/^ *//; s/:.*//' | sort -u)
    for p in $owners; do depends_on "$p" && return 0; done
    echo "${owners:-no package}" | tr '\n' ' '
    return 1
}

# Contents: exactly the three programs and their pages, owned by root.
expected="./usr/bin/kvt16-to-png
./usr/bin/propsift
./usr/bin/rawkiln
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

# cmake --install into a prefix gives the same files, byte for byte.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
diff -r "$work/prefix" "$root/usr" >/dev/null || fail "cmake --install differs from the package"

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

# The data rawkiln has compiled in: present, owned by a package in Depends,
# and named in its manual page.
page=$(zcat "$root/usr/share/man/man1/rawkiln.1.gz")
data_paths=$(strings -n 8 "$bin/rawkiln" | grep -E '^/usr/share/(lensfun|rawtherapee)/' | sort -u)
[ "$(wc -l <<<"$data_paths")" -eq 2 ] || fail "expected two data paths in rawkiln, found: $data_paths"
for path in $data_paths; do
    [ -e "$path" ] || fail "$path (compiled into rawkiln) is not on this machine"
    owners=$(owner_in_depends "$path") || fail "$path belongs to $owners, not in Depends"
    grep -qF "$path" <<<"$page" || fail "$path is not in the manual page's FILES"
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
