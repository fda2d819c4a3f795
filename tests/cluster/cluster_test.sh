#!/usr/bin/env bash
# Partitioned ingestion through a real 3-node NATS cluster with JetStream:
#   cluster_test.sh <nucore> <case>
# The room-climate readings (or the small sample of tests/cli/data when the
# shared data folder is absent) spread over 1,000 simulated devices (24
# consecutive readings each; NUCORE_CLUSTER_RUN=0 takes all), sent by
# two senders, read by one receiver per partition (4), and compared with what
# one 'nucore receive' without a cluster prints for the same packets.
set -euo pipefail
nucore="$1"
case_name="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
work="$(mktemp -d)"
declare -A RECEIVER_PID=()
declare -A RECEIVER_OUT=()
# shellcheck source=nats_cluster.sh
source "$here/nats_cluster.sh"

cleanup() {
  local status=$?
  for pid in "${RECEIVER_PID[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  cluster_stop
  if ((status != 0)); then
    for f in "$work"/n*.log; do echo "--- $(basename "$f") (tail)"; tail -5 "$f"; done >&2 || true
    for f in "$work"/err.*; do [[ -s "$f" ]] && { echo "--- $(basename "$f")"; head -5 "$f"; }; done >&2 || true
  fi
  [[ -n "${KEEP_WORK:-}" ]] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

PARTITIONS=4
data_dir="${NUCORE_DATA_DIR:-$repo/../shared/data}"
csv="$data_dir/room_climate_location_A_m01-21.csv"
[[ -f "$csv" ]] || csv="$repo/tests/cli/data/room_climate_sample.csv"
"$nucore" facts --csv "$csv" >"$work/readings.jsonl"

# fleet [--phases N]: the two senders' facts in $work/a and $work/b (or
# $work/a.1 .. a.N with phases); prints the number of facts.
fleet() {
  python3 "$here/fleet.py" "$work/readings.jsonl" 1000 "$work/a" "$work/b" \
    --run "${NUCORE_CLUSTER_RUN:-24}" "$@"
}

# The packets a sender makes of a file, and the facts one receiver without a
# cluster decodes from them: the reference.
reference() { # reference <facts files...> -> $work/reference
  for f in "$@"; do "$nucore" send "$f"; done | "$nucore" receive >"$work/reference"
}

# start_receiver K NAME: partition K's receiver, writing $work/out.NAME.
start_receiver() {
  local k="$1" name="$2"
  "$nucore" receive --nats "$NATS_URLS" --partition "$k" --registry-root "$work/reg.$k" \
    >"$work/out.$name" 2>"$work/err.$name" &
  RECEIVER_PID[$k]=$!
  RECEIVER_OUT[$k]="$work/out.$name"
}

# lines_in FILE: its non-empty lines, 0 when it does not exist.
lines_in() {
  local n
  n=$(grep -c . "$1" 2>/dev/null) || true
  echo "${n:-0}"
}

# Stops every receiver with SIGTERM; one still running 30 s later is named
# on stderr and killed, so a slow stop cannot stall the test (what it
# wrote is checked all the same).
stop_receivers() {
  local k pid
  for k in "${!RECEIVER_PID[@]}"; do kill -TERM "${RECEIVER_PID[$k]}" 2>/dev/null || true; done
  for k in "${!RECEIVER_PID[@]}"; do
    pid="${RECEIVER_PID[$k]}"
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "note: receiver of partition $k still running 30 s after SIGTERM; killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  RECEIVER_PID=()
}

# wait_for N: until the receivers' outputs hold N distinct facts (at most 3 min).
wait_for() {
  local want="$1" got=0
  for _ in $(seq 1 360); do
    got=$(cat "$work"/out.* 2>/dev/null | sort -u | wc -l)
    ((got >= want)) && return 0
    sleep 0.5
  done
  fail "the receivers wrote $got distinct facts, expected $want"
}

send_both() { # send_both <suffix> [send options...]: the two senders at once
  local suffix="$1"
  shift
  local state_a=() state_b=()
  if [[ -n "${SENDER_STATE:-}" ]]; then
    state_a=(--registry-root "$work/state_a") state_b=(--registry-root "$work/state_b")
  fi
  "$nucore" send --nats "$NATS_URLS" "${state_a[@]}" "$@" "$work/a$suffix" 2>"$work/err.send_a" &
  local a=$!
  "$nucore" send --nats "$NATS_URLS" "${state_b[@]}" "$@" "$work/b$suffix" 2>"$work/err.send_b" &
  local b=$!
  wait "$a" || fail "sender a: $(cat "$work/err.send_a")"
  wait "$b" || fail "sender b: $(cat "$work/err.send_b")"
}

outputs_of() { # the output files of partition K, in the order they ran, '+'-joined
  local k="$1" list
  list=$(ls -tr "$work"/out."$k".* 2>/dev/null | paste -sd+)
  echo "$list"
}

check() { # check [--exact]
  local args=()
  for k in $(seq 0 $((PARTITIONS - 1))); do args+=("$(outputs_of "$k")"); done
  python3 "$here/check_facts.py" "$work/reference" "$@" "${args[@]}" | tee "$work/check"
}

cluster_start "$work" "$nucore" "$PARTITIONS"

case "$case_name" in
fleet)
  # Two senders, four receivers: every fact exactly once, in its device's
  # order; together exactly what one receiver without a cluster prints.
  facts=$(fleet)
  reference "$work/a" "$work/b"
  for k in 0 1 2 3; do start_receiver "$k" "$k.1"; done
  send_both ""
  wait_for "$facts"
  stop_receivers
  check --exact || fail "partitioned output differs from the reference"
  sort "$work"/out.* | cmp -s - <(sort "$work/reference") ||
    fail "the union of the partitions is not what nucore receive prints"
  for k in 0 1 2 3; do
    [[ -s "$work/out.$k.1" ]] || fail "partition $k received nothing"
    [[ ! -s "$work/err.$k.1" ]] || fail "receiver $k reported: $(cat "$work/err.$k.1")"
  done
  ;;
faults)
  # Receivers killed (SIGKILL) while they write and restarted on the same
  # registry: partition 1's five times, partition 3's twice, each time only
  # after the running receiver has written facts of its own; one server is
  # killed and restarted between. Nothing lost or wrong; duplicates (a fact
  # written just before a kill, written again) are counted.
  facts=$(fleet)
  reference "$work/a" "$work/b"
  for k in 0 1 2 3; do start_receiver "$k" "$k.1"; done
  send_both "" &
  senders=$!
  # kill_after_writing K ROUND: once partition K's running receiver has
  # written a few facts, kill it and start the next one.
  # The running receiver is the one started last for K (its output is
  # RECEIVER_OUT[K]), whichever round that was.
  kill_after_writing() {
    local k="$1" round="$2"
    local previous="${RECEIVER_OUT[$k]}"
    for _ in $(seq 1 600); do
      (($(lines_in "$previous") >= 3)) && break
      # The small sample (no shared data) may be written before the kills:
      # the running receiver is then left as it is.
      (($(cat "$work"/out.* 2>/dev/null | sort -u | wc -l) >= facts)) && return 0
      sleep 0.1
    done
    sleep 0.$((RANDOM % 5))
    kill -KILL "${RECEIVER_PID[$k]}"
    wait "${RECEIVER_PID[$k]}" 2>/dev/null || true
    (($(lines_in "$previous") > 0)) || fail "receiver ${previous##*/} wrote nothing"
    start_receiver "$k" "$k.$round"
  }
  for round in 2 3 4 5 6; do
    kill_after_writing 1 "$round"
    if ((round == 3)); then
      node_kill 2
      kill_after_writing 3 2
      node_start 2
    fi
    ((round == 5)) && kill_after_writing 3 3
  done
  wait "$senders" || fail "a sender failed"
  wait_for "$facts"
  stop_receivers
  check || fail "facts lost or wrong after receiver and server crashes"
  ;;
partition_move)
  # Partition 2 moves to a new receiver with an empty registry. Packets of
  # templates it has not seen are reported with device and template and
  # skipped; the refresh (FULL packets) makes its devices decode again;
  # the other partitions go on undisturbed.
  fleet --phases 3 >/dev/null
  for n in 1 2 3; do touch "$work/a.$n" "$work/b.$n"; done
  refresh=(--strategy full)
  if "$nucore" send --help | grep -q -- '--refresh-packets'; then
    refresh=(--refresh-packets 1)
  fi
  phase_options() { (($1 == 3)) && echo "${refresh[@]}" || true; }
  # The reference: the same packets through one receiver without a cluster;
  # the senders keep their templates between phases, as long-running ones do.
  for n in 1 2 3; do
    # shellcheck disable=SC2046
    "$nucore" send --registry-root "$work/ref_a" $(phase_options "$n") "$work/a.$n"
    # shellcheck disable=SC2046
    "$nucore" send --registry-root "$work/ref_b" $(phase_options "$n") "$work/b.$n"
  done | "$nucore" receive >"$work/reference"
  facts_in() { cat "$@" | grep -c . || true; }
  export SENDER_STATE=1
  for k in 0 1 2 3; do start_receiver "$k" "$k.1"; done
  send_both ".1"
  wait_for "$(facts_in "$work/a.1" "$work/b.1")"
  kill -TERM "${RECEIVER_PID[2]}"
  wait "${RECEIVER_PID[2]}" || true
  mv "$work/reg.2" "$work/reg.2.old"
  start_receiver 2 "2.2"
  send_both ".2"
  # Wait until every phase-2 message is either written or reported.
  want=$(facts_in "$work"/a.[12] "$work"/b.[12])
  for _ in $(seq 1 360); do
    got=$(($(cat "$work"/out.* | sort -u | wc -l) + $(grep -c 'template' "$work/err.2.2" || true)))
    ((got >= want)) && break
    sleep 0.5
  done
  ((got >= want)) || fail "phase 2: $got of $want facts written or reported"
  reported=$(grep -c 'template' "$work/err.2.2" || true)
  # shellcheck disable=SC2046
  send_both ".3" $(phase_options 3)
  wait_for $(($(facts_in "$work"/a.* "$work"/b.*) - reported))
  stop_receivers
  python3 "$here/check_facts.py" "$work/reference" --exact "$(outputs_of 0)" "$(outputs_of 1)" \
    "$(outputs_of 3)" --only-partitions >"$work/check.others" || true
  python3 "$here/check_facts.py" "$work/reference" --gaps "$(outputs_of 2)" --only-partitions \
    >"$work/check.moved" || true
  cat "$work/check.others" "$work/check.moved"
  grep -q ' lost 0 wrong 0 duplicated 0 ' "$work/check.others" ||
    fail "the other partitions were disturbed"
  grep -q " lost $reported wrong 0 duplicated 0 " "$work/check.moved" ||
    fail "the moved partition lost other facts than the $reported it reported"
  if ((reported > 0)); then
    grep -q 'of device [0-9]*, template [0-9]*' "$work/err.2.2" ||
      fail "reports without device and template: $(head -3 "$work/err.2.2")"
  fi
  ;;
mqtt_gateway)
  # Gateways that speak MQTT publish to the cluster's MQTT listener: their
  # topics sensors/<aid> arrive as the subjects sensors.<aid>, are mapped to
  # the same partitions, and come out of the same receivers.
  NUCORE_CLUSTER_RUN=4 fleet >/dev/null
  reference "$work/a" "$work/b"
  for k in 0 1 2 3; do start_receiver "$k" "$k.1"; done
  "$nucore" send --mqtt "mqtt://127.0.0.1:$MQTT_PORT_1" --topic 'sensors/{aid}' \
    --client-id gateway-a "$work/a" 2>"$work/err.send_a" || fail "MQTT sender: $(cat "$work/err.send_a")"
  "$nucore" send --nats "$NATS_URLS" "$work/b" 2>"$work/err.send_b" ||
    fail "NATS sender: $(cat "$work/err.send_b")"
  wait_for "$(grep -c . "$work/reference")"
  stop_receivers
  check --exact || fail "facts through the MQTT listener differ from the reference"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
