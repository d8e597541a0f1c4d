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
here=$(cd "$(dirname "$0")" && pwd)
tree=$(realpath "${1:-$("$here/corpus.sh")}")
runs=${2:-5}
idle=${3:-60}
bench=${VORLAN_BENCH:-$here/../build/release/bench/vorlan-bench}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config GIT_CONFIG_NOSYSTEM=1 LC_ALL=C
mkdir -p "$HOME"
W=$scratch/W
cp -a "$tree" "$W"
find "$W" -type f -print0 | xargs -0 cat >/dev/null # hot cache
defaults=$(sed -n '/kDefaultIgnorePatterns =/,/;$/p' "$here/../src/scan/ignore_defaults.cc" |
  grep -o '"[^"]*\\n"' | sed 's/^"//; s/\\n"$//')
G=$scratch/g/.git
git init -q "$scratch/g"
git --git-dir="$G" config gc.auto 0
printf '%s\n' "$defaults" >"$G/info/exclude"
git --git-dir="$G" --work-tree="$W" add -A
git --git-dir="$G" --work-tree="$W" status --porcelain >/dev/null
echo "tracked by git: $(git --git-dir="$G" ls-files | wc -l)"

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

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
suite "2 cores" taskset -c 0,1
