#!/bin/bash
# decoder_bench.sh OLD_BUILD CORPUS_DIR
#
# The LH5 decoder of this build against the decoder of another build (OLD_BUILD) and against
# libdeflate on the same data compressed by gzip -6, on text.tar and bin.tar of the benchmark
# corpus, in one run:
#   in memory  compress_bench's BM_ExpandFile rows (the memory form of ExpandBlock) of both
#              builds, run in turns ROUNDS times; each build's best figure counts. Skipped when
#              OLD_BUILD's compress_bench has no BM_ExpandFile rows.
#   files      pondrelc expand of both builds and libdeflate-gunzip -k, each writing its output
#              file in a scratch folder; the median of RUNS runs under hyperfine.
# Both builds decode the same block (written by this build's pondrelc compress), and every output
# is compared with the original before anything is timed. MB/s counts original bytes (1 MB = 10^6
# bytes); the ratios are new/old and new/libdeflate (above 1: this build is faster).
#
# OLD_BUILD is a build folder with bin/pondrelc and bin/compress_bench, for instance the main
# branch built in a scratch folder. To give it the in-memory rows, build it with this tree's
# bench/compress_bench.cpp. CORPUS_DIR is built with the corpus script when it lacks the files.
# Settings (shell variables):
#   PONDREL_BUILD   this build (default: <repo>/build)
#   CORPUS_SCRIPT   the corpus script (default: <repo>/../shared/bench/corpus-build.sh)
#   ROUNDS          turns of the in-memory rows (default 5)
#   RUNS            hyperfine runs per command (default 10, after 2 warm-up runs)
#   TMPDIR          where the scratch folder goes (removed at the end)
set -euo pipefail

usage() { echo "usage: decoder_bench.sh OLD_BUILD CORPUS_DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
new=${PONDREL_BUILD:-$repo/build}
old=$1
corpus=$2
corpus_script=${CORPUS_SCRIPT:-$repo/../shared/bench/corpus-build.sh}
rounds=${ROUNDS:-5}
runs=${RUNS:-10}

fail() { echo "decoder_bench.sh: $*" >&2; exit 1; }

for b in "$new" "$old"; do
    for t in pondrelc compress_bench; do
        [ -x "$b/bin/$t" ] || fail "$b/bin/$t not found; build it first"
    done
done
for t in hyperfine gzip libdeflate-gunzip cmp; do
    command -v "$t" >/dev/null || fail "$t not found in PATH (libdeflate-gunzip: Debian libdeflate-tools)"
done

files=(text.tar bin.tar)
for f in "${files[@]}"; do
    if [ ! -f "$corpus/$f" ]; then
        [ -f "$corpus_script" ] || fail "no $corpus/$f and no corpus script at $corpus_script"
        echo "decoder_bench.sh: building the corpus in $corpus" >&2
        bash "$corpus_script" "$corpus" >&2
        break
    fi
done
corpus=$(cd "$corpus" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/pondrel-decoder.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf '%-9s %-10s %9s %9s %11s %8s %8s\n' "$@"; }

# --- in memory ---

# best_rates BENCH: "name bytes_per_second" per BM_ExpandFile row of one run of BENCH
rates() {
    "$1/bin/compress_bench" --benchmark_filter='^BM_ExpandFile/' --benchmark_min_time=1 \
        --benchmark_format=csv "${corpus_files[@]}" 2>/dev/null |
        awk -F, '$1 ~ /BM_ExpandFile/ { gsub(/"/, "", $1); sub(/^BM_ExpandFile\//, "", $1); print $1, $6 }'
}
corpus_files=()
for f in "${files[@]}"; do corpus_files+=("$corpus/$f"); done

printf '\nLH5 decoder: %s (new) against %s (old), corpus %s\n' "$new" "$old" "$corpus"
if "$old/bin/compress_bench" --benchmark_list_tests "${corpus_files[0]}" 2>/dev/null |
    grep -q '^BM_ExpandFile/'; then
    : > "$work/mem"
    for ((i = 0; i < rounds; i++)); do
        rates "$old" | sed 's/^/old /' >> "$work/mem"
        rates "$new" | sed 's/^/new /' >> "$work/mem"
    done
    printf '\nin memory (memory form of ExpandBlock), best of %s turns; libdeflate: see the files rows\n' "$rounds"
    row input "" "old MB/s" "new MB/s" "" new/old ""
    for f in "${files[@]}"; do
        o=$(awk -v f="$f" '$1 == "old" && $2 == f && $3 > m { m = $3 } END { print m + 0 }' "$work/mem")
        n=$(awk -v f="$f" '$1 == "new" && $2 == f && $3 > m { m = $3 } END { print m + 0 }' "$work/mem")
        [ "$o" != 0 ] && [ "$n" != 0 ] || fail "no in-memory figure for $f (a decoder failed?)"
        row "$f" "" "$(mbps "$o" 1)" "$(mbps "$n" 1)" "" "$(ratio "$n" "$o")" ""
    done
else
    printf '\nin memory: skipped, %s/bin/compress_bench has no BM_ExpandFile rows\n' "$old"
fi

# --- files ---

# median_s COMMAND...: the median wall time of COMMAND (run without a shell) in seconds
median_s() {
    hyperfine --style none -N --warmup 2 --runs "$runs" --export-csv "$work/hf.csv" \
        "$(printf '%q ' "$@")" >/dev/null 2>"$work/hf.err" ||
        fail "hyperfine failed on: $* ($(tail -1 "$work/hf.err"))"
    awk -F, 'NR == 2 { print $4 }' "$work/hf.csv"
}

printf '\nfiles (pondrelc expand, libdeflate-gunzip -k of gzip -6), median of %s runs\n' "$runs"
row input "" "old MB/s" "new MB/s" "libdeflate" new/old new/ldf
for f in "${files[@]}"; do
    src=$corpus/$f
    bytes=$(stat -c %s "$src")
    "$new/bin/pondrelc" compress "$src" "$work/$f.lh5" >/dev/null
    gzip -6 -c "$src" > "$work/$f.gz"
    "$old/bin/pondrelc" expand "$work/$f.lh5" "$work/$f.old" >/dev/null
    "$new/bin/pondrelc" expand "$work/$f.lh5" "$work/$f.new" >/dev/null
    libdeflate-gunzip -f -k "$work/$f.gz"
    for out in "$work/$f.old" "$work/$f.new" "$work/$f"; do
        cmp -s "$src" "$out" || fail "$out differs from $src"
    done
    t_old=$(median_s "$old/bin/pondrelc" expand "$work/$f.lh5" "$work/$f.old")
    t_new=$(median_s "$new/bin/pondrelc" expand "$work/$f.lh5" "$work/$f.new")
    t_ldf=$(median_s libdeflate-gunzip -f -k "$work/$f.gz")
    row "$f" "" "$(mbps "$bytes" "$t_old")" "$(mbps "$bytes" "$t_new")" \
        "$(mbps "$bytes" "$t_ldf")" "$(ratio "$t_old" "$t_new")" "$(ratio "$t_ldf" "$t_new")"
done
