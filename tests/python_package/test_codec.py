"""Stateless helpers: version, Base62, CRCs, decomposition, packet headers, command codes."""
import unittest

import nucore

# The HEART packet for address 7, tid 24 and timestamp text 'AAAAAAAB'.
HEART = bytes.fromhex("7F 01 00000007 18 000000000001 00 A617")
DIFF = bytes.fromhex("AA 01 00000007 18 000000000001 0A026162 00 80 D1EF")


class CodecTest(unittest.TestCase):
    def test_version(self):
        self.assertEqual(nucore.version(), "brenvolquist_nucore/0.1.0")

    def test_b62_round_trip(self):
        cases = [(0, "0"), (61, "Z"), (62, "10"), (2150, "yG"), (-1, "-1"),
                 (2**63 - 1, None), (-(2**63), None)]
        for value, text in cases:
            with self.subTest(value=value):
                encoded = nucore.b62_encode(value)
                if text is not None:
                    self.assertEqual(encoded, text)
                self.assertEqual(nucore.b62_decode(encoded), value)

    def test_b62_rejections(self):
        for text in ["", "-", "1.5", "a b", "ä", "1\x002"]:
            with self.subTest(text=text), self.assertRaises(nucore.DecodeError):
                nucore.b62_decode(text)
        self.assertTrue(issubclass(nucore.DecodeError, ValueError))
        for value in [2**63, -(2**63) - 1, True, 1.0]:
            with self.subTest(value=value), self.assertRaises(ValueError):
                nucore.b62_encode(value)

    def test_crc_of_packets(self):
        self.assertEqual(nucore.crc8(bytes.fromhex("0A02616200")), 0x80)
        self.assertEqual(nucore.crc16(DIFF[:-2]), 0xD1EF)
        self.assertEqual(nucore.crc16(HEART[:-2]), 0xA617)
        self.assertEqual(nucore.crc8(b""), 0x00)
        self.assertEqual(nucore.crc16(b"", init=0x1234), 0x1234)
        # Standard check values of "123456789".
        self.assertEqual(nucore.crc8(b"123456789"), 0xF4)
        self.assertEqual(nucore.crc16(b"123456789"), 0x29B1)
        self.assertEqual(nucore.crc16(b"123456789", init=0), 0x31C3)
        with self.assertRaises(ValueError):
            nucore.crc8(b"x", poly=0x107)
        with self.assertRaises(ValueError):
            nucore.crc16(b"x", init=-1)

    def test_decompose(self):
        cases = [
            ("42;D1.ON.AAAAAAAB|t1>OK.C:1a|h1>OK.P:Z|&note",
             ("AAAAAAAB", "D1.ON.{TS}|t1>\x01:\x01|h1>\x01:\x01|&note|",
              ["OK.C", "1a", "OK.P", "Z"])),
            ("A.B|", ("B", "A.{TS}||", [])),
            ("A.|x>y:z", ("", "A.{TS}|x>\x01:\x01|", ["y", "z"])),
            ("A.T|s>a:b:c|s:1|s>1", ("T", "A.{TS}|s>\x01:\x01|s:1|s>1|", ["a:b", "c"])),
            ("n.s.T|t>°.µm:-8sc", ("T", "n.s.{TS}|t>\x01:\x01|", ["°.µm", "-8sc"])),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(nucore.decompose(line), expected)
                self.assertEqual(nucore.decompose(line.encode()), expected)

    def test_decompose_refusals_name_the_call(self):
        for line in ["no-bar.text", "nodot|x>y:z", "", b"A.\xff|"]:
            with self.subTest(line=line), self.assertRaises(nucore.CallError) as caught:
                nucore.decompose(line)
            self.assertIn("bq_auto_decompose_input", str(caught.exception))

    def test_parse_header(self):
        self.assertEqual(nucore.parse_header(HEART), {
            "cmd": 127, "base_cmd": 127, "secure": False, "route_count": 1, "tid_offset": 6,
            "source_aid": 7, "tid": 24, "timestamp_raw": 1, "crc16_ok": True})
        secure = bytes([171]) + DIFF[1:]
        header = nucore.parse_header(secure)
        self.assertEqual((header["cmd"], header["base_cmd"], header["secure"]), (171, 170, True))
        self.assertFalse(header["crc16_ok"])  # the command byte is under the CRC
        with self.assertRaises(nucore.CallError):
            nucore.parse_header(HEART[:15])

    def test_command_codes(self):
        table = [  # cmd, is_data, normalized, secure variant
            (63, True, 63, 64), (64, True, 63, 64), (127, True, 127, 128),
            (128, True, 127, 128), (170, True, 170, 171), (171, True, 170, 171),
            (0, False, 0, 0), (5, False, 5, 5), (255, False, 255, 255)]
        for cmd, is_data, normalized, secure in table:
            with self.subTest(cmd=cmd):
                self.assertIs(nucore.cmd_is_data(cmd), is_data)
                self.assertEqual(nucore.cmd_normalize(cmd), normalized)
                self.assertEqual(nucore.cmd_secure_variant(cmd), secure)
        for bad in [-1, 256]:
            with self.assertRaises(ValueError):
                nucore.cmd_is_data(bad)


if __name__ == "__main__":
    unittest.main()
