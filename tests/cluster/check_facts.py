#!/usr/bin/env python3
"""Compares what partitioned receivers wrote with what one receiver without a
cluster wrote for the same packets.

check_facts.py REFERENCE [--exact] [--gaps] [--only-partitions] PARTITION_OUTPUT...

A PARTITION_OUTPUT is one receiver's output, or several files joined with
'+' (the outputs of one partition's receivers in the order they ran). For
each device, its facts must come in the reference order; a fact written
again (a message delivered again after a crash) counts as a duplicate, a
fact not in the reference or out of order as wrong, a reference fact never
written as lost. Prints the counts; exits 1 when anything is lost or
wrong, or with --exact when anything is duplicated. With --gaps a reference
fact may be missing (counted as lost, not making later ones wrong); with
--only-partitions only the devices the outputs hold are compared."""
import json
import sys


def device_of(line):
    return json.loads(line)["__packet_meta__"]["source_aid"]


def main():
    args = sys.argv[1:]
    flags = {f for f in ("--exact", "--gaps", "--only-partitions") if f in args}
    args = [a for a in args if a not in flags]
    exact = "--exact" in flags
    reference_path, outputs = args[0], args[1:]
    reference = {}
    for line in open(reference_path):
        if line.strip():
            reference.setdefault(device_of(line), []).append(line.rstrip("\n"))
    received = {}
    partitions = {}
    for k, output in enumerate(outputs):
        for path in output.split("+"):
            for line in open(path):
                if line.strip():
                    device = device_of(line)
                    received.setdefault(device, []).append(line.rstrip("\n"))
                    partitions.setdefault(device, set()).add(k)
    lost = wrong = duplicated = 0
    if "--only-partitions" in flags:
        reference = {d: v for d, v in reference.items() if d in received}
    for device, expected in reference.items():
        at = 0
        for line in received.get(device, []):
            if at < len(expected) and line == expected[at]:
                at += 1
            elif "--gaps" in flags and line in expected[at:]:
                skip = expected.index(line, at)
                lost += skip - at
                at = skip + 1
            elif line in expected[:at]:
                duplicated += 1
            else:
                wrong += 1
        lost += len(expected) - at
    for device, lines in received.items():
        if device not in reference:
            wrong += len(lines)
    split = sum(1 for ks in partitions.values() if len(ks) > 1)
    facts = sum(len(v) for v in reference.values())
    print(f"facts {facts} devices {len(reference)} lost {lost} wrong {wrong} "
          f"duplicated {duplicated} devices-in-two-partitions {split}")
    sys.exit(1 if lost or wrong or split or (exact and duplicated) else 0)


if __name__ == "__main__":
    main()
