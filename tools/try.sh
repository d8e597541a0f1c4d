#!/usr/bin/env bash
# Shows vorlan at work on one directory: starts the release build of the program on pipes, sends
# the requests an editor sends (initialize, apply_codebase_specs, snapshot, get_state, shutdown),
# prints each request and response as readable JSON with the time it took, then the shadow
# repository's last snapshot commit and how many paths its tree holds.
#
#   tools/try.sh [--store PATH] [--backend] [DIR]
#
# DIR defaults to the current directory. Snapshots go to a fresh temporary storage root, removed
# at the end, unless --store names one outside DIR (it is kept, so a second run on it shows stable
# identities). The temporary root goes in the first of $TMPDIR, /tmp and /var/tmp that lies
# outside DIR and takes a new folder; when none lies outside, try.sh refuses. --backend also
# starts the loopback test server of tests/backend and uploads the snapshot to it. Builds
# nothing: run `cmake --preset release && cmake --build --preset release`.
set -euo pipefail
# An exported CDPATH would take this script's cd with a relative path to a folder it names.
unset CDPATH

repo=$(cd "$(dirname "$0")/.." && pwd)
vorlan=${VORLAN:-$repo/build/release/src/app/vorlan}
store=""
backend=0
dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --store) [ $# -ge 2 ] || { echo "try: --store needs a path" >&2; exit 2; }; store=$2; shift 2 ;;
    --backend) backend=1; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "try: unknown option $1" >&2; exit 2 ;;
    *) [ -z "$dir" ] || { echo "try: only one directory, please" >&2; exit 2; }; dir=$1; shift ;;
  esac
done
dir=${dir:-.}

if [ ! -e "$dir" ]; then
  echo "try: $dir does not exist" >&2; exit 2
fi
if [ ! -d "$dir" ]; then
  echo "try: $dir is not a directory" >&2; exit 2
fi
if [ ! -x "$vorlan" ]; then
  echo "try: $vorlan is missing; build it with" >&2
  echo "  cmake --preset release && cmake --build --preset release" >&2
  exit 2
fi
dir=$(cd "$dir" && pwd -P)
# vorlan refuses (invalid_codebases) a codebase that is, holds or lies inside its snapshot storage:
# it would snapshot its own snapshots. Say so before anything is created. Paths are compared
# resolved, as vorlan sees them.
within() { [ "$1" = "$2" ] || [ "$2" = / ] || [[ "$1" == "$2"/* ]]; }
if [ -n "$store" ]; then
  # The storage is $store/snapshots, which may itself be a link. realpath -m resolves the part of
  # the path that exists and creates nothing.
  store=$(realpath -m -- "$store")
  # mkdir would only say "File exists" or "Not a directory".
  existing=$store
  while [ ! -e "$existing" ]; do existing=$(dirname -- "$existing"); done
  if [ ! -d "$existing" ]; then
    where="is not a directory"
    [ "$existing" = "$store" ] || where="lies under $existing, which is not a directory"
    echo "try: the store $store $where; pass a --store that is a directory or does not exist" \
      "yet." >&2
    exit 2
  fi
  snapshots=$(realpath -m -- "$store/snapshots")
  if within "$snapshots" "$dir"; then
    where="lies inside $dir"
    [ "$snapshots" != "$dir" ] || where="is $dir"
    echo "try: the store $store keeps its snapshots in $snapshots, which $where, the tree to" \
      "snapshot; vorlan refuses a tree that holds its own snapshot storage. Pass a --store" \
      "outside $dir." >&2
    exit 2
  fi
  if within "$dir" "$snapshots"; then
    where="lies inside"
    [ "$dir" != "$snapshots" ] || where="is"
    echo "try: $dir $where $snapshots, where vorlan keeps its snapshots; vorlan refuses" \
      "a tree inside its own snapshot storage. Pick another directory or --store." >&2
    exit 2
  fi
fi
# The temporary folder holds the storage when there is no --store, and the backend's files: it is
# fresh, so only a DIR that holds it is a problem (vorlan would refuse the storage, or snapshot the
# backend's files). TMPDIR (or the /tmp it defaults to) may be DIR or lie inside it, or be
# read-only: fall back to the usual places and take the first that, resolved, lies outside DIR and
# takes a new folder.
tmp=""
tried=()
failed=""
for candidate in "${TMPDIR:-/tmp}" /tmp /var/tmp; do
  resolved=$(cd "$candidate" 2>/dev/null && pwd -P) || continue
  ! within "$resolved" "$dir" || continue
  [[ " ${tried[*]} " != *" $resolved "* ]] || continue
  tried+=("$resolved")
  if scratch=$(mktemp -d "$resolved/vorlan-try.XXXXXX" 2>&1); then
    tmp=$resolved
    break
  fi
  failed+="${failed:+, }$resolved (${scratch##*: })"
done
if [ ${#tried[@]} -eq 0 ]; then
  echo "try: none of TMPDIR, /tmp and /var/tmp is a directory outside $dir, and vorlan" \
    "refuses a tree that holds its own snapshot storage. Set TMPDIR or pass a --store" \
    "outside $dir." >&2
  exit 2
fi
if [ -z "$tmp" ]; then
  echo "try: no temporary folder can be made in $failed; set TMPDIR to a folder where one" \
    "can." >&2
  exit 1
fi

server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
if [ -z "$store" ]; then
  store=$scratch/store
else
  mkdir -p "$store"
  store=$(cd "$store" && pwd -P)
fi

backend_url=""
if [ "$backend" -eq 1 ]; then
  mkdir -p "$scratch/backend"
  "$repo/tests/backend/start.sh" "$scratch/backend" > "$scratch/backend/ports" 2> "$scratch/backend/log" &
  server_pid=$!
  for _ in $(seq 1 300); do
    [ -s "$scratch/backend/ports" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$scratch/backend/log" >&2; exit 1; }
    sleep 0.1
  done
  port=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["http"])' \
    "$scratch/backend/ports")
  backend_url="http://127.0.0.1:$port/"
  echo "test backend listening at $backend_url"
fi

python3 - "$vorlan" "$dir" "$store" "$scratch" "$backend_url" "$tmp" <<'PY'
import json, os, struct, subprocess, sys, time

vorlan, tree, store, scratch, backend_url, tmp = sys.argv[1:7]
env = dict(os.environ)
proc = subprocess.Popen([vorlan], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
next_id = 0

def no_room():
    """A note for a failed request when the temporary folder, which holds the storage, is full:
    vorlan's answer then names only the kind of its error (state_io, for one)."""
    if store != os.path.join(scratch, "store"):
        return ""
    room = os.statvfs(scratch)
    free = room.f_bavail * room.f_frsize
    if free >= 1 << 20 and (room.f_files == 0 or room.f_favail > 0):
        return ""
    return (f"\ntry: the temporary folder {tmp} has no room left ({free // 1024} KiB free);"
            " free some, or set TMPDIR to a folder with room")

def call(method, params):
    global next_id
    next_id += 1
    request = {"id": next_id, "method": method, "params": params}
    body = json.dumps(request).encode()
    print(f"\n>>> {method}")
    print(json.dumps(request, indent=2, ensure_ascii=False))
    start = time.monotonic()
    proc.stdin.write(struct.pack(">I", len(body)) + body)
    proc.stdin.flush()
    head = proc.stdout.read(4)
    if len(head) < 4:
        sys.exit(f"try: vorlan ended without answering {method} (exit status {proc.wait()})")
    (length,) = struct.unpack(">I", head)
    response = json.loads(proc.stdout.read(length))
    elapsed = time.monotonic() - start
    print(f"<<< {elapsed * 1000:.1f} ms")
    print(json.dumps(response, indent=2, ensure_ascii=False))
    if not response.get("ok") and method != "shutdown":
        proc.stdin.close()
        if backend_url:
            import urllib.request
            with urllib.request.urlopen(backend_url + "control/calls", timeout=10) as r:
                print("the test backend saw:", json.dumps(json.loads(r.read()), indent=2))
        sys.exit(f"try: {method} failed: {response.get('error')}{no_room()}")
    return response.get("result")

init = {
    "authId": "try",
    "codebaseUuidStatePath": os.path.join(store, "state", "codebase-uuids.json"),
    "snapshotsBaseDir": os.path.join(store, "snapshots"),
    "environment": 1,
}
if backend_url:
    init["backendUrl"] = backend_url
call("initialize", init)
# Kind 1: a plain source tree (kind 0, "unspecified", is snapshotted but never uploaded).
applied = call("apply_codebase_specs", {"codebases": [{"path": tree, "kind": 1}]})
if applied["rejected"]:
    proc.stdin.close()
    sys.exit(f"try: vorlan did not take {tree}")
call("snapshot", {"reason": {"type": "MANUAL"}})
state = call("get_state", {})
if backend_url:
    call("flush_pending_uploads", {"authToken": "try", "requestHeaders": {"x-try": "1"}})
    import urllib.request
    with urllib.request.urlopen(backend_url + "control/calls", timeout=10) as r:
        calls = json.loads(r.read())
    print("\nthe test backend received:")
    for c in calls:
        answer = c.get("answer") or {}
        extra = f" (pack stored, verified: {answer['verified']})" if "verified" in answer else ""
        print(f"  {c['method']} over HTTP/{c['httpVersion']}{extra}")
call("shutdown", {})
proc.stdin.close()
status = proc.wait()
print(f"\nvorlan exited with status {status}")

uuid = state["state"]["tracked"][0]["codebaseUuid"]
shadow = os.path.join(store, "snapshots", "codebases", uuid)
# The shadow repository keeps no HEAD of its own; look at it through a scratch repository that
# borrows its objects.
view = os.path.join(scratch, "view.git")
subprocess.run(["git", "init", "-q", "--bare", view], check=True)
with open(os.path.join(view, "objects", "info", "alternates"), "w") as f:
    f.write(os.path.join(shadow, "objects") + "\n")
git = ["git", "--git-dir", view]
ref = "refs/quokka/snapshots/head"
head = None
ref_file = os.path.join(shadow, ref)
if os.path.isfile(ref_file):
    head = open(ref_file).read().strip()
else:
    packed = os.path.join(shadow, "packed-refs")
    if os.path.isfile(packed):
        for line in open(packed):
            if line.rstrip("\n").endswith(" " + ref):
                head = line.split()[0]
if head is None:
    sys.exit(f"try: no snapshot reference in {shadow}")
kept = "" if store != os.path.join(scratch, "store") else \
    " (removed when this script ends; pass --store DIR to keep it)"
print(f"\nshadow repository: {shadow}{kept}")
print(f"last snapshot commit {head}:")
sys.stdout.flush()
subprocess.run(git + ["cat-file", "commit", head], check=True)
names = subprocess.run(git + ["ls-tree", "-r", "--name-only", head], check=True,
                       capture_output=True).stdout
count = names.count(b"\n")
print(f"\n\nits tree holds {count} paths")
PY
