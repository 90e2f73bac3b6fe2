#!/usr/bin/env bash
# Sets up the machine as scripts/run.sh does, then runs every test:
#   1. the default preset (build/): build, then every CTest test (unit, end-to-end, interoperability,
#      and the replay of every fuzz corpus);
#   2. the fuzz preset (build-fuzz/, clang): build, then each fuzz target for 60 s on a scratch copy
#      of its corpus: expand_fuzz on fuzz/corpus/expand, compress_fuzz on fuzz/corpus/compress,
#      setup_file_fuzz on fuzz/corpus/setup_file, installer_fuzz on fuzz/corpus/installer;
#   3. with --asan (as CI runs it): the asan preset (build-asan/): build, then every CTest test again
#      under AddressSanitizer and UndefinedBehaviorSanitizer;
#   4. the mingw preset (build-mingw/, Windows programs cross-built with mingw-w64): build, then its
#      CTest tests under Wine, in the build folder's own Wine prefix (scripts/wine-env.sh), whose
#      server is started and warmed up first and stopped at the end.
# With CI set, warnings are errors and a missing fuzz target fails the run. Every step runs even when
# an earlier test step failed; the last line sums up all of them, and the exit status is 0 only when
# everything passed.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

with_asan=0
for arg in "$@"; do
    case "$arg" in
        --asan) with_asan=1 ;;
        -h | --help)
            awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"
            exit 0
            ;;
        *)
            echo "test.sh: unknown argument: $arg (try --help)" >&2
            exit 2
            ;;
    esac
done

jobs=$(nproc)
fuzz_seconds=${PONDREL_FUZZ_SECONDS:-60}
cmake_flags=(${CI:+-DPONDREL_WERROR=ON})
scratch=$(mktemp -d)
wine_started=0
cleanup() {
    if ((wine_started)); then bash scripts/wine-env.sh stop build-mingw; fi
    rm -rf "$scratch"
}
trap cleanup EXIT

passed=0
failed=0
report=()  # one line per step, printed at the end

note() { printf '\n==> %s\n' "$*"; }

finish() {
    echo
    echo "---------------------------------------------------------------------"
    printf '%s\n' "${report[@]}"
    echo "summary: $passed passed, $failed failed"
    ((failed == 0)) && exit 0
    exit 1
}

# A step that must work for the rest to make sense: on failure, sum up and stop.
require() {
    local what=$1
    shift
    note "$what"
    if ! "$@"; then
        report+=("FAILED  $what")
        failed=$((failed + 1))
        finish
    fi
}

# Runs ctest for a preset; adds its tests to the counts.
run_ctest() {
    local preset=$1 log="$scratch/ctest-$1.log" rc
    shift
    note "tests ($preset preset)"
    ctest --preset "$preset" -j "$jobs" --timeout 900 "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    local line total=0 bad=0
    line=$(grep -Eo '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [[ -n "$line" ]]; then
        bad=${line%% *}
        total=${line##* }
    fi
    if ((total == 0)); then
        report+=("FAILED  tests ($preset preset): no test ran")
        failed=$((failed + 1))
        return
    fi
    if ((rc != 0 && bad == 0)); then bad=1; fi
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    if ((bad == 0)); then
        report+=("ok      tests ($preset preset): $total passed")
    else
        report+=("FAILED  tests ($preset preset): $bad of $total failed")
    fi
}

# Runs one fuzz target on a scratch copy of its seed corpus; counts as one test.
run_fuzz() {
    local name=$1 seeds=$2
    local fuzzer=build-fuzz/bin/$name
    local corpus="$scratch/corpus-$name" log="$scratch/fuzz-$name.log"
    local artifacts=build-fuzz/fuzz-artifacts/$name
    if [[ ! -x "$fuzzer" ]]; then
        if [[ -n "${CI:-}" ]]; then
            report+=("FAILED  fuzz: $fuzzer was not built")
            failed=$((failed + 1))
        else
            report+=("skipped fuzz: $fuzzer was not built")
        fi
        return
    fi
    mkdir -p "$corpus" "$artifacts"
    if [[ -d "$seeds" ]]; then
        cp -R "$seeds"/. "$corpus"/
    fi
    note "fuzz: $name for ${fuzz_seconds} s on $(find "$corpus" -type f | wc -l) seed inputs"
    if "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
        passed=$((passed + 1))
        report+=("ok      fuzz: $name ran ${fuzz_seconds} s, $(grep -Eo '^#[0-9]+' "$log" | tail -n 1 | tr -d '#') inputs, no fault")
        tail -n 3 "$log"
    else
        tail -n 40 "$log"
        failed=$((failed + 1))
        report+=("FAILED  fuzz: $name found a fault; the input is in $artifacts/")
    fi
}

require "packages" bash scripts/deps.sh
require "configure (default preset)" cmake --preset default "${cmake_flags[@]}"
require "build (default preset)" cmake --build --preset default -j "$jobs"
run_ctest default

require "configure (fuzz preset)" cmake --preset fuzz "${cmake_flags[@]}"
require "build (fuzz preset)" cmake --build --preset fuzz -j "$jobs"
run_fuzz expand_fuzz fuzz/corpus/expand
run_fuzz compress_fuzz fuzz/corpus/compress
run_fuzz setup_file_fuzz fuzz/corpus/setup_file
run_fuzz installer_fuzz fuzz/corpus/installer

if ((with_asan)); then
    require "configure (asan preset)" cmake --preset asan "${cmake_flags[@]}"
    require "build (asan preset)" cmake --build --preset asan -j "$jobs"
    run_ctest asan
fi

require "configure (mingw preset)" cmake --preset mingw "${cmake_flags[@]}"
require "build (mingw preset)" cmake --build --preset mingw -j "$jobs"
wine_started=1
require "Wine prefix and server (mingw preset)" bash scripts/wine-env.sh start build-mingw
# Under Wine a test that starts hundreds of programs has been seen to fail once in a loaded run
# and pass alone: a failed test gets one more run (a fault in the code fails both).
run_ctest mingw --repeat until-pass:2
bash scripts/wine-env.sh stop build-mingw
wine_started=0

finish
