"""Binary records exchanged with the library.

All integers are big-endian, doubles IEEE-754 binary64 big-endian, texts UTF-8
behind a 32-bit byte count (absent optional texts are the count 0xFFFFFFFF).
"""

from __future__ import annotations

import os
import struct
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field

from .errors import NucoreError

#: Flags of a :class:`FusionUpdate`.
FLAG_NEW_TEMPLATE = 0x01
FLAG_VALUES_STORED = 0x02
FLAG_FULL = 0x04

_ABSENT = b"\xff\xff\xff\xff"
_U32 = struct.Struct(">I")

Text = str | bytes
PathText = str | os.PathLike[str]


def check_uint(name: str, value: int, bits: int) -> int:
    """value itself when it is an int in [0, 2**bits), else ValueError."""
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < (1 << bits):
        raise ValueError(f"{name} must be an integer from 0 to {(1 << bits) - 1}, not {value!r}")
    return value


def _utf8(text: Text) -> bytes:
    return text if isinstance(text, bytes) else text.encode("utf-8")


def len_bytes(data: bytes) -> bytes:
    """A 32-bit byte count followed by the bytes."""
    if len(data) >= 0xFFFFFFFF:
        raise ValueError("a field of 4 GiB or more cannot be carried")
    return _U32.pack(len(data)) + data


def len_string(text: Text) -> bytes:
    """A LenString: 32-bit byte count, then the UTF-8 bytes."""
    return len_bytes(_utf8(text))


def opt_len_string(text: Text | None) -> bytes:
    """An OptLenString: the absent marker for None, otherwise a LenString."""
    return _ABSENT if text is None else len_string(text)


def registry_blob(units: Mapping[str, str], states: Mapping[str, str], scale_exp: int,
                  ts_to_ms: bool) -> bytes:
    """The compressor registry blob: scale, timestamp switch, unit and state pairs."""
    if isinstance(scale_exp, bool) or not isinstance(scale_exp, int) or not 0 <= scale_exp <= 18:
        raise ValueError(f"scale_exp must be an integer from 0 to 18, not {scale_exp!r}")
    parts = [_U32.pack(scale_exp), b"\x01" if ts_to_ms else b"\x00"]
    for table in (units, states):
        parts.append(_U32.pack(len(table)))
        for name, code in table.items():
            parts += (len_string(name), len_string(code))
    return b"".join(parts)


@dataclass(frozen=True)
class Sensor:
    """One sensor reading of a fact. value is scaled by the compressor's scale."""

    sensor_id: str
    state: str
    value: float
    unit: str = ""

    def to_record(self) -> bytes:
        """The binary SensorRecord."""
        return b"".join((len_string(self.sensor_id), len_string(self.state),
                         struct.pack(">d", self.value), len_string(self.unit)))


@dataclass(frozen=True)
class Fact:
    """A sensor fact of one device at one time (timestamp in seconds or milliseconds)."""

    device_id: str
    device_state: str
    timestamp: float
    sensors: Sequence[Sensor] = field(default_factory=tuple)
    geohash: str | None = None
    url: str | None = None
    msg: str | None = None

    def __post_init__(self) -> None:
        # Sensors are kept as a tuple, so facts compare equal whatever
        # sequence they were made with.
        if self.sensors.__class__ is not tuple:
            try:
                object.__setattr__(self, "sensors", tuple(self.sensors))
            except TypeError:
                pass  # refused with the field's name when the fact is used

    def to_record(self) -> bytes:
        """The binary FactRecord that bq_compress_fact_v1 reads, unchecked."""
        parts = [len_string(self.device_id), len_string(self.device_state),
                 struct.pack(">dI", self.timestamp, len(self.sensors))]
        parts += (sensor.to_record() for sensor in self.sensors)
        parts += (opt_len_string(self.geohash), opt_len_string(self.url),
                  opt_len_string(self.msg))
        return b"".join(parts)


@dataclass(frozen=True)
class FusionUpdate:
    """The encoder's decision for one line: command, template id, flags, payload.

    The payload is the DIFF body (change mask and changed values); it is empty
    for FULL (whose body is the whole line) and HEART.
    """

    command: int
    tid: int
    flags: int
    payload: bytes = b""

    @property
    def new_template(self) -> bool:
        return bool(self.flags & FLAG_NEW_TEMPLATE)

    @property
    def values_stored(self) -> bool:
        return bool(self.flags & FLAG_VALUES_STORED)

    @property
    def full(self) -> bool:
        return bool(self.flags & FLAG_FULL)

    @classmethod
    def from_record(cls, record: bytes) -> FusionUpdate:
        """Reads u8 command, u32 tid, u8 flags, u32 payload length, payload."""
        if len(record) < 10:
            raise NucoreError(f"FusionUpdate record of {len(record)} bytes is too short")
        command, tid, flags, size = struct.unpack_from(">BIBI", record)
        if len(record) < 10 + size:
            raise NucoreError("FusionUpdate payload runs past the record")
        return cls(command, tid, flags, bytes(record[10:10 + size]))


def _values(values: Iterable[Text]) -> bytes:
    items = [len_string(v) for v in values]
    return _U32.pack(len(items)) + b"".join(items)


def seed_record(aid: int, templates: Mapping[int, tuple[Text, Sequence[Text]]]) -> bytes:
    """u32 aid, u32 count, then per template u32 tid, signature, values."""
    parts = [_U32.pack(check_uint("aid", aid, 32)), _U32.pack(len(templates))]
    for tid, (sig, vals) in templates.items():
        parts += (_U32.pack(check_uint("tid", tid, 32)), len_string(sig), _values(vals))
    return b"".join(parts)


def apply_record(aid: int, sig: Text, vals: Sequence[Text], force: bool) -> bytes:
    """u32 aid, u8 force, signature, values."""
    return b"".join((_U32.pack(check_uint("aid", aid, 32)), b"\x01" if force else b"\x00",
                     len_string(sig), _values(vals)))


def receive_apply_record(aid: int, cmd: int, tid: int, ts_text: Text, body: bytes) -> bytes:
    """u32 aid, u8 command, u32 tid, timestamp text, body."""
    return b"".join((_U32.pack(check_uint("aid", aid, 32)), bytes((check_uint("cmd", cmd, 8),)),
                     _U32.pack(check_uint("tid", tid, 32)), len_string(ts_text),
                     len_bytes(bytes(body))))


@dataclass(frozen=True)
class BatchItem:
    """One fact of a batch, sent as device src_aid; force_full asks for a FULL packet."""

    src_aid: int
    fact: Fact | bytes
    force_full: bool = False

    def record(self) -> bytes:
        """The FactRecord bytes of the item."""
        return self.fact if isinstance(self.fact, bytes) else self.fact.to_record()


def build_batch_request(compressor: object, ctx_id: int, items: Iterable[BatchItem],
                        registry_root: PathText | None = None) -> bytes:
    """The batch request: compressor handle, ctx_id, item count, registry root, items.

    compressor is a :class:`nucore.Compressor` or a raw handle.
    """
    handle = compressor if isinstance(compressor, int) else getattr(compressor, "handle")
    root = b"" if registry_root is None else os.fspath(registry_root).encode("utf-8")
    body = []
    for item in items:
        body += (_U32.pack(check_uint("src_aid", item.src_aid, 32)),
                 b"\x01" if item.force_full else b"\x00", len_bytes(item.record()))
    head = struct.pack(">QQI", check_uint("compressor handle", handle, 64),
                       check_uint("ctx_id", ctx_id, 64), len(body) // 3)
    return head + len_bytes(root) + b"".join(body)


def parse_batch_result(result: bytes) -> list[bytes | None]:
    """One packet per processed item; None where an item produced no packet."""
    if len(result) < 4:
        raise NucoreError(f"batch result of {len(result)} bytes is too short")
    packets: list[bytes | None] = []
    view = memoryview(result)
    pos = 4
    while pos < len(result):
        if pos + 4 > len(result):
            raise NucoreError("batch result ends inside an entry length")
        (size,) = _U32.unpack_from(result, pos)
        pos += 4
        if pos + size > len(result):
            raise NucoreError("batch result entry runs past the end")
        packets.append(bytes(view[pos:pos + size]) if size else None)
        pos += size
    return packets
