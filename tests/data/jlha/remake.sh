#!/usr/bin/env bash
# Rewrites the archives of this folder from the originals beside them with jlha, an independent
# LHA archiver (Debian: jlha-utils): one -lh5- member per archive (level-2 header), the member's
# time and mode fixed so that a second run writes the same bytes. The originals are not remade:
# they are the data the archives were made from.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
for original in *.txt *.bin; do
    chmod 644 "$original"
    touch -d '2024-01-02 03:04:06 UTC' "$original"
    rm -f "${original%.*}.lzh"
    jlha ao5q "${original%.*}.lzh" "$original" >/dev/null
done
