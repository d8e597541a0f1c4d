# Sourced by every script that runs Node.js for the test backend (tools/bootstrap.sh,
# tests/backend/start.sh). The backend needs node 20 or later. When the `node` on PATH is missing
# or older, this puts <checkout>/.cache/node/bin first on PATH, where tools/bootstrap.sh keeps a
# node of its own and the npm that goes with it, provided that node is 20 or later and both run:
# a folder that lost part of its npm is left aside, so that bootstrap fetches it again.
# Children see the change too, so scripts with `#!/usr/bin/env node` run on the same node.
# PATH cannot carry a directory whose path holds a ':', so such a checkout's folder is never
# used; bootstrap refuses to fetch into it and says why.
# Sets vorlan_node_dir; runs no program but the `node`s it asks for their version and the
# checkout's npm.

vorlan_node_source="${BASH_SOURCE[0]}"
[[ "$vorlan_node_source" == */* ]] || vorlan_node_source="./$vorlan_node_source"
vorlan_node_dir="$(cd "${vorlan_node_source%/*}/.." && pwd)/.cache/node"
unset vorlan_node_source

# Prints the major version of the node named by $1, or 0 when it is missing or does not run.
vorlan_node_major() {
  local version
  version="$("$1" --version 2>/dev/null)" || version=""
  version="${version#v}"
  version="${version%%.*}"
  if [[ "$version" =~ ^[0-9]+$ ]]; then echo "$((10#$version))"; else echo 0; fi
}

# The checkout's npm is asked the way bootstrap runs it for npm ci: through its
# `#!/usr/bin/env node` line, with the checkout's node first on PATH.
if [ "$(vorlan_node_major node)" -lt 20 ] && [[ "$vorlan_node_dir" != *:* ]] &&
  [ "$(vorlan_node_major "$vorlan_node_dir/bin/node")" -ge 20 ] &&
  PATH="$vorlan_node_dir/bin:$PATH" "$vorlan_node_dir/bin/npm" --version >/dev/null 2>&1; then
  PATH="$vorlan_node_dir/bin:$PATH"
fi
