"""Compressors and the FactRecord: lines from facts, vocabulary, handle lifetime."""
import base64
import ctypes
import gc
import struct
import unittest

import nucore
from nucore import _lib

FREE = _lib.function("bq_compressor_free_v1")


def fact(**changes):
    base = dict(device_id="node7", device_state="ON", timestamp=1700000000123.0,
                sensors=[nucore.Sensor("t1", "OK", 21.5, "Cel"),
                         nucore.Sensor("h1", "OK", -3.25, "%")])
    base.update(changes)
    return nucore.Fact(**base)


class FactRecordTest(unittest.TestCase):
    def test_record_layout(self):
        record = nucore.Fact("d", "s", 2.0, [nucore.Sensor("t", "k", 1.5, "C")],
                             geohash="", msg="m").to_record()
        expected = (b"\0\0\0\x01d" b"\0\0\0\x01s" + struct.pack(">d", 2.0) + b"\0\0\0\x01"
                    b"\0\0\0\x01t" b"\0\0\0\x01k" + struct.pack(">d", 1.5) + b"\0\0\0\x01C"
                    b"\0\0\0\0" b"\xff\xff\xff\xff" b"\0\0\0\x01m")
        self.assertEqual(record, expected)

    def test_texts_are_utf8_byte_counted(self):
        record = nucore.Fact("é", "", 0.0).to_record()
        self.assertEqual(record[:7], b"\0\0\0\x02\xc3\xa9\0")


class CompressTest(unittest.TestCase):
    def setUp(self):
        self.comp = nucore.Compressor(units={"KM": "K"}, states={"on": "1", "ok": "k"})
        self.addCleanup(self.comp.close)

    def test_lines(self):
        cases = [  # fact, expected line
            (fact(), "node7.1.AYvP5Wh7|t1>k.Cel:TVK|h1>k.%:-8sc|"),
            (fact(sensors=[]), "node7.1.AYvP5Wh7|"),
            (fact(device_id="", device_state="Zz", timestamp=-5.0, sensors=[]), ".Zz.AAAAAAAA|"),
            (fact(sensors=[nucore.Sensor("d", "OK", 2.0, "5000m2")]),
             "node7.1.AYvP5Wh7|d>k.5,K2:5cA|"),
            (fact(sensors=[], geohash="", url="https://x.io", msg=""),
             "node7.1.AYvP5Wh7|&|#eC5pbw|@"),
            (fact(sensors=[], url="https://"), "node7.1.AYvP5Wh7|#|"),
        ]
        for f, line in cases:  # as FactRecords: these skip the checks of a Fact
            with self.subTest(line=line):
                self.assertEqual(self.comp.compress(f.to_record()), line)

    def test_timestamp_switch_and_scale(self):
        with nucore.Compressor(scale_exp=0, ts_to_ms=True) as comp:
            line = comp.compress(nucore.Fact("a", "b", 1.7e9, [nucore.Sensor("v", "s", 2.0, "")]))
            ts_text, _, vals = nucore.decompose(line)
            self.assertEqual(vals, ["s.Z", "2"])
            with self.assertRaises(nucore.FactError):  # a decimal a scale of 0 drops
                comp.compress(nucore.Fact("a", "b", 1.7e9, [nucore.Sensor("v", "s", 2.5, "")]))
            self.assertEqual(int.from_bytes(base64.urlsafe_b64decode(ts_text), "big"),
                             1_700_000_000_000)

    def test_line_bound_follows_the_vocabulary(self):
        with nucore.Compressor(units={"w": "U" * 5000}, states={"s": "S" * 3000}) as comp:
            f = nucore.Fact("d", "s", 1.0, [nucore.Sensor("a", "s", -1e14, "w")] * 3,
                            url="https://" + "u" * 10, msg="m" * 7)
            line = comp.compress(f)
            self.assertGreater(len(line), 20000)
            self.assertGreaterEqual(comp.line_bound(f), len(line.encode()))
            # The batch sizes its one buffer by the same bound.
            with nucore.FusionSender() as sender:
                packets = list(sender.send_batch(comp, [nucore.BatchItem(1, f)] * 3))
            self.assertTrue(all(isinstance(p, bytes) for p in packets), packets)

    def test_malformed_record_raises_naming_the_call(self):
        record = fact().to_record()
        for bad in [record + b"\0", record[:-1], b"\0\0\0\x02\xff\xfe" + record[6:]]:
            with self.subTest(size=len(bad)), self.assertRaises(nucore.CallError) as caught:
                self.comp.compress(bad)
            self.assertIn("bq_compress_fact_v1", str(caught.exception))

    def test_scale_exp_range(self):
        for bad in [-1, 19, True]:
            with self.subTest(scale_exp=bad), self.assertRaises(ValueError):
                nucore.Compressor(scale_exp=bad)
        nucore.Compressor(scale_exp=18).close()


class CompressorLifetimeTest(unittest.TestCase):
    def test_close_frees_the_handle_once(self):
        comp = nucore.Compressor()
        handle = comp.handle
        comp.close()
        comp.close()
        self.assertEqual(FREE(handle), 0)  # already freed by close()
        with self.assertRaises(nucore.ClosedError):
            comp.compress(fact())

    def test_collection_frees_the_handle(self):
        comp = nucore.Compressor()
        handle = comp.handle
        del comp
        gc.collect()
        self.assertEqual(FREE(handle), 0)

    def test_freed_handle_is_refused_by_the_library(self):
        comp = nucore.Compressor()
        record = fact().to_record()
        out = ctypes.create_string_buffer(256)
        call = _lib.function("bq_compress_fact_v1")
        self.assertGreater(call(comp.handle, _lib.as_bytes_in(record), len(record), out, 256), 0)
        handle = comp.handle
        comp.close()
        self.assertEqual(call(handle, _lib.as_bytes_in(record), len(record), out, 256), 0)


if __name__ == "__main__":
    unittest.main()
