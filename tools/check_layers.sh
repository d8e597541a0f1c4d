#!/usr/bin/env bash
# Fails when a library folder includes a folder later in the layering order
#   base, git, ignore, storage, scan, engine, manager, upload, server, app
# (each folder may use only those before it), naming every offending line.
# Usage: tools/check_layers.sh [SOURCE_ROOT]   (default: the repository holding this script)
set -euo pipefail

# An exported CDPATH would take a cd with a relative path to a folder it names, and make cd
# print the folder into what the substitution captures.
unset CDPATH
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
layers="base git ignore storage scan engine manager upload server app"

cd "$root"
dirs=()
for d in $layers; do [ -d "src/$d" ] && dirs+=("src/$d"); done
[ ${#dirs[@]} -gt 0 ] || { echo "check_layers: no src/ folders under $root" >&2; exit 2; }

# Lines "src/FROM/file:N:#include "src/TO/..."", judged in one pass.
{ grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]src/[a-z_]+/' \
  --include='*.h' --include='*.cc' "${dirs[@]}" || true; } |
  awk -v layers="$layers" '
    BEGIN { n = split(layers, order, " "); for (i = 1; i <= n; i++) rank[order[i]] = i }
    {
      split($0, path, "/"); from = path[2]
      text = $0; sub(/^[^:]*:[0-9]+:/, "", text)
      match(text, /[<"]src\/[a-z_]+\//); to = substr(text, RSTART + 5, RLENGTH - 6)
      if ((to in rank) && rank[to] > rank[from]) {
        printf "check_layers: src/%s may not include src/%s: %s\n", from, to, $0 > "/dev/stderr"
        bad = 1
      }
    }
    END {
      if (bad) exit 1
      print "check_layers: every folder includes only the folders before it"
    }'
