#!/usr/bin/env bash
# scripts/package from a built tree: the .deb's control data and contents (printed), its dependencies
# against the libraries its programs link, lintian (no errors), and an install and purge by dpkg into
# a throw-away root with the validator run on the bundle installed there. Everything it writes is in
# one temporary folder, removed at the end whatever happens.
# Usage: package.test.sh REPO BUILD VALIDATOR VERSION
set -euo pipefail
repo=$1 build=$2 validator=$3 version=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/quelto-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "scripts/package"
QUELTO_BUILD_DIR=$build "$repo/scripts/package" "$work/out"
deb="$work/out/quelto_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb; the folder holds: $(ls "$work/out")"

step "control"
dpkg-deb --info "$deb"
step "contents"
dpkg-deb --contents "$deb" | tee "$work/contents"

paths=$(awk '{ print $6 }' "$work/contents")
for want in ./usr/bin/quelto \
            ./usr/lib/vst3/Quelto.vst3/Contents/x86_64-linux/Quelto.so \
            ./usr/lib/vst3/Quelto.vst3/Contents/Resources/moduleinfo.json \
            ./usr/share/applications/quelto.desktop \
            ./usr/share/icons/hicolor/scalable/apps/quelto.svg \
            ./usr/share/icons/hicolor/256x256/apps/quelto.png \
            ./usr/share/icons/hicolor/16x16/apps/quelto.png \
            ./usr/share/man/man1/quelto.1.gz \
            ./usr/share/doc/quelto/copyright \
            ./usr/share/doc/quelto/changelog.gz; do
    grep -qxF "$want" <<< "$paths" || fail "the package has no $want"
done
outside=$(grep -v '^\./usr/' <<< "$paths" | grep -vx '\./' || true)
[ -z "$outside" ] || fail "the package puts files outside /usr: $outside"

step "dependencies"
depends=$(dpkg-deb --field "$deb" Depends)
echo "$depends"
# The package names alone, one a line, without versions or alternatives.
depends=$(sed -e 's/ *([^)]*)//g' -e 's/ *|[^,]*//g' -e 's/, */\n/g' <<< "$depends")
dpkg-deb -x "$deb" "$work/x"
# Every library the two programs link must come with a package the .deb depends on.
for elf in usr/bin/quelto usr/lib/vst3/Quelto.vst3/Contents/x86_64-linux/Quelto.so; do
    for soname in $(readelf -d "$work/x/$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [ "$soname" = ld-linux-x86-64.so.2 ] && continue
        pkg=$(dpkg -S "*/x86_64-linux-gnu/$soname" 2>/dev/null | head -n1 | cut -d: -f1 || true)
        [ -n "$pkg" ] || fail "no package on this machine holds $soname, which $elf links"
        grep -qxF "$pkg" <<< "$depends" || fail "$elf links $soname from $pkg, which Depends does not name"
    done
    # A library opened at run time by a bare .so name exists only where its development package is
    # (JUCE's JACK back end tries the bare name only after the run-time one: that one may stay).
    texts=$(strings -a "$work/x/$elf")
    for name in $(grep -E '^lib[A-Za-z0-9_.+-]+\.so$' <<< "$texts" | sort -u); do
        grep -qE "^${name//./\\.}\.[0-9]+$" <<< "$texts" && continue
        pkg=$(dpkg -S "*/$name" 2>/dev/null | head -n1 | cut -d: -f1 || true)
        case "$pkg" in *-dev) fail "$elf opens $name, which only $pkg provides" ;; esac
    done
    for name in libgtk-3.so.0 libwebkit2gtk-4.1.so.0; do
        grep -qxF "$name" <<< "$texts" || fail "$elf does not open $name"
        pkg=$(dpkg -S "*/x86_64-linux-gnu/$name" 2>/dev/null | head -n1 | cut -d: -f1)
        grep -qxF "$pkg" <<< "$depends" || fail "$elf opens $name from $pkg, which Depends does not name"
    done
done

step "lintian"
# Lintian does not always remove its scratch files (an ELF index kept by MLDBM), so it gets a folder of ours.
mkdir "$work/lintian"
TMPDIR="$work/lintian" lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"

step "dpkg into a throw-away root"
root="$work/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
# This machine's package states, so that dependencies are judged as here, without their file lists
# (and without a quelto that may be installed here).
awk -v RS= -v ORS='\n\n' '!/^Package: quelto\n/' /var/lib/dpkg/status > "$admin/status"
touch "$admin/available"
dpkg-query --admindir="$admin" -W -f '${binary:Package}\n' | while IFS= read -r p; do : > "$admin/info/$p.list"; done
dpkg --root="$root" --install "$deb"
[ "$(dpkg-query --root="$root" -W -f '${Status}' quelto)" = "install ok installed" ] || fail "dpkg did not install the package"
[ -x "$root/usr/bin/quelto" ] || fail "no /usr/bin/quelto in the root"

step "validator on the bundle dpkg installed"
env -u DISPLAY -u WAYLAND_DISPLAY "$validator" "$root/usr/lib/vst3/Quelto.vst3" > "$work/validator.log" 2>&1 || true
tail -n 3 "$work/validator.log"
grep -Eq 'Result: [0-9]+ tests passed, 0 tests failed' "$work/validator.log" || fail "the validator found faults"

step "dpkg --purge"
dpkg --root="$root" --purge quelto
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "purging left: $left"

echo "package test passed"
