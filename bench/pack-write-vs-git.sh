#!/usr/bin/env bash
# Puts `vorlan-bench pack-write` (every file of a tree hashed and deflated into one pack, on one
# thread) beside `git add -A` into a fresh bare repository (every file hashed and deflated into a
# loose object, on one thread), alternating, hot cache, under an isolated HOME and git
# configuration, gc.auto=0; a fresh pack directory and a fresh repository each round. Prints each
# command's wall, user and system seconds (/usr/bin/time), the load average before each round,
# and the median ratios git / vorlan over the rounds, of elapsed time and of CPU time (user +
# system, which other work on a shared machine disturbs less). The pack of the last round is
# checked with `git index-pack` and `git verify-pack` (the tree holds identical files; the pack
# holds each object once, as verify-pack requires).
# Usage: bench/pack-write-vs-git.sh [TREE] [ROUNDS] (default: the kernel tree of bench/corpus.sh,
# 3). Needs the release build in build/release, or VORLAN_BENCH naming the program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tree=$(bench_tree "${1:-}")
rounds=${2:-3}
bench=$(bench_program)
bench_scratch
bench_isolate_git

find "$tree" -type f -print0 | xargs -0 cat >/dev/null # hot cache

# Runs a command under /usr/bin/time; prints "LABEL: wall=W user=U sys=S" and leaves W in $wall
# and U + S in $cpu.
timed() {
  local label=$1
  shift
  /usr/bin/time -f '%e %U %S' -o "$scratch/time" "$@" >/dev/null
  read -r wall user sys <"$scratch/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  echo "  $label: wall=$wall user=$user sys=$sys"
}

ratios=()
cpu_ratios=()
for ((i = 1; i <= rounds; i++)); do
  rm -rf "$scratch/packs" "$scratch/G"
  echo "== round $i (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  timed "vorlan pack-write" "$bench" pack-write "$tree" "$scratch/packs"
  ours=$wall
  ours_cpu=$cpu
  git init -q --bare "$scratch/G"
  git --git-dir="$scratch/G" config gc.auto 0
  timed "git add -A" git --git-dir="$scratch/G" --work-tree="$tree" add -A
  ratios+=("$(awk -v g="$wall" -v o="$ours" 'BEGIN { printf "%.2f", g / o }')")
  cpu_ratios+=("$(awk -v g="$cpu" -v o="$ours_cpu" 'BEGIN { printf "%.2f", g / o }')")
  echo "  git / vorlan ${ratios[-1]} (CPU time ${cpu_ratios[-1]})"
done
echo "median git / vorlan over $rounds rounds: $(median "${ratios[@]}")" \
  "(CPU time $(median "${cpu_ratios[@]}"))"
pack=$(ls "$scratch"/packs/*.pack)
git index-pack -o "$scratch/check.idx" "$pack" >/dev/null && echo "git index-pack: ok"
git verify-pack "${pack%.pack}.idx" && echo "git verify-pack: ok"
