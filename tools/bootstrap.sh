#!/usr/bin/env bash
# Installs every Debian package that vorlan's build, tests and benchmarks need, then the test
# backend's Node.js packages. Idempotent: when everything is present already, it changes nothing
# and touches no network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git util-linux python3
  zlib1g-dev libisal-dev libssl-dev librust-sha1collisiondetection-dev
  libre2-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libboost1.81-dev
  clang-format
  libcurl4-openssl-dev libprotobuf-dev protobuf-compiler openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends \
    "${missing[@]}"
fi

# The loopback backend of the upload tests runs on Node.js 20 or later (Debian 12's is 18).
backend="$(cd "$(dirname "$0")/.." && pwd)/tests/backend"
node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
if [ "$node_major" -lt 20 ]; then
  echo "bootstrap: tests/backend needs node 20 or later (found: $(node --version 2>/dev/null ||
    echo none)); install it, for example from nodejs.org, and run this again" >&2
  exit 1
fi
if [ ! -d "$backend/node_modules" ] || [ "$backend/package-lock.json" -nt "$backend/node_modules" ]; then
  (cd "$backend" && npm ci --no-audit --no-fund && touch node_modules)
fi
