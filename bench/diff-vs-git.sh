#!/usr/bin/env bash
# Puts the no-change full scan of `vorlan-bench diff` (every index entry compared with the disk
# beside the discovery walk) beside `git --git-dir=G --work-tree=TREE status --porcelain` on a
# fresh index of the same tree, in one run, alternating, hot cache, under an isolated HOME and git
# configuration: all cores, then two (taskset -c 0,1). Prints the medians and the CPU time of each.
# git's index is made with `update-index --add --info-only` (ids hashed, no objects written) and
# settled by one untimed status. Nothing is written inside the tree.
# Usage: bench/diff-vs-git.sh [TREE] [RUNS] (default: the kernel tree of bench/corpus.sh, 7 runs).
# Needs the release build in build/release (the release preset), or VORLAN_BENCH naming the program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tree=$(bench_tree "${1:-}")
runs=${2:-7}
bench=$(bench_program)
bench_scratch
bench_isolate_git
G=$scratch/repo/.git
git init -q "$scratch/repo"
gitw() { git --git-dir="$G" --work-tree="$tree" "$@"; }
(cd "$tree" && gitw ls-files -z --others --exclude-standard) |
  (cd "$tree" && gitw update-index -z --add --info-only --stdin)
echo "git index: $(gitw ls-files | wc -l) entries"
gitw status --porcelain >/dev/null

run_pair() {
  local label=$1
  shift
  local ours=() ours_cpu=() theirs=() theirs_cpu=() line t
  echo "== $label (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  for _ in $(seq "$runs"); do
    line=$("$@" "$bench" diff "$tree" 1 | grep '^full-scan')
    ours+=("$(awk '{print $7}' <<<"$line")")
    ours_cpu+=("$(awk '{print $9}' <<<"$line")")
    t=$({ /usr/bin/time -f '%e %U %S' "$@" git --git-dir="$G" --work-tree="$tree" \
      status --porcelain >/dev/null; } 2>&1)
    theirs+=("$(awk '{print $1}' <<<"$t")")
    theirs_cpu+=("$(awk '{printf "%.3f", $2 + $3}' <<<"$t")")
  done
  local mo mg
  mo=$(median "${ours[@]}")
  mg=$(median "${theirs[@]}")
  echo "$line"
  echo "full scan: median $mo s (cpu $(median "${ours_cpu[@]}") s); git status: median $mg s" \
    "(cpu $(median "${theirs_cpu[@]}") s); git / vorlan $(awk -v g="$mg" -v o="$mo" \
    'BEGIN { printf "%.1f", g / o }')"
}

run_pair "all cores" env
run_pair "2 cores" taskset -c "$bench_two_cores"
