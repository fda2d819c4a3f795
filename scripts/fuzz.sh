#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given number of seconds
# (default 20) on its checked-in corpus plus a scratch corpus.
# Usage: scripts/fuzz.sh [seconds] [target ...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:-20}"
shift || true
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  corpus="fuzz/corpus/$name"
  mkdir -p "$scratch/$name"
  args=(-max_total_time="$seconds" -print_final_stats=0 -timeout=10 -rss_limit_mb=4096)
  [[ -f "fuzz/$name.dict" ]] && args+=(-dict="fuzz/$name.dict")
  echo "--- $t (${seconds}s)"
  dirs=("$scratch/$name")
  [[ -d "$corpus" ]] && dirs+=("$corpus")
  "build/fuzz/fuzz/$t" "${args[@]}" "${dirs[@]}" 2>"$scratch/$name.log" || {
    tail -50 "$scratch/$name.log"
    echo "fuzz target $t found a problem" >&2
    exit 1
  }
  grep -E '^#[0-9]+.*DONE' "$scratch/$name.log" | tail -1 || true
done
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
