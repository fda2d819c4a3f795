#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given number of seconds
# (default 20) on its checked-in corpus plus a scratch corpus, with its
# dictionary fuzz/<name>.dict when there is one. FUZZ_JOBS targets run at a
# time (default: the number of cores).
# Usage: scripts/fuzz.sh [seconds] [target ...]
#
# Nothing is left in the tree: new corpus entries, logs and the targets'
# registry directories live in a scratch directory that is removed at the
# end. A finding is copied to build/fuzz/findings/ and its log shown; rerun
# it with build/fuzz/fuzz/<target> <file>.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:-20}"
shift || true
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzz_targets
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
jobs="${FUZZ_JOBS:-$(nproc)}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
findings="$PWD/build/fuzz/findings"

# Runs one target; its output goes to $scratch/<name>.log.
run_target() {
  local t="${1%_fuzz}_fuzz" name="${1%_fuzz}"
  local work="$scratch/$name"
  mkdir -p "$work/corpus" "$work/tmp" "$work/artifacts"
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=4096
              -artifact_prefix="$work/artifacts/")
  [[ -f "fuzz/$name.dict" ]] && args+=(-dict="fuzz/$name.dict")
  local dirs=("$work/corpus")
  [[ -d "fuzz/corpus/$name" ]] && dirs+=("fuzz/corpus/$name")
  TMPDIR="$work/tmp" "build/fuzz/fuzz/$t" "${args[@]}" "${dirs[@]}" >"$scratch/$name.log" 2>&1
}

pids=()
names=()
failed=0
report() {
  local name="$1" status="$2"
  if ((status == 0)); then
    printf -- '--- %s: %s\n' "$name" \
      "$(grep -E '^stat::number_of_executed_units' "$scratch/$name.log" | awk '{print $2 " runs"}')"
    return
  fi
  failed=1
  tail -60 "$scratch/$name.log"
  mkdir -p "$findings"
  cp "$scratch/$name"/artifacts/* "$findings/" 2>/dev/null || true
  echo "fuzz target ${name}_fuzz found a problem (input copied to $findings/)" >&2
}
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
  names+=("${t%_fuzz}")
  if ((${#pids[@]} >= jobs)); then
    status=0
    wait "${pids[0]}" || status=$?
    report "${names[0]}" "$status"
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  report "${names[$i]}" "$status"
done
((failed == 0)) || exit 1
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
