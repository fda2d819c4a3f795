#!/usr/bin/env bash
# Facts per second through a local 3-node NATS cluster with 1, 2 and 4
# receivers (one partition each), on the room-climate readings spread over
# 1,000 devices. Run by hand after a release build:
#   bash scripts/cluster-throughput.sh [build/release/tools/nucore/nucore]
# The stream is filled first (two senders), then the receivers start
# together; the figure is facts written / seconds until the last is written.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
nucore="$(realpath "${1:-$repo/build/release/tools/nucore/nucore}")"
data_dir="${NUCORE_DATA_DIR:-$repo/../shared/data}"
csv="$data_dir/room_climate_location_A_m01-21.csv"
[[ -f "$csv" ]] || { echo "needs $csv (set NUCORE_DATA_DIR)" >&2; exit 2; }
# shellcheck source=../tests/cluster/nats_cluster.sh
source "$repo/tests/cluster/nats_cluster.sh"
top="$(mktemp -d)"
trap 'cluster_stop; rm -rf "$top"' EXIT
"$nucore" facts --csv "$csv" >"$top/readings.jsonl"
facts=$(python3 "$repo/tests/cluster/fleet.py" "$top/readings.jsonl" 1000 "$top/a" "$top/b")
echo "facts: $facts; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
base=""
for receivers in 1 2 4; do
  work="$top/r$receivers"
  mkdir -p "$work"
  cluster_start "$work" "$nucore" "$receivers"
  "$nucore" send --nats "$NATS_URLS" "$top/a" &
  sender=$!
  "$nucore" send --nats "$NATS_URLS" "$top/b"
  wait "$sender"
  start=$(date +%s.%N)
  pids=()
  for ((k = 0; k < receivers; k++)); do
    "$nucore" receive --nats "$NATS_URLS" --partition "$k" --registry-root "$work/reg.$k" \
      >"$work/out.$k" &
    pids+=($!)
  done
  while (($(cat "$work"/out.* | wc -l) < facts)); do sleep 0.05; done
  end=$(date +%s.%N)
  kill -TERM "${pids[@]}"
  wait "${pids[@]}" 2>/dev/null || true
  cluster_stop
  rate=$(python3 -c "print(round($facts / ($end - $start)))")
  [[ -n "$base" ]] || base=$rate
  echo "receivers $receivers: $rate facts/s, $(python3 -c "print(round($rate / $base, 2))")x one receiver; load $(cut -d' ' -f1-3 /proc/loadavg)"
done
