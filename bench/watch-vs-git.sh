#!/usr/bin/env bash
# Puts the codebase snapshot manager with its file watcher (`vorlan-bench watch`) beside git on a
# copy of a tree, in one run, hot cache, under an isolated HOME and git configuration, all cores.
# The manager prints the watch set-up (time and count), the latency from a write to the path
# pending in its engine (p50 and p99 over WRITES writes), the medians of RUNS no-change commits
# and of RUNS commits after a line is appended to the same 100 tracked files, and its CPU time and
# resident size over IDLE seconds without edits, twice in a row (the first window may hold the
# repack lanes' merges of the packs the commits left). Git, on the same copy with a fresh index
# (gc.auto=0, the built-in ignore defaults in info/exclude): RUNS times `git add -A && git commit
# -q` after the same change, each followed by `git status --porcelain` with nothing changed.
# Then the manager once more over a generated tree of 100,000 files in 1,000 directories, for its
# resident size with that tree tracked and watched.
# Usage: bench/watch-vs-git.sh [TREE] [RUNS] [IDLE] [WRITES] (default: the kernel tree of
# bench/corpus.sh, 10, 120, 1000). Needs the release build in build/release, or VORLAN_BENCH
# naming the program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tree=$(bench_tree "${1:-}")
runs=${2:-10}
idle=${3:-120}
writes=${4:-1000}
bench=$(bench_program)
bench_scratch
bench_isolate_git --identity
W=$scratch/W
bench_hot_copy "$tree" "$W"
G=$scratch/g/.git
now_ms() { echo $(($(date +%s%N) / 1000000)); }

echo "== all cores (load: $(cut -d' ' -f1-3 /proc/loadavg))"
bench_git_baseline "$scratch/g" "$W"
bench_change_list "$G" >"$scratch/changed"
"$bench" watch "$W" "$scratch/S" --runs "$runs" --change-list "$scratch/changed" \
  --writes "$writes" --idle "$idle" | sed 's/^/  /'
status_ms=() commit_ms=()
for i in $(seq "$runs"); do
  bench_append_line "$W" "$scratch/changed" "$i"
  t0=$(now_ms)
  git --git-dir="$G" --work-tree="$W" add -A
  git --git-dir="$G" --work-tree="$W" commit -q -m s
  commit_ms+=("$(($(now_ms) - t0))")
  t0=$(now_ms)
  git --git-dir="$G" --work-tree="$W" status --porcelain >/dev/null
  status_ms+=("$(($(now_ms) - t0))")
done
echo "  git status --porcelain: median $(median "${status_ms[@]}") ms"
echo "  git add -A && git commit -q after the same change: median $(median "${commit_ms[@]}") ms"

echo "== 100,000 generated files (load: $(cut -d' ' -f1-3 /proc/loadavg))"
N=$scratch/N
for d in $(seq 0 999); do
  mkdir -p "$N/d$d"
  (cd "$N/d$d" && for f in $(seq 0 99); do printf 'file %s %s\n' "$d" "$f" >"f$f.txt"; done)
done
"$bench" watch "$N" "$scratch/SN" --runs 3 --writes 100 --idle 10 | sed 's/^/  /'
