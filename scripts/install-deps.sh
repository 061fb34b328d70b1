#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the benchmark need
# and a fresh machine may lack. Needs root. Does nothing when all is present.
set -euo pipefail
# googletest is GoogleTest's source, built with the cross compiler inside the aarch64 build
# tree (Debian packages it built for the host only); podman builds and runs the image.
packages=(cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev clang clang-tidy libclang-rt-14-dev
          strace util-linux coreutils file binutils python3 time hyperfine git
          runc golang-github-containers-common podman
          g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static binfmt-support)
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

# aarch64 test programs start the aarch64 program and tools by execve: the kernel hands
# them to qemu-user through binfmt_misc, which a machine without systemd has not mounted.
if [[ ! -e /proc/sys/fs/binfmt_misc/register ]]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [[ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]]; then
  update-binfmts --enable qemu-aarch64
fi
