#!/bin/bash
# hostile_memory.sh
#
# Prints the peak memory (maximum resident set, /usr/bin/time -v) of every command that reads a
# setup file, on setup files crafted to declare much with few bytes:
#   deep       one name of 32,767 folders (64 KB)
#   deep8      eight such names, each of its own
#   empty      1 MiB of records with empty names (13 bytes each)
#   short      1 MiB of records with short names in one folder
#   empty20    20 MiB of records with empty names
# Each file is the installer stub followed by its data; the commands are the stub's --list,
# --check, --extract DIR and --root DIR --yes --quiet, and pondrelc list, check and extract. Every
# run gets at most LIMIT of address space (prlimit --as), so that a fault shows as a failure, not
# as a machine that swaps. One row per file and command: peak RSS in KiB, seconds, exit status.
#
# Settings (as shell variables):
#   PONDREL_BUILD   the build folder with bin/pondrelc and bin/Pondrel.hdr (default: <repo>/build)
#   LIMIT           the address space of each run in bytes (default 8 GiB)
#   TMPDIR          where the files go (removed at the end)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PONDREL_BUILD:-$repo/build}
limit=${LIMIT:-$((8 << 30))}
pondrelc=$build/bin/pondrelc
stub=$build/bin/Pondrel.hdr

fail() { echo "hostile_memory.sh: $*" >&2; exit 1; }
[ -x "$pondrelc" ] && [ -f "$stub" ] || fail "$pondrelc or $stub not found; build first or set PONDREL_BUILD"
for tool in /usr/bin/time prlimit perl; do command -v "$tool" >/dev/null || fail "needs $tool"; done

work=$(mktemp -d "${TMPDIR:-/tmp}/pondrel-hostile.XXXXXX")
trap 'rm -rf "$work"' EXIT

# craft KIND OUT: the stub, then the data of KIND, then the trailer.
craft() {
    perl - "$1" "$stub" "$2" <<'PERL'
use strict;
my ($kind, $stub, $out) = @ARGV;
open(my $s, '<:raw', $stub) or die "$stub: $!"; local $/; my $head = <$s>; close $s;
sub rec { return $_[0] . "|0|||||0|" . pack('V', 0); }
my $data = "|";
if ($kind eq 'deep') { $data .= rec(join('/', ('a') x 32767)); }
elsif ($kind eq 'deep8') { $data .= rec(join('/', ("b$_") x 21845)) for (0..7); }
elsif ($kind eq 'empty') { $data .= rec('') x int((1 << 20) / 13); }
elsif ($kind eq 'empty20') { $data .= rec('') x int((20 << 20) / 13); }
elsif ($kind eq 'short') { my $i = 0; $data .= rec(sprintf('f/%x', $i++)) while length($data) < (1 << 20); }
open(my $o, '>:raw', $out) or die "$out: $!";
print $o $head, $data, '|', pack('V', length($head)); close $o;
chmod 0755, $out;
PERL
}

# measure LABEL COMMAND...: one row.
measure() {
    local label=$1; shift
    rm -rf "$work/out"
    local status=0
    /usr/bin/time -v -o "$work/time" prlimit --as="$limit" -- "$@" >/dev/null 2>"$work/err" || status=$?
    local rss secs
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
    secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time")
    printf '%-8s %-18s %10s KiB %10s  exit %s\n' "$file" "$label" "$rss" "$secs" "$status"
    chmod -R u+w "$work/out" 2>/dev/null || true
    rm -rf "$work/out"
}

printf '%-8s %-18s %14s %10s\n' file command "peak RSS" "m:ss"
for file in deep deep8 empty short empty20; do
    setup=$work/$file.bin
    craft "$file" "$setup"
    measure "SETUP --list" "$setup" --list
    measure "SETUP --check" "$setup" --check
    measure "SETUP --extract" "$setup" --extract "$work/out"
    measure "SETUP install" "$setup" --root "$work/out" --yes --quiet
    measure "pondrelc list" "$pondrelc" list "$setup"
    measure "pondrelc check" "$pondrelc" check "$setup"
    measure "pondrelc extract" "$pondrelc" extract "$setup" "$work/out"
    rm -f "$setup"
done
