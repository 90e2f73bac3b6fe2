#!/bin/bash
# peers.sh CORPUS_DIR
#
# Times pondrelc against other compressors on the benchmark corpus and prints one table:
#   compress: pondrelc compress, gzip -6, jlha's -lh5- encoder
#   expand:   pondrelc expand, lhasa, bsdtar and 7z extracting an .lzh of the same file, gunzip
# on text.tar and bin.tar, with random.bin and zeros.bin as extra rows. Each figure is the median
# of several runs (hyperfine); MB/s counts the original bytes (1 MB = 10^6 bytes). The .lzh that
# lhasa, bsdtar and 7z read is our own block wrapped by lzh_wrap (an -lh5- member; a block that
# was stored goes in as -lh0-). Then the peak memory of pondrelc compress and expand on a 1 GiB
# input made from text.tar.
#
# CORPUS_DIR is built with the corpus script when it lacks the corpus files. Settings (as shell
# variables):
#   PONDREL_BUILD   the build folder with bin/pondrelc and bin/lzh_wrap (default: <repo>/build)
#   CORPUS_SCRIPT   the corpus script (default: <repo>/../shared/bench/corpus-build.sh)
#   RUNS            timed runs per command (default 5; jlha gets JLHA_RUNS, default 3)
#   BIG_MB          size of the memory input in MiB (default 1024; 0 skips the memory rows)
#   TMPDIR          where the temporary files go (they are removed at the end)
set -euo pipefail

usage() { echo "usage: peers.sh CORPUS_DIR" >&2; exit 2; }
[ $# -eq 1 ] || usage

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PONDREL_BUILD:-$repo/build}
corpus_script=${CORPUS_SCRIPT:-$repo/../shared/bench/corpus-build.sh}
runs=${RUNS:-5}
jlha_runs=${JLHA_RUNS:-3}
big_mb=${BIG_MB:-1024}
pondrelc=$build/bin/pondrelc
lzh_wrap=$build/bin/lzh_wrap

fail() { echo "peers.sh: $*" >&2; exit 1; }

for f in "$pondrelc" "$lzh_wrap"; do
    [ -x "$f" ] || fail "$f not found; build first (cmake --build $build) or set PONDREL_BUILD"
done
for t in hyperfine gzip gunzip jlha lhasa bsdtar 7z; do
    command -v "$t" >/dev/null || fail "$t not found in PATH"
done
[ -x /usr/bin/time ] || fail "/usr/bin/time not found (Debian package time)"

corpus=$1
files=(text.tar bin.tar random.bin zeros.bin)
need_build=0
for f in "${files[@]}"; do [ -f "$corpus/$f" ] || need_build=1; done
if [ "$need_build" = 1 ]; then
    [ -f "$corpus_script" ] || fail "corpus missing in $corpus and no corpus script at $corpus_script"
    echo "peers.sh: building the corpus in $corpus" >&2
    bash "$corpus_script" "$corpus" >&2
fi
corpus=$(cd "$corpus" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/pondrel-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

q() { printf '%q' "$1"; }  # quote a path for the commands hyperfine runs in a shell

# median_s RUNS COMMAND [PREPARE]: the median wall time of COMMAND in seconds
median_s() {
    local n=$1 cmd=$2 prep=${3:-}
    local args=(--style none --runs "$n" --warmup 1 --export-csv "$work/hf.csv")
    [ -n "$prep" ] && args+=(--prepare "$prep")
    hyperfine "${args[@]}" "$cmd" >/dev/null 2>"$work/hf.err" ||
        fail "hyperfine failed on: $cmd ($(tail -1 "$work/hf.err"))"
    awk -F, 'NR == 2 { print $4 }' "$work/hf.csv"
}

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
pct() { awk -v o="$1" -v i="$2" 'BEGIN { printf "%.2f%%", 100 * o / i }'; }
size_of() { stat -c %s "$1"; }

row() { printf '%-11s %-8s %-22s %8s %8s %14s\n' "$@"; }

x=$work/x
printf '\npondrelc vs peers, median of %s runs (jlha: %s), corpus %s\n' "$runs" "$jlha_runs" "$corpus"
printf 'archives for lhasa/bsdtar/7z: our own block wrapped by lzh_wrap, level-2 header\n'
printf '(.lzh/lh5: the coded block as an -lh5- member; .lzh/lh0: a stored block as -lh0-)\n\n'
row file op tool MB/s out/in pondrelc/peer
row ---- -- ---- ---- ------ -------------

for name in "${files[@]}"; do
    src=$corpus/$name
    bytes=$(size_of "$src")
    cp "$src" "$work/$name"  # jlha stores the path it is given: give it a bare name
    blk=$work/$name.blk
    lzh=$work/$name.lzh

    # The inputs of the expand rows, made once and checked before anything is timed.
    "$pondrelc" compress "$src" "$blk"
    "$lzh_wrap" --level 2 "$src" "$blk" "$lzh" "$name"
    gzip -6 -c "$src" > "$work/$name.gz"
    if head -c 8 "$blk" | cmp -s - <(printf 'SPIS\x1aLH5'); then member=lh5; else member=lh0; fi
    "$pondrelc" expand "$blk" "$work/check"
    cmp -s "$work/check" "$src" || fail "pondrelc expand did not give $name back"
    rm -f "$work/check"

    t=$(median_s "$runs" "$(q "$pondrelc") compress $(q "$src") $(q "$work/c.blk")")
    ours_c=$(mbps "$bytes" "$t")
    if [ "$member" = lh5 ]; then kind="pondrelc (coded)"; else kind="pondrelc (stored)"; fi
    row "$name" compress "$kind" "$ours_c" "$(pct "$(size_of "$blk")" "$bytes")" ""

    t=$(median_s "$runs" "gzip -6 -c $(q "$src") > $(q "$work/c.gz")")
    peer=$(mbps "$bytes" "$t")
    row "" compress "gzip -6" "$peer" "$(pct "$(size_of "$work/$name.gz")" "$bytes")" "$(ratio "$ours_c" "$peer")"

    t=$(median_s "$jlha_runs" "cd $(q "$work") && jlha ao5q c.lzh $(q "$name")" "rm -f $(q "$work/c.lzh")")
    peer=$(mbps "$bytes" "$t")
    row "" compress "jlha -lh5-" "$peer" "$(pct "$(size_of "$work/c.lzh")" "$bytes")" "$(ratio "$ours_c" "$peer")"
    rm -f "$work/c.blk" "$work/c.gz" "$work/c.lzh"

    t=$(median_s "$runs" "$(q "$pondrelc") expand $(q "$blk") $(q "$work/d.out")")
    ours_d=$(mbps "$bytes" "$t")
    row "" expand "pondrelc" "$ours_d" "" ""

    fresh="rm -rf $(q "$x") && mkdir $(q "$x")"
    for peer_cmd in "lhasa x|lhasa xqfw=$(q "$x") $(q "$lzh")" \
                    "bsdtar -xf|bsdtar -xf $(q "$lzh") -C $(q "$x")" \
                    "7z x|7z x -y -o$(q "$x") $(q "$lzh") > /dev/null"; do
        label=${peer_cmd%%|*}
        cmd=${peer_cmd#*|}
        eval "$fresh"
        eval "$cmd" || fail "$label failed on $lzh"
        cmp -s "$x/$name" "$src" || fail "$label did not give $name back from $lzh"
        t=$(median_s "$runs" "$cmd" "$fresh")
        peer=$(mbps "$bytes" "$t")
        row "" expand "$label .lzh/$member" "$peer" "" "$(ratio "$ours_d" "$peer")"
    done
    rm -rf "$x"

    t=$(median_s "$runs" "gunzip -c $(q "$work/$name.gz") > $(q "$work/d.gz.out")")
    peer=$(mbps "$bytes" "$t")
    row "" expand "gunzip" "$peer" "" "$(ratio "$ours_d" "$peer")"

    rm -f "$work/$name" "$blk" "$lzh" "$work/$name.gz" "$work/d.out" "$work/d.gz.out"
done
printf '\npondrelc/peer: MB/s of pondrelc divided by MB/s of the peer (above 1: pondrelc is faster)\n'

if [ "$big_mb" -gt 0 ]; then
    big=$work/big.bin
    target=$((big_mb * 1048576))
    : > "$big"
    while [ "$(size_of "$big")" -lt "$target" ]; do cat "$corpus/text.tar" >> "$big"; done
    truncate -s "$target" "$big"
    /usr/bin/time -f '%M %e' -o "$work/mem.c" "$pondrelc" compress "$big" "$work/big.blk"
    rm -f "$big"  # expand writes a copy of the same size
    /usr/bin/time -f '%M %e' -o "$work/mem.d" "$pondrelc" expand "$work/big.blk" "$work/big.out"
    [ "$(size_of "$work/big.out")" -eq "$target" ] || fail "pondrelc expand gave a wrong size for the ${big_mb} MiB input"
    printf '\npeak memory on %s MiB of text.tar repeated (block %s bytes):\n' "$big_mb" "$(size_of "$work/big.blk")"
    read -r kb secs < "$work/mem.c"
    printf '  pondrelc compress  %8s KiB max RSS  %7s s\n' "$kb" "$secs"
    read -r kb secs < "$work/mem.d"
    printf '  pondrelc expand    %8s KiB max RSS  %7s s\n' "$kb" "$secs"
    rm -f "$work/big.blk" "$work/big.out"
fi
