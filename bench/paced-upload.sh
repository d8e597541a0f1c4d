#!/usr/bin/env bash
# Paced chunk sends of `vorlan-bench rpc-upload --rate L` against the loopback backend
# (tests/backend in --sink mode), over http:// (HTTP/1.1) and https:// (HTTP/2): for each rate L
# one file of about 5 s at L goes up as one chunk through the whole layer stack; the server's log
# gives the time from the body's first to its last byte, set beside size / L, and the benchmark
# process's CPU time is set beside the wall time (pacing must not busy-wait).
#
# Usage: paced-upload.sh [RATES...] (default 20480 1000000 10000000). Expects the release build
# in build/release, or the vorlan-bench named by VORLAN_BENCH; tools/bootstrap.sh must have run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(20480 1000000 10000000)
bench=$(bench_program)
bench_scratch
bench_start_backend "$scratch" --sink
export SSL_CERT_FILE=$ca
control="http://127.0.0.1:$http/control"

for rate in "${rates[@]}"; do
  bytes=$((rate * 5))
  head -c "$bytes" /dev/urandom >"$scratch/file"
  for scheme in http https; do
    if [ "$scheme" = http ]; then base="http://127.0.0.1:$http"; else base="https://localhost:$https"; fi
    curl -sS -X POST -d '{}' "$control/reset" >/dev/null
    out=$("$bench" rpc-upload "$base" "$scratch/file" --rate "$rate")
    curl -sS "$control/calls?count=1" >"$scratch/calls"
    python3 - "$scratch/calls" "$rate" "$scheme" "$out" <<'PY'
import json, re, sys
calls, rate, scheme, out = json.load(open(sys.argv[1])), int(sys.argv[2]), sys.argv[3], sys.argv[4]
c = calls[0]
first, last = c["pieces"][0][0], c["pieces"][-1][0]
body = c["bodyBytes"]
measured = (last - first) / 1000
expected = body / rate
wall = float(re.search(r"seconds=([0-9.]+)", out).group(1))
cpu = float(re.search(r"cpu_seconds=([0-9.]+)", out).group(1))
print(f"{scheme} rate {rate}: {body} bytes, first-to-last {measured:.3f} s, size/rate "
      f"{expected:.3f} s ({100 * (measured - expected) / expected:+.1f} %), wall {wall:.3f} s, "
      f"cpu {cpu:.3f} s ({100 * cpu / wall:.1f} % of wall)")
PY
  done
done
