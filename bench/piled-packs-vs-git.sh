#!/usr/bin/env bash
# One-file snapshots where packs have piled up, through the program's frames
# (`vorlan-bench sidecar`), beside git doing the same, in one run, isolated HOME and git
# configuration. A quick loop of one-file snapshots leaves a shadow pack and a blob store pack per
# snapshot faster than a repack merges them (at most 64 a cycle), so after N snapshots some N packs
# lie in each directory, and every lookup and every listing of a pack directory meets them all.
# On a small generated tree (200 files), PACKS one-file snapshots in a row, each after a line is
# appended to the same file: the median of the first 100 and of the last 100. Beside it, git in a
# copy of the tree: the same edit, `git add -A && git commit -q`, then `git repack -q -d` (untimed),
# which leaves one pack per commit as well; the commit timed, the same two medians.
# Usage: bench/piled-packs-vs-git.sh [PACKS] (default 3000). Needs the release build in
# build/release, or VORLAN and VORLAN_BENCH naming the programs (VORLAN may be an older build of
# the program, to compare two versions with the same driver; NO_GIT=1 then leaves git out).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
packs=${1:-3000}
bench=$(bench_program)
program=${VORLAN:-$bench_root/build/release/src/app/vorlan}
bench_scratch
bench_isolate_git --identity

# The tree: 200 small files in 10 folders, the edited one among them.
bench_small_tree "$scratch/W" "$scratch/changed"
cp -a "$scratch/W" "$scratch/G"

# The median of the comma-separated numbers in $1, the first or the last 100 of them ($2).
median_of() {
  tr ',' '\n' <<<"$1" | { if [ "$2" = first ]; then head -n 100; else tail -n 100; fi; } |
    sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }'
}
count_packs() { find "$1" -path '*/objects/pack/*.pack' | wc -l; }

echo "== vorlan: $program (load: $(cut -d' ' -f1-3 /proc/loadavg))"
out=$("$bench" sidecar "$program" "$scratch/W" 1 --kind 1 --changes "$scratch/changed" \
  --change-runs "$packs")
each=$(sed -n 's/.*changed_snapshot_ms=\([0-9.,]*\).*/\1/p' <<<"$out")
echo "  one-file snapshot: first 100 median $(median_of "$each" first) ms," \
  "last 100 median $(median_of "$each" last) ms ($packs snapshots)"

[ "${NO_GIT:-0}" = 1 ] && exit 0
echo "== git $(git --version | cut -d' ' -f3) (load: $(cut -d' ' -f1-3 /proc/loadavg))"
git -C "$scratch/G" init -q
git -C "$scratch/G" config gc.auto 0
git -C "$scratch/G" add -A
git -C "$scratch/G" commit -q -m first
times=""
for r in $(seq "$packs"); do
  echo "/* pass $r */" >>"$scratch/G/d0/f0.txt"
  t0=$(date +%s%N)
  git -C "$scratch/G" add -A
  git -C "$scratch/G" commit -q -m "pass $r"
  t1=$(date +%s%N)
  git -C "$scratch/G" repack -q -d
  times+="${times:+,}$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')"
done
echo "  git add -A && git commit -q: first 100 median $(median_of "$times" first) ms," \
  "last 100 median $(median_of "$times" last) ms ($(count_packs "$scratch/G") packs)"
