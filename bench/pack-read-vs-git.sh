#!/usr/bin/env bash
# Puts `vorlan-bench pack-read` (every object of a pack read and inflated, delta chains resolved,
# in object id order) beside `git cat-file --batch-all-objects --batch >/dev/null` (the same
# objects, the same order) over one pack: a tree added and committed once in a fresh repository
# and packed by `git repack -adfq --depth=50` (untimed), as git packs a history. Alternating, hot
# cache, under an isolated HOME and git configuration; prints each command's wall, user and system
# seconds (/usr/bin/time), the load average before each round, and the median ratio vorlan / git
# of wall-clock time. First it checks that `pack-read --dump` prints exactly git's
# `--batch-check` lines.
# Usage: bench/pack-read-vs-git.sh [TREE] [ROUNDS] (default: the kernel tree of bench/corpus.sh,
# 5). Needs the release build in build/release, or VORLAN_BENCH naming the program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tree=$(bench_tree "${1:-}")
rounds=${2:-5}
bench=$(bench_program)
bench_scratch
bench_isolate_git --identity

G=$scratch/g/.git
bench_git_baseline "$scratch/g" "$tree"
git --git-dir="$G" repack -adfq --depth=50
packdir=$G/objects/pack
echo "pack: $(git --git-dir="$G" count-objects -v | sed -n 's/^in-pack: //p') objects," \
  "$(du -b "$packdir"/*.pack | cut -f1) bytes"

"$bench" pack-read "$packdir" --dump >"$scratch/ours"
git --git-dir="$G" cat-file --batch-all-objects --batch-check >"$scratch/theirs"
if cmp -s "$scratch/ours" "$scratch/theirs"; then
  echo "object lists: identical"
else
  echo "object lists DIFFER: $(diff "$scratch/ours" "$scratch/theirs" | grep -c '^[<>]') lines"
fi

# Runs a command under /usr/bin/time; prints "LABEL: wall=W user=U sys=S" and leaves W in $wall.
timed() {
  local label=$1
  shift
  /usr/bin/time -f '%e %U %S' -o "$scratch/time" "$@" >/dev/null
  read -r wall user sys <"$scratch/time"
  echo "  $label: wall=$wall user=$user sys=$sys"
}

ours=()
theirs=()
for ((i = 1; i <= rounds; i++)); do
  echo "== round $i (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  timed "vorlan pack-read" "$bench" pack-read "$packdir"
  ours+=("$wall")
  timed "git cat-file --batch" git --git-dir="$G" cat-file --batch-all-objects --batch
  theirs+=("$wall")
done
o=$(median "${ours[@]}")
g=$(median "${theirs[@]}")
echo "medians of $rounds: vorlan $o s; git $g s; vorlan / git" \
  "$(awk -v o="$o" -v g="$g" 'BEGIN { printf "%.2f", o / g }')"
