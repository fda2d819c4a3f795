#!/usr/bin/env bash
# How the nucore tool copes when delivery breaks: the refresh policy, the
# registry root checks and the report of packets it could not decode.
#   delivery_test.sh <nucore> <case>
set -euo pipefail
nucore="$1"
case_name="$2"
data="$(cd "$(dirname "${BASH_SOURCE[0]}")/data" && pwd)"
work="$(mktemp -d)"
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

expect_status() { # expect_status <status> <command...>; output in $work/out, $work/err
  local want="$1"
  shift
  local got=0
  "$@" >"$work/out" 2>"$work/err" || got=$?
  [[ "$got" == "$want" ]] || fail "exit status $got, expected $want: $* ($(cat "$work/err"))"
}

expect_in() { # expect_in <file> <text>
  grep -qF -- "$2" "$1" || fail "$(basename "$1") lacks '$2':"$'\n'"$(cat "$1")"
}

full_count() { "$nucore" inspect <"$1" | grep -c "^command    63 FULL" || true; }

case "$case_name" in
refresh)
  # 3 devices, 200 facts each. By default a device repeats its FULL after 32
  # packets without one (7 FULL packets each); the options change the
  # interval or switch it off.
  "$nucore" facts --facts 600 --nodes 3 --seed 5 >"$work/facts.jsonl"
  "$nucore" send "$work/facts.jsonl" >"$work/default.txt"
  [[ $(full_count "$work/default.txt") == 21 ]] || fail "default: $(full_count "$work/default.txt") FULL"
  "$nucore" send --refresh-packets 9 --refresh-seconds 0 "$work/facts.jsonl" >"$work/nine.txt"
  [[ $(full_count "$work/nine.txt") == 60 ]] || fail "every 10th: $(full_count "$work/nine.txt") FULL"
  "$nucore" send --no-refresh "$work/facts.jsonl" >"$work/off.txt"
  [[ $(full_count "$work/off.txt") == 3 ]] || fail "off: $(full_count "$work/off.txt") FULL"

  # A receiver that joins after 100 packets decodes every device again
  # within one interval, and every fact it decodes is the one sent.
  tail -n +101 "$work/default.txt" >"$work/late.txt"
  tail -n +101 "$work/facts.jsonl" >"$work/late_facts.jsonl"
  expect_status 1 "$nucore" receive --format facts "$work/late.txt"
  undecoded=$(grep -c "this receiver has not seen the FULL packet" "$work/err")
  ((undecoded > 0 && undecoded <= 3 * 32)) || fail "$undecoded packets not decoded"
  expect_in "$work/err" "nucore receive: $undecoded of 500 packets could not be decoded"
  # The facts it decoded are those sent, but for the lines it named.
  grep -oE "line [0-9]+:" "$work/err" | grep -oE "[0-9]+" >"$work/undecoded_lines"
  awk 'NR == FNR { skip[$1] = 1; next } !(FNR in skip)' "$work/undecoded_lines" \
    "$work/late_facts.jsonl" | cmp - "$work/out" || fail "the late receiver decoded wrong facts"
  # Without the refresh it never decodes anything.
  tail -n +101 "$work/off.txt" >"$work/late_off.txt"
  expect_status 1 "$nucore" receive "$work/late_off.txt"
  [[ ! -s "$work/out" ]] || fail "decoded without a FULL"
  expect_in "$work/err" "nucore receive: 500 of 500 packets could not be decoded"

  # A sender run for a few facts at a time keeps its refresh positions in
  # its registry root, so its FULL packets still come.
  for start in $(seq 1 30 571); do
    sed -n "$start,$((start + 29))p" "$work/facts.jsonl" |
      "$nucore" send --registry-root "$work/tx" >>"$work/pieces.txt"
  done
  [[ $(full_count "$work/pieces.txt") == 21 ]] || fail "in pieces: $(full_count "$work/pieces.txt") FULL"
  "$nucore" receive --format facts --registry-root "$work/rx" "$work/pieces.txt" |
    cmp - "$work/facts.jsonl"

  expect_status 2 "$nucore" send --refresh-packets many </dev/null
  expect_in "$work/err" "--refresh-packets needs a whole number"
  expect_status 2 "$nucore" send --no-refresh --refresh-seconds 5 </dev/null
  ;;

registry_root_checks)
  "$nucore" facts --facts 20 --nodes 2 >"$work/facts.jsonl"
  # A root below a regular file cannot be created: refused before any packet.
  touch "$work/file"
  expect_status 2 "$nucore" send --registry-root "$work/file/reg" "$work/facts.jsonl"
  expect_in "$work/err" "nucore send: registry root $work/file/reg: cannot create it as a directory"
  [[ ! -s "$work/out" ]] || fail "packets went out"
  expect_status 2 "$nucore" receive --registry-root "$work/file" </dev/null
  expect_in "$work/err" "cannot create it as a directory"
  if [[ $(id -u) != 0 ]]; then # the superuser may write anywhere
    mkdir "$work/locked" && chmod a-w "$work/locked"
    expect_status 2 "$nucore" send --registry-root "$work/locked" "$work/facts.jsonl"
    expect_in "$work/err" "cannot write in it: Permission denied"
  fi
  # Missing parents are created, the root is marked with its role, and the
  # other role is refused there.
  expect_status 0 "$nucore" send --registry-root "$work/a/b/tx" "$work/facts.jsonl"
  [[ "$(cat "$work/a/b/tx/nucore-role")" == sender ]] || fail "no sender mark"
  cp "$work/out" "$work/packets.txt"
  expect_status 2 "$nucore" receive --registry-root "$work/a/b/tx" "$work/packets.txt"
  expect_in "$work/err" "it holds a sender's state (nucore-role says \"sender\"); a receiver needs a registry root of its own"
  [[ ! -s "$work/out" ]] || fail "facts went out"
  expect_status 0 "$nucore" receive --registry-root "$work/rx" "$work/packets.txt"
  expect_status 2 "$nucore" send --registry-root "$work/rx" "$work/facts.jsonl"
  expect_in "$work/err" "it holds a receiver's state"
  echo "gateway" >"$work/rx/nucore-role"
  expect_status 2 "$nucore" receive --registry-root "$work/rx" "$work/packets.txt"
  expect_in "$work/err" "names no role (\"gateway\""
  ;;

undecodable)
  # One line per packet that cannot be decoded, naming device and template,
  # and the count at the end.
  "$nucore" facts --facts 12 --nodes 3 >"$work/facts.jsonl"
  "$nucore" send "$work/facts.jsonl" >"$work/packets.txt"
  tail -n +4 "$work/packets.txt" >"$work/late.txt"
  expect_status 1 "$nucore" receive "$work/late.txt"
  [[ $(grep -c "packet of device [0-9]*, template 24: this receiver has not seen" "$work/err") == 9 ]] ||
    fail "not one line per packet: $(cat "$work/err")"
  expect_in "$work/err" "nucore receive: 9 of 9 packets could not be decoded"
  # A damaged packet names what its header says.
  full="$(head -1 "$work/packets.txt")"
  echo "${full:0:30}A${full:31}" >"$work/damaged.txt"
  expect_status 1 "$nucore" receive "$work/damaged.txt"
  expect_in "$work/err" "CRC-16 mismatch); nothing decoded; its header names device"
  expect_in "$work/err" "1 of 1 packets could not be decoded"
  ;;

simulate)
  # The loss simulation on the sample readings: every fact of a clean
  # channel is correct, a late receiver recovers only with the refresh.
  expect_status 0 "$nucore" simulate --csv "$data/room_climate_sample.csv"
  expect_in "$work/out" "6 facts of 2 devices"
  grep -E "^no loss +off +6 +6 +0 +0 " "$work/out" >/dev/null || fail "$(cat "$work/out")"
  expect_status 0 "$nucore" simulate --facts 2000 --nodes 4 --join-at 0.5 --refresh-packets 20 \
    --refresh-seconds 0
  # Without refresh the late receiver decodes nothing; with it, at most 20
  # packets of a device go undecoded and none is wrong.
  grep -E "^custom +off +1,000 +0 +0 +1,000 " "$work/out" >/dev/null || fail "$(cat "$work/out")"
  line=$(grep -E "^ +on " "$work/out")
  read -r _ delivered correct wrong undecodable _ _ run _ <<<"$line"
  [[ $delivered == 1,000 && $wrong == 0 && $run -le 20 ]] || fail "$line"
  expect_status 0 "$nucore" simulate --facts 500 --nodes 2 --markdown
  expect_in "$work/out" "| late join | on | 250 |"
  expect_status 2 "$nucore" simulate --loss 2
  expect_in "$work/err" "--loss needs a number from 0 to 1"
  expect_status 2 "$nucore" simulate --no-refresh
  ;;

*)
  fail "unknown case $case_name"
  ;;
esac
echo "ok: $case_name"
