#!/usr/bin/env bash
# Installing Pondrel, end to end:
#   1. `cmake --install --strip` into a temporary prefix, which is then moved elsewhere; its file
#      list against EXPECTED, no run path in the programs, no text file naming the build folder;
#   2. from the moved tree, with the build folder hidden (an empty file system mounted over it in a
#      mount namespace of the test's own, where that can be had): the window started briefly on the
#      offscreen platform makes the user's data folder with the sample project; pondrelc builds that
#      sample into a setup file, which installs with --root; pondrelc also builds a copy of the
#      installed sample folder as it is;
#   3. every man page renders with `man -l` without a warning; the desktop entry and the AppStream
#      data pass their validators where those are installed;
#   4. `cpack -G DEB` builds the package; its dependencies are computed, its file list is EXPECTED
#      below /usr, and once unpacked with `dpkg -x` its own pondrelc and stub build and install the
#      sample.
#
#   install_test.sh BUILD CMAKE CPACK EXPECTED GUI MAN
#
# GUI and MAN are 1 when the window and the man pages are built. Exit status 0 on success, 77
# (skipped) when dpkg-deb is missing, 1 on failure.
set -uo pipefail

if (($# != 7)); then
    echo "usage: $0 BUILD CMAKE CPACK EXPECTED GUI MAN WINDOWS_STUB" >&2
    exit 1
fi
build=$(realpath "$1") cmake=$2 cpack=$3 expected=$4 gui=$5 man=$6 windows=$7
for tool in dpkg-deb dpkg-shlibdeps; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed (scripts/deps.sh installs it)"
        exit 77
    fi
done

scratch=$(mktemp -d)
app_pid=''
cleanup() {
    [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
cd "$scratch" || fail "cannot enter $scratch"

# The expected files below a prefix, for what this build has.
wanted() {
    awk -v gui="$gui" -v man="$man" -v windows="$windows" '
        /^#/ || NF == 0 { next }
        { for (i = 2; i <= NF; ++i)
              if (($i == "gui" && gui != 1) || ($i == "man" && man != 1) ||
                  ($i == "windows" && windows != 1)) next
          print $1 }' "$expected" | sort
}
files_below() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort); }

# "${away[@]}" COMMAND runs COMMAND with the build folder hidden, where a private mount namespace
# can be had: an empty file system mounted over it. The command keeps its process (unshare and sh
# exec it).
away=()
if unshare -m sh -c 'mount -t tmpfs none "$1" && [ -z "$(ls -A "$1")" ]' sh "$build" 2>/dev/null; then
    away=(unshare -m sh -c 'mount -t tmpfs none "$1" && shift && exec "$@"' sh "$build")
fi

# Builds the sample project PROJECT (in the current folder) with PONDRELC, installs its setup file
# below ROOT, and checks what the sample installs. The sample's relative OUTPUT names go below the
# current folder, so the files land below ROOT + that folder.
build_and_install() {
    local pondrelc=$1 project=$2 root=$3 sample_files=$4
    local folder setup
    folder=$(dirname "$project")
    setup=$folder/demo-setup
    "${away[@]}" "$pondrelc" build "$project" >"$scratch/build.log" 2>&1 ||
        fail "pondrelc build $project: $(cat "$scratch/build.log")"
    tail -n 1 "$scratch/build.log" | grep -qx 'Done' || fail "no Done in: $(cat "$scratch/build.log")"
    [[ -x "$setup" ]] || fail "no setup file $setup"
    "${away[@]}" "$setup" --yes --root "$root" >"$scratch/setup.log" 2>&1 ||
        fail "$setup --root $root: $(cat "$scratch/setup.log")"
    grep -q 'The Pondrel demo is installed' "$scratch/setup.log" ||
        fail "welcome.sh did not run at the end: $(cat "$scratch/setup.log")"
    local installed=$root$PWD/pondrel-demo
    cmp -s "$installed/readme.txt" "$sample_files/readme.txt" || fail "readme.txt not installed in $installed"
    cmp -s "$installed/welcome.sh" "$sample_files/welcome.sh" || fail "welcome.sh not installed in $installed"
    [[ -f "$root$HOME/Desktop/Pondrel Demo Readme.desktop" ]] || fail "no desktop shortcut below $root"
}

export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run
unset XDG_DATA_HOME XDG_CONFIG_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$scratch/work"
chmod 700 "$XDG_RUNTIME_DIR"

# --- 1. cmake --install, then the tree moved ------------------------------------------------------
"$cmake" --install "$build" --prefix "$scratch/staged" --strip >"$scratch/install.log" 2>&1 ||
    fail "cmake --install: $(cat "$scratch/install.log")"
mkdir -p "$scratch/moved"
mv "$scratch/staged" "$scratch/moved/usr"
prefix=$scratch/moved/usr
diff <(wanted) <(files_below "$prefix") >"$scratch/diff" ||
    fail "installed files differ from $expected (< expected, > installed): $(cat "$scratch/diff")"
for program in "$prefix"/bin/* "$prefix/lib/pondrel/Pondrel.hdr"; do
    [[ -x "$program" ]] || fail "$program is not executable"
    ! readelf -d "$program" 2>/dev/null | grep -Eq 'R(UN)?PATH' || fail "$program has a run path"
done
# Text files only: a program's debug data may name its sources (the programs are run with the build
# folder hidden below instead).
if grep -rlIF "$build" "$prefix" >"$scratch/named"; then
    fail "installed files name the build folder: $(cat "$scratch/named")"
fi

# --- 2. the programs from the moved tree ----------------------------------------------------------
cd "$scratch/work" || fail "cannot enter $scratch/work"
if ((gui)); then
    # An installed copy: the data folder is ~/.local/share/pondrel (no XDG_DATA_HOME), made at the
    # first start with the sample; the first project load writes LastProject there.
    data=$HOME/.local/share/pondrel
    QT_QPA_PLATFORM=offscreen "${away[@]}" "$prefix/bin/pondrel" >"$scratch/app.log" 2>&1 &
    app_pid=$!
    for _ in $(seq 600); do
        grep -qs '^LastProject=demo' "$data/pondrel.ini" && break
        kill -0 "$app_pid" 2>/dev/null || fail "pondrel ended early: $(cat "$scratch/app.log")"
        sleep 0.1
    done
    grep -qs '^LastProject=demo' "$data/pondrel.ini" || fail "pondrel did not load the sample in $data"
    kill "$app_pid" && wait "$app_pid" 2>/dev/null
    app_pid=''
    [[ -z "$(ls -A "$prefix/bin" | grep -v '^pondrelc\?$')" ]] || fail "pondrel wrote beside itself: $(ls "$prefix/bin")"
    grep -qF "INPUT=$data/examples/readme.txt" "$data/demo.prj" ||
        fail "the sample's paths are not placed in $data: $(cat "$data/demo.prj")"
    build_and_install "$prefix/bin/pondrelc" "$data/demo.prj" "$scratch/root-window" \
        "$prefix/share/pondrel/examples"
    cmp -s -n "$(stat -c %s "$prefix/lib/pondrel/Pondrel.hdr")" "$prefix/lib/pondrel/Pondrel.hdr" \
        "$data/demo-setup" || fail "the setup file does not start with the installed stub"
fi
# The installed sample folder as it is: its paths are relative to it.
cp -r "$prefix/share/pondrel" "$scratch/sample"
(cd "$scratch/sample" && build_and_install "$prefix/bin/pondrelc" "$scratch/sample/demo.prj" \
    "$scratch/root-copy" "$prefix/share/pondrel/examples") || exit 1

# --- 3. man pages, desktop entry, AppStream data --------------------------------------------------
for page in "$prefix"/share/man/man*/*; do
    MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$scratch/page" 2>"$scratch/warnings" ||
        fail "man -l $page failed: $(cat "$scratch/warnings")"
    [[ ! -s "$scratch/warnings" ]] || fail "man -l $page warns: $(cat "$scratch/warnings")"
    grep -q '^NAME' "$scratch/page" || fail "man -l $page shows no NAME section"
done
if ((gui)); then
    if command -v desktop-file-validate >/dev/null 2>&1; then
        desktop-file-validate "$prefix"/share/applications/*.desktop || fail "desktop entry"
    fi
    if command -v appstreamcli >/dev/null 2>&1; then
        appstreamcli validate --no-net "$prefix"/share/metainfo/*.xml >"$scratch/appstream" 2>&1 ||
            fail "AppStream data: $(cat "$scratch/appstream")"
    fi
fi

# --- 4. the Debian package ------------------------------------------------------------------------
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$scratch/cpack.log")"
deb=$(find "$scratch/package" -maxdepth 1 -name 'pondrel_*.deb')
[[ -f "$deb" ]] || fail "no package in $scratch/package: $(cat "$scratch/cpack.log")"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6' <<<"$depends" || fail "no computed dependencies: Depends: $depends"
if ((gui)); then
    grep -q 'libqt6widgets6' <<<"$depends" || fail "no Qt in Depends: $depends"
fi
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | sort >"$scratch/package-files"
diff <(wanted) "$scratch/package-files" >"$scratch/diff" ||
    fail "package files differ from $expected (< expected, > package): $(cat "$scratch/diff")"
dpkg -x "$deb" "$scratch/unpacked" || fail "dpkg -x $deb"
unpacked=$scratch/unpacked/usr
cp -r "$unpacked/share/pondrel" "$scratch/sample-deb"
(cd "$scratch/sample-deb" && build_and_install "$unpacked/bin/pondrelc" "$scratch/sample-deb/demo.prj" \
    "$scratch/root-deb" "$unpacked/share/pondrel/examples") || exit 1

echo "installed tree and package checked (build folder hidden: $( ((${#away[@]})) && echo yes || echo no))"
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes; Depends: $depends"
