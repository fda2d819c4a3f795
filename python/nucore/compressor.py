"""Compressors: facts checked against what comes back, turned into compact lines.

A fact is refused (FactError, naming the field) unless the receiver gives it
back as it was sent: texts may not hold the characters that separate the
parts of a line, states and units must come back through the vocabulary as
themselves, values must be finite and fit the scaled 64-bit integer, and
timestamps must be whole ticks the 48-bit packet time can carry.

The checks and the record layout of every device head and sensor that passed
are remembered per compressor, so a stream of facts from the same devices
costs a few dictionary lookups per fact.
"""

from __future__ import annotations

import re
import struct
from collections.abc import Mapping
from typing import Any

from . import _lib
from ._handle import Handle
from .errors import CallError, FactError, FactTypeError
from .records import Fact, Sensor, registry_blob

# Characters that end or split a part of a compact line.
_LINE_BREAKERS = re.compile(r"[.|>:;&#@\x00-\x1f\x7f]")
_TAIL_BREAKERS = re.compile(r"[|@\x00-\x1f\x7f]")
_UNKNOWN_UNIT_TEXT = "Z"
_URL_PREFIX = "https://"
_TICKS_LIMIT = 1 << 48
_INT64_LIMIT = float(1 << 63)

_U32 = struct.Struct(">I")
_F64 = struct.Struct(">d")
_TS_COUNT = struct.Struct(">dI")
_ABSENT_TAILS = b"\xff\xff\xff\xff" * 3

# Bytes of the line beyond the texts: "." "." 8-char time "|" for the head;
# ">" "." ":" "|" and up to 12 Base62 characters for a sensor.
_HEAD_EXTRA = 11
_SENSOR_EXTRA = 16
# Remembered heads and sensors per compressor; beyond this, facts are checked
# each time.
_MEMO_LIMIT = 1 << 16
# The longest compact line a packet carries (an address prefix of up to 11
# bytes included) and the most sensors a line may hold.
LINE_LIMIT = 64 * 1024
SENSOR_LIMIT = 4096
_PREFIX_ROOM = 11


def _shown(value: object) -> str:
    """The repr of a value for an error message, shortened when long."""
    text = repr(value)
    return text if len(text) <= 48 else f"{text[:36]}...{text[-8:]}"


def _len_string(data: bytes) -> bytes:
    return _U32.pack(len(data)) + data


def _utf8(field: str, text: object) -> bytes:
    if not isinstance(text, str):
        raise FactTypeError(field, "str", text)
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        raise FactError(field, f"{_shown(text)} is not valid Unicode text "
                        "(it holds a lone surrogate)") from None


def _plain_text(field: str, text: object) -> bytes:
    raw = _utf8(field, text)
    bad = _LINE_BREAKERS.search(text)  # type: ignore[arg-type]
    if bad:
        raise FactError(field, f"{_shown(text)} holds {bad.group()!r}, which separates the "
                        "parts of a line")
    return raw


class Vocabulary:
    """Unit and state names and the short codes written in their place.

    Names are matched without regard to ASCII case and receivers see the
    codes; :meth:`unit_name` and :meth:`state_name` map codes back. Codes
    must be unique, free of line separators, and a unit code may not be "Z"
    (the text of an empty unit).
    """

    __slots__ = ("units", "states", "_unit_names", "_state_names")

    def __init__(self, units: Mapping[str, str] | None = None,
                 states: Mapping[str, str] | None = None) -> None:
        self.units = self._table("units", units)
        self.states = self._table("states", states)
        if _UNKNOWN_UNIT_TEXT in self.units.values():
            raise FactError("units", f"code {_UNKNOWN_UNIT_TEXT!r} is the text of an empty unit")
        self._unit_names = {code: name for name, code in self.units.items()}
        self._unit_names.setdefault(_UNKNOWN_UNIT_TEXT, "")
        self._state_names = {code: name for name, code in self.states.items()}

    @staticmethod
    def _table(kind: str, table: Mapping[str, str] | None) -> dict[str, str]:
        if table is None:
            return {}
        if not isinstance(table, Mapping):
            raise FactTypeError(kind, "a mapping of names to codes", table)
        names: dict[str, str] = {}
        codes: dict[str, str] = {}
        for name, code in table.items():
            field = f"{kind}[{name!r}]"
            _utf8(field, name)
            _plain_text(field, code)
            folded = name.lower() if name.isascii() else name
            if folded in names:
                raise FactError(field, f"same name as {_shown(names[folded])} (case is ignored)")
            if code in codes:
                raise FactError(field, f"code {_shown(code)} is also the code of "
                                f"{_shown(codes[code])}")
            names[folded] = name
            codes[code] = name
        return dict(table)

    def unit_name(self, code: str) -> str:
        """The unit a receiver's unit text stands for."""
        return self._unit_names.get(code, code)

    def state_name(self, code: str) -> str:
        """The state a receiver's state text stands for."""
        return self._state_names.get(code, code)

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, Vocabulary) and self.units == other.units
                and self.states == other.states)

    def __hash__(self) -> int:
        return hash((tuple(self.units.items()), tuple(self.states.items())))

    def __repr__(self) -> str:
        return f"Vocabulary(units={self.units!r}, states={self.states!r})"


class Compressor(Handle):
    """Turns facts into compact lines with a fixed vocabulary.

    units and states (or a :class:`Vocabulary`) map names to the codes
    written instead. Values are carried as integers in units of
    10**-scale_exp, so a value with more decimals than scale_exp is refused;
    receivers read them back divided by 10000, so only the default 4 can be
    sent through a FusionSender.
    ts_to_ms multiplies timestamps below 1e11 (seconds) by 1000.
    """

    def __init__(self, units: Mapping[str, str] | None = None,
                 states: Mapping[str, str] | None = None, *, scale_exp: int = 4,
                 ts_to_ms: bool = False, vocabulary: Vocabulary | None = None) -> None:
        if vocabulary is not None and (units or states):
            raise TypeError("give units and states, or a vocabulary, not both")
        if vocabulary is not None and not isinstance(vocabulary, Vocabulary):
            raise FactTypeError("vocabulary", "a Vocabulary", vocabulary)
        if not isinstance(ts_to_ms, bool):
            raise FactTypeError("ts_to_ms", "bool", ts_to_ms)
        self.vocabulary = vocabulary or Vocabulary(units, states)
        blob = registry_blob(self.vocabulary.units, self.vocabulary.states, scale_exp, ts_to_ms)
        handle = _lib.function("bq_compressor_create_v1")(_lib.as_bytes_in(blob), len(blob))
        if handle == 0:
            raise CallError("bq_compressor_create_v1", "registry blob rejected")
        self._own(handle, _lib.function("bq_compressor_free_v1"))
        self.scale_exp = scale_exp
        self.ts_to_ms = ts_to_ms
        self._value_limit = _INT64_LIMIT / 10.0**scale_exp
        self._value_scale = 10.0**scale_exp
        # (device_id, device_state) -> (record bytes before the timestamp, line bytes)
        self._heads: dict[tuple[Any, Any], tuple[bytes, int]] = {}
        # (sensor_id, state, unit) -> (record bytes before and after the value, line bytes)
        self._sensors: dict[tuple[Any, Any, Any], tuple[bytes, bytes, int]] = {}
        self._state_texts: dict[str, str] = {}
        self._unit_texts: dict[str, str] = {}

    @property
    def units(self) -> dict[str, str]:
        return self.vocabulary.units

    @property
    def states(self) -> dict[str, str]:
        return self.vocabulary.states

    def compress(self, fact: Fact | bytes) -> str:
        """The compact line of a fact.

        A Fact is checked first (FactError or FactTypeError naming the
        field); FactRecord bytes are passed on as they are.
        """
        record = fact if isinstance(fact, bytes) else self.fact_record(fact)[0]
        line = _lib.call_counted("bq_compress_fact_v1", self.handle, _lib.as_bytes_in(record),
                                 len(record), capacity=256 + 2 * len(record), stateful=False,
                                 refused="the fact record is malformed")
        return line.decode("utf-8")

    def line_bound(self, fact: Fact) -> int:
        """An upper bound of the byte length of the line of a fact."""
        return self.fact_record(fact)[1]

    # -- the checked record ------------------------------------------------------

    def fact_record(self, fact: Fact, field: str = "") -> tuple[bytes, int]:
        """The FactRecord of a checked fact and a bound of its line's bytes.

        field prefixes the names in errors (a batch item's position).
        """
        try:
            head = self._heads.get((fact.device_id, fact.device_state))
            sensors = fact.sensors
            ts = fact.timestamp
            tails = (fact.geohash, fact.url, fact.msg)
        except AttributeError:
            raise FactTypeError(f"{field}fact" if field else "fact", "a Fact", fact) from None
        if head is None:
            head = self._learn_head(fact, field)
        if ts.__class__ is int and not self.ts_to_ms:  # whole ticks already
            if not 0 <= ts < _TICKS_LIMIT:
                self._refuse_timestamp(f"{field}timestamp", ts, float(ts))
        else:
            if ts.__class__ is not float:
                ts = self._number(f"{field}timestamp", ts)
            if self.ts_to_ms and ts < 1e11:
                ts *= 1000.0
            if not 0.0 <= ts < _TICKS_LIMIT or ts != int(ts):
                self._refuse_timestamp(f"{field}timestamp", fact.timestamp, ts)
        try:
            count = len(sensors)
        except TypeError:
            raise FactTypeError(f"{field}sensors", "a sequence of Sensor", sensors) from None
        parts = [head[0], _TS_COUNT.pack(fact.timestamp, count)]
        bound = head[1]
        memo = self._sensors
        limit = self._value_limit
        scale = self._value_scale
        pack = _F64.pack
        index = 0
        try:
            for index, sensor in enumerate(sensors):
                known = memo.get((sensor.sensor_id, sensor.state, sensor.unit))
                if known is None:
                    known = self._learn_sensor(sensor, f"{field}sensors[{index}]")
                value = sensor.value
                if value.__class__ is not float:
                    value = self._number(f"{field}sensors[{index}].value", value)
                if not -limit < value < limit or round(value * scale) / scale != value:
                    self._refuse_value(f"{field}sensors[{index}].value", value)
                parts += (known[0], pack(value), known[1])
                bound += known[2]
        except AttributeError:
            raise FactTypeError(f"{field}sensors[{index}]", "a Sensor", sensor) from None
        if tails == (None, None, None):
            parts.append(_ABSENT_TAILS)
        else:
            bound += self._tails(parts, tails, field)
        record = b"".join(parts)
        if count > SENSOR_LIMIT:
            raise FactError(f"{field}sensors", f"{count} sensors are more than the "
                            f"{SENSOR_LIMIT} a fact may carry")
        if bound + _PREFIX_ROOM > LINE_LIMIT and \
                len(self.compress(record).encode()) + _PREFIX_ROOM > LINE_LIMIT:
            raise FactError(f"{field}fact" if field else "fact",
                            f"its compact line would pass {LINE_LIMIT - _PREFIX_ROOM} bytes, "
                            "more than a packet carries")
        return record, bound

    def _learn_head(self, fact: Fact, field: str) -> tuple[bytes, int]:
        device_id = _plain_text(f"{field}device_id", fact.device_id)
        state = self._state(f"{field}device_state", fact.device_state)
        head = (_len_string(device_id) + _len_string(fact.device_state.encode()),
                len(device_id) + len(state) + _HEAD_EXTRA)
        if len(self._heads) < _MEMO_LIMIT:
            self._heads[(fact.device_id, fact.device_state)] = head
        return head

    def _learn_sensor(self, sensor: Sensor, field: str) -> tuple[bytes, bytes, int]:
        sensor_id = _plain_text(f"{field}.sensor_id", sensor.sensor_id)
        state = self._state(f"{field}.state", sensor.state)
        unit = self._unit(f"{field}.unit", sensor.unit)
        known = (_len_string(sensor_id) + _len_string(sensor.state.encode()),
                 _len_string(sensor.unit.encode()),
                 len(sensor_id) + len(state) + len(unit) + _SENSOR_EXTRA)
        if len(self._sensors) < _MEMO_LIMIT:
            self._sensors[(sensor.sensor_id, sensor.state, sensor.unit)] = known
        return known

    def _state(self, field: str, state: object) -> bytes:
        """The state's text on the line, after checking it comes back as itself."""
        _plain_text(field, state)
        text = self._state_texts.get(state)  # type: ignore[arg-type]
        if text is None:
            line = self._probe(Fact("d", state, 0.0))  # type: ignore[arg-type]
            text = line[:line.index("|")].split(".")[1]
            if len(self._state_texts) < _MEMO_LIMIT:
                self._state_texts[state] = text  # type: ignore[index]
        back = self.vocabulary.state_name(text)
        if back != state:
            raise FactError(field, f"{_shown(state)} is written as {_shown(text)}, which a "
                            f"receiver reads as {_shown(back)} (names are matched ignoring "
                            "case; codes are reserved)")
        return text.encode()

    def _unit(self, field: str, unit: object) -> bytes:
        """The unit's text on the line, after checking it comes back as itself."""
        _plain_text(field, unit)
        text = self._unit_texts.get(unit)  # type: ignore[arg-type]
        if text is None:
            line = self._probe(Fact("d", "", 0.0, (Sensor("s", "", 0.0, unit),)))  # type: ignore
            segment = line.split("|")[1]
            text = segment[segment.index(".", segment.index(">")) + 1:segment.rindex(":")]
            if len(self._unit_texts) < _MEMO_LIMIT:
                self._unit_texts[unit] = text  # type: ignore[index]
        back = self.vocabulary.unit_name(text)
        if back != unit:
            raise FactError(field, f"{_shown(unit)} is written as {_shown(text)}, which a "
                            f"receiver reads as {_shown(back)} (numbers, prefixes, spaces and "
                            "case are rewritten; codes are reserved)")
        return text.encode()

    def _probe(self, fact: Fact) -> str:
        """The line of a fact built without checks (for learning a vocabulary's effect)."""
        return self.compress(fact.to_record())

    @staticmethod
    def _number(field: str, value: object) -> float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise FactTypeError(field, "a float or int", value)
        if isinstance(value, int):
            number = float(value)
            if number != value:
                raise FactError(field, f"{value} is not exactly a 64-bit float")
            return number
        return float(value)

    def _refuse_timestamp(self, field: str, given: object, ticks: float) -> None:
        unit = "milliseconds" if self.ts_to_ms else "ticks"
        if ticks != ticks or not 0.0 <= ticks < _TICKS_LIMIT:
            raise FactError(field, f"{_shown(given)} is outside the packet time, 0 to 2**48-1 "
                            f"{unit}")
        raise FactError(field, f"{_shown(given)} has a fraction of a tick the packet time "
                        "cannot carry")

    def _refuse_value(self, field: str, value: float) -> None:
        if value != value or value in (float("inf"), float("-inf")):
            raise FactError(field, f"{_shown(value)} is not a finite number")
        if -self._value_limit < value < self._value_limit:
            raise FactError(field, f"{_shown(value)} has more decimals than the "
                            f"{self.scale_exp} a value carries")
        raise FactError(field, f"{_shown(value)} is outside +-2**63 / 10**{self.scale_exp}, "
                        "the range of the scaled integer")

    def _tails(self, parts: list[bytes], tails: tuple[Any, Any, Any], field: str) -> int:
        geohash, url, msg = tails
        bound = 0
        for name, text in (("geohash", geohash), ("url", url), ("msg", msg)):
            if text is None:
                parts.append(b"\xff\xff\xff\xff")
                continue
            raw = _utf8(f"{field}{name}", text)
            if name == "geohash":
                bad = _TAIL_BREAKERS.search(text)
                if bad:
                    raise FactError(f"{field}geohash", f"{_shown(text)} holds "
                                    f"{bad.group()!r}, which separates the parts of a line")
                bound += len(raw) + 2
            elif name == "url":
                if not text.startswith(_URL_PREFIX):
                    raise FactError(f"{field}url", f"{_shown(text)} does not start with "
                                    f"{_URL_PREFIX!r}, which receivers put in front")
                bound += 2 + (len(raw) * 4 + 2) // 3
            else:
                bound += 2 + (len(raw) * 4 + 2) // 3
            parts.append(_len_string(raw))
        return bound
