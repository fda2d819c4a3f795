"""The package as users meet it: refused facts, owned contexts, names back, streams, pickling."""
import copy
import doctest
import io
import itertools
import pickle
import unittest

import nucore

Fact, Sensor = nucore.Fact, nucore.Sensor
VOCABULARY = nucore.Vocabulary(units={"Cel": "C", "%RH": "P"}, states={"OK": "o", "ON": "1"})
NAN, INF = float("nan"), float("inf")


def fact(sensor=None, **changes):
    """The base fact with changes; sensor changes apply to the first sensor."""
    first = dict(sensor_id="t1", state="OK", value=21.5, unit="Cel")
    first.update(sensor or {})
    base = dict(device_id="node7", device_state="ON", timestamp=1700000000123,
                sensors=(Sensor(**first), Sensor("h1", "OK", 41.25, "%RH")))
    base.update(changes)
    return Fact(**base)


# One table of facts that would not come back as sent: (field, fact, error).
REFUSED = [
    ("device_id", fact(device_id="10.0.0.5"), nucore.FactError),
    ("device_id", fact(device_id="12;x"), nucore.FactError),
    ("device_id", fact(device_id="a\nb"), nucore.FactError),
    ("device_id", fact(device_id="\ud800"), nucore.FactError),
    ("device_id", fact(device_id=7), nucore.FactTypeError),
    ("device_state", fact(device_state="O.K"), nucore.FactError),
    ("device_state", fact(device_state="1"), nucore.FactError),  # the code of "ON"
    ("device_state", fact(device_state="on"), nucore.FactError),  # read back as "ON"
    ("device_state", fact(device_state=None), nucore.FactTypeError),
    ("timestamp", fact(timestamp=1700000000123456), nucore.FactError),  # microseconds
    ("timestamp", fact(timestamp=2**48), nucore.FactError),
    ("timestamp", fact(timestamp=-1), nucore.FactError),
    ("timestamp", fact(timestamp=NAN), nucore.FactError),
    ("timestamp", fact(timestamp=1.5), nucore.FactError),
    ("timestamp", fact(timestamp="1700000000123"), nucore.FactTypeError),
    ("sensors", fact(sensors=None), nucore.FactTypeError),
    ("sensors[0]", fact(sensors=[("t1", "OK", 1.0, "Cel")]), nucore.FactTypeError),
    ("sensors[0].sensor_id", fact({"sensor_id": "a>b"}), nucore.FactError),
    ("sensors[0].sensor_id", fact({"sensor_id": "t|1"}), nucore.FactError),
    ("sensors[0].sensor_id", fact({"sensor_id": "a:b"}), nucore.FactError),
    ("sensors[0].state", fact({"state": "o"}), nucore.FactError),
    ("sensors[0].state", fact({"state": "ok"}), nucore.FactError),
    ("sensors[0].state", fact({"state": "a@b"}), nucore.FactError),
    ("sensors[0].unit", fact({"unit": "C"}), nucore.FactError),  # the code of "Cel"
    ("sensors[0].unit", fact({"unit": "cel"}), nucore.FactError),
    ("sensors[0].unit", fact({"unit": "5000m"}), nucore.FactError),  # becomes 5,km
    ("sensors[0].unit", fact({"unit": " m"}), nucore.FactError),  # trimmed
    ("sensors[0].unit", fact({"unit": "unknown"}), nucore.FactError),  # read back as ""
    ("sensors[0].unit", fact({"unit": "a|b"}), nucore.FactError),
    ("sensors[0].unit", fact({"unit": b"Cel"}), nucore.FactTypeError),
    ("sensors[0].value", fact({"value": NAN}), nucore.FactError),
    ("sensors[0].value", fact({"value": INF}), nucore.FactError),
    ("sensors[0].value", fact({"value": -INF}), nucore.FactError),
    ("sensors[0].value", fact({"value": 1e300}), nucore.FactError),
    ("sensors[0].value", fact({"value": -1e300}), nucore.FactError),
    ("sensors[0].value", fact({"value": 2**60 + 1}), nucore.FactError),  # not a float
    ("sensors[0].value", fact({"value": 21.12345}), nucore.FactError),  # a fifth decimal
    ("sensors[0].value", fact({"value": "21.5"}), nucore.FactTypeError),
    ("sensors[0].value", fact({"value": True}), nucore.FactTypeError),
    ("geohash", fact(geohash="u33|d"), nucore.FactError),
    ("url", fact(url="http://x"), nucore.FactError),
    ("url", fact(url="x.io/a"), nucore.FactError),
    ("msg", fact(msg=3), nucore.FactTypeError),
    ("fact", "node7.1.AYvP5Wh7|", nucore.FactTypeError),
]

# Facts that are accepted, each of which must come back as it was sent.
ACCEPTED = [
    fact(),
    fact(device_id="", device_state="", sensors=()),
    fact({"sensor_id": "", "state": "", "unit": ""}),
    fact({"unit": "m/s2", "state": "Zz"}, device_state="standby"),
    fact({"value": -922337203685477.0}),
    fact({"value": 0.0001}, timestamp=0),
    fact({"value": -21.1234}),
    fact(timestamp=2**48 - 1, geohash="", url="https://", msg=""),
    fact(geohash="u33dc0", url="https://x.io/a?b=1|2", msg="ok | @ . > done"),
    fact({"sensor_id": "température", "unit": "°F"}, device_id="nœud-7"),
]


class CheckTest(unittest.TestCase):
    def setUp(self):
        self.comp = nucore.Compressor(vocabulary=VOCABULARY)
        self.addCleanup(self.comp.close)

    def test_refused_facts_name_the_field(self):
        for field, bad, error in REFUSED:
            with self.subTest(field=field, fact=bad), self.assertRaises(error) as caught:
                self.comp.compress(bad)
            self.assertEqual(caught.exception.field, field)
            self.assertTrue(str(caught.exception).startswith(field + ": "))
            expected = ValueError if error is nucore.FactError else TypeError
            self.assertIsInstance(caught.exception, expected)

    def test_a_compressor_of_another_scale_cannot_send(self):
        with nucore.Compressor(vocabulary=VOCABULARY, scale_exp=2) as comp, \
                nucore.FusionSender() as sender, self.assertRaises(nucore.FactError) as caught:
            sender.send_batch(comp, [nucore.BatchItem(5, fact())])
        self.assertEqual(caught.exception.field, "scale_exp")

    def test_a_batch_reports_each_refused_item_and_sends_the_others(self):
        items = [nucore.BatchItem(5, fact(timestamp=1700000000123 + i)) for i in range(3)]
        items[1:1] = [nucore.BatchItem(5, bad) for _, bad, _ in REFUSED]
        with nucore.FusionSender() as sender, \
                nucore.FusionReceiver(vocabulary=VOCABULARY) as receiver:
            results = list(sender.send_batch(self.comp, items))
            for i, (field, _, error) in enumerate(REFUSED, start=1):
                with self.subTest(field=field):
                    self.assertIsInstance(results[i], error)
                    self.assertEqual(results[i].field, f"items[{i}].{field}")
            sent = [results[0]] + results[-2:]
            self.assertEqual([receiver.receive_fact(p) for p in sent],
                             [items[0].fact] + [item.fact for item in items[-2:]])

    def test_accepted_facts_come_back_as_sent(self):
        with nucore.FusionSender() as sender, \
                nucore.FusionReceiver(vocabulary=VOCABULARY) as receiver:
            for aid, sent in enumerate(ACCEPTED):
                with self.subTest(fact=sent):
                    packet = sender.send_fact(self.comp, sent, aid)
                    self.assertEqual(receiver.receive_fact(packet), sent)

    def test_seconds_become_whole_milliseconds_or_are_refused(self):
        with nucore.Compressor(vocabulary=VOCABULARY, ts_to_ms=True) as comp, \
                nucore.FusionSender() as sender, nucore.FusionReceiver() as receiver:
            packet = sender.send_fact(comp, fact(timestamp=1700000000.5), 1)
            self.assertEqual(receiver.receive_fact(packet).timestamp, 1700000000500)
            for bad in (1700000000.0001, -0.5, 3e14):
                with self.subTest(timestamp=bad), self.assertRaises(nucore.FactError) as caught:
                    comp.compress(fact(timestamp=bad))
                self.assertEqual(caught.exception.field, "timestamp")

    def test_device_addresses_are_checked(self):
        with nucore.FusionSender() as sender:
            for aid, error in [(-1, nucore.FactError), (2**32, nucore.FactError),
                               ("7", nucore.FactTypeError), (None, nucore.FactTypeError)]:
                with self.subTest(aid=aid):
                    (result,) = sender.send_batch(self.comp, [nucore.BatchItem(aid, fact())])
                    self.assertIsInstance(result, error)
                    self.assertEqual(result.field, "items[0].src_aid")

    def test_vocabularies_that_cannot_be_read_back_are_refused(self):
        cases = [  # units, states, field
            ({"Cel": "C", "K": "C"}, {}, "units['K']"),
            ({}, {"OK": "o", "ok": "k"}, "states['ok']"),
            ({"Cel": "a.b"}, {}, "units['Cel']"),
            ({"x": "Z"}, {}, "units"),
        ]
        for units, states, field in cases:
            with self.subTest(field=field), self.assertRaises(nucore.FactError) as caught:
                nucore.Vocabulary(units, states)
            self.assertEqual(caught.exception.field, field)


class NamesBackTest(unittest.TestCase):
    def test_codes_are_mapped_back_through_the_vocabulary(self):
        with nucore.Compressor(vocabulary=VOCABULARY) as comp, nucore.FusionSender() as sender:
            packet = sender.send_fact(comp, fact({"unit": ""}), 3)
        with nucore.FusionReceiver(vocabulary=VOCABULARY) as receiver:
            answer = receiver.receive(packet)
            self.assertEqual((answer["s"], answer["s1_u"], answer["s2_u"]), ("1", "Z", "P"))
            self.assertEqual(receiver.to_fact(answer), fact({"unit": ""}))
        with nucore.FusionReceiver() as plain:  # no vocabulary: the codes as sent
            got = plain.receive_fact(packet)
            self.assertEqual((got.device_state, got.sensors[1].unit), ("1", "P"))


class OwnedContextTest(unittest.TestCase):
    def test_every_object_has_its_own_context(self):
        objects = [nucore.FusionSender(), nucore.FusionReceiver(), nucore.FusionSender()]
        self.assertEqual(len({o.ctx_id for o in objects}), 3)
        with nucore.Compressor(vocabulary=VOCABULARY) as comp:
            first = objects[0].send_fact(comp, fact(), 9)
            # Another sender knows nothing of the first one's templates: FULL again.
            self.assertEqual(objects[2].send_fact(comp, fact(), 9)[0], nucore.CMD_FULL)
            # A receiver next to the sender does not disturb it.
            objects[1].receive(first)
            self.assertEqual(objects[0].send_fact(comp, fact(), 9)[0], nucore.CMD_HEART)

    def test_close_and_with(self):
        with nucore.FusionSender() as sender, nucore.FusionReceiver() as receiver:
            self.assertFalse(sender.closed or receiver.closed)
        self.assertTrue(sender.closed and receiver.closed)
        with self.assertRaises(nucore.ClosedError):
            sender.send("n.s.AAAAAAAB|", src_aid=1)
        with self.assertRaises(nucore.ClosedError):
            receiver.receive(b"\0" * 16)
        sender.close()  # again: nothing happens

    def test_nothing_holding_library_state_pickles(self):
        holders = [nucore.Compressor(), nucore.FusionSender(), nucore.FusionReceiver(),
                   nucore.FusionState()]
        for holder in holders:
            with self.subTest(holder=type(holder).__name__):
                with self.assertRaises(TypeError):
                    pickle.dumps(holder)
                with self.assertRaises(TypeError):
                    copy.copy(holder)
        self.assertEqual(pickle.loads(pickle.dumps(fact())), fact())
        self.assertEqual(pickle.loads(pickle.dumps(VOCABULARY)), VOCABULARY)


class LargeAnswerTest(unittest.TestCase):
    def test_the_largest_facts_come_back_and_larger_ones_are_refused(self):
        big = fact(msg="m" * (nucore.LINE_LIMIT * 3 // 4 - 200))  # msg travels in Base64
        many = fact(sensors=[nucore.Sensor(f"s{i}", "OK", float(i), "Cel") for i in range(2000)])
        with nucore.Compressor(vocabulary=VOCABULARY) as comp, nucore.FusionSender() as sender, \
                nucore.FusionReceiver(vocabulary=VOCABULARY) as receiver:
            for sent in (big, many):
                packet = sender.send_fact(comp, sent, 1)
                self.assertEqual(receiver.receive_fact(packet), sent)
                self.assertEqual(receiver.receive_fact(packet), sent)  # twice is harmless
            for field, bad in (("fact", fact(msg="m" * nucore.LINE_LIMIT)),
                               ("sensors", fact(sensors=[nucore.Sensor("t", "", 1.0, "")] * 4097))):
                with self.subTest(field=field), self.assertRaises(nucore.FactError) as caught:
                    comp.compress(bad)
                self.assertEqual(caught.exception.field, field)


class StreamTest(unittest.TestCase):
    def test_framing_round_trip_and_damaged_streams(self):
        packets = [b"\x3f" * 40, b"\x7f" * 16, bytes(range(200))]
        stream = io.BytesIO()
        self.assertEqual(nucore.write_packets(stream, packets), 3)
        data = stream.getvalue()
        self.assertEqual(data[:4], b"\0\0\0\x28")
        self.assertEqual(list(nucore.iter_packets(io.BytesIO(data))), packets)
        self.assertEqual(list(nucore.iter_packets(io.BytesIO(b""))), [])
        damaged = [data[:2], data[:-1], b"\0\0\0\0", (nucore.MAX_FRAME + 1).to_bytes(4, "big")]
        for bad in damaged:
            with self.subTest(bad=bad[:8]), self.assertRaises(nucore.FramingError):
                list(nucore.iter_packets(io.BytesIO(bad)))
        with self.assertRaises(nucore.FactError):
            nucore.frame(b"")

    def test_send_batch_streams_an_endless_iterator(self):
        pulled = itertools.count()

        def endless():
            for n in itertools.count():
                next(pulled)
                yield nucore.BatchItem(n % 4, fact(timestamp=1700000000000 + n))

        with nucore.Compressor(vocabulary=VOCABULARY) as comp, nucore.FusionSender() as sender, \
                nucore.FusionReceiver(vocabulary=VOCABULARY) as receiver:
            results = sender.send_batch(comp, endless())
            self.assertEqual(next(pulled), 0)  # nothing is taken before iteration
            stream = io.BytesIO()
            nucore.write_packets(stream, itertools.islice(results, 3 * nucore.BATCH_CHUNK + 5))
            # At most one batch ahead of what was consumed.
            self.assertLessEqual(next(pulled) - 1, 4 * nucore.BATCH_CHUNK)
            stream.seek(0)
            got = list(receiver.receive_many(nucore.iter_packets(stream), facts=True))
            self.assertEqual(len(got), 3 * nucore.BATCH_CHUNK + 5)
            self.assertEqual(got[-1], fact(timestamp=1700000000000 + len(got) - 1))

    def test_receive_many_can_yield_errors_in_place(self):
        with nucore.Compressor(vocabulary=VOCABULARY) as comp, nucore.FusionSender() as sender:
            packets = list(sender.send_batch(comp, [nucore.BatchItem(2, fact())] * 2))
        with nucore.FusionReceiver() as receiver:
            results = list(receiver.receive_many([packets[1], packets[0], b"xx"],
                                                 errors="yield"))
            self.assertIsInstance(results[0], nucore.UndecodablePacketError)
            self.assertEqual(results[0].device, 2)
            self.assertEqual(results[1]["id"], "node7")
            self.assertIsInstance(results[2], nucore.MalformedPacketError)
        with nucore.FusionReceiver() as receiver, \
                self.assertRaises(nucore.UndecodablePacketError):
            list(receiver.receive_many([packets[1]]))


class PackageTest(unittest.TestCase):
    def test_version_and_the_example_of_the_help(self):
        self.assertEqual(nucore.__version__, nucore.version().split("/")[1])
        self.assertIn("device address", nucore.__doc__)
        self.assertEqual(doctest.testmod(nucore).failed, 0)


if __name__ == "__main__":
    unittest.main()
