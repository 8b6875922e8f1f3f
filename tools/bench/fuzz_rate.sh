#!/usr/bin/env bash
# Executions per second of the fuzz targets, and how far each got: one worker per target, each on a
# core of its own, from the committed seeds with scripts/fuzz's options, the four targets at once.
# Prints the median rate over the runs with every run's rate and libFuzzer's own coverage (cov/ft,
# which depend on what the build instruments); with --ruler, also the edges and features of each
# run's corpus counted by that one build (libFuzzer's merge), so that builds instrumented
# differently compare.
# Usage: tools/bench/fuzz_rate.sh [--ruler FUZZ_BUILD_DIR] FUZZ_BUILD_DIR...   (cmake --preset fuzz)
# QUELTO_BENCH_RUNS (3) runs, QUELTO_BENCH_SECONDS (60) each, QUELTO_BENCH_CORE (0): target k runs
# on core CORE+k. QUELTO_BENCH_ASAN: the address sanitizer's options, QUELTO_BENCH_LIBFUZZER:
# libFuzzer's own (both scripts/fuzz's by default).
set -euo pipefail
cd "$(dirname "$0")/../.."
ruler=
if [ "${1:-}" = --ruler ]; then
    ruler=$(realpath "$2")
    shift 2
fi
[ $# -gt 0 ] || { echo "usage: $0 [--ruler FUZZ_BUILD_DIR] FUZZ_BUILD_DIR..." >&2; exit 2; }
runs=${QUELTO_BENCH_RUNS:-3}
seconds=${QUELTO_BENCH_SECONDS:-60}
core=${QUELTO_BENCH_CORE:-0}
. tests/fuzz/options.sh
asan=${QUELTO_BENCH_ASAN:-$asan}
[ -z "${QUELTO_BENCH_LIBFUZZER+set}" ] || read -r -a libfuzzer <<< "$QUELTO_BENCH_LIBFUZZER"
src=$PWD

shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
out=$(mktemp -d "$shm/quelto-fuzz-rate.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$out"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# run BIN TARGET DIR CORE: one worker for the time given, its corpus and log in DIR.
run() {
    local bin=$1 t=$2 dir=$3 cpu=$4
    mkdir -p "$dir/corpus" "$dir/home"
    cp "$src/tests/fuzz/corpus/$t/"* "$dir/corpus/"
    local dict=()
    [ -f "$src/tests/fuzz/dict/$t.dict" ] && dict=("-dict=$src/tests/fuzz/dict/$t.dict")
    (cd "$dir" && TMPDIR=$dir/home ASAN_OPTIONS=$asan UBSAN_OPTIONS=$ubsan \
        taskset -c "$cpu" "$bin" corpus "${dict[@]}" -max_total_time="$seconds" -rss_limit_mb=3072 -timeout=30 \
        -max_len="${maxlen[$t]}" "${libfuzzer[@]}" -print_final_stats=1 -artifact_prefix="$dir/" > log 2>&1) || true
}

# counted TARGET DIR: the edges and features of DIR's corpus as the ruler's program counts them.
counted() {
    local t=$1 dir=$2
    mkdir -p "$dir/merged" "$dir/rhome"
    (cd "$dir" && TMPDIR=$dir/rhome ASAN_OPTIONS=detect_leaks=0 "$ruler/tests/fuzz/quelto_fuzz_$t" -merge=1 \
        -max_len="${maxlen[$t]}" -rss_limit_mb=3072 merged corpus 2>&1) |
        sed -nE 's/.* ([0-9]+) new features added; ([0-9]+) new coverage edges.*/edges \2 features \1/p'
}

for build in "$@"; do
    build=$(realpath "$build")
    echo "$build"
    for ((r = 1; r <= runs; r++)); do
        for k in "${!targets[@]}"; do
            t=${targets[$k]}
            run "$build/tests/fuzz/quelto_fuzz_$t" "$t" "$out/$r/$t" $((core + k)) &
        done
        wait
    done
    for t in "${targets[@]}"; do
        rates=() notes=()
        for ((r = 1; r <= runs; r++)); do
            dir=$out/$r/$t
            rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")
            note="$rate/s $(grep -E '^#[0-9]+' "$dir/log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')"
            grep -qE '^==[0-9]+==ERROR|deadly signal|^quelto fuzz:' "$dir/log" && note="$note (ended by a finding)"
            [ -n "$ruler" ] && note="$note, $(counted "$t" "$dir")"
            rates+=("${rate:-0}") notes+=("$note")
        done
        printf '  %-9s %6s executions/s (median)   %s\n' "$t" "$(printf '%s\n' "${rates[@]}" | median)" \
            "$(IFS=';'; echo "${notes[*]}" | sed 's/;/; /g')"
    done
    rm -rf "${out:?}"/*
done
