"""Compares what receivers wrote with what was expected.

Usage: compare_facts.py EXPECTED OUTPUT...

EXPECTED holds the JSON lines 'nucore receive' prints without a broker.
Each OUTPUT is what one receiver process wrote; a receiver killed in the
middle of a write may leave an unfinished last line, which is dropped (its
message was not acknowledged, so it came again). Prints the counts and
exits 1 when a fact is lost or wrong, or when a device's facts come out of
order once repeats in a row are folded.
"""
import collections
import json
import sys


def device(line: str) -> str:
    return json.loads(line).get("id", "")


def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as f:
        expected = f.read().splitlines()
    got, torn = [], 0
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        lines = text.split("\n")
        if lines[-1]:
            torn += 1
        got.extend(lines[:-1])

    want_count = collections.Counter(expected)
    got_count = collections.Counter(got)
    lost = sum(max(0, n - got_count[line]) for line, n in want_count.items())
    wrong = sum(n for line, n in got_count.items() if line not in want_count)
    duplicated = sum(max(0, n - want_count[line]) for line, n in got_count.items()
                     if line in want_count)

    # Per device, the facts in order; a message that came again after a
    # crash repeats the fact right after itself.
    def per_device(lines, fold):
        out = collections.defaultdict(list)
        for line in lines:
            seq = out[device(line)]
            if not (fold and seq and seq[-1] == line):
                seq.append(line)
        return out

    order_ok = wrong == 0 and per_device(got, True) == per_device(expected, True)
    print(f"facts expected {len(expected)}, written {len(got)}: lost {lost}, wrong {wrong}, "
          f"duplicated {duplicated}, unfinished lines {torn}, "
          f"order per device {'kept' if order_ok else 'BROKEN'}")
    return 0 if lost == 0 and wrong == 0 and order_ok else 1


if __name__ == "__main__":
    sys.exit(main())
