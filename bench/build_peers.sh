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
. "$repo/bench/peers_lib.sh"
peers_setup build_peers.sh 3
peers_need makeself tar gzip diff
[ -x /usr/bin/time ] || fail "/usr/bin/time not found (Debian package time)"
peers_app_folder "$@"

peers_work build-peers

project=$work/app.prj
setup=$work/app.setup
archive=$work/app.run
write_project "$project" "$setup" "./"  # "./": every name has a folder part, so none inherits one
others=$(cd "$app" && find . ! -type f ! -type d | wc -l)
[ "$others" -eq 0 ] || echo "build_peers.sh: $others links or special files in $app: makeself takes them, pondrelc does not" >&2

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
