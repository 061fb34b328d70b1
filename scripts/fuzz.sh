#!/usr/bin/env bash
# Bounded fuzzing of the pure helpers: builds the fuzz preset (clang, libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each target fuzz/CMakeLists.txt
# lists for FUZZ_SECONDS (default 15) from its seed corpus in fuzz/corpus/<target>/. Any
# finding (a violated property, a sanitizer report, a hang of more than 10 s on one
# input) fails the run and leaves the input in FUZZ_OUT (default build/fuzz-findings).
# FUZZ_BUILD_DIR picks another build directory than the preset's build/fuzz.
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."

seconds="${FUZZ_SECONDS:-15}"
out="${FUZZ_OUT:-$PWD/build/fuzz-findings}"

if [[ -n "${FUZZ_BUILD_DIR:-}" ]]; then
  cmake --preset fuzz -B "$FUZZ_BUILD_DIR" >/dev/null
  dir="$FUZZ_BUILD_DIR"
else
  cmake --preset fuzz >/dev/null
  dir=build/fuzz
fi
cmake --build "$dir" --target fuzz_targets
mapfile -t targets <"$dir/fuzz/targets.txt"
((${#targets[@]})) || { echo "fuzz.sh: no targets in $dir/fuzz/targets.txt" >&2; exit 1; }

# The seeds are copied: what a run adds to its corpus stays out of the source tree.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
failed=()
for t in "${targets[@]}"; do
  [[ -d fuzz/corpus/$t ]] || { echo "fuzz.sh: $t has no seed corpus in fuzz/corpus/$t" >&2; exit 1; }
  mkdir -p "$work/$t"
  cp -a "fuzz/corpus/$t/." "$work/$t/"
  printf '\n--- %s (%ss)\n' "$t" "$seconds"
  if "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$out/$t-" "$work/$t" >"$work/$t.log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units)' "$work/$t.log" || true
  else
    failed+=("$t")
    tail -n 60 "$work/$t.log"
  fi
done

if ((${#failed[@]})); then
  printf '\nfuzzing found problems in: %s (inputs in %s)\n' "${failed[*]}" "$out" >&2
  exit 1
fi
printf '\nfuzzing: no findings in %s\n' "${targets[*]}"
