# shellcheck shell=bash
# Shared set-up of the benchmark scripts (bench/*-vs-git.sh, bench/*-vs-curl.sh,
# bench/paced-upload.sh); sourced, never run. It defines functions, one variable, bench_root,
# the repository's top folder, and one setting, bench_two_cores: the cores of the scripts' "2
# cores" runs, BENCH_TWO_CORES or 0,1 (as for taskset -c; a run pinned elsewhere, say with
# `taskset -c 4-7`, names two of its own cores there, since an inner taskset replaces the outer
# one). The scripts call what they need:
# - bench_tree [TREE]: TREE's absolute path, by default the kernel tree of bench/corpus.sh;
# - bench_program: the benchmark program, VORLAN_BENCH or that of the release build;
# - bench_scratch: a scratch folder in $scratch, removed on exit (with the backend, if started);
# - bench_isolate_git [--identity]: HOME, XDG_CONFIG_HOME and the git configuration inside the
#   scratch folder, the C locale; with --identity, a fixed author and committer for commits;
# - bench_hot_copy TREE COPY: a copy of TREE whose files were all read once (hot cache);
# - bench_ignore_defaults: the program's built-in ignore defaults, one pattern a line;
# - bench_init_git DIR: a fresh repository in DIR with gc.auto=0 and those defaults in its
#   info/exclude;
# - bench_git_baseline DIR TREE: bench_init_git DIR, then all of TREE added and committed;
# - bench_change_list GIT_DIR: 100 tracked C files, spread over the index of GIT_DIR;
# - bench_append_line TREE LIST PASS: appends a line naming PASS to each file of LIST in TREE;
# - median VALUE...: the median (the lower one of an even count);
# - bench_start_backend DIR [ARGS...]: the loopback test backend (tests/backend) started in the
#   background with its state in DIR and waited for; its ports in $http and $https, its CA
#   certificate in $ca.
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_two_cores=${BENCH_TWO_CORES:-0,1}

bench_tree() { # [TREE]
  realpath "${1:-$("$bench_root/bench/corpus.sh")}"
}

bench_program() {
  echo "${VORLAN_BENCH:-$bench_root/build/release/bench/vorlan-bench}"
}

bench_cleanup() {
  if [ -n "${server:-}" ]; then kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}

bench_scratch() {
  scratch=$(mktemp -d)
  server=
  trap bench_cleanup EXIT
}

bench_isolate_git() { # [--identity]
  export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config GIT_CONFIG_NOSYSTEM=1 LC_ALL=C
  if [ "${1:-}" = --identity ]; then
    export GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b
  fi
  mkdir -p "$HOME"
}

bench_hot_copy() { # TREE COPY
  cp -a "$1" "$2"
  find "$2" -type f -print0 | xargs -0 cat >/dev/null
}

bench_ignore_defaults() {
  sed -n '/kDefaultIgnorePatterns =/,/;$/p' "$bench_root/src/scan/ignore_defaults.cc" |
    grep -o '"[^"]*\\n"' | sed 's/^"//; s/\\n"$//'
}

bench_init_git() { # DIR
  git init -q "$1"
  git -C "$1" config gc.auto 0
  bench_ignore_defaults >"$1/.git/info/exclude"
}

bench_git_baseline() { # DIR TREE
  bench_init_git "$1"
  git --git-dir="$1/.git" --work-tree="$2" add -A
  git --git-dir="$1/.git" --work-tree="$2" commit -q -m base
}

bench_change_list() { # GIT_DIR
  git --git-dir="$1" ls-files '*.c' | awk 'NR % 150 == 0 && n++ < 100'
}

bench_append_line() { # TREE LIST PASS
  local f
  while read -r f; do echo "/* git pass $3 */" >>"$1/$f"; done <"$2"
}

# A small generated tree at DIR: 200 files in 10 folders. The file a one-file snapshot edits,
# "d0/f0.txt", is written to CHANGED.
bench_small_tree() { # DIR CHANGED
  local i
  mkdir -p "$1"
  for i in $(seq 0 199); do
    mkdir -p "$1/d$((i % 10))"
    echo "file $i" >"$1/d$((i % 10))/f$i.txt"
  done
  echo "d0/f0.txt" >"$2"
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

bench_start_backend() { # DIR [ARGS...]
  local dir=$1
  shift
  "$bench_root/tests/backend/start.sh" "$dir" "$@" >"$scratch/ready" &
  server=$!
  for _ in $(seq 600); do [ -s "$scratch/ready" ] && break; sleep 0.1; done
  read -r http https ca < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1]));
print(d["http"], d["https"], d["ca"])' "$scratch/ready")
}
