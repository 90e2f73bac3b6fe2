#!/bin/bash
# parallel_build.sh [APP_DIR]
#
# How `pondrelc build -j N` scales on one application folder: a Pondrel project with one
# INPUT/OUTPUT pair per file, built with -j 1, 2, 4, 8 and the machine's hardware threads, and, in
# the same run, makeself --pigz and makeself --zstd --threads 0 on the same folder. Prints, each
# the median of RUNS runs (hyperfine, or /usr/bin/time when hyperfine is missing):
#   -j N       the build time, the speed-up over -j 1, and the bound sum/N, where sum is the -j 1
#              time: the build's work shared evenly among N threads at no cost. No single file
#              bounds it from below any more, since a big file is coded on several threads too;
#              time/bound above 1 is what the sharing, the files that cannot be cut (under 2 MiB
#              they are coded on one thread) and the serial parts (script check, writer) cost.
#   peers      makeself --pigz, makeself --zstd --threads 0 and `tar | zstd -3 -T0`, and the
#              ratio of the all-cores build to each (below 1: pondrelc is faster)
# Before anything is timed, every -j N build is checked once to give the -j 1 setup file byte for
# byte and the -j 1 build log line for line.
#
# APP_DIR defaults to the app/ folder of the benchmark corpus in CORPUS_DIR, which is built with
# the corpus script when it lacks app/. Settings (as shell variables):
#   PONDREL_BUILD   the build folder with bin/pondrelc (default: <repo>/build)
#   CORPUS_DIR      the corpus folder for the default APP_DIR (default: /tmp/pondrel-bench-corpus)
#   CORPUS_SCRIPT   the corpus script (default: <repo>/../shared/bench/corpus-build.sh)
#   RUNS            timed runs per command (default 5)
#   JOBS            the -j counts to time (default: "1 2 4 8 ALL", ALL the hardware threads)
#   TMPDIR          where the temporary files go (they are removed at the end)
set -euo pipefail

usage() { echo "usage: parallel_build.sh [APP_DIR]" >&2; exit 2; }
[ $# -le 1 ] || usage

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/bench/peers_lib.sh"
peers_setup parallel_build.sh 5
warmup=1
peers_need makeself pigz zstd tar cmp nproc
[ -x /usr/bin/time ] || fail "/usr/bin/time not found (Debian package time)"
peers_app_folder "$@"

cores=$(nproc)
jobs=${JOBS:-1 2 4 8 ALL}
jobs=$(printf '%s\n' ${jobs//ALL/$cores} | awk '!seen[$0]++' | tr '\n' ' ')  # each count once

peers_work parallel-build

project=$work/app.prj
setup=$work/app.setup
write_project "$project" "$setup" "./"

header_args=""
if [ ! -f "$build/bin/Pondrel.hdr" ]; then
    head -c 4096 /dev/zero > "$work/dummy.hdr"
    header_args="--header $(q "$work/dummy.hdr") "
fi

build_cmd() {  # build_cmd N PROJECT
    echo "cd $(q "$app") && $(q "$pondrelc") build -j $1 ${header_args}$(q "$2") > /dev/null"
}

# Once, checked, before anything is timed.
(cd "$app" && "$pondrelc" build -j 1 $header_args "$project" > "$work/log.1")
cp "$setup" "$work/setup.1"
for n in $jobs; do
    (cd "$app" && "$pondrelc" build -j "$n" $header_args "$project" > "$work/log.$n")
    cmp -s "$setup" "$work/setup.1" || fail "-j $n wrote another setup file than -j 1"
    cmp -s "$work/log.$n" "$work/log.1" || fail "-j $n logged other lines than -j 1"
done

echo "folder: $app ($files files, $bytes bytes), $cores hardware threads, $runs runs each"
echo "every -j N build checked: the -j 1 setup file byte for byte and the -j 1 log"
echo

load_before=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)
declare -A t
for n in $jobs; do t[$n]=$(median_s "$(build_cmd "$n" "$project")"); done
t1=${t[1]:-$(median_s "$(build_cmd 1 "$project")")}

archive=$work/app.run
t_pigz=$(median_s "makeself --pigz --nox11 --nowait --quiet $(q "$app") $(q "$archive") app true > /dev/null")
t_zstd=$(median_s "makeself --zstd --threads 0 --nox11 --nowait --quiet $(q "$app") $(q "$archive") app true > /dev/null")
t_tar=$(median_s "tar -C $(q "$app") -cf - . | zstd -3 -T0 -q -f -o $(q "$work/app.tar.zst")")

printf '%-8s %9s %9s %10s %12s\n' "-j" "time (s)" "speed-up" "bound (s)" "time/bound"
for n in $jobs; do
    bound=$(awk -v s="$t1" -v n="$n" 'BEGIN { printf "%.3f", s / n }')
    printf '%-8s %9s %9s %10s %12s\n' "$n" "${t[$n]}" "$(ratio "$t1" "${t[$n]}")" "$bound" \
        "$(ratio "${t[$n]}" "$bound")"
done
echo "bound: the -j 1 time shared evenly among N threads"
echo "load average before the timings: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
echo
t_all=${t[$cores]:-$(median_s "$(build_cmd "$cores" "$project")")}
printf '%-34s %9s %22s\n' "peer" "time (s)" "pondrelc -j $cores / peer"
printf '%-34s %9s %22s\n' "makeself --pigz" "$t_pigz" "$(ratio "$t_all" "$t_pigz")"
printf '%-34s %9s %22s\n' "makeself --zstd --threads 0" "$t_zstd" "$(ratio "$t_all" "$t_zstd")"
printf '%-34s %9s %22s\n' "tar | zstd -3 -T0" "$t_tar" "$(ratio "$t_all" "$t_tar")"
