#!/bin/bash
# windows_peers.sh [APP_DIR]
#
# Sets a Windows setup program made by the Linux pondrelc (the Windows stub, Pondrel-windows.hdr,
# at its head) beside one made by makensis (NSIS, Debian's) from the same application folder, and
# prints, the times each the median of RUNS runs (hyperfine, or /usr/bin/time when hyperfine is
# missing):
#   build      pondrelc build PROJECT (EXE=...exe)      vs  makensis SCRIPT
#   size       the setup file                            vs  the NSIS setup
#   stub       a setup of one empty file                 vs  the same from makensis (its fixed
#              overhead)
#   install    wine SETUP /S --root 'C:\inst\p'          vs  wine NSIS-SETUP /S '/D=C:\inst\n'
# and the ratio Pondrel/NSIS of each (below 1: Pondrel is faster or smaller). The builds run on
# one CPU (taskset -c 0) where taskset is there; the installs run under Wine in a prefix of this
# script's own, made for the run and removed with it (never ~/.wine), with its server warm. Both
# installations are compared with APP_DIR once before anything is timed. NSIS setups are 32-bit
# programs: without 32-bit Wine (wine32:i386) the NSIS install row says why it was skipped.
#
# APP_DIR defaults to the app/ folder of the benchmark corpus in CORPUS_DIR, which is built with
# the corpus script when it lacks app/. Settings (as shell variables):
#   PONDREL_BUILD   the build folder with bin/pondrelc and bin/Pondrel-windows.hdr
#                   (default: <repo>/build)
#   CORPUS_DIR      the corpus folder for the default APP_DIR (default: /tmp/pondrel-bench-corpus)
#   CORPUS_SCRIPT   the corpus script (default: <repo>/../shared/bench/corpus-build.sh)
#   RUNS            timed runs per command (default 3, after one warm-up run)
#   NSIS_COMPRESSOR the argument of NSIS's SetCompressor (default: zlib, its default; try
#                   "/SOLID lzma")
#   TMPDIR          where the temporary files go (about 800 MB with the Wine prefix; removed at
#                   the end)
set -euo pipefail

usage() { echo "usage: windows_peers.sh [APP_DIR]" >&2; exit 2; }
[ $# -le 1 ] || usage

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/bench/peers_lib.sh"
peers_setup windows_peers.sh 3
compressor=${NSIS_COMPRESSOR:-zlib}
stub=$build/bin/Pondrel-windows.hdr
[ -f "$stub" ] || fail "$stub not found: the build makes it beside pondrelc when mingw-w64 is installed"
for t in makensis wine wineserver wineboot timeout diff; do
    command -v "$t" >/dev/null || fail "$t not found in PATH (Debian packages nsis, wine, wine64)"
done
[ "$have_hyperfine" = 1 ] || [ -x /usr/bin/time ] || fail "neither hyperfine nor /usr/bin/time found"

warmup=1
peers_app_folder "$@"
# The NSIS script names the folder in a quoted string, where '$' starts a variable.
case "$app" in *'"'* | *'$'* | *'`'*) fail "cannot name $app in an NSIS script (it holds \" \$ or \`)" ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/pondrel-windows-peers.XXXXXX")
wine_env=$repo/scripts/wine-env.sh
cleanup() {
    # The prefix's server and Wine's services run until stopped; end them before the folder goes.
    if [ -d "$work/wine" ]; then "$wine_env" stop "$work" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
case "$work" in *'"'* | *'$'* | *'`'*) fail "cannot name $work in an NSIS script; set TMPDIR" ;; esac

# nsis_script SCRIPT SETUP SOURCE_DIR: an NSIS script that installs every file below SOURCE_DIR
nsis_script() {
    cat > "$1" <<EOF
Unicode true
SetCompressor $compressor
OutFile "$2"
InstallDir "C:\\inst\\default"
RequestExecutionLevel user
SilentInstall silent
Section
SetOutPath \$INSTDIR
File /r "$3/*"
SectionEnd
EOF
}

project=$work/app.prj
setup=$work/app.exe
nsis=$work/app.nsi
nsis_setup=$work/nsis-app.exe
write_project "$project" "$setup" "c:\\app\\"
nsis_script "$nsis" "$nsis_setup" "$app"

# The stub rows: one empty file, through the same tools.
mkdir "$work/one"
: > "$work/one/empty"
printf 'EXE=%s\nINPUT=empty\nOUTPUT=c:\\app\\empty\n' "$work/empty.exe" > "$work/empty.prj"
nsis_script "$work/empty.nsi" "$work/nsis-empty.exe" "$work/one"
(cd "$work/one" && "$pondrelc" build "$work/empty.prj" > /dev/null) || fail "pondrelc build failed on one empty file"
makensis -V1 "$work/empty.nsi" > /dev/null || fail "makensis failed on one empty file"

build_ours="cd $(q "$app") && ${pin}$(q "$pondrelc") build $(q "$project") > /dev/null"
build_peer="${pin}makensis -V1 $(q "$nsis") > /dev/null"
bash -c "$build_ours" || fail "pondrelc build failed"
bash -c "$build_peer" || fail "makensis failed"

# Wine: a prefix of our own below $work (wine-env.sh takes $work for a build folder), started
# and warmed up; the timed commands run wine in it directly.
echo "$me: making a Wine prefix in $work/wine" >&2
"$wine_env" start "$work" || fail "could not start Wine in $work/wine"
export WINEPREFIX=$work/wine/prefix HOME=$work/wine/home WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
drive_c=$WINEPREFIX/drive_c
x_ours=$drive_c/inst/p
x_peer=$drive_c/inst/n
install_ours="wine $(q "$setup") /S --root 'C:\\inst\\p' < /dev/null > /dev/null"
install_peer="wine $(q "$nsis_setup") /S '/D=C:\\inst\\n' < /dev/null > /dev/null"

# Once, checked, before anything is timed. /D= is the last argument, unquoted for the setup:
# a folder NSIS cannot use is replaced by its default without a word, so look where files went.
timeout 300 bash -c "$install_ours" || fail "the Pondrel setup failed to install under Wine"
same_files "$app" "$x_ours/app" || fail "the Pondrel setup did not install $app"
skip=""
rc=0
timeout 60 wine "$work/nsis-empty.exe" /S '/D=C:\inst\probe' < /dev/null > "$work/probe.out" 2>&1 || rc=$?
if [ "$rc" -ne 0 ] || [ ! -f "$drive_c/inst/probe/empty" ]; then
    if command -v dpkg-query >/dev/null &&
        ! dpkg-query -W -f '${Status}' wine32:i386 2>/dev/null | grep -q 'ok installed'; then
        skip="wine32:i386 is not installed, and NSIS setups are 32-bit programs"
        skip+=" (dpkg --add-architecture i386 && apt-get update && apt-get install -y wine32:i386)"
    else
        skip="the NSIS setup of one empty file did not install under Wine (exit $rc: $(tail -1 "$work/probe.out"))"
    fi
else
    timeout 300 bash -c "$install_peer" || fail "the NSIS setup failed to install under Wine"
    same_files "$app" "$x_peer" || fail "the NSIS setup did not install $app"
fi

t_build_ours=$(median_s "$build_ours" "rm -f $(q "$setup")")
t_build_peer=$(median_s "$build_peer" "rm -f $(q "$nsis_setup")")
t_inst_ours=$(median_s "$install_ours" "rm -rf $(q "$x_ours")")
t_inst_peer=""
[ -n "$skip" ] || t_inst_peer=$(median_s "$install_peer" "rm -rf $(q "$x_peer")")
s_ours=$(size_of "$setup")
s_peer=$(size_of "$nsis_setup")
e_ours=$(size_of "$work/empty.exe")
e_peer=$(size_of "$work/nsis-empty.exe")
stub_size=$(size_of "$stub")

# A trivial Windows program's start in this prefix, for scale.
t_start=$(median_s "wine cmd /c exit 0 < /dev/null > /dev/null")

timer="hyperfine"
[ "$have_hyperfine" = 1 ] || timer="/usr/bin/time"
printf '\nPondrel (Linux pondrelc, Windows stub) vs NSIS makensis (SetCompressor %s) on %s\n' "$compressor" "$app"
printf '%s files, %s bytes; median of %s runs (%s)%s; installs under %s\n\n' "$files" "$bytes" "$runs" \
    "$timer" "${pin:+, builds on one CPU (taskset -c 0)}" "$(wine --version 2>/dev/null || echo Wine)"
row() { printf '%-9s %14s %14s %14s\n' "$@"; }
row "" Pondrel NSIS Pondrel/NSIS
row build "${t_build_ours} s" "${t_build_peer} s" "$(ratio "$t_build_ours" "$t_build_peer")"
row size "$s_ours" "$s_peer" "$(ratio "$s_ours" "$s_peer")"
row stub "$e_ours" "$e_peer" "$(ratio "$e_ours" "$e_peer")"
if [ -n "$skip" ]; then
    row install "${t_inst_ours} s" skipped -
else
    row install "${t_inst_ours} s" "${t_inst_peer} s" "$(ratio "$t_inst_ours" "$t_inst_peer")"
fi
printf '\nsize/input: Pondrel %s, NSIS %s\n' "$(ratio "$s_ours" "$bytes")" "$(ratio "$s_peer" "$bytes")"
printf 'stub: a setup of one empty file; Pondrel-windows.hdr alone is %s bytes (target: under %s)\n' \
    "$stub_size" 262144
printf 'install: wine SETUP /S --root '\''C:\\inst\\p'\'' vs wine NSIS-SETUP /S '\''/D=C:\\inst\\n'\''; '
printf 'a trivial program (cmd /c exit 0) starts in %s s\n' "$t_start"
[ -z "$skip" ] || printf 'NSIS install skipped: %s\n' "$skip"
