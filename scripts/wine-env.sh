#!/usr/bin/env bash
# Wine for the tests of a Windows build (the mingw preset), in a prefix of the build folder's own:
#   scripts/wine-env.sh start BUILD   make the prefix on first use, start its server and warm it up
#   scripts/wine-env.sh stop BUILD    end the prefix's server and every Wine program in it
#   scripts/wine-env.sh run BUILD PROGRAM [ARGS...]   run a Windows program in that prefix
# BUILD is the build folder (build-mingw). The prefix is BUILD/wine/prefix, never ~/.wine, and Wine
# sees BUILD/wine/home as HOME. Its user folders (Desktop, Documents...) are real folders inside
# the prefix, not links into a home, and Wine's menu builder is off, so nothing a test does reaches
# the user's files. ctest starts the server itself (cmake/windows-build.cmake); the server ends
# by itself two minutes after the last Windows program, or at once with `stop`.
#
# The server and Wine's services keep the standard streams they were started with open for as
# long as they run; they get /dev/null, so that a pipe this script writes to (| tee, a CI log)
# still sees its end.
set -euo pipefail

usage() {
    echo "usage: wine-env.sh start BUILD | stop BUILD | run BUILD PROGRAM [ARGS...]" >&2
    exit 2
}

(($# >= 2)) || usage
command=$1
build=$(cd "$2" && pwd)
shift 2

wine_dir="$build/wine"
export WINEPREFIX="$wine_dir/prefix"
export HOME="$wine_dir/home"
export WINEDEBUG=-all
export WINEARCH=win64
# No menu entries or .desktop files for shortcuts; no Mono or Gecko install prompts for a new prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
ready="$WINEPREFIX/.pondrel-ready"
persist_seconds=120

quiet() { "$@" </dev/null >/dev/null 2>&1; }

make_prefix() {
    [[ -f "$ready" ]] && return 0
    local started=$SECONDS
    rm -rf "$WINEPREFIX"
    mkdir -p "$HOME" "$WINEPREFIX"
    quiet wineboot --init
    # Also for programs that a test starts with an environment of its own.
    quiet wine reg add 'HKCU\Software\Wine\DllOverrides' /v winemenubuilder.exe /d '' /f
    quiet wineserver --wait || true
    touch "$ready"
    echo "wine-env.sh: made the Wine prefix $WINEPREFIX in $((SECONDS - started)) s" >&2
}

# Wine links the user folders to the home's (or to the home itself), when it makes the prefix and
# again when a new Wine version updates it; a test that makes a shortcut on the Desktop must write
# into the prefix.
real_user_folders() {
    local link
    while IFS= read -r -d '' link; do
        rm -f "$link"
        mkdir -p "$link"
    done < <(find "$WINEPREFIX/drive_c/users" -mindepth 2 -maxdepth 2 -type l -print0)
}

start_server() {
    local rc=0
    quiet wineserver --persistent="$persist_seconds" || rc=$?
    # 2: a server for this prefix is running already.
    ((rc == 0 || rc == 2)) || {
        echo "wine-env.sh: wineserver failed ($rc)" >&2
        return 1
    }
    # The first program of a server starts Wine's services; until then every program waits on them.
    quiet wine wineboot
    real_user_folders
}

case "$command" in
    start)
        (($# == 0)) || usage
        make_prefix
        start_server
        ;;
    stop)
        (($# == 0)) || usage
        [[ -d "$WINEPREFIX" ]] || exit 0
        quiet wineserver --kill || true
        quiet wineserver --wait || true
        ;;
    run)
        (($# >= 1)) || usage
        make_prefix
        start_server  # else the server that wine starts would hold this command's output open
        exec wine "$@"
        ;;
    *) usage ;;
esac
