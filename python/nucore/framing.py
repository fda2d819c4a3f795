"""Length-prefixed framing for a stream of packets (a file, a pipe, a socket).

Each packet is written as its length in 4 bytes, big-endian, followed by the
packet's bytes; nothing else is written between frames. ``nucore receive
--input-format binary`` reads the same framing.
"""

from __future__ import annotations

import struct
from collections.abc import Iterable, Iterator
from typing import BinaryIO

from .errors import FactError, FactTypeError, FramingError

#: The largest packet a frame may announce; longer lengths are refused.
MAX_FRAME = 1 << 24

_LENGTH = struct.Struct(">I")


def frame(packet: bytes) -> bytes:
    """The frame of one packet: 4-byte big-endian length, then the packet."""
    if not isinstance(packet, (bytes, bytearray, memoryview)):
        raise FactTypeError("packet", "bytes", packet)
    if not 0 < len(packet) <= MAX_FRAME:
        raise FactError("packet", f"{len(packet)} bytes is not a packet size from 1 to "
                        f"{MAX_FRAME}")
    return _LENGTH.pack(len(packet)) + bytes(packet)


def write_packets(stream: BinaryIO, packets: Iterable[bytes]) -> int:
    """Writes each packet framed to a binary stream; the number written."""
    count = 0
    for packet in packets:
        stream.write(frame(packet))
        count += 1
    return count


def _read_exactly(stream: BinaryIO, size: int) -> bytes:
    data = stream.read(size)
    if data is None:
        raise FramingError("the stream is non-blocking and had no data; give a blocking stream")
    while len(data) < size:
        more = stream.read(size - len(data))
        if not more:
            break
        data += more
    return data


def iter_packets(stream: BinaryIO) -> Iterator[bytes]:
    """The packets of a framed binary stream, until its end.

    Raises FramingError when the stream ends inside a frame, or a frame
    announces a length of 0 or above MAX_FRAME.
    """
    count = 0
    while True:
        head = _read_exactly(stream, 4)
        if not head:
            return
        if len(head) < 4:
            raise FramingError(f"the stream ends inside the length of frame {count}")
        (size,) = _LENGTH.unpack(head)
        if not 0 < size <= MAX_FRAME:
            raise FramingError(f"frame {count} announces {size} bytes, not 1 to {MAX_FRAME}")
        packet = _read_exactly(stream, size)
        if len(packet) < size:
            raise FramingError(f"the stream ends inside frame {count} ({len(packet)} of "
                               f"{size} bytes)")
        yield packet
        count += 1
