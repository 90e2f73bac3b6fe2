# peers_lib.sh: what the peer comparison scripts (build_peers.sh, install_peers.sh,
# parallel_build.sh, windows_peers.sh, many_files.sh) share.
# Sourced, not run, by a script that has set `repo` (the repository's root). peers_setup sets
# what the helpers below use; a script may set `warmup` (untimed runs before the timed ones, 0
# when unset) and must call peers_work before median_s.

# peers_setup NAME RUNS: the settings every peer script takes (PONDREL_BUILD, CORPUS_DIR,
# CORPUS_SCRIPT, RUNS with RUNS as its default), and what it finds: `build`, `pondrelc` (checked
# to be there), `corpus_dir`, `corpus_script`, `runs`, `me` (NAME, for messages),
# `have_hyperfine`, and `pin` ("taskset -c 0 " where taskset can pin, else empty).
peers_setup() {
    me=$1
    build=${PONDREL_BUILD:-$repo/build}
    corpus_dir=${CORPUS_DIR:-/tmp/pondrel-bench-corpus}
    corpus_script=${CORPUS_SCRIPT:-$repo/../shared/bench/corpus-build.sh}
    runs=${RUNS:-$2}
    pondrelc=$build/bin/pondrelc
    [ -x "$pondrelc" ] || fail "$pondrelc not found; build first (cmake --build $build) or set PONDREL_BUILD"
    have_hyperfine=0
    if command -v hyperfine >/dev/null; then have_hyperfine=1; fi
    pin=""
    if command -v taskset >/dev/null && taskset -c 0 true 2>/dev/null; then pin="taskset -c 0 "; fi
}

fail() { echo "${me:-bench}: $*" >&2; exit 1; }

# peers_need TOOL...: fails naming the first tool that is not in PATH.
peers_need() {
    local t
    for t in "$@"; do command -v "$t" >/dev/null || fail "$t not found in PATH"; done
}

# peers_work NAME: `work`, a scratch folder below $TMPDIR (or /tmp), removed when the script ends.
peers_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/pondrel-$1.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    trap 'exit 130' INT TERM
}

# cpu_list N: the first N CPUs this process may run on, as a taskset list ("0,1,2"); fewer when
# it may run on fewer.
cpu_list() {
    local allowed
    allowed=$(taskset -cp $$ | sed 's/.*: //')
    echo "$allowed" | tr ',' '\n' | awk -F- '{ if (NF == 1) print $1; else for (c = $1; c <= $2; c++) print c }' |
        head -n "$1" | paste -sd, -
}

# allowed_cpus: how many CPUs this process may run on.
allowed_cpus() { nproc; }

# peak_kib COMMAND: the peak resident memory of COMMAND (a shell command) in KiB.
peak_kib() {
    /usr/bin/time -f %M -o "$work/peak" bash -c "$1" >/dev/null || fail "failed: $1"
    tail -1 "$work/peak"
}

q() { printf '%q' "$1"; }  # quote a path for the commands that run in a shell
size_of() { stat -c %s "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# peers_app_folder [APP_DIR]: sets `app` to APP_DIR, or to app/ of the benchmark corpus, which is
# built with the corpus script when it is missing; `app` is made absolute.
peers_app_folder() {
    if [ $# -eq 1 ]; then
        app=$1
    else
        app=$corpus_dir/app
        if [ ! -d "$app" ]; then
            [ -f "$corpus_script" ] || fail "no $app and no corpus script at $corpus_script"
            echo "$me: building the corpus in $corpus_dir" >&2
            bash "$corpus_script" "$corpus_dir" >&2
        fi
    fi
    [ -d "$app" ] || fail "$app is not a folder"
    app=$(cd "$app" && pwd)
}

# median_s COMMAND [PREPARE]: the median wall time of COMMAND (a shell command) in seconds
median_s() {
    local cmd=$1 prep=${2:-}
    if [ "$have_hyperfine" = 1 ]; then
        local args=(--style none --shell bash --warmup "${warmup:-0}" --runs "$runs"
            --export-csv "$work/hf.csv")
        [ -n "$prep" ] && args+=(--prepare "$prep")
        hyperfine "${args[@]}" "$cmd" >/dev/null 2>"$work/hf.err" ||
            fail "hyperfine failed on: $cmd ($(tail -1 "$work/hf.err"))"
        # median is the fifth field from the end: the command before it may hold commas
        awk -F, 'NR == 2 { printf "%.3f\n", $(NF - 4) }' "$work/hf.csv"
    else
        local i
        : > "$work/times"
        for ((i = 0; i < ${warmup:-0}; i++)); do
            [ -n "$prep" ] && bash -c "$prep"
            bash -c "$cmd" >/dev/null || fail "failed: $cmd"
        done
        for ((i = 0; i < runs; i++)); do
            [ -n "$prep" ] && bash -c "$prep"
            /usr/bin/time -f %e -a -o "$work/times" bash -c "$cmd" >/dev/null ||
                fail "failed: $cmd"
        done
        sort -n "$work/times" |
            awk '{ t[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
    fi
}

# write_project PROJECT SETUP PREFIX: a Pondrel project that writes SETUP, with one INPUT/OUTPUT
# pair per regular file of $app (INPUT relative to $app, where pondrelc is to run; OUTPUT the same
# path after PREFIX, which must end in "/" so that no name inherits the folder of the one before
# it). Sets `files` and `bytes`. The script language keeps 255 characters of a value
# and reads '\' as a separator; a setup file cannot hold a '|'.
write_project() {
    local project=$1 setup=$2 prefix=$3 f
    local limit=$((250 - ${#prefix}))
    files=0
    bytes=0
    {
        echo "; every file of $app, installed as ${prefix}PATH"
        echo "EXE=$setup"
        while IFS= read -r -d '' f; do
            f=${f#./}
            case "$f" in *'|'* | *'\'*) fail "cannot name $f in a script: it holds a '|' or a '\\'" ;; esac
            [ "${#f}" -le "$limit" ] || fail "cannot name $f in a script: longer than $limit characters"
            if [[ $f =~ ^[[:space:]] || $f =~ [[:space:]]$ ]]; then
                fail "cannot name '$f' in a script: it begins or ends with a blank"
            fi
            echo "INPUT=$f"
            echo "OUTPUT=$prefix$f"
            files=$((files + 1))
            bytes=$((bytes + $(size_of "$app/$f")))
        done < <(cd "$app" && find . -type f -print0 | LC_ALL=C sort -z)
    } > "$project"
    [ "$files" -gt 0 ] || fail "no files in $app"
    [ "${#setup}" -le 250 ] || fail "the setup file's path $setup is too long for a script; set TMPDIR"
}

# same_files A B: the same regular files with the same bytes (a setup file holds no empty folder)
same_files() {
    cmp -s <(cd "$1" && find . -type f | LC_ALL=C sort) <(cd "$2" && find . -type f | LC_ALL=C sort) &&
        ! diff -rq "$1" "$2" | grep -v '^Only in ' | grep -q .
}

# small_files DIR N PROJECT SETUP PREFIX: N small text files (200 to 3000 bytes, words from a fixed
# seed, the same every time) in DIR/dNNN/fNNNNNN.txt, a thousand to a folder, and a project that
# writes SETUP with one INPUT/OUTPUT pair per file (INPUT relative to DIR; OUTPUT the same path
# after PREFIX). Sets `bytes`.
small_files() {
    local dir=$1 n=$2 project=$3 setup=$4 prefix=$5
    mkdir -p "$dir"
    awk -v n="$n" -v dir="$dir" -v project="$project" -v setup="$setup" -v prefix="$prefix" 'BEGIN {
        srand(20240611)
        split("the of installer setup file block window gauge build log line program folder " \
              "data record entry shortcut question answer replace header trailer stream", words, " ")
        printf "EXE=%s\n", setup > project
        total = 0
        for (i = 0; i < n; i++) {
            folder = sprintf("d%03d", int(i / 1000))
            if (i % 1000 == 0) system("mkdir -p \"" dir "/" folder "\"")
            name = sprintf("%s/f%06d.txt", folder, i)
            size = 200 + int(rand() * 2800)
            text = ""
            while (length(text) < size) {
                text = text words[1 + int(rand() * 24)]
                text = text (rand() < 0.1 ? "\n" : " ")
            }
            printf "%s", text > (dir "/" name)
            close(dir "/" name)
            total += length(text)
            printf "INPUT=%s\nOUTPUT=%s%s\n", name, prefix, name > project
        }
        close(project)
        print total > (dir "/../bytes")
    }'
    bytes=$(cat "$dir/../bytes")
}
