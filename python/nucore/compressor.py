"""Compressors: a vocabulary of unit and state codes turned into compact lines."""

from __future__ import annotations

from collections.abc import Mapping

from . import _lib
from ._handle import Handle
from .errors import CallError
from .records import Fact, registry_blob


class Compressor(Handle):
    """Turns facts into compact lines with a fixed vocabulary.

    units and states map names (matched without regard to ASCII case) to the
    codes written instead; values are scaled by 10**scale_exp (receivers read
    values back divided by 10000, so the default 4 round-trips them);
    ts_to_ms multiplies timestamps below 1e11 (seconds) by 1000.
    """

    def __init__(self, units: Mapping[str, str] | None = None,
                 states: Mapping[str, str] | None = None, scale_exp: int = 4,
                 ts_to_ms: bool = False) -> None:
        units = dict(units or {})
        states = dict(states or {})
        blob = registry_blob(units, states, scale_exp, ts_to_ms)
        handle = _lib.function("bq_compressor_create_v1")(_lib.as_bytes_in(blob), len(blob))
        if handle == 0:
            raise CallError("bq_compressor_create_v1", "registry blob rejected")
        self._own(handle, _lib.function("bq_compressor_free_v1"))
        self.scale_exp = scale_exp
        self.ts_to_ms = bool(ts_to_ms)
        self._longest_unit_code = max((len(c.encode()) for c in units.values()), default=0)
        self._longest_state_code = max((len(c.encode()) for c in states.values()), default=0)

    def compress(self, fact: Fact | bytes) -> str:
        """The compact line of a fact (a Fact or its FactRecord bytes)."""
        record = fact if isinstance(fact, bytes) else fact.to_record()
        line = _lib.call_counted("bq_compress_fact_v1", self.handle, _lib.as_bytes_in(record),
                                 len(record), capacity=256 + 2 * len(record), stateful=False)
        return line.decode("utf-8")

    def line_bound(self, fact: Fact | bytes) -> int:
        """An upper bound of the byte length of the line compress(fact) writes.

        Codes may be far longer than the names they replace, so the bound
        follows the vocabulary, not only the record's size. A FactRecord given
        as bytes is measured by compressing it (0 when it is malformed).
        """
        if isinstance(fact, bytes):
            try:
                return len(self.compress(fact).encode())
            except CallError:
                return 0

        def state(text: str) -> int:
            return max(len(text.encode()), self._longest_state_code)

        def unit(text: str) -> int:
            # Each "/"-piece: multiplier (13), ",", code or name (with a
            # two-byte prefix), exponent digits, and its "/".
            pieces = text.encode().split(b"/")
            return 1 + sum(16 + max(self._longest_unit_code, len(p) + 2) + len(p) for p in pieces)

        size = len(fact.device_id.encode()) + state(fact.device_state) + 11
        for s in fact.sensors:
            size += len(s.sensor_id.encode()) + state(s.state) + unit(s.unit) + 17
        for tail, factor in ((fact.geohash, 3), (fact.url, 4), (fact.msg, 4)):
            if tail is not None:
                size += 2 + (len(tail.encode()) * factor + 2) // 3
        return size
