#!/usr/bin/env bash
# Runs a command on a virtual X server of its own, with Qt on the xcb platform: the window tests
# that paint and click (the script editor's margin, marks, tooltips) on a real X server too.
#
#   xvfb_run.sh COMMAND [ARGUMENT...]
#
# Exit status: the command's; 77 (skipped) when Xvfb is missing; 1 when the server does not start.
set -uo pipefail

if (($# < 1)); then
    echo "usage: $0 COMMAND [ARGUMENT...]" >&2
    exit 1
fi
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "skipped: Xvfb is not installed (scripts/deps.sh installs it)"
    exit 77
fi

scratch=$(mktemp -d)
xvfb_pid=''
cleanup() {
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

# A free display, told by the server itself.
exec 3>"$scratch/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -auth /dev/null >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
    [[ -s "$scratch/display" ]] && break
    sleep 0.1
done
if [[ ! -s "$scratch/display" ]]; then
    echo "FAILED: Xvfb did not start: $(cat "$scratch/xvfb.log")" >&2
    exit 1
fi
export DISPLAY=":$(head -n 1 "$scratch/display")"
unset QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR QT_ENABLE_HIGHDPI_SCALING \
    QT_FONT_DPI QT_USE_PHYSICAL_DPI QT_SCALE_FACTOR_ROUNDING_POLICY
# On xcb, Qt talks to the session bus through libdbus, which keeps a buffer to the end of the
# process; a leak check (the asan build) is told that it is the library's, not the program's.
printf 'leak:libdbus-1.so\n' >"$scratch/lsan.supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$scratch/lsan.supp"
QT_QPA_PLATFORM=xcb "$@"
