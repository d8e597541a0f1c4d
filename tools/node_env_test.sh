#!/usr/bin/env bash
# Tests tools/node_env.sh: a table of machine nodes and checkout nodes and npms (stand-in scripts
# that tell their version), each in a fresh copy of the script, with the node `node` must then
# name. PATH must stay as it was unless the checkout's node is chosen.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A stand-in node at $1: "-" for none, "broken" for one that fails, else the version it tells.
# Given a script instead, it runs it as a shell script, as the checkout's npm is run.
plant() {
  local path="$1" version="$2"
  [ "$version" != "-" ] || return 0
  mkdir -p "$(dirname "$path")"
  if [ "$version" = broken ]; then
    printf '#!/bin/bash\nexit 1\n' >"$path"
  else
    printf '#!/bin/bash\n[ "$1" = --version ] && echo %s && exit 0\nexec /bin/bash "$@"\n' \
      "$version" >"$path"
  fi
  chmod +x "$path"
}

# The checkout's npm at $1/bin/npm, as bootstrap links it: "ok" for one that runs on the node
# beside it, "-" for none, "broken" for one that fails.
plant_npm() {
  local dir="$1" state="$2"
  [ "$state" != "-" ] || return 0
  mkdir -p "$dir/bin" "$dir/lib/node_modules/npm/bin"
  local status=0
  [ "$state" = ok ] || status=1
  printf '#!/usr/bin/env node\necho 10.9.11\nexit %s\n' "$status" \
    >"$dir/lib/node_modules/npm/bin/npm-cli.js"
  chmod +x "$dir/lib/node_modules/npm/bin/npm-cli.js"
  ln -s ../lib/node_modules/npm/bin/npm-cli.js "$dir/bin/npm"
}

failures=0
total=0
# name, machine node, checkout node, checkout npm, the checkout's folder name, which one `node`
# must be: machine or checkout or none.
run_case() {
  local name="$1" machine="$2" private="$3" npm="$4" folder="$5" want="$6"
  local tree="$work/$total/$folder" bin="$work/$total/machine"
  total=$((total + 1))
  mkdir -p "$tree/tools" "$bin"
  cp "$here/node_env.sh" "$tree/tools/"
  plant "$bin/node" "$machine"
  plant "$tree/.cache/node/bin/node" "$private"
  plant_npm "$tree/.cache/node" "$npm"
  # PATH holds the machine's directory alone, outside the checkout, so a missing machine node is
  # really missing; the selection must get by with shell builtins (and the `env` of npm's first
  # line).
  local got
  got=$(PATH="$bin" "$BASH" -c '. "$1/tools/node_env.sh"; command -v node || echo none
    echo "$PATH"' _ "$tree")
  local expected=none path="$bin"
  [ "$want" = machine ] && expected="$bin/node"
  [ "$want" = checkout ] && expected="$tree/.cache/node/bin/node" &&
    path="$tree/.cache/node/bin:$bin"
  if [ "$got" != "$expected"$'\n'"$path" ]; then
    echo "FAIL $name: node and PATH are $got, want $want"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

run_case "machine 18, checkout 22" v18.19.0 v22.24.0 ok tree checkout
run_case "no machine node, checkout 22" - v22.24.0 ok tree checkout
run_case "machine 9 (a shorter number), checkout 20" v9.11.2 v20.0.0 ok tree checkout
run_case "machine 20, checkout 22" v20.0.0 v22.24.0 ok tree machine
run_case "machine 22, no checkout node" v22.1.0 - - tree machine
run_case "machine 18, no checkout node" v18.19.0 - - tree machine
run_case "machine 18, checkout node fails" v18.19.0 broken ok tree machine
run_case "machine 18, checkout 19" v18.19.0 v19.9.0 ok tree machine
run_case "machine fails, checkout 22" broken v22.24.0 ok tree checkout
run_case "nothing anywhere" - - - tree none
run_case "machine 18, checkout 22 without its npm" v18.19.0 v22.24.0 - tree machine
run_case "machine 18, checkout 22 whose npm fails" v18.19.0 v22.24.0 broken tree machine
run_case "no machine node, checkout 22 without its npm" - v22.24.0 - tree none
run_case "machine 18, checkout 22 in a path with ':'" v18.19.0 v22.24.0 ok a:b machine

echo "$((total - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
