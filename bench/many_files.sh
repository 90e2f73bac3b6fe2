#!/bin/bash
# many_files.sh
#
# A project of many small files (COUNT, default 100,000 text files of 200 to 3000 bytes made from a
# fixed seed, a thousand to a folder): `pondrelc build`, `pondrelc extract` and the installer
# stub's install (`SETUP --root DIR --yes --quiet`) on N CPUs, for N in JOBS, each pinned with
# taskset to the first N CPUs this process may use (all three take a worker per CPU they may run
# on). Prints per N the median time of RUNS runs (hyperfine, or /usr/bin/time), the speed-up over
# one CPU and the peak memory (max RSS) of each. Then the peak memory on every CPU of the same
# three for a quarter, a half and all of the files, and its growth per entry between them, which
# should stay the same when memory grows with the number of entries alone.
#
# Before anything is timed, the build on every N is checked to give the one-CPU setup file byte
# for byte, and the extraction and the installation on one CPU and on all of them to give the
# files back.
#
# Settings (as shell variables):
#   PONDREL_BUILD   the build folder with bin/pondrelc and bin/Pondrel.hdr (default: <repo>/build)
#   COUNT           the number of files (default 100000)
#   RUNS            timed runs per command (default 3)
#   JOBS            the CPU counts (default "1 2 4 8 ALL", ALL: every CPU this process may use)
#   TMPDIR          where the files go (about 2 GB for 100,000 files; removed at the end)
# Tools needed: awk, cmp, diff, taskset, /usr/bin/time; hyperfine when there.
set -euo pipefail

usage() { echo "usage: many_files.sh" >&2; exit 2; }
[ $# -eq 0 ] || usage

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/bench/peers_lib.sh"
peers_setup many_files.sh 3
stub=$build/bin/Pondrel.hdr
[ -f "$stub" ] || fail "$stub not found: the build makes it beside pondrelc"
peers_need awk cmp diff taskset
[ -x /usr/bin/time ] || fail "/usr/bin/time not found (Debian package time)"
count=${COUNT:-100000}
cores=$(allowed_cpus)
jobs=${JOBS:-1 2 4 8 ALL}
jobs=$(printf '%s\n' ${jobs//ALL/$cores} | awk -v m="$cores" '$1 <= m && !seen[$0]++' | tr '\n' ' ')
warmup=0
peers_work many-files

# The files, and projects of a quarter, a half and all of them.
in=$work/in
small_files "$in" "$count" "$work/all.prj" "$work/all.setup" "/many/"
for part in 4 2; do
    k=$((count / part))
    head -n $((1 + 2 * k)) "$work/all.prj" | sed "1s|.*|EXE=$work/part$part.setup|" > "$work/part$part.prj"
done

on() { echo "taskset -c $(cpu_list "$1") "; }
build_cmd() {  # build_cmd N PROJECT
    echo "cd $(q "$in") && $(on "$1")$(q "$pondrelc") build $(q "$2") > /dev/null"
}
extract_cmd() {  # extract_cmd N SETUP
    echo "$(on "$1")$(q "$pondrelc") extract $(q "$2") $(q "$work/x") > /dev/null"
}
install_cmd() {  # install_cmd N SETUP
    echo "cd $(q "$work") && $(on "$1")$(q "$2") --root $(q "$work/r") --yes --quiet"
}
clean="rm -rf $(q "$work/x") $(q "$work/r")"

# Once, checked, before anything is timed.
bash -c "$(build_cmd 1 "$work/all.prj")" || fail "pondrelc build failed"
cp "$work/all.setup" "$work/one.setup"
for n in $jobs; do
    bash -c "$(build_cmd "$n" "$work/all.prj")" || fail "pondrelc build on $n CPUs failed"
    cmp -s "$work/all.setup" "$work/one.setup" || fail "the build on $n CPUs wrote another setup file"
done
for n in 1 "$cores"; do
    bash -c "$clean"
    bash -c "$(extract_cmd "$n" "$work/all.setup")" || fail "pondrelc extract failed"
    same_files "$in" "$work/x/many" || fail "pondrelc extract on $n CPUs did not give the files back"
    bash -c "$(install_cmd "$n" "$work/all.setup")" || fail "the install failed"
    same_files "$in" "$work/r/many" || fail "the install on $n CPUs did not give the files back"
done
setup_size=$(size_of "$work/all.setup")

declare -A tb tx ti mb mx mi
for n in $jobs; do
    tb[$n]=$(median_s "$(build_cmd "$n" "$work/all.prj")")
    tx[$n]=$(median_s "$(extract_cmd "$n" "$work/all.setup")" "$clean")
    ti[$n]=$(median_s "$(install_cmd "$n" "$work/all.setup")" "$clean")
    mb[$n]=$(peak_kib "$(build_cmd "$n" "$work/all.prj")")
    bash -c "$clean"
    mx[$n]=$(peak_kib "$(extract_cmd "$n" "$work/all.setup")")
    mi[$n]=$(peak_kib "$(install_cmd "$n" "$work/all.setup")")
    bash -c "$clean"
done

timer="hyperfine"
[ "$have_hyperfine" = 1 ] || timer="/usr/bin/time"
printf '\n%s small files, %s bytes; setup file %s bytes; median of %s runs (%s)\n' \
    "$count" "$bytes" "$setup_size" "$runs" "$timer"
printf 'every build on N CPUs checked to give the one-CPU setup file byte for byte\n\n'
printf '%-5s | %8s %6s %9s | %8s %6s %9s | %8s %6s %9s\n' CPUs build "x" "peak KiB" extract "x" \
    "peak KiB" install "x" "peak KiB"
for n in $jobs; do
    printf '%-5s | %8s %6s %9s | %8s %6s %9s | %8s %6s %9s\n' "$n" \
        "${tb[$n]}" "$(ratio "${tb[1]:-${tb[$n]}}" "${tb[$n]}")" "${mb[$n]}" \
        "${tx[$n]}" "$(ratio "${tx[1]:-${tx[$n]}}" "${tx[$n]}")" "${mx[$n]}" \
        "${ti[$n]}" "$(ratio "${ti[1]:-${ti[$n]}}" "${ti[$n]}")" "${mi[$n]}"
done

# Memory against the number of entries, on every CPU.
printf '\npeak memory on %s CPUs by entries (KiB), and its growth per entry (bytes)\n' "$cores"
printf '%-9s %10s %10s %10s\n' entries build extract install
declare -A pb px pi
for part in 4 2 1; do
    k=$((count / part))
    prj=$work/all.prj setup=$work/all.setup
    if [ "$part" != 1 ]; then prj=$work/part$part.prj setup=$work/part$part.setup; fi
    pb[$k]=$(peak_kib "$(build_cmd "$cores" "$prj")")
    bash -c "$clean"
    px[$k]=$(peak_kib "$(extract_cmd "$cores" "$setup")")
    pi[$k]=$(peak_kib "$(install_cmd "$cores" "$setup")")
    bash -c "$clean"
    printf '%-9s %10s %10s %10s\n' "$k" "${pb[$k]}" "${px[$k]}" "${pi[$k]}"
done
per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.0f", (b - a) * 1024 / n }'; }
q1=$((count / 4)) q2=$((count / 2))
for span in "$q1 $q2" "$q2 $count"; do
    set -- $span
    printf '%-9s %10s %10s %10s\n' "$1-$2" "$(per "${pb[$1]}" "${pb[$2]}" $(($2 - $1)))" \
        "$(per "${px[$1]}" "${px[$2]}" $(($2 - $1)))" "$(per "${pi[$1]}" "${pi[$2]}" $(($2 - $1)))"
done
