#!/usr/bin/env bash
# Puts one codebase's engine thread, driven through its handle (`vorlan-bench engine`), beside git
# doing the same work on a copy of a tree, in one run, hot cache, under an isolated HOME and git
# configuration; all cores, then two (taskset -c 0,1). For each: the engine opens the copy on a
# new store, then takes RUNS passes each after a line is appended to the same 100 tracked files
# (sent as one batch, then `commit`); git, in a git dir over the same copy (gc.auto=0, the
# built-in ignore defaults in info/exclude, first commit untimed), takes `git add -A && git
# commit -q` after the same change. Also printed, from the engine run: the no-change commit,
# the empty job's round trip, and the storm of one-path batches during a held job.
# Usage: bench/engine-vs-git.sh [TREE] [RUNS] (default: the kernel tree of bench/corpus.sh, 10).
# Needs the release build in build/release, or VORLAN_BENCH naming the program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tree=$(bench_tree "${1:-}")
runs=${2:-10}
bench=$(bench_program)
bench_scratch
bench_isolate_git --identity
W=$scratch/W
bench_hot_copy "$tree" "$W"
G=$scratch/g/.git
bench_git_baseline "$scratch/g" "$W"
bench_change_list "$G" >"$scratch/changed"

suite() {
  local label=$1
  shift
  echo "== $label (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  rm -rf "$scratch/S"
  "$@" "$bench" engine "$W" "$scratch/S" --passes "$runs" --change-list "$scratch/changed" |
    sed 's/^/  /'
  local git_ms=() t0 t1
  for i in $(seq "$runs"); do
    bench_append_line "$W" "$scratch/changed" "$i"
    t0=$(date +%s%N)
    "$@" bash -c 'git --git-dir="$0" --work-tree="$1" add -A &&
      git --git-dir="$0" --work-tree="$1" commit -q -m s' "$G" "$W"
    t1=$(date +%s%N)
    git_ms+=("$(((t1 - t0) / 1000000))")
  done
  echo "  git add -A && git commit -q after the same change: median $(median "${git_ms[@]}") ms"
}

suite "all cores" env
suite "2 cores" taskset -c "$bench_two_cores"
