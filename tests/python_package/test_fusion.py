"""Sending lines as packets and receiving them back as facts, one by one and in batches."""
import base64
import json
import pathlib
import struct
import tempfile
import threading
import unittest

import nucore
from nucore import _lib, records

LINE = "node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|h1>OK.%:-8sc|"
FACT = {"id": "node7", "s": "ON", "t_raw": 1700000000123, "s1_id": "t1", "s1_s": "OK",
        "s1_u": "Cel", "s1_v": 21.5, "s2_id": "h1", "s2_s": "OK", "s2_u": "%", "s2_v": -3.25}

# A FULL packet (aid 1234, tid 24) and the HEART that follows it.
FULL_B64 = "PwEAAATSGAGLz+Voe25vZGU3Lk9OLkFZdlA1V2g3fHQxPk9LLkNlbDpUVkt82nVq"
HEART_B64 = "fwEAAATSGAGLz+ZS2wBf6A=="


def pair(**kwargs):
    return nucore.FusionSender(**kwargs), nucore.FusionReceiver(**kwargs)


def fact_of(answer):
    return {k: v for k, v in answer.items() if k != "__packet_meta__"}


def framed(cmd, aid, tid, body=b""):
    """A packet with valid checksums (timestamp 1)."""
    head = bytes([cmd, 1]) + aid.to_bytes(4, "big") + bytes([tid]) + (1).to_bytes(6, "big")
    packet = head + body + bytes([nucore.crc8(body)])
    return packet + nucore.crc16(packet).to_bytes(2, "big")


class RoundTripTest(unittest.TestCase):
    def test_full_heart_diff_round_trip(self):
        sender, receiver = pair()
        changed = LINE.replace("TVK", "TVL")
        steps = [(LINE, nucore.CMD_FULL), (LINE, nucore.CMD_HEART),
                 (changed, nucore.CMD_DIFF), (changed, nucore.CMD_HEART)]
        for line, command in steps:
            with self.subTest(line=line, command=command):
                packet = sender.send(line, src_aid=7)
                self.assertEqual(packet[0], command)
                answer = receiver.receive(packet)
                expected = dict(FACT, s1_v=21.5 if line == LINE else 21.5001)
                self.assertEqual(fact_of(answer), expected)
                meta = answer["__packet_meta__"]
                self.assertEqual(
                    (meta["cmd"], meta["source_aid"], meta["tid"], meta["crc16_ok"]),
                    (command, 7, 24, True))
        self.assertEqual(len(sender.send(changed, src_aid=7)), 16)  # HEART: header only

    def test_address_prefix_and_forced_full(self):
        sender, receiver = pair()
        first = sender.send("9;" + LINE)
        self.assertEqual(nucore.parse_header(first)["source_aid"], 9)
        self.assertIn(b"9;node7", first)
        forced = sender.send("9;" + LINE, strategy="Full_Packet")
        self.assertEqual(forced[0], nucore.CMD_FULL)
        self.assertEqual(fact_of(receiver.receive(forced)), FACT)

    def test_known_packets(self):
        receiver = nucore.FusionReceiver()
        full = receiver.receive(base64.b64decode(FULL_B64))
        self.assertEqual(full, json.loads(
            '{"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,'
            '"source_aid":1234,"tid":24,"timestamp_raw":1700000000123},"id":"node7",'
            '"s":"ON","s1_id":"t1","s1_s":"OK","s1_u":"Cel","s1_v":21.5,"t_raw":1700000000123}'))
        heart = receiver.receive(base64.b64decode(HEART_B64))
        self.assertEqual(heart["t_raw"], 1700000060123)
        self.assertEqual(heart["__packet_meta__"]["cmd"], 127)

    def test_registry_files_carry_templates_between_contexts(self):
        with tempfile.TemporaryDirectory() as root:
            sender, first = pair(registry_root=pathlib.Path(root))
            first.receive(sender.send(LINE, src_aid=7))
            self.assertTrue((pathlib.Path(root) / "00" / "00" / "7.json").is_file())
            later = nucore.FusionReceiver(registry_root=root)
            answer = later.receive(sender.send(LINE.replace("-8sc", "-8sd"), src_aid=7))
            self.assertEqual(answer["__packet_meta__"]["cmd"], nucore.CMD_DIFF)
            self.assertEqual(answer["s2_v"], -3.2501)

    def test_large_lines_fit_the_first_buffer(self):
        sender, receiver = pair()
        segments = "".join(f"s{i}>OK.C:{nucore.b62_encode(i)}|" for i in range(4000))
        line = "big.ON.AYvP5Wh7|" + segments
        for command in (nucore.CMD_FULL, nucore.CMD_HEART):
            answer = receiver.receive(sender.send(line, src_aid=11))
            self.assertEqual(answer["__packet_meta__"]["cmd"], command)
            self.assertEqual(answer["s4000_v"], 0.3999)

    def test_parallel_senders_and_receivers(self):
        failures = []

        def run(aid):
            sender, receiver = pair()
            for step in range(200):
                line = LINE.replace("TVK", nucore.b62_encode(215000 + step // 3))
                answer = receiver.receive(sender.send(line, src_aid=aid))
                if answer["s1_v"] != (215000 + step // 3) / 10000:
                    failures.append((aid, step, answer))

        threads = [threading.Thread(target=run, args=(aid,)) for aid in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


class ErrorTest(unittest.TestCase):
    def test_sender_refusals_name_the_argument(self):
        sender = nucore.FusionSender()
        cases = [  # arguments, error, field
            (dict(line=LINE, src_aid=2**32), nucore.FactError, "src_aid"),
            (dict(line=LINE, src_aid=-1), nucore.FactError, "src_aid"),
            (dict(line=LINE, src_aid=True), nucore.FactTypeError, "src_aid"),
            (dict(line=LINE, strategy="ful"), nucore.FactError, "strategy"),
            (dict(line=b"x.y.AAAAAAAB|"), nucore.FactTypeError, "line"),
            (dict(line="N.S.AAAAAAAB"), nucore.FactError, "line"),
        ]
        for kwargs, error, field in cases:
            with self.subTest(**kwargs), self.assertRaises(error) as caught:
                sender.send(**kwargs)
            self.assertEqual(caught.exception.field, field)

    def test_sender_failure_without_text_names_the_call(self):
        sender = nucore.FusionSender()
        with self.assertRaises(nucore.CallError) as caught:
            sender.send("N.S.|a>b:c")  # empty timestamp text cannot be framed
        self.assertIn("bq_fusion_run_json_v1", str(caught.exception))
        self.assertIn("timestamp", str(caught.exception))

    def test_receiver_errors_name_device_and_template(self):
        receiver = nucore.FusionReceiver()
        cases = [  # packet, error, device and template (None: no header to read)
            (b"", nucore.MalformedPacketError, None),
            (b"abcd", nucore.MalformedPacketError, None),
            (bytes(15).replace(b"\0", b"\x01", 2), nucore.MalformedPacketError, None),
            (framed(5, 7, 24), nucore.UndecodablePacketError, (7, 24)),
            (base64.b64decode(HEART_B64), nucore.UndecodablePacketError, (1234, 24)),
        ]
        for packet, error, where in cases:
            with self.subTest(packet=packet), self.assertRaises(error) as caught:
                receiver.receive(packet)
            self.assertNotIsInstance(caught.exception, nucore.CrcMismatchError)
            if where is not None:
                self.assertEqual((caught.exception.device, caught.exception.template), where)
                self.assertIn(f"device {where[0]}, template {where[1]}", str(caught.exception))

    def test_crc_mismatch_carries_the_header(self):
        sender, receiver = pair()
        packet = bytearray(sender.send(LINE, src_aid=7))
        for index in (0, 6, len(packet) - 3):
            damaged = bytearray(packet)
            damaged[index] ^= 0x01
            with self.subTest(index=index), self.assertRaises(nucore.CrcMismatchError) as caught:
                receiver.receive(bytes(damaged))
            self.assertIn("CRC16 mismatch", str(caught.exception))
            self.assertFalse(caught.exception.header["crc16_ok"])
            self.assertEqual(caught.exception.header["cmd"], damaged[0])
        # Nothing was installed: a HEART of the template is still unknown.
        with self.assertRaises(nucore.UndecodablePacketError) as caught:
            receiver.receive(sender.send(LINE, src_aid=7))
        self.assertEqual((caught.exception.device, caught.exception.template), (7, 24))

    def test_unknown_options_and_unwritable_roots_are_refused(self):
        with self.assertRaises(TypeError):
            nucore.FusionSender(ctx_id=1)
        with self.assertRaises(TypeError):
            nucore.FusionReceiver(7)
        with self.assertRaises(TypeError):
            nucore.Compressor(unit={"Cel": "C"})
        with self.assertRaises(nucore.FactTypeError):
            nucore.FusionSender(registry_root=7)
        with tempfile.TemporaryDirectory() as root:
            blocker = pathlib.Path(root) / "file"
            blocker.write_text("")
            for cls in (nucore.FusionSender, nucore.FusionReceiver):
                with self.subTest(cls=cls), self.assertRaises(OSError):
                    cls(registry_root=blocker / "registry")
        with self.assertRaises(nucore.FactError) as caught:
            nucore.FusionReceiver().receive_many([], errors="ignore")
        self.assertEqual(caught.exception.field, "errors")


class BatchTest(unittest.TestCase):
    def setUp(self):
        self.comp = nucore.Compressor(states={"on": "ON", "ok": "OK"})  # codes are the names
        self.addCleanup(self.comp.close)

    def fact(self, value):
        return nucore.Fact("node7", "on", 1700000000123.0,
                           [nucore.Sensor("t1", "ok", value, "Cel")])

    def test_batch_full_heart_diff_and_failed_items(self):
        sender, receiver = pair()
        items = [nucore.BatchItem(42, self.fact(21.5)), nucore.BatchItem(42, self.fact(21.5)),
                 nucore.BatchItem(42, b"\0\0\0\x09broken"),
                 nucore.BatchItem(42, self.fact(float("nan"))),
                 nucore.BatchItem(42, self.fact(22.0)),
                 nucore.BatchItem(42, self.fact(22.0), force_full=True)]
        results = list(sender.send_batch(self.comp, items))
        self.assertEqual(len(results), 6)
        self.assertIsInstance(results[2], nucore.CallError)
        self.assertIsInstance(results[3], nucore.FactError)
        self.assertEqual(results[3].field, "items[3].sensors[0].value")
        packets = [r for r in results if isinstance(r, bytes)]
        self.assertEqual([p[0] for p in packets], [63, 127, 170, 63])
        self.assertTrue(packets[0][13:].startswith(b"42;node7.ON."))
        values = [receiver.receive(p)["s1_v"] for p in packets]
        self.assertEqual(values, [21.5, 21.5, 22.0, 22.0])

    def test_batch_packets_continue_single_sends(self):
        sender, _ = pair()
        self.assertEqual(list(sender.send_batch(self.comp, [])), [])
        line = self.comp.compress(self.fact(1.0))
        self.assertEqual(sender.send(line, src_aid=3)[0], nucore.CMD_FULL)
        # The batch's "3;" prefix is not part of the signature: same template.
        packets = sender.send_batch(self.comp, [nucore.BatchItem(3, self.fact(1.0)),
                                                nucore.BatchItem(3, self.fact(2.0))])
        self.assertEqual([p[0] for p in packets], [nucore.CMD_HEART, nucore.CMD_DIFF])
        self.assertEqual(sender.send(line.replace(":2Bi", ":5cA"), src_aid=3)[0], nucore.CMD_HEART)

    def test_request_layout(self):
        item = nucore.BatchItem(7, b"FACT", force_full=True)
        request = records.build_batch_request(self.comp, 9, [item], "reg")
        self.assertEqual(request, struct.pack(">QQII", self.comp.handle, 9, 1, 3) + b"reg"
                         + struct.pack(">IBI", 7, 1, 4) + b"FACT")

    def test_closed_compressor_and_unknown_handle(self):
        comp = nucore.Compressor()
        comp.close()
        sender, _ = pair()
        with self.assertRaises(nucore.ClosedError):
            sender.send_batch(comp, [nucore.BatchItem(1, self.fact(1.0))])
        request = records.build_batch_request(2**63, 1, [])
        with self.assertRaises(nucore.CallError) as caught:
            _lib.call_counted("bq_pipeline_batch_v1", _lib.as_bytes_in(request), len(request),
                              capacity=64, stateful=True)
        self.assertIn("bq_pipeline_batch_v1", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
