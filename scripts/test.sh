#!/usr/bin/env bash
# The whole test suite, as CI runs it: warnings as errors; all tests; the aarch64 build
# and its unit and cli tests under qemu-user; the image built offline with podman and
# run in a pod; the runs as uid 65534 from a checkout under a 0700 directory; all tests
# again under AddressSanitizer+UndefinedBehaviorSanitizer; the copier's tests under
# ThreadSanitizer; bounded fuzzing of the pure helpers; clang-tidy. Needs root (mount
# namespaces, ownership cases). Set QUICK=1 to stop after the first pass.
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
scripts/install-deps.sh

# Each stage's header also says how long the one before it took.
stage=
step() {
  [[ -n $stage ]] && printf '=== %s: %d s\n' "$stage" $((SECONDS - stage_start))
  stage=$*
  stage_start=$SECONDS
  printf '\n=== %s\n' "$*"
}
here=$PWD

step "build and test (warnings as errors)"
cmake --preset ci
cmake --build --preset ci
ctest --preset ci
[[ "${QUICK:-}" == 1 ]] && exit 0

step "aarch64: build (cross compiler, static program, tests)"
cmake --preset ci-aarch64
cmake --build --preset ci-aarch64
step "aarch64: cases qemu-user cannot run, left out by label"
# The reasons are written once, beside the cases, in tests/qemu_unfit.cmake.
total=0
while read -r _ _ reason text; do
  count=$(ctest --test-dir build/ci-aarch64 -N -L "^qemu-unfit-${reason%:}\$" | sed -n 's/^Total Tests: //p')
  total=$((total + count))
  printf '%3d left out (label qemu-unfit-%s): %s\n' "$count" "${reason%:}" "$text"
done < <(grep '^# reason ' tests/qemu_unfit.cmake)
echo "$total cases left out under qemu-user in all:"
ctest --test-dir build/ci-aarch64 -N -L '^qemu-unfit$' | grep 'Test *#'
echo "The runtime and image suites are not built for aarch64: qemu-user does not support the"
echo "prctl calls of the runtime suite's container set-up, and the image suite runs natively."
step "aarch64: every session type takes the non-amd64 lists (under qemu-user)"
ctest --preset ci-aarch64 -R 'ArchLists'
step "aarch64: unit and cli tests under qemu-user"
ctest --preset ci-aarch64

step "image: built offline with podman for both architectures, run as a pod's init container"
ctest --preset image

step "a checkout under a 0700 directory: the runs as uid 65534 from there"
private=$(mktemp -d)  # 0700, as root's home is
trap 'rm -rf "$private"' EXIT
git clone --quiet --no-hardlinks "$here" "$private/checkout"
(
  cd "$private/checkout"
  [[ $(stat -c %a "$private") == 700 ]] || { echo "test.sh: $private is not 0700" >&2; exit 1; }
  cmake --preset dev >/dev/null
  mapfile -t cli_programs < <(cd tests && ls {cli,e2e,hostile}_*test.cc | sed 's/\.cc$//')
  cmake --build --preset dev --target "${cli_programs[@]}"
  ctest --preset dev -L cli
)
rm -rf "$private"
trap - EXIT

step "build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan
cmake --build --preset asan
ctest --preset asan

step "copier tests under ThreadSanitizer"
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan

# Through bash: a script that lost its run bit still runs, and a missing one fails.
step "fuzzing (bounded)"
bash scripts/fuzz.sh
step "clang-tidy"
bash scripts/tidy.sh
step "all passed"
