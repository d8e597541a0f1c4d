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
here=$(cd "$(dirname "$0")" && pwd)
tree=$(realpath "${1:-$("$here/corpus.sh")}")
runs=${2:-10}
bench=${VORLAN_BENCH:-$here/../build/release/bench/vorlan-bench}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config GIT_CONFIG_NOSYSTEM=1 LC_ALL=C
export GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b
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
git --git-dir="$G" --work-tree="$W" commit -q -m base
git --git-dir="$G" ls-files '*.c' | awk 'NR % 150 == 0 && n++ < 100' >"$scratch/changed"

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

suite() {
  local label=$1
  shift
  echo "== $label (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  rm -rf "$scratch/S"
  "$@" "$bench" engine "$W" "$scratch/S" --passes "$runs" --change-list "$scratch/changed" |
    sed 's/^/  /'
  local git_ms=() t0 t1
  for i in $(seq "$runs"); do
    while read -r f; do echo "/* git pass $i */" >>"$W/$f"; done <"$scratch/changed"
    t0=$(date +%s%N)
    "$@" bash -c 'git --git-dir="$0" --work-tree="$1" add -A &&
      git --git-dir="$0" --work-tree="$1" commit -q -m s' "$G" "$W"
    t1=$(date +%s%N)
    git_ms+=("$(((t1 - t0) / 1000000))")
  done
  echo "  git add -A && git commit -q after the same change: median $(median "${git_ms[@]}") ms"
}

suite "all cores" env
suite "2 cores" taskset -c 0,1
