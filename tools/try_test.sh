#!/usr/bin/env bash
# Tests tools/try.sh against the program built beside it: try_test.sh VORLAN
# A table of stores that vorlan would refuse for the tree (try.sh must say why, fail, and leave
# the tree as it was), a table of TMPDIRs that lie in the tree (the temporary store must land
# outside it, or try.sh must refuse as for a store), a table of surroundings that try.sh must get
# through or name (a read-only or full TMPDIR, a --store that is a file, an exported CDPATH), then
# one run on a temporary store and one on a kept one, each of which must name its shadow
# repository truthfully.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
export VORLAN="$(realpath "$1")"
work="$(realpath "$(mktemp -d)")"  # physical, as try.sh prints its paths
trap 'rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home/tree/src" "$home/tree/tmp" "$home/elsewhere/snapshots/inner" "$home/decoy/tree" \
  "$work/small"
echo 'int main() {}' >"$home/tree/src/main.cc"
ln -s "$home/tree" "$home/link"
mkdir -p "$home/linked" && ln -s "$home/tree" "$home/linked/snapshots"
ln -s "$home/tree/tmp" "$home/tmplink"
echo 'a file' >"$home/file"
echo 'not this one' >"$home/decoy/tree/other.txt"

failures=0
total=0
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }

refused() {  # name, --store argument, directory argument (both relative to $home)
  local name="$1" store="$2" dir="$3" before after got=0
  total=$((total + 1))
  before=$(cd "$home" && find . | sort)
  (cd "$home" && "$here/try.sh" --store "$store" "$dir") >"$work/out" 2>&1 || got=$?
  after=$(cd "$home" && find . | sort)
  if [ "$got" -ne 2 ]; then
    fail "$name" "exit $got, want 2"; sed 's/^/  /' "$work/out"
  elif ! grep -q "refuses a tree .*its own snapshot storage" "$work/out"; then
    fail "$name" "no reason given"; sed 's/^/  /' "$work/out"
  elif [ "$before" != "$after" ]; then
    fail "$name" "files changed: $(diff <(echo "$before") <(echo "$after") | tr '\n' ' ')"
  else
    echo "ok   $name"
  fi
}

refused "store inside the tree" tree/.vorlan tree
refused "store is the tree" tree tree
refused "store inside the tree through a link" link/store tree
refused "store whose snapshots folder is a link to the tree" linked tree
refused "tree inside the store's snapshots" elsewhere elsewhere/snapshots/inner
refused "tree is the store's snapshots" elsewhere elsewhere/snapshots

shadow_line() { sed -n 's/^shadow repository: //p' "$work/out"; }

# A temporary store inside the tree would be refused by vorlan (invalid_codebases), so try.sh must
# put it outside the tree (and still remove it), or, when no temporary directory lies outside,
# refuse before anything is created.
temporary() {  # name, TMPDIR, directory (both relative to $home), outside|refused
  local name="$1" tmpdir="$2" dir="$3" want="$4" before after got=0 line path
  total=$((total + 1))
  before=$(cd "$home" && find . | sort)
  (cd "$home" && TMPDIR="$home/$tmpdir" "$here/try.sh" "$dir") >"$work/out" 2>&1 || got=$?
  after=$(cd "$home" && find . | sort)
  line=$(shadow_line)
  path=""
  [ -z "$line" ] || path=$(realpath -m -- "${line%% (*}")
  if [ "$want" = refused ] && [ "$got" -ne 2 ]; then
    fail "$name" "exit $got, want 2"; sed 's/^/  /' "$work/out"
  elif [ "$want" = refused ] && ! grep -q "refuses a tree .*its own snapshot storage" "$work/out"; then
    fail "$name" "no reason given"; sed 's/^/  /' "$work/out"
  elif [ "$want" = outside ] && [ "$got" -ne 0 ]; then
    fail "$name" "exit $got, want 0"; sed 's/^/  /' "$work/out"
  elif [ "$want" = outside ] && [[ -z "$path" || "$path" == "$home/tree/"* || -e "$path" ]]; then
    fail "$name" "temporary shadow repository inside the tree or left behind: $line"
  elif [ "$before" != "$after" ]; then
    fail "$name" "files changed: $(diff <(echo "$before") <(echo "$after") | tr '\n' ' ')"
  else
    echo "ok   $name"
  fi
}

temporary "TMPDIR inside the tree" tree/tmp tree outside
temporary "the tree is TMPDIR" tree tree outside
temporary "TMPDIR inside the tree through a link" tmplink tree outside
temporary "the tree is TMPDIR through a link" link tree outside
temporary "the tree is TMPDIR, named through a link" tree link outside
temporary "no temporary directory outside the tree" tree/tmp / refused

# Runs try.sh with the arguments given, with TMPDIR a tmpfs of 64 KiB, read-only or full, mounted
# at $work/small in a mount namespace of its own: as root, or as the root of a user namespace.
mount_ns=(unshare -m)
[ "$(id -u)" -eq 0 ] || mount_ns=(unshare -rm)
no_mount=""
"${mount_ns[@]}" mount -t tmpfs tmpfs "$work/small" 2>/dev/null ||
  no_mount="no tmpfs can be mounted here (${mount_ns[*]} mount failed)"
small_tmpfs() {  # ro|full, try.sh's arguments
  TMPDIR="$work/small" "${mount_ns[@]}" bash -c 'options=size=64k
    [ "$1" = full ] || options+=,ro
    mount -t tmpfs -o "$options" tmpfs "$TMPDIR" || exit 99
    [ "$1" = ro ] || head -c 1M /dev/zero >"$TMPDIR/fill" 2>/dev/null
    shift
    exec "$@"' _ "$1" "$here/try.sh" "${@:2}"
}
plain() { "$here/try.sh" "$@"; }
cdpath() { CDPATH="$home/decoy" "$here/try.sh" "$@"; }

# Surroundings that try.sh must get through, or say what is wrong with: run from $home, it must
# end with the status given, and its output hold the text given.
# How: small_tmpfs ro|full, plain or cdpath, then try.sh's arguments.
surroundings() {  # name, exit status, text, how
  local name="$1" want="$2" text="$3" got=0
  shift 3
  if [ "$1" = small_tmpfs ] && [ -n "$no_mount" ]; then
    echo "skip $name: $no_mount"
    return
  fi
  total=$((total + 1))
  (cd "$home" && "$@") >"$work/out" 2>&1 || got=$?
  if [ "$got" -ne "$want" ]; then
    fail "$name" "exit $got, want $want"; sed 's/^/  /' "$work/out"
  elif ! grep -qF -- "$text" "$work/out"; then
    fail "$name" "it does not say: $text"; sed 's/^/  /' "$work/out"
  else
    echo "ok   $name"
  fi
}

surroundings "a read-only TMPDIR: the next candidate holds the store" 0 "its tree holds 1 paths" \
  small_tmpfs ro tree
surroundings "a full TMPDIR: said that it has no room" 1 \
  "try: the temporary folder $work/small has no room left" small_tmpfs full tree
surroundings "--store names a file: said" 2 "try: the store $home/file is not a directory" \
  plain --store file tree
surroundings "--store lies under a file: said" 2 \
  "try: the store $home/file/store lies under $home/file, which is not a directory" \
  plain --store file/store tree
surroundings "an exported CDPATH: the tree named is the one snapshotted" 0 \
  "\"path\": \"$home/tree\"" cdpath tree

total=$((total + 1))
if ! "$here/try.sh" "$home/tree" >"$work/out" 2>&1; then
  fail "temporary store" "try.sh failed"; sed 's/^/  /' "$work/out"
else
  line=$(shadow_line)
  path=${line%% (*}
  if [ "$line" = "$path" ] || [[ "$line" != *"pass --store DIR to keep it"* ]]; then
    fail "temporary store" "no word that the repository goes: $line"
  elif [ -e "$path" ]; then
    fail "temporary store" "$path outlives the script"
  else
    echo "ok   temporary store"
  fi
fi

total=$((total + 1))
if ! "$here/try.sh" --store "$work/kept" "$home/tree" >"$work/out" 2>&1; then
  fail "kept store" "try.sh failed"; sed 's/^/  /' "$work/out"
else
  path=$(shadow_line)
  if [[ "$path" != "$work/kept/"* ]] || [ ! -d "$path/objects" ]; then
    fail "kept store" "shadow repository line names no kept repository: $path"
  else
    echo "ok   kept store"
  fi
fi

echo "$((total - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
