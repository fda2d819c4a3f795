#!/usr/bin/env bash
# Facts per second through a local mosquitto, and bytes on the wire against
# Base64 lines, on the real room-climate data. Run by hand:
#   bench/mqtt/measure.sh <nucore> [csv]
# Starts its own broker on a free port of 127.0.0.1 and stops it by its pid.
set -euo pipefail
nucore="$1"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
csv="${2:-${NUCORE_DATA_DIR:-$repo/../shared/data}/room_climate_location_A_m01-21.csv}"
work="$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)"
broker_pid=""
trap '[[ -n "$broker_pid" ]] && kill "$broker_pid" 2>/dev/null; rm -rf "$work"' EXIT
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
url="mqtt://127.0.0.1:$port"

"$nucore" facts --csv "$csv" >"$work/facts.jsonl"
"$nucore" send "$work/facts.jsonl" >"$work/packets.b64"
facts=$(wc -l <"$work/facts.jsonl")

start_broker() {
  rm -rf "$work/data"
  mkdir -p "$work/data"
  cat >"$work/broker.conf" <<CONF
user $(id -un)
listener $port 127.0.0.1
allow_anonymous true
persistence true
persistence_location $work/data/
max_queued_messages 1000000
max_queued_bytes 0
max_inflight_messages 100
sys_interval 1
CONF
  mosquitto -c "$work/broker.conf" >"$work/broker.log" 2>&1 &
  broker_pid=$!
  sleep 0.5
}
# Bytes the broker received and sent since it started (MQTT packets, without
# TCP/IP headers), once its $SYS figures have caught up.
broker_bytes() {
  sleep 2.5
  local r s
  r=$(mosquitto_sub -p "$port" -t '$SYS/broker/bytes/received' -C 1 -W 5)
  s=$(mosquitto_sub -p "$port" -t '$SYS/broker/bytes/sent' -C 1 -W 5)
  echo "$r $s"
}
stop_broker() { kill "$broker_pid"; wait "$broker_pid" || true; broker_pid=""; }
now() { date +%s.%N; }

# nucore over MQTT: one binary message per packet, a topic per device.
for root in "" "$work/registry"; do
  start_broker
  extra=()
  [[ -n "$root" ]] && extra=(--registry-root "$root")
  "$nucore" receive --mqtt "$url" --topic 'sensors/#' --client-id measure "${extra[@]}" \
    >"$work/out.jsonl" 2>"$work/receive.err" &
  receive_pid=$!
  until grep -q subscribed "$work/receive.err"; do sleep 0.05; done
  start=$(now)
  "$nucore" send --mqtt "$url" --topic 'sensors/{aid}' "$work/facts.jsonl"
  sent=$(now)
  while (($(wc -l <"$work/out.jsonl") < facts)); do sleep 0.05; done
  done_at=$(now)
  kill -TERM "$receive_pid"
  wait "$receive_pid" || true
  read -r received bytes_sent < <(broker_bytes)
  python3 -c "
f=$facts; s=$sent-$start; d=$done_at-$start
print(f'nucore over MQTT{\" (receiver with --registry-root)\" if \"$root\" else \"\"}: {f} facts, '
      f'sender {f/s:,.0f} facts/s, sender to receiver output {f/d:,.0f} facts/s; '
      f'broker received {$received:,} B, sent {$bytes_sent:,} B')"
  stop_broker
done

# Base64 lines with mosquitto_pub -l on one topic, as a shell user would.
start_broker
mosquitto_sub -p "$port" -t lines -q 1 -C "$facts" -W 90 >"$work/lines.out" &
sub_pid=$!
sleep 0.5
start=$(now)
mosquitto_pub -p "$port" -t lines -q 1 -l <"$work/packets.b64"
wait "$sub_pid" || true
done_at=$(now)
read -r received bytes_sent < <(broker_bytes)
python3 -c "
print(f'Base64 lines (mosquitto_pub -l -q 1): $(wc -l <"$work/lines.out") of $facts lines came, '
      f'{$facts/($done_at-$start):,.0f} lines/s; broker received {$received:,} B, sent {$bytes_sent:,} B')"
stop_broker
python3 -c "
import base64
raw = sum(len(base64.b64decode(l)) for l in open('$work/packets.b64'))
b64 = sum(len(l) for l in open('$work/packets.b64'))
print(f'packets {raw:,} B; as Base64 lines {b64:,} B ({b64/raw:.2f}x)')"
uptime
