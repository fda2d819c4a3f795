#!/usr/bin/env bash
# A 3-node NATS cluster with JetStream and an MQTT listener on 127.0.0.1, for
# tests and measurements. Source it, then:
#   cluster_start DIR NUCORE [PARTITIONS]  start three servers under DIR, wait for
#                                          a JetStream leader, create the stream
#                                          and the consumers
#   node_stop I / node_kill I / node_start I   stop (SIGTERM), kill (SIGKILL)
#                                          or start server I (1..3) again
#   cluster_stop                           stop every server by its process id
# It sets NATS_URLS (all three client URLs, comma-separated), NATS_URL_I and
# MQTT_PORT_I. Servers keep their data under DIR/nI.
set -euo pipefail

NATS_SERVER="${NATS_SERVER:-$(command -v nats-server || echo /usr/sbin/nats-server)}"
declare -a NODE_PID=()

# Free TCP ports on 127.0.0.1, as many as asked for.
free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

cluster_start() {
  CLUSTER_DIR="$1"
  CLUSTER_NUCORE="$2"
  CLUSTER_PARTITIONS="${3:-4}"
  local ports
  read -r -a ports <<<"$(free_ports 12)"
  local routes=""
  for i in 1 2 3; do
    routes+="${routes:+, }nats-route://127.0.0.1:${ports[$((i + 2))]}"
  done
  "$CLUSTER_NUCORE" cluster-config --print server --partitions "$CLUSTER_PARTITIONS" \
    >"$CLUSTER_DIR/mappings.conf"
  NATS_URLS=""
  for i in 1 2 3; do
    local client=${ports[$((i - 1))]} route=${ports[$((i + 2))]} mqtt=${ports[$((i + 5))]}
    local monitor=${ports[$((i + 8))]}
    mkdir -p "$CLUSTER_DIR/n$i"
    cat >"$CLUSTER_DIR/n$i.conf" <<CONF
server_name: n$i
listen: 127.0.0.1:$client
http: 127.0.0.1:$monitor
jetstream {
  store_dir: "$CLUSTER_DIR/n$i"
  max_memory_store: 64MB
  max_file_store: 2GB
}
cluster {
  name: nucore
  listen: 127.0.0.1:$route
  routes: [$routes]
}
mqtt {
  listen: 127.0.0.1:$mqtt
}
include ./mappings.conf
CONF
    printf -v "NATS_URL_$i" 'nats://127.0.0.1:%s' "$client"
    printf -v "MQTT_PORT_$i" '%s' "$mqtt"
    printf -v "MONITOR_URL_$i" 'http://127.0.0.1:%s' "$monitor"
    NATS_URLS+="${NATS_URLS:+,}nats://127.0.0.1:$client"
    node_start "$i"
  done
  export NATS_URLS NATS_URL_1 NATS_URL_2 NATS_URL_3 MQTT_PORT_1 MQTT_PORT_2 MQTT_PORT_3 MONITOR_URL_1
  # The stream needs a meta leader and three servers; ask until it is there.
  local tries=0
  until "$CLUSTER_NUCORE" cluster-config --create "$NATS_URLS" --partitions "$CLUSTER_PARTITIONS" \
    --ack-wait "${CLUSTER_ACK_WAIT:-3}" 2>"$CLUSTER_DIR/create.err"; do
    ((++tries < 150)) || { cat "$CLUSTER_DIR/create.err" >&2; return 1; }
    sleep 0.2
  done
}

node_start() {
  local i="$1"
  "$NATS_SERVER" -c "$CLUSTER_DIR/n$i.conf" >>"$CLUSTER_DIR/n$i.log" 2>&1 &
  NODE_PID[$i]=$!
}

node_stop() { # node_stop I [SIGNAL]
  local i="$1" pid="${NODE_PID[$1]:-}"
  [[ -n "$pid" ]] || return 0
  kill "-${2:-TERM}" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  NODE_PID[$i]=""
}

node_kill() { node_stop "$1" KILL; }

cluster_stop() {
  for i in 1 2 3; do node_stop "$i"; done
}
