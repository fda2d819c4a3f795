#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test: the release
# build, profile-guided as shipped (unit tests, C host, symbol check, Python
# module under every CPython found), the same tests under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"
for preset in release debug tsan; do
  echo "=== ${preset} ==="
  # The release build is the library as shipped: profile-guided.
  if [[ "$preset" == release ]]; then
    bash scripts/pgo.sh --preset release
  else
    cmake --preset "$preset" >/dev/null
  fi
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
if [[ -f scripts/fuzz.sh && "${NUCORE_SKIP_FUZZ:-0}" != 1 ]]; then
  echo "=== fuzz (short runs on the checked-in corpus) ==="
  bash scripts/fuzz.sh "${NUCORE_FUZZ_SECONDS:-20}"
fi
