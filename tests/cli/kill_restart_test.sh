#!/usr/bin/env bash
# Stops nucore send and nucore receive with SIGTERM or SIGINT at random
# points and restarts each from the first line that has no output yet, with
# the same registry root: every fact must come back as sent. A tool that
# saved a device's state ahead of its output would send or decode the next
# facts against values its peer never saw.
#   kill_restart_test.sh <nucore> [seed]
set -euo pipefail
nucore="$1"
RANDOM="${2:-16}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# run_with_kills <name> <input> <output> <command...>: runs the command on
# the lines of input not yet answered, stopping it at a random moment, until
# every line has its output line.
run_with_kills() {
  local name="$1" input="$2" output="$3"
  shift 3
  local total done=0 rounds=0 status pid before ms t0
  # Milliseconds before the signal: a random share of the time one whole run
  # takes here (measured on scratch roots), a span that doubles whenever a
  # run was stopped before it got anything done.
  t0=$(date +%s%N)
  "$@" "$input" >/dev/null 2>&1 || true
  local span=$((($(date +%s%N) - t0) / 1000000 + 10))
  rm -rf "$work/tx" "$work/rx"
  total=$(wc -l <"$input")
  : >"$output"
  while ((done < total)); do
    tail -n "+$((done + 1))" "$input" >"$work/rest"
    # A script's background jobs ignore SIGINT unless given it back.
    env --default-signal=INT,TERM "$@" "$work/rest" >"$work/part" 2>"$work/err" &
    pid=$!
    ms=$((RANDOM % span))
    sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
    local signal=TERM
    ((RANDOM % 2)) && signal=INT
    kill -s "$signal" "$pid" 2>/dev/null || true
    status=0
    wait "$pid" || status=$?
    case "$status" in
    0) ;;
    130 | 143) stopped=$((stopped + 1)) ;; # also when the signal came before any work
    *) fail "$name: exit status $status after SIG$signal: $(cat "$work/err")" ;;
    esac
    if [[ -s "$work/part" && "$(tail -c 1 "$work/part" | od -An -c | tr -d ' ')" != '\n' ]]; then
      fail "$name: output cut in the middle of a line"
    fi
    cat "$work/part" >>"$output"
    before=$done
    done=$(wc -l <"$output")
    ((done > before || span >= 60000)) || span=$((span * 2))
    rounds=$((rounds + 1))
    ((rounds < 500)) || fail "$name: no end after $rounds rounds"
  done
  echo "$name: $rounds runs"
}

stopped=0

"$nucore" facts --facts 1500 --nodes 4 --seed 11 >"$work/facts.jsonl"
for refresh in --no-refresh --refresh-packets=32; do
  rm -rf "$work/tx" "$work/rx"
  run_with_kills "send $refresh" "$work/facts.jsonl" "$work/packets.txt" \
    "$nucore" send --batch 8 "$refresh" --registry-root "$work/tx"
  run_with_kills "receive" "$work/packets.txt" "$work/back.jsonl" \
    "$nucore" receive --format facts --registry-root "$work/rx"
  cmp "$work/facts.jsonl" "$work/back.jsonl" || fail "facts came back wrong ($refresh)"
done
# The runs must have been stopped in the middle now and then, or nothing was tested.
((stopped >= 1)) || fail "no run was stopped by a signal; the input is too short"
echo "$stopped runs stopped by a signal"
echo "ok: kill_restart"
