#!/usr/bin/env bash
# window_build.sh: "Create Setup File" in the main window against `pondrelc build` of the same
# project, with projects of many small files.
#
#   bench/window_build.sh [BUILD_DIR...]
#
# For each project size (SIZES, default 1000 and 10000 files) it generates that many small text
# files (0.2 to 3 KB, from a fixed seed) and a project naming each of them by its absolute path,
# then for each BUILD_DIR (default: <repo>/build; give two to compare builds, for instance the
# main branch and a change, in one run) times
#   - `pondrelc build --header HDR PROJECT`, its log going to a file, and
#   - window_build (built beside pondrelc): the window started from a program folder of its own
#     with the project as its last project and Exit after one "Create Setup File" on; the time is
#     from the mouse click on "Create Setup File" until the window closed after "Done",
# and prints the medians of RUNS runs, the ratio window/pondrelc (1.00: as fast as pondrelc), the
# lines of the build log, and the window's resident memory grown over the build per log line: as
# it stands after the build (rss_B/line), and once the allocator has given back what it held free
# (kept_B/line: what the log keeps).
# Both compress with their default count of workers (the CPUs they may run on; see CPUS). Both must
# produce the same bytes and the same log; that is checked once per build folder.
#
# Settings, as shell variables in front of the command:
#   SIZES         project sizes in files (default "1000 10000")
#   RUNS          timed runs per command (default 3)
#   DISPLAY_MODE  offscreen (default: Qt's offscreen platform) or xvfb (the xcb platform in a
#                 virtual X server of its own, as on a desktop)
#   CPUS          a CPU list for taskset (for instance 0-3): both front ends run on those CPUs
#                 alone, and so compress with as many workers (the default count of each follows
#                 the CPUs it may run on); unset: every CPU
#   TMPDIR        where the scratch folder goes (removed at the end)
#
# Tools needed: awk, cmp; Xvfb for DISPLAY_MODE=xvfb; taskset for CPUS.
set -euo pipefail

me=window_build.sh
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
fail() {
    echo "$me: $*" >&2
    exit 1
}

builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$repo/build")
sizes=${SIZES:-"1000 10000"}
runs=${RUNS:-3}
mode=${DISPLAY_MODE:-offscreen}
pin=()
if [ -n "${CPUS:-}" ]; then
    command -v taskset >/dev/null || fail "CPUS needs taskset"
    pin=(taskset -c "$CPUS")
fi
for build in "${builds[@]}"; do
    for tool in pondrelc window_build; do
        [ -x "$build/bin/$tool" ] || fail "no $build/bin/$tool (build the project there first)"
    done
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pondrel-window-build.XXXXXX")
xvfb_pid=''
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

case "$mode" in
    offscreen)
        export QT_QPA_PLATFORM=offscreen
        ;;
    xvfb)
        command -v Xvfb >/dev/null || fail "DISPLAY_MODE=xvfb needs Xvfb"
        display=''
        for n in $(seq 90 140); do
            if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
                display=$n
                break
            fi
        done
        [ -n "$display" ] || fail "no free X display number"
        Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
        xvfb_pid=$!
        for _ in $(seq 50); do
            [ -e "/tmp/.X11-unix/X$display" ] && break
            sleep 0.1
        done
        [ -e "/tmp/.X11-unix/X$display" ] || fail "Xvfb did not start ($(tail -1 "$work/xvfb.log"))"
        export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
        ;;
    *) fail "DISPLAY_MODE is offscreen or xvfb, not $mode" ;;
esac
# The window as designed, without the session's scaling.
unset QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_FONT_DPI QT_AUTO_SCREEN_SCALE_FACTOR \
    QT_ENABLE_HIGHDPI_SCALING

# A stand-in setup header file of 4 KiB, the same for both front ends.
header=$work/Pondrel.hdr
head -c 4096 /dev/zero | tr '\0' 'H' >"$header"

median() { sort -n | awk '{ t[NR] = $1 } END { printf "%.3f", (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
now_ns() { date +%s%N; }
per_line() { awk -v a="$1" -v b="$2" -v l="$3" 'BEGIN { printf "%.0f", (b - a) * 1024 / l }'; }

# make_project N: files and a project in $work/N; sets `project` and `setup`.
make_project() {
    local n=$1 dir=$work/$1
    mkdir -p "$dir/in"
    awk -v n="$n" -v dir="$dir/in" 'BEGIN {
        srand(20240611)
        split("the of installer setup file block window gauge build log line program folder " \
              "data record entry shortcut question answer replace header trailer stream", words, " ")
        for (i = 0; i < n; i++) {
            path = sprintf("%s/f%06d.txt", dir, i)
            size = 200 + int(rand() * 2800)
            text = ""
            while (length(text) < size) {
                text = text words[1 + int(rand() * 24)]
                text = text (rand() < 0.1 ? "\n" : " ")
            }
            printf "%s", text > path
            close(path)
        }
    }'
    project=$dir/bench.prj
    setup=$dir/bench.setup
    {
        printf 'EXE=%s\r\n' "$setup"
        for f in "$dir"/in/*; do printf 'INPUT=%s\r\nOUTPUT=files/%s\r\n' "$f" "${f##*/}"; done
    } >"$project"
}

# program_folder DIR PROJECT: the window's program folder, the project its last one.
program_folder() {
    local prog=$1
    mkdir -p "$prog"
    cp "$header" "$prog/Pondrel.hdr"
    cp "$2" "$prog/bench.prj"
    printf '[General]\nLastProject=bench\nExitAfterOne=1\nConfirmReplace=0\n' >"$prog/pondrel.ini"
}

echo "$("${pin[@]}" nproc) CPUs for each front end, and as many workers by default; $mode"
printf '%-7s %-24s %10s %9s %6s %7s %11s %11s\n' files build pondrelc_s window_s ratio lines rss_B/line kept_B/line
for n in $sizes; do
    make_project "$n"
    for build in "${builds[@]}"; do
        label=$(basename "$(cd "$build/.." && pwd)")/$(basename "$build")
        prog=$work/$n/prog
        rm -rf "$prog"
        program_folder "$prog" "$project"

        # Once, untimed: both produce the same setup file and the same log.
        "${pin[@]}" "$build/bin/pondrelc" build --header "$header" "$project" >"$work/cli.log"
        mv "$setup" "$work/cli.setup"
        "${pin[@]}" "$build/bin/window_build" "$prog" "$work/window.log" >"$work/window.out" 2>"$work/window.err" ||
            fail "window_build failed with $build: $(tail -1 "$work/window.err")"
        cmp -s "$work/window.log" "$work/cli.log" || fail "$build: the window logged other lines than pondrelc"
        cmp -s "$setup" "$work/cli.setup" || fail "$build: the window wrote other bytes than pondrelc"

        cli_times=() window_times=() grown=() kept=()
        lines=0
        for ((i = 0; i < runs; i++)); do
            start=$(now_ns)
            "${pin[@]}" "$build/bin/pondrelc" build --header "$header" "$project" >"$work/cli.log"
            end=$(now_ns)
            cli_times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')")

            "${pin[@]}" "$build/bin/window_build" "$prog" >"$work/window.out" 2>"$work/window.err" ||
                fail "window_build failed with $build: $(tail -1 "$work/window.err")"
            read -r seconds lines before after trimmed < <(sed 's/[a-z_]*=//g' "$work/window.out")
            window_times+=("$seconds")
            grown+=("$(per_line "$before" "$after" "$lines")")
            kept+=("$(per_line "$before" "$trimmed" "$lines")")
        done
        cli=$(printf '%s\n' "${cli_times[@]}" | median)
        window=$(printf '%s\n' "${window_times[@]}" | median)
        printf '%-7s %-24s %10s %9s %6s %7s %11.0f %11.0f\n' "$n" "$label" "$cli" "$window" \
            "$(ratio "$window" "$cli")" "$lines" "$(printf '%s\n' "${grown[@]}" | median)" \
            "$(printf '%s\n' "${kept[@]}" | median)"
    done
    rm -rf "${work:?}/$n"
done
