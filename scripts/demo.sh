#!/usr/bin/env bash
# Quick start: installs what the build needs, builds the static release binary and runs
# it once on a generated sample tree in a private mount namespace. Usage: demo.sh [TYPE]
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
scripts/install-deps.sh
# The build's output is shown only when it fails: the failing command and its last lines.
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
quietly() {
  if ! "$@" >"$build_log" 2>&1; then
    printf 'demo.sh: failed: %s\n--- its last 60 lines:\n' "$*" >&2
    tail -n 60 "$build_log" >&2
    exit 1
  fi
}
quietly cmake --preset release
quietly cmake --build --preset release
rm -f "$build_log"
trap - EXIT
exec scripts/demo-run.sh build/release/src/ovx-session-init "${1:-sorrel}"
