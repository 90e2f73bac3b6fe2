#!/bin/bash
# build_peers.sh [APP_DIR]
#
# Times `pondrelc build` against makeself (Debian's, `--gzip`) on one application folder, as an
# installer would ship it: a Pondrel project with one INPUT/OUTPUT pair per file, and a makeself
# archive of the same folder. Prints, each the median of RUNS runs (hyperfine, or /usr/bin/time
# when hyperfine is missing):
#   build      pondrelc build PROJECT            vs  makeself --gzip --nox11 --nowait DIR FILE ...
#   size       the setup file                     vs  the makeself archive
#   extract    pondrelc extract SETUP DIR         vs  ARCHIVE --noexec --target DIR
# and the ratio pondrelc/makeself of each (below 1: pondrelc is faster or smaller), then the peak
# memory (/usr/bin/time -v) of pondrelc build and extract. Every command runs on one CPU
# (taskset -c 0) where taskset is there. Both extractions are compared with APP_DIR once before
# anything is timed.
#
# APP_DIR defaults to the app/ folder of the benchmark corpus in CORPUS_DIR, which is built with
# the corpus script when it lacks app/. Settings (as shell variables):
#   PONDREL_BUILD   the build folder with bin/pondrelc (default: <repo>/build)
#   CORPUS_DIR      the corpus folder for the default APP_DIR (default: /tmp/pondrel-bench-corpus)
#   CORPUS_SCRIPT   the corpus script (default: <repo>/../shared/bench/corpus-build.sh)
#   RUNS            timed runs per command (default 3)
#   TMPDIR          where the temporary files go (they are removed at the end)
# The setup header is Pondrel.hdr beside pondrelc when the build made one; otherwise a small
# dummy header (4 KiB) stands in for it, and the sizes say so.
set -euo pipefail

usage() { echo "usage: build_peers.sh [APP_DIR]" >&2; exit 2; }
[ $# -le 1 ] || usage

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PONDREL_BUILD:-$repo/build}
corpus_dir=${CORPUS_DIR:-/tmp/pondrel-bench-corpus}
corpus_script=${CORPUS_SCRIPT:-$repo/../shared/bench/corpus-build.sh}
runs=${RUNS:-3}
pondrelc=$build/bin/pondrelc

fail() { echo "build_peers.sh: $*" >&2; exit 1; }

[ -x "$pondrelc" ] || fail "$pondrelc not found; build first (cmake --build $build) or set PONDREL_BUILD"
for t in makeself tar gzip diff; do
    command -v "$t" >/dev/null || fail "$t not found in PATH"
done
[ -x /usr/bin/time ] || fail "/usr/bin/time not found (Debian package time)"
have_hyperfine=0
command -v hyperfine >/dev/null && have_hyperfine=1
pin=""
if command -v taskset >/dev/null && taskset -c 0 true 2>/dev/null; then pin="taskset -c 0 "; fi

if [ $# -eq 1 ]; then
    app=$1
else
    app=$corpus_dir/app
    if [ ! -d "$app" ]; then
        [ -f "$corpus_script" ] || fail "no $app and no corpus script at $corpus_script"
        echo "build_peers.sh: building the corpus in $corpus_dir" >&2
        bash "$corpus_script" "$corpus_dir" >&2
    fi
fi
[ -d "$app" ] || fail "$app is not a folder"
app=$(cd "$app" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/pondrel-build-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

q() { printf '%q' "$1"; }  # quote a path for the commands that run in a shell
size_of() { stat -c %s "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# median_s COMMAND [PREPARE]: the median wall time of COMMAND (a shell command) in seconds
median_s() {
    local cmd=$1 prep=${2:-}
    if [ "$have_hyperfine" = 1 ]; then
        local args=(--style none --shell bash --runs "$runs" --export-csv "$work/hf.csv")
        [ -n "$prep" ] && args+=(--prepare "$prep")
        hyperfine "${args[@]}" "$cmd" >/dev/null 2>"$work/hf.err" ||
            fail "hyperfine failed on: $cmd ($(tail -1 "$work/hf.err"))"
        awk -F, 'NR == 2 { printf "%.3f\n", $4 }' "$work/hf.csv"
    else
        local i
        : > "$work/times"
        for ((i = 0; i < runs; i++)); do
            [ -n "$prep" ] && bash -c "$prep"
            /usr/bin/time -f %e -a -o "$work/times" bash -c "$cmd" >/dev/null ||
                fail "failed: $cmd"
        done
        sort -n "$work/times" |
            awk '{ t[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
    fi
}

# The project: one INPUT/OUTPUT pair per regular file, paths relative to APP_DIR (pondrelc runs
# there). The script language keeps 255 characters of a value and cannot hold a '|'.
project=$work/app.prj
setup=$work/app.setup
archive=$work/app.run
files=0
bytes=0
{
    echo "; every file of $app"
    echo "EXE=$setup"
    while IFS= read -r -d '' f; do
        f=${f#./}
        case "$f" in *'|'*) fail "cannot name $f in a script: it holds a '|'" ;; esac
        [ "${#f}" -le 250 ] || fail "cannot name $f in a script: longer than 250 characters"
        if [[ $f =~ ^[[:space:]] || $f =~ [[:space:]]$ ]]; then
            fail "cannot name '$f' in a script: it begins or ends with a blank"
        fi
        echo "INPUT=$f"
        echo "OUTPUT=$f"
        files=$((files + 1))
        bytes=$((bytes + $(size_of "$app/$f")))
    done < <(cd "$app" && find . -type f -print0 | LC_ALL=C sort -z)
} > "$project"
[ "$files" -gt 0 ] || fail "no files in $app"
others=$(cd "$app" && find . ! -type f ! -type d | wc -l)
[ "$others" -eq 0 ] || echo "build_peers.sh: $others links or special files in $app: makeself takes them, pondrelc does not" >&2
[ "${#setup}" -le 250 ] || fail "the setup file's path $setup is too long for a script; set TMPDIR"

header_args=""
header_note="Pondrel.hdr beside pondrelc"
if [ ! -f "$build/bin/Pondrel.hdr" ]; then
    head -c 4096 /dev/zero > "$work/dummy.hdr"
    header_args="--header $(q "$work/dummy.hdr") "
    header_note="a 4 KiB dummy header (no Pondrel.hdr beside pondrelc)"
fi
header_size=$(size_of "${build}/bin/Pondrel.hdr" 2>/dev/null || size_of "$work/dummy.hdr")

build_ours="cd $(q "$app") && ${pin}$(q "$pondrelc") build ${header_args}$(q "$project") > /dev/null"
build_peer="${pin}makeself --gzip --nox11 --nowait --quiet $(q "$app") $(q "$archive") app true > /dev/null"
x_ours=$work/x-pondrelc
x_peer=$work/x-makeself
extract_ours="${pin}$(q "$pondrelc") extract $(q "$setup") $(q "$x_ours")"
extract_peer="${pin}$(q "$archive") --quiet --noexec --noprogress --nox11 --target $(q "$x_peer") > /dev/null"

# Once, checked, before anything is timed.
bash -c "$build_ours" || fail "pondrelc build failed"
bash -c "$build_peer" || fail "makeself failed"
bash -c "$extract_ours" || fail "pondrelc extract failed"
bash -c "$extract_peer" || fail "the makeself archive failed to extract"
# same_files A B: the same regular files with the same bytes (a setup file holds no empty folder)
same_files() {
    cmp -s <(cd "$1" && find . -type f | LC_ALL=C sort) <(cd "$2" && find . -type f | LC_ALL=C sort) &&
        ! diff -rq "$1" "$2" | grep -v '^Only in ' | grep -q .
}
same_files "$app" "$x_ours" || fail "pondrelc extract did not give $app back"
same_files "$app" "$x_peer" || fail "the makeself archive did not give $app back"

t_build_ours=$(median_s "$build_ours" "rm -f $(q "$setup")")
t_build_peer=$(median_s "$build_peer" "rm -f $(q "$archive")")
t_x_ours=$(median_s "$extract_ours" "rm -rf $(q "$x_ours")")
t_x_peer=$(median_s "$extract_peer" "rm -rf $(q "$x_peer")")
s_ours=$(size_of "$setup")
s_peer=$(size_of "$archive")

rm -rf "$x_ours"
/usr/bin/time -v -o "$work/mem.build" bash -c "$build_ours"
/usr/bin/time -v -o "$work/mem.extract" bash -c "$extract_ours"
rss() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }

timer="hyperfine"
[ "$have_hyperfine" = 1 ] || timer="/usr/bin/time"
printf '\npondrelc build vs makeself --gzip on %s\n' "$app"
printf '%s files, %s bytes; median of %s runs (%s)%s\n' "$files" "$bytes" "$runs" "$timer" \
    "${pin:+, on one CPU (taskset -c 0)}"
printf 'setup header: %s, %s bytes\n\n' "$header_note" "$header_size"
row() { printf '%-9s %14s %14s %18s\n' "$@"; }
row "" pondrelc makeself pondrelc/makeself
row build "${t_build_ours} s" "${t_build_peer} s" "$(ratio "$t_build_ours" "$t_build_peer")"
row size "$s_ours" "$s_peer" "$(ratio "$s_ours" "$s_peer")"
row extract "${t_x_ours} s" "${t_x_peer} s" "$(ratio "$t_x_ours" "$t_x_peer")"
printf '\nsize/input: pondrelc %s, makeself %s\n' "$(ratio "$s_ours" "$bytes")" "$(ratio "$s_peer" "$bytes")"
printf 'peak memory: pondrelc build %s KiB, pondrelc extract %s KiB (max RSS)\n' \
    "$(rss "$work/mem.build")" "$(rss "$work/mem.extract")"
