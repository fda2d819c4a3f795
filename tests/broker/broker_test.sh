#!/usr/bin/env bash
# nucore send and receive through a real MQTT broker:
#   broker_test.sh <nucore> <python package dir> <case>
# Each case starts its own mosquitto on 127.0.0.1 at a free port, with its own
# configuration and data directory, and stops it by its process id.
set -euo pipefail
nucore="$1"
package_dir="$2"
case_name="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# tmpfs when there is one: the registry files are rewritten at every DIFF.
work="$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)"
broker_pid=""
pids=()

cleanup() {
  for pid in "${pids[@]}" $broker_pid; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.err "$work"/broker.log; do
    [[ -s "$log" ]] && { echo "--- $(basename "$log")" >&2; tail -5 "$log" >&2; }
  done
  exit 1
}

# The real room-climate readings when they are there, the sample otherwise;
# $1 caps the number of readings (0: all).
make_facts() {
  local data_dir="${NUCORE_DATA_DIR:-$repo/../shared/data}"
  local csv="$data_dir/room_climate_location_A_m01-21.csv"
  [[ -f "$csv" ]] || csv="$repo/tests/cli/data/room_climate_sample.csv"
  "$nucore" facts --csv "$csv" >"$work/all.jsonl"
  if [[ "$1" == 0 ]]; then mv "$work/all.jsonl" "$work/facts.jsonl"; else head -n "$1" "$work/all.jsonl" >"$work/facts.jsonl"; fi
  # What nucore receive prints without a broker.
  "$nucore" send "$work/facts.jsonl" | "$nucore" receive >"$work/expected.jsonl"
  echo "facts: $(wc -l <"$work/facts.jsonl") from $(basename "$csv")"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port="$(free_port)"
url="mqtt://127.0.0.1:$port"
mkdir -p "$work/broker-data"
# Persistence on, so that a restarted broker still holds the sessions and
# their queued messages; queue limits raised well above the defaults (1000
# messages), which drop messages of a receiver that falls behind or is down.
# The broker keeps the user it is started as (as root it would otherwise
# become 'mosquitto', which cannot write the data directory).
cat >"$work/broker.conf" <<CONF
user $(id -un)
listener $port 127.0.0.1
allow_anonymous true
persistence true
persistence_location $work/broker-data/
autosave_interval 1
max_queued_messages 1000000
max_queued_bytes 0
max_inflight_messages 100
CONF

start_broker() {
  mosquitto -c "$work/broker.conf" >>"$work/broker.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 100); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then
      return 0
    fi
    kill -0 "$broker_pid" 2>/dev/null || fail "the broker did not start"
    sleep 0.05
  done
  fail "the broker does not listen on port $port"
}

stop_broker() {
  [[ -n "$broker_pid" ]] || return 0
  kill -TERM "$broker_pid"
  wait "$broker_pid" || true
  broker_pid=""
}

# start_receiver <n> [options]: a receiver in the background, writing
# $work/out.<n>; returns once it has subscribed.
receiver_pid=""
start_receiver() {
  local n="$1"
  shift
  "$nucore" receive --mqtt "$url" --topic 'sensors/#' --client-id receiver-1 \
    --registry-root "$work/registry" "$@" >"$work/out.$n" 2>"$work/receive.$n.err" &
  receiver_pid=$!
  pids+=("$receiver_pid")
  for _ in $(seq 200); do
    grep -q "subscribed" "$work/receive.$n.err" 2>/dev/null && return 0
    kill -0 "$receiver_pid" 2>/dev/null || fail "receiver $n ended early"
    sleep 0.05
  done
  fail "receiver $n did not subscribe"
}

# A random pause of 0.2 to 0.8 s.
pause() { sleep "0.$(( RANDOM % 7 + 2 ))"; }

compare() {
  python3 "$here/compare_facts.py" "$work/expected.jsonl" "$work"/out.* || fail "facts differ"
  echo "messages that came again and were skipped: $(cat "$work"/receive.*.err | grep -c "came again;")"
}

start_broker
case "$case_name" in
  real_data)
    make_facts "${NUCORE_BROKER_REAL_FACTS:-0}"
    start_receiver 1 --idle-exit 2
    "$nucore" send --mqtt "$url" --topic 'sensors/{aid}' "$work/facts.jsonl" 2>"$work/send.err" ||
      fail "send failed"
    wait "$receiver_pid" || fail "receive failed"
    cmp "$work/out.1" "$work/expected.jsonl" || fail "the facts differ from nucore receive without a broker"
    compare
    ;;

  receiver_killed)
    # The receiver is killed at random points and started again with the
    # same client id and registry root.
    make_facts 20000
    start_receiver 1
    "$nucore" send --mqtt "$url" --topic 'sensors/{aid}' --in-flight 50 "$work/facts.jsonl" \
      2>"$work/send.err" &
    send_pid=$!
    pids+=("$send_pid")
    for n in 2 3 4 5 6 7; do
      pause
      kill -9 "$receiver_pid"
      wait "$receiver_pid" 2>/dev/null || true
      start_receiver "$n"
    done
    wait "$send_pid" || fail "send failed"
    kill -TERM "$receiver_pid"
    wait "$receiver_pid" 2>/dev/null || true
    start_receiver 8 --idle-exit 2
    wait "$receiver_pid" || fail "the last receiver failed"
    compare
    ;;

  broker_restarted)
    # The broker stops and starts again twice while facts are under way.
    make_facts 20000
    start_receiver 1
    "$nucore" send --mqtt "$url" --topic 'sensors/{aid}' "$work/facts.jsonl" 2>"$work/send.err" &
    send_pid=$!
    pids+=("$send_pid")
    for _ in 1 2; do
      pause
      stop_broker
      sleep 0.3
      start_broker
    done
    wait "$send_pid" || fail "send failed"
    kill -TERM "$receiver_pid"
    wait "$receiver_pid" 2>/dev/null || true
    start_receiver 2 --idle-exit 2
    wait "$receiver_pid" || fail "the last receiver failed"
    compare
    ;;

  many_devices)
    # A topic per device, 100 devices.
    "$nucore" facts --nodes 100 --facts 5000 >"$work/facts.jsonl"
    "$nucore" send "$work/facts.jsonl" | "$nucore" receive >"$work/expected.jsonl"
    mosquitto_sub -p "$port" -h 127.0.0.1 -t 'sensors/+' -q 1 -F '%t' -C 5000 -W 60 \
      >"$work/topics" 2>"$work/sub.err" &
    sub_pid=$!
    pids+=("$sub_pid")
    start_receiver 1 --idle-exit 2
    sleep 0.3  # mosquitto_sub says nothing when it has subscribed
    "$nucore" send --mqtt "$url" --topic 'sensors/{aid}' "$work/facts.jsonl" 2>"$work/send.err" ||
      fail "send failed"
    wait "$receiver_pid" || fail "receive failed"
    wait "$sub_pid" || fail "mosquitto_sub failed"
    topics="$(sort -u "$work/topics" | wc -l)"
    [[ "$topics" == 100 ]] || fail "$topics topics, expected 100"
    cmp "$work/out.1" "$work/expected.jsonl" || fail "the facts differ"
    ;;

  unacknowledged)
    # A broker that goes away for good: send reports what was not
    # acknowledged and fails.
    make_facts 2000
    stop_broker
    got=0
    "$nucore" send --mqtt "$url" --topic 'sensors/{aid}' --ack-timeout 1 "$work/facts.jsonl" \
      2>"$work/send.err" || got=$?
    [[ "$got" == 1 ]] || fail "send exited with $got, expected 1"
    grep -q "were not acknowledged" "$work/send.err" || fail "$(cat "$work/send.err")"
    ;;

  credentials)
    # The password comes from a file or the environment, never from the
    # command line; a wrong one is refused.
    printf 'gateway:s3cret-Pa55\n' >"$work/passwd"
    mosquitto_passwd -U "$work/passwd" 2>/dev/null
    stop_broker
    sed -i 's/^allow_anonymous true/allow_anonymous false/' "$work/broker.conf"
    echo "password_file $work/passwd" >>"$work/broker.conf"
    start_broker
    make_facts 200
    printf 's3cret-Pa55\n' >"$work/password"
    start_receiver 1 --idle-exit 2 --username gateway --password-file "$work/password"
    NUCORE_MQTT_PASSWORD=s3cret-Pa55 "$nucore" send --mqtt "$url" --topic 'sensors/{aid}' \
      --username gateway "$work/facts.jsonl" 2>"$work/send.err" || fail "send failed"
    wait "$receiver_pid" || fail "receive failed"
    cmp "$work/out.1" "$work/expected.jsonl" || fail "the facts differ"
    got=0
    NUCORE_MQTT_PASSWORD=wrong "$nucore" send --mqtt "$url" --topic 'sensors/{aid}' \
      --username gateway "$work/facts.jsonl" 2>"$work/bad.err" || got=$?
    [[ "$got" == 1 ]] || fail "a wrong password gave status $got"
    grep -q "refused" "$work/bad.err" || fail "$(cat "$work/bad.err")"
    ! grep -q "wrong\|s3cret" "$work/bad.err" "$work"/*.err || fail "a password shows in a message"
    got=0
    "$nucore" send --mqtt "$url" --topic t --password x </dev/null 2>"$work/usage.err" || got=$?
    [[ "$got" == 2 ]] || fail "--password was taken: status $got"
    ;;

  tls)
    # TLS with the broker's certificate authority in --cafile; without it the
    # broker's certificate is not trusted and send says why.
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
      -days 2 -subj /CN=nucore-test-ca 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
      -subj /CN=127.0.0.1 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' >"$work/server.ext"
    openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
      -CAcreateserial -out "$work/server.pem" -days 2 -extfile "$work/server.ext" 2>/dev/null
    stop_broker
    printf 'cafile %s\ncertfile %s\nkeyfile %s\n' "$work/ca.pem" "$work/server.pem" \
      "$work/server.key" >>"$work/broker.conf"
    start_broker
    url="mqtts://127.0.0.1:$port"
    make_facts 300
    start_receiver 1 --idle-exit 2 --cafile "$work/ca.pem"
    "$nucore" send --mqtt "$url" --cafile "$work/ca.pem" --topic 'sensors/{aid}' \
      "$work/facts.jsonl" 2>"$work/send.err" || fail "send failed"
    wait "$receiver_pid" || fail "receive failed"
    cmp "$work/out.1" "$work/expected.jsonl" || fail "the facts differ"
    got=0
    "$nucore" send --mqtt "$url" --topic 'sensors/{aid}' --ack-timeout 1 "$work/facts.jsonl" \
      2>"$work/untrusted.err" || got=$?
    [[ "$got" == 1 ]] || fail "an untrusted broker gave status $got"
    grep -q "no connection to 127.0.0.1:$port: A TLS error" "$work/untrusted.err" || fail "$(cat "$work/untrusted.err")"
    ;;

  python_example)
    # Debian's paho-mqtt lives with the system's interpreter.
    for python in python3 /usr/bin/python3; do
      if PYTHONPATH="$package_dir:$repo/python" "$python" -c 'import paho.mqtt.client, nucore' 2>/dev/null; then
        PYTHONPATH="$package_dir:$repo/python" "$python" "$repo/examples/python/mqtt.py" 127.0.0.1 "$port" ||
          fail "the example failed"
        exit 0
      fi
    done
    fail "no Python with paho-mqtt and the nucore package (python3-paho-mqtt)"
    ;;

  *) fail "unknown case $case_name" ;;
esac
stop_broker
echo "ok: $case_name"
