#!/usr/bin/env bash
# Sets up a machine for Pondrel (the packages it needs), builds the default preset into build/ and
# starts the desktop program build/bin/pondrel. It takes no arguments: the program has no
# command-line options. The build places a sample project, demo.prj, beside the program, so the
# first "Create Setup File" writes a working setup file (build/bin/demo-setup).
# The command-line builder is build/bin/pondrelc (build/bin/pondrelc --help).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if (($# != 0)); then
    echo "run.sh: takes no arguments (the command-line builder is build/bin/pondrelc)" >&2
    exit 2
fi

bash scripts/deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"

exec build/bin/pondrel
