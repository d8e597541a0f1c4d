#!/usr/bin/env bash
# Tests tools/check_layers.sh: a table of planted includes, each in a fresh copy of the real
# source tree, with the verdict the check must give.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
check="$here/check_layers.sh"
repo="$(cd "$here/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
run_case() {  # name, file to plant, its line, expected exit status
  local name="$1" file="$2" line="$3" want="$4"
  local tree="$work/$name"
  mkdir -p "$tree"
  cp -r "$repo/src" "$tree/src"
  if [ -n "$file" ]; then
    mkdir -p "$(dirname "$tree/$file")"
    printf '#pragma once\n%s\n' "$line" >"$tree/$file"
  fi
  local got=0
  "$check" "$tree" >"$tree.out" 2>&1 || got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $name: exit $got, want $want"; sed 's/^/  /' "$tree.out"; failures=$((failures + 1))
  elif [ "$want" -ne 0 ] && ! grep -q "may not include" "$tree.out"; then
    echo "FAIL $name: no offending line named"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
  rm -rf "$tree"
}

run_case "tree as it is" "" "" 0
run_case "base includes git" src/base/planted.h '#include "src/git/object_id.h"' 1
run_case "storage includes scan" src/storage/planted.cc '#include "src/scan/planted.h"' 1
run_case "engine includes app, angle brackets" src/engine/planted.h '#  include <src/app/main.h>' 1
run_case "scan includes manager, indented" src/scan/planted.h '  #include "src/manager/x.h"' 1
run_case "server includes base" src/server/planted.h '#include "src/base/result.h"' 0
run_case "git includes itself" src/git/planted.h '#include "src/git/object_id.h"' 0
run_case "commented-out include" src/base/planted.h '// #include "src/app/main.h"' 0

total=8
echo "$((total - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
