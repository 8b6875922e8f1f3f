#!/usr/bin/env bash
# The CPU that an open editor costs, in per cent of one core: the standalone application with no audio
# device, and the plug-in in a small host with nothing playing and with a chord ringing. Each case runs
# under an X server of its own with throw-away folders (tests/editor/run_under_xvfb.sh); the median of
# the runs is printed, with each process's share.
# Usage: tools/bench/editor_load.sh [BUILD_DIR...]   (build/release by default; the host is this
#        checkout's build/release one, which measures any build's bundle and application alike)
# QUELTO_BENCH_RUNS (3) runs per case, QUELTO_BENCH_SECONDS (20) seconds each. Pin it with taskset.
set -euo pipefail
cd "$(dirname "$0")/../.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build/release)
runs=${QUELTO_BENCH_RUNS:-3}
seconds=${QUELTO_BENCH_SECONDS:-20}
host=$PWD/build/release/tools/bench/editor-load/quelto-bench-editor-load_artefacts/Release/quelto-bench-editor-load
[ -x "$host" ] || { echo "editor_load: build quelto-bench-editor-load first ($host)" >&2; exit 1; }

out=$(mktemp -d "${TMPDIR:-/tmp}/quelto-editor-load.XXXXXX")
trap 'rm -rf "$out"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

for build in "${builds[@]}"; do
    artefacts=$(realpath "$build")/processor/Quelto_artefacts/Release
    declare -A cases=(
        ["standalone, no audio device"]="standalone $artefacts/Standalone/Quelto"
        ["plug-in, nothing playing"]="plugin $artefacts/VST3/Quelto.vst3"
        ["plug-in, chord ringing"]="plugin $artefacts/VST3/Quelto.vst3 --chord"
    )
    echo "$build"
    for name in "standalone, no audio device" "plug-in, nothing playing" "plug-in, chord ringing"; do
        for r in $(seq "$runs"); do
            # One more try: on a loaded machine a display or the page can be slow to come.
            for try in 1 2; do
                # shellcheck disable=SC2086
                tests/editor/run_under_xvfb.sh "$host" ${cases[$name]} --seconds "$seconds" > "$out/$r.txt" 2> "$out/err" && break
                [ "$try" = 2 ] && { echo "editor_load: $name: run $r failed:" >&2; cat "$out/err" >&2; exit 1; }
            done
        done
        total=$(cat "$out"/*.txt | awk '$1 == "total" { print $2 }' | median)
        audio=$(cat "$out"/*.txt | awk '$1 == "audio" { print $2 }' | median)
        # Each process's median share, by name.
        parts=$(cat "$out"/*.txt | awk '$1 != "total" && $1 != "audio" { print $1, $3 }' | sort | awk '
            { if ($1 != name) { if (name != "") print name; name = $1 } }
            END { if (name != "") print name }' | while read -r p; do
                printf '%s %s%%, ' "$p" "$(cat "$out"/*.txt | awk -v p="$p" '$1 == p { print $3 }' | median)"
            done)
        printf '  %-28s %6.2f%% of one core  (%s%s)\n' "$name:" "$total" "${parts%, }" "${audio:+; audio thread $audio%, not counted}"
        rm -f "$out"/*
    done
done
