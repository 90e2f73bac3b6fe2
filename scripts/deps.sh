#!/usr/bin/env bash
# Installs every Debian package that building and testing Pondrel needs and that is not installed
# yet. Safe to run again: with everything present it changes nothing and needs no network.
set -euo pipefail

# The one list of what the build, the tests and the benchmarks need; add new needs here.
PACKAGES=(
    # build
    cmake ninja-build g++ clang libclang-rt-14-dev libcli11-dev
    # SHA-256 for the digest tables (linked statically into the installer stub)
    nettle-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev hyperfine time
    # SHA-256 (libcrypto) for the golden table of the coder's blocks
    libssl-dev
    # peers: independent LHA tools and other compressors, for interoperability tests and benchmarks
    lhasa libarchive-tools 7zip p7zip-full jlha-utils gzip libdeflate-tools xz-utils zstd
    makeself openssl pigz
    # the desktop program: Qt 6 Widgets, metric-compatible substitutes for the fonts the windows
    # name, and a virtual X server and its window tools (xwininfo, xprop) for the real-window test
    qt6-base-dev fonts-liberation2 xvfb xauth x11-utils
    # the fonts of an ordinary desktop, so that the window tests run as they would there and not
    # only on a bare machine
    fonts-noto-core fonts-noto-mono fonts-dejavu fonts-urw-base35
    # installing Pondrel itself: the man pages (scdoc), the Debian package (dpkg-dev for
    # dpkg-shlibdeps, file for CPack), and the install test's checks of what it installs (man,
    # the desktop entry's and the AppStream data's validators)
    scdoc dpkg-dev file man-db desktop-file-utils appstream
    # Windows programs: the mingw-w64 cross compiler (the -posix thread model), Wine to run their
    # tests, osslsigncode to sign setup programs, NSIS as the peer that builds Windows installers
    g++-mingw-w64-x86-64-posix wine wine64 osslsigncode nsis
    # the benchmark corpus (../shared/bench/corpus-build.sh) takes Qt's headers, libraries and
    # translations as sample data
    qt6-base-dev qt6-translations-l10n
)

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "deps.sh: this needs a Debian system (dpkg-query and apt-get); install by hand:" >&2
    echo "  ${PACKAGES[*]}" >&2
    exit 1
fi

missing=()
for package in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [[ "$status" == installed ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
    echo "deps.sh: all ${#PACKAGES[@]} packages are installed"
    exit 0
fi

as_root=()
if ((EUID != 0)); then
    as_root=(sudo)
fi
echo "deps.sh: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
