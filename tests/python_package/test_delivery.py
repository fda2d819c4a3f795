"""Delivery that breaks: the refresh policy, and registry roots checked and kept to one role."""
import os
import pathlib
import tempfile
import unittest

import nucore
from nucore.refresh import DEFAULT_PACKETS, DEFAULT_SECONDS, RefreshPolicy
from nucore.registry_root import RegistryRootError, prepare_registry_root


def pattern(policy, count, step_ms, aid=7):
    return "".join("F" if policy.next_is_full(aid, 1_000_000 + i * step_ms) else "."
                   for i in range(count))


class RefreshPolicyTest(unittest.TestCase):
    def test_forces_a_full_after_packets_or_time(self):
        # The first packet starts the interval (the same table as the tool's).
        cases = [((3, 0), 1000, "....F...F.."), ((1, 0), 1000, "..F.F.F"),
                 ((0, 5), 1000, ".....F....F"), ((3, 2), 1000, "..F.F.F"),
                 ((0, 0), 10**6, "......")]
        for (packets, seconds), step, expected in cases:
            with self.subTest(packets=packets, seconds=seconds):
                policy = RefreshPolicy(packets, seconds)
                self.assertEqual(pattern(policy, len(expected), step), expected)

    def test_defaults_and_the_off_switch(self):
        policy = RefreshPolicy()
        self.assertEqual((policy.packets, policy.seconds), (DEFAULT_PACKETS, DEFAULT_SECONDS))
        self.assertEqual((DEFAULT_PACKETS, DEFAULT_SECONDS), (32, 600))
        self.assertFalse(RefreshPolicy.off().enabled)
        self.assertNotIn("F", pattern(RefreshPolicy.off(), 100, 10**6))
        for bad in (-1, 2**32, 1.5, True, "3"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                RefreshPolicy(packets=bad)

    def test_devices_apart_a_full_of_the_caller_restarts_and_the_clock_may_go_back(self):
        policy = RefreshPolicy(2, 0)
        self.assertEqual("".join("F" if policy.next_is_full(aid, 0) else "."
                                 for _ in range(4) for aid in (1, 2)), "......FF")
        self.assertTrue(policy.next_is_full(1, 0, full_anyway=True))
        self.assertEqual(pattern(policy, 3, 0, aid=1), "..F")
        self.assertTrue(RefreshPolicy.off().next_is_full(1, 0, full_anyway=True))
        clocked = RefreshPolicy(0, 1, clock=iter([10_000, 5_000, 10_999, 11_000]).__next__)
        self.assertEqual([clocked.next_is_full(9) for _ in range(4)],
                         [False, False, False, True])


class RegistryRootTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.base = pathlib.Path(self.dir.name)

    def test_created_marked_and_kept_to_its_role(self):
        root = str(self.base / "a" / "b")
        prepare_registry_root(root, "receiver")
        prepare_registry_root(root, "receiver")
        self.assertEqual(os.listdir(root), ["nucore-role"])
        with self.assertRaises(RegistryRootError) as caught:
            prepare_registry_root(root, "sender")
        self.assertIn("it holds a receiver's state", str(caught.exception))
        self.assertIn(root, str(caught.exception))
        (self.base / "a" / "b" / "nucore-role").write_text("gateway\n")
        with self.assertRaisesRegex(RegistryRootError, 'names no role \\("gateway"'):
            prepare_registry_root(root, "receiver")

    def test_unusable_roots_are_refused(self):
        (self.base / "file").write_text("x")
        for root in (str(self.base / "file"), str(self.base / "file" / "sub"), ""):
            with self.subTest(root=root), self.assertRaises(RegistryRootError) as caught:
                prepare_registry_root(root, "sender")
            self.assertIn("registry root", str(caught.exception))
        if os.geteuid() != 0:  # the superuser writes anywhere
            locked = self.base / "locked"
            locked.mkdir(mode=0o555)
            with self.assertRaisesRegex(RegistryRootError, "cannot write in it"):
                prepare_registry_root(str(locked), "sender")


VOCABULARY = nucore.Vocabulary(units={"Cel": "C"}, states={"OK": "o"})
LINE = "node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|"


def readings(devices, count):
    """count facts per device, interleaved, with a value that changes now and then."""
    return [nucore.BatchItem(aid, nucore.Fact(f"node{aid}", "OK", 1700000000000 + 4000 * i,
                                              [nucore.Sensor("t1", "OK", 20 + (i // 3) * 0.25,
                                                             "Cel")]))
            for i in range(count) for aid in devices]


class RefreshingSenderTest(unittest.TestCase):
    def send_all(self, items, **options):
        with nucore.Compressor(vocabulary=VOCABULARY) as compressor, \
                nucore.FusionSender(**options) as sender:
            return list(sender.send_batch(compressor, items))

    def late_receiver(self, items, packets, join):
        """What a receiver that starts at packet join makes of the rest: per device,
        the packets it could not decode before the first it could; asserts that every
        fact it decodes is the one sent and that none fails after that."""
        undecoded = {}
        decoding = set()
        with nucore.FusionReceiver(vocabulary=VOCABULARY) as receiver:
            for item, packet in zip(items[join:], packets[join:]):
                try:
                    fact = receiver.receive_fact(packet)
                except nucore.UndecodablePacketError as error:
                    self.assertEqual((error.device, error.template), (item.src_aid, 24))
                    self.assertNotIn(item.src_aid, decoding, "failed after it had recovered")
                    undecoded[item.src_aid] = undecoded.get(item.src_aid, 0) + 1
                    continue
                decoding.add(item.src_aid)
                self.assertEqual(fact, item.fact)
        return undecoded, decoding

    def test_a_late_receiver_decodes_every_device_within_the_interval(self):
        items = readings((1, 2, 3), 150)
        packets = self.send_all(items)
        fulls = [p[0] for p in packets].count(nucore.CMD_FULL)
        self.assertEqual(fulls, 3 * (1 + (150 - 1) // 33))  # a FULL every 33rd packet
        undecoded, decoding = self.late_receiver(items, packets, join=3 * 40)
        self.assertEqual(decoding, {1, 2, 3})
        self.assertTrue(all(0 < n <= 32 for n in undecoded.values()), undecoded)

    def test_without_refresh_a_late_receiver_decodes_nothing(self):
        items = readings((1, 2), 100)
        packets = self.send_all(items, refresh=RefreshPolicy.off())
        self.assertEqual([p[0] for p in packets].count(nucore.CMD_FULL), 2)
        undecoded, decoding = self.late_receiver(items, packets, join=2 * 10)
        self.assertEqual(decoding, set())
        self.assertEqual(undecoded, {1: 90, 2: 90})

    def test_lines_and_forced_packets_count_towards_the_interval(self):
        with nucore.FusionSender(refresh=RefreshPolicy(3, 0)) as sender:
            commands = "".join("F" if sender.send("9;" + LINE)[0] == nucore.CMD_FULL else "."
                               for _ in range(9))
            self.assertEqual(commands, "F...F...F")  # the first a new template
            # A FULL the caller asks for starts the interval again.
            self.assertEqual(sender.send("9;" + LINE, strategy="full")[0], nucore.CMD_FULL)
            commands = "".join("F" if sender.send(LINE, src_aid=9)[0] == nucore.CMD_FULL else "."
                               for _ in range(4))
            self.assertEqual(commands, "...F")

    def test_time_without_a_full(self):
        now = [0]
        policy = RefreshPolicy(0, 60, clock=lambda: now[0])
        items = readings((5,), 6)
        with nucore.Compressor(vocabulary=VOCABULARY) as compressor, \
                nucore.FusionSender(refresh=policy) as sender:
            commands = ""
            for step, item in enumerate(items):
                now[0] = step * 25_000  # 25 s between readings
                (packet,) = sender.send_batch(compressor, [item])
                commands += "F" if packet[0] == nucore.CMD_FULL else "."
        self.assertEqual(commands, "F..F..")
        with self.assertRaises(nucore.FactTypeError):
            nucore.FusionSender(refresh=32)


class SharedRootTest(unittest.TestCase):
    def test_a_sender_and_a_receiver_do_not_share_a_root(self):
        with tempfile.TemporaryDirectory() as base:
            for first, second in ((nucore.FusionSender, nucore.FusionReceiver),
                                  (nucore.FusionReceiver, nucore.FusionSender)):
                root = pathlib.Path(base) / first.__name__
                first(registry_root=root).close()
                first(registry_root=root).close()  # the same role again is fine
                with self.subTest(first=first.__name__), \
                        self.assertRaises(nucore.RegistryRootError) as caught:
                    second(registry_root=root)
                self.assertIn("needs a registry root of its own", str(caught.exception))
                self.assertIsInstance(caught.exception, OSError)
            (pathlib.Path(base) / "file").write_text("")
            with self.assertRaisesRegex(nucore.RegistryRootError, "cannot create it"):
                nucore.FusionSender(registry_root=pathlib.Path(base) / "file" / "root")


if __name__ == "__main__":
    unittest.main()
