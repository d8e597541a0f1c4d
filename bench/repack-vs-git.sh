#!/usr/bin/env bash
# Times `vorlan-bench repack` (one merge with the blob lane's settings) beside `git repack -adq
# --window=0` over the same small packs: the kernel tree of bench/corpus.sh written by
# `vorlan-bench pack-write --split SPLIT` (about 64 packs at the default), copied afresh for every
# run. Runs alternate; prints each run and the medians of wall-clock and CPU time.
#
# git keeps only objects it can reach, and these packs hold loose blobs: a plain `git repack -ad`
# in a repository without references deletes every pack. So git is timed two ways: with
# --keep-unreachable in a repository without references (it copies every object of the old
# packs), and in a repository whose one commit names every blob in one tree (it walks that tree
# first).
#
# Usage: repack-vs-git.sh [RUNS] [SPLIT] [CPUS] (CPUS as for taskset -c; default all). Expects the
# release build in build/release, or the vorlan-bench named by VORLAN_BENCH.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=${1:-5}
split=${2:-4600000}
cpus=${3:-}
bench=$(bench_program)
tree=$(bench_tree)
bench_scratch
bench_isolate_git
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
mkdir -p "$HOME"
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

"$bench" pack-write "$tree" "$scratch/packs" --split "$split" >/dev/null
# The blob lane leaves packs younger than its minimum age (180 s) alone.
touch -d '-1 hour' "$scratch"/packs/*
echo "packs: $(ls "$scratch"/packs/*.pack | wc -l), $(du -sb "$scratch/packs" | cut -f1) bytes"

# Repositories to copy for each git run.
git init -q "$scratch/keep"
git init -q "$scratch/ref"
for repo in keep ref; do
  git -C "$scratch/$repo" config gc.auto 0
  cp "$scratch"/packs/* "$scratch/$repo/.git/objects/pack/"
done
for idx in "$scratch"/packs/*.idx; do git show-index <"$idx"; done | awk '{print $2}' | sort -u |
  awk '{printf "100644 blob %s\t%s\n", $1, $1}' >"$scratch/listing"
all_tree=$(git -C "$scratch/ref" mktree <"$scratch/listing")
git -C "$scratch/ref" update-ref refs/heads/main "$(git -C "$scratch/ref" commit-tree "$all_tree" -m all)"

# Runs `$@` under /usr/bin/time; prints "wall cpu".
timed() {
  /usr/bin/time -f "%e %U %S" -o "$scratch/time" "${pin[@]}" "$@" >"$scratch/out"
  awk '{printf "%.3f %.3f", $1, $2 + $3}' "$scratch/time"
}

ours_wall=() ours_cpu=() keep_wall=() keep_cpu=() ref_wall=() ref_cpu=()
for run in $(seq "$runs"); do
  rm -rf "$scratch/run" && cp -a "$scratch/packs" "$scratch/run" && sync
  read -r w c <<<"$(timed "$bench" repack "$scratch/run")"
  ours_wall+=("$w") ours_cpu+=("$c")
  echo "run $run (load $(cut -d' ' -f1 /proc/loadavg)): vorlan $(cat "$scratch/out") wall=$w cpu=$c"

  for repo in keep ref; do
    rm -rf "$scratch/git" && cp -a "$scratch/$repo" "$scratch/git" && sync
    extra=()
    [ "$repo" = keep ] && extra=(--keep-unreachable)
    read -r w c <<<"$(timed git -C "$scratch/git" repack -adq --window=0 "${extra[@]}")"
    if [ "$repo" = keep ]; then keep_wall+=("$w") keep_cpu+=("$c"); else ref_wall+=("$w") ref_cpu+=("$c"); fi
    echo "run $run (load $(cut -d' ' -f1 /proc/loadavg)): git $repo wall=$w cpu=$c"
  done
done

# The merged pack is whole and holds the objects git keeps with --keep-unreachable.
ours_pack=$(ls "$scratch"/run/*.idx)
[ "$(ls "$scratch"/run/*.pack | wc -l)" -eq 1 ] || echo "warning: the merge left more than one pack"
git -C "$scratch/keep" verify-pack "$ours_pack" >/dev/null
rm -rf "$scratch/git" && cp -a "$scratch/keep" "$scratch/git"
git -C "$scratch/git" repack -adq --window=0 --keep-unreachable
if cmp -s <(git show-index <"$ours_pack" | awk '{print $2}' | sort) \
  <(git show-index <"$(ls "$scratch"/git/.git/objects/pack/*.idx)" | awk '{print $2}' | sort); then
  echo "object sets: equal"
else
  echo "object sets: DIFFER"
fi
echo "median wall/cpu: vorlan $(median "${ours_wall[@]}")/$(median "${ours_cpu[@]}")" \
  "git --keep-unreachable $(median "${keep_wall[@]}")/$(median "${keep_cpu[@]}")" \
  "git with ref $(median "${ref_wall[@]}")/$(median "${ref_cpu[@]}")"
