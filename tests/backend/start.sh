#!/usr/bin/env bash
# Starts the loopback test backend: start.sh DIR [--sink]
# Makes a CA and a certificate for localhost and 127.0.0.1 in DIR, regenerates the JavaScript
# messages when the .proto is newer than them, then runs the server in place of this shell, so
# its pid is this script's. The server prints {"http":P,"https":Q,"ca":"DIR/ca.crt"} when ready.
# Runs on the node tools/node_env.sh picks: the machine's when it is 20 or later, else the
# checkout's own that tools/bootstrap.sh fetched.
set -euo pipefail
# An exported CDPATH would take a cd with a relative path to a folder it names, and make cd
# print the folder into what the substitution captures.
unset CDPATH
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../tools/node_env.sh"
dir="$1"
shift

proto="$here/../../proto/lanterna/v1/codebase_snapshot.proto"
generated="$here/gen/lanterna/v1/codebase_snapshot_pb.js"
if [ ! -d "$here/node_modules" ]; then
  echo "start.sh: $here/node_modules is missing; run tools/bootstrap.sh" >&2
  exit 1
fi
if [ "$(vorlan_node_major node)" -lt 20 ]; then
  echo "start.sh: the test backend needs node 20 or later (found: $(node --version 2>/dev/null ||
    echo none)); run tools/bootstrap.sh" >&2
  exit 1
fi
if [ ! -f "$generated" ] || [ "$proto" -nt "$generated" ]; then
  # Generate beside, then rename, so that servers starting at once never read half a file.
  tmp="$(mktemp -d "$here/gen.XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  protoc --plugin=protoc-gen-es="$here/node_modules/.bin/protoc-gen-es" --es_out="$tmp" \
    --es_opt=target=js -I "$here/../../proto" "$proto"
  mkdir -p "$(dirname "$generated")"
  mv -f "$tmp/lanterna/v1/codebase_snapshot_pb.js" "$generated"
  rm -rf "$tmp"
  trap - EXIT
fi

cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=vorlan test CA" -keyout ca.key -out ca.crt \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.crt 2>/dev/null

exec node "$here/server.mjs" --dir "$dir" "$@"
