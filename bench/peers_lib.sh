# peers_lib.sh: what the peer comparison scripts (build_peers.sh, install_peers.sh,
# windows_peers.sh) share.
# Sourced, not run. The script that sources it sets, before calling anything here:
#   fail           a function that prints its arguments as one line and exits 1
#   runs           timed runs per command
#   work           a scratch folder of its own
#   have_hyperfine 1 when hyperfine is there
#   warmup         (optional) untimed runs before the timed ones, 0 when unset
#   corpus_dir, corpus_script, me (the script's name): for peers_app_folder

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
        awk -F, 'NR == 2 { printf "%.3f\n", $4 }' "$work/hf.csv"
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
