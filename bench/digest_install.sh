#!/bin/bash
# digest_install.sh [INPUT_DIR]
#
# What checking the digest table costs an installation: times the installer stub installing one
# setup file (`SETUP --root DIR --yes --quiet`), with its digest table and with the same file cut
# to the layout of an older one (no table: only the block sums are checked), with hyperfine.
# Prints both medians and the ratio (with / without).
#
# INPUT_DIR holds the files to pack (every regular file below it, one entry each). Without it, a
# 20 MB folder is made: 10 MB of C++ headers from /usr/include (coded blocks) and 10 MB of random
# bytes in files of 1 MB (stored blocks, which a digest alone checks). Settings:
#   PONDREL_BUILD   the build folder with bin/pondrelc and bin/Pondrel.hdr (default: <repo>/build)
#   RUNS            timed runs per command (default 10)
#   TMPDIR          where the temporary files go (removed at the end)
set -euo pipefail

usage() { echo "usage: digest_install.sh [INPUT_DIR]" >&2; exit 2; }
[ $# -le 1 ] || usage

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PONDREL_BUILD:-$repo/build}
runs=${RUNS:-10}
pondrelc=$build/bin/pondrelc
stub=$build/bin/Pondrel.hdr

fail() { echo "digest_install.sh: $*" >&2; exit 1; }
[ -x "$pondrelc" ] && [ -f "$stub" ] || fail "build first: $pondrelc and $stub are needed"
for t in hyperfine python3; do command -v "$t" >/dev/null || fail "$t is missing"; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ $# -eq 1 ]; then
    inputs=$(cd "$1" && pwd)
else
    inputs=$work/in
    mkdir -p "$inputs/text" "$inputs/random"
    find /usr/include -name '*.h' -size -200k -print0 | sort -z | xargs -0 cat 2>/dev/null |
        head -c 10000000 > "$inputs/text/headers.txt" || true
    for i in $(seq 1 10); do head -c 1000000 /dev/urandom > "$inputs/random/r$i.bin"; done
fi

# One entry per file, its installed name below /opt/bench.
{
    echo "EXE=$work/setup.bin"
    (cd "$inputs" && find . -type f | sort) | while read -r f; do
        echo "INPUT=$inputs/${f#./}"
        echo "OUTPUT=/opt/bench/${f#./}"
    done
} > "$work/bench.prj"
"$pondrelc" build --header "$stub" "$work/bench.prj" > /dev/null

# The same setup file without its digest table (the footer before the data start names its size).
python3 - "$work/setup.bin" "$work/older.bin" <<'PY'
import struct, sys
b = bytearray(open(sys.argv[1], 'rb').read())
d = struct.unpack_from('<i', b, len(b) - 4)[0]
assert b[d - 16:d - 8] == b'PondSHA2', 'no digest table'
t = d - 16 - struct.unpack_from('<i', b, d - 4)[0]
del b[t:d]
struct.pack_into('<i', b, len(b) - 4, t)
open(sys.argv[2], 'wb').write(b)
PY
chmod +x "$work/setup.bin" "$work/older.bin"
"$work/older.bin" --check | grep -q "only the block sums" || fail "the cut file still has a table"

echo "setup file: $(stat -c %s "$work/setup.bin") bytes, $(grep -c '^INPUT=' "$work/bench.prj") entries," \
    "$(du -sb "$inputs" | cut -f1) bytes of input"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/times.json" \
    --prepare "rm -rf '$work/root'" \
    -n "with digests" "'$work/setup.bin' --root '$work/root' --yes --quiet" \
    -n "without (older file)" "'$work/older.bin' --root '$work/root' --yes --quiet"
python3 - "$work/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))['results']
w, o = r[0]['median'], r[1]['median']
print(f"median install: with digests {w * 1000:.1f} ms, without {o * 1000:.1f} ms, ratio {w / o:.3f}")
PY
