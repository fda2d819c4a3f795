"""The ctypes layer: the library file, the 29 declarations, the count rule, handle ownership."""
import ctypes
import gc
import pathlib
import re
import threading
import unittest

import nucore
from nucore import _lib, records
from nucore._handle import Handle

brenvolquist_nucore = _lib._module  # the package's own copy, or the build tree's

ROOT = pathlib.Path(__file__).resolve().parents[2]

# C spelling in the public header -> ctypes type declared for it.
C_TYPES = {
    "int32_t": ctypes.c_int32, "int64_t": ctypes.c_int64, "uint8_t": ctypes.c_uint8,
    "uint16_t": ctypes.c_uint16, "uint64_t": ctypes.c_uint64, "size_t": ctypes.c_size_t,
    "const char *": ctypes.c_char_p, "char *": ctypes.POINTER(ctypes.c_char),
    "const uint8_t *": ctypes.POINTER(ctypes.c_uint8), "uint8_t *": ctypes.POINTER(ctypes.c_uint8),
    "uint64_t *": ctypes.POINTER(ctypes.c_uint64), "int32_t *": ctypes.POINTER(ctypes.c_int32),
}


def header_prototypes():
    text = (ROOT / "include" / "brenvolquist_nucore.h").read_text()
    found = {}
    pattern = r"BQ_API\s+(?:BQ_NODISCARD\s+)?(\w+)\s+(bq_\w+)\(([^)]*)\)"
    for result, name, args in re.findall(pattern, text):
        params = []
        for arg in (" ".join(args.split())).split(","):
            arg = arg.strip()
            if arg in ("", "void"):
                continue
            spelled = re.sub(r"\s*(\*?)\s*\w+$", r" \1", arg).strip()
            params.append(spelled)
        found[name] = (result, params)
    return found


class DeclarationsTest(unittest.TestCase):
    def test_opens_the_imported_module_file(self):
        self.assertEqual(_lib.LIBRARY_PATH, brenvolquist_nucore.__file__)

    def test_declares_every_export_of_the_header_with_its_types(self):
        prototypes = header_prototypes()
        self.assertEqual(len(prototypes), 29)
        self.assertEqual(set(_lib.SIGNATURES), set(prototypes))
        for name, (result, params) in prototypes.items():
            with self.subTest(name):
                restype, argtypes = _lib.SIGNATURES[name]
                self.assertIs(restype, C_TYPES[result])
                self.assertEqual(argtypes, [C_TYPES[p] for p in params])

    def test_library_defines_every_export(self):
        self.assertEqual(_lib.ABSENT, set())
        for name in _lib.SIGNATURES:
            self.assertEqual(_lib.function(name).argtypes, _lib.SIGNATURES[name][1])


def in_fresh_thread(fn):
    """Runs fn where no result buffer has been reused yet; returns or raises its outcome."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn()
        except BaseException as e:  # handed back to the test thread
            outcome["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


class CountRuleTest(unittest.TestCase):
    def test_stateless_call_is_repeated_with_the_size_asked_for(self):
        result = in_fresh_thread(lambda: _lib.call_counted(
            "bq_auto_decompose_input", b"A.B|", 4, capacity=1, stateful=False))
        self.assertEqual(result, bytes.fromhex("00000001 00000008 00000000") + b"BA.{TS}||")

    def test_zero_names_the_call(self):
        with self.assertRaises(nucore.CallError) as caught:
            _lib.call_counted("bq_auto_decompose_input", b"no bar", 6, capacity=64,
                              stateful=False)
        self.assertIn("bq_auto_decompose_input", str(caught.exception))
        self.assertEqual(caught.exception.call, "bq_auto_decompose_input")

    def test_state_changing_call_is_never_repeated(self):
        # A receive that rebuilds a line bigger than the buffer: with
        # stateful=True the DIFF is applied once and the error reports the size.
        big = "v" * 300_000
        state = nucore.FusionState(buffer_size=1024)
        state.seed(5, {24: ("D.{TS}|a>\x01:\x01|", ["x", big])})
        record = records.receive_apply_record(5, nucore.CMD_DIFF, 24, "AAAAAAAB",
                                              bytes([0x01, 1]) + b"w")
        with self.assertRaises(nucore.BufferTooSmallError) as caught:
            in_fresh_thread(lambda: _lib.call_counted(
                "bq_fusion_state_receive_apply_v1", state.handle, _lib.as_bytes_in(record),
                len(record), capacity=1024, stateful=True))
        self.assertEqual(caught.exception.needed, len("D.AAAAAAAB|a>w:|") + len(big))
        self.assertEqual(caught.exception.call, "bq_fusion_state_receive_apply_v1")
        line = in_fresh_thread(lambda: state.receive_apply(
            5, nucore.CMD_HEART, 24, "AAAAAAAC", b""))
        self.assertEqual(line, b"D.AAAAAAAC|a>w:" + big.encode() + b"|")
        state.close()

    def test_receive_apply_fetches_a_line_bigger_than_its_buffer(self):
        # Applying a DIFF twice gives the same line, so it is fetched again.
        big = "v" * 300_000
        with nucore.FusionState(buffer_size=1024) as state:
            state.seed(5, {24: ("D.{TS}|a>\x01:\x01|", ["x", big])})
            line = in_fresh_thread(lambda: state.receive_apply(
                5, nucore.CMD_DIFF, 24, "AAAAAAAB", bytes([0x01, 1]) + b"w"))
            self.assertEqual(line, b"D.AAAAAAAB|a>w:" + big.encode() + b"|")
            heart = state.receive_apply(5, nucore.CMD_HEART, 24, "AAAAAAAC", b"")
            self.assertEqual(heart, line.replace(b"AAAAAAAB", b"AAAAAAAC"))


class HandleOwnershipTest(unittest.TestCase):
    def counted(self):
        freed = []

        class Owned(Handle):
            def __init__(self):
                self._own(41, freed.append)

        return Owned(), freed

    def test_close_then_collection_frees_once(self):
        owned, freed = self.counted()
        owned.close()
        owned.close()
        del owned
        gc.collect()
        self.assertEqual(freed, [41])

    def test_collection_alone_frees(self):
        owned, freed = self.counted()
        del owned
        gc.collect()
        self.assertEqual(freed, [41])

    def test_with_block_closes_and_use_after_close_raises(self):
        owned, freed = self.counted()
        with owned as same:
            self.assertIs(same, owned)
            self.assertEqual(owned.handle, 41)
        self.assertEqual(freed, [41])
        self.assertTrue(owned.closed)
        with self.assertRaises(nucore.ClosedError):
            owned.handle


if __name__ == "__main__":
    unittest.main()
