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
# and the ratio Pondrel/peer of each (below 1: Pondrel is faster or smaller). These commands run
# on one CPU (taskset -c 0) where taskset is there. Then the install on N CPUs (the first N this
# process may use, for N in JOBS; the stub decodes on a worker per CPU it may run on), with its
# speed-up over one CPU, its peak memory (max RSS), and its ratio to makeself on one CPU and to
# makeself unpinned. Every installation is compared with APP_DIR before it is timed.
#
# APP_DIR defaults to the app/ folder of the benchmark corpus in CORPUS_DIR, which is built with
# the corpus script when it lacks app/. Settings (as shell variables):
#   PONDREL_BUILD   the build folder with bin/pondrelc and bin/Pondrel.hdr (default: <repo>/build)
#   CORPUS_DIR      the corpus folder for the default APP_DIR (default: /tmp/pondrel-bench-corpus)
#   CORPUS_SCRIPT   the corpus script (default: <repo>/../shared/bench/corpus-build.sh)
#   RUNS            timed runs per command (default 5)
#   SFX             7-Zip's console SFX module (default: the first of /usr/lib/7zip/7zCon.sfx,
#                   /usr/lib/p7zip/7zCon.sfx that exists)
#   JOBS            the CPU counts of the parallel rows (default "1 2 4 8 ALL", ALL: every CPU
#                   this process may use; counts above that are left out)
#   TMPDIR          where the temporary files go (they are removed at the end)
set -euo pipefail

usage() { echo "usage: install_peers.sh [APP_DIR]" >&2; exit 2; }
[ $# -le 1 ] || usage

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/bench/peers_lib.sh"
peers_setup install_peers.sh 5
stub=$build/bin/Pondrel.hdr
[ -f "$stub" ] || fail "$stub not found: the build makes it beside pondrelc"
peers_need makeself tar gzip diff
[ "$have_hyperfine" = 1 ] || [ -x /usr/bin/time ] || fail "neither hyperfine nor /usr/bin/time found"
sfx=${SFX:-}
if [ -z "$sfx" ]; then
    for s in /usr/lib/7zip/7zCon.sfx /usr/lib/p7zip/7zCon.sfx; do
        [ -f "$s" ] && { sfx=$s; break; }
    done
fi
cores=$(allowed_cpus)
jobs=${JOBS:-1 2 4 8 ALL}
jobs=$(printf '%s\n' ${jobs//ALL/$cores} | awk -v m="$cores" '$1 <= m && !seen[$0]++' | tr '\n' ' ')

warmup=1
peers_app_folder "$@"
peers_work install-peers

project=$work/app.prj
setup=$work/app.setup
archive=$work/app.run
write_project "$project" "$setup" "/app/"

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
same_files "$app" "$x_ours/app" || fail "the setup file did not install $app"
same_files "$app" "$x_peer" || fail "the makeself archive did not give $app back"

t_ours=$(median_s "$install_ours" "rm -rf $(q "$x_ours")")
t_peer=$(median_s "$install_peer" "rm -rf $(q "$x_peer")")

# The stub on N CPUs (it takes a worker per CPU it may run on), and makeself on all of them.
declare -A t_n rss_n
for n in $jobs; do
    on="taskset -c $(cpu_list "$n") "
    cmd="cd $(q "$work") && ${on}$(q "$setup") --root $(q "$x_ours") --yes --quiet"
    t_n[$n]=$(median_s "$cmd" "rm -rf $(q "$x_ours")")
    rm -rf "$x_ours"
    rss_n[$n]=$(peak_kib "$cmd")
    same_files "$app" "$x_ours/app" || fail "the setup file on $n CPUs did not install $app"
done
install_peer_all="cd $(q "$work") && $(q "$archive") --quiet --noexec --noprogress --nox11 --target $(q "$x_peer") > /dev/null"
t_peer_all=$(median_s "$install_peer_all" "rm -rf $(q "$x_peer")")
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

printf '\ninstall on N CPUs (taskset; the stub takes a worker per CPU), against makeself --gzip on\n'
printf 'one CPU (%s s) and unpinned (%s s, gzip and tar in two processes)\n\n' "$t_peer" "$t_peer_all"
printf '%-6s %10s %10s %12s %14s %14s\n' CPUs "time (s)" speed-up "peak KiB" "/makeself 1" "/makeself all"
for n in $jobs; do
    printf '%-6s %10s %10s %12s %14s %14s\n' "$n" "${t_n[$n]}" "$(ratio "${t_n[1]:-$t_ours}" "${t_n[$n]}")" \
        "${rss_n[$n]}" "$(ratio "${t_n[$n]}" "$t_peer")" "$(ratio "${t_n[$n]}" "$t_peer_all")"
done
