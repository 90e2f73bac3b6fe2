#!/usr/bin/env bash
# The Windows installer stub stays under its size target: stub_size_test.sh STUB LIMIT fails when
# STUB has LIMIT bytes or more. A C++ library part that comes back into the stub (a
# std::runtime_error thrown there brings the library's older string, some 50 KB) shows here and
# not only in a benchmark. Skipped (77) when the build made no Windows stub.
set -euo pipefail
stub=${1:-}
limit=$2
[[ -n $stub ]] || { echo "no Windows stub in this build"; exit 77; }
size=$(stat -c %s "$stub")
if ((size >= limit)); then
    echo "$stub: $size bytes, the target is under $limit" >&2
    exit 1
fi
echo "$stub: $size bytes (under $limit)"
