#!/usr/bin/env bash
# Times `vorlan-bench walk` beside `git ls-files --others --exclude-standard` (a repository with an
# empty index kept outside the tree) on the benchmark corpus, alternating runs, under an isolated
# HOME and git configuration. Prints the median of each. Usage: walk-vs-git.sh [RUNS] [CPUS]
# (CPUS as for taskset -c; default all). Expects the release build in build/release.
set -euo pipefail
runs=${1:-7}
cpus=${2:-}
here=$(cd "$(dirname "$0")/.." && pwd)
bench=$here/build/release/bench/vorlan-bench
tree=$("$here/bench/corpus.sh")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config GIT_CONFIG_NOSYSTEM=1 LC_ALL=C
mkdir -p "$HOME"
git init -q "$scratch/repo"
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

ours=() theirs=()
for _ in $(seq "$runs"); do
  ours+=("$("${pin[@]}" "$bench" walk "$tree" | awk '{print $NF}')")
  start=$(date +%s.%N)
  "${pin[@]}" git --git-dir="$scratch/repo/.git" --work-tree="$tree" \
    ls-files --others --exclude-standard >/dev/null
  theirs+=("$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m_ours=$(median "${ours[@]}")
m_git=$(median "${theirs[@]}")
ratio=$(awk -v g="$m_git" -v o="$m_ours" 'BEGIN { printf "%.1f", g / o }')
echo "cpus ${cpus:-all} runs $runs walk $m_ours s git $m_git s git/walk $ratio"
