#!/usr/bin/env bash
# clang-tidy over every source file in src/ with the checks of .clang-tidy; any warning
# fails the run. Configures the tidy preset (clang) for the compile commands in
# build/tidy, or in TIDY_BUILD_DIR; nothing is compiled.
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."

tidy="${CLANG_TIDY:-clang-tidy}"
dir="${TIDY_BUILD_DIR:-build/tidy}"
jobs="${TIDY_JOBS:-2}"

cmake --preset tidy -B "$dir" >/dev/null
"$tidy" --version | head -n 2

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
find src -name '*.cc' -print0 | sort -z |
  xargs -0 -P "$jobs" -n 1 "$tidy" -p "$dir" --quiet >"$log" 2>&1 || status=$?
# clang-tidy counts suppressed warnings on stderr; only real diagnostics matter.
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers' \
  "$log" || true
if [[ $status -ne 0 ]] || grep -q -E '(warning|error): ' "$log"; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: src/ is clean"
