#!/usr/bin/env bash
# Puts the packs an upload stages (`vorlan-bench upload-pack`) beside git packing the same
# commits, in one run, hot cache, under an isolated HOME and git configuration:
# - the increment (a start-up snapshot marked registered, then 100 rewritten files committed):
#   generate_packfile vs `git pack-objects --revs --stdout >/dev/null` fed the head and ^mark;
# - the first upload of the whole tree (the mark removed): generate_packfile vs the same fed the
#   head alone, with --window=0 (no delta search: our pack copies compressed blobs as they are);
# git reads a copy of the shadow repository's and the blob store's objects through alternates.
# git's packs lack the ignore-configuration blob, which only our commit messages name.
# Usage: bench/upload-pack-vs-git.sh [TREE] [RUNS] (default: the kernel tree of bench/corpus.sh,
# 5). Needs the release build in build/release, or VORLAN_BENCH naming the program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tree=$(bench_tree "${1:-}")
runs=${2:-5}
bench=$(bench_program)
bench_scratch
bench_isolate_git
W=$scratch/W
bench_hot_copy "$tree" "$W"
ratio() { awk -v g="$1" -v o="$2" 'BEGIN { printf "%.1f", g / o }'; }
secs() { awk -v w="$1" '$0 ~ "^" w ":" { for (i = 1; i <= NF; i++) if ($i == "median") print $(i + 1) }'; }

echo "== load: $(cut -d' ' -f1-3 /proc/loadavg)"
out=$("$bench" upload-pack "$W" "$scratch/S" --runs "$runs")
sed 's/^/  /' <<<"$out"
head=$(awk '/^head / {print $2}' <<<"$out")
mark=$(awk '/^head / {print $4}' <<<"$out")

G=$scratch/G.git
git init -q --bare "$G"
{
  for d in "$scratch"/S/codebases/*/objects "$scratch"/S/roots/*/objects "$scratch"/S/stores/*/objects; do
    if [ -d "$d" ]; then echo "$d"; fi
  done
} >"$G/objects/info/alternates"

pack() { # INPUT [ARGS...]
  local input=$1
  shift
  printf '%b' "$input" | git --git-dir="$G" pack-objects -q --revs --stdout "$@"
}
timed_pack() {
  local t0 t1
  t0=$(date +%s.%N)
  pack "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}

inc=() whole=()
for _ in $(seq "$runs"); do
  inc+=("$(timed_pack "$head\n^$mark\n")")
  whole+=("$(timed_pack "$head\n" --window=0)")
done
inc_bytes=$(pack "$head\n^$mark\n" | wc -c)
whole_bytes=$(pack "$head\n" --window=0 | wc -c)
inc_objects=$(git --git-dir="$G" rev-list --objects "$head" "^$mark" | wc -l)
whole_objects=$(git --git-dir="$G" rev-list --objects "$head" | wc -l)

n=$(secs increment <<<"$out")
g=$(median "${inc[@]}")
echo "increment: vorlan median $n s; git pack-objects --revs head ^mark: objects $inc_objects," \
  "bytes $inc_bytes, median $g s; git / vorlan $(ratio "$g" "$n")"
n=$(secs "whole tree \\(first upload\\)" <<<"$out")
g=$(median "${whole[@]}")
echo "whole tree: vorlan median $n s; git pack-objects --revs --window=0 head: objects" \
  "$whole_objects, bytes $whole_bytes, median $g s; git / vorlan $(ratio "$g" "$n")"
