#!/usr/bin/env bash
# Times `vorlan-bench rpc-upload` beside curl sending the same requests to the same loopback
# backend (tests/backend in --sink mode), over http:// (HTTP/1.1) and https:// (HTTP/2): FILE
# goes up as 64 MiB UploadPackfileChunk requests; curl posts the first chunk's encoded request as
# many times, one URL per chunk on one connection. Runs alternate; prints each run and the
# medians in MB/s.
#
# Usage: upload-vs-curl.sh [RUNS] [MIB]. Expects the release build in build/release, or the
# vorlan-bench named by VORLAN_BENCH; tools/bootstrap.sh must have run (Node.js packages).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=${1:-3}
mib=${2:-256}
bench=$(bench_program)
bench_scratch
bench_start_backend "$scratch" --sink
export SSL_CERT_FILE=$ca

head -c $((mib * 1024 * 1024)) /dev/urandom >"$scratch/file"
chunks=$(((mib + 63) / 64))
"$bench" rpc-upload "http://127.0.0.1:$http" "$scratch/file" --write-request "$scratch/req" \
  >/dev/null
path=/lanterna.v1.CodebaseSnapshotService/UploadPackfileChunk
bytes=$(stat -c %s "$scratch/req")

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }

for scheme in http https; do
  if [ "$scheme" = http ]; then base="http://127.0.0.1:$http" flags=(--http1.1)
  else base="https://localhost:$https" flags=(--http2 --cacert "$ca"); fi
  urls=()
  for _ in $(seq "$chunks"); do urls+=("$base$path"); done
  ours=() theirs=()
  for run in $(seq "$runs"); do
    o=$("$bench" rpc-upload "$base" "$scratch/file" | sed 's/.*MB\/s=//')
    start=$(date +%s.%N)
    curl -sS -o /dev/null "${flags[@]}" --data-binary @"$scratch/req" \
      -H 'content-type: application/proto' -H 'connect-protocol-version: 1' -H 'Expect:' \
      "${urls[@]}"
    end=$(date +%s.%N)
    t=$(mbps $((bytes * chunks)) "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')")
    ours+=("$o") theirs+=("$t")
    echo "$scheme run $run (load $(cut -d' ' -f1 /proc/loadavg)): vorlan ${o} MB/s, curl ${t} MB/s"
  done
  mo=$(median "${ours[@]}") mt=$(median "${theirs[@]}")
  echo "$scheme median: vorlan $mo MB/s, curl $mt MB/s, ratio $(awk -v a="$mo" -v b="$mt" \
    'BEGIN { printf "%.2f", a / b }')"
done
