#!/usr/bin/env python3
"""Spreads real readings over a fleet of simulated devices, for two senders.

fleet.py FACTS DEVICES OUT_A OUT_B [--phases N] [--run N]

FACTS holds the JSON-lines facts of a few real nodes (nucore facts --csv).
Each of the DEVICES simulated devices takes a run of consecutive readings of
one real node and a device id of its own (100000 + j, which is also its
address); devices with even j go to OUT_A, odd ones to OUT_B. Lines keep
the order of the readings. With --phases N each output is cut into N files
OUT.1 .. OUT.N of consecutive readings (each device's run split in N).
--run N takes at most N readings per device (default: all there are)."""
import json
import sys


def main():
    args = sys.argv[1:]
    numbers = {"--phases": 1, "--run": 0}
    for name in numbers:
        if name in args:
            at = args.index(name)
            numbers[name] = int(args[at + 1])
            del args[at:at + 2]
    phases = numbers["--phases"]
    facts_path, devices, out_a, out_b = args[0], int(args[1]), args[2], args[3]
    by_node = {}
    for line in open(facts_path):
        if line.strip():
            fact = json.loads(line)
            by_node.setdefault(fact["device_id"], []).append(fact)
    nodes = sorted(by_node)
    per_node = (devices + len(nodes) - 1) // len(nodes)
    run = max(1, min(len(f) for f in by_node.values()) // per_node)
    if numbers["--run"] > 0:
        run = min(run, numbers["--run"])
    outputs = {}
    for t in range(run):
        phase = min(phases - 1, t * phases // run) + 1
        for j in range(devices):
            node = nodes[j % len(nodes)]
            k = j // len(nodes)
            readings = by_node[node]
            fact = dict(readings[(k * run + t) % len(readings)])
            fact["device_id"] = str(100000 + j)
            base = out_a if j % 2 == 0 else out_b
            path = base if phases == 1 else f"{base}.{phase}"
            outputs.setdefault(path, []).append(json.dumps(fact, separators=(",", ":")))
    for path, lines in outputs.items():
        with open(path, "w") as out:
            out.write("\n".join(lines) + "\n")
    print(devices * run)


if __name__ == "__main__":
    main()
