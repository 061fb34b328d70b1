#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the benchmark need
# and a fresh machine may lack. Needs root. Does nothing when all is present.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libbenchmark-dev clang clang-tidy libclang-rt-14-dev
          strace util-linux coreutils file binutils python3 time hyperfine
          runc golang-github-containers-common)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
