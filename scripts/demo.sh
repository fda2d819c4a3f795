#!/usr/bin/env bash
# The demo in one command: installs what the build needs, builds the nucore
# tool (release), and runs `nucore demo` with the arguments given, e.g.
#   bash scripts/demo.sh
#   bash scripts/demo.sh --csv /path/to/room_climate.csv
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
build=build/demo
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
echo "building nucore (release) in $build ..." >&2
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUCORE_BUILD_TESTS=OFF &&
       cmake --build "$build" --target nucore -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo.sh: the build failed" >&2
  exit 1
fi
exec "$build/tools/nucore/nucore" demo "$@"
