#!/usr/bin/env bash
# The whole test suite, as CI runs it: warnings as errors; all tests; all tests again
# under AddressSanitizer+UndefinedBehaviorSanitizer; the copier's tests under
# ThreadSanitizer; bounded fuzzing of the pure helpers; clang-tidy. Needs root (mount
# namespaces, ownership cases). Set QUICK=1 to stop after the first pass.
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
scripts/install-deps.sh

step() { printf '\n=== %s\n' "$*"; }

step "build and test (warnings as errors)"
cmake --preset ci
cmake --build --preset ci
ctest --preset ci
[[ "${QUICK:-}" == 1 ]] && exit 0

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
