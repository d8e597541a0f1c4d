#!/usr/bin/env bash
# Prints the path of the large benchmark tree: the Linux kernel sources of Debian's
# linux-source-6.1, unpacked once into a cache directory. Debian appends a packaging block to the
# tree's top-level .gitignore ("# Debian packaging" to the end); it is removed so that the tree's
# rules are the kernel's own.
set -euo pipefail

cache=${VORLAN_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorlan-bench}
tree=$cache/linux

if [ ! -f "$cache/linux.ready" ]; then
  if ! dpkg-query -W -f='${Status}' linux-source-6.1 2>/dev/null | grep -q "install ok installed"; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update >&2
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y linux-source-6.1 >&2
  fi
  archive=$(ls /usr/src/linux-source-6.1.tar.* | head -n 1)
  rm -rf "$tree" "$cache/unpack"
  mkdir -p "$cache/unpack"
  tar -xf "$archive" -C "$cache/unpack"
  mv "$cache/unpack"/linux-source-6.1 "$tree"
  rmdir "$cache/unpack"
  if grep -q '^# Debian packaging' "$tree/.gitignore"; then
    sed -i '/^# Debian packaging/,$d' "$tree/.gitignore"
  fi
  touch "$cache/linux.ready"
fi
echo "$tree"
