"""nucore: sensor facts to tiny packets and back, with brenvolquist_nucore.

Terms
-----
fact
    One reading of one device at one time: a :class:`Fact` with the
    device's id and state, a timestamp and a few :class:`Sensor` readings
    (id, state, value, unit), optionally a geohash, an https url and a
    message.
device address
    A number from 0 to 4294967295 naming the device on the wire (``src_aid``;
    the 4-byte address in every packet). Templates are kept per address.
template
    The shape of a device's facts: everything except the values. The first
    fact of a shape goes as a FULL packet that teaches the receiver the
    template under a template id (1 to 255 per device); later facts of that
    shape go as a DIFF of the changed values or a 16-byte HEART.
vocabulary
    Unit and state names and the short codes sent in their place
    (``{"Cel": "C"}``). Sender and receiver use the same :class:`Vocabulary`;
    :meth:`FusionReceiver.receive_fact` maps the codes back to names.
packet stream
    Packets in a file, pipe or socket, each framed as a 4-byte big-endian
    length and the packet (:func:`frame`, :func:`write_packets`,
    :func:`iter_packets`).

Nothing is changed silently: a fact that would not come back as sent is
refused with a :class:`FactError` (a ``ValueError``) naming the field, a
wrong type with a :class:`FactTypeError` (a ``TypeError``), and a packet
that cannot be decoded raises :class:`UndecodablePacketError` naming the
device address and template id.

Example
-------
>>> import nucore
>>> vocabulary = nucore.Vocabulary(units={"Cel": "C"}, states={"OK": "o"})
>>> fact = nucore.Fact("node7", "OK", 1700000000123,
...                    [nucore.Sensor("t1", "OK", 21.5, "Cel")])
>>> with nucore.Compressor(vocabulary=vocabulary) as compressor, \\
...         nucore.FusionSender() as sender, \\
...         nucore.FusionReceiver(vocabulary=vocabulary) as receiver:
...     packets = list(sender.send_batch(compressor, [nucore.BatchItem(7, fact)] * 2))
...     [len(p) for p in packets], receiver.receive_fact(packets[0]) == fact
([46, 16], True)

Each sender and receiver owns its own library context: create one per
stream of facts and close it (or use ``with``) when done. The library drops a
context idle for an hour, and the least recently used one when 2,048 are in
use; a ``registry_root`` directory keeps templates across both and across
restarts. Objects holding library state cannot be pickled (TypeError).
"""

from .codec import (CMD_DIFF, CMD_DIFF_SECURE, CMD_FULL, CMD_FULL_SECURE, CMD_HEART,
                    CMD_HEART_SECURE, b62_decode, b62_encode, cmd_is_data, cmd_normalize,
                    cmd_secure_variant, crc8, crc16, decompose, parse_header, version)
from .compressor import LINE_LIMIT, SENSOR_LIMIT, Compressor, Vocabulary
from .errors import (BufferTooSmallError, CallError, ClosedError, CrcMismatchError, DecodeError,
                     FactError, FactTypeError, FramingError, MalformedPacketError, NucoreError,
                     RequestError, SendError, UnavailableError, UndecodablePacketError)
from .framing import MAX_FRAME, frame, iter_packets, write_packets
from .fusion import BATCH_CHUNK, FusionReceiver, FusionSender, FusionState
from .records import (FLAG_FULL, FLAG_NEW_TEMPLATE, FLAG_VALUES_STORED, BatchItem, Fact,
                      FusionUpdate, Sensor)

__version__ = "0.1.0"

__all__ = [
    "BATCH_CHUNK", "BatchItem", "BufferTooSmallError", "CMD_DIFF", "CMD_DIFF_SECURE",
    "CMD_FULL", "CMD_FULL_SECURE", "CMD_HEART", "CMD_HEART_SECURE", "CallError", "ClosedError",
    "Compressor", "CrcMismatchError", "DecodeError", "FLAG_FULL", "FLAG_NEW_TEMPLATE",
    "LINE_LIMIT", "SENSOR_LIMIT",
    "FLAG_VALUES_STORED", "Fact", "FactError", "FactTypeError", "FramingError", "FusionReceiver",
    "FusionSender", "FusionState", "FusionUpdate", "MAX_FRAME", "MalformedPacketError",
    "NucoreError", "RequestError", "SendError", "Sensor", "UnavailableError",
    "UndecodablePacketError", "Vocabulary", "b62_decode", "b62_encode", "cmd_is_data",
    "cmd_normalize", "cmd_secure_variant", "crc16", "crc8", "decompose", "frame",
    "iter_packets", "parse_header", "version", "write_packets",
]
