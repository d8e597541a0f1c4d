#!/usr/bin/env bash
# Puts `vorlan-bench walk` beside `git ls-files --others --exclude-standard` (a repository with an
# empty index kept outside the tree) on the benchmark corpus, under an isolated HOME and git
# configuration, in one run: all cores, then two (taskset -c 0,1). The runs alternate; for each
# side it prints the medians of the process's wall time (process start included) and of its CPU
# time (user + system), the walker's own timing of the walk, and the load average before the
# runs. First it checks that `walk --list` prints exactly git's file list.
# Usage: bench/walk-vs-git.sh [RUNS] [BUILD_DIR] (defaults: 9, build/release; the release preset).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=${1:-9}
build=${2:-$bench_root/build/release}
bench=$build/bench/vorlan-bench
tree=$(bench_tree)
bench_scratch
bench_isolate_git
git init -q "$scratch/repo"
git_ls() {
  git --git-dir="$scratch/repo/.git" --work-tree="$tree" ls-files --others --exclude-standard
}

"$bench" walk "$tree" --list >"$scratch/ours" 2>/dev/null
git_ls >"$scratch/theirs"
if cmp -s "$scratch/ours" "$scratch/theirs"; then
  echo "file lists: identical ($(wc -l <"$scratch/theirs") files)"
else
  echo "file lists DIFFER: $(diff "$scratch/ours" "$scratch/theirs" | grep -c '^[<>]') lines"
fi

# Runs "$@" once; appends "wall cpu" in seconds to the file $out. Bash's own `time` starts no
# process of its own, so both sides pay only their own start.
timed() {
  local TIMEFORMAT='%3R %3U %3S'
  { time "$@" >"$scratch/stdout"; } 2>"$scratch/cpu"
  awk '{ printf "%.3f %.2f\n", $1, $2 + $3 }' "$scratch/cpu" >>"$out"
}

for cpus in all "$bench_two_cores"; do
  pin=()
  [ "$cpus" != all ] && pin=(taskset -c "$cpus")
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  rm -f "$scratch/ours.t" "$scratch/git.t" "$scratch/walk.t"
  for _ in $(seq "$runs"); do
    out=$scratch/ours.t timed "${pin[@]}" "$bench" walk "$tree"
    awk '{ print $NF }' "$scratch/stdout" >>"$scratch/walk.t"
    out=$scratch/git.t timed "${pin[@]}" git --git-dir="$scratch/repo/.git" --work-tree="$tree" \
      ls-files --others --exclude-standard
  done
  ow=$(median $(cut -d' ' -f1 "$scratch/ours.t"))
  oc=$(median $(cut -d' ' -f2 "$scratch/ours.t"))
  ww=$(median $(cat "$scratch/walk.t"))
  gw=$(median $(cut -d' ' -f1 "$scratch/git.t"))
  gc=$(median $(cut -d' ' -f2 "$scratch/git.t"))
  ratio=$(awk -v g="$gw" -v o="$ow" 'BEGIN { printf "%.1f", g / o }')
  echo "cpus $cpus (load $load), medians of $runs: walker ${ow} s wall (walk ${ww} s)," \
    "${oc} s CPU; git ${gw} s wall, ${gc} s CPU; git/walker ${ratio}"
done
