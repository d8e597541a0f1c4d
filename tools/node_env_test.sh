#!/usr/bin/env bash
# Tests tools/node_env.sh: a table of machine nodes and checkout nodes (stand-in scripts that only
# tell their version), each in a fresh copy of the script, with the node `node` must then name.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A stand-in node at $1: "-" for none, "broken" for one that fails, else the version it tells.
plant() {
  local path="$1" version="$2"
  [ "$version" != "-" ] || return 0
  mkdir -p "$(dirname "$path")"
  if [ "$version" = broken ]; then
    printf '#!/bin/bash\nexit 1\n' >"$path"
  else
    printf '#!/bin/bash\n[ "$1" = --version ] && echo %s && exit 0\nexit 1\n' "$version" >"$path"
  fi
  chmod +x "$path"
}

failures=0
total=0
run_case() {  # name, machine node, checkout node, which one `node` must be: machine or checkout
  local name="$1" machine="$2" private="$3" want="$4"
  local tree="$work/case$total"
  total=$((total + 1))
  mkdir -p "$tree/tools" "$tree/machine"
  cp "$here/node_env.sh" "$tree/tools/"
  plant "$tree/machine/node" "$machine"
  plant "$tree/.cache/node/bin/node" "$private"
  # PATH holds the machine's directory alone, so a missing machine node is really missing; the
  # selection must get by with shell builtins.
  local got
  got=$(PATH="$tree/machine" "$BASH" -c '. "$1/tools/node_env.sh"; command -v node || echo none' \
    _ "$tree")
  local expected=none
  [ "$want" = machine ] && expected="$tree/machine/node"
  [ "$want" = checkout ] && expected="$tree/.cache/node/bin/node"
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name: node is $got, want $want"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

run_case "machine 18, checkout 22" v18.19.0 v22.24.0 checkout
run_case "no machine node, checkout 22" - v22.24.0 checkout
run_case "machine 9 (a shorter number), checkout 20" v9.11.2 v20.0.0 checkout
run_case "machine 20, checkout 22" v20.0.0 v22.24.0 machine
run_case "machine 22, no checkout node" v22.1.0 - machine
run_case "machine 18, no checkout node" v18.19.0 - machine
run_case "machine 18, checkout node fails" v18.19.0 broken machine
run_case "machine 18, checkout 19" v18.19.0 v19.9.0 machine
run_case "machine fails, checkout 22" broken v22.24.0 checkout
run_case "nothing anywhere" - - none

echo "$((total - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
