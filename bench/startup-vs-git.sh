#!/usr/bin/env bash
# Puts the start-up of a codebase (`vorlan-bench startup`: open plus start-up pass, timed
# together) beside git doing the same work on a copy of a tree, in one run, alternating, hot
# cache, under an isolated HOME and git configuration; all cores, then two (taskset -c 0,1).
# Prints medians of:
# - a new codebase on an empty store vs `git add -A && git commit -q` into a fresh git dir
#   (gc.auto=0, the built-in ignore defaults in info/exclude);
# - a restart of that codebase, nothing changed, vs `git add -A && git commit -q --allow-empty`
#   on the warm index;
# - a second codebase of the same tree (it adopts the published baseline);
# then, once, on all cores: a new codebase on a copy made a Git repository (`git init && git add
# -A && git commit`: every blob id is in the user's index), and that codebase's incremental
# passes: 20 with nothing changed, 20 with 100 changed files, and the peak resident size over
# the latter. The tree itself is never written: the copies are.
# Usage: bench/startup-vs-git.sh [TREE] [RUNS] (default: the kernel tree of bench/corpus.sh, 3).
# Needs the release build in build/release, or VORLAN_BENCH naming the program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tree=$(bench_tree "${1:-}")
runs=${2:-3}
bench=$(bench_program)
bench_scratch
bench_isolate_git --identity
W=$scratch/W
bench_hot_copy "$tree" "$W"
ratio() { awk -v g="$1" -v o="$2" 'BEGIN { printf "%.1f", g / o }'; }
wall() { awk '{for (i = 1; i <= NF; i++) if ($i ~ /^wall=/) print substr($i, 6)}'; }
# The wall time of a command; time's report goes to a file, apart from the command's output.
timed() {
  /usr/bin/time -f '%e' -o "$scratch/time" "$@" >/dev/null 2>&1
  tail -n 1 "$scratch/time"
}

fresh_git() {
  rm -rf "$scratch/g"
  bench_init_git "$scratch/g"
}
add_commit() { # [--allow-empty]
  git --git-dir="$scratch/g/.git" --work-tree="$W" add -A &&
    git --git-dir="$scratch/g/.git" --work-tree="$W" commit -q "$@" -m s
}
export -f add_commit
export scratch W

suite() {
  local label=$1
  shift
  echo "== $label (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  local new=() git_new=() restart=() git_restart=() second=() line
  for i in $(seq "$runs"); do
    rm -rf "$scratch/S"
    line=$("$@" "$bench" startup "$W" "$scratch/S" --uuid a)
    echo "  $line"
    new+=("$(wall <<<"$line")")
    fresh_git
    git_new+=("$(timed "$@" bash -c add_commit)")
    line=$("$@" "$bench" startup "$W" "$scratch/S" --uuid a)
    echo "  $line"
    restart+=("$(wall <<<"$line")")
    git_restart+=("$(timed "$@" bash -c 'add_commit --allow-empty')")
    line=$("$@" "$bench" startup "$W" "$scratch/S" --uuid "b$i")
    echo "  $line"
    second+=("$(wall <<<"$line")")
  done
  local n g
  n=$(median "${new[@]}") g=$(median "${git_new[@]}")
  echo "new codebase: median $n s; git add -A && commit: median $g s; git / vorlan $(ratio "$g" "$n")"
  n=$(median "${restart[@]}") g=$(median "${git_restart[@]}")
  echo "restart, nothing changed: median $n s; git add -A && commit --allow-empty: median $g s;" \
    "git / vorlan $(ratio "$g" "$n")"
  n=$(median "${second[@]}")
  echo "second codebase (adopts the baseline): median $n s; first / second" \
    "$(ratio "$(median "${new[@]}")" "$n")"
}

suite "all cores" env
suite "2 cores" taskset -c "$bench_two_cores"

echo "== a Git repository (load: $(cut -d' ' -f1-3 /proc/loadavg))"
R=$scratch/R
cp -a "$tree" "$R"
git init -q "$R"
bench_ignore_defaults >>"$R/.git/info/exclude"
git -C "$R" add -A
git -C "$R" commit -q -m s
rm -rf "$scratch/S"
"$bench" startup "$R" "$scratch/S" --uuid r --passes 20 --change 100
