"""Stateless helpers: Base62 numbers, CRCs, line decomposition, packet headers."""

from __future__ import annotations

import ctypes
import struct
from typing import Any

from . import _lib
from .errors import CallError, DecodeError
from .records import Text, check_uint

#: Packet command codes; the secure variants are accepted when reading.
CMD_FULL = 63
CMD_FULL_SECURE = 64
CMD_HEART = 127
CMD_HEART_SECURE = 128
CMD_DIFF = 170
CMD_DIFF_SECURE = 171

_INT64_MIN = -(1 << 63)
_INT64_MAX = (1 << 63) - 1


def version() -> str:
    """The library's version text, "brenvolquist_nucore/x.y.z"."""
    buffer = ctypes.create_string_buffer(32)
    if _lib.function("bq_nucore_version")(buffer, len(buffer)) != 1:
        raise CallError("bq_nucore_version")
    return buffer.value.decode("ascii")


def b62_encode(value: int) -> str:
    """The Base62 text of a signed 64-bit integer ('-' in front of negatives)."""
    if (isinstance(value, bool) or not isinstance(value, int)
            or not _INT64_MIN <= value <= _INT64_MAX):
        raise ValueError(f"b62_encode takes a signed 64-bit integer, not {value!r}")
    buffer = ctypes.create_string_buffer(16)
    if _lib.function("bq_b62_encode_i64")(value, buffer, len(buffer)) != 1:
        raise CallError("bq_b62_encode_i64")
    return buffer.value.decode("ascii")


def b62_decode(text: str) -> int:
    """The integer of a Base62 text; DecodeError when the text is rejected.

    Digits beyond 64 bits wrap modulo 2**64, as in the library.
    """
    raw = text.encode("utf-8")
    if b"\0" in raw:
        raise DecodeError(f"not a Base62 number: {text!r}")
    ok = ctypes.c_int32(0)
    value = _lib.function("bq_b62_decode_i64")(raw, ctypes.byref(ok))
    if ok.value != 1:
        raise DecodeError(f"not a Base62 number: {text!r}")
    return int(value)


def crc8(data: bytes, poly: int = 0x07, init: int = 0x00) -> int:
    """CRC-8, most significant bit first, no reflection, no final XOR."""
    check_uint("poly", poly, 8)
    check_uint("init", init, 8)
    return int(_lib.function("bq_crc8")(_lib.as_bytes_in(data), len(data), poly, init))


def crc16(data: bytes, poly: int = 0x1021, init: int = 0xFFFF) -> int:
    """CRC-16, most significant bit first, no reflection, no final XOR."""
    check_uint("poly", poly, 16)
    check_uint("init", init, 16)
    return int(_lib.function("bq_crc16_ccitt_pub")(_lib.as_bytes_in(data), len(data), poly, init))


def decompose(line: Text) -> tuple[str, str, list[str]]:
    """Splits a compact line into (ts_text, signature, values).

    The signature holds "{TS}" for the timestamp and one "\\x01" per value.
    """
    raw = line if isinstance(line, bytes) else line.encode("utf-8")
    record = _lib.call_counted("bq_auto_decompose_input", raw, len(raw),
                               capacity=2 * len(raw) + 64, stateful=False,
                               refused="not a compact line (empty, invalid UTF-8, no '|', or "
                                       "no '.' before the first '|')")
    ts_size, sig_size, count = struct.unpack_from(">III", record)
    pos = 12
    ts_text = record[pos:pos + ts_size].decode("utf-8")
    pos += ts_size
    sig = record[pos:pos + sig_size].decode("utf-8")
    pos += sig_size
    sizes = struct.unpack_from(f">{count}I", record, pos)
    pos += 4 * count
    values = []
    for size in sizes:
        values.append(record[pos:pos + size].decode("utf-8"))
        pos += size
    return ts_text, sig, values


_HEADER_SLOTS = ("cmd", "base_cmd", "secure", "route_count", "tid_offset", "source_aid", "tid",
                 "timestamp_raw", "crc16_ok")


def parse_header(packet: bytes) -> dict[str, Any]:
    """The header of a framed packet.

    Keys: cmd, base_cmd, secure, route_count, tid_offset, source_aid, tid,
    timestamp_raw, crc16_ok. A CRC-16 mismatch is reported, not refused.
    """
    slots = (ctypes.c_uint64 * len(_HEADER_SLOTS))()
    if _lib.function("bq_parse_header_min")(_lib.as_bytes_in(packet), len(packet), slots,
                                            len(slots)) != 1:
        raise CallError("bq_parse_header_min", "packet shorter than its header and checksums")
    header: dict[str, Any] = dict(zip(_HEADER_SLOTS, (int(v) for v in slots)))
    header["secure"] = bool(header["secure"])
    header["crc16_ok"] = bool(header["crc16_ok"])
    return header


def cmd_is_data(cmd: int) -> bool:
    """True for the six data commands (63, 64, 127, 128, 170, 171)."""
    return _lib.function("bq_cmd_is_data")(check_uint("cmd", cmd, 8)) == 1


def cmd_normalize(cmd: int) -> int:
    """A secure data command folded to its plain code; others unchanged."""
    return int(_lib.function("bq_cmd_normalize_data")(check_uint("cmd", cmd, 8)))


def cmd_secure_variant(cmd: int) -> int:
    """The secure code of a plain data command; others unchanged."""
    return int(_lib.function("bq_cmd_secure_variant")(check_uint("cmd", cmd, 8)))
