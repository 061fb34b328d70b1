#!/usr/bin/env bash
# Quick start: installs what the build needs, builds the static release binary and runs
# it once on a generated sample tree in a private mount namespace. Usage: demo.sh [TYPE]
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
exec scripts/demo-run.sh build/release/src/ovx-session-init "${1:-sorrel}"
