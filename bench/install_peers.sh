#!/bin/bash
# install_peers.sh [APP_DIR]
#
# Times installing one application folder from a Pondrel setup file against extracting a
# makeself self-extractor (Debian's, `--gzip`) of the same files, and sets the installer stub's
# size beside the self-extracting heads of its peers. Prints, the times each the median of RUNS
# runs (hyperfine, or /usr/bin/time when hyperfine is missing):
#   install    SETUP --root DIR --yes --quiet             vs  ARCHIVE --noexec --target DIR
#   size       the setup file                              vs  the makeself archive
#   stub       Pondrel.hdr                                 vs  makeself's head (an archive of an
#              empty folder), and 7-Zip's console SFX module (7zCon.sfx) when it is installed
# and the ratio Pondrel/peer of each (below 1: Pondrel is faster or smaller). Every command runs
# on one CPU (taskset -c 0) where taskset is there. Both installations are compared with APP_DIR
# once before anything is timed.
#
# APP_DIR defaults to the app/ folder of the benchmark corpus in CORPUS_DIR, which is built with
# the corpus script when it lacks app/. Settings (as shell variables):
#   PONDREL_BUILD   the build folder with bin/pondrelc and bin/Pondrel.hdr (default: <repo>/build)
#   CORPUS_DIR      the corpus folder for the default APP_DIR (default: /tmp/pondrel-bench-corpus)
#   CORPUS_SCRIPT   the corpus script (default: <repo>/../shared/bench/corpus-build.sh)
#   RUNS            timed runs per command (default 5)
#   SFX             7-Zip's console SFX module (default: the first of /usr/lib/7zip/7zCon.sfx,
#                   /usr/lib/p7zip/7zCon.sfx that exists)
#   TMPDIR          where the temporary files go (they are removed at the end)
set -euo pipefail

usage() { echo "usage: install_peers.sh [APP_DIR]" >&2; exit 2; }
[ $# -le 1 ] || usage

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PONDREL_BUILD:-$repo/build}
corpus_dir=${CORPUS_DIR:-/tmp/pondrel-bench-corpus}
corpus_script=${CORPUS_SCRIPT:-$repo/../shared/bench/corpus-build.sh}
runs=${RUNS:-5}
pondrelc=$build/bin/pondrelc
stub=$build/bin/Pondrel.hdr

fail() { echo "install_peers.sh: $*" >&2; exit 1; }

[ -x "$pondrelc" ] || fail "$pondrelc not found; build first (cmake --build $build) or set PONDREL_BUILD"
[ -f "$stub" ] || fail "$stub not found: the build makes it beside pondrelc"
for t in makeself tar gzip diff; do
    command -v "$t" >/dev/null || fail "$t not found in PATH"
done
have_hyperfine=0
command -v hyperfine >/dev/null && have_hyperfine=1
[ "$have_hyperfine" = 1 ] || [ -x /usr/bin/time ] || fail "neither hyperfine nor /usr/bin/time found"
pin=""
if command -v taskset >/dev/null && taskset -c 0 true 2>/dev/null; then pin="taskset -c 0 "; fi
sfx=${SFX:-}
if [ -z "$sfx" ]; then
    for s in /usr/lib/7zip/7zCon.sfx /usr/lib/p7zip/7zCon.sfx; do
        [ -f "$s" ] && { sfx=$s; break; }
    done
fi

if [ $# -eq 1 ]; then
    app=$1
else
    app=$corpus_dir/app
    if [ ! -d "$app" ]; then
        [ -f "$corpus_script" ] || fail "no $app and no corpus script at $corpus_script"
        echo "install_peers.sh: building the corpus in $corpus_dir" >&2
        bash "$corpus_script" "$corpus_dir" >&2
    fi
fi
[ -d "$app" ] || fail "$app is not a folder"
app=$(cd "$app" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/pondrel-install-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

q() { printf '%q' "$1"; }  # quote a path for the commands that run in a shell
size_of() { stat -c %s "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# median_s COMMAND [PREPARE]: the median wall time of COMMAND (a shell command) in seconds
median_s() {
    local cmd=$1 prep=${2:-}
    if [ "$have_hyperfine" = 1 ]; then
        local args=(--style none --shell bash --warmup 1 --runs "$runs" --export-csv "$work/hf.csv")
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

# The project: one INPUT/OUTPUT pair per regular file; every file is installed at /app/PATH, so
# that `--root DIR` puts the folder at DIR/app. The script language keeps 255 characters of a
# value and cannot hold a '|'.
project=$work/app.prj
setup=$work/app.setup
archive=$work/app.run
files=0
bytes=0
{
    echo "; every file of $app, installed below /app"
    echo "EXE=$setup"
    while IFS= read -r -d '' f; do
        f=${f#./}
        case "$f" in *'|'* | *'\'*) fail "cannot name $f in a script: it holds a '|' or a '\\'" ;; esac
        [ "${#f}" -le 245 ] || fail "cannot name $f in a script: longer than 245 characters"
        if [[ $f =~ ^[[:space:]] || $f =~ [[:space:]]$ ]]; then
            fail "cannot name '$f' in a script: it begins or ends with a blank"
        fi
        echo "INPUT=$f"
        echo "OUTPUT=/app/$f"
        files=$((files + 1))
        bytes=$((bytes + $(size_of "$app/$f")))
    done < <(cd "$app" && find . -type f -print0 | LC_ALL=C sort -z)
} > "$project"
[ "$files" -gt 0 ] || fail "no files in $app"
[ "${#setup}" -le 250 ] || fail "the setup file's path $setup is too long for a script; set TMPDIR"

(cd "$app" && "$pondrelc" build "$project" > /dev/null) || fail "pondrelc build failed"
makeself --gzip --nox11 --nowait --quiet "$app" "$archive" app true > /dev/null || fail "makeself failed"
mkdir "$work/empty"
makeself --gzip --nox11 --nowait --quiet "$work/empty" "$work/empty.run" empty true > /dev/null ||
    fail "makeself failed on an empty folder"

x_ours=$work/x-pondrel
x_peer=$work/x-makeself
install_ours="cd $(q "$work") && ${pin}$(q "$setup") --root $(q "$x_ours") --yes --quiet"
install_peer="cd $(q "$work") && ${pin}$(q "$archive") --quiet --noexec --noprogress --nox11 --target $(q "$x_peer") > /dev/null"

# Once, checked, before anything is timed.
bash -c "$install_ours" || fail "the setup file failed to install"
bash -c "$install_peer" || fail "the makeself archive failed to extract"
# same_files A B: the same regular files with the same bytes (a setup file holds no empty folder)
same_files() {
    cmp -s <(cd "$1" && find . -type f | LC_ALL=C sort) <(cd "$2" && find . -type f | LC_ALL=C sort) &&
        ! diff -rq "$1" "$2" | grep -v '^Only in ' | grep -q .
}
same_files "$app" "$x_ours/app" || fail "the setup file did not install $app"
same_files "$app" "$x_peer" || fail "the makeself archive did not give $app back"

t_ours=$(median_s "$install_ours" "rm -rf $(q "$x_ours")")
t_peer=$(median_s "$install_peer" "rm -rf $(q "$x_peer")")
s_ours=$(size_of "$setup")
s_peer=$(size_of "$archive")
stub_size=$(size_of "$stub")
head_peer=$(size_of "$work/empty.run")

timer="hyperfine"
[ "$have_hyperfine" = 1 ] || timer="/usr/bin/time"
printf '\nPondrel setup file vs makeself --gzip on %s\n' "$app"
printf '%s files, %s bytes; median of %s runs (%s)%s\n\n' "$files" "$bytes" "$runs" "$timer" \
    "${pin:+, on one CPU (taskset -c 0)}"
row() { printf '%-9s %14s %14s %16s\n' "$@"; }
row "" Pondrel makeself Pondrel/makeself
row install "${t_ours} s" "${t_peer} s" "$(ratio "$t_ours" "$t_peer")"
row size "$s_ours" "$s_peer" "$(ratio "$s_ours" "$s_peer")"
row stub "$stub_size" "$head_peer" "$(ratio "$stub_size" "$head_peer")"
if [ -n "$sfx" ]; then
    sfx_size=$(size_of "$sfx")
    printf '\nstub: Pondrel.hdr %s bytes, 7-Zip console SFX (%s) %s bytes, ratio %s\n' \
        "$stub_size" "$sfx" "$sfx_size" "$(ratio "$stub_size" "$sfx_size")"
else
    printf '\nstub: no 7-Zip console SFX module found (set SFX)\n'
fi
printf 'makeself head: an archive of an empty folder (%s bytes; the template %s is %s bytes)\n' \
    "$head_peer" /usr/share/makeself/makeself-header.sh \
    "$(size_of /usr/share/makeself/makeself-header.sh 2>/dev/null || echo '?')"
