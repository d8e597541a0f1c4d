#!/usr/bin/env bash
# One codebase turn of the upload flow (`vorlan-bench upload`) against the loopback backend
# (tests/backend in --sink mode), over http:// (HTTP/1.1) and https:// (HTTP/2):
# 1. a 64 MiB pack in one chunk, sent unlimited by a fresh estimate, beside curl posting the same
#    chunk request to the same endpoint;
# 2. a 256 MiB pack in 16 MiB chunks: the first goes unlimited and measures, the next ones go
#    paced at 15 % of that; each limited chunk's time is printed beside bytes / limit.
#
# Usage: upload-flow-vs-curl.sh. Expects the release build in build/release, or the vorlan-bench
# named by VORLAN_BENCH; tools/bootstrap.sh must have run (Node.js packages).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench=$(bench_program)
bench_scratch
bench_start_backend "$scratch" --sink
export SSL_CERT_FILE=$ca
control="http://127.0.0.1:$http/control"
chunk_rule() {
  curl -sS -X POST -d '{}' "$control/reset" >/dev/null
  curl -sS -X POST -d "{\"method\":\"CreatePackfileUpload\",\"rule\":{\"create\":{\"uploadRequired\":{\"uploadId\":\"bench\",\"chunkSize\":$1}}}}" \
    "$control/rules" >/dev/null
}
path=/lanterna.v1.CodebaseSnapshotService/UploadPackfileChunk
head -c $((64 * 1024 * 1024)) /dev/urandom >"$scratch/pack64"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$scratch/pack256"

for scheme in http https; do
  if [ "$scheme" = http ]; then base="http://127.0.0.1:$http" flags=(--http1.1)
  else base="https://localhost:$https" flags=(--http2 --cacert "$ca"); fi
  echo "== $scheme: 64 MiB in one chunk"
  chunk_rule $((64 * 1024 * 1024))
  "$bench" upload "$base" "$scratch/pack64" --chunk-size $((64 * 1024 * 1024)) \
    --write-request "$scratch/req" | grep '^chunk'
  bytes=$(stat -c %s "$scratch/req")
  start=$(date +%s.%N)
  curl -sS -o /dev/null "${flags[@]}" --data-binary @"$scratch/req" \
    -H 'content-type: application/proto' -H 'connect-protocol-version: 1' -H 'Expect:' \
    "$base$path"
  end=$(date +%s.%N)
  awk -v b="$bytes" -v a="$start" -v e="$end" 'BEGIN { printf "curl: %.1f MB/s\n", b / (e - a) / 1e6 }'
  echo "== $scheme: 256 MiB in 16 MiB chunks"
  chunk_rule $((16 * 1024 * 1024))
  "$bench" upload "$base" "$scratch/pack256" --chunk-size $((16 * 1024 * 1024))
done
