"""A Python host, sender and receiver in one process, with the nucore package.

Two weather stations report every minute. The sender compresses and fuses a
batch of readings; the receiver turns each packet back into a fact, and the
host checks that every value came back.
"""
import sys

import nucore


def readings():
    for minute in range(5):
        for station, wind in ((1, 3.5), (2, 7.25)):
            gust = wind + (1.5 if minute == 3 else 0.0)  # one gust at minute 3
            yield station, nucore.Fact(
                f"station{station}", "ON", 1700000000000 + 60000 * minute,
                [nucore.Sensor("wind", "OK", gust, "m/s"),
                 nucore.Sensor("temp", "OK", 12.5, "Cel")])


def main() -> int:
    compressor = nucore.Compressor(units={"Cel": "C"}, states={"OK": "o", "ON": "1"})
    sender = nucore.FusionSender()
    receiver = nucore.FusionReceiver(vocabulary=compressor)

    sent = list(readings())
    packets = sender.send_batch(compressor,
                                [nucore.BatchItem(aid, fact) for aid, fact in sent])
    for (aid, fact), packet in zip(sent, packets):
        if isinstance(packet, Exception):  # a fact that would not come back as sent
            print("not sent:", packet, file=sys.stderr)
            return 1
        got = receiver.receive_fact(packet)
        kind = {nucore.CMD_FULL: "FULL", nucore.CMD_HEART: "HEART", nucore.CMD_DIFF: "DIFF"}
        wind, temp = got.sensors
        print(f"{kind[packet[0]]:5} {len(packet):3} bytes  {got.device_id}"
              f"  wind {wind.value} {wind.unit}  temp {temp.value} {temp.unit}")
        if got != fact:
            print("mismatch:", got, file=sys.stderr)
            return 1
    for closing in (receiver, sender, compressor):
        closing.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
