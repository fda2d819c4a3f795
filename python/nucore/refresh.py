"""The refresh policy of a sender: a device's FULL packet now and then.

A receiver decodes a device's DIFF and HEART packets only against the
template and values of its last FULL packet. One that never saw it (it
joined late, restarted without its registry root, its context expired or
was evicted) decodes nothing of the device, and one that missed a DIFF
decodes stale values, until the next FULL. The sender cannot know, so each
device sends a FULL after ``packets`` packets without one and when its last
FULL is ``seconds`` old; a receiver that lost its state then decodes every
device again within one interval.

The defaults are the nucore tool's: measured on recorded room-climate data
(one reading every 4 s, 28 bytes per fact), a FULL after 32 packets adds
5.8% to the bytes per fact; 600 s bound slow devices and stay below the hour
after which an idle receiving context is dropped.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Callable

DEFAULT_PACKETS = 32
DEFAULT_SECONDS = 600


def wall_clock_ms() -> int:
    """Milliseconds since 1970, the clock of a live sender."""
    return time.time_ns() // 1_000_000


@dataclass
class RefreshState:
    """One device's position: packets since its last FULL, and that FULL's time."""

    packets_since_full: int = 0
    last_full_ms: int = 0


class RefreshPolicy:
    """Decides, per device address, which packets go out as forced FULL packets.

    packets or seconds 0 switches that bound off; both 0 is no refresh at
    all. clock gives the time in milliseconds (the wall clock by default; a
    replay passes the facts' own timestamps).
    """

    def __init__(self, packets: int = DEFAULT_PACKETS, seconds: int = DEFAULT_SECONDS,
                 clock: Callable[[], int] = wall_clock_ms) -> None:
        for name, value in (("packets", packets), ("seconds", seconds)):
            if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < 2**32:
                raise ValueError(f"{name} must be a whole number from 0 to 4294967295, "
                                 f"not {value!r}")
        self.packets = packets
        self.seconds = seconds
        self.clock = clock
        self.devices: dict[int, RefreshState] = {}

    @classmethod
    def off(cls) -> RefreshPolicy:
        """No refresh: FULL packets only for new templates."""
        return cls(0, 0)

    @property
    def enabled(self) -> bool:
        return self.packets != 0 or self.seconds != 0

    def next_is_full(self, aid: int, now_ms: int | None = None, full_anyway: bool = False) -> bool:
        """Whether device aid's next packet must be a FULL; counts the packet.

        full_anyway: the caller sends it as a FULL of its own accord, which
        starts the interval again. A device met for the first time starts its
        interval then (its first packet is a FULL of a new template, or, for a
        restarted sender with a registry root, goes on as before). A clock
        that went backwards counts as no time passed. The decisions depend on
        nothing but the packets counted and the times, so a sender gives the
        same packets whatever its batches.
        """
        if not self.enabled:
            return full_anyway
        now = self.clock() if now_ms is None else now_ms
        state = self.devices.get(aid)
        if state is None or full_anyway:
            self.devices[aid] = RefreshState(0, now)
            return full_anyway
        idle = max(0, now - state.last_full_ms)
        if ((self.packets and state.packets_since_full >= self.packets)
                or (self.seconds and idle >= self.seconds * 1000)):
            state.packets_since_full, state.last_full_ms = 0, now
            return True
        state.packets_since_full += 1
        return False
