#!/usr/bin/env bash
# Puts the codebase snapshot manager without file watcher (`vorlan-bench manager`) beside git on a
# copy of a tree, in one run, hot cache, under an isolated HOME and git configuration; all cores,
# then two (taskset -c 0,1). The manager opens the copy on a new store and prints the medians of
# RUNS no-change commits (full scans) and of RUNS commits after a line is appended to the same 100
# tracked files, each beside the same pass sent straight to the engine, and its own cost per
# commit. Git, on the same copy with a fresh index (gc.auto=0, the built-in ignore defaults in
# info/exclude): RUNS times `git add -A && git commit -q` after the same change, each followed by
# `git status --porcelain` with nothing changed (the first add and commit untimed).
# Usage: bench/manager-vs-git.sh [TREE] [RUNS] (default: the kernel tree of bench/corpus.sh, 10).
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
now_ms() { echo $(($(date +%s%N) / 1000000)); }

suite() {
  local label=$1
  shift
  echo "== $label (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  rm -rf "$scratch/S" "$scratch/g"
  bench_git_baseline "$scratch/g" "$W"
  bench_change_list "$G" >"$scratch/changed"
  "$@" "$bench" manager "$W" "$scratch/S" --runs "$runs" --change-list "$scratch/changed" |
    sed 's/^/  /'
  local status_ms=() commit_ms=() t0
  for i in $(seq "$runs"); do
    bench_append_line "$W" "$scratch/changed" "$i"
    t0=$(now_ms)
    "$@" bash -c 'git --git-dir="$0" --work-tree="$1" add -A &&
      git --git-dir="$0" --work-tree="$1" commit -q -m s' "$G" "$W"
    commit_ms+=("$(($(now_ms) - t0))")
    t0=$(now_ms)
    "$@" git --git-dir="$G" --work-tree="$W" status --porcelain >/dev/null
    status_ms+=("$(($(now_ms) - t0))")
  done
  echo "  git status --porcelain: median $(median "${status_ms[@]}") ms"
  echo "  git add -A && git commit -q after the same change: median $(median "${commit_ms[@]}") ms"
}

suite "all cores" env
suite "2 cores" taskset -c "$bench_two_cores"
