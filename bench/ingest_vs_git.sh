#!/usr/bin/env bash
# Puts `vorlan-bench ingest` beside `git add -A` on the same tree, hot cache, in one run: all
# cores, then two (taskset -c 0,1); each command is timed by /usr/bin/time (wall, user and system
# seconds), and the load average is printed before each pair. Usage:
#   bench/ingest_vs_git.sh [TREE] [ROUNDS]
# TREE defaults to the kernel tree of bench/corpus.sh, ROUNDS to 1. The benchmark program is
# $VORLAN_BENCH_BIN, by default that of the release build (cmake --preset release && cmake --build
# --preset release).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
tree=${1:-$("$here/corpus.sh")}
rounds=${2:-1}
bench=${VORLAN_BENCH_BIN:-$here/../build/release/bench/vorlan-bench}
bench_scratch

find "$tree" -type f -print0 | xargs -0 cat >/dev/null  # hot cache

timed() {
  local label=$1; shift
  /usr/bin/time -f "$label: wall=%e user=%U sys=%S" "$@"
}

run_pair() {
  local label=$1; shift
  rm -rf "$scratch/packs" "$scratch/G"
  echo "== $label (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  timed vorlan "$@" "$bench" ingest "$tree" "$scratch/packs"
  git init -q --bare "$scratch/G"
  git --git-dir="$scratch/G" config gc.auto 0
  timed "git add -A" "$@" git --git-dir="$scratch/G" --work-tree="$tree" add -A
  echo "git add -A: files=$(git --git-dir="$scratch/G" ls-files | wc -l)"
}

for ((i = 0; i < rounds; i++)); do
  run_pair "all cores" env
  run_pair "2 cores" taskset -c "$bench_two_cores"
done
