"""Packets through an MQTT broker with paho-mqtt: one binary message per
packet on a topic per device, QoS 1.

Usage: mqtt.py HOST PORT. A subscriber decodes what a publisher sends; the
script checks that every value came back. The publisher waits for each
message's acknowledgement. This paho-mqtt client acknowledges a message as
it arrives, before on_message runs; a receiver that must survive a crash
without losing a fact acknowledges after writing it ('nucore receive --mqtt').
"""
import queue
import sys

import paho.mqtt.client as mqtt

import nucore


def readings():
    for minute in range(20):
        for station in (1, 2, 3):
            yield station, nucore.Fact(
                f"station{station}", "ON", 1700000000000 + 60000 * minute,
                [nucore.Sensor("wind", "OK", 3.5 + station + (minute % 4) * 0.25, "m/s")])


def main() -> int:
    host, port = sys.argv[1], int(sys.argv[2])
    compressor = nucore.Compressor(states={"OK": "o", "ON": "1"})
    sender, receiver = nucore.FusionSender(), nucore.FusionReceiver()
    arrived: queue.Queue = queue.Queue()

    subscriber = mqtt.Client(client_id="example-subscriber", clean_session=True)
    subscriber.on_message = lambda client, userdata, message: arrived.put(message)
    subscriber.connect(host, port)
    subscriber.subscribe("example/stations/+", qos=1)
    subscriber.loop_start()

    publisher = mqtt.Client(client_id="example-publisher", clean_session=True)
    publisher.connect(host, port)
    publisher.loop_start()
    sent = list(readings())
    # send_batch yields each item's packet, or the error that refused it.
    packets = list(sender.send_batch(compressor,
                                     [nucore.BatchItem(aid, fact) for aid, fact in sent]))
    for packet in packets:
        if isinstance(packet, Exception):
            raise packet
    for (aid, _), packet in zip(sent, packets):
        publisher.publish(f"example/stations/{aid}", packet, qos=1).wait_for_publish()

    for aid, fact in sent:
        message = arrived.get(timeout=10)
        got = receiver.receive(message.payload)
        if message.topic != f"example/stations/{aid}" or \
                (got["id"], got["s1_v"]) != (fact.device_id, fact.sensors[0].value):
            print("mismatch:", message.topic, got, file=sys.stderr)
            return 1
    print(f"{len(sent)} facts in {sum(map(len, packets))} bytes of packets came back")
    for client in (publisher, subscriber):
        client.loop_stop()
        client.disconnect()
    compressor.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
