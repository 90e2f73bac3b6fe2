#!/usr/bin/env bash
# The real program in a real X server: starts Xvfb, starts pondrel from a temporary program folder
# (the program, a stand-in setup header file and a sample project), waits for its window, checks
# its title "Pondrel v" + VERSION, saves a picture of the window as OUT.png, and cleans up.
#
#   xvfb_window_test.sh PONDREL GRAB_WINDOW VERSION OUT.png
#
# Exit status 0 on success, 77 (skipped) when Xvfb or the X utilities are missing, 1 on failure.
set -uo pipefail

if (($# != 4)); then
    echo "usage: $0 PONDREL GRAB_WINDOW VERSION OUT.png" >&2
    exit 1
fi
pondrel=$1 grab=$2 version=$3 out=$4
for tool in Xvfb xwininfo xprop; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed (scripts/deps.sh installs it)"
        exit 77
    fi
done

scratch=$(mktemp -d)
xvfb_pid='' app_pid=''
cleanup() {
    [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# The program folder.
prog=$scratch/prog
mkdir -p "$prog" "$scratch/run"
chmod 700 "$scratch/run"
cp "$pondrel" "$prog/pondrel" || fail "cannot copy $pondrel"
printf '#!/bin/sh\necho stand-in installer\n' >"$prog/Pondrel.hdr"
for name in beta gamma tools; do : >"$prog/$name.prj"; done
printf '%s\r\n' \
    '; Pondrel sample project' \
    'EXE=/tmp/demo-setup' \
    'QUESTION=Install the Pondrel demo?' \
    '' \
    'INPUT=/usr/share/common-licenses/GPL-3' \
    'SHORTCUT=desktop=License' \
    'OUTPUT=pondrel-demo/GPL-3.txt' \
    >"$prog/demo.prj"
printf '[General]\r\nLastProject=demo\r\n' >"$prog/pondrel.ini"

# A free display, told by the server itself.
exec 3>"$scratch/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -auth /dev/null >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
    [[ -s "$scratch/display" ]] && break
    sleep 0.1
done
[[ -s "$scratch/display" ]] || fail "Xvfb did not start: $(cat "$scratch/xvfb.log")"
export DISPLAY=":$(head -n 1 "$scratch/display")"
# The program runs as on a plain session: none of the scaling a desktop session may set (a HiDPI
# one does) changes the window size checked below.
unset QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR QT_ENABLE_HIGHDPI_SCALING \
    QT_FONT_DPI QT_USE_PHYSICAL_DPI QT_SCALE_FACTOR_ROUNDING_POLICY

title="Pondrel v$version"
XDG_RUNTIME_DIR=$scratch/run QT_QPA_PLATFORM=xcb "$prog/pondrel" >"$scratch/app.log" 2>&1 &
app_pid=$!

window=''
for _ in $(seq 300); do
    window=$(xwininfo -root -tree 2>/dev/null | awk -v t="\"$title\"" 'index($0, t) { print $1; exit }')
    [[ -n "$window" ]] && break
    kill -0 "$app_pid" 2>/dev/null || fail "pondrel ended early: $(cat "$scratch/app.log")"
    sleep 0.1
done
[[ -n "$window" ]] || fail "no window titled \"$title\" appeared"

name=$(xprop -id "$window" _NET_WM_NAME WM_NAME)
grep -qxF "_NET_WM_NAME(UTF8_STRING) = \"$title\"" <<<"$name" ||
    fail "window title is not \"$title\": $name"
geometry=$(xwininfo -id "$window")
width=$(awk '/Width:/ { print $2 }' <<<"$geometry")
((width == 600)) || fail "window width is $width, not 600"

# Give the window a moment to paint, then take its picture.
sleep 1
"$grab" "$window" "$out" || fail "no picture taken"
[[ -s "$out" ]] || fail "the picture $out is empty"
echo "window $window \"$title\", picture saved in $out"
