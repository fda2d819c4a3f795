#!/usr/bin/env bash
# Tests of the nucore command-line tool: cli_test.sh <nucore> <case>
set -euo pipefail
nucore="$1"
case_name="$2"
data="$(cd "$(dirname "${BASH_SOURCE[0]}")/data" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_status <status> <command...>: runs the command, keeps its standard
# output in $work/out and its standard error in $work/err.
expect_status() {
  local want="$1"
  shift
  local got=0
  "$@" >"$work/out" 2>"$work/err" || got=$?
  [[ "$got" == "$want" ]] || fail "exit status $got, expected $want: $* ($(cat "$work/err"))"
}

expect_in() { # expect_in <file> <text>
  grep -qF -- "$2" "$1" || fail "$(basename "$1") lacks '$2':"$'\n'"$(cat "$1")"
}

# A FULL packet of device 1234 (template 24), known byte for byte, and the HEART after it.
FULL_B64='PwEAAATSGAGLz+Voe25vZGU3Lk9OLkFZdlA1V2g3fHQxPk9LLkNlbDpUVkt82nVq'
HEART_B64='fwEAAATSGAGLz+ZS2wBf6A=='
FULL_FACT='{"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,"source_aid":1234,"tid":24,"timestamp_raw":1700000000123},"id":"node7","s":"ON","s1_id":"t1","s1_s":"OK","s1_u":"Cel","s1_v":21.5,"t_raw":1700000000123}'

case "$case_name" in
pipe_round_trip)
  # Facts sent by one process and received by another come back unchanged,
  # across many batches and devices.
  "$nucore" facts --facts 3000 --nodes 7 --seed 3 >"$work/facts.jsonl"
  "$nucore" send --batch 97 "$work/facts.jsonl" >"$work/packets.txt"
  [[ $(wc -l <"$work/packets.txt") == 3000 ]] || fail "not one packet per fact"
  "$nucore" receive --format facts <"$work/packets.txt" >"$work/back.jsonl"
  cmp "$work/facts.jsonl" "$work/back.jsonl" || fail "facts did not come back"
  # The same through a pipe, which sends a batch whenever the input pauses.
  "$nucore" send <"$work/facts.jsonl" | "$nucore" receive --format facts | cmp - "$work/facts.jsonl"
  ;;

demo)
  expect_status 0 "$nucore" demo --facts 5000 --nodes 5 --batch 64
  expect_in "$work/out" "all 5,000 facts verified"
  expect_in "$work/out" "5 FULL"
  expect_status 0 "$nucore" demo --csv "$data/room_climate_sample.csv"
  expect_in "$work/out" "6 facts of 2 devices from room_climate_sample.csv"
  expect_in "$work/out" "2 FULL"
  expect_in "$work/out" "1 HEART"
  expect_in "$work/out" "all 6 facts verified"
  expect_status 2 "$nucore" demo --csv "$data/room_climate_broken.csv"
  expect_in "$work/err" "room_climate_broken.csv:3: not a number: \"warm\""
  expect_status 2 "$nucore" demo --csv "$work/missing.csv"
  expect_in "$work/err" "missing.csv: No such file or directory"
  expect_status 2 "$nucore" demo --csv "$data/room_climate_sample.csv" --nodes 3
  expect_status 2 "$nucore" demo --facts many
  expect_in "$work/err" "--facts needs a whole number"
  ;;

facts_from_csv)
  # A CSV file becomes facts that travel and come back.
  expect_status 0 "$nucore" facts --csv "$data/room_climate_sample.csv"
  expect_in "$work/out" '{"device_id":"2","device_state":"ON","timestamp":1600000008100,"sensors":[{"id":"Temp","state":"OK","value":-0.05,"unit":"Cel"},{"id":"RelH","state":"OK","value":100.0,"unit":"%RH"},{"id":"L1","state":"OK","value":0.01,"unit":"nm"},{"id":"L2","state":"OK","value":12345.6,"unit":"nm"}]}'
  cp "$work/out" "$work/facts.jsonl"
  "$nucore" send "$work/facts.jsonl" | "$nucore" receive --format facts | cmp - "$work/facts.jsonl"
  ;;

send_bad_lines)
  # Bad lines are named by number, the good ones still go out.
  expect_status 1 "$nucore" send "$data/facts_with_bad_lines.jsonl"
  expect_in "$work/err" "nucore send: line 2: not JSON"
  expect_in "$work/err" "nucore send: line 3: \"value\" must be a number, not a string in sensor 1"
  expect_in "$work/err" "nucore send: line 5: device_id must not contain '.'"
  [[ $(wc -l <"$work/err") == 3 ]] || fail "blank line reported: $(cat "$work/err")"
  [[ $(wc -l <"$work/out") == 2 ]] || fail "expected the two good packets"
  "$nucore" receive --format facts <"$work/out" >"$work/back.jsonl"
  grep -e '^{"device_id":"node1","device_state"' "$data/facts_with_bad_lines.jsonl" |
    sed -e 's/"value":\([0-9.]*\)/"value":\1/' | cmp - "$work/back.jsonl"
  # --strict stops at the first bad line; the facts before it still go out.
  expect_status 1 "$nucore" send --strict "$data/facts_with_bad_lines.jsonl"
  [[ $(wc -l <"$work/err") == 1 && $(wc -l <"$work/out") == 1 ]] || fail "--strict went on"
  expect_status 2 "$nucore" send --strategy sometimes </dev/null
  expect_in "$work/err" "--strategy is auto or full"
  expect_status 2 "$nucore" send "$work/missing.jsonl"
  expect_in "$work/err" "missing.jsonl: No such file or directory"
  ;;

send_strategy_full)
  "$nucore" facts --facts 20 --nodes 2 >"$work/facts.jsonl"
  "$nucore" send --strategy FULL "$work/facts.jsonl" >"$work/packets.txt"
  "$nucore" inspect <"$work/packets.txt" >"$work/inspect.txt"
  [[ $(grep -c "^command    63 FULL" "$work/inspect.txt") == 20 ]] || fail "not all FULL"
  ;;

receive)
  printf '%s\n' "$FULL_B64" "" "$HEART_B64" >"$work/packets.txt"
  expect_status 0 "$nucore" receive "$work/packets.txt"
  [[ "$(head -1 "$work/out")" == "$FULL_FACT" ]] || fail "FULL answered $(head -1 "$work/out")"
  expect_in "$work/out" '"base_cmd":127,"cmd":127'
  expect_in "$work/out" '"t_raw":1700000060123'
  # A HEART alone, a damaged packet and a line that is no packet at all.
  damaged="${FULL_B64:0:20}B${FULL_B64:21}"
  printf '%s\n' "$HEART_B64" "$damaged" "not base64!" "$FULL_B64" >"$work/bad.txt"
  expect_status 1 "$nucore" receive "$work/bad.txt"
  expect_in "$work/err" "line 1: HEART packet of device 1234, template 24: this receiver has not seen the FULL packet"
  expect_in "$work/err" "line 2: the packet is damaged (CRC-16 mismatch)"
  expect_in "$work/err" "line 3: not a packet in standard Base64"
  [[ $(wc -l <"$work/out") == 1 ]] || fail "the good packet after the bad ones was lost"
  expect_status 1 "$nucore" receive --strict "$work/bad.txt"
  [[ ! -s "$work/out" && $(wc -l <"$work/err") == 1 ]] || fail "--strict went on"
  expect_status 2 "$nucore" receive --format xml </dev/null
  ;;

registry_root)
  # Templates kept on disk let a restarted sender go on with DIFF and HEART
  # packets, and a restarted receiver decode them.
  "$nucore" facts --facts 40 --nodes 2 >"$work/facts.jsonl"
  head -20 "$work/facts.jsonl" >"$work/first.jsonl"
  tail -20 "$work/facts.jsonl" >"$work/second.jsonl"
  "$nucore" send --registry-root "$work/tx" "$work/first.jsonl" >"$work/p1.txt"
  "$nucore" send --registry-root "$work/tx" "$work/second.jsonl" >"$work/p2.txt"
  "$nucore" inspect <"$work/p2.txt" >"$work/inspect.txt"
  if grep -q "^command    63 FULL" "$work/inspect.txt"; then fail "the restarted sender sent FULL"; fi
  "$nucore" receive --registry-root "$work/rx" --format facts "$work/p1.txt" >"$work/b1.jsonl"
  "$nucore" receive --registry-root "$work/rx" --format facts "$work/p2.txt" >"$work/b2.jsonl"
  cat "$work/b1.jsonl" "$work/b2.jsonl" | cmp - "$work/facts.jsonl"
  # Without the files the second half cannot be decoded.
  expect_status 1 "$nucore" receive "$work/p2.txt"
  ;;

vocabulary)
  # A vocabulary file: codes on the wire, names back with --vocab; seconds
  # become milliseconds with ts_to_ms.
  "$nucore" send --vocab "$data/vocabulary.json" "$data/vocabulary_facts.jsonl" >"$work/p.txt"
  "$nucore" receive "$work/p.txt" >"$work/flat.jsonl"
  expect_in "$work/flat.jsonl" '"s":"r","s1_id":"water","s1_s":"n","s1_u":"c","s1_v":71.25'
  "$nucore" receive --vocab "$data/vocabulary.json" --format facts "$work/p.txt" >"$work/back.jsonl"
  sed -e 's/"timestamp":\([0-9]*\),/"timestamp":\1000,/' "$data/vocabulary_facts.jsonl" |
    cmp - "$work/back.jsonl"
  expect_status 0 "$nucore" send --vocab "$data/vocabulary.json" --print-vocab
  expect_in "$work/out" '{"scale_exp":4,"ts_to_ms":true,"units":{"degC":"c","kPa":"k"},"states":{"RUNNING":"r","NORMAL":"n"}}'
  echo '{"scale_exp":20}' >"$work/bad.json"
  expect_status 2 "$nucore" send --vocab "$work/bad.json" </dev/null
  expect_in "$work/err" "bad.json: scale_exp must be a whole number from 0 to 18"
  ;;

inspect)
  expect_status 0 "$nucore" inspect "7F 01 00 00 00 07 18 00 00 00 00 00 01 00 A6 17"
  expect_in "$work/out" "command    127 HEART"
  expect_in "$work/out" "source     7"
  expect_in "$work/out" "tid        24"
  expect_in "$work/out" "timestamp  1 "
  expect_in "$work/out" "crc-16     0xA617 ok"
  expect_status 0 "$nucore" inspect --base64 "$FULL_B64"
  expect_in "$work/out" "body       32 bytes, the whole line: node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|"
  expect_in "$work/out" "timestamp  1700000000123 (2023-11-14 22:13:20.123 UTC)"
  # The worked DIFF packet, then with its CRC-16 and its CRC-8 damaged.
  expect_status 0 "$nucore" inspect --hex "AA0100000007180000000000010A0261620080D1EF"
  expect_in "$work/out" "change mask and changed values: 0a 02 61 62 00"
  expect_in "$work/out" "crc-8      0x80 ok"
  expect_status 1 "$nucore" inspect "AA0100000007180000000000010A0261620080D1EE"
  expect_in "$work/out" "crc-16     0xD1EE MISMATCH (computed 0xD1EF)"
  expect_status 1 "$nucore" inspect "AA0100000007180000000000010A0261620081D1EF"
  expect_in "$work/out" "crc-8      0x81 MISMATCH (computed 0x80)"
  # A secure command, a short packet, and text that is neither hex nor Base64.
  expect_status 0 "$nucore" inspect "80 01 00 00 00 07 18 00 00 00 00 00 01 00 1A 83"
  expect_in "$work/out" "command    128 HEART (secure)"
  expect_status 1 "$nucore" inspect "7F 01 00 00 00 07 18 00 00 00 00 00 01 00 A6"
  expect_in "$work/out" "too short"
  expect_status 1 "$nucore" inspect "%%%"
  expect_in "$work/err" "argument 1: neither hex nor standard Base64"
  # Packets from standard input, one per line.
  printf '%s\n%s\n' "$FULL_B64" "$HEART_B64" | "$nucore" inspect >"$work/out"
  [[ $(grep -c '^packet' "$work/out") == 2 ]] || fail "two packets expected"
  ;;

silent_changes)
  # Every fact that would come back changed is refused, naming its field and
  # what it would become; the one that comes back goes out and returns as is.
  expect_status 1 "$nucore" send "$data/silent_changes.jsonl"
  expected=(
    'line 1: sensors[1].unit "L" would come back as "lx"'
    'line 2: sensors[1].unit "C" would come back as "Cel"'
    'line 3: sensors[1].unit "H" would come back as "%RH"'
    'line 4: sensors[1].unit "P" would come back as "hPa"'
    'line 5: sensors[1].state "1" would come back as "ON"'
    'line 6: device_state "e" would come back as "ERR"'
    'line 7: sensors[1].value is outside what the wire carries'
    'line 8: timestamp is outside what the wire carries'
    'line 9: timestamp is outside what the wire carries'
    'line 10: timestamp is not a whole number'
    'line 11: sensors[1].value has more than four decimals'
    'line 12: sensors[1].value must be a finite number'
    'line 13: sensors[1].unit "CEL" would come back as "Cel"'
    'line 14: sensors[1].unit " Cel" would come back rewritten'
    'line 15: sensors[1].unit "2kHz" would come back rewritten'
    'line 16: sensors[1].unit "unknown" would come back as ""'
    'line 17: sensors[1].value is -0'
    "line 18: device_id must not contain '.'"
    "line 19: sensors[1].id must not contain '>'"
    "line 20: device_id must not contain '|'"
  )
  for message in "${expected[@]}"; do expect_in "$work/err" "$message"; done
  [[ $(wc -l <"$work/err") == 20 && $(wc -l <"$work/out") == 1 ]] || fail "not 20 refused, 1 sent"
  "$nucore" receive --format facts "$work/out" | cmp - <(tail -1 "$data/silent_changes.jsonl")
  # Codes inside units: "m/s" and "m3/h" come back through {"m":"R"}, a raw
  # "R/s" would come back as "m/s" and is refused.
  echo '{"units":{"m":"R"}}' >"$work/m.json"
  printf '%s\n' '{"device_id":"d","device_state":"","timestamp":1,"sensors":[{"id":"a","state":"","value":1.0,"unit":"m/s"},{"id":"b","state":"","value":2.0,"unit":"m3/h"}]}' \
    '{"device_id":"d","timestamp":1,"sensors":[{"id":"a","value":1,"unit":"R/s"}]}' >"$work/m.jsonl"
  expect_status 1 "$nucore" send --vocab "$work/m.json" "$work/m.jsonl"
  expect_in "$work/err" 'line 2: sensors[1].unit "R/s" would come back as "m/s"'
  "$nucore" receive --vocab "$work/m.json" --format facts "$work/out" | cmp - <(head -1 "$work/m.jsonl")
  # A scale the receiver does not restore is refused before any fact.
  for scale in 2 6; do
    echo "{\"scale_exp\":$scale}" >"$work/scale.json"
    expect_status 2 "$nucore" send --vocab "$work/scale.json" "$work/m.jsonl"
    expect_in "$work/err" "the vocabulary's scale_exp must be 4"
  done
  ;;

long_line)
  # A line of 8 MB is read whole and refused, naming the fact: a packet
  # carries a compact line of at most 64 KiB. A fact just inside that limit
  # travels and comes back; a line over --max-line is named and skipped, the
  # lines around it still go out.
  long_fact() {
    printf '{"device_id":"big","device_state":"","timestamp":1,"sensors":[{"id":"t","state":"","value":1.0,"unit":""}],"msg":"'
    head -c "$1" /dev/zero | tr '\0' x
    printf '"}\n'
  }
  long_fact 8000000 >"$work/long.jsonl"
  expect_status 1 "$nucore" send "$work/long.jsonl"
  expect_in "$work/err" "line 1: fact could make a compact line of more than 65525 bytes"
  long_fact 48000 >"$work/large.jsonl"
  "$nucore" send "$work/large.jsonl" | "$nucore" receive --format facts | cmp - "$work/large.jsonl"
  "$nucore" facts --facts 2 --nodes 2 >"$work/two.jsonl"
  cat <(head -1 "$work/two.jsonl") "$work/long.jsonl" <(tail -1 "$work/two.jsonl") >"$work/three.jsonl"
  expect_status 1 "$nucore" send --max-line 1000000 "$work/three.jsonl"
  expect_in "$work/err" "line 2: longer than 1000000 bytes (see --max-line)"
  [[ $(wc -l <"$work/out") == 2 ]] || fail "the lines around the long one were lost"
  "$nucore" receive --format facts "$work/out" | cmp - "$work/two.jsonl"
  # The same limit on receive and inspect; an unterminated long last line too.
  head -c 3000 /dev/zero | tr '\0' A >"$work/long.b64"
  expect_status 1 "$nucore" receive --max-line 2000 "$work/long.b64"
  expect_in "$work/err" "line 1: longer than 2000 bytes"
  expect_status 1 "$nucore" inspect --max-line 2000 <"$work/long.b64"
  expect_in "$work/err" "line 1: longer than 2000 bytes"
  expect_status 2 "$nucore" send --max-line 0 </dev/null
  ;;

dev_full)
  # Every command reports an output it cannot write, with the reason, and
  # exits 1.
  [[ -w /dev/full ]] || { echo "skipped: no /dev/full"; exit 0; }
  printf '%s\n' "$FULL_B64" >"$work/packet.txt"
  "$nucore" facts --facts 10 >"$work/facts.jsonl"
  runs=(
    "--help" "--version" "demo --facts 100" "demo --help" "facts --facts 10" "facts --version"
    "send $work/facts.jsonl" "send --print-vocab" "send --help"
    "send --output-format binary $work/facts.jsonl" "receive $work/packet.txt"
    "receive --format facts $work/packet.txt" "receive --version" "inspect $FULL_B64"
    "inspect --json $FULL_B64" "inspect --help"
  )
  for run in "${runs[@]}"; do
    # shellcheck disable=SC2086
    got=0
    $nucore $run >/dev/full 2>"$work/err" </dev/null || got=$?
    [[ $got == 1 ]] || fail "nucore $run to /dev/full: exit status $got"
    expect_in "$work/err" "cannot write the output: No space left on device"
  done
  got=0
  "$nucore" inspect >/dev/full 2>"$work/err" <"$work/packet.txt" || got=$?
  [[ $got == 1 ]] || fail "inspect from standard input to /dev/full: exit status $got"
  ;;

formats)
  # Packets as hex lines and as length-prefixed frames come back as facts.
  "$nucore" facts --facts 500 --nodes 4 >"$work/facts.jsonl"
  for format in base64 hex binary; do
    "$nucore" send --output-format $format "$work/facts.jsonl" >"$work/p.$format"
    "$nucore" receive --input-format $format --format facts "$work/p.$format" |
      cmp - "$work/facts.jsonl" || fail "$format did not come back"
  done
  # A frame is a 4-byte big-endian length and the packet.
  "$nucore" send --output-format binary <(head -1 "$work/facts.jsonl") >"$work/one.bin"
  size=$(($(wc -c <"$work/one.bin") - 4))
  [[ "$(head -c 4 "$work/one.bin" | od -An -tu1 | tr -s ' ')" == " 0 0 0 $size" ]] ||
    fail "frame head is not the big-endian length $size"
  tail -c +5 "$work/one.bin" | od -An -tx1 | tr -d ' \n' >"$work/one.hex"
  "$nucore" inspect --hex "$(cat "$work/one.hex")" >/dev/null || fail "frame body is not the packet"
  # Cut frames and frames over the limit are named by number.
  head -c $(($(wc -c <"$work/p.binary") - 3)) "$work/p.binary" >"$work/cut.bin"
  expect_status 1 "$nucore" receive --input-format binary "$work/cut.bin"
  expect_in "$work/err" "frame 500: cut short by the end of the input"
  [[ $(wc -l <"$work/out") == 499 ]] || fail "the frames before the cut were lost"
  expect_status 1 "$nucore" receive --input-format binary --max-line 10 "$work/p.binary"
  expect_in "$work/err" "frame 1: a frame of"
  expect_status 1 "$nucore" receive --input-format hex "$work/p.base64"
  expect_in "$work/err" "line 1: not a packet in hex digits"
  expect_status 2 "$nucore" receive --input-format morse </dev/null
  expect_status 2 "$nucore" send --output-format morse </dev/null
  ;;

inspect_json)
  # One JSON object per packet, readable by any JSON reader.
  expect_status 1 "$nucore" inspect --json "$FULL_B64" "$HEART_B64" "AA0100000007180000000000010A0261620080D1EE" "%%%"
  [[ $(wc -l <"$work/out") == 4 ]] || fail "not one line per packet"
  python3 - "$work/out" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
full, heart, damaged, unreadable = rows
assert full["ok"] and full["command"] == "FULL" and full["cmd"] == 63, full
assert full["source_aid"] == 1234 and full["tid"] == 24 and full["route"] == [1234], full
assert full["timestamp_raw"] == 1700000000123, full
assert full["line"] == "node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|" and full["body_bytes"] == 32, full
assert heart["command"] == "HEART" and heart["body_hex"] == "" and heart["crc16_ok"], heart
assert not damaged["ok"] and damaged["crc8_ok"] and not damaged["crc16_ok"], damaged
assert damaged["body_hex"] == "0a02616200", damaged
assert unreadable == {"input": "%%%", "ok": False, "error": "neither hex nor standard Base64"}
PY
  ;;

documented)
  # The man page and the bash completion know every option of every command.
  doc="$(dirname "${BASH_SOURCE[0]}")/../../tools/nucore"
  for command in demo facts send receive inspect; do
    "$nucore" "$command" --help >"$work/help"
    for option in $(grep -oE '^  --[a-z-]+' "$work/help" | sort -u); do
      grep -qF -- "$option" "$doc/nucore.bash" || fail "completion lacks $command $option"
      grep -qF -- "${option//-/\\-}" "$doc/nucore.1" || fail "man page lacks $command $option"
    done
    expect_status 0 "$nucore" "$command" --version
    expect_in "$work/out" "brenvolquist_nucore/"
  done
  bash -n "$doc/nucore.bash" || fail "completion is not valid bash"
  ;;

usage)
  expect_status 0 "$nucore" --help
  expect_in "$work/out" "usage: nucore <command>"
  for command in demo facts send receive inspect; do
    expect_status 0 "$nucore" "$command" --help
    expect_in "$work/out" "usage: nucore $command"
  done
  expect_status 0 "$nucore" --version
  expect_in "$work/out" "brenvolquist_nucore/"
  expect_status 2 "$nucore"
  expect_status 2 "$nucore" transmit
  expect_in "$work/err" 'unknown command "transmit"'
  expect_status 2 "$nucore" send --ctx-id
  expect_in "$work/err" "option --ctx-id needs a value"
  expect_status 2 "$nucore" receive --colour
  expect_in "$work/err" "unknown option --colour (see nucore receive --help)"
  expect_status 2 "$nucore" send --ctx-id -1
  ;;

*)
  fail "unknown case $case_name"
  ;;
esac
echo "ok: $case_name"
