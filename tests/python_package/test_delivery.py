"""Delivery that breaks: the refresh policy, and registry roots checked and kept to one role."""
import os
import pathlib
import tempfile
import unittest

from nucore.refresh import DEFAULT_PACKETS, DEFAULT_SECONDS, RefreshPolicy
from nucore.registry_root import RegistryRootError, prepare_registry_root


def pattern(policy, count, step_ms, aid=7):
    return "".join("F" if policy.next_is_full(aid, 1_000_000 + (i + 1) * step_ms) else "."
                   for i in range(count))


class RefreshPolicyTest(unittest.TestCase):
    def test_forces_a_full_after_packets_or_time(self):
        cases = [((3, 0), 1000, "...F...F..."), ((1, 0), 1000, ".F.F.F"),
                 ((0, 5), 1000, ".....F....F"), ((3, 2), 1000, "..F.F."),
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

    def test_devices_apart_a_library_full_restarts_and_the_clock_may_go_back(self):
        policy = RefreshPolicy(2, 0)
        self.assertEqual("".join("F" if policy.next_is_full(aid, 0) else "."
                                 for _ in range(3) for aid in (1, 2)), "....FF")
        policy.full_sent(1, 0)
        self.assertEqual(pattern(policy, 3, 0, aid=1), "..F")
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


if __name__ == "__main__":
    unittest.main()
