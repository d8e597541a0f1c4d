#!/usr/bin/env bash
# The program through its frames (`vorlan-bench sidecar`) beside git, in one run, on two copies (or one) of
# a tree side by side in one codebase root (the kernel tree of bench/corpus.sh by default), hot
# cache, isolated HOME and git configuration, runs alternating between the two, medians; all
# cores, then two (taskset -c 0,1):
#   - first snapshot: "apply_codebase_specs" of a new codebase (kind 1) until its start-up pass is
#     done, beside `git add -A && git commit -q` on a fresh index in a fresh git dir (gc.auto=0,
#     the program's built-in ignore defaults in info/exclude);
#   - "snapshot" after a line is appended to the same 100 tracked files (watcher running), beside
#     `git add -A && git commit -q` after the same change; "snapshot" with no change;
#   - once, on all cores: the program's CPU time over IDLE seconds with no edit and its resident
#     size with the whole root tracked; then "flush_pending_uploads" of the first snapshots to the
#     loopback test backend (tests/backend, told to ask for 64 MiB chunks), with the throughput
#     the server saw: the first chunk (sent at full speed; the uploader paces the chunks after it
#     to 15 % of the throughput it measured) and the whole upload, beside
#     `curl --data-binary @pack` of the same pack to the same endpoint.
# Usage: bench/sidecar-vs-git.sh [TREE] [RUNS] [IDLE] (defaults: kernel tree, 3, 120). COPIES=1
# in the environment takes one copy of the tree instead of two (the time figures on the tree
# itself; two copies are for the figures that want 100,000 files and more).
# Needs the release build in build/release (or VORLAN and VORLAN_BENCH naming the programs) and
# tools/bootstrap.sh's Node.js packages.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tree=$(bench_tree "${1:-}")
runs=${2:-3}
idle=${3:-120}
bench=$(bench_program)
program=${VORLAN:-$bench_root/build/release/src/app/vorlan}
bench_scratch
bench_isolate_git --identity
export GIT_CONFIG_GLOBAL=/dev/null
W=$scratch/W
mkdir -p "$W"
copies=${COPIES:-2}
cp -a "$tree" "$W/a"
[ "$copies" = 1 ] || cp -a "$tree" "$W/b"
find "$W" -type f -print0 | xargs -0 cat >/dev/null # hot cache
G=$scratch/g/.git

now_ms() { echo $(($(date +%s%N) / 1000000)); }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
files=$(find "$W" -type f | wc -l)

mkdir -p "$scratch/backend"
bench_start_backend "$scratch/backend" 2>"$scratch/backend.err"
backend=http://127.0.0.1:$http
curl -sS -o /dev/null -d '{"method": "CreatePackfileUpload", "rule": {"create":
  {"uploadRequired": {"uploadId": "bench", "chunkSize": 67108864}}}}' "$backend/control/rules"

# The git side of one run: a fresh git dir, the first add and commit timed, then RUNS changes of
# the 100 files, each add and commit timed. Prints "FIRST_MS CHANGE_MS...".
git_run() {
  rm -rf "$scratch/g"
  bench_init_git "$scratch/g"
  local t0 first changes=()
  t0=$(now_ms)
  "$@" bash -c 'git --git-dir="$0" --work-tree="$1" add -A &&
    git --git-dir="$0" --work-tree="$1" commit -q -m base' "$G" "$W"
  first=$(($(now_ms) - t0))
  for i in $(seq 5); do
    bench_append_line "$W" "$scratch/changed" "$i"
    t0=$(now_ms)
    "$@" bash -c 'git --git-dir="$0" --work-tree="$1" add -A &&
      git --git-dir="$0" --work-tree="$1" commit -q -m s' "$G" "$W"
    changes+=("$(($(now_ms) - t0))")
  done
  echo "$first $(median "${changes[@]}")"
}

# The list of changed files: 100 tracked C files spread over the copies.
bench_init_git "$scratch/list"
git --git-dir="$scratch/list/.git" --work-tree="$W" add -A
git --git-dir="$scratch/list/.git" ls-files '*.c' >"$scratch/all-c"
step=$(($(wc -l <"$scratch/all-c") / 100))
awk -v s=$((step > 0 ? step : 1)) 'NR % s == 0 && n++ < 100' "$scratch/all-c" >"$scratch/changed"
rm -rf "$scratch/list"

echo "sidecar-vs-git: $files files in $copies cop$([ "$copies" = 1 ] && echo y || echo ies) of $tree; $(date -u '+%F %H:%M UTC');" \
  "$(nproc) cores"
once=()
for label in "all cores" "2 cores"; do
  pin=(env)
  [ "$label" = "2 cores" ] && pin=(taskset -c "$bench_two_cores")
  apply=() first=() change=() nochange=() git_first=() git_change=()
  for run in $(seq "$runs"); do
    extra=()
    if [ "$label" = "all cores" ] && [ "$run" = 1 ]; then
      extra=(--idle "$idle" --backend "$backend")
    fi
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    out=$("${pin[@]}" "$bench" sidecar "$program" "$W" 20 --kind 1 --changes "$scratch/changed" \
      --change-runs 5 "${extra[@]}")
    echo "  $label, run $run (load $load): $out"
    apply+=("$(field apply_ms "$out")") first+=("$(field first_snapshot_ms "$out")")
    change+=("$(field changed_snapshot_median_ms "$out")")
    nochange+=("$(field nochange_snapshot_median_ms "$out")")
    [ ${#extra[@]} -gt 0 ] && once=("$out")
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    read -r gf gc < <(git_run "${pin[@]}")
    echo "  $label, run $run (load $load): git first add+commit ${gf} ms," \
      "after 100 changed ${gc} ms"
    git_first+=("$gf") git_change+=("$gc")
  done
  ma=$(median "${apply[@]}") mg=$(median "${git_first[@]}")
  mc=$(median "${change[@]}") mgc=$(median "${git_change[@]}")
  echo "== $label: first snapshot (apply) $ma ms vs git $mg ms ($(awk -v a="$ma" -v b="$mg" \
    'BEGIN { printf "%.2f", b / a }')x); snapshot after 100 changed $mc ms vs git $mgc ms" \
    "($(awk -v a="$mc" -v b="$mgc" 'BEGIN { printf "%.1f", b / a }')x); no-change snapshot" \
    "$(median "${nochange[@]}") ms; full scan snapshot $(median "${first[@]}") ms"
done

out=${once[0]}
echo "== idle ${idle} s: CPU $(field idle_cpu_ms "$out") ms; RSS $(field rss_kib "$out") KiB" \
  "(peak $(field hwm_kib "$out") KiB) with $files files tracked"

# The upload as the server saw it: the pack's size, the first chunk's body size and the time from
# its arrival to its end, and the time from the first chunk's arrival to the last chunk's end.
read -r pack bytes first first_span span chunks < <(python3 - "$backend" <<'EOF'
import json, sys, urllib.request
calls = json.load(urllib.request.urlopen(sys.argv[1] + "/control/calls"))
chunks = [c for c in calls if c["method"] == "UploadPackfileChunk"]
done = [c for c in calls if c["method"] == "CompletePackfileUpload"][-1]
print(done["answer"]["stored"], done["answer"]["bytes"], chunks[0]["bodyBytes"],
      chunks[0]["endedMs"] - chunks[0]["arrivedMs"],
      chunks[-1]["endedMs"] - chunks[0]["arrivedMs"], len(chunks))
EOF
)
ours=$(awk -v b="$first" -v ms="$first_span" 'BEGIN { printf "%.1f", b / ms / 1e3 }')
whole=$(awk -v b="$bytes" -v ms="$span" 'BEGIN { printf "%.1f", b / ms / 1e3 }')
theirs=()
for _ in 1 2 3; do
  t0=$(date +%s%N)
  curl -sS -o /dev/null --http1.1 --data-binary @"$pack" -H 'content-type: application/proto' \
    -H 'connect-protocol-version: 1' -H 'Expect:' \
    "$backend/lanterna.v1.CodebaseSnapshotService/UploadPackfileChunk"
  t1=$(date +%s%N)
  theirs+=("$(awk -v b="$bytes" -v ns="$((t1 - t0))" 'BEGIN { printf "%.1f", b / ns * 1e3 }')")
done
mt=$(median "${theirs[@]}")
echo "== upload of the first snapshots' pack ($bytes bytes, $chunks chunks): flush round trip" \
  "$(field flush_ms "$out") ms; first chunk (full speed) $ours MB/s, whole upload (paced) $whole" \
  "MB/s; curl ${theirs[*]} MB/s (median $mt); full speed / curl" \
  "$(awk -v a="$ours" -v b="$mt" 'BEGIN { printf "%.2f", a / b }')"
