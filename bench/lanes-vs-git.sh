#!/usr/bin/env bash
# Puts one codebase's background lanes (`vorlan-bench lanes`) beside git on a copy of a tree, in
# one run, hot cache, under an isolated HOME and git configuration; all cores, then two
# (taskset -c 0,1). git: `git status --porcelain` over a fresh index of the same copy (the
# built-in ignore defaults in info/exclude; the index written and refreshed untimed), median of
# RUNS. The engine: its scan runs, the no-change commit idle and beside a scan and a blob
# repack, and the CPU time of an idle engine over IDLE seconds.
# Usage: bench/lanes-vs-git.sh [TREE] [RUNS] [IDLE] (default: the kernel tree of
# bench/corpus.sh, 5, 60). Needs the release build in build/release, or VORLAN_BENCH naming the
# program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tree=$(bench_tree "${1:-}")
runs=${2:-5}
idle=${3:-60}
bench=$(bench_program)
bench_scratch
bench_isolate_git
W=$scratch/W
bench_hot_copy "$tree" "$W"
G=$scratch/g/.git
bench_init_git "$scratch/g"
git --git-dir="$G" --work-tree="$W" add -A
git --git-dir="$G" --work-tree="$W" status --porcelain >/dev/null
echo "tracked by git: $(git --git-dir="$G" ls-files | wc -l)"

suite() {
  local label=$1
  shift
  echo "== $label (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  local git_ms=() t0 t1
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    "$@" git --git-dir="$G" --work-tree="$W" status --porcelain >/dev/null
    t1=$(date +%s%N)
    git_ms+=("$(((t1 - t0) / 1000000))")
  done
  echo "  git status --porcelain on a fresh index: median $(median "${git_ms[@]}") ms"
  rm -rf "$scratch/S"
  "$@" "$bench" lanes "$W" "$scratch/S" --scans "$runs" --idle "$idle" | sed 's/^/  /'
}

suite "all cores" env
suite "2 cores" taskset -c "$bench_two_cores"
