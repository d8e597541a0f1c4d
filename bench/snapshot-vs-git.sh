#!/usr/bin/env bash
# Puts the snapshot passes of `vorlan-bench snapshot` beside git doing the same work, in one run,
# hot cache, under an isolated HOME and git configuration; all cores, then two (taskset -c 0,1).
# Each run makes a fresh copy W of the tree, then: vorlan's first snapshot on an empty store, its
# no-change full and incremental passes, and its passes after a line is appended to the same 100
# tracked files (given as the change set); then git in a fresh G (gc.auto=0, the built-in ignore
# defaults in G/info/exclude): `git add -A && git commit -q` (first), `git status --porcelain`
# (no change), and `git add -A && git commit -q` after the same change. Prints each run's lines
# and the medians over the runs. Beside the peak resident size that vorlan prints (over 20
# incremental passes), git's after the timed runs, untimed: `git status --porcelain` with nothing
# changed and `git add -A` after the same change (/usr/bin/time's maximum resident size). The tree
# itself is never written: the copies are.
# Usage: bench/snapshot-vs-git.sh [TREE] [RUNS] (default: the kernel tree of bench/corpus.sh, 3).
# Needs the release build in build/release, or VORLAN_BENCH naming the program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tree=$(bench_tree "${1:-}")
runs=${2:-3}
passes=5
bench=$(bench_program)
bench_scratch
bench_isolate_git --identity
W=$scratch/W G=$scratch/g/.git
(cd "$tree" && find . -name '*.c' -type f | sed 's|^\./||' | sort |
  awk 'NR % 150 == 0 && n++ < 100') >"$scratch/changed"
ms() { echo $((($2 - $1) / 1000000)); }
# The number after "$1" in the line on standard input.
field() { sed -n "s/.*$1 \([0-9.]*\).*/\1/p"; }
# Runs "$@" with its output dropped; prints its maximum resident size in MB (MiB, as vorlan's).
peak_mb() {
  /usr/bin/time -f %M -o "$scratch/rss" "$@" >/dev/null
  awk '{ printf "%.1f", $1 / 1024 }' "$scratch/rss"
}

suite() {
  local label=$1
  shift
  echo "== $label (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  local first=() full=() incr=() changed=() g_first=() g_status=() g_changed=() out t0 t1 i
  local rss=() g_rss_status=() g_rss_add=()
  for run in $(seq "$runs"); do
    rm -rf "$W" "$scratch/S" "$scratch/g"
    bench_hot_copy "$tree" "$W"
    out=$("$@" "$bench" snapshot "$W" "$scratch/S" --change-list "$scratch/changed" \
      --passes "$passes")
    sed 's/^/  /' <<<"$out"
    first+=("$(field 'pass):' <<<"$out" | head -n 1)")
    full+=("$(grep -o 'full pass: median [0-9.]*' <<<"$out" | field median)")
    incr+=("$(grep -o 'incremental pass: median [0-9.]*' <<<"$out" | field median)")
    changed+=("$(grep -o 'change set: median [0-9.]*' <<<"$out" | field median)")
    rss+=("$(grep -o 'incremental passes: [0-9.]*' <<<"$out" | field 'passes:')")

    bench_init_git "$scratch/g"
    t0=$(date +%s%N)
    "$@" git --git-dir="$G" --work-tree="$W" add -A
    "$@" git --git-dir="$G" --work-tree="$W" commit -q -m s
    t1=$(date +%s%N)
    g_first+=("$(awk -v m="$(ms "$t0" "$t1")" 'BEGIN { print m / 1000 }')")
    "$@" git --git-dir="$G" --work-tree="$W" status --porcelain >/dev/null # settle the index
    for i in $(seq "$passes"); do
      t0=$(date +%s%N)
      "$@" git --git-dir="$G" --work-tree="$W" status --porcelain >/dev/null
      t1=$(date +%s%N)
      g_status+=("$(ms "$t0" "$t1")")
    done
    for i in $(seq "$passes"); do
      bench_append_line "$W" "$scratch/changed" "$i"
      t0=$(date +%s%N)
      "$@" git --git-dir="$G" --work-tree="$W" add -A
      "$@" git --git-dir="$G" --work-tree="$W" commit -q -m s
      t1=$(date +%s%N)
      g_changed+=("$(ms "$t0" "$t1")")
    done
    g_rss_status+=("$(peak_mb "$@" git --git-dir="$G" --work-tree="$W" status --porcelain)")
    bench_append_line "$W" "$scratch/changed" rss
    g_rss_add+=("$(peak_mb "$@" git --git-dir="$G" --work-tree="$W" add -A)")
  done
  echo "first snapshot: vorlan $(median "${first[@]}") s; git add -A && commit $(median "${g_first[@]}") s"
  echo "no-change: vorlan full pass $(median "${full[@]}") ms, incremental $(median "${incr[@]}") ms;" \
    "git status --porcelain $(median "${g_status[@]}") ms"
  echo "100 changed files: vorlan $(median "${changed[@]}") ms; git add -A && commit" \
    "$(median "${g_changed[@]}") ms"
  echo "peak RSS: vorlan over 20 incremental passes $(median "${rss[@]}") MB;" \
    "git status --porcelain $(median "${g_rss_status[@]}") MB, git add -A after the change" \
    "$(median "${g_rss_add[@]}") MB"
}

suite "all cores" env
suite "2 cores" taskset -c "$bench_two_cores"
