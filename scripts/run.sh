#!/usr/bin/env bash
# Sets up a machine for Pondrel (the packages it needs), builds the default preset into build/ and
# starts Pondrel from there.
#
# Pondrel's desktop window is not part of the build yet, so what starts is the command-line tool
# pondrelc: with no arguments it shows its usage, otherwise it runs with the arguments given, e.g.
#   scripts/run.sh compress big.txt big.blk
# Once the window exists it is what this script starts.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"

if (($# == 0)); then
    set -- --help
fi
exec build/bin/pondrelc "$@"
