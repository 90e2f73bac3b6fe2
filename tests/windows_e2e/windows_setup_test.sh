#!/usr/bin/env bash
# A Windows setup program made on Linux, end to end under Wine:
#   1. a project in the Windows style (c:\ output names, a name that takes the folder of the one
#      before, all five shortcut kinds, RUN=now and RUN at the end, NEVER and HAS, CR LF lines) is
#      built by the Linux pondrelc into setup.exe, which takes the Windows stub by its name alone;
#   2. when a Windows build of pondrelc is there (MINGW_BUILD/bin/pondrelc.exe), the same project
#      built by pondrelc.exe under Wine gives the same bytes;
#   3. copies with one byte flipped (in a coded block, in a stored one) are refused under Wine with
#      nothing written: no file, no shortcut, nothing run;
#   4. setup.exe /S installs into the C: drive of a Wine prefix: every file in place and equal to
#      its input, the .lnk files in the user's shell folders (Desktop, Start Menu, Programs,
#      Startup, SendTo) naming the installed files, the programs run in order (the RUN=now ones
#      right after their own file, the last after the shortcuts), NEVER and HAS files that exist
#      kept (/S asks nothing);
#   5. a copy signed with osslsigncode and a throwaway certificate verifies, is read by pondrelc,
#      and installs the same.
#
#   windows_setup_test.sh PONDRELC STUB SOURCE SCRATCH MINGW_BUILD
#
# STUB is the Windows stub the build made (Pondrel-windows.hdr beside PONDRELC; empty when it made
# none), SOURCE the source tree (for scripts/wine-env.sh), MINGW_BUILD a Windows build folder
# (build-mingw; the environment variable PONDREL_MINGW_BUILD overrides it), SCRATCH a folder of the
# build's for this test: the Wine prefix is made there on the first run and kept (SCRATCH/wine),
# the run's files go to SCRATCH/run, which stays after a failure and is cleared by the next run.
# The prefix's server is started first and stopped at the end. Exit status 0 on success, 77
# (skipped) without the stub or Wine, 1 on failure.
set -uo pipefail

if (($# != 5)); then
    echo "usage: $0 PONDRELC STUB SOURCE SCRATCH MINGW_BUILD" >&2
    exit 1
fi
pondrelc=$(realpath -- "$1") stub=${2:+$(realpath -m -- "$2")} source=$(realpath -- "$3")
scratch=$4
mingw=$(realpath -m -- "${PONDREL_MINGW_BUILD:-$5}")
if [[ -z "$stub" || ! -f "$stub" ]]; then
    echo "skipped: this build made no Windows stub (no mingw-w64, or PONDREL_WINDOWS_STUB=OFF)"
    exit 77
fi
for tool in wine wineserver winepath; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed (scripts/deps.sh installs it)"
        exit 77
    fi
done

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
step() { printf '\n== %s\n' "$*"; }

mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
work=$scratch/run
rm -rf "$work"
mkdir -p "$work"

# The prefix's own server, warmed up; ended when the test ends, however it ends.
wine_env() { bash "$source/scripts/wine-env.sh" "$@" </dev/null >/dev/null 2>"$work/wine-env.log"; }
trap 'bash "$source/scripts/wine-env.sh" stop "$scratch" </dev/null >/dev/null 2>&1' EXIT
started=$SECONDS
if ! wine_env start "$scratch"; then
    cat "$work/wine-env.log" >&2
    echo "FAIL: the Wine prefix could not be made or started" >&2
    exit 1
fi
echo "Wine prefix ready in $((SECONDS - started)) s"
export WINEPREFIX=$scratch/wine/prefix HOME=$scratch/wine/home WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# Runs a Windows program with its output in files (Wine's processes may hold a pipe open):
#   win NAME DIR PROGRAM [ARGS...]   ->  $work/NAME.out, $work/NAME.err; returns its status
win() {
    local name=$1 dir=$2
    shift 2
    (cd "$dir" && wine "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err")
}
show() { sed 's/^/    /' "$work/$1.out" "$work/$1.err" >&2; }

# The user's folders in the prefix, as Windows names them and as Linux sees them.
win profile "$work" cmd /d /c 'echo %USERPROFILE%' || fail "cmd.exe does not run"
profile_win=$(tr -d '\r\n' <"$work/profile.out")
profile=$(winepath -u "$profile_win" 2>/dev/null </dev/null)
drive_c=$WINEPREFIX/drive_c
app=$drive_c/Program\ Files/Pondrel\ E2E
roaming=$profile/AppData/Roaming/Microsoft/Windows
if [[ -z "$profile_win" || ! -d "$profile" ]]; then
    fail "the prefix has no user profile folder ($profile_win)"
    exit 1
fi

# --- the project ------------------------------------------------------------------------------

project=$work/project
mkdir -p "$project"
cp "$stub" "$project/app.exe"  # a real Windows program as the payload
awk 'BEGIN { for (i = 1; i <= 3000; i++) printf "line %d of the readme, %d\r\n", i, i * 7919 % 1000 }' \
    >"$project/readme.txt"
awk 'BEGIN { for (i = 1; i <= 800; i++) printf "%s section %d\r\n", (i % 3 ? "Using" : "About"), i }' \
    >"$project/manual.txt"
printf 'tiny\r\n' >"$project/tiny.txt"  # 20 bytes or less: stored as it is
: >"$project/empty.txt"
printf 'new never\r\n' >"$project/never.txt"
printf 'new fresh\r\n' >"$project/fresh.txt"
printf 'new has\r\n' >"$project/has.txt"
# The programs log in the folder they are installed in; `first` also tells whether `second` was
# already in place, `last` whether the desktop shortcut was.
log='>>"%~dp0run.log"'
printf '@echo off\r\nif exist "%%~dp0second.cmd" (echo first, second already there%s) else (echo first%s)\r\n' \
    "$log" "$log" >"$project/first.cmd"
printf '@echo off\r\necho second%s\r\n' "$log" >"$project/second.cmd"
printf '@echo off\r\nif exist "%%USERPROFILE%%\\Desktop\\Pondrel E2E.lnk" (echo last, after the shortcuts%s) else (echo last, before the shortcuts%s)\r\n' \
    "$log" "$log" >"$project/last.cmd"

dir='c:\Program Files\Pondrel E2E'
sed 's/$/\r/' >"$project/setup.prj" <<EOF
; A demo in the Windows style, installed into Program Files.
EXE=setup.exe
QUESTION=Install the Pondrel E2E demo?

INPUT=app.exe
SHORTCUT=desktop=Pondrel E2E
SHORTCUT=startup=Pondrel E2E
SHORTCUT=programs=Pondrel E2E\\App
SHORTCUT=startmenu=Pondrel E2E
SHORTCUT=sendto=Pondrel E2E
OUTPUT=$dir\\app.exe

INPUT=first.cmd
RUN=now
OUTPUT=$dir\\first.cmd

INPUT=last.cmd
RUN=AT END
OUTPUT=last.cmd

INPUT=second.cmd
RUN=now
OUTPUT=second.cmd

; The readme takes the folder of the line before.
INPUT=readme.txt
SHORTCUT=programs=Pondrel E2E\\Readme
OUTPUT=readme.txt
INPUT=manual.txt
OUTPUT=$dir\\docs\\manual.txt
INPUT=tiny.txt
OUTPUT=$dir\\tiny.txt
INPUT=empty.txt
OUTPUT=$dir\\empty.txt

INPUT=never.txt
NEVER=
OUTPUT=$dir\\never.txt
INPUT=fresh.txt
NEVER=
OUTPUT=$dir\\fresh.txt
INPUT=has.txt
HAS=Replace the settings?
OUTPUT=$dir\\has.txt
EOF

# Installed name (below the app folder) and input, for every file the setup writes.
installed=(app.exe first.cmd last.cmd second.cmd readme.txt docs/manual.txt tiny.txt empty.txt
    fresh.txt)
inputs=(app.exe first.cmd last.cmd second.cmd readme.txt manual.txt tiny.txt empty.txt fresh.txt)
# Each shortcut, below the profile, and the installed file it names. Wine spells one folder
# "StartUp": the names are compared without case, as Windows compares them.
links=(
    "Desktop/Pondrel E2E.lnk|app.exe"
    "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/Pondrel E2E.lnk|app.exe"
    "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Pondrel E2E/App.lnk|app.exe"
    "AppData/Roaming/Microsoft/Windows/Start Menu/Pondrel E2E.lnk|app.exe"
    "AppData/Roaming/Microsoft/Windows/SendTo/Pondrel E2E.lnk|app.exe"
    "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Pondrel E2E/Readme.lnk|readme.txt"
)

# --- 1. built on Linux ------------------------------------------------------------------------

step "pondrelc build (Linux)"
if ! (cd "$project" && "$pondrelc" build setup.prj >"$work/build.out" 2>&1); then
    sed 's/^/    /' "$work/build.out" >&2
    fail "the Linux pondrelc refused the project"
    exit 1
fi
setup=$project/setup.exe
size=$(stat -c %s "$setup")
stub_size=$(stat -c %s "$stub")
cmp -s -n "$stub_size" "$stub" "$setup" || fail "setup.exe does not begin with the Windows stub"
((size % 8 == 0)) || fail "setup.exe is $size bytes long, not a multiple of 8 (for a signer)"
"$pondrelc" check "$setup" >"$work/check.out" 2>&1 || {
    sed 's/^/    /' "$work/check.out" >&2
    fail "pondrelc check refuses setup.exe"
}
echo "setup.exe: $size bytes over a $stub_size-byte stub"

# --- 2. built by pondrelc.exe under Wine -------------------------------------------------------

step "pondrelc.exe build (under Wine)"
if [[ -f "$mingw/bin/pondrelc.exe" ]]; then
    cp -R "$project" "$work/project-windows"
    rm -f "$work/project-windows/setup.exe"
    # The stub is named, so that a Windows build of another commit compares the builders alone.
    if ! win build-windows "$work/project-windows" "$mingw/bin/pondrelc.exe" build \
        --header "Z:$stub" setup.prj; then
        show build-windows
        fail "pondrelc.exe refused the project"
    elif ! cmp "$setup" "$work/project-windows/setup.exe"; then
        fail "pondrelc.exe under Wine and the Linux pondrelc built different setup files"
    else
        echo "the same $size bytes"
    fi
else
    echo "skipped: no $mingw/bin/pondrelc.exe (build the mingw preset, or set PONDREL_MINGW_BUILD)"
fi

# --- installing -------------------------------------------------------------------------------

# A system without the demo, with an older never.txt and has.txt in its folder.
prepare() {
    rm -rf "$app"
    for link in "${links[@]}"; do rm -f "$(located "${link%%|*}")"; done
    rm -rf "$roaming/Start Menu/Programs/Pondrel E2E"
    mkdir -p "$app"
    printf 'old never\r\n' >"$app/never.txt"
    printf 'old has\r\n' >"$app/has.txt"
}

# The file below the profile whose path is REL without regard to case, or PROFILE/REL.
located() {
    local found
    found=$(find "$profile" -ipath "$profile/$1" -print -quit 2>/dev/null)
    echo "${found:-$profile/$1}"
}

# Everything below the app folder and the user's shell folders (path, size, content sum).
snapshot() {
    (cd "$drive_c" && find "Program Files/Pondrel E2E" "${profile#"$drive_c"/}" \
        -path '*/AppData/Local' -prune -o -type f -printf '%p %s\n' | sort)
}

# Byte offset at which a text (an output name) begins in a file.
offset_of() {
    grep -obaF -- "$2" "$1" | head -n 1 | cut -d: -f1
}

# The little-endian 32-bit number at OFFSET of a file.
u32() {
    od -An -tu4 --endian=little -j "$2" -N4 "$1" | tr -d ' '
}

# A copy of setup.exe with the byte at OFFSET inverted.
flipped() {
    local from=$1 to=$2 offset=$3 byte
    cp "$from" "$to"
    byte=$(od -An -tu1 -j "$offset" -N1 "$from" | tr -d ' ')
    printf '%b' "\\x$(printf %02x $((byte ^ 0xFF)))" | dd of="$to" bs=1 seek="$offset" conv=notrunc \
        status=none
}

step "damaged copies (under Wine)"
# The readme's coded block lies between its record and the manual's; the tiny file is stored as
# its 6 bytes, just before the empty file's record.
readme_at=$(offset_of "$setup" "$dir\\readme.txt|")
manual_at=$(offset_of "$setup" "$dir\\docs\\manual.txt|")
empty_at=$(offset_of "$setup" "$dir\\empty.txt|")
if [[ -z "$readme_at" || -z "$manual_at" || -z "$empty_at" ]]; then
    fail "the entry records are not found in setup.exe"
else
    for damage in "coded $(((readme_at + manual_at) / 2))" "stored $((empty_at - 2))"; do
        kind=${damage% *} at=${damage#* }
        copy=$work/damaged-$kind.exe
        flipped "$setup" "$copy" "$at"
        prepare
        before=$(snapshot)
        win "damaged-$kind" "$work" "$copy" /S
        status=$?
        if ((status != 3)); then
            show "damaged-$kind"
            fail "a byte flipped in a $kind block (at $at): exit status $status, not 3 (damaged)"
        fi
        [[ -s "$work/damaged-$kind.err" ]] || fail "a damaged copy ($kind) says nothing"
        if [[ "$(snapshot)" != "$before" ]]; then
            diff <(echo "$before") <(snapshot) | sed 's/^/    /' >&2
            fail "a damaged copy ($kind) wrote into the system"
        fi
        echo "$kind block damaged: refused: $(tr -d '\r' <"$work/damaged-$kind.err" | tail -n 1)"
    done
fi

# Installs a setup file with /S into a prepared system and checks all of it.
install_and_check() {
    local setup_file=$1 name=$2 i link file target
    prepare
    local status=0
    win "$name" "$work" "$setup_file" /S || status=$?
    if ((status != 0)); then
        show "$name"
        fail "$name: /S did not install (status $status)"
        return
    fi
    tr -d '\r' <"$work/$name.out" | grep -qx '9 files installed, 2 kept, 6 shortcuts' ||
        fail "$name: no summary of 9 files, 2 kept, 6 shortcuts: $(tail -n 1 "$work/$name.out")"

    for i in "${!installed[@]}"; do
        cmp -s "$project/${inputs[i]}" "$app/${installed[i]}" ||
            fail "$name: ${installed[i]} is not installed as its input"
    done
    [[ "$(cat "$app/never.txt")" == $'old never\r' ]] || fail "$name: NEVER replaced never.txt"
    [[ "$(cat "$app/has.txt")" == $'old has\r' ]] || fail "$name: /S replaced the HAS file"
    local expected
    # The setup's copy beside its files removes them again (its registration's UninstallString).
    expected=$(printf '%s\n' "${installed[@]}" never.txt has.txt run.log \
        "uninstall-$(basename "$setup_file")" | sort)
    [[ "$(cd "$app" && find . -type f | sed 's|^\./||' | sort)" == "$expected" ]] ||
        fail "$name: the app folder holds other files: $(cd "$app" && find . -type f | tr '\n' ' ')"

    local ran
    ran=$(cat "$app/run.log" 2>/dev/null)
    [[ "$ran" == $'first\r\nsecond\r\nlast, after the shortcuts\r' ]] ||
        fail "$name: the programs ran as: $(printf '%q' "$ran")"

    for link in "${links[@]}"; do
        file=$(located "${link%%|*}") target="$dir\\${link##*|}"
        if [[ ! -f "$file" ]]; then
            fail "$name: no shortcut ${link%%|*}"
            continue
        fi
        # The shell link header: its size (0x4C) and the class of shell links.
        [[ "$(od -An -tx1 -N20 "$file" | tr -d ' \n')" == \
            4c0000000114020000000000c000000000000046 ]] ||
            fail "$name: ${link%%|*} is no shell link"
        # The target as the link's local path (ANSI), the working folder among its UTF-16 strings.
        strings -a "$file" | grep -qixF -- "$target" ||
            fail "$name: ${link%%|*} does not name $target"
        strings -a -el "$file" | grep -qixF -- "${target%\\*}" ||
            fail "$name: ${link%%|*} does not start in ${target%\\*}"
    done
    echo "$name: installed: ${#installed[@]} files, NEVER and HAS kept, ${#links[@]} shortcuts, the programs in order"
}

step "install (under Wine)"
install_and_check "$setup" install

step "uninstall from the registration (under Wine)"
# The registration's quiet command line, as the list of installed programs runs it; what stays is
# what the install did not put there: the older never.txt and has.txt, and the programs' log.
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall'
win registered "$work" reg query "$key" /s
uninstaller="$dir\uninstall-setup.exe"
if ! tr -d '\r' <"$work/registered.out" | grep -qF "\"$uninstaller\" --uninstall /S"; then
    show registered
    fail "no registration whose QuietUninstallString runs $uninstaller"
elif ! win uninstall "$work" "$uninstaller" --uninstall /S; then
    show uninstall
    fail "the registered uninstall failed"
else
    left=$(cd "$app" && find . -type f ! -name uninstall-setup.exe | sed 's|^\./||' | sort)
    [[ "$left" == "$(printf '%s\n' has.txt never.txt run.log)" ]] ||
        fail "uninstall: the app folder still holds: $(echo $left)"
    for link in "${links[@]}"; do
        [[ ! -e "$(located "${link%%|*}")" ]] || fail "uninstall: the shortcut ${link%%|*} stays"
    done
    win unregistered "$work" reg query "$key" /s
    ! tr -d '\r' <"$work/unregistered.out" | grep -qF "$uninstaller" ||
        fail "uninstall: the registration stays"
    echo "uninstalled: $(tr -d '\r' <"$work/uninstall.out" | tail -n 1)"
fi

# --- 5. signed --------------------------------------------------------------------------------

step "signed copy"
if command -v osslsigncode >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1; then
    if ! openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
        -days 2 -subj "/CN=Pondrel test signing" -addext extendedKeyUsage=codeSigning \
        >"$work/openssl.log" 2>&1; then
        fail "openssl made no certificate: $(tail -n 1 "$work/openssl.log")"
    elif ! osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "Pondrel E2E" \
        -h sha256 -in "$setup" -out "$work/signed.exe" >"$work/sign.log" 2>&1; then
        fail "osslsigncode did not sign setup.exe: $(tail -n 1 "$work/sign.log")"
    else
        osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed.exe" >"$work/verify.log" 2>&1 ||
            fail "the signature does not verify: $(grep -i fail "$work/verify.log" | head -n 3)"
        # No padding: the certificate table (the PE security entry) begins where setup.exe ended.
        signed_size=$(stat -c %s "$work/signed.exe")
        pe=$(u32 "$work/signed.exe" 60)
        table=$(u32 "$work/signed.exe" $((pe + 24 + 144)))
        table_size=$(u32 "$work/signed.exe" $((pe + 24 + 148)))
        ((table == size && table + table_size == signed_size)) ||
            fail "the certificate table is at $table ($table_size bytes), not at $size"
        "$pondrelc" check "$work/signed.exe" >"$work/check-signed.out" 2>&1 ||
            fail "pondrelc check refuses the signed copy: $(cat "$work/check-signed.out")"
        echo "signed.exe: $signed_size bytes, verified"
        install_and_check "$work/signed.exe" install-signed
    fi
else
    fail "osslsigncode or openssl is not installed (scripts/deps.sh installs them)"
fi

if ((failures > 0)); then
    echo "$failures failures; the run's files are in $work" >&2
    exit 1
fi
rm -rf "$work"
echo "passed"
