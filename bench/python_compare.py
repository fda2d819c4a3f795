#!/usr/bin/env python3
"""The nucore Python package against zstandard + json on real room-climate data.

Usage: python3 bench/python_compare.py [CSV] [--rounds N] [--limit N]

CSV is a room-climate file (measurement,EID,AbsT,RelT,NID,Temp,RelH,L1,L2,...);
without it, $NUCORE_DATA_DIR (or ../shared/data next to the repository) is
searched for room_climate_location_A_m01-21.csv. The peer is the zstandard
module (Debian's python3-zstandard): a 16 KiB dictionary trained on the
first tenth of the facts' JSON texts, level 3, with json.dumps / json.loads
around it. Both sides start from the same facts, already built (dicts for the
peer, nucore.Fact for nucore), and both receive to dicts. Rates are facts per
CPU-second of the measuring thread, best of the rounds, measured in this one run;
every fact is checked to come back (through receive_fact) as sent.
"""

from __future__ import annotations

import argparse
import csv
import gc
import json
import os
import pathlib
import sys
import time

import nucore
import zstandard

UNITS = {"Cel": "C", "%RH": "P", "nm": "n"}
STATES = {"ON": "1", "OK": "o"}
SENSORS = (("Temp", "Cel"), ("RelH", "%RH"), ("L1", "nm"), ("L2", "nm"))
DATA_NAME = "room_climate_location_A_m01-21.csv"


def find_data(given: str | None) -> pathlib.Path:
    if given:
        return pathlib.Path(given)
    repo = pathlib.Path(__file__).resolve().parent.parent
    root = os.environ.get("NUCORE_DATA_DIR", str(repo.parent / "shared" / "data"))
    path = pathlib.Path(root) / DATA_NAME
    if not path.is_file():
        sys.exit(f"no data: {path} is missing; give the CSV file as the first argument")
    return path


def read_rows(path: pathlib.Path, limit: int) -> list[tuple[int, int, list[float]]]:
    rows = []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            values = [float(row[name]) for name, _ in SENSORS]
            rows.append((int(row["NID"]), int(row["AbsT"]), values))
            if len(rows) == limit:
                break
    return rows


def best(rounds: int, run) -> tuple[float, object]:
    """The least CPU time of this thread for run() over the rounds, and its last result."""
    fastest = float("inf")
    result = None
    for _ in range(rounds):
        gc.collect()
        gc.disable()
        try:
            start = time.thread_time()
            result = run()
            fastest = min(fastest, time.thread_time() - start)
        finally:
            gc.enable()
    return fastest, result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("csv", nargs="?")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--limit", type=int, default=0, help="use the first N rows only")
    args = parser.parse_args()
    path = find_data(args.csv)
    rows = read_rows(path, args.limit)
    n = len(rows)

    peer_facts = [{"id": str(nid), "s": "ON", "t": ms,
                   "sensors": [{"id": sid, "s": "OK", "v": v, "u": unit}
                               for (sid, unit), v in zip(SENSORS, values)]}
                  for nid, ms, values in rows]
    facts = [nucore.BatchItem(nid, nucore.Fact(str(nid), "ON", ms, [
        nucore.Sensor(sid, "OK", v, unit) for (sid, unit), v in zip(SENSORS, values)]))
        for nid, ms, values in rows]

    # The peer: a 16 KiB dictionary from the first tenth, level 3.
    samples = [json.dumps(f, separators=(",", ":")).encode() for f in peer_facts[:n // 10]]
    dictionary = zstandard.train_dictionary(16 * 1024, samples)
    compressor_z = zstandard.ZstdCompressor(level=3, dict_data=dictionary)
    decompressor_z = zstandard.ZstdDecompressor(dict_data=dictionary)

    def zstd_encode():
        dumps, compress = json.dumps, compressor_z.compress
        return [compress(dumps(f, separators=(",", ":")).encode()) for f in peer_facts]

    def zstd_decode():
        loads, decompress = json.loads, decompressor_z.decompress
        return [loads(decompress(frame)) for frame in frames]

    zstd_enc_s, frames = best(args.rounds, zstd_encode)
    zstd_dec_s, decoded = best(args.rounds, zstd_decode)
    if decoded != peer_facts:
        sys.exit("zstandard + json did not give the facts back")

    vocabulary = nucore.Vocabulary(units=UNITS, states=STATES)
    compressor = nucore.Compressor(vocabulary=vocabulary)

    def nucore_send():
        with nucore.FusionSender() as sender:
            return list(sender.send_batch(compressor, facts))

    def nucore_receive():
        with nucore.FusionReceiver(vocabulary=vocabulary) as receiver:
            return [receiver.receive(p) for p in packets]

    send_s, packets = best(args.rounds, nucore_send)
    for i, p in enumerate(packets):
        if not isinstance(p, bytes):
            sys.exit(f"item {i} was not sent: {p}")
    receive_s, answers = best(args.rounds, nucore_receive)
    with nucore.FusionReceiver(vocabulary=vocabulary) as receiver:
        for i, (answer, item) in enumerate(zip(answers, facts)):
            if receiver.to_fact(answer) != item.fact:
                sys.exit(f"fact {i} came back as {receiver.to_fact(answer)}, not {item.fact}")

    zstd_bytes = sum(map(len, frames)) / n
    nucore_bytes = sum(map(len, packets)) / n
    load = os.getloadavg()
    print(f"nucore Python package against zstandard {zstandard.__version__} + json, "
          f"{n:,} facts of {path.name}")
    print(f"CPython {sys.version.split()[0]}, {os.cpu_count()} logical CPUs, load average "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; best of {args.rounds} rounds, CPU time "
          "of the measuring thread")
    print()
    print("| path | bytes/fact | facts/s |")
    print("|---|---:|---:|")
    print(f"| nucore FusionSender.send_batch | {nucore_bytes:.1f} | {n / send_s:,.0f} |")
    print(f"| zstandard (16 KiB dictionary, level 3) + json.dumps | {zstd_bytes:.1f} | "
          f"{n / zstd_enc_s:,.0f} |")
    print(f"| nucore FusionReceiver.receive (to dicts) | | {n / receive_s:,.0f} |")
    print(f"| zstandard + json.loads (to dicts) | | {n / zstd_dec_s:,.0f} |")
    print()
    send_ratio = zstd_enc_s / send_s
    receive_ratio = zstd_dec_s / receive_s
    print(f"send_batch / zstd+json encode: {send_ratio:.2f}x (target 2.00x)")
    print(f"receive / zstd+json decode:    {receive_ratio:.2f}x (target 1.00x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
