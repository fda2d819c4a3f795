#!/usr/bin/env bash
# Configures a build for the profile-guided library: builds everything
# instrumented, runs the comparison benchmark on synthetic facts as the
# training (batches, fact by fact, receiving, fusion states, registry
# files), then configures the build to compile from that profile. Build it
# afterwards as usual.
#
#   bash scripts/pgo.sh --preset release
#   bash scripts/pgo.sh BUILD_DIR [more cmake configure options]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ "${1:-}" == "--preset" ]]; then
  configure=(cmake --preset "$2")
  build="$(python3 -c 'import json, sys
preset = next(p for p in json.load(open("CMakePresets.json"))["configurePresets"] if p["name"] == sys.argv[1])
print(preset["binaryDir"].replace("${sourceDir}/", ""))' "$2")"
  shift 2
else
  build="${1:?usage: pgo.sh --preset NAME | BUILD_DIR [cmake options]}"
  shift
  configure=(cmake -S . -B "$build" "$@")
fi
profile="$(realpath -m "$build")/pgo"

"${configure[@]}" -DNUCORE_PGO=generate -DNUCORE_BUILD_BENCH=ON -DNUCORE_PGO_DIR="$profile" >/dev/null
cmake --build "$build" -j "$(nproc)" --target nucore_compare
rm -rf "$profile"
"$build/bench/compare/nucore_compare" --facts 30000 --rounds 1 --root-facts 1000 >/dev/null
"${configure[@]}" -DNUCORE_PGO=use -DNUCORE_BUILD_BENCH=ON -DNUCORE_PGO_DIR="$profile" >/dev/null
echo "pgo: $build is configured to build from the profile in $profile"
