#!/usr/bin/env bash
# The smallest descriptor limit (RLIMIT_NOFILE) under which the program copies a sorrel
# session whose assets hold a broom: BROOM chains side by side, each LEVELS directories
# deep with a file at the bottom. Runs the program at its fixed paths in a private mount
# namespace (tmpfs over /opt and /mnt there), as root. Each limit is tried TRIES times
# and counts only if every try copies. Usage:
#   bench/descriptors.sh PROGRAM CATALOGUE_PATHS LEVELS BROOM [TRIES]
set -euo pipefail
usage="usage: descriptors.sh PROGRAM CATALOGUE_PATHS LEVELS BROOM [TRIES]"
prog=$(realpath "${1:?$usage}")
tool=$(realpath "${2:?$usage}")
levels=${3:?$usage}
broom=${4:?$usage}
tries=${5:-3}
cd "$(dirname "$(realpath "$0")")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash scripts/make-sample-tree.sh "$work/src" "$tool" >/dev/null
for ((b = 0; b < broom; b++)); do
  d="$work/src/assets/broom/c$b"
  for ((l = 0; l < levels; l++)); do d="$d/d"; done
  mkdir -p "$d"
  echo x >"$d/f"
done

copies() {
  unshare --mount --propagation private bash -c '
    mount -t tmpfs none /opt && mkdir /opt/session-components &&
    mount --bind "$1" /opt/session-components && mount -t tmpfs none /mnt && mkdir /mnt/init &&
    ulimit -n "$2" && exec env -i OVX_SESSION_TYPE=sorrel "$3" >/dev/null' _ "$work/src" "$1" "$prog"
}
fits() {
  local i
  for ((i = 0; i < tries; i++)); do copies "$1" || return 1; done
}

lo=4 hi=8192
fits "$hi" || { echo "descriptors.sh: does not copy even under $hi" >&2; exit 1; }
while ((hi - lo > 1)); do
  mid=$(((lo + hi) / 2))
  if fits "$mid"; then hi=$mid; else lo=$mid; fi
done
printf '%d levels x %d chains: %d descriptors\n' "$levels" "$broom" "$hi"
