#!/usr/bin/env bash
# Builds the release preset, then prints the comparison table (nucore_compare:
# bytes on the wire and facts per second against JSON + zstd with a
# dictionary and SenML in CBOR) and the micro benchmarks (nucore_bench).
#
#   bash scripts/bench.sh [CSV] [nucore_compare options]
#
# CSV is a room-climate file (columns AbsT, NID, Temp, RelH, L1, L2); without
# it the comparison runs on built-in synthetic facts. Options: --rounds N,
# --root-facts N, --facts N (see bench/compare/nucore_compare.cpp).
# NUCORE_BENCH_MIN_TIME sets Google Benchmark's minimum time per benchmark
# (seconds, default 0.2); NUCORE_BENCH_FILTER selects micro benchmarks;
# NUCORE_BUILD_DIR builds the same configuration in another directory
# instead of the release preset's build/release.
# Rates are CPU time of the measuring thread: on a shared machine compare
# the ratios measured in the same run, not absolute figures across runs.
set -euo pipefail

# File arguments become absolute before the script moves to the repository.
args=()
for arg in "$@"; do
  if [[ -f "$arg" ]]; then args+=("$(realpath "$arg")"); else args+=("$arg"); fi
done
if [[ -n "${NUCORE_BUILD_DIR:-}" ]]; then NUCORE_BUILD_DIR="$(realpath -m "$NUCORE_BUILD_DIR")"; fi
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs="$(nproc)"
# The library measured is the one shipped: profile-guided (scripts/pgo.sh).
if [[ -n "${NUCORE_BUILD_DIR:-}" ]]; then
  build="$NUCORE_BUILD_DIR"
  bash scripts/pgo.sh "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUCORE_BUILD_BENCH=ON
  cmake --build "$build" -j "$jobs" --target nucore_compare nucore_bench
else
  build=build/release
  bash scripts/pgo.sh --preset release
  cmake --build --preset release -j "$jobs" --target nucore_compare nucore_bench
fi

echo "=== $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), $(lscpu | sed -n 's/^Model name: *//p')"
echo
"$build/bench/compare/nucore_compare" "${args[@]+"${args[@]}"}"
echo
"$build/bench/nucore_bench" --benchmark_min_time="${NUCORE_BENCH_MIN_TIME:-0.2}" \
  --benchmark_filter="${NUCORE_BENCH_FILTER:-.}"
