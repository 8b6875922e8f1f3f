#!/usr/bin/env bash
# scripts/install from a built tree, run under run_under_xvfb.sh, whose throw-away home, temporary
# folder and display it uses: a user install (twice, as an update does), checked file by file, the
# validator on the installed bundle, the installed application started until its window and its web
# view are up, and an uninstall that must leave everything the user and the program wrote; then a
# system install into a prefix of its own and its uninstall.
# Usage: install.test.sh REPO BUILD VALIDATOR
set -euo pipefail
repo=$1 build=$2 validator=$3
export QUELTO_BUILD_DIR=$build
install="$repo/scripts/install"
sizes=(16 22 24 32 48 64 128 256)

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# Every path under a folder, a tab, and a checksum for files: what "left as it was" is compared against.
snapshot() {
    (cd "$1" && find . -mindepth 1 | while IFS= read -r p; do
        if [ -f "$p" ] && [ ! -L "$p" ]; then printf '%s\t%s\n' "$p" "$(sha256sum < "$p" | cut -d' ' -f1)"
        else printf '%s\t\n' "$p"; fi
    done) | LC_ALL=C sort
}

png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $3*256+$4, $7*256+$8 }'; }

# Usage: check_tree VST3_DIR PREFIX
check_tree() {
    local vst3=$1 prefix=$2 bundle="$1/Quelto.vst3"
    [ -f "$bundle/Contents/x86_64-linux/Quelto.so" ] || fail "no plug-in library in $bundle"
    [ -f "$bundle/Contents/Resources/moduleinfo.json" ] || fail "no moduleinfo.json in $bundle"
    [ -x "$prefix/bin/quelto" ] || fail "no program at $prefix/bin/quelto"
    local entry="$prefix/share/applications/quelto.desktop"
    [ -f "$entry" ] || fail "no desktop entry at $entry"
    grep -qx "Exec=$prefix/bin/quelto" "$entry" || fail "the desktop entry does not start $prefix/bin/quelto: $(grep ^Exec= "$entry")"
    grep -qx "Icon=quelto" "$entry" || fail "the desktop entry names another icon"
    local icons="$prefix/share/icons/hicolor" size
    [ -f "$icons/scalable/apps/quelto.svg" ] || fail "no scalable icon"
    for size in "${sizes[@]}"; do
        local png="$icons/${size}x${size}/apps/quelto.png"
        [ -f "$png" ] || fail "no ${size}px icon"
        [ "$(png_size "$png")" = "${size}x${size}" ] || fail "$png is $(png_size "$png")"
    done
    [ -f "$prefix/share/man/man1/quelto.1.gz" ] || fail "no manual page"
    grep -q "GNU AFFERO GENERAL PUBLIC LICENSE" "$prefix/share/doc/quelto/copyright" || fail "no licence in the copyright file"
    local lib
    for lib in "$prefix/bin/quelto" "$bundle/Contents/x86_64-linux/Quelto.so"; do
        if ldd "$lib" | grep -q "not found"; then ldd "$lib" >&2; fail "$lib misses libraries"; fi
    done
}

home=$(realpath "$HOME")
config=${XDG_CONFIG_HOME:-$home/.config}

# What the user made before: presets, the application's settings, another plug-in in ~/.vst3.
mkdir -p "$config/Quelto" "$home/.vst3/Other.vst3/Contents/x86_64-linux"
echo '[{"name":"Mine","p":{"shape":"bell"}}]' > "$config/Quelto/UserPresets.json"
echo '<?xml version="1.0" encoding="UTF-8"?><PROPERTIES/>' > "$home/.config/Quelto.settings"
echo other > "$home/.vst3/Other.vst3/Contents/x86_64-linux/Other.so"

step "user install, then again over it"
"$install"
"$install"
check_tree "$home/.vst3" "$home/.local"
manifest="$home/.local/share/quelto/install-manifest"
[ -f "$manifest" ] || fail "no manifest at $manifest"
installed=$(mktemp)
cp "$manifest" "$installed"

step "validator on the installed bundle"
env -u DISPLAY "$validator" "$home/.vst3/Quelto.vst3" > "$TMPDIR/validator.log" 2>&1 || true
tail -n 3 "$TMPDIR/validator.log"
grep -Eq 'Result: [0-9]+ tests passed, 0 tests failed' "$TMPDIR/validator.log" || fail "the validator found faults"

step "the installed application, until its window and web view are up"
setsid "$home/.local/bin/quelto" > "$TMPDIR/app.log" 2>&1 < /dev/null &
app=$!
up=0
for _ in $(seq 200); do
    kill -0 "$app" 2>/dev/null || break
    # The main window (JUCE also opens a tiny one of the same name) and WebKit's page process.
    if xwininfo -root -tree 2>/dev/null | grep -Eq '"Quelto": \("Quelto" "Quelto"\) +[0-9]{3,}x[0-9]{3,}' \
        && ps -o args= -s "$app" | grep -q WebKitWebProcess; then
        up=1; break
    fi
    sleep 0.25
done
kill -TERM -- "-$app" 2>/dev/null || true
for _ in $(seq 20); do kill -0 -- "-$app" 2>/dev/null || break; sleep 0.1; done
kill -KILL -- "-$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
if [ "$up" != 1 ]; then cat "$TMPDIR/app.log" >&2; fail "the installed application did not show its window and page"; fi

snapshot "$home" > "$TMPDIR/before-uninstall"

step "uninstall"
# A manifest that names more than was installed (here the user's presets and their folder) must
# not take them along.
printf 'file %s\ndir %s\n' "$config/Quelto/UserPresets.json" "$config/Quelto" >> "$manifest"
"$install" --uninstall
snapshot "$home" > "$TMPDIR/after-uninstall"

while read -r kind path; do
    if [ "$kind" = file ] && [ -e "$path" ]; then fail "$path is still there"; fi
    if [ "$kind" = dir ] && [ -d "$path" ] && [ -z "$(ls -A "$path")" ]; then fail "the empty folder $path is still there"; fi
done < "$installed"
# Everything else, byte for byte: what was there before, and what the program wrote while it ran.
awk -F'\t' -v home="$home" 'NR == FNR { sub(/^(file|dir) /, ""); if (index($0, home "/") == 1) gone["." substr($0, length(home) + 1)] = 1; next }
    !($1 in gone)' "$installed" "$TMPDIR/before-uninstall" > "$TMPDIR/kept"
missing=$(LC_ALL=C comm -23 "$TMPDIR/kept" "$TMPDIR/after-uninstall")
[ -z "$missing" ] || fail "uninstalling took or changed what it had not installed:
$missing"
[ -f "$home/.vst3/Other.vst3/Contents/x86_64-linux/Other.so" ] || fail "another plug-in went"
rm -f "$installed"

step "system install into a prefix of its own"
prefix="$TMPDIR/system"
snapshot "$home" > "$TMPDIR/home-before"
"$install" --system --prefix "$prefix"
check_tree "$prefix/lib/vst3" "$prefix"
snapshot "$home" > "$TMPDIR/home-after"
cmp -s "$TMPDIR/home-before" "$TMPDIR/home-after" || fail "a system install wrote into the home folder"
"$install" --system --prefix "$prefix" --uninstall
[ ! -e "$prefix" ] || fail "the system uninstall left $(find "$prefix" | head -n 5)"

echo "install test passed"
