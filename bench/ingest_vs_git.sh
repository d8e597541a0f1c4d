#!/usr/bin/env bash
# Puts `vorlan-bench ingest` beside `git add -A` on the same tree, hot cache, in one run: all
# cores, then two (taskset -c 0,1). Usage: bench/ingest_vs_git.sh [TREE] (default: the kernel tree
# of bench/corpus.sh). Needs the release build (cmake --preset release && cmake --build --preset
# release).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=${1:-$("$here/corpus.sh")}
bench=$here/../build/release/bench/vorlan-bench
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

find "$tree" -type f -print0 | xargs -0 cat >/dev/null  # hot cache

run_pair() {
  local label=$1; shift
  rm -rf "$scratch/packs" "$scratch/G"
  echo "== $label (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  "$@" "$bench" ingest "$tree" "$scratch/packs"
  git init -q --bare "$scratch/G"
  git --git-dir="$scratch/G" config gc.auto 0
  local start end
  start=$(date +%s.%N)
  "$@" git --git-dir="$scratch/G" --work-tree="$tree" add -A
  end=$(date +%s.%N)
  echo "git add -A: files=$(git --git-dir="$scratch/G" ls-files | wc -l) seconds=$(echo "$end - $start" | bc)"
}

run_pair "all cores" env
run_pair "2 cores" taskset -c 0,1
