#!/usr/bin/env bash
# The start of a codebase with a long history while damaged packs lie beside its real ones, each
# start a fresh process on the same storage, through the program's frames (`vorlan-bench sidecar
# --state`), isolated HOME and git configuration. The program builds the history: on a small
# generated tree (200 files), or a hot copy of TREE, COMMITS one-file snapshots, each after a line
# is appended to the same file; then it is stopped. RUNS starts follow as the storage is, then
# DAMAGED damaged packs are laid in each of the repository's pack directory and the blob store's,
# as a power loss leaves a pack: copies of real packs under new names whose files disagree (see
# lay_damaged). The copied packs stay, so nothing the history needs is lost. Then RUNS starts
# again.
# Each start is timed from "initialize" to the answer to its first "snapshot" (initialize,
# apply_codebase_specs with the start-up pass, the snapshot) and printed with the packs of each
# directory at its start, whether its open found a loss to judge in the known-packs record, and
# whether the record held the "check" mark at any time of the run (a loss found at the open or by
# a pass: the whole history is then judged); then the medians.
# Usage: bench/damaged-packs-start.sh [RUNS] [COMMITS] [DAMAGED] [TREE] (default 5, 1000, 4, the
# generated tree; the kernel tree is "$(bench/corpus.sh)"). Needs the release build in
# build/release, or VORLAN and VORLAN_BENCH naming the programs (VORLAN may be another build of
# the program, to compare two versions with the same driver).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=${1:-5}
commits=${2:-1000}
damaged=${3:-4}
bench=$(bench_program)
program=${VORLAN:-$bench_root/build/release/src/app/vorlan}
bench_scratch
bench_isolate_git --identity

if [ -n "${4:-}" ]; then
  # A hot copy of TREE; the edited file is its first C file (or first file) in name order.
  bench_hot_copy "$(bench_tree "$4")" "$scratch/W"
  (cd "$scratch/W" && find . -name '*.c' -type f | sort | sed -n '1s/^..//p') >"$scratch/changed"
  [ -s "$scratch/changed" ] ||
    (cd "$scratch/W" && find . -type f ! -path './.git/*' | sort | sed -n '1s/^..//p') \
      >"$scratch/changed"
else
  # The tree: 200 small files in 10 folders, the edited one among them.
  bench_small_tree "$scratch/W" "$scratch/changed"
fi
S=$scratch/S

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
count_packs() { find "$1" -maxdepth 1 -name 'pack-*.pack' | wc -l; }

echo "== $program: the history, $commits one-file snapshots (load: $(cut -d' ' -f1-3 /proc/loadavg))"
"$bench" sidecar "$program" "$scratch/W" 1 --kind 1 --changes "$scratch/changed" \
  --change-runs "$commits" --state "$S" >/dev/null
shadow=$(dirname "$(find "$S/snapshots/codebases" -name known-packs)")
blobs=$(find "$S/snapshots/roots" -mindepth 2 -maxdepth 2 -name objects)

# RUNS starts, each line: its time, its parts, the packs lying, whether it judged the history.
starts() { # LABEL
  echo "== $1 (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  local all=() line verdict total lying
  for r in $(seq "$runs"); do
    verdict=$("$bench" known-packs "$shadow" "$blobs")
    lying="$(count_packs "$shadow/objects/pack") shadow, $(count_packs "$blobs/pack") blob store"
    line=$("$bench" sidecar "$program" "$scratch/W" 1 --kind 1 --state "$S" --watch-mark "$shadow")
    total=$(awk -v a="$(field init_ms "$line")" -v b="$(field apply_ms "$line")" \
      -v c="$(field first_snapshot_ms "$line")" 'BEGIN { printf "%.2f", (a + b + c) / 1e3 }')
    all+=("$total")
    echo "  run $r: $total s (initialize $(field init_ms "$line") ms," \
      "start-up pass $(field apply_ms "$line") ms, snapshot $(field first_snapshot_ms "$line") ms);" \
      "packs at its start: $lying; loss found at the open:" \
      "$([ "$(field loss "x $verdict")" = 1 ] && echo yes || echo no);" \
      "check mark written: $([ "$(field check_mark "$line")" = 1 ] && echo yes || echo no)"
  done
  echo "  median $(median "${all[@]}") s"
}

# Copies of the first COUNT packs of PACK_DIR under new names, damaged in turn: the data file's
# last 20 bytes (its checksum) zeroed, the data file cut to half, the data file emptied, the index
# cut to half.
lay_damaged() { # PACK_DIR COUNT
  local i src copy
  for i in $(seq "$2"); do
    src=$(find "$1" -maxdepth 1 -name 'pack-*.pack' | sort | sed -n "${i}p")
    src=${src%.pack}
    copy=$1/pack-$(echo "damaged $1 $i" | sha1sum | cut -c1-40)
    cp "$src.idx" "$copy.idx"
    cp "$src.pack" "$copy.pack"
    case $((i % 4)) in
      1) dd if=/dev/zero of="$copy.pack" bs=1 count=20 seek=$(($(stat -c %s "$copy.pack") - 20)) \
        conv=notrunc status=none ;;
      2) truncate -s $(($(stat -c %s "$copy.pack") / 2)) "$copy.pack" ;;
      3) truncate -s 0 "$copy.pack" ;;
      0) truncate -s $(($(stat -c %s "$copy.idx") / 2)) "$copy.idx" ;;
    esac
  done
}

starts "starts, no damaged pack"
lay_damaged "$shadow/objects/pack" "$damaged"
lay_damaged "$blobs/pack" "$damaged"
starts "starts, $damaged damaged packs in each pack directory"
