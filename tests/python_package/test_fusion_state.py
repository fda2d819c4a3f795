"""Handle-held fusion states: seed, apply and receive-apply, and their lifetime."""
import gc
import unittest

import nucore
from nucore import _lib

FREE = _lib.function("bq_fusion_state_free_v1")
LINE = "D1.ON.AAAAAAAB|t1>OK.C:1a|h1>OK.P:Z|"


class ApplyTest(unittest.TestCase):
    def setUp(self):
        self.state = nucore.FusionState()
        self.addCleanup(self.state.close)
        _, self.sig, self.vals = nucore.decompose(LINE)

    def test_full_heart_diff_sequence(self):
        changed = self.vals[:3] + ["Zz"]
        steps = [  # values, force, expected update
            (self.vals, False, nucore.FusionUpdate(63, 24, 0x07)),
            (self.vals, False, nucore.FusionUpdate(127, 24, 0x00)),
            (changed, False, nucore.FusionUpdate(170, 24, 0x02, b"\x08\x02Zz")),
            (changed, True, nucore.FusionUpdate(63, 24, 0x04)),
            (self.vals, True, nucore.FusionUpdate(63, 24, 0x06)),
        ]
        for vals, force, expected in steps:
            with self.subTest(vals=vals, force=force):
                self.assertEqual(self.state.apply(7, self.sig, vals, force), expected)
        update = self.state.apply(7, self.sig + "&x|", self.vals)
        self.assertEqual((update.tid, update.new_template, update.full), (25, True, True))

    def test_seed_sets_template_numbering(self):
        self.state.seed(3, {})
        self.assertEqual(self.state.apply(3, self.sig, self.vals).tid, 1)
        self.state.seed(4, {30: (self.sig, self.vals), 40: ("x.{TS}||", [])})
        self.assertEqual(self.state.apply(4, self.sig, self.vals).command, nucore.CMD_HEART)
        self.assertEqual(self.state.apply(4, "y.{TS}||", []).tid, 41)

    def test_record_fields_are_range_checked(self):
        for kwargs in [dict(aid=2**32), dict(aid=-1)]:
            with self.subTest(**kwargs), self.assertRaises(ValueError):
                self.state.apply(sig=self.sig, vals=self.vals, **kwargs)
        with self.assertRaises(ValueError):
            self.state.seed(1, {2**32: (self.sig, self.vals)})


class ReceiveApplyTest(unittest.TestCase):
    def test_sender_and_receiver_states_agree(self):
        with nucore.FusionState() as sender, nucore.FusionState() as receiver:
            ts_text, sig, vals = nucore.decompose(LINE)
            full = sender.apply(9, sig, vals)
            receiver.seed(9, {full.tid: (sig, vals)})
            new_line = LINE.replace("1a", "1b").replace("AAAAAAAB", "AAAAAAAC")
            new_ts, _, new_vals = nucore.decompose(new_line)
            diff = sender.apply(9, sig, new_vals)
            self.assertEqual(diff.command, nucore.CMD_DIFF)
            rebuilt = receiver.receive_apply(9, diff.command, diff.tid, new_ts, diff.payload)
            self.assertEqual(rebuilt, new_line.encode())
            heart = sender.apply(9, sig, new_vals)
            self.assertEqual(receiver.receive_apply(9, heart.command, heart.tid, b"AAAAAAAD", b""),
                             new_line.replace("AAAAAAAC", "AAAAAAAD").encode())

    def test_refused_commands_and_templates(self):
        with nucore.FusionState() as state:
            _, sig, vals = nucore.decompose(LINE)
            state.seed(1, {24: (sig, vals)})
            for cmd, tid in [(63, 24), (171, 24), (128, 24), (127, 25)]:
                with self.subTest(cmd=cmd, tid=tid), self.assertRaises(nucore.CallError) as caught:
                    state.receive_apply(1, cmd, tid, "AAAAAAAB", b"")
                self.assertIn("bq_fusion_state_receive_apply_v1", str(caught.exception))
            with self.assertRaises(nucore.CallError):
                state.receive_apply(2, 127, 24, "AAAAAAAB", b"")  # unknown device


class UpdateRecordTest(unittest.TestCase):
    def test_reader(self):
        record = bytes([170]) + (300).to_bytes(4, "big") + b"\x02" + (2).to_bytes(4, "big") + b"ab!"
        self.assertEqual(nucore.FusionUpdate.from_record(record),
                         nucore.FusionUpdate(170, 300, 2, b"ab"))
        for bad in [record[:9], record[:11]]:
            with self.assertRaises(nucore.NucoreError):
                nucore.FusionUpdate.from_record(bad)


class StateLifetimeTest(unittest.TestCase):
    def test_close_frees_once(self):
        state = nucore.FusionState()
        handle = state.handle
        self.assertGreaterEqual(handle, 1_000_000)
        state.close()
        state.close()
        self.assertEqual(FREE(handle), 0)
        with self.assertRaises(nucore.ClosedError):
            state.seed(1, {})

    def test_collection_frees(self):
        state = nucore.FusionState()
        handle = state.handle
        del state
        gc.collect()
        self.assertEqual(FREE(handle), 0)


if __name__ == "__main__":
    unittest.main()
